// Render endpoints: the layer between a render stream and the sound hardware.
//
// Contract
// --------
// An endpoint is one place audio can be sent to. AudioEndpoint_List gives the
// endpoints in a fixed order: the virtual endpoints first, in the order they
// were declared, then the ALSA endpoints (every `hw:` playback device, cards
// and devices ascending, then the extra PCM names of SONAVEIL_ALSA_ENDPOINTS).
// The index into that list picks an endpoint for AudioEndpoint_Open; an index
// below 0 picks the default endpoint (the virtual endpoint declared `default`,
// else the first ALSA endpoint, else the first virtual endpoint). Each list is
// built afresh, so indices are only stable while the set of devices is.
//
// A client (AudioEndpoint_Activate) is one stream on an endpoint. Its life:
//   Activate -> [SetStreamOptions] -> IsFormatSupported / GetMixFormat /
//   GetDevicePeriod (any number) -> Initialize (once) -> GetBufferSize ->
//   SetEventHandle -> GetBuffer/ReleaseBuffer (prefill) -> Start ->
//   { wait for the event; [GetCurrentPadding]; GetBuffer; ReleaseBuffer } ->
//   Stop -> Reset -> Start ... -> AudioClient_Release.
// A client is driven by one thread at a time (the stream's worker); only the
// backend's own clock or poll thread touches it besides, to Set the event.
// Endpoint lookup and listing may run on any thread.
//
// Modes. Exclusive: the stream owns the device and its samples reach the
// hardware unchanged; a format the device cannot take is refused, never
// converted. Initialize takes buffer duration == periodicity; GetBufferSize
// is then the frames of one period, the event fires once per period and each
// event wants exactly that many frames. Shared: the stream goes through the
// system mixer (ALSA's `default` PCM), which converts; GetBufferSize is the
// whole buffer, the event fires once per device period and the stream writes
// GetBufferSize - GetCurrentPadding frames.
//
// Answers. IsFormatSupported answers AEP_OK (accepted as is), AEP_CLOSEST
// (refused, with *closest filled with what the device would take) or a
// failure (refused). Initialize answers AEP_E_BUFFER_SIZE_NOT_ALIGNED when the
// device needs another period size: GetBufferSize then tells the aligned frame
// count and the caller releases the client, activates a new one and retries
// with the duration of that many frames. A device held by another program
// answers AEP_E_DEVICE_IN_USE. Durations are in 100-ns units ("hns").
//
// Formats. Samples are little-endian and interleaved: 16/16, 24/24 (three
// bytes), 32/24 (value in the upper three bytes, low byte zero), 32/32
// integer and 32-bit float. `extensible` 0 is the plain form, which has no
// room for valid bits: its valid bits equal the container.
//
// Virtual endpoints are declared by AudioEndpoint_SetVirtualEndpoints or the
// SONAVEIL_VIRTUAL_ENDPOINTS environment variable (grammar below). They keep
// time from a clock (real time, N times faster, free-running or stepped by
// AudioEndpoint_VirtualTick), fire their event once per period and append the
// exact bytes each ReleaseBuffer was given to their capture file.
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatformEvent;
struct AudioEndpoint;
struct AudioClient;

// Results. Failures have the top bit set; they print as 0x%08lX.
using AepResult = uint32_t;
inline constexpr AepResult AEP_OK = 0;
inline constexpr AepResult AEP_CLOSEST = 1;
inline constexpr AepResult AEP_E_FAIL = 0x80EA0001u;
inline constexpr AepResult AEP_E_INVALID_ARG = 0x80EA0002u;
inline constexpr AepResult AEP_E_OUT_OF_MEMORY = 0x80EA0003u;
inline constexpr AepResult AEP_E_NOT_FOUND = 0x80EA0004u;         // no such endpoint
inline constexpr AepResult AEP_E_DEVICE_INVALIDATED = 0x80EA0005u; // endpoint gone
inline constexpr AepResult AEP_E_DEVICE_IN_USE = 0x80EA0006u;      // held by another program
inline constexpr AepResult AEP_E_UNSUPPORTED_FORMAT = 0x80EA0007u;
inline constexpr AepResult AEP_E_BUFFER_SIZE_NOT_ALIGNED = 0x80EA0008u;
inline constexpr AepResult AEP_E_BUFFER_SIZE_ERROR = 0x80EA0009u;  // duration out of range
inline constexpr AepResult AEP_E_NOT_INITIALIZED = 0x80EA000Au;
inline constexpr AepResult AEP_E_ALREADY_INITIALIZED = 0x80EA000Bu;
inline constexpr AepResult AEP_E_BUFFER_TOO_LARGE = 0x80EA000Cu;   // more than the free space
inline constexpr AepResult AEP_E_WRONG_STATE = 0x80EA000Du;
inline constexpr AepResult AEP_E_IO = 0x80EA000Eu;                 // device I/O failed
inline constexpr AepResult AEP_E_INJECTED = 0x80EA000Fu;           // a virtual failure on demand
inline bool AEP_FAILED(AepResult r) { return (r & 0x80000000u) != 0; }
// Symbolic name of a result ("AEP_E_DEVICE_IN_USE"); "AEP_E_?" when unknown.
const char* AudioEndpoint_ResultName(AepResult r);

inline constexpr int AEP_SHARED = 0;
inline constexpr int AEP_EXCLUSIVE = 1;

inline constexpr int AEP_BACKEND_VIRTUAL = 1;
inline constexpr int AEP_BACKEND_ALSA = 2;

// Stream options (SetStreamOptions): no system effects; take the format as asked.
inline constexpr unsigned AEP_OPT_RAW = 1;
inline constexpr unsigned AEP_OPT_MATCH_FORMAT = 2;

struct AudioFormat {
  int rate;            // Hz
  int channels;
  int container_bits;  // bits per sample in the buffer: 16, 24 or 32
  int valid_bits;      // significant bits (== container for the plain form)
  int is_float;        // 1: IEEE float (32/32 only)
  int extensible;      // 1: extensible form with valid bits and channel mask; 0: plain
  uint32_t channel_mask;  // extensible only: 4 = centre (mono), 3 = left|right
};
// Bytes per frame of a format.
inline int AudioFormat_FrameBytes(const AudioFormat& f) { return f.channels * f.container_bits / 8; }

struct AudioEndpointInfo {
  char id[128];    // "virtual:<name>", "hw:1,0", or the extra ALSA PCM name
  char name[256];  // friendly name in UTF-8, cut at a character boundary
  int is_default;
  int backend;     // AEP_BACKEND_*
};

// Fills up to `max` records in list order; returns how many were filled.
int AudioEndpoint_List(AudioEndpointInfo* out, int max);
// Number of endpoints in a fresh list.
int AudioEndpoint_Count();
// The endpoint at `index` of a fresh list (below 0: the default). NULL with
// *res = AEP_E_NOT_FOUND when there is none. Release with AudioEndpoint_Release.
AudioEndpoint* AudioEndpoint_Open(int index, AepResult* res);
void AudioEndpoint_Release(AudioEndpoint* ep);
void AudioEndpoint_GetInfo(const AudioEndpoint* ep, AudioEndpointInfo* out);
// A new client; NULL with *res set on failure. The endpoint may be released
// before the client.
AudioClient* AudioEndpoint_Activate(AudioEndpoint* ep, AepResult* res);

void AudioClient_Release(AudioClient* c);  // stops the stream first; NULL ignored
AepResult AudioClient_SetStreamOptions(AudioClient* c, unsigned options);
// AEP_OK, AEP_CLOSEST (with *closest filled when closest is not NULL) or a failure.
AepResult AudioClient_IsFormatSupported(AudioClient* c, int share_mode, const AudioFormat* fmt,
                                        AudioFormat* closest);
AepResult AudioClient_GetMixFormat(AudioClient* c, AudioFormat* out);
AepResult AudioClient_GetDevicePeriod(AudioClient* c, int64_t* default_hns, int64_t* min_hns);
// Event-driven only. Exclusive: period_hns must equal buffer_hns. Shared:
// period_hns 0 (the device period).
AepResult AudioClient_Initialize(AudioClient* c, int share_mode, int64_t buffer_hns, int64_t period_hns,
                                 const AudioFormat* fmt);
// After Initialize; also after AEP_E_BUFFER_SIZE_NOT_ALIGNED (the aligned size).
AepResult AudioClient_GetBufferSize(AudioClient* c, uint32_t* frames);
// The event the client sets once per period while started. Not owned.
AepResult AudioClient_SetEventHandle(AudioClient* c, PlatformEvent* ev);
// Frames queued in the device and not yet played.
AepResult AudioClient_GetCurrentPadding(AudioClient* c, uint32_t* frames);
// Room for `frames` frames, valid until ReleaseBuffer. One buffer at a time.
AepResult AudioClient_GetBuffer(AudioClient* c, uint32_t frames, uint8_t** data);
AepResult AudioClient_ReleaseBuffer(AudioClient* c, uint32_t frames, unsigned flags);
AepResult AudioClient_Start(AudioClient* c);
// Stops the clock; ALSA also drops what the device still holds.
AepResult AudioClient_Stop(AudioClient* c);
// Empties the device queue of a stopped stream.
AepResult AudioClient_Reset(AudioClient* c);

// Copies src into dst (cap bytes with the terminating zero), cutting before a
// UTF-8 character that would not fit whole. Returns the bytes copied.
size_t AudioEndpoint_CopyUtf8(char* dst, size_t cap, const char* src);

// ---- Virtual endpoints ----------------------------------------------------
// Declaration: endpoints separated by ';' (or a line break); inside one, fields
// separated by ','; the first field is the name (no ',' or ';'), the others are
// `key=value` or bare flags; list values are separated by ':'.
//   default             this endpoint is the default endpoint
//   rates=L             accepted exclusive rates: numbers, or A-B for the rates
//                       44100..768000 of the ladder within [A, B]
//                       (default: 44100-768000, ten rates)
//   refuse=L            rates refused even when `rates` has them
//   formats=L           exclusive formats: f32 s32 s32_24 s24 s16 (default: all)
//   channels=L          accepted channel counts (default 1:2)
//   forms=ext|plain|both  which format forms are accepted (default both)
//   period=MS, minperiod=MS   device periods in ms (defaults 10 and 3)
//   maxbuffer=MS        exclusive buffers longer than MS are refused (a DAC
//                       that takes only short ones; default: any)
//   mix=RATE:CH:FMT     shared mix format (default 48000:2:f32)
//   shared=closest|any|mixonly  shared IsFormatSupported answer for a format
//                       other than the mix format (default closest: AEP_CLOSEST
//                       with the mix format)
//   sharedstrict        shared Initialize refuses any format but the mix format
//   closest             exclusive refusals answer AEP_CLOSEST with an accepted format
//   align=N             exclusive buffers must hold a multiple of N frames
//   misalign            exclusive Initialize always answers not aligned
//   noraw               SetStreamOptions fails
//   speed=X             clock: X times real time (default 1), `free` (next
//                       period as soon as the last one was written) or
//                       `manual` (AudioEndpoint_VirtualTick)
//   file=PATH           capture file: emptied at the first Initialize after the
//                       declaration, then every released buffer is appended
//   heard=PATH          the same for what the clock has played (exclusive
//                       streams): what the device still queued when its
//                       program ended is not in it
//   fail=OP:N[@SKIP]    the N calls of OP after SKIP good ones fail with
//                       AEP_E_INJECTED; OP: activate initialize inuse start
//                       getbuffer releasebuffer padding (getbuffer,
//                       releasebuffer and padding count only while started;
//                       `inuse` makes Initialize answer AEP_E_DEVICE_IN_USE)
// Example: "Capture DAC,default,rates=44100-192000,formats=s24:s32_24,file=/tmp/dac.raw"
//
// Replaces the declared set (NULL: read SONAVEIL_VIRTUAL_ENDPOINTS again).
// Returns the number of endpoints declared; unknown keys are logged and skipped.
// Clients of the old set keep working on their own copy.
int AudioEndpoint_SetVirtualEndpoints(const char* declaration);

struct AudioEndpointVirtualStats {
  uint64_t activate_calls;
  uint64_t format_queries;      // IsFormatSupported calls
  uint64_t initialize_calls;
  uint64_t start_calls;
  uint64_t events;              // periods signalled
  uint64_t released_frames;     // frames given by ReleaseBuffer
  uint64_t recorded_bytes;      // bytes appended to the capture file
  uint64_t device_underruns;    // periods that found the device queue short
  uint64_t injected_failures;   // calls failed on demand (fail= or InjectFailure)
  int open_clients;             // clients alive
  int running;                  // a client is started
  AudioFormat last_format;      // format of the last Initialize that succeeded
  uint32_t last_buffer_frames;
};
// 1 and *out filled for a declared endpoint, else 0.
int AudioEndpoint_GetVirtualStats(const char* name, AudioEndpointVirtualStats* out);
// Advances a `speed=manual` endpoint by `periods` periods. 0 when there is no
// such endpoint or no started client.
int AudioEndpoint_VirtualTick(const char* name, int periods);
// Arms failures at run time, as `fail=` does. 0 for an unknown name or op.
int AudioEndpoint_VirtualInjectFailure(const char* name, const char* op, int count);

// ---- ALSA endpoints -------------------------------------------------------
// Which ALSA PCMs are endpoints: a ','-separated list where `hw` stands for
// every hw: playback device and any other entry is a PCM name opened as is
// ("none": no ALSA endpoints). Shared mode always plays through `shared_pcm`
// (NULL or empty: "default"). A NULL list reads SONAVEIL_ALSA_ENDPOINTS again
// (unset: "hw") and, when shared_pcm is NULL too, SONAVEIL_ALSA_SHARED.
// Returns the number of entries.
int AudioEndpoint_SetAlsaEndpoints(const char* list, const char* shared_pcm);
// The snd_pcm_format_t a format is sent as, or -1 when ALSA has none for it.
int AudioEndpoint_AlsaFormat(const AudioFormat* fmt);
// The result an ALSA error code (negative errno) becomes.
AepResult AudioEndpoint_AlsaResult(int alsa_err);
