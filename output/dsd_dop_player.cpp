// The DoP session player: open with its gear choice, the feed thread
// (seeks, underrun recovery, pacing, conversion, DoP packing, the
// visualiser estimate) and the teardown.
#include "output/dsd_dop_player.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/process_log.h"
#include "base/viz_ring.h"
#include "dsd/dop_encoder.h"
#include "dsd/dsd_rate_converter.h"
#include "dsd/hq_dsd.h"
#include "output/dsd_viz_cic.h"
#include "output/wasapi_exclusive.h"

namespace {

// Plays one DSD file as DoP on an exclusive stream. DopPlayer_Open tries up to two output gears,
// opens the stream and starts feed_thread in the paused state. A pass of that thread handles a
// pending seek, a pause or an underrun, sizes a read by the free ring space, reads file bits as
// floats behind the carried remainder, converts them when the gears differ, then encodes and
// writes them. The state lives in g_dp: the main thread leaves its requests in atomics, and
// teardown joins the thread before it frees anything.
constexpr int kMixerRate = 352800;  // the rate DsdFile counts positions at for the session
constexpr int kChunkPass = 131072;
// 65536 frames are 8192 packed bytes per channel, the figure the converter buffers in
// DopPlayer_Open are sized by. Change them together.
constexpr int kChunkConv = 65536;
// Equals 4 x kChunkConv, the most frames convert can return, and also covers a full passthrough
// chunk.
constexpr int kEncMax = 262144;

// Fields marked [feed] belong to the feed thread while it runs; [atomic] are
// shared with the main thread.
struct DopSession {
  DsdFile* f = nullptr;                 // [feed]
  int ch = 0;
  int file_gear = 0;
  int64_t file_bitclock = 0;
  WasapiExclusive* w = nullptr;
  DoPEncoder* enc = nullptr;            // [feed]
  DsdRateConverter* rc = nullptr;       // [feed]
  int out_gear = 0, dop_rate = 0, passthrough = 0;
  int group = 16;                       // file frames per whole block
  float* dsd_buf = nullptr;             // [feed] ch x kChunkPass
  float* conv_bits = nullptr;           // [feed] ch x 4 x kChunkConv
  uint8_t* conv_in = nullptr;           // [feed]
  uint8_t* conv_out = nullptr;          // [feed]
  int chunk = 0;
  // File frames left at the front of dsd_buf because they did not fill a group; stays below group
  // between passes.
  int carry = 0;                        // [feed]
  DsdVizCic viz;                        // [feed]
  int viz_integ = 0;
  std::thread th;
  std::atomic<int> run{0}, paused{1}, eof{0}, open_failed{0};
  std::atomic<int64_t> pending_seek_ms{-1};
  // Counts file bits per channel, not converted bits, so dividing by file_bitclock gives the
  // position whatever the output gear.
  std::atomic<int64_t> consumed_dsd{0};
  std::atomic<int> reinit_seq{0};
  std::atomic<long> dop_written{0};
  std::atomic<int> file_written{0};     // the file's last complete block is in the ring
  int64_t duration_ms = 0;
  int align_pending = 1;                // [feed] the encoder's marker phase follows the stream's
};

// Never destroyed, like its thread: nothing runs at exit under a destructor.
DopSession& g_dp = *new DopSession();
std::atomic<unsigned> s_werr{0}, s_conv_err{0};

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The 32-bit count wraps after about 49.7 days; unsigned subtraction of two readings still gives
// the right interval across the wrap.
uint32_t now_ms() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// A DoP word carries 16 DSD bits per channel, so gear 64 needs 64 x 44100 / 16 = 176400 Hz and
// gear 256 needs 705600 Hz.
int dop_rate_for_gear(int gear) { return gear * 44100 / 16; }

bool gear_usable(int g) { return g == 64 || g == 128 || g == 256; }

// The join comes first because the feed thread uses the stream, file and buffers until it leaves
// its loop. It also serves a half-opened session, since parts not yet made are null.
void teardown() {
  if (g_dp.th.joinable()) {
    g_dp.run = 0;
    g_dp.th.join();
  }
  if (g_dp.w) {
    WasapiExclusive_Stop(g_dp.w);
    WasapiExclusive_Destroy(g_dp.w);
  }
  DoPEncoder_Destroy(g_dp.enc);
  DsdRateConverter_Destroy(g_dp.rc);
  DsdFile_Close(g_dp.f);
  std::free(g_dp.dsd_buf);
  std::free(g_dp.conv_bits);
  std::free(g_dp.conv_in);
  std::free(g_dp.conv_out);
  // Cleared pointers keep a second teardown from releasing anything twice, and make the getters
  // that test w or f report no session.
  g_dp.f = nullptr;
  g_dp.w = nullptr;
  g_dp.enc = nullptr;
  g_dp.rc = nullptr;
  g_dp.dsd_buf = g_dp.conv_bits = nullptr;
  g_dp.conv_in = g_dp.conv_out = nullptr;
  g_dp.ch = g_dp.file_gear = g_dp.out_gear = g_dp.dop_rate = g_dp.passthrough = 0;
  g_dp.file_bitclock = 0;
  g_dp.duration_ms = 0;
  g_dp.carry = 0;
  g_dp.viz = DsdVizCic{};
  g_dp.viz_integ = 0;
  g_dp.run = 0;
  g_dp.paused = 1;
  g_dp.eof = 0;
  g_dp.pending_seek_ms = -1;
  g_dp.consumed_dsd = 0;
  g_dp.reinit_seq = 0;
  g_dp.dop_written = 0;
  g_dp.file_written = 0;
}

void close_stream(WasapiExclusive*& w) {
  if (!w) return;
  WasapiExclusive_Stop(w);
  WasapiExclusive_Destroy(w);
  w = nullptr;
}

// The exclusive 24-bit DoP stream at the gear's carrier rate; NULL on failure.
WasapiExclusive* open_stream(int dev, int gear, int rate, int ch) {
  WasapiExclusive* w = WasapiExclusive_Create(dev, rate, ch, 24, 1, 50);
  if (!w) {
    write_logf("[DoP] Open: WasapiExclusive Create DSD%d (%d Hz) FAILED: %s\n", gear, rate, WasapiExclusive_GetError());
    return nullptr;
  }
  WasapiExclusive_SetDSDMode(w, WASAPI_DSD_DOP, gear);
  if (WasapiExclusive_Reinit(w, rate, 24) != 0) {
    write_logf("[DoP] Open: Reinit to DoP %d Hz FAILED: %s\n", rate, WasapiExclusive_GetError());
    close_stream(w);
    return nullptr;
  }
  if (WasapiExclusive_Start(w) != 0) {
    write_logf("[DoP] Open: Start FAILED: %s\n", WasapiExclusive_GetError());
    close_stream(w);
    return nullptr;
  }
  const int got = WasapiExclusive_GetSampleRate(w);
  // The bits must leave at exactly the gear's carrier rate, so another rate is a failure. A
  // reading of 0 or less gives nothing to compare and passes.
  if (got > 0 && got != rate) {
    write_logf("[DoP] Open: rate mismatch asked %d got %d\n", rate, got);
    close_stream(w);
    return nullptr;
  }
  return w;
}

void viz_feed(const float* bits, int frames, int ch) {
  if (!g_audio_ring_cs_ready.load() || !bits || g_dp.viz_integ <= 0 || !g_dp.viz.use(g_dp.viz_integ)) return;
  float out[kDsdVizMaxOut];
  int n = 0;
  for (int i = 0; i < frames && n < kDsdVizMaxOut; i++) {
    float v;
    // Only the first channel is sampled; push yields a value once enough bits are gathered, so
    // most bits produce no output.
    if (g_dp.viz.push(bits[static_cast<size_t>(i) * ch], &v)) out[n++] = v;
  }
  if (n == 0) return;
  const int pending = WasapiExclusive_GetRingPending(g_dp.w) + WasapiExclusive_GetBufferFrames(g_dp.w);
  // Latency in microseconds of what is queued ahead: 8820 frames at 176400 Hz give 50000. The
  // 64-bit product matters, as 8820 x 1000000 already overflows an int.
  const int latency = g_dp.dop_rate > 0 ? static_cast<int>(static_cast<int64_t>(pending) * 1000000 / g_dp.dop_rate) : -1;
  VizRing_Append(out, n, latency);
}

// Rebuilds at the current rate, then resets the encoder and asks for a new marker alignment, since
// the old phase no longer holds. The raised sequence number makes the next feed pass take a fresh
// underrun baseline.
void reinit_stream(int seq_step) {
  const int rate = WasapiExclusive_GetSampleRate(g_dp.w);
  if (rate > 0) WasapiExclusive_Reinit(g_dp.w, rate, 24);
  DoPEncoder_Reset(g_dp.enc);
  g_dp.align_pending = 1;
  g_dp.reinit_seq += seq_step;
}

// The next DoP word the encoder makes lands at the stream's next free
// device frame: its marker follows the stream's phase.
void align_markers() {
  // Frames waiting in the ring play before the new word, so phase 100 with 30 pending gives index
  // 130. DoP markers alternate from frame to frame, and a repeated one at the join would break the
  // pattern.
  const uint32_t at = WasapiExclusive_GetDopPhase(g_dp.w) + static_cast<uint32_t>(WasapiExclusive_GetRingPending(g_dp.w));
  DoPEncoder_SetFrameIndex(g_dp.enc, at);
  g_dp.align_pending = 0;
}

// Packs count frames (a whole group) for the converter: MSB-first bytes,
// channel-interleaved; returns the converted frames in conv_bits, 0 on failure.
int convert(int count) {
  const int ch = g_dp.ch;
  const int bytes = count / 8;
  for (int b = 0; b < bytes; b++)
    for (int c = 0; c < ch; c++) {
      uint8_t v = 0;
      const float* p = g_dp.dsd_buf + (static_cast<size_t>(b) * 8) * ch + c;
      // The sign of each float is the bit; shifting left puts the earliest of the eight frames in
      // the top bit.
      for (int k = 0; k < 8; k++) v = static_cast<uint8_t>(v << 1 | (p[static_cast<size_t>(k) * ch] >= 0.0f ? 1 : 0));
      g_dp.conv_in[static_cast<size_t>(b) * ch + c] = v;
    }
  int out_bytes = 0;
  if (DsdRateConverter_Process(g_dp.rc, g_dp.conv_in, bytes * ch, g_dp.conv_out, &out_bytes) != 0 || out_bytes <= 0) {
    if (s_conv_err.fetch_add(1) % 1000 == 0)
      write_logf("[DoP-FEED] rate converter failed (in=%d B) - group dropped\n", bytes * ch);
    return 0;
  }
  // Rounds down to whole DoP words: 102 bytes in stereo are 408 bits per channel, kept as 400. The
  // next line caps the result at the capacity of conv_bits.
  int frames = out_bytes * 8 / ch / 16 * 16;
  if (frames > 4 * g_dp.chunk) frames = 4 * g_dp.chunk;
  for (int i = 0; i < frames; i++)
    for (int c = 0; c < ch; c++) {
      const uint8_t v = g_dp.conv_out[static_cast<size_t>(i / 8) * ch + c];
      g_dp.conv_bits[static_cast<size_t>(i) * ch + c] = (v >> (i % 8)) & 1 ? 1.0f : -1.0f;
    }
  return frames;
}

// Runs until teardown clears run. Each branch that waits or changes the stream position starts the
// loop again, so stop, seek and pause requests are read anew before more data is written.
void feed_thread() {
  long last_under = 0;
  int last_seq = g_dp.reinit_seq.load();
  uint32_t last_recover = now_ms();
  unsigned starve_log = 0;
  const int ch = g_dp.ch;
  write_logf("[DoP-FEED] thread started (file DSD%d -> out DSD%d, %d Hz, %dch%s)\n", g_dp.file_gear, g_dp.out_gear,
             g_dp.dop_rate, ch, g_dp.rc ? ", rate-converted" : ", passthrough");
  while (g_dp.run.load()) {
    if (g_dp.reinit_seq.load() != last_seq) {
      last_seq = g_dp.reinit_seq.load();
      last_under = WasapiExclusive_GetUnderruns(g_dp.w);
      last_recover = now_ms();
      write_logf("[DoP-FEED] reinit detected - underrun recovery suppressed (seq=%d)\n", last_seq);
    }
    // Taking and clearing the request in one step keeps a seek that arrives during this one for
    // the next pass; of several made in between, the last wins. It comes before the pause check,
    // so seeking works while paused.
    const int64_t seek = g_dp.pending_seek_ms.exchange(-1);
    if (seek >= 0) {
      // The file seeks in frames of kMixerRate while the position counts file bits: 1000 ms is
      // frame 352800, but 2822400 bits for a DSD64 file.
      const int64_t frame = static_cast<int64_t>(kMixerRate * 0.001 * static_cast<double>(seek));
      DsdFile_Seek(g_dp.f, frame < 0 ? 0 : frame);
      g_dp.consumed_dsd = g_dp.file_bitclock * seek / 1000;
      g_dp.eof = 0;
      g_dp.file_written = 0;
      DsdRateConverter_Reset(g_dp.rc);
      g_dp.viz.reset();
      reinit_stream(1);
      last_under = WasapiExclusive_GetUnderruns(g_dp.w);
      // The remainder belongs to the old position and must not be joined to bits read after the
      // seek.
      g_dp.carry = 0;
      write_logf("[DoP-FEED] seek to %lld ms (frame %lld, phase re-locked)\n", static_cast<long long>(seek),
                 static_cast<long long>(frame));
      continue;
    }
    if (g_dp.paused.load() || !WasapiExclusive_IsRunning(g_dp.w)) {
      // The device runs dry while the session waits paused: not an underrun.
      last_under = WasapiExclusive_GetUnderruns(g_dp.w);
      // Moving this along during the pause gives the stream about half a second after resuming
      // before an underrun can trigger a rebuild.
      last_recover = now_ms();
      sleep_ms(3);
      continue;
    }
    const long under = WasapiExclusive_GetUnderruns(g_dp.w);
    if (under != last_under) {
      // Recorded even when no rebuild follows, so an underrun is judged once and not again on
      // later passes.
      last_under = under;
      // Once the file's last block is in the ring, running dry is its end,
      // not an underrun: a rebuild there would only break the markers.
      if (g_dp.dop_written.load() > 0 && !g_dp.file_written.load() && now_ms() - last_recover > 499) {
        last_recover = now_ms();
        write_logf("[DoP-FEED] underrun #%ld in DoP mode - rebuilding stream + resetting encoder\n", under);
        reinit_stream(1);
        last_under = WasapiExclusive_GetUnderruns(g_dp.w);
      }
    }
    const int space = WasapiExclusive_GetRingSpace(g_dp.w);
    if (space <= 0) {
      sleep_ms(1);
      continue;
    }
    // Leaves an eighth of the space unused, so 4096 free frames give 3584; at 16 or fewer it takes
    // everything.
    const int room = space <= 16 ? space : space - space / 8;
    const int group = g_dp.group;
    // Turns device frames into file bits: 3584 frames for a DSD128 file sent as DSD64 are 3584 x
    // 16 x 2 = 114688 bits, already a multiple of the group of 32. The limit below then cuts this
    // to 65536, so carry plus read never exceeds the chunk.
    int64_t d = static_cast<int64_t>(room) * 16 * g_dp.file_gear / g_dp.out_gear;
    d = d / group * group;
    const int limit = (g_dp.chunk - g_dp.carry) / group * group;
    if (d > limit) d = limit;
    if (d <= 0) {
      sleep_ms(1);
      continue;
    }
    // New bits go directly behind the carried ones, keeping the stream continuous. An error result
    // counts as nothing read.
    const int n = DsdFile_ReadDSD(g_dp.f, g_dp.dsd_buf + static_cast<size_t>(g_dp.carry) * ch, static_cast<int>(d));
    const int got = n > 0 ? n : 0;
    const int total = g_dp.carry + got;
    const int count = total / group * group;
    if (count == 0) {
      g_dp.carry = total;
      // Set as soon as the file has no more to give, while the ring may still be playing; from
      // here on a dry ring is not treated as an underrun.
      if (got == 0 && DsdFile_IsEOF(g_dp.f)) g_dp.file_written = 1;
      // The end is reported only when at most 64 frames remain queued, and once until a seek
      // clears it. A tail shorter than a group stays in carry and is not played.
      if (got == 0 && DsdFile_IsEOF(g_dp.f) && WasapiExclusive_GetRingPending(g_dp.w) <= 64 && !g_dp.eof.load()) {
        g_dp.eof = 1;
        write_logf("[DoP-FEED] EOF drained (dop_written=%ld, pos=%lld ms)\n", g_dp.dop_written.load(),
                   static_cast<long long>(DopPlayer_GetPositionMs()));
      }
      if (starve_log++ % 200 == 0)
        write_logf("[DoP-FEED] no complete group (n=%d carry=%d eof=%d space=%d)\n", n, g_dp.carry,
                   DsdFile_IsEOF(g_dp.f), space);
      sleep_ms(3);
      continue;
    }
    const float* bits = g_dp.dsd_buf;
    int frames = count;
    if (g_dp.rc) {
      frames = convert(count);
      // A failed group is still removed from the buffer, or the next pass would meet the same bits
      // again. It is not added to the position.
      if (frames == 0) {
        g_dp.carry = total - count;
        std::memmove(g_dp.dsd_buf, g_dp.dsd_buf + static_cast<size_t>(count) * ch,
                     sizeof(float) * static_cast<size_t>(g_dp.carry) * ch);
        continue;
      }
      bits = g_dp.conv_bits;
    }
    g_dp.consumed_dsd += count;
    // Done just before encoding, so the pending count already includes every earlier block.
    if (g_dp.align_pending) align_markers();
    int words = 0;
    const float* out = DoPEncoder_Process(g_dp.enc, bits, frames, &words);
    if (out && words > 0) {
      if (WasapiExclusive_Write(g_dp.w, out, words) < 0) {
        if (s_werr.fetch_add(1) % 200 == 0) write_logf("[DoP-FEED] Write error: %s\n", WasapiExclusive_GetError());
      } else {
        g_dp.dop_written += 1;
        // Takes the file's own bits rather than the converted ones, because viz_integ is derived
        // from the file's gear.
        viz_feed(g_dp.dsd_buf, count, ch);
      }
    }
    g_dp.carry = total - count;
    // Source and target may overlap, hence memmove. The sizes carry the factor ch because frames
    // are interleaved.
    std::memmove(g_dp.dsd_buf, g_dp.dsd_buf + static_cast<size_t>(count) * ch,
                 sizeof(float) * static_cast<size_t>(g_dp.carry) * ch);
  }
  write_logf("[DoP-FEED] thread exiting (dop_written=%ld)\n", g_dp.dop_written.load());
}

void log_no_gear(int file_gear, int prefer_gear, int dev, int ceiling) {
  write_logf("[DoP] Open: no feasible gear (file DSD%d, Config DSD%d, endpoint %d exclusive max = %d Hz) -> PCM fallback\n",
             file_gear, prefer_gear, dev, ceiling);
}

}  // namespace

int DopPlayer_Open(const char* path, int wasapi_dev_index, int prefer_gear, int mod_type) {
  if (!path || !*path) return 0;
  teardown();
  g_dp.open_failed = 0;
  g_dp.f = DsdFile_Open(path, kMixerRate);
  if (!g_dp.f) {
    write_logf("[DoP] Open: DsdFile_Open failed: %s\n", path);
    return 0;
  }
  g_dp.ch = DsdFile_GetChannels(g_dp.f);
  if (g_dp.ch != 1 && g_dp.ch != 2) {
    write_logf("[DoP] Open: unsupported channel count %d -> PCM fallback\n", g_dp.ch);
    teardown();
    return 0;
  }
  const int64_t r = DsdFile_GetDsdRate(g_dp.f);
  // The rate is in bytes per second, so 352800 x 8 / 44100 gives 64. The division truncates:
  // 3072000 bits per second gives 69, which gear_usable does not accept as an output gear. Lower
  // rates count as 64.
  g_dp.file_gear = r * 8 >= 2822400 ? static_cast<int>(r * 8 / 44100) : 64;
  g_dp.file_bitclock = static_cast<int64_t>(g_dp.file_gear) * 44100;
  // One value per file_gear bits makes 44100 a second. Gear 512, at 22579200, is still under the
  // limit; above it, 0 switches the estimate off.
  g_dp.viz_integ = g_dp.file_bitclock < 22623300 ? g_dp.file_gear : 0;
  g_dp.viz = DsdVizCic{};
  const int64_t total = DsdFile_GetTotalFrames(g_dp.f);
  g_dp.duration_ms = total > 0 ? static_cast<int64_t>(static_cast<double>(total) * 1000.0 / kMixerRate) : 0;
  const int ceiling = WasapiExclusive_ProbeMaxRate(wasapi_dev_index, 1);

  int cand[2], ncand = 0;
  const bool pref_ok = gear_usable(prefer_gear), file_ok = gear_usable(g_dp.file_gear);
  // The configured gear is tried first, the file's own second, without repeats: preferring 256 for
  // a DSD64 file gives 256 then 64, preferring 64 gives just 64.
  if (pref_ok) cand[ncand++] = prefer_gear;
  if (file_ok && (!pref_ok || prefer_gear != g_dp.file_gear)) cand[ncand++] = g_dp.file_gear;
  if (ncand == 0) {
    log_no_gear(g_dp.file_gear, prefer_gear, wasapi_dev_index, ceiling);
    teardown();
    return 0;
  }
  const int ch = g_dp.ch;
  g_dp.dsd_buf = static_cast<float*>(std::calloc(static_cast<size_t>(ch) * kChunkPass, sizeof(float)));
  if (!g_dp.dsd_buf) {
    write_logf("[DoP] Open: OOM dsd_buf\n");
    teardown();
    return 0;
  }
  bool converting = false;
  // Converter buffers are needed if even one candidate differs from the file's gear, as the loop
  // below may settle on it.
  for (int i = 0; i < ncand; i++) converting = converting || cand[i] != g_dp.file_gear;
  if (converting) {
    g_dp.conv_in = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(ch) * 8192 + 64, 1));
    g_dp.conv_out = static_cast<uint8_t*>(std::calloc(4 * static_cast<size_t>(ch) * 8192 + 4096, 1));
    g_dp.conv_bits = static_cast<float*>(std::calloc(static_cast<size_t>(ch) * 4 * kChunkConv, sizeof(float)));
    if (!g_dp.conv_in || !g_dp.conv_out || !g_dp.conv_bits) {
      write_logf("[DoP] Open: OOM converter buffers\n");
      teardown();
      return 0;
    }
  }
  for (int i = 0; i < ncand && !g_dp.w; i++) {
    const int gear = cand[i];
    const int rate = dop_rate_for_gear(gear);
    // A ceiling of 384000 Hz rules out gear 256, which needs 705600. A ceiling of 0 or less
    // filters nothing and leaves the decision to open_stream.
    if (ceiling > 0 && ceiling < rate) {
      write_logf("[DoP] Open: DSD%d needs %d Hz > endpoint %d exclusive max %d Hz%s\n", gear, rate, wasapi_dev_index,
                 ceiling, i + 1 < ncand ? " - trying next candidate" : "");
      continue;
    }
    g_dp.out_gear = gear;
    g_dp.passthrough = gear == g_dp.file_gear ? 1 : 0;
    g_dp.chunk = g_dp.passthrough ? kChunkPass : kChunkConv;
    // Down-conversion by k takes 16 x k file bits per whole block.
    g_dp.group = 16 * (g_dp.file_gear > gear ? g_dp.file_gear / gear : 1);
    if (!g_dp.passthrough) {
      DsdRateConverterConfig cfg{};
      cfg.input_dsd_rate = g_dp.file_gear;
      cfg.output_dsd_rate = gear;
      cfg.channels = ch;
      cfg.mod_type = mod_type == 2 ? DSD_RC_MOD_CIFF9 : DSD_RC_MOD_CIFF7;
      cfg.gain = 0;
      cfg.enable_lpf = 1;
      cfg.enable_boxcar = 1;
      cfg.is_msb_first = 1;
      g_dp.rc = DsdRateConverter_Create(&cfg);
      if (!g_dp.rc) {
        write_logf("[DoP] Open: DsdRateConverter DSD%d->DSD%d create failed\n", g_dp.file_gear, gear);
        continue;
      }
    }
    g_dp.w = open_stream(wasapi_dev_index, gear, rate, ch);
    if (!g_dp.w) {
      // The converter was built for this gear only. It must be gone before a passthrough candidate
      // is tried, because feed_thread converts whenever rc is set.
      DsdRateConverter_Destroy(g_dp.rc);
      g_dp.rc = nullptr;
    } else {
      g_dp.dop_rate = rate;
    }
  }
  if (!g_dp.w) {
    log_no_gear(g_dp.file_gear, prefer_gear, wasapi_dev_index, ceiling);
    teardown();
    return 0;
  }
  if (g_dp.passthrough) {
    std::free(g_dp.conv_in);
    std::free(g_dp.conv_out);
    std::free(g_dp.conv_bits);
    g_dp.conv_in = g_dp.conv_out = nullptr;
    g_dp.conv_bits = nullptr;
  }
  g_dp.enc = DoPEncoder_Create(ch, kEncMax);
  if (!g_dp.enc) {
    write_logf("[DoP] Open: DoPEncoder create failed\n");
    teardown();
    return 0;
  }
  // The stream plays DoP idle words until the first block: a warm-up would
  // only take the place of the file's first bits.
  DoPEncoder_SetWarmupFrames(g_dp.enc, 0);
  g_dp.align_pending = 1;
  // Must be set before the thread starts, or its loop could end at once. The stream, encoder and
  // buffers are also complete by now, as the thread uses them without further checks.
  g_dp.run = 1;
  try {
    g_dp.th = std::thread(feed_thread);
  } catch (...) {
    // When the constructor throws, th stays unjoinable and teardown skips the join.
    write_logf("[DoP] Open: feed thread create failed\n");
    g_dp.run = 0;
    teardown();
    return 0;
  }
  write_logf("[DoP] session live: dev=%d, file DSD%d -> %s DSD%d, device %d Hz %dch, %s (%lld ms)%s\n", wasapi_dev_index,
             g_dp.file_gear, g_dp.passthrough ? "passthrough" : "converted to", g_dp.out_gear, g_dp.dop_rate, ch,
             g_dp.passthrough ? "bit-perfect" : "CIFF re-modulated", static_cast<long long>(g_dp.duration_ms),
             " - paused, waiting PLAY");
  return 1;
}

void DopPlayer_Close(void) {
  if (g_dp.w || g_dp.f || g_dp.th.joinable())
    write_logf("[DoP] session closed (dop_written last=%ld)\n", g_dp.dop_written.load());
  teardown();
}

// Only sets a flag that the feed thread reads on its next pass; blocks already in the ring are not
// withdrawn.
void DopPlayer_Pause(void) { g_dp.paused = 1; }
void DopPlayer_Resume(void) { g_dp.paused = 0; }
int DopPlayer_IsPaused(void) { return g_dp.w ? g_dp.paused.load() : 1; }

void DopPlayer_SeekMs(int64_t delta_ms) {
  if (!g_dp.f) return;
  const int64_t t = DopPlayer_GetPositionMs() + delta_ms;
  // A target before the start becomes 0: from 5000 ms, a delta of -10000 seeks to the beginning.
  // The reported position moves only when the feed thread takes the request.
  g_dp.pending_seek_ms = t < 0 ? 0 : t;
}

void DopPlayer_SeekToMs(int64_t absolute_ms) {
  if (!g_dp.f) return;
  // Negative values mean no pending seek to the feed thread, so they are raised to 0.
  g_dp.pending_seek_ms = absolute_ms < 0 ? 0 : absolute_ms;
}

int64_t DopPlayer_GetDurationMs(void) { return g_dp.f ? g_dp.duration_ms : 0; }

int64_t DopPlayer_GetPositionMs(void) {
  // For a DSD64 file, 5644800 consumed bits x 1000 / 2822400 give 2000 ms.
  return g_dp.f && g_dp.file_bitclock > 0 ? g_dp.consumed_dsd.load() * 1000 / g_dp.file_bitclock : 0;
}

// Turns 1 after the ring has nearly drained, later than DopPlayer_FileWritten.
int DopPlayer_IsEOF(void) { return g_dp.eof.load(); }
int DopPlayer_IsActive(void) { return g_dp.w ? 1 : 0; }
int DopPlayer_IsPlaying(void) { return g_dp.w && !g_dp.paused.load() ? 1 : 0; }
int DopPlayer_OpenFailed(void) { return g_dp.open_failed.load(); }
int DopPlayer_GetOutGear(void) { return g_dp.w ? g_dp.out_gear : 0; }
int DopPlayer_GetFileGear(void) { return g_dp.w ? g_dp.file_gear : 0; }
int DopPlayer_GetDeviceRate(void) { return g_dp.w ? g_dp.dop_rate : 0; }
int DopPlayer_WasPassthrough(void) { return g_dp.w ? g_dp.passthrough : 0; }
long DopPlayer_DopBlocksWritten(void) { return g_dp.dop_written.load(); }
int DopPlayer_FileWritten(void) { return g_dp.file_written.load(); }
// The session keeps ownership: the pointer is dead after DopPlayer_Close or the teardown inside
// the next open.
WasapiExclusive* DopPlayer_Stream(void) { return g_dp.w; }
