// DSD file source: one DSF or DSDIFF file opened through the FFmpeg demuxer,
// offered either as interleaved float PCM at the mixer rate (FFmpeg's DSD
// decoder, resampled, lifted by +4 dB with a soft knee) or as the raw bits of
// the file (the DSD float bit stream: +1.0 / -1.0 per bit and channel,
// interleaved, earliest first), without decoding. A caller reads a file one
// way; both share the demuxer.
//
// Contract:
// - DsdFile_Open returns a handle owned by the caller until DsdFile_Close.
//   Only local files are opened (the path is never taken as a URL) and only
//   DSF and DSDIFF containers with 1 to 8 channels whose headers are
//   consistent with the file.
// - Read, ReadDSD, Seek and the rate and tier setters take the file's lock
//   for their whole work, so the audio thread, a producer thread and the main
//   thread may call them concurrently. The getters read single fields
//   without the lock. No call may start once DsdFile_Close has begun.
// - Rates: dsd_rate is the byte rate per channel (bit clock / 8). Position
//   and length count frames at the counting rate (output_rate), which is the
//   mixer rate unless DsdFile_SetOutputRate changed it.
// - Failures are return values; DsdFile_GetLastError gives the text of the
//   last refusal on the calling thread. Open, first-frame and seek
//   diagnostics go to standard error, resampler choices to the process log.
// - Every function accepts NULL (see each for the value returned).
#pragma once

#include <cstdint>

struct DsdFile;

// mixer_rate <= 0 means 96000. NULL for a NULL path or any failure.
DsdFile* DsdFile_Open(const char* path, int mixer_rate);
void DsdFile_Close(DsdFile* f);

// Up to `frames` interleaved PCM frames at the mixer rate; returns the frames
// delivered, 0 at the end (and sets the end flag) or for bad arguments.
int DsdFile_Read(DsdFile* f, float* pcm, int frames);
// Up to max_dsd_frames frames of the DSD float bit stream; returns the frames
// produced, 0 at the end (the call that finds nothing sets the end flag) or
// for bad arguments, -1 when the stream is not plain DSD (DST-compressed or
// another codec): raw bits of such a stream are never delivered.
int DsdFile_ReadDSD(DsdFile* f, float* dsd_bits, int max_dsd_frames);
// frame at the counting rate; 0, or -1 for NULL, a negative frame or a seek
// the demuxer refuses (buffers and end flags are reset all the same). The
// raw reader continues at the bit of `frame` (rounded down to a byte).
int DsdFile_Seek(DsdFile* f, int64_t frame);
// Sets the counting rate; length and position are rescaled to it.
void DsdFile_SetOutputRate(DsdFile* f, int output_rate);
// Moves PCM output and the counting rate to a new rate. Returns 0, or -1 when
// the resampler could not be rebuilt (the PCM stream then ends and the
// failure is logged).
int DsdFile_UpdateMixerRate(DsdFile* f, int new_mixer_rate);
// Tier 0..2 (others become 0). Returns 0, or -1 when a rebuild failed.
int DsdFile_SetResamplerQuality(DsdFile* f, int quality);
// Byte rate per channel from the file header, 0 when none.
int DsdFile_ProbeRate(const char* path);

int64_t DsdFile_GetTotalFrames(const DsdFile* f);  // 0 for NULL
int64_t DsdFile_GetPosition(const DsdFile* f);     // frames; 0 for NULL
int64_t DsdFile_GetBytePos(const DsdFile* f);      // position in samples (frames * channels)
int DsdFile_GetDsdRate(const DsdFile* f);
int DsdFile_GetSampleRate(const DsdFile* f);  // counting rate
int DsdFile_GetChannels(const DsdFile* f);
int DsdFile_GetBitDepth(void);           // 1
int DsdFile_IsEOF(const DsdFile* f);     // 1 for NULL
const char* DsdFile_GetTitle(const DsdFile* f);   // "" for NULL
const char* DsdFile_GetArtist(const DsdFile* f);
// FFmpeg codec id of the audio stream (0 for NULL).
int DsdFile_GetCodecId(const DsdFile* f);
// Text of the last refusal (open, raw read, rebuild) on this thread; "" when none.
const char* DsdFile_GetLastError(void);
// The header checks of DsdFile_Open on an open descriptor (read with pread,
// its offset untouched): 1 when the file is a regular file holding a DSF or
// DSDIFF header consistent with its size, with 1 to 8 channels, a DSD rate
// of the 44.1 or 48 kHz family (DSD64..DSD1024) and, for DSF, a block size
// of 512 bytes to 1 MiB; 0 otherwise (DsdFile_GetLastError says why).
int DsdFile_CheckHeaderFd(int fd);

// The +4 dB lift with its soft knee, as applied to decoded PCM.
float DsdFile_Lift(float x);
