// The direct-output feed's processing without a device, for the benchmark
// (bench/airplay_bench.cpp): one ring block through the same resampler,
// mixer-path HqDac, PCM-to-DSD converter and DoP packer the feed thread runs.
// The caller owns the objects it passes and uses them from one thread.
#pragma once

struct DoPEncoder;
struct HqDac;
struct PcmToDsd;
struct PolySincXtrMpResampler;
struct AirPlayFeedBench;

// PCM: src (NULL at 44100 Hz) to device_rate, hq (NULL: none) over the
// output. DSD: p2d, and enc for DoP (NULL: native DSD).
AirPlayFeedBench* AirPlayFeedBench_Create(PolySincXtrMpResampler* src, int device_rate, HqDac* hq, PcmToDsd* p2d,
                                          DoPEncoder* enc);
// Up to 4096 stereo frames at 44100 Hz.
void AirPlayFeedBench_Block(AirPlayFeedBench* b, const float* stereo, int frames);
void AirPlayFeedBench_Destroy(AirPlayFeedBench* b);
