// The music library and the web console at scale: the scan rate of a
// 20,000-file tree (tags read, then from the cache), index.bin load time
// for 100,000 tracks, /api/lib answers over 100,000 tracks, and the cost of
// /api/state polled 4 times a second.
//
//   taskset -c 2 build/bench/sonaveil_bench --benchmark_filter='Lib|Web'
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "library/music_library_internal.h"
#include "tests/library/lib_fixture.h"
#include "tests/web/web_fixture.h"
#include "web/web_console.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Emits the low byte first, the order RIFF uses, whatever the host's own order: 16 becomes 10 00
// 00 00 in hex.
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; i++) s.push_back((char)((v >> (8 * i)) & 0xFF));
}

// The size field counts the text and its terminating NUL but not the pad byte that keeps chunks at
// even offsets. "Song 1" has 6 characters, so the size says 7 while 8 bytes follow it.
void info_tag(std::string& list, const char* id, const std::string& text) {
  std::string t = text + '\0';
  if (t.size() & 1) t.push_back('\0');
  list += id;
  put32(list, (uint32_t)(text.size() + 1));
  list += t;
}

// A 10 ms stereo 16-bit WAV with RIFF INFO tags, written by hand (FFmpeg
// reads INAM, IART, IPRD and IPRT as title, artist, album and track).
void write_tagged_wav(const std::string& path, const std::string& title, const std::string& artist,
                      const std::string& album, int track) {
  std::string list = "INFO";
  info_tag(list, "INAM", title);
  info_tag(list, "IART", artist);
  info_tag(list, "IPRD", album);
  info_tag(list, "IPRT", std::to_string(track));
  // 441 frames are 10 ms at 44100 Hz, and each frame takes 4 bytes (two 16-bit channels).
  const uint32_t data_bytes = 441 * 4;
  std::string w = "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the fmt chunk with its
  // header, then the LIST and data chunks with 8 header bytes each. It must follow any change to
  // the chunks written below.
  put32(w, (uint32_t)(4 + 24 + 8 + list.size() + 8 + data_bytes));
  w += "WAVEfmt ";
  put32(w, 16);
  // PCM format 1, two channels. The explicit length is needed because the literal holds NUL bytes,
  // which would otherwise end the string early.
  w += std::string("\x01\x00\x02\x00", 4);
  put32(w, 44100);
  put32(w, 44100 * 4);
  w += std::string("\x04\x00\x10\x00", 4);
  w += "LIST";
  put32(w, (uint32_t)list.size());
  w += list;
  w += "data";
  put32(w, data_bytes);
  w += std::string(data_bytes, '\0');
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(w.data(), 1, w.size(), f);
  std::fclose(f);
}

// 20,000 files: 1,000 albums of 20 tracks under 100 artists.
const libfx::Scratch& tree() {
  // Built on the first call and kept in statics, so a repeated call returns the same tree without
  // writing the files again.
  static libfx::Scratch s;
  static bool made = false;
  if (!made) {
    for (int a = 0; a < 1000; a++) {
      std::string dir = s.at("music/Artist " + std::to_string(a % 100) + "/Album " + std::to_string(a));
      libfx::fs::create_directories(dir);
      for (int t = 1; t <= 20; t++)
        write_tagged_wav(dir + "/" + std::to_string(t) + ".wav", "Song " + std::to_string(t),
                         "Artist " + std::to_string(a % 100), "Album " + std::to_string(a), t);
    }
    made = true;
  }
  return s;
}

void BM_LibScan20000Files(benchmark::State& state) {
  // Fetched before the timed loop, so writing 20,000 files is not part of the measured time.
  const libfx::Scratch& s = tree();
  double cold = 0, warm = 0;
  int32_t total = 0, done = 0, reused = 0;
  for (auto _ : state) {
    // A new cache directory for each iteration, so the first scan finds nothing stored and has to
    // read the tags.
    libfx::Scratch cache;
    libfx::write_text(cache.at("Library.cfg"), "root=" + s.at("music") + "\n");
    auto t0 = Clock::now();
    MusicLib_Start(cache.at("Library.cfg").c_str(), cache.at("cache").c_str(), nullptr);
    libfx::wait_scan(600000);
    cold = seconds_since(t0);
    // Read between the two scans, so the reported file and tag counts describe the cold one. The
    // tree does not change, so the same total also serves the warm rate.
    MusicLib_GetProgress(&total, &done, &reused);
    t0 = Clock::now();
    MusicLib_Rescan();
    libfx::wait_scan(600000);
    warm = seconds_since(t0);
    MusicLib_Stop();
  }
  state.counters["files"] = total;
  state.counters["tagged"] = done;
  state.counters["cold_files_per_s"] = total / cold;
  state.counters["warm_files_per_s"] = total / warm;
}
BENCHMARK(BM_LibScan20000Files)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_LibIndexBinLoad100000(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; the
  // statics let one written file serve all of those calls.
  static libfx::Scratch s;
  static bool made = false;
  if (!made) {
    CacheTable t;
    // Twelve tracks make an album: i = 25 gives album 2, track 2, artist 25.
    for (int i = 0; i < 100000; i++) {
      CacheEntry* e = t.put("/home/listener/Music/Artist " + std::to_string(i % 500) + "/Album " +
                            std::to_string(i / 12) + "/" + std::to_string(i % 12 + 1) + " Some Song Title.flac");
      e->size = 30000000 + i;
      e->mtime = filetime_from_unix(1700000000 + i, 0);
      e->title = "Some Song Title " + std::to_string(i);
      e->artist = "Artist " + std::to_string(i % 500);
      e->album = "Album " + std::to_string(i / 12);
      e->track_no = i % 12 + 1;
      e->duration_ms = 240000;
    }
    cache_write_file(s.at("index.bin"), t);
    made = true;
  }
  for (auto _ : state) {
    // The table is created and destroyed inside the loop, so the time covers freeing the entries
    // as well as loading them.
    CacheTable t;
    int n = cache_read_file(s.at("index.bin"), &t);
    benchmark::DoNotOptimize(n);
    if (n != 100000) state.SkipWithError("short load");
  }
}
BENCHMARK(BM_LibIndexBinLoad100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A console over a synthetic index of 100,000 tracks in 8,334 albums.
struct BigLibrary {
  // Members are destroyed in reverse order: the console goes first, then the library, then the
  // scratch directory they were set up with.
  libfx::Scratch s;
  std::unique_ptr<libfx::Library> lib;
  std::unique_ptr<webfx::Console> console;
  BigLibrary() {
    // The folder stays empty: the tracks below exist only as index records, with no files behind
    // them.
    libfx::fs::create_directories(s.at("Music"));
    lib = std::make_unique<libfx::Library>(s, std::vector<std::string>{s.at("Music")});
    LibIndex ix;
    const int n = 100000;
    for (int i = 0; i < n; i++) {
      TrackRec t;
      t.path = s.at("Music/Artist " + std::to_string(i % 700) + "/Album " + std::to_string(i / 12) + "/" +
                    std::to_string(i % 12 + 1) + ".flac");
      t.title = "Some Song Title " + std::to_string(i);
      t.artist = "Artist " + std::to_string(i % 700);
      t.album = "Album " + std::to_string(i / 12);
      t.album_id = i / 12;
      t.duration_ms = 240000;
      // Maps the path to the track's position in the vector, so it must run before the move on the
      // next line empties t.
      ix.by_path.emplace(t.path, i);
      ix.tracks.push_back(std::move(t));
    }
    // Gives 8,334 albums; the last starts at track 99996 and holds only 4. Each album takes the
    // artist of its first track.
    for (int a = 0; a * 12 < n; a++) {
      AlbumRec r;
      r.name = "Album " + std::to_string(a);
      r.artist = "Artist " + std::to_string((a * 12) % 700);
      // Album a owns the slots of order from starts[a] up to, but not including, starts[a + 1].
      ix.starts.push_back(a * 12);
      for (int k = a * 12; k < std::min(n, a * 12 + 12); k++) ix.order.push_back(k), r.track_count++;
      ix.albums.push_back(std::move(r));
    }
    // Closing entry, so the last album has an end like the others: its range is 99996 to 100000.
    ix.starts.push_back(n);
    lib_install_index(std::move(ix));
    console = std::make_unique<webfx::Console>();
  }
};

BigLibrary& big() {
  static BigLibrary b;
  return b;
}

void BM_WebLibQuery100000(benchmark::State& state, const char* target) {
  // The first query benchmark to run builds the library and the others share it; the call sits
  // outside the timed loop.
  BigLibrary& b = big();
  for (auto _ : state) {
    webfx::Reply r = webfx::get(b.console->port, target);
    if (r.code != 200) state.SkipWithError("not 200");
    benchmark::DoNotOptimize(r.body.size());
  }
}
BENCHMARK_CAPTURE(BM_WebLibQuery100000, albums_page, "/api/lib/albums?from=4000&count=20")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WebLibQuery100000, albums_400, "/api/lib/albums?from=0&count=400")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WebLibQuery100000, album, "/api/lib/album?id=5000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WebLibQuery100000, artists, "/api/lib/artists?from=0&count=20")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WebLibQuery100000, folders, "/api/lib/folders")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WebLibQuery100000, folder, "/api/lib/folder?id=0")->Unit(benchmark::kMillisecond)->UseRealTime();
// Only the last track's title contains this text, so the limit of 120 is never reached.
BENCHMARK_CAPTURE(BM_WebLibQuery100000, search_rare, "/api/lib/search?q=Title+99999&limit=120")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WebLibQuery100000, search_none, "/api/lib/search?q=zzz&limit=120")->Unit(benchmark::kMillisecond)->UseRealTime();

// User plus system time of all threads in this process. RUSAGE_SELF leaves out child processes,
// which keeps the forked poller below out of the figure.
double process_cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)u.ru_utime.tv_sec + (double)u.ru_stime.tv_sec + 1e-6 * (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The whole console process (HTTP and mDNS threads, and the publishing a
// core does every 250 ms) while another process polls /api/state 4 times a
// second, as one open page does.
void BM_WebStatePoll4PerSecond(benchmark::State& state) {
  webfx::Console c;
  webfx::publish("/home/listener/Music/Album/01 A Song.flac");
  double cpu_pct = 0;
  for (auto _ : state) {
    const double secs = 10;
    // Only the calling thread survives in the child, so it has no console threads of its own and
    // acts purely as a client of the parent's port.
    pid_t pid = fork();
    if (pid == 0) {
      auto t0 = Clock::now();
      for (int i = 0; seconds_since(t0) < secs; i++) {
        webfx::get(c.port, "/api/state");
        // Deadlines count from t0, so a slow reply does not push later polls back: 40 requests fit
        // in the 10 seconds.
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(250 * (i + 1)));
      }
      // Leaves without running destructors or exit handlers, so the child does not tear down the
      // console state it copied from the parent.
      _exit(0);
    }
    double cpu0 = process_cpu_seconds();
    auto t0 = Clock::now();
    WebConsoleStatus st;
    st.current_file = "/home/listener/Music/Album/01 A Song.flac";
    st.current_title = "01 A Song.flac";
    while (seconds_since(t0) < secs) {
      st.position_ms += 250;
      Web_PublishStatus(&st);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // Reaps the child before the final readings. CPU and wall time are then both taken after the
    // wait, so they cover the same span; 0.05 s of CPU over 10 s reports 0.5.
    waitpid(pid, nullptr, 0);
    cpu_pct = 100.0 * (process_cpu_seconds() - cpu0) / seconds_since(t0);
  }
  state.counters["cpu_percent_of_a_core"] = cpu_pct;
}
BENCHMARK(BM_WebStatePoll4PerSecond)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
