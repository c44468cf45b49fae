// The DSD-file output sessions of the mixer path: the native DSD ASIO output
// (with the downsampler and its producer thread), the ASIO PCM output and the
// WASAPI output of DSD converted to PCM, the choice of the native DSD player,
// the reader guard and the teardown. Main thread, except the producer.
#include <strings.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "base/process_log.h"
#include "core/load_pipeline.h"
#include "core/mixer_path.h"
#include "core/player_window.h"
#include "core/vx_hotkey.h"
#include "core/vidovod_odoriz.h"
#include "dsd/dop_encoder.h"
#include "dsd/dsd_downsampler.h"
#include "dsd/hq_dsd.h"
#include "dsp/pcm_ultrasonic_lpf.h"
#include "dsp/poly_sinc_xtr_mp.h"
#include "engine/ffmpeg_player.h"
#include "output/asio_output.h"
#include "output/dsd_dop_player.h"
#include "output/native_dsd_player.h"
#include "output/wasapi_exclusive.h"
#include "ui/ui_strings.h"

namespace {

// Capacity in frames, not floats: with two floats a frame the buffer takes 22579200 * 2 * 4 =
// 180633600 bytes. One slot stays empty, so at most kFifoFrames - 1 frames are held.
constexpr int kFifoFrames = 22579200;
constexpr int kFifoHigh = 16934400;  // 75 %
// Frames asked of the file in one read, and the largest input the downsamplers are created for.
constexpr int kBatch = 262144;
// Half of kBatch plus 8 frames. It is passed to DsdDownsampler_Process as the room in the output
// buffer, so the allocation in producer_main and that argument must change together.
constexpr int kBatchOut = 131080;

std::atomic<int> s_reader_log_ms{2000};

// The producer and its FIFO (two floats a frame).
std::mutex s_fifo_mu;
std::atomic<float*> s_fifo{nullptr};  // allocated by the main thread with a downsampler, kept until exit
// Taken before s_fifo_mu where both are needed. The producer itself takes only s_fifo_mu, so it
// can be joined while this one is held.
std::mutex s_ds_ctl_mu;               // starting and stopping the producer
// Frame indexes in 0..kFifoFrames-1. Equal indexes mean empty, which is why the writer leaves one
// slot unused.
int s_fifo_wp = 0, s_fifo_rp = 0;  // [s_fifo_mu]
// s_ds_run is set by the starter and cleared by a stop or by the producer as it ends; s_ds_eof
// stays set after such an end until the next start or stop.
std::atomic<int> s_ds_run{0}, s_ds_eof{0};
// A std::thread destroyed while still joinable ends the process, so the object lives on the heap
// and no static destructor runs for it.
std::thread& s_ds_thread = *new std::thread();  // never destroyed (see dsd_ds_thread_stop)
DsdDownsampler* s_ds = nullptr;
DsdFile* s_ds_file = nullptr;
// Counts the ends of reading over the whole process, so only the first five are logged.
std::atomic<int> s_break_logs{0};

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Frames waiting to be drained; the caller holds s_fifo_mu. After a wrap the difference is
// negative: wp = 100 and rp = 22579000 give -22578900, and adding kFifoFrames gives 300.
int fifo_fill_locked() {
  const int d = s_fifo_wp - s_fifo_rp;
  return d >= 0 ? d : d + kFifoFrames;
}

// Reads a batch, downsamples it and copies it into the FIFO until s_ds_run is cleared or the file
// gives no more frames. It uses the downsampler and the file without owning them, so both must
// outlive the join in dsd_ds_thread_stop.
void producer_main(DsdDownsampler* ds, DsdFile* file) {
  float* in = new (std::nothrow) float[static_cast<size_t>(kBatch) * 2];
  float* out = new (std::nothrow) float[static_cast<size_t>(kBatchOut) * 2];
  if (!in || !out) {
    delete[] in;
    delete[] out;
    // A failed allocation is reported like an end of file, so dsd_ds_running turns false and
    // nobody waits for frames that will not come.
    s_ds_eof = 1;
    s_ds_run = 0;
    return;
  }
  long long batches = 0;
  while (s_ds_run.load()) {
    int fill;
    {
      std::lock_guard<std::mutex> lk(s_fifo_mu);
      fill = fifo_fill_locked();
    }
    // Only this thread adds frames, so the fill can only shrink once the lock is dropped. At the
    // mark at least 22579199 - 16934400 = 5644799 frames are free, far more than one batch of
    // output.
    if (fill > kFifoHigh) {
      sleep_ms(1);
      continue;
    }
    const int n = DsdFile_ReadDSD(file, in, kBatch);
    // A read error and a real end of file are treated alike: the producer ends, and frames already
    // queued stay in the FIFO for the drain.
    if (n < 1) {
      if (s_break_logs.fetch_add(1) < 5)
        write_logf("[DSD-DS] BREAK: ReadDSD returned %d, IsEOF=%d, run=%d\n", n, DsdFile_IsEOF(file), s_ds_run.load());
      s_ds_eof = 1;
      break;
    }
    const int made = DsdDownsampler_Process(ds, in, n, out, kBatchOut);
    if (++batches % 50 == 0) write_logf("[DSD-DS-TIMING] batches=%lld\n", batches);
    int done = 0;
    // The run flag is tested here too, so a stop gives up the rest of the batch instead of waiting
    // for room.
    while (done < made && s_ds_run.load()) {
      std::unique_lock<std::mutex> lk(s_fifo_mu);
      // Free space recomputed under the lock for every chunk: the drain may
      // have moved on meanwhile.
      const int free_frames = kFifoFrames - 1 - fifo_fill_locked();
      const int chunk = made - done < free_frames ? made - done : free_frames;
      // The lock is released before sleeping, or the drain could not make the room being waited
      // for.
      if (chunk <= 0) {
        lk.unlock();
        sleep_ms(1);
        continue;
      }
      // Not null here: dsd_ds_thread_start refuses to run without the FIFO, and it is freed only
      // after the producer has been joined.
      float* fifo = s_fifo.load();
      for (int i = 0; i < chunk; i++) {
        const size_t at = static_cast<size_t>((s_fifo_wp + i) % kFifoFrames) * 2;
        fifo[at] = out[static_cast<size_t>(done + i) * 2];
        fifo[at + 1] = out[static_cast<size_t>(done + i) * 2 + 1];
      }
      // Moved only after the samples are copied and under the same lock, so the drain does not
      // count frames that are half written.
      s_fifo_wp = (s_fifo_wp + chunk) % kFifoFrames;
      done += chunk;
    }
  }
  // Cleared after s_ds_eof is set: whoever sees the producer ended by itself already sees the
  // end-of-file flag.
  s_ds_run = 0;
  delete[] in;
  delete[] out;
}

void destroy_resampler(std::atomic<PolySincXtrMpResampler*>& r) {
  PolySincXtrMpResampler* old = r.exchange(nullptr);
  if (old) PolySincXtrMp_Destroy(old);
}

// A native output is retired: the hook cannot reach it any more once the
// readers have left; then it is stopped and destroyed.
void retire_native_output(AppContext* c, const char* who) {
  AsioOutput* out = c->dsd_asio_out.exchange(nullptr);
  if (!out) return;
  dsd_wait_for_readers(who);
  AsioOutput_Stop(out);
  AsioOutput_Destroy(out);
  write_log("[DSD-ASIO] closed\n");
}

void retire_pcm_fallback(AppContext* c) {
  destroy_resampler(c->pcm_fallback_resampler);
  destroy_resampler(c->dsd_pcm_resampler);
  AsioOutput* out = c->pcm_fallback_asio.exchange(nullptr);
  // Cleared even when there is no fallback output, so the flag cannot outlive the session it
  // describes.
  c->dsd_fallback_to_pcm = 0;
  if (!out) return;
  dsd_wait_for_readers("close-pcm-fallback");
  AsioOutput_Stop(out);
  AsioOutput_Destroy(out);
  write_log("[DSD-ASIO] PCM fallback ASIO closed\n");
}

// Frees what surrounds the native output: the PCM fallback, the DoP encoder, the downsampler and
// the ultrasonic filter. The producer must be stopped first, since it runs the downsampler through
// its own pointer, which the reader count here does not cover.
void free_rest(AppContext* c) {
  retire_pcm_fallback(c);
  DoPEncoder_Destroy(c->dop_enc);
  c->dop_enc = nullptr;
  if (DsdDownsampler* ds = c->dsd_downsampler.exchange(nullptr)) {
    dsd_wait_for_readers("close-downsampler");
    DsdDownsampler_Destroy(ds);
    c->dsd_asio_channels = 0;
    write_log("[DSD-ASIO] Spec downsampler destroyed\n");
  }
  if (PcmUltraLpf* f = c->pcm_ultra_lpf.exchange(nullptr)) {
    dsd_wait_for_readers("close-lpf");
    PcmUltraLpf_Destroy(f);
  }
}

// The file's rate as a multiple of 44100: a bit clock of 11289600 gives 256. An unknown clock
// counts as 64.
int file_multiple(const AppContext* c) {
  const int bc = c->dsd_bitclock.load();
  return bc > 0 ? bc / 44100 : 64;
}

bool is_dsf_or_dff(const std::string& path) {
  // The test takes the text from the last dot, ignoring case. In a path such as "a.b/track" that
  // text is ".b/track", which matches neither ending.
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  const char* e = path.c_str() + dot;
  return strcasecmp(e, ".dsf") == 0 || strcasecmp(e, ".dff") == 0;
}

// One run of the downsampler on all-ones bits, so its one-time set-up is
// done before the producer starts.
void prime_downsampler(DsdDownsampler* ds, int channels) {
  float* in = new (std::nothrow) float[static_cast<size_t>(channels) * 4096];
  float* out = new (std::nothrow) float[static_cast<size_t>(channels) * 4096];
  if (in && out) {
    for (int i = 0; i < channels * 4096; i++) in[i] = 1.0f;
    DsdDownsampler_Process(ds, in, 4096, out, 4096);
    // Clears what the run on ones left behind, so it does not carry into the track. If a buffer
    // could not be allocated the run is skipped and the set-up falls to the first real batch.
    DsdDownsampler_Reset(ds);
  }
  delete[] in;
  delete[] out;
}

// The live native output is reset for the next track.
int reset_and_reuse(AppContext* c) {
  // The producer must be stopped before this, as it runs the same downsampler on its own thread.
  // Both the output and the downsampler must be set. The result is 1, so open_dsd_asio can return
  // it as its own success.
  DsdDownsampler_Reset(c->dsd_downsampler.load());
  dsd_ds_fifo_reset();
  AsioOutput* out = c->dsd_asio_out.load();
  AsioOutput_RingFlush(out);
  AsioOutput_ResetDSDPipeline(out);
  g_dsd_drain_reset_pending = 1;
  if (PcmUltraLpf* f = c->pcm_ultra_lpf.load()) PcmUltraLpf_Reset(f);
  c->dsd_fallback_to_pcm = 0;
  return 1;
}


}  // namespace

// Gives the nearest entry of the rate table; on a tie the earlier entry stays, because only a
// strictly smaller distance replaces it. Zero or less means no rate was chosen and gives 352800.
int pcm_target_rate_clamp(int rate) {
  if (rate <= 0) return 352800;
  int best = g_pcm_target_rates[0];
  for (int r : g_pcm_target_rates)
    if (std::abs(r - rate) < std::abs(best - rate)) best = r;
  return best;
}

// Sets only when the waiting warning is logged, not how long the wait lasts. Zero and negative
// values are ignored.
void dsd_sessions_set_reader_log_ms(int ms) {
  if (ms > 0) s_reader_log_ms = ms;
}

// Polls every 200 microseconds until no reader is inside, with no time limit. The caller must
// first take the pointer away or close the gate, or a new reader could pick up the object about to
// be freed. A thread that is itself counted as a reader would wait here forever.
void dsd_wait_for_readers(const char* who) {
  if (g_dsd_use_count.load() == 0) return;
  const auto t0 = std::chrono::steady_clock::now();
  bool logged = false;
  while (g_dsd_use_count.load() != 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (!logged && ms >= s_reader_log_ms.load()) {
      // Closing under a reader would free what it reads: wait on.
      write_logf("[DSD-GUARD] WARN %s: use_count still %d after %lld ms - still waiting\n", who, g_dsd_use_count.load(),
                 static_cast<long long>(ms));
      logged = true;
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  write_logf("[DSD-GUARD] %s: readers drained after %lld ms\n", who, static_cast<long long>(ms));
}

// Undoes the muting open_dsd_asio does for the native DSD player: the gain goes back to 1 and all
// the mixer's tracks resume.
void mixer_restore(AppContext* c) {
  if (!c || !c->mixer) return;
  MIX_SetMasterGain(c->mixer, 1.0f);
  MIX_ResumeAllTracks(c->mixer);
}

// The pointer is taken out first, so new readers find nothing; those already inside are waited
// for, and only then is the stream stopped and freed. A second call does nothing.
void close_dsd_wasapi_out(AppContext* c) {
  if (!c) return;
  WasapiExclusive* w = c->dsd_wasapi_out.exchange(nullptr);
  if (!w) return;
  dsd_wait_for_readers("close-dsd-wasapi");
  WasapiExclusive_Stop(w);
  WasapiExclusive_Destroy(w);
  c->dsd_wasapi_rate = 0;
  c->dsd_wasapi_channels = 0;
  write_log("[DSD-WASAPI] selected-endpoint output closed\n");
}

// --- the producer --------------------------------------------------------------------

bool dsd_ds_fifo_prepare(void) {
  // The buffer is kept from track to track, so later calls cost nothing. A failure is not fatal:
  // dsd_ds_thread_start then declines to start.
  if (s_fifo.load()) return true;
  // Not cleared: only written frames are read.
  float* f = new (std::nothrow) float[static_cast<size_t>(kFifoFrames) * 2];
  if (!f) {
    write_log("[DSD-DS] FIFO allocation failed: the hook downsamples the file itself\n");
    return false;
  }
  s_fifo = f;
  return true;
}

bool dsd_ds_fifo_ready(void) { return s_fifo.load() != nullptr; }

// Starts the producer for the file with an empty FIFO. It returns quietly when the downsampler,
// the file or the FIFO is absent, or when a producer already runs, so it can be called repeatedly.
void dsd_ds_thread_start(AppContext* c, DsdFile* dsd, bool from_audio_thread) {
  DsdDownsampler* ds = c ? c->dsd_downsampler.load() : nullptr;
  if (!c || !dsd || !ds || !s_fifo.load()) return;
  std::unique_lock<std::mutex> ctl(s_ds_ctl_mu, std::defer_lock);
  // The audio thread never waits for a stop the main thread is making.
  if (from_audio_thread) {
    if (!ctl.try_lock()) return;
  } else {
    ctl.lock();
  }
  if (s_ds_run.load()) return;
  if (s_ds_thread.joinable()) {
    // A producer that read its file's end has ended (or is ending).
    if (from_audio_thread) return;
    // A finished thread stays joinable, and assigning a new one over it would end the process. The
    // join may block, so it is left to the main thread.
    s_ds_thread.join();
  }
  {
    std::lock_guard<std::mutex> lk(s_fifo_mu);
    // Frames left from an earlier run must not be played at the head of this one.
    s_fifo_wp = s_fifo_rp = 0;
  }
  s_ds = ds;
  s_ds_file = dsd;
  // Both flags are set before the thread exists: the producer tests s_ds_run at the top of its
  // loop and would leave at once if it were still 0.
  s_ds_eof = 0;
  s_ds_run = 1;
  try {
    s_ds_thread = std::thread(producer_main, ds, dsd);
  } catch (...) {
    // std::thread throws when the system gives no thread. Clearing the flag makes dsd_ds_running
    // tell the truth and lets a later call try again.
    s_ds_run = 0;
    return;
  }
  write_logf("[DSD-DS] Producer thread started (factor=%d, ch=%d, fifo=%d frames, batch=%d)\n", DsdDownsampler_Factor(ds),
             2, kFifoFrames, kBatch);
}

void dsd_ds_thread_stop(void) {
  std::lock_guard<std::mutex> ctl(s_ds_ctl_mu);
  // A producer that reached the end of its file has cleared s_ds_run but is still joinable, so the
  // flag alone does not show that there is nothing to do.
  if (!s_ds_run.load() && !s_ds_thread.joinable()) return;
  s_ds_run = 0;
  // The producer reads the file and runs the downsampler that are freed
  // next: it is joined, however long that takes.
  if (s_ds_thread.joinable()) s_ds_thread.join();
  s_ds = nullptr;
  s_ds_file = nullptr;
  // Cleared after the join, because the producer may still set it on its way out. The FIFO is
  // emptied after the join for the same reason: no late batch can follow.
  s_ds_eof = 0;
  dsd_ds_fifo_reset();
  write_log("[DSD-DS] Producer thread stopped\n");
}

bool dsd_ds_running(void) { return s_ds_run.load() != 0; }
// Tells a natural end from a stop: after the file's end this is true and dsd_ds_running is false,
// while after dsd_ds_thread_stop both are false. Frames may still be queued when it turns true.
bool dsd_ds_reached_eof(void) { return s_ds_eof.load() != 0; }

// Drops the queued frames by index only; the samples stay in memory and are overwritten later.
void dsd_ds_fifo_reset(void) {
  std::lock_guard<std::mutex> lk(s_fifo_mu);
  s_fifo_wp = s_fifo_rp = 0;
}

int dsd_ds_fifo_fill(void) {
  std::lock_guard<std::mutex> lk(s_fifo_mu);
  return s_fifo.load() ? fifo_fill_locked() : 0;
}

// Copies up to max_frames into out, interleaved by ch, and returns how many it gave without
// waiting for more. With 300 queued and 512 asked, it returns 300 and leaves the other 212 frames
// of out untouched. With ch = 1 only the first channel is taken; above 2 the further channels are
// not written.
int dsd_ds_fifo_drain(float* out, int max_frames, int ch) {
  std::lock_guard<std::mutex> lk(s_fifo_mu);
  const float* fifo = s_fifo.load();
  if (!fifo) return 0;
  const int avail = fifo_fill_locked();
  const int n = max_frames < avail ? max_frames : avail;
  for (int i = 0; i < n; i++) {
    const size_t at = static_cast<size_t>((s_fifo_rp + i) % kFifoFrames) * 2;
    out[static_cast<size_t>(i) * ch] = fifo[at];
    if (ch > 1) out[static_cast<size_t>(i) * ch + 1] = fifo[at + 1];
  }
  // The index wraps like the writer's: 22579100 plus 300 drained frames becomes 200. A negative n,
  // from a negative max_frames, counts as zero.
  s_fifo_rp = (s_fifo_rp + (n > 0 ? n : 0)) % kFifoFrames;
  return n > 0 ? n : 0;
}

// --- the outputs ---------------------------------------------------------------------

int open_dsd_asio(AppContext* c, int channels) {
  // Tries the cheapest way first: a kept native player session, then the live output reused or
  // retargeted, then a full rebuild. It returns 1 only with native DSD in place. After 0 the PCM
  // fallback may still be running, as steps 2 and 4 try it on failure; dsd_fallback_to_pcm shows
  // that.
  if (!c) return 0;
  if (g_dop_active.load()) {
    write_log("[DSD-ASIO] closing DoP session before ASIO route\n");
    DopPlayer_Close();
    g_dop_active = 0;
    mixer_restore(c);
  }
  const int m = file_multiple(c);
  const int dac = c->dac_sdm_dsd_rate > 0 ? c->dac_sdm_dsd_rate : 256;
  bool kept_serves = false;
  if (g_ziv_active.load()) {
    // The kept session serves only files whose multiple is within the DAC's: a DSD256 file with
    // the DAC set to 128 fails the test, and the session is closed.
    const bool eligible = is_dsf_or_dff(c->current_file) && m <= std::min(dac, 511);
    kept_serves = eligible && !c->asio_dsd_known_failed && !c->dac_config_visible;
    if (!kept_serves) {
      write_logf("[DSD-ASIO] kept ZIV session cannot serve this track (DSD%d, eligible=%d, known_failed=%d, cfg_open=%d) - "
                 "closing before early-out\n",
                 m, eligible && (c->asio_dsd_known_failed || c->dac_config_visible) ? 1 : 0, c->asio_dsd_known_failed,
                 c->dac_config_visible);
      close_dsd_asio_full(c, 0, 0, 0);
    }
  }
  // A kept session that serves skips this test, since it is already playing native DSD.
  if (!kept_serves && c->asio_dsd_known_failed) {
    write_logf("[DSD-ASIO] native DSD known to have failed for driver %d: PCM conversion\n", c->dac_asio_driver_idx);
    return 0;
  }
  write_logf("[DSD-ASIO] ===== open_dsd_asio START: ch=%d, driver_idx=%d =====\n", channels, c->dac_asio_driver_idx);
  if (c->dac_config_visible && !kept_serves) {
    write_log("[DSD-ASIO] Config pane open: native DSD deferred until the file is reloaded\n");
    return 0;
  }
  const int in = c->dsd_bitclock.load() > 0 ? std::max(64, c->dsd_bitclock.load() / 44100) : 64;
  // The rate for the live output; a setting outside 1..511 falls back to 256, so 0 and 512 both
  // give 256.
  const int want = c->dac_sdm_dsd_rate >= 1 && c->dac_sdm_dsd_rate <= 511 ? c->dac_sdm_dsd_rate : 256;
  if (!kept_serves && c->dsd_asio_out.load() && c->dsd_downsampler.load() && c->dac_output_device == FFP_ROUTE_ASIO &&
      c->dac_output_mode == CFG_OUTPUT_SDM) {
    DsdDownsampler* ds = c->dsd_downsampler.load();
    // 2866499 is one below 65 * 44100. A DSD64 file, at 2822400, is therefore not reused and takes
    // the rebuild; DSD128, at 5644800, can be.
    if (channels == c->dsd_asio_channels && in == DsdDownsampler_InputRate(ds) && c->dsd_bitclock.load() > 2866499) {
      if (DsdDownsampler_OutputRate(ds) == want) {
        write_logf("[DSD-ASIO] REUSE existing ASIO output for DSD%d/%dch - driver untouched, resetting pipeline only\n", in,
                   channels);
        dsd_ds_thread_stop();
        return reset_and_reuse(c);
      }
      write_logf("[DSD-ASIO] CROSS-RATE reuse: DSD%d/%dch, retarget live output DSD%d -> DSD%d\n", in, channels,
                 DsdDownsampler_OutputRate(ds), want);
      dsd_ds_thread_stop();
      // Taken away from the hook and waited for before it is destroyed; the producer, its other
      // user, was joined just above.
      c->dsd_downsampler = nullptr;
      dsd_wait_for_readers("cross-rate");
      DsdDownsampler_Destroy(ds);
      DsdDownsampler* nd = DsdDownsampler_CreateEx(in, want, channels, kBatch);
      if (!nd) {
        write_logf("[DSD-ASIO] CROSS-RATE: CreateEx(DSD%d->DSD%d) rejected - full rebuild\n", in, want);
      } else {
        prime_downsampler(nd, channels);
        dsd_ds_fifo_prepare();
        c->dsd_asio_channels = channels;
        // The new downsampler is stored only once the driver has taken the new rate, so the hook
        // does not feed samples of one rate to an output running at another. For DSD256 the rate
        // passed is 256 * 44100 = 11289600.
        if (AsioOutput_DsdRetarget(c->dsd_asio_out.load(), want * 44100)) {
          c->dsd_downsampler = nd;
          return reset_and_reuse(c);
        }
        write_log("[DSD-ASIO] CROSS-RATE: live retarget FAILED - full rebuild\n");
        DsdDownsampler_Destroy(nd);
      }
    }
    write_logf("[DSD-ASIO] cannot reuse ASIO output (want DSD%d/%dch) - full rebuild\n", want, channels);
  }
  // Skipped for a kept session, so Ziv_Open below finds it still open and can switch the track in
  // place.
  if (!kept_serves) {
    write_log("[DSD-ASIO] Step 0: closing previous ASIO instance...\n");
    close_dsd_asio_full(c, 1, 0, 0);
    if (c->dac_output_device != FFP_ROUTE_ASIO) {
      write_log("[DSD-ASIO] Step 0: output device not ASIO, aborting\n");
      return 0;
    }
    g_ziv_active = 0;
  }
  // DSF and DSDIFF up to DSD256 go to the native DSD player.
  if (!c->current_file.empty() && is_dsf_or_dff(c->current_file) && c->dsd_bitclock.load() <= 22579199) {
    // The limit of 22579199 is one below 512 * 44100, so DSD512 and above go on to the
    // downsampler. A bit clock of 0 passes the test as well.
    write_logf("[DSD-ASIO] ZIV path: '%s' -> independent native DSD player (file DSD%d <= DAC DSD%d, no downsampling "
               "needed)\n",
               c->current_file.c_str(), m, dac);
    Ziv_SetOutputDsdRate(std::min(c->dac_sdm_dsd_rate, 256));
    Ziv_SetModulator(c->dac_sdm_mod_type);
    if (Ziv_Open(c->current_file.c_str(), c->dac_asio_driver_idx)) {
      g_ziv_active = 1;
      // On a hot switch the player goes on playing, so the playing state follows it. A newly
      // opened session is paused and waits for the user.
      if (Ziv_LastOpenWasHotSwitch()) {
        c->music_playing = 1;
        write_log("[DSD-ASIO] ZIV hot-switch: playback continues, UI state mirrored\n");
      } else {
        Ziv_Pause();
        c->music_playing = 0;
      }
      if (c->mixer) {
        // Tracks are paused and the gain is set to 0 as well, in both cases. mixer_restore has to
        // undo both when the session closes.
        MIX_PauseAllTracks(c->mixer);
        MIX_SetMasterGain(c->mixer, 0.0f);
      }
      write_log("[FIX] SDL side muted for ZIV exclusive (tracks paused, master gain=0)\n");
      write_log("[DSD-ASIO] ZIV session launched (paused, waiting for PLAY key)\n");
      return 1;
    }
    write_log("[DSD-ASIO] Ziv_Open FAILED - falling back to legacy pipeline\n");
    // After a failed open the code goes on to the downsampler path below instead of giving up.
    g_ziv_active = 0;
  } else if (in > 256) {
    write_logf("[DSD-ASIO] Skipping ZIV: file DSD%d (DAC DSD%d) -> legacy downsampler path (DSD512/1024->DSD256)\n", m, dac);
  }
  write_logf("[DSD-ASIO] Step 1: AsioOutput_Create(driver=%d, ch=%d)...\n", c->dac_asio_driver_idx, channels);
  AsioOutput* out = AsioOutput_Create(c->dac_asio_driver_idx, 0, channels, 0);
  if (!out) {
    write_logf("[DSD-ASIO] Step 1 FAILED: %s\n", AsioOutput_GetError());
    return 0;
  }
  // Stands for files below the threshold that follows, such as DSD64, which go to the driver
  // without a downsampler.
  int effective = 64;
  if (DsdDownsampler* old = c->dsd_downsampler.exchange(nullptr)) {
    dsd_wait_for_readers("new-downsampler");
    DsdDownsampler_Destroy(old);
  }
  // The same limit as in the reuse test: from 65 * 44100 up the file gets a downsampler.
  if (c->dsd_bitclock.load() >= 2866500) {
    int target = c->dac_sdm_dsd_rate > 0 ? c->dac_sdm_dsd_rate : 256;
    if (target > 256) {
      write_logf("[DSD-ASIO] Config DSD%d output unsupported by driver on legacy path - clamping to DSD256\n", target);
      target = 256;
    }
    DsdDownsampler* ds = DsdDownsampler_CreateEx(in, target, channels, kBatch);
    if (!ds) {
      write_logf("[DSD-ASIO] CreateEx(DSD%d->DSD%d) rejected - falling back to DSD256\n", in, target);
      // This second constructor chooses the output rate itself, which is why the rate is worked
      // out below from the factor and not from target.
      ds = DsdDownsampler_Create(in, channels, kBatch);
    }
    if (!ds) {
      write_logf("[DSD-ASIO] no downsampler for DSD%d (ch=%d): the file's rate goes to the driver\n", in, channels);
      effective = in;
    } else {
      c->dsd_asio_channels = channels;
      // A DSD512 file with factor 2 gives 256; the result is kept at 64 or more.
      effective = std::max(64, in / DsdDownsampler_Factor(ds));
      write_logf("[DSD-ASIO] downsampler DSD%d -> DSD%d (factor %d, %d ch)\n", in, effective, DsdDownsampler_Factor(ds),
                 channels);
      prime_downsampler(ds, channels);
      dsd_ds_fifo_prepare();
      // Stored last, after the set-up run and the FIFO, because the hook may use it as soon as it
      // is visible.
      c->dsd_downsampler = ds;
    }
  }
  write_logf("[DSD-ASIO] Step 2: AsioOutput_EnableDSD(rate=%d)...\n", effective);
  if (!AsioOutput_EnableDSD(out, effective)) {
    // The output is destroyed before the fallback is tried, because the fallback opens the same
    // driver index.
    AsioOutput_Destroy(out);
    write_logf("[DSD-ASIO] Step 2 FAILED: %s\n", AsioOutput_GetError());
    try_pcm_fallback_asio(c, channels);
    return 0;
  }
  AsioOutput_SetInputDSDRate(out, effective);
  const int bitclock = effective * 44100;
  write_logf("[DSD-ASIO] Step 2b: AsioOutput_SetDSDBitclock(bitclock=%d)...\n", bitclock);
  AsioOutput_SetDSDBitclock(out, bitclock);
  write_log("[DSD-ASIO] Step 3: AsioOutput_SetupBuffers (deferred for DSD STA thread)...\n");
  if (!AsioOutput_SetupBuffers(out, 0, 512)) {
    write_logf("[DSD-ASIO] Step 3 FAILED: %s\n", AsioOutput_GetError());
    AsioOutput_Stop(out);
    AsioOutput_Destroy(out);
    return 0;
  }
  write_log("[DSD-ASIO] Step 3 OK\n");
  write_log("[DSD-ASIO] Step 4: AsioOutput_Start()...\n");
  if (!AsioOutput_Start(out)) {
    write_logf("[DSD-ASIO] Step 4 FAILED: %s\n", AsioOutput_GetError());
    AsioOutput_Stop(out);
    AsioOutput_Destroy(out);
    try_pcm_fallback_asio(c, channels);
    return 0;
  }
  // A successful start does not prove that the driver calls back, so the first buffer switch is
  // awaited. This can hold the main thread for 5 seconds.
  if (!AsioOutput_WaitForBufferSwitch(out, 5000)) {
    write_log("[DSD-ASIO] no bufferSwitch within 5 seconds: the driver does not run\n");
    AsioOutput_Stop(out);
    AsioOutput_Destroy(out);
    return 0;
  }
  // Stored only once the driver is known to run, so the failure paths above can destroy the output
  // without waiting for readers.
  c->dsd_asio_out = out;
  write_log("[DSD-ASIO] ===== open_dsd_asio SUCCESS =====\n");
  return 1;
}

// Opens the driver in PCM mode for the converted DSD and returns 1 with dsd_fallback_to_pcm set. A
// live output is reused only when its rate equals the file's; otherwise it is retired and a new
// one is made.
int try_pcm_fallback_asio(AppContext* c, int channels) {
  if (!c) return 0;
  const int src = c->sample_rate > 0 ? c->sample_rate : 352800;
  if (AsioOutput* old = c->pcm_fallback_asio.load()) {
    // With the driver at the file's own rate no resampler is needed, so reuse has none to rebuild.
    // A file at 352800 Hz on a driver left at 192000 Hz fails here.
    if (AsioOutput_GetSampleRate(old) == src && AsioOutput_GetSampleRate(old) == c->pcm_fallback_driver_rate.load() &&
        AsioOutput_RingCapacity(old) > 0) {
      write_logf("[DSD-ASIO] Reuse existing PCM ASIO output (%d Hz) - driver untouched, track change same-spec\n", src);
      AsioOutput_RingFlush(old);
      c->dsd_fallback_to_pcm = 1;
      return 1;
    }
    retire_pcm_fallback(c);
  }
  // Gives an output with its buffers set up at this rate, or null with the failed one already
  // destroyed, so the callers can try the next rate straight away.
  auto make = [&](int rate) -> AsioOutput* {
    AsioOutput* out = AsioOutput_Create(c->dac_asio_driver_idx, rate, channels, 2048);
    if (out && AsioOutput_SetupBuffers(out, rate, 0)) return out;
    AsioOutput_Destroy(out);
    return nullptr;
  };
  AsioOutput* out = nullptr;
  if (c->dac_target_sample_rate > 0) {
    player_reload_card(c, UI_RELOAD_OPEN_DRIVER);
    out = make(c->dac_target_sample_rate);
    if (out) write_logf("[DSD-ASIO] PCM rate: using Config target %d Hz\n", c->dac_target_sample_rate);
    else write_logf("[DSD-ASIO] Config target %d Hz unavailable, probing fallback rates\n", c->dac_target_sample_rate);
  }
  // Goes from the highest rate down and leaves at once when the configured target has already
  // worked.
  for (int rate : {352800, 192000, 176400, 96000, 88200, 48000, 44100}) {
    if (out) break;
    player_reload_card(c, UI_RELOAD_PROBE_RATES);
    out = make(rate);
  }
  if (!out) {
    write_log("[DSD-ASIO] PCM fallback: all rates failed\n");
    return 0;
  }
  if (!AsioOutput_Start(out)) {
    write_logf("[DSD-ASIO] PCM fallback: Start failed at %d Hz\n", AsioOutput_GetSampleRate(out));
    AsioOutput_Destroy(out);
    return 0;
  }
  const int drv = AsioOutput_GetSampleRate(out);
  write_logf("[DSD-ASIO] PCM fallback started at %d Hz (file object %d Hz)\n", drv, src);
  c->pcm_fallback_driver_rate = drv;
  // Differences of up to 1000 Hz are written directly. 44100 against 48000 differs by 3900, so a
  // resampler is made. If that fails the output still runs, without one.
  if (std::abs(src - drv) > 1000) {
    PolySincXtrMpResampler* r =
        PolySincXtrMp_CreateEx(src, drv, static_cast<unsigned>(channels), static_cast<PolySincXtrMpQuality>(c->dac_resampler_filter));
    if (!r) write_log("[DSD-ASIO] WARNING: SoXR resampler creation failed, using direct write\n");
    c->pcm_fallback_resampler = r;
  }
  // The new filter takes the old one's place in one exchange; the old one is freed once no reader
  // can still hold it. It is created even when the filter is switched off.
  PcmUltraLpf* old = c->pcm_ultra_lpf.exchange(PcmUltraLpf_Create(channels));
  if (old) {
    dsd_wait_for_readers("new-lpf");
    PcmUltraLpf_Destroy(old);
  }
  write_logf("[DSD-ASIO] Ultrasonic LPF ready (255-tap Kaiser, fc=%d Hz, %s)\n", 45000,
             c->pcm_ultra_lpf_enabled ? "ENABLED" : "disabled");
  // Stored after the rate, the resampler and the filter, with the flag last, so that code which
  // sees the flag finds the rest in place.
  c->pcm_fallback_asio = out;
  c->dsd_fallback_to_pcm = 1;
  return 1;
}

// Opens the selected endpoint at the highest rate it accepts, not above the user's and within the
// same rate family. It stores the new output without closing an earlier one, so
// close_dsd_wasapi_out has to come first, as in dsd_wasapi_reconcile.
int open_dsd_wasapi_out(AppContext* c, int channels, int exclusive) {
  if (!c) return 0;
  const int dev = c->dac_wasapi_device;
  const int user = pcm_target_rate_clamp(c->dac_target_sample_rate);
  const int fam = pcm_rate_family(user);
  // Each family has four neighbouring entries in the table: family 0 starts at index 0 and family
  // 1 at index 4. A user rate at index 6 is thus tried at 6, 5 and 4.
  const int floor = 4 * fam;
  int top = floor;
  for (int i = 0; i < 8; i++)
    if (g_pcm_target_rates[i] == user) top = i;
  WasapiExclusive* found = nullptr;
  for (int i = top; i >= floor && !found; i--) {
    const int rate = g_pcm_target_rates[i];
    if (rate > user) continue;
    WasapiExclusive* w = WasapiExclusive_Create(dev, rate, channels, 32, exclusive ? 1 : 0, 50);
    if (!w) continue;
    if (WasapiExclusive_Start(w) != 0) {
      write_logf("[DSD-WASAPI] %s %d Hz start failed: %s\n", exclusive ? "EXCLUSIVE" : "SHARED", rate,
                 WasapiExclusive_GetError());
      WasapiExclusive_Destroy(w);
      continue;
    }
    // A shared stream can start at another rate than the one asked. It is turned down here so that
    // a lower rate of the family can be matched exactly.
    if (!exclusive && WasapiExclusive_GetSampleRate(w) != rate) {
      write_logf("[DSD-WASAPI] SHARED %d Hz refused by endpoint (negotiated %d) - stepping down\n", rate,
                 WasapiExclusive_GetSampleRate(w));
      WasapiExclusive_Stop(w);
      WasapiExclusive_Destroy(w);
      continue;
    }
    found = w;
  }
  // Exclusive mode has no further resort; only shared mode goes on to take the engine's own rate.
  if (!found && exclusive) {
    write_logf("[DSD-WASAPI] no exclusive format accepted on the selected endpoint (user rate %d Hz, family floor %d Hz)\n",
               user, fam ? 48000 : 44100);
    return 0;
  }
  if (!found) {
    // The last attempt in shared mode accepts whatever rate is negotiated, so the rate is read
    // back below and not assumed to be the user's.
    WasapiExclusive* w = WasapiExclusive_Create(dev, user, channels, 32, 0, 50);
    if (!w) {
      write_logf("[DSD-WASAPI] SHARED create failed: %s\n", WasapiExclusive_GetError());
      return 0;
    }
    if (WasapiExclusive_Start(w) != 0) {
      write_logf("[DSD-WASAPI] SHARED start failed: %s\n", WasapiExclusive_GetError());
      WasapiExclusive_Destroy(w);
      return 0;
    }
    write_logf("[DSD-WASAPI] SHARED engine mix format fallback: %d Hz (user rate %d refused by endpoint)\n",
               WasapiExclusive_GetSampleRate(w), user);
    found = w;
  }
  const int got_ch = WasapiExclusive_GetChannels(found);
  c->dsd_wasapi_rate = WasapiExclusive_GetSampleRate(found);
  // Only one or two channels are taken from the stream; a report of 6, for example, is replaced by
  // the count asked for.
  c->dsd_wasapi_channels = got_ch == 1 || got_ch == 2 ? got_ch : channels;
  // Stored after its rate and channel count, so a reader that finds the output finds both values
  // set.
  c->dsd_wasapi_out = found;
  write_logf("[DSD-WASAPI] %s stream on selected endpoint: %d Hz, %d ch (DSD->PCM, user rate %d)\n",
             exclusive ? "EXCLUSIVE" : "SHARED", c->dsd_wasapi_rate.load(), c->dsd_wasapi_channels.load(), user);
  return 1;
}

// Brings the WASAPI output in line with the current settings. The old output is closed in every
// case; a new one is opened only for a loaded DSD file, a shared or exclusive route and PCM mode.
void dsd_wasapi_reconcile(AppContext* c, const char* why) {
  if (!c) return;
  const int dev = c->dac_output_device;
  close_dsd_wasapi_out(c);
  if (!c->dsd_file || (dev != FFP_ROUTE_SHARED && dev != FFP_ROUTE_EXCLUSIVE) || c->dac_output_mode != CFG_OUTPUT_PCM)
    return;
  const int ch = DsdFile_GetChannels(c->dsd_file) == 1 ? 1 : 2;
  // Exclusive mode needs the endpoint to itself, so the SDL output is closed before the open is
  // tried.
  if (dev == FFP_ROUTE_EXCLUSIVE) FFmpegPlayer_CloseSDLOutput(c->ffmpeg_player);
  if (!open_dsd_wasapi_out(c, ch, dev == FFP_ROUTE_EXCLUSIVE)) {
    write_logf("[DSD-WASAPI] %s: reopen on the new route failed - staying on the SDL mixer default device until the next "
               "reload\n",
               why);
    return;
  }
  // The file gets the rate the stream really runs at, which may differ from the configured one.
  DsdFile_UpdateMixerRate(c->dsd_file, c->dsd_wasapi_rate.load());
  write_logf("[DSD-WASAPI] %s: reconciled to endpoint %d (%s)\n", why, c->dac_wasapi_device,
             dev == FFP_ROUTE_EXCLUSIVE ? "exclusive" : "shared");
}

// Stops the playing side first, then the producer, then the outputs. The keep flags let a track
// change hold on to a session that open_dsd_asio or try_pcm_fallback_asio can reuse; with all
// three at 0 everything is closed. The file itself stays open and belongs to the caller.
void close_dsd_asio_full(AppContext* c, int keep_ziv_session, int keep_legacy_output, int keep_pcm_fallback) {
  if (!c) return;
  // Must come before the wait: with the gate still open new readers could keep entering.
  g_current_dsd_music_playing = 0;
  write_log("[DSD-GATE] playing=0 by close_dsd_asio\n");
  // With the gate closed and the readers gone, no hook starts the producer
  // again behind its stop below.
  dsd_wait_for_readers("close-gate");
  if (g_ziv_active.load()) {
    if (keep_ziv_session) {
      write_log("[DSD-ASIO] ZIV session kept for same-format hot-switch\n");
    } else {
      Ziv_Close();
      g_ziv_active = 0;
      mixer_restore(c);
      write_log("[FIX] SDL side resumed after ZIV exit\n");
    }
  }
  if (g_dop_active.load()) {
    DopPlayer_Close();
    g_dop_active = 0;
    mixer_restore(c);
    write_log("[DoP] session closed, SDL mixer restored\n");
  }
  dsd_ds_thread_stop();
  AsioOutput* out = c->dsd_asio_out.load();
  // Both parts are needed, because open_dsd_asio can reuse the output only together with a
  // downsampler. The return also leaves the filter and the encoder as they are.
  if (keep_legacy_output && out && c->dsd_downsampler.load()) {
    write_log(c->dac_config_visible ? "[DSD-ASIO] Config pane open: native output close deferred\n"
                                    : "[DSD-ASIO] track change: keeping live DSD ASIO output + downsampler for same-config "
                                      "reuse\n");
    return;
  }
  if (out) {
    // The output goes before the downsampler and the filter, so its callbacks have stopped when
    // those are freed.
    retire_native_output(c, "close-native");
    free_rest(c);
    return;
  }
  if (keep_pcm_fallback && c->pcm_fallback_asio.load() && !g_reload_show_progress && !c->dac_config_visible) {
    write_log("[DSD-ASIO] track change: keeping PCM fallback ASIO session for same-spec reuse\n");
    // Reuse of the fallback requires equal rates and makes no resampler, so one left from this
    // track would be applied wrongly to the next.
    destroy_resampler(c->pcm_fallback_resampler);
    destroy_resampler(c->dsd_pcm_resampler);
    return;
  }
  free_rest(c);
}

void dsd_sessions_shutdown(AppContext* c) {
  if (!c) return;
  // Cleared first so that no new reader finds the file; it is closed further down, after the
  // producer that reads it has been joined and the remaining readers have left.
  g_current_dsd_file = nullptr;
  close_dsd_asio_full(c, 0, 0, 0);
  close_dsd_wasapi_out(c);
  if (c->dsd_file) {
    dsd_wait_for_readers("shutdown");
    DsdFile_Close(c->dsd_file);
    c->dsd_file = nullptr;
  }
  Ziv_Close();
  DopPlayer_Close();
  // Freed last: the producer writes to it without testing for null, and it was joined in
  // close_dsd_asio_full.
  delete[] s_fifo.exchange(nullptr);
}
