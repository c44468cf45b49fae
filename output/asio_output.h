// AsioOutput: one session with one ASIO-style driver (platform/asio_abi.h),
// PCM, native DSD or DoP, fed through a float ring.
//
// Contract:
// - Drivers come from the driver catalogue (platform/asio_catalogue.h).
//   AsioOutput_EnumerateDrivers loads each listed driver once, probes what it
//   can do without initialising it (rates and DSD format selectors, every
//   call under the fault guard), unloads it and keeps the list; Create looks
//   drivers up in that list by index (enumerating first when it is empty).
// - PCM use, all on one owner thread: Create (driver_index, rate, channels,
//   frames) -> SetupBuffers (nothing to do: the buffers exist) -> Start ->
//   GetSampleRate (the rate the driver confirmed) -> Write ... -> Stop ->
//   Destroy. Start may follow Stop again.
// - Each PCM instance has a driver thread of its own that loads and
//   initialises the driver and then idles until the instance lets it go; the
//   owner thread makes every later driver call. Creation waits for that
//   thread (30 s, AsioOutput_SetTimeouts); a thread that misses the time-out
//   is asked to stop and, if it does not, is kept and joined later: its
//   driver is marked failed, never unloaded and not loaded again while it
//   lives, and nothing it can touch is freed. No thread is killed.
// - One driver object per catalogue driver at a time: Create of a driver
//   that a live output holds fails ("in use by another output"), and
//   enumeration keeps that driver's last probe instead of loading it again.
// - A rate the driver refuses at creation is replaced by the nearest rate of
//   the same family it accepts (GetSampleRate tells); when it accepts none,
//   creation fails.
// - Write (any one writer thread) never waits: it copies what fits into the
//   ring and returns the frames taken (0 when full); the writer paces itself
//   with RingAvailable / RingCapacity and retries after a buffer switch
//   (WaitForBufferSwitch, or a short sleep). RingFlush drops queued audio at
//   once (seek, pause, next track).
// - The driver's buffer switch runs on the driver's thread. It reaches the
//   instance through one process-wide active pointer (the last created or
//   set-up instance); Destroy clears it only when it names that instance and
//   waits for callbacks in flight before freeing anything.
// - Sample conversion on the way to the driver: Int16/Int24/Int32 containers
//   get round(v * 2^(N-1)) with v clamped to [-1, 1] and the top code clamped
//   (so every code of an N-bit source arrives exactly, the full negative code
//   included); Float32 and Float64 containers get the float value unchanged.
//   A short ring is padded with silence; the driver's reported clock speed is
//   only logged, never followed by padding or dropping.
// - Native DSD and DoP instances are deferred: created with rate 0 (no
//   driver loaded), configured with EnableDSD or EnableDoP, SetInputDSDRate,
//   SetDSDBitclock and SetupBuffers (a, 0, 512), then Start. The DSD session
//   runs on a DSD thread of its own that loads the driver (claiming it, as a
//   PCM instance does), switches a native output to the driver's DSD format
//   (a DoP output stays in PCM at the DoP carrier rate), creates the buffers
//   and the ring, starts the driver and then serves start, retarget and
//   driver reset requests until Stop or Destroy. Start waits for each phase
//   (AsioOutput_SetTimeouts) and fails when any step fails: no driver, no
//   channels for the caller's count, a native output whose driver offers no
//   DSD sample type after the switch (DSD bits never go into PCM words), an
//   allocation, or a driver start that fails or faults.
// - Write keeps the channel count the output was created with, whatever the
//   driver reports after a format switch.
// - Failure texts are per thread: AsioOutput_GetError on the thread that
//   made the failing call. Every function accepts a NULL handle.
//
// What the engine's ASIO feed uses: Create, SetupBuffers, Start,
// GetSampleRate, GetBufferSize, RingCapacity, RingAvailable, Write,
// WaitRingSpace, CanCarryDoP, GetCodeBits, RingFlush, GetDSDStatus, GetError, Stop,
// Destroy, and at start-up EnumerateDrivers (the list shown in the config
// pane).
#pragma once

#include <cstdint>

struct AsioOutput;

// One discovered driver.
struct AsioDriverInfo {
  char name[256];              // catalogue section name
  char clsid[40];              // class id text
  int channels_in, channels_out;  // fixed 2 and 2 (not probed)
  int sample_rates[16];        // fixed list 44100 ... 352800, then zeros (not probed)
  int dsd_capable;             // 1 when any DSD route is possible
  int supports_native_dsd;     // 1 when native DSD was detected
  int supports_dop;            // 1 usable, -1 refused (no DSD route at all), 0 before probing
  int dsd_strategy;            // 0 native DSD, 2 DoP, -1 none
  int max_dsd_rate;            // highest DSD multiple for the strategy, 0 when none
  int max_dsd_dop_rate;        // highest DSD multiple by DoP, 0 when none
  int native_dsd_format_id;    // IO format id of native DSD, else 0
};

inline constexpr int kAsioDriverCacheMax = 32;

// Loads and probes every catalogue driver; fills up to max_drivers entries
// and returns how many loaded and passed (0 on failure, see GetError).
int AsioOutput_EnumerateDrivers(AsioDriverInfo* drivers, int max_drivers);

// PCM: sample_rate > 0, channels 1 or 2, buffer_size >= 64 frames asked for.
// sample_rate 0 makes a deferred DSD instance (no driver loaded).
AsioOutput* AsioOutput_Create(int driver_index, int sample_rate, int channels, int buffer_size);
// Deferred DSD instance of the driver whose description (else name) equals
// driver_name ignoring case; sample_rate must be 0.
AsioOutput* AsioOutput_CreateByName(const char* driver_name, int sample_rate, int channels, int buffer_size);
bool AsioOutput_SetupBuffers(AsioOutput* a, int sample_rate, int buffer_size);
bool AsioOutput_Start(AsioOutput* a);
void AsioOutput_Stop(AsioOutput* a);
void AsioOutput_Destroy(AsioOutput* a);

// Input frames taken (0 .. frames); 0 when the ring is full or writes are
// disabled; -1 for NULL, bad arguments or an output that is not running.
int AsioOutput_Write(AsioOutput* a, const float* interleaved, int frames);
int AsioOutput_RingAvailable(AsioOutput* a);  // queued frames
int AsioOutput_RingCapacity(AsioOutput* a);   // one frame is always kept free
void AsioOutput_RingFlush(AsioOutput* a);
// While held (any thread; off at creation), each buffer switch plays idle
// (silence, DSD idle bytes, DoP idle words with their markers) and takes
// nothing from the ring: a writer gathers a start in the ring and releases
// it, and the driver starts on all of it, not on the first write alone.
void AsioOutput_HoldRing(AsioOutput* a, int on);
// The writer's wait for room: returns once the ring has room for `frames`
// frames (at most what an empty ring holds) or after timeout_ms, with the
// room it has then (frames Write would take now). It wakes at the buffer
// switches, never polls; one writer waits at a time.
int AsioOutput_WaitRingSpace(AsioOutput* a, int frames, int timeout_ms);
// 1 when a PCM output's driver buffers hold a 24-bit DoP word exactly
// (Int24, Int32, Float32, Float64; not Int16): 24-bit words written as
// word / 2^23 then reach the driver unchanged.
int AsioOutput_CanCarryDoP(AsioOutput* a);
// Marks a PCM output whose ring holds DoP words (word / 2^23; a no-op where
// it cannot carry them); call before Start. Each driver buffer then takes
// the words' data bits with markers by the device frame count, and idle
// words where the ring runs short, so the alternation never breaks.
void AsioOutput_SetPcmDoP(AsioOutput* a, int on);
// The width of a PCM output's integer codes (16, 24 or 32; 0 for float
// buffers and native DSD): the host writes round(v * 2^(N-1)), top clamped.
int AsioOutput_GetCodeBits(AsioOutput* a);
// true once the first buffer switch after SetupBuffers has run (waits up to
// timeout_ms for it).
bool AsioOutput_WaitForBufferSwitch(AsioOutput* a, int timeout_ms);
// Fills the non-NULL fields; returns 1 for a running native DSD output.
int AsioOutput_GetDSDStatus(AsioOutput* a, int* dsd_enabled, int* dsd_rate, int* sample_rate, int* channels,
                            int* is_running);

int AsioOutput_GetSampleRate(AsioOutput* a);
int AsioOutput_GetBufferSize(AsioOutput* a);
bool AsioOutput_IsRunning(AsioOutput* a);
// The calling thread's last error text ("" when none).
const char* AsioOutput_GetError(void);

// Waits of the driver threads, in ms: creation (30000), a thread asked to
// stop (5000), each DSD start phase and a retarget (10000). 0 keeps a value.
// For tests.
void AsioOutput_SetTimeouts(int init_ms, int stop_ms, int phase_ms);
// 0 skips the settle pauses a DSD session makes for real drivers (after
// createBuffers, before the teardown); 1 restores them. For tests.
void AsioOutput_SetSettleDelays(int on);

// ---- the native DSD session (owner thread, before Start unless said) --------
// Native DSD at a multiple of 64, 128, 256, 512 or 1024. On an output created
// for PCM the driver's DSD support is checked, but the switch is refused:
// native DSD runs only on a deferred output.
bool AsioOutput_EnableDSD(AsioOutput* a, int dsd_rate);
// DoP at a multiple (the same set), carried in the driver's PCM format.
bool AsioOutput_EnableDoP(AsioOutput* a, int dsd_rate);
// The source's multiple (0 or below: none); a source above the output's rate
// is brought down by the half-band cascade. Other values are ignored.
void AsioOutput_SetInputDSDRate(AsioOutput* a, int input_rate);
// The output bit clock in Hz (a native session needs one).
void AsioOutput_SetDSDBitclock(AsioOutput* a, int dsd_bitclock);
// A started native session moves to another bit clock on its DSD thread
// (waits up to the phase time-out); false: the caller rebuilds the output.
bool AsioOutput_DsdRetarget(AsioOutput* a, int new_dsd_bitclock);
// Clears the cascade's state for a new track (after RingFlush).
void AsioOutput_ResetDSDPipeline(AsioOutput* a);
// Pushes 256 zeros through the cascade (only once the session built it).
void AsioOutput_PrimeHBHistory(AsioOutput* a);
// Opens (path, limit > 0) or closes the process-wide dump of the native DSD
// bytes handed to the driver. 0, or -1 when it cannot be opened (or a NULL).
int AsioOutput_SetDSDDumpFile(AsioOutput* a, const char* filepath, long max_bytes);
// The receiver's rate-first option: the DSD rate is set before the format
// switch. Process-wide; set before an output is created.
void AsioOutput_SetRateBeforeFormat(int on);
// multiple x 44100.
int dsd_rate_to_native_freq(int dsd_rate);
// The DoP carrier rate of a multiple: 64 -> 176400 ... 512 -> 1411200,
// others multiple x 44100 / 16.
int dsd_rate_to_pcm_equivalent(int dsd_rate);
