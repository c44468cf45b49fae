// The ASIO host's own cost per second of audio: AsioOutput_Write of one
// driver buffer and the buffer switch that turns it into the driver's
// half-buffers, back to back on one thread (the virtual driver's clock never
// runs), for PCM into Int32 and Int24 buffers, DoP at DSD128 and native
// DSD128. Beside it, the exclusive route's conversion of the same PCM frames
// (wasapi_convert_block), the anchor. Counter cpu_per_audio_s: CPU seconds
// per second of audio (lower is better).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "output/asio_output.h"
#include "output/asio_output_internal.h"
#include "output/wasapi_stream_internal.h"
#include "platform/asio_catalogue.h"

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// A catalogue in a private folder with one manual-clock virtual driver.
struct BenchDriver {
  std::string dir;
  explicit BenchDriver(const std::string& type) {
    char t[] = "/tmp/asio_bench_XXXXXX";
    dir = mkdtemp(t);
    FILE* f = std::fopen((dir + "/" + kAsioCatalogueFileName).c_str(), "w");
    std::fprintf(f, "[Bench]\nclsid={5B1E2C3D-0A4F-4E21-9C55-0000000000B1}\nlibrary=%s\nspeed=manual\ntype=%s\n"
                    "buffer=64:8192:512:-1\n",
                 SONAVEIL_ASIO_VIRTUAL, type.c_str());
    std::fclose(f);
    AsioCatalogue_SetFolders(dir.c_str(), dir.c_str());
    AsioDriverInfo list[1];
    AsioOutput_EnumerateDrivers(list, 1);
  }
  ~BenchDriver() {
    AsioCatalogue_SetFolders(nullptr, nullptr);
    std::system(("rm -rf '" + dir + "'").c_str());
  }
};

// mode 0 PCM, 1 native DSD, 2 DoP; rate: the PCM rate or the DSD bit clock.
void run_host(benchmark::State& state, const char* type, int mode, int rate) {
  BenchDriver drv(type);
  AsioOutput* a = AsioOutput_Create(0, mode == 0 ? rate : mode == 2 ? rate / 16 : 44100, 2, 512);
  if (!a || !AsioOutput_Start(a)) {
    state.SkipWithError("no output");
    return;
  }
  // Frames the ring gives one switch: PCM frames, DSD bits, 16 bits per DoP word.
  int per_switch = 512;
  if (mode == 1) {
    a->sample_type = ASIOSTDSDInt8MSB1;
    a->bytes_per_sample = 1;
    a->buffer_size = 4096;  // bits; the driver's Int32 half holds more than 512 bytes
    per_switch = 4096;
  } else if (mode == 2) {
    per_switch = 512 * 16;
  }
  asio_install_ring(a, new float[static_cast<size_t>(per_switch) * 4 * 2](), per_switch * 4);
  a->dsd_enabled = mode;
  std::vector<float> block(static_cast<size_t>(per_switch) * 2);
  for (size_t i = 0; i < block.size(); i++)
    block[i] = mode ? ((i * 2654435761u) >> 31 ? 1.0f : -1.0f) : static_cast<float>(0.5 * std::sin(0.01 * i));
  long switches = 0;
  int index = 0;
  const double c0 = cpu_seconds();
  for (auto _ : state) {
    AsioOutput_Write(a, block.data(), per_switch);
    asio_buffer_switch_impl(index, 1);
    index ^= 1;
    switches++;
  }
  const double cpu = cpu_seconds() - c0;
  const double audio_s = static_cast<double>(switches) * per_switch / rate;
  state.counters["cpu_per_audio_s"] = cpu / audio_s;
  AsioOutput_Destroy(a);
}

void BM_AsioHostPcmInt32(benchmark::State& s) { run_host(s, "int32", 0, 44100); }
void BM_AsioHostPcmInt24(benchmark::State& s) { run_host(s, "int24", 0, 44100); }
void BM_AsioHostDopDsd128(benchmark::State& s) { run_host(s, "int24", 2, 128 * 44100); }
void BM_AsioHostNativeDsd128(benchmark::State& s) { run_host(s, "int32", 1, 128 * 44100); }

// The anchor: the exclusive route's float-to-32-bit conversion of 512 frames.
void BM_ExclusiveConvertInt32(benchmark::State& state) {
  std::vector<float> src(1024);
  for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<float>(0.5 * std::sin(0.01 * i));
  std::vector<uint8_t> dst(1024 * 4);
  const WasapiSampleLayout l{0, 32, 32, 2};
  long blocks = 0;
  const double c0 = cpu_seconds();
  for (auto _ : state) {
    wasapi_convert_block(l, dst.data(), src.data(), 512);
    benchmark::DoNotOptimize(dst.data());
    blocks++;
  }
  state.counters["cpu_per_audio_s"] = (cpu_seconds() - c0) / (blocks * 512.0 / 44100);
}

}  // namespace

BENCHMARK(BM_AsioHostPcmInt32);
BENCHMARK(BM_AsioHostPcmInt24);
BENCHMARK(BM_AsioHostDopDsd128);
BENCHMARK(BM_AsioHostNativeDsd128);
BENCHMARK(BM_ExclusiveConvertInt32);
