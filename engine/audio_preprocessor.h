// AudioPreprocessor: a whole audio file turned into an in-memory 16-bit PCM
// WAV image in one call. Material at 48 kHz or below is upsampled 2x with the
// player's resampler; every decoded sample format is converted to float and
// every frame to the image's channel count (the stream's) before use, and the
// float samples are kept beside the image.
//
// Contract:
// - A handle belongs to its creator from Create until Destroy; the getters
//   read it and may be called from any thread while nobody destroys it.
//   Nothing is played; only the file engine's refusals are logged.
// - Inputs are plain files only, by the file engine's rule (no URL, no
//   protocol prefix, no playlist or reference format, no nested opens).
// - Nothing in the player calls it yet: the file engine streams instead.
// - The float samples and the image are each at most 524,288,000 bytes; a
//   file that needs more, has no audio stream, or yields no sample fails.
#pragma once

#include <cstdint>

struct AudioPreprocessor;

inline constexpr int64_t kPrepMaxBytes = 524288000;

// Decodes and converts `filename`; NULL on failure. `target_sample_rate` is
// not used: the output rate is twice the source rate up to 48 kHz, else the
// source rate.
AudioPreprocessor* AudioPreprocessor_Create(const char* filename, int target_sample_rate);
// True when the first audio stream's rate lies in 1..48000 Hz: the rate the
// container header states, or, when the header states none (FLAC), the one
// the stream probe finds; nothing is decoded beyond that probe.
bool AudioPreprocessor_NeedsUpsample(const char* filename, int target_sample_rate);
// The WAV image (44-byte header, then the samples) and its size; NULL and 0
// for a NULL handle. `out_size` may be NULL.
const unsigned char* AudioPreprocessor_GetWavData(const AudioPreprocessor* prep, int* out_size);
// The float samples (interleaved, full scale 1.0) and their frame count.
const float* AudioPreprocessor_GetPcm(const AudioPreprocessor* prep, int* frames);
int AudioPreprocessor_GetSampleRate(const AudioPreprocessor* prep);
int AudioPreprocessor_GetChannels(const AudioPreprocessor* prep);
int AudioPreprocessor_GetBitsPerSample(const AudioPreprocessor* prep);
int64_t AudioPreprocessor_GetTotalFrames(const AudioPreprocessor* prep);
void AudioPreprocessor_Destroy(AudioPreprocessor* prep);

// One float in [-1, 1] (clamped) to a 16-bit sample: x 32767, truncated
// toward zero.
int16_t audio_prep_to_s16(float v);
