// Real-time factors of the DSD stages (seconds of stereo music per second of
// one core): the PCM-to-DSD converter from 44.1 kHz to DSD64/128/256, the
// DSD rate converter, the DSD downsampler, and beside them, on one DSD64
// fixture file, FFmpeg's own DSD-to-PCM decoder, the DSD file source's PCM
// path and the lookup-table converter.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "dsd/dsd2pcm.h"
#include "dsd/dsd_clans8.h"
#include "dsd/dsd_downsampler.h"
#include "dsd/dsd_rate_converter.h"
#include "dsd/hq_dsd.h"
#include "dsd/pcm_to_dsd.h"
#include "dsp/hq_sdm.h"

namespace {

constexpr double kDsdBenchPi = 3.14159265358979323846;

// A 1 kHz tone as DSD bits at mult x 44.1 kHz (interleaved stereo floats).
std::vector<float> dsd_bench_tone(int mult, size_t frames) {
  // The tone is sampled at the DSD rate itself, so the multiplier is set to 1 below and one value
  // comes out per input frame; in and out are therefore the same size. The right channel leads by
  // 1 radian, so the two channels carry different bits.
  std::vector<float> in(frames * 2), out(frames * 2);
  const double fs = mult * 44100.0;
  for (size_t n = 0; n < frames; n++)
    for (int c = 0; c < 2; c++) in[n * 2 + c] = (float)(0.5 * std::sin(2 * kDsdBenchPi * 1000.0 * n / fs + c));
  SdmState* s = Sdm_CreateCiff7(2, 44100, mult);
  Sdm_SetMultiplier(s, 1);
  Sdm_Process(s, in.data(), out.data(), (int)frames);
  Sdm_Destroy(s);
  return out;
}

// Packs one float per bit into bytes, the channels alternating byte by byte and the earliest bit
// lowest; a value above 0 is a one. Frame 10 of channel 1 goes to out[3], bit 2. Frames past the
// last multiple of 8 are dropped.
std::vector<uint8_t> dsd_bench_bytes(const std::vector<float>& bits) {
  const size_t frames = bits.size() / 2;
  std::vector<uint8_t> out(frames / 8 * 2, 0);
  for (size_t i = 0; i < frames / 8 * 8; i++)
    for (int c = 0; c < 2; c++)
      if (bits[i * 2 + c] > 0) out[(i / 8) * 2 + c] |= (uint8_t)(1u << (i % 8));
  return out;
}

void BM_DsdPcmToDsd(benchmark::State& state) {
  const int mult = (int)state.range(0);
  const int threads = (int)state.range(1);
  PcmToDsdConfig cfg{};
  cfg.dsd_rate = mult;
  cfg.channels = 2;
  cfg.src_rate = 44100;
  cfg.use_avx2 = 1;
  cfg.num_threads = threads;
  cfg.src_bit_depth = 16;
  cfg.enable_tpdf_dither = 1;
  PcmToDsd* p = PcmToDsd_Create(&cfg);
  if (!p) {
    state.SkipWithError("converter not created");
    return;
  }
  constexpr int kBlock = 512;
  std::vector<float> in(kBlock * 2), out((size_t)kBlock * mult * 2);
  for (int n = 0; n < kBlock; n++)
    for (int c = 0; c < 2; c++) in[n * 2 + c] = (float)(0.5 * std::sin(2 * kDsdBenchPi * 1000.0 * n / 44100 + c));
  int got = 0;
  for (auto _ : state) {
    PcmToDsd_Process(p, in.data(), kBlock, out.data(), &got);
    benchmark::DoNotOptimize(out.data());
  }
  // One block is 512 / 44100 s, about 11.6 ms of music. kIsRate divides by elapsed time, which is
  // wall time under UseRealTime, so the two-thread row gains only by finishing sooner.
  state.counters["rtf"] = benchmark::Counter((double)state.iterations() * kBlock / 44100.0, benchmark::Counter::kIsRate);
  PcmToDsd_Destroy(p);
}
BENCHMARK(BM_DsdPcmToDsd)->ArgNames({"mult", "threads"})->Args({64, 1})->Args({128, 1})->Args({256, 1})->Args({256, 2})->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DsdRateConvert(benchmark::State& state) {
  const int from = (int)state.range(0), to = (int)state.range(1);
  DsdRateConverterConfig cfg{};
  cfg.input_dsd_rate = from;
  cfg.output_dsd_rate = to;
  cfg.channels = 2;
  cfg.mod_type = DSD_RC_MOD_CIFF7;
  cfg.enable_lpf = 1;
  DsdRateConverter* rc = DsdRateConverter_Create(&cfg);
  if (!rc) {
    state.SkipWithError("converter not created");
    return;
  }
  const std::vector<uint8_t> in = dsd_bench_bytes(dsd_bench_tone(from, (size_t)from * 441 * 8));  // 80 ms
  // Sized for the largest step registered, 64 to 256, which makes four bytes out of one, with 16
  // to spare.
  std::vector<uint8_t> out(in.size() * 4 + 16);
  int n = 0;
  for (auto _ : state) {
    DsdRateConverter_Process(rc, in.data(), (int)in.size(), out.data(), &n);
    benchmark::DoNotOptimize(out.data());
  }
  // Bytes back to time: 8 bits each, shared by 2 channels. DSD64 gives 56448 bytes, 225792 bits
  // per channel, 0.08 s.
  const double secs = (double)in.size() * 8 / 2 / (from * 44100.0);
  state.counters["rtf"] = benchmark::Counter((double)state.iterations() * secs, benchmark::Counter::kIsRate);
  DsdRateConverter_Destroy(rc);
}
BENCHMARK(BM_DsdRateConvert)->ArgNames({"from", "to"})->Args({64, 128})->Args({64, 256})->Args({256, 64})->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DsdDownsample(benchmark::State& state) {
  const int from = (int)state.range(0), to = (int)state.range(1);
  DsdDownsampler* ds = DsdDownsampler_CreateEx(from, to, 2, 262144);
  if (!ds) {
    state.SkipWithError("downsampler not created");
    return;
  }
  const std::vector<float> in = dsd_bench_tone(from, 262144);
  // The smallest ratio registered, 512 to 256, turns 262144 frames into 131072, so this leaves
  // room for 8 more.
  std::vector<float> out(131080 * 2);
  for (auto _ : state) {
    DsdDownsampler_Process(ds, in.data(), 262144, out.data(), 131080);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["rtf"] =
      benchmark::Counter((double)state.iterations() * 262144 / (from * 44100.0), benchmark::Counter::kIsRate);
  DsdDownsampler_Destroy(ds);
}
BENCHMARK(BM_DsdDownsample)->ArgNames({"from", "to"})->Args({512, 256})->Args({512, 64})->UseRealTime()->Unit(benchmark::kMillisecond);

// The downsampler's back end alone (DC blockers and CLANS-8), stereo, at the
// output rate of a DSD multiple: the plain reference loop (kernel 0) or the
// exact stereo kernel (1). The anchor of the downsampler rows.
void BM_DsdClans8(benchmark::State& state) {
  const int mult = (int)state.range(0);
  const Clans8Run run = state.range(1) ? Clans8_Best() : Clans8_RunReference;
  constexpr int kFrames = 65536;
  std::vector<float> l(kFrames), r(kFrames), out((size_t)kFrames * 2);
  for (int n = 0; n < kFrames; n++) {
    l[n] = (float)(0.5 * std::sin(2 * kDsdBenchPi * 1000.0 * n / (mult * 44100.0)));
    r[n] = (float)(0.5 * std::sin(2 * kDsdBenchPi * 1000.0 * n / (mult * 44100.0) + 1));
  }
  const float* x[2] = {l.data(), r.data()};
  // Set up once, outside the loop, so the modulator is not reset between iterations.
  Clans8State st{};
  for (auto _ : state) {
    run(&st, 2, x, kFrames, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(state.range(1) ? Clans8_BestName() : "reference");
  state.counters["rtf"] = benchmark::Counter((double)state.iterations() * kFrames / (mult * 44100.0),
                                             benchmark::Counter::kIsRate);
}
// Without UseRealTime the rate is taken over CPU time, unlike the rows above. The product makes
// four rows: both kernels at 64 and at 256.
BENCHMARK(BM_DsdClans8)->ArgNames({"out", "kernel"})->ArgsProduct({{64, 256}, {0, 1}})->Unit(benchmark::kMillisecond);

// The shared fixture: 4 s of a DSD64 stereo tone as a DSF file.
const std::string& dsd_bench_fixture() {
  // The initializer runs on the first call only, so both file benchmarks read one file; they call
  // this before their loops, which keeps building it out of the timing.
  static const std::string path = [] {
    const size_t frames = 2822400 * 4;
    const std::vector<float> bits = dsd_bench_tone(64, frames);
    // DSF stores whole blocks, so the count is rounded up: 1411200 bytes per channel need 345
    // blocks of 4096. The rest of the last block stays zero.
    const size_t per_ch = frames / 8, block = 4096, blocks = (per_ch + block - 1) / block;
    std::vector<uint8_t> data(blocks * block * 2, 0);
    for (size_t i = 0; i < frames; i++)
      for (int c = 0; c < 2; c++)
        if (bits[i * 2 + c] > 0) {
          // Blocks alternate between the channels, 4096 bytes of one and then of the other. Bit
          // 32768 of channel 1 is byte 4096, so b is 1 and it lands in data[12288], bit 0.
          const size_t byte = i / 8, b = byte / block;
          data[(b * 2 + c) * block + byte % block] |= (uint8_t)(1u << (i % 8));
        }
    std::vector<uint8_t> f;
    auto le = [&](uint64_t x, int n) {
      for (int k = 0; k < n; k++) f.push_back((uint8_t)(x >> (8 * k)));
    };
    auto id = [&](const char* s) {
      for (int k = 0; k < 4; k++) f.push_back((uint8_t)s[k]);
    };
    // 92 is the three chunk headers together, 28 + 52 + 12, so this field holds the size of the
    // whole file.
    id("DSD "); le(28, 8); le(92 + data.size(), 8); le(0, 8);
    id("fmt "); le(52, 8); le(1, 4); le(0, 4); le(2, 4); le(2, 4); le(2822400, 4); le(1, 4);
    // The count is that of the tone, not of the padded blocks, so a reader can tell where the
    // music ends: 11289600 of the 11304960 bits stored per channel.
    le(frames, 8); le(block, 4); le(0, 4);
    id("data"); le(12 + data.size(), 8);
    f.insert(f.end(), data.begin(), data.end());
    const std::string p = "/tmp/sonaveil_dsd_bench_" + std::to_string(getpid()) + ".dsf";
    FILE* fp = std::fopen(p.c_str(), "wb");
    if (fp) {
      std::fwrite(f.data(), 1, f.size(), fp);
      std::fclose(fp);
    }
    // The path is returned even if the file could not be created; the benchmarks then stop at
    // their own open with an error.
    return p;
  }();
  return path;
}

// Must match the length dsd_bench_fixture writes, because the file benchmarks compute their rtf
// from this constant and do not ask the file.
constexpr double kFixtureSeconds = 4.0;

void BM_DsdFfmpegDecode(benchmark::State& state) {
  av_log_set_level(AV_LOG_ERROR);
  const std::string& path = dsd_bench_fixture();
  for (auto _ : state) {
    // Opening and probing the file are timed along with the decoding, once per iteration.
    AVFormatContext* fc = nullptr;
    if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0) {
      state.SkipWithError("fixture not opened");
      return;
    }
    avformat_find_stream_info(fc, nullptr);
    const AVCodec* dec = avcodec_find_decoder(fc->streams[0]->codecpar->codec_id);
    AVCodecContext* cc = avcodec_alloc_context3(dec);
    avcodec_parameters_to_context(cc, fc->streams[0]->codecpar);
    avcodec_open2(cc, dec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* fr = av_frame_alloc();
    while (av_read_frame(fc, pkt) >= 0) {
      // The codec keeps its own reference to the data, so pkt can be released and reused at once.
      // The inner loop then drains the frames that are ready, since a decoder with undrained
      // output can refuse the next packet.
      avcodec_send_packet(cc, pkt);
      av_packet_unref(pkt);
      while (avcodec_receive_frame(cc, fr) == 0) av_frame_unref(fr);
    }
    av_frame_free(&fr);
    av_packet_free(&pkt);
    avcodec_free_context(&cc);
    avformat_close_input(&fc);
  }
  state.counters["rtf"] = benchmark::Counter((double)state.iterations() * kFixtureSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DsdFfmpegDecode)->UseRealTime()->Unit(benchmark::kMillisecond);

// FFmpeg's decoder plus the resampler to 96 kHz and the lift, tier 0 and 2.
void BM_DsdFileReadPcm(benchmark::State& state) {
  av_log_set_level(AV_LOG_ERROR);
  const std::string& path = dsd_bench_fixture();
  std::vector<float> pcm(4096 * 2);
  for (auto _ : state) {
    // Each iteration reads to the end, so the file is opened anew. The tier is set before the
    // first read so that it covers the whole file.
    DsdFile* f = DsdFile_Open(path.c_str(), 96000);
    if (!f) {
      state.SkipWithError("fixture not opened");
      return;
    }
    DsdFile_SetResamplerQuality(f, (int)state.range(0));
    while (DsdFile_Read(f, pcm.data(), 4096) > 0) {
    }
    DsdFile_Close(f);
  }
  state.counters["rtf"] = benchmark::Counter((double)state.iterations() * kFixtureSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DsdFileReadPcm)->ArgName("tier")->Arg(0)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DsdLut2Pcm(benchmark::State& state) {
  const std::vector<uint8_t> bytes = dsd_bench_bytes(dsd_bench_tone(64, 2822400 / 4));  // 250 ms
  const size_t per_ch = bytes.size() / 2;
  // One float comes out per input byte, 8 bits to 1 sample: 88200 per channel, which is 0.25 s at
  // 352.8 kHz.
  std::vector<float> out(per_ch * 2);
  // Each channel needs its own context because the filter keeps its past input there. In the calls
  // below, the stride of 2 picks one channel from the interleaved bytes, and the 1 means lowest
  // bit first, as dsd_bench_bytes packs them.
  dsd2pcm_ctx_s* ctx[2] = {dsd2pcm_init(), dsd2pcm_init()};
  for (auto _ : state) {
    for (int c = 0; c < 2; c++) dsd2pcm_translate(ctx[c], per_ch, bytes.data() + c, 2, 1, out.data() + c, 2);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["rtf"] = benchmark::Counter((double)state.iterations() * 0.25, benchmark::Counter::kIsRate);
  dsd2pcm_destroy(ctx[0]);
  dsd2pcm_destroy(ctx[1]);
}
BENCHMARK(BM_DsdLut2Pcm)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
