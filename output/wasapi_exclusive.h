// WasapiExclusive: one render stream to one endpoint, exclusive (bit-perfect
// PCM, DSD packed as DoP) or shared.
//
// Contract:
// - Every endpoint call of a stream, its opening included, runs on the
//   stream's own worker thread (real-time when the system allows it). Callers
//   on any thread reach it through a one-slot command mailbox: Start, Stop and
//   Reinit post a numbered command and wait for that command's own completion
//   (5000 ms at most; a late completion of an earlier command is never taken
//   for a newer one).
// - Audio goes in through WasapiExclusive_Write into a lock-protected ring of
//   interleaved float frames (actual channel count, full scale 1.0). Write never
//   waits for the device; a Write larger than the free space keeps the newest
//   frames and counts an overrun. On each device period the worker moves one
//   endpoint buffer out of the ring, converted to the device format, and pads a
//   shortfall with silence (zeros, or DoP idle words in DoP mode).
// - The caller owns the handle: Stop, then Destroy, from one thread, after its
//   own feed thread has stopped writing. Destroy waits for Writes in progress
//   and for the worker to end (joined, never abandoned).
// - Getters read without a lock and may see a value from just before or after
//   a concurrent change. Every function accepts a NULL handle.
// - Failure texts are per thread: read WasapiExclusive_GetError on the thread
//   that made the failing call.
// - The endpoint index is the position in WasapiExclusive_EnumerateDevices
//   (the endpoint layer's order); below 0 selects the default endpoint.
#pragma once

#include <cstdint>

struct WasapiExclusive;

struct WasapiDeviceInfo {
  char name[256];           // friendly name, UTF-8, or "Device %u"
  int default_device;       // 1 for the default endpoint
  int exclusive_supported;  // 1 when 16-bit stereo at 44100 or 48000 Hz opens exclusive
};

inline constexpr int WASAPI_DSD_OFF = 0;
inline constexpr int WASAPI_DSD_DOP = 1;
inline constexpr int WASAPI_DSD_NATIVE = 2;  // refused: native DSD needs ASIO

inline constexpr long WASAPI_CMD_START = 1;
inline constexpr long WASAPI_CMD_STOP = 2;
inline constexpr long WASAPI_CMD_REINIT = 3;
inline constexpr long WASAPI_CMD_QUIT = 4;

// mode: 0 shared, 1 exclusive. buffer_ms below 1 becomes 50, above 2000 2000.
// Returns an open, stopped stream, or NULL (see WasapiExclusive_GetError).
WasapiExclusive* WasapiExclusive_Create(int device_index, int sample_rate, int channels, int bits_per_sample,
                                        int mode, int buffer_ms);
void WasapiExclusive_Destroy(WasapiExclusive* w);
// 0 when running (or already running), -1 otherwise.
int WasapiExclusive_Start(WasapiExclusive* w);
// Stops once the last buffer handed over with ring frames has played (at
// once when only silence went out since); queued ring frames stay.
void WasapiExclusive_Stop(WasapiExclusive* w);
// Stops at once: what the endpoint was handed and has not played is given
// up (a stop for something new). Queued ring frames stay.
void WasapiExclusive_StopNow(WasapiExclusive* w);
// Copies `frames` frames into the ring; returns frames, or -1 (bad arguments,
// no open stream, or Destroy has begun).
int WasapiExclusive_Write(WasapiExclusive* w, const float* pcm, int frames);
// dsd_rate: the DSD multiple (64 for DSD64). Takes effect at the next opening
// and at the next padded buffer; does not reopen the stream.
void WasapiExclusive_SetDSDMode(WasapiExclusive* w, int dsd_mode, int dsd_rate);
int WasapiExclusive_GetDSDMode(const WasapiExclusive* w);
// Reopens at the new rate and bit depth and starts; 0 or -1. After -1 the
// stream has no ring until another Reinit succeeds.
int WasapiExclusive_Reinit(WasapiExclusive* w, int sample_rate, int bits_per_sample);
int WasapiExclusive_GetSampleRate(const WasapiExclusive* w);
int WasapiExclusive_GetMode(const WasapiExclusive* w);
int WasapiExclusive_GetChannels(const WasapiExclusive* w);
int WasapiExclusive_GetBitsPerSample(const WasapiExclusive* w);  // valid bits of the device format
int WasapiExclusive_IsFloat(const WasapiExclusive* w);            // 1 for a float device format
int WasapiExclusive_GetRingSpace(const WasapiExclusive* w);
int WasapiExclusive_GetRingPending(const WasapiExclusive* w);
// Waits up to timeout_ms until the ring has room for `frames` frames or
// Destroy has begun; returns the ring space then (0 while the stream has no
// ring). A feed waits here instead of polling the space. Any thread.
int WasapiExclusive_WaitRingSpace(WasapiExclusive* w, int frames, int timeout_ms);
// Waits up to timeout_ms until the ring holds `frames` frames or Destroy has
// begun; returns the frames it holds then. Any thread.
int WasapiExclusive_WaitRingPending(WasapiExclusive* w, int frames, int timeout_ms);
void WasapiExclusive_RingFlush(WasapiExclusive* w);
int WasapiExclusive_GetBufferFrames(const WasapiExclusive* w);
uint32_t WasapiExclusive_GetDopPhase(const WasapiExclusive* w);
long WasapiExclusive_GetUnderruns(const WasapiExclusive* w);
long WasapiExclusive_GetOverruns(const WasapiExclusive* w);
// Queued frames given up to newer ones by Writes into a full ring.
uint64_t WasapiExclusive_GetDroppedFrames(const WasapiExclusive* w);
// Stream rebuilds after device failures (at most 8 in a stream's life).
int WasapiExclusive_GetRebuilds(const WasapiExclusive* w);
bool WasapiExclusive_IsRunning(const WasapiExclusive* w);
// The calling thread's last error text, or "no error".
const char* WasapiExclusive_GetError(void);

// Fills up to max_devices records; 0 for a NULL array or max_devices < 1.
int WasapiExclusive_EnumerateDevices(WasapiDeviceInfo* devices, int max_devices);
// Highest rate of 44100..768000 at which the endpoint takes a stereo format
// (exclusive when `exclusive` is non-zero, else shared); 0 when none.
int WasapiExclusive_ProbeMaxRate(int device_index, int exclusive);
int WasapiExclusive_ProbeMaxExclusiveRate(int device_index);
// Highest of 384000..44100 Hz at which the default endpoint takes 16-bit
// stereo, exclusive first, then shared; 48000 when nothing answers.
int WasapiExclusive_GetHighestSampleRate(void);
