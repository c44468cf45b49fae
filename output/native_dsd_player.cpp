// The native DSD player's control functions (main thread), the driver
// callbacks and the buffer fill (driver's callback thread), and the
// visualiser estimate.
#include "output/native_dsd_player.h"

#include <strings.h>

#include <chrono>
#include <cstring>
#include <new>

#include "base/process_log.h"
#include "base/viz_ring.h"
#include "dsd/dsd_rate_converter.h"
#include "output/asio_output_internal.h"
#include "output/native_dsd_player_internal.h"
#include "platform/asio_fault_guard.h"
#include "platform/platform_event.h"

// Plays DSD by filling the driver's two buffer halves from its callback, while the main thread
// steers through atomics in one shared state. An open either queues a file switch for the running
// worker or retires that worker and starts a new one. Each callback plays silence, idles when
// paused, or takes the reader lock, applies a waiting seek and reads the file. The bytes then go
// straight to the outputs, or through the rate converter and its queue, and the first output also
// feeds the visualiser. Position and end of file are recorded per fill for the getters.
ZivState g_ziv;
std::mutex g_ziv_reader_cs;
std::atomic<int> g_ziv_pending_output_dsd_rate{0};
std::atomic<int> g_ziv_pending_mod_type{1};
std::atomic<int> g_ziv_worker_alive{0};
std::atomic<int> g_ziv_tail_ms{80};

namespace {

const uint8_t kPattern[4] = {0x69, 0x96, 0x96, 0x69};

// Never destroyed: a worker still running at exit must not meet a destructor.
std::thread& s_worker = *new std::thread();  // [main]
std::atomic<int> s_last_open_hot{0};
std::atomic<int> s_close_ms{8000};

// Created on first use and kept for the life of the process. The result may be null, which the
// worker's wait handles by sleeping instead.
PlatformEvent* wake_event() {
  static PlatformEvent* ev = PlatformEvent_Create(0, 0);
  return ev;
}

bool ends_with_dff(const char* path) {
  const char* dot = std::strrchr(path, '.');
  return dot && strcasecmp(dot, ".dff") == 0;
}

// Bits per second of one channel: a rate of 64 gives 2,822,400. It is 0 while no rate is set, so
// the time functions test it before dividing.
uint64_t file_bitclock() { return static_cast<uint64_t>(g_ziv.input_dsd_rate) * 44100u; }

// The bytes of one output half, or NULL.
uint8_t* half(int o, int index) { return static_cast<uint8_t*>(g_ziv.buf_infos[o].buffers[index]); }

void output_ready() {
  if (!g_ziv.post_output_ok.load() || !g_ziv.asio) return;
  IASIO* asio = g_ziv.asio;
  AsioGuard_Call(ASIO_GUARD_INIT, [&] { asio->lpVtbl->outputReady(asio); });
}

void fill_pattern(int index, int n) {
  for (int o = 0; o < g_ziv.out_channels.load(); o++)
    if (uint8_t* d = half(o, index))
      for (int k = 0; k < n; k++) d[k] = kPattern[k % 4];
}

// Bytes into a driver half in the order its sample type wants: type 32
// takes the earliest bit in bit 0, every other type in bit 7.
void pack(uint8_t* dst, const uint8_t* src, int n, bool src_lsb_first) {
  // Only the bit order inside a byte can differ; the bytes themselves stay in time order, so equal
  // orders need just a copy.
  const bool want_lsb = g_ziv.sample_type.load() == ASIOSTDSDInt8LSB1;
  if (want_lsb == src_lsb_first) {
    std::memcpy(dst, src, static_cast<size_t>(n));
    return;
  }
  for (int i = 0; i < n; i++) dst[i] = ziv_reverse_bits(src[i]);
}

void viz_feed(const uint8_t* raw, int bytes, bool lsb_first) {
  if (!g_audio_ring_cs_ready.load() || !raw || g_ziv.bitclock < 44100) return;
  const int I = static_cast<int>(g_ziv.bitclock / 44100);
  if (!g_ziv.viz.use(I)) return;
  int outputs = bytes * 8 / I;
  if (outputs > kDsdVizMaxOut) outputs = kDsdVizMaxOut;
  if (outputs <= 0) return;
  float out[kDsdVizMaxOut];
  int n = 0;
  for (int j = 0; n < outputs && j < bytes * 8; j++) {
    const uint8_t b = raw[j / 8];
    const int bit = lsb_first ? (b >> (j % 8)) & 1 : (b >> (7 - j % 8)) & 1;
    float v;
    if (g_ziv.viz.push(bit ? 1.0f : -1.0f, &v)) out[n++] = v;
  }
  // The product is formed in 64 bits because 4096 * 2000000 does not fit an int.
  VizRing_Append(out, n, static_cast<int>(static_cast<int64_t>(outputs) * 2000000 / 44100));
}

// Seek applied at the start of a fill ([reader] held).
void apply_seek() {
  // Taking and clearing the request is one atomic step: a seek stored by the main thread after
  // this point stays queued for the next fill, and of several waiting seeks only the last counts.
  const int64_t target = g_ziv.pending_seek.exchange(-1);
  if (target < 0) return;
  // The filter's sums still hold bits from before the jump.
  g_ziv.viz.reset();
  const uint64_t len = g_ziv.bytes_per_ch.load();
  const uint64_t t = static_cast<uint64_t>(target) < len ? static_cast<uint64_t>(target) : len;
  dsd_reader_seek(ziv_reader(), t);
  g_ziv.pos_bytes = static_cast<int64_t>(t);
  g_ziv.eof = 0;
  // Converted output still queued belongs to the old place.
  g_ziv.fifo.len = 0;
  DsdRateConverter_Reset(g_ziv.rate_converter);
  const uint64_t bc = file_bitclock();
  write_logf("[ZIV] seek applied: byte=%llu (%.1fs)\n", static_cast<unsigned long long>(t),
             bc ? static_cast<double>(t) * 8.0 / static_cast<double>(bc) : 0.0);
}

// Reads `n` bytes of file channel fc into dst, padding a short read with the
// idle byte; returns the bytes read.
uint64_t read_padded(int fc, uint8_t* dst, int n, bool* short_read) {
  // Callers always get n usable bytes; only the return value tells how many came from the file,
  // and that is what moves the position.
  const uint64_t got = ziv_read_channel(fc, dst, static_cast<uint64_t>(n));
  if (got < static_cast<uint64_t>(n)) {
    std::memset(dst + got, kDsdIdleByte, static_cast<size_t>(n) - got);
    *short_read = true;
  }
  return got;
}

// The direct fill: every output gets its file channel's next N bytes.
uint64_t fill_direct(int index, int N, bool* short_read) {
  const int outs = g_ziv.out_channels.load();
  const DsdReaderBase* r = ziv_reader();
  const int fch = r->channels >= 1 ? r->channels : 1;
  bool have[kZivMaxOut] = {};
  uint64_t first = 0;
  bool first_done = false;
  const bool lsb = !g_ziv.is_dff;
  for (int o = 0; o < outs; o++) {
    uint8_t* dst = half(o, index);
    if (!dst) continue;
    const int fc = (o % fch) % kZivMaxOut;
    // The scratch buffer holds one slice of N bytes per file channel, so outputs that share a
    // channel can share its slice.
    uint8_t* src = g_ziv.scratch + static_cast<size_t>(fc) * N;
    // A read moves the channel forward, so each file channel is read once per fill. With a mono
    // file and two outputs, the second output reuses the slice; reading again would give it the
    // following N bytes.
    if (!have[fc]) {
      const uint64_t got = read_padded(fc, src, N, short_read);
      if (!first_done) first = got;
      first_done = true;
      have[fc] = true;
    }
    pack(dst, src, N, lsb);
    if (o == 0) viz_feed(src, N, lsb);
  }
  return first;
}

// Converts until the queue holds N bytes per converter channel.
uint64_t refill_fifo(int N, bool* short_read) {
  ZivConvFifo& q = g_ziv.fifo;
  const DsdReaderBase* r = ziv_reader();
  const int fch = r->channels >= 1 ? r->channels : 1;
  const int in_rate = g_ziv.input_dsd_rate, out_rate = g_ziv.output_dsd_rate;
  const int k = in_rate > out_rate ? in_rate / out_rate : 1;  // whole output bytes per step
  uint64_t first = 0;
  while (q.len < N) {
    const int64_t want_out = N - q.len;
    // Input needed for the missing output, rounded up and then to a multiple of k. For 512 missing
    // bytes, DSD64 to DSD128 takes 256 input bytes and DSD128 to DSD64 takes 1024.
    int in = static_cast<int>((want_out * in_rate + out_rate - 1) / out_rate);
    in = (in + k - 1) / k * k;
    if (in > g_ziv.conv_in_cap) in = g_ziv.conv_in_cap / k * k;  // the work buffers bound one step
    // A step of at least k bytes keeps the loop reading even when the capacity rounds down to 0.
    if (in < k) in = k;
    bool this_short = false;
    const uint64_t got0 = read_padded(0, g_ziv.chan_in[0], in, &this_short);
    first += got0;
    // The converter is fed two channels: a mono file is doubled, and file channels beyond the
    // second are not read here.
    if (fch > 1) read_padded(1, g_ziv.chan_in[1], in, &this_short);
    else std::memcpy(g_ziv.chan_in[1], g_ziv.chan_in[0], static_cast<size_t>(in));
    // DSDIFF bytes are MSB-first and DSF bytes LSB-first, so bits are mirrored exactly when the
    // file's order differs from the one the converter was set up for.
    const bool reverse = (g_ziv.is_dff != 0) != (g_ziv.conv_msb_first != 0);
    for (int i = 0; i < in; i++)
      for (int c = 0; c < 2; c++) {
        const uint8_t v = g_ziv.chan_in[c][i];
        g_ziv.conv_in[2 * i + c] = reverse ? ziv_reverse_bits(v) : v;
      }
    int out_bytes = 0;
    const bool ok = DsdRateConverter_Process(g_ziv.rate_converter, g_ziv.conv_in, 2 * in, g_ziv.conv_out, &out_bytes) == 0 &&
                    out_bytes > 0;
    // When a conversion fails, its input is already consumed; idle bytes for the whole missing
    // amount take its place, so the fill still completes.
    int per = ok ? out_bytes / 2 : static_cast<int>(want_out);
    if (per > q.cap - q.len) per = q.cap - q.len;
    for (int c = 0; c < 2; c++) {
      uint8_t* d = q.data[c] + q.len;
      if (ok)
        for (int i = 0; i < per; i++) d[i] = g_ziv.conv_out[2 * i + c];
      else
        std::memset(d, kDsdIdleByte, static_cast<size_t>(per));
    }
    q.len += per;
    // A short read means no more input, so the queue is topped up to N with idle bytes, which also
    // ends the loop.
    if (this_short) {
      *short_read = true;
      // Nothing more to read: the rest of this fill is idle.
      if (q.len < N) {
        for (int c = 0; c < 2; c++) std::memset(q.data[c] + q.len, kDsdIdleByte, static_cast<size_t>(N - q.len));
        q.len = N;
      }
    }
    // A step that adds nothing would repeat forever inside the driver's callback.
    if (per <= 0) break;
  }
  return first;
}

uint64_t fill_converted(int index, int N, bool* short_read) {
  const uint64_t first = refill_fifo(N, short_read);
  ZivConvFifo& q = g_ziv.fifo;
  const int take = q.len < N ? q.len : N;
  for (int o = 0; o < g_ziv.out_channels.load(); o++) {
    uint8_t* dst = half(o, index);
    if (!dst) continue;
    // The queue holds LSB-first bytes for two channels; even outputs take the first and odd
    // outputs the second.
    pack(dst, q.data[o % 2], take, true);
    if (take < N) std::memset(dst + take, kDsdIdleByte, static_cast<size_t>(N - take));
    if (o == 0) viz_feed(q.data[0], take, true);
  }
  // What was converted beyond N moves to the front and is played first in the next fill. memmove
  // is needed because the ranges can overlap.
  for (int c = 0; c < 2; c++) std::memmove(q.data[c], q.data[c] + take, static_cast<size_t>(q.len - take));
  q.len -= take;
  return first;
}

}  // namespace

void ziv_wake_worker(void) { PlatformEvent_Set(wake_event()); }

void ziv_worker_wait(void) {
  // Waits are bounded at 10 ms, so the worker also gets to look at its flags when no wake arrives.
  if (PlatformEvent* ev = wake_event()) PlatformEvent_Wait(ev, 10);
  else std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Swaps nibbles, then bit pairs, then single bits: 0x01 becomes 0x10, 0x40 and finally 0x80.
uint8_t ziv_reverse_bits(uint8_t b) {
  b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

DsdReaderBase* ziv_reader(void) { return g_ziv.is_dff ? static_cast<DsdReaderBase*>(&g_ziv.dff) : &g_ziv.dsf; }

uint64_t ziv_read_channel(int channel, uint8_t* buf, uint64_t bytes) {
  return g_ziv.is_dff ? dff_read_channel(&g_ziv.dff, channel, buf, bytes)
                      : dsf_read_channel(&g_ziv.dsf, channel, buf, bytes);
}

void ziv_fill_idle(int index) {
  const int N = g_ziv.scratch_bytes.load();
  for (int o = 0; o < g_ziv.out_channels.load(); o++)
    if (uint8_t* d = half(o, index)) std::memset(d, kDsdIdleByte, static_cast<size_t>(N));
}

void ziv_fill_from_dsd(int index) {
  const int bs = g_ziv.buf_size.load();
  // The buffer size counts one-bit samples, so a size of 1024 needs 128 bytes per output.
  const int N = (bs + 7) / 8;
  const int lead = g_ziv.lead_silence_bytes.load();
  if (lead > 0 || g_ziv.tail_silence.load()) {
    // Silence is spent in whole fills: with 300 bytes left and N = 128, the counter goes to 172,
    // 44 and 0, giving three silent fills. The file is not touched meanwhile, and a waiting seek
    // stays queued.
    if (lead > 0) g_ziv.lead_silence_bytes = lead > N ? lead - N : 0;
    fill_pattern(index, N);
    output_ready();
    return;
  }
  if (!g_ziv.scratch || bs <= 0 || g_ziv.scratch_bytes.load() < N) {
    ziv_fill_idle(index);
    return;
  }
  {
    // Seek, read and position update share one hold of the lock, so a file switch under the same
    // lock cannot fall between them.
    std::lock_guard<std::mutex> lk(g_ziv_reader_cs);
    apply_seek();
    bool short_read = false;
    const uint64_t first = g_ziv.rate_converter && g_ziv.input_dsd_rate != g_ziv.output_dsd_rate
                               ? fill_converted(index, N, &short_read)
                               : fill_direct(index, N, &short_read);
    if (short_read) g_ziv.eof = 1;
    // Counts bytes taken from the file, not bytes played: with a converter, some of them may still
    // wait in the queue as converted output.
    if (first > 0) g_ziv.pos_bytes += static_cast<int64_t>(first);
  }
  output_ready();
}

// --- driver callbacks ---------------------------------------------------------

void ziv_buffer_switch(AsioLong index, AsioBool direct) {
  (void)direct;
  // Callbacks that arrive before the session is marked started, or with an index other than the
  // two halves, leave the buffers alone.
  if (!g_ziv.started.load() || (index != 0 && index != 1)) return;
  if (g_ziv.paused.load()) ziv_fill_idle(index);
  else ziv_fill_from_dsd(index);
}

void ziv_sample_rate_did_change(double rate) { write_logf("[ZIV] sampleRateDidChange: %.0f\n", rate); }

AsioLong ziv_asio_message(AsioLong selector, AsioLong value, void* message, double* opt) {
  (void)message;
  (void)opt;
  if (selector == kAsioSelectorSupported) return value == 7 ? 0 : 1;
  if (selector == kAsioResetRequest || selector == kAsioBufferSizeChange) {
    write_logf("[ZIV] driver requests reset/change (%ld)\n", static_cast<long>(selector));
    return 1;
  }
  return 0;
}

AsioTime* ziv_bsw_time_info(AsioTime* params, AsioLong index, AsioBool direct) {
  (void)params;
  ziv_buffer_switch(index, direct);
  return nullptr;
}

// --- control (main thread) ---------------------------------------------------------

void Ziv_SetOutputDsdRate(int dsd_rate) {
  if (dsd_rate == 64 || dsd_rate == 128 || dsd_rate == 256) {
    g_ziv_pending_output_dsd_rate = dsd_rate;
    write_logf("[ZIV] SetOutputDsdRate: DSD%d\n", dsd_rate);
  } else {
    g_ziv_pending_output_dsd_rate = 0;
    write_logf("[ZIV] SetOutputDsdRate: invalid %d, using file native\n", dsd_rate);
  }
}

void Ziv_SetModulator(int mod_type) {
  if (mod_type != 1 && mod_type != 2) return;
  g_ziv_pending_mod_type = mod_type;
  write_logf("[ZIV] SetModulator: %s\n", mod_type == 2 ? "CIFF9" : "CIFF7");
}

void Ziv_SetTimeouts(int close_ms, int tail_ms) {
  if (close_ms > 0) s_close_ms = close_ms;
  if (tail_ms >= 0) g_ziv_tail_ms = tail_ms;
}

int ziv_probe_format(const char* path, uint32_t* rate, int* channels, int* is_dff) {
  if (!path) return -1;
  if (ends_with_dff(path)) {
    // The record embeds a 4096-byte read buffer, so it is allocated on the heap.
    DffReader* r = new (std::nothrow) DffReader();
    const int rc = r ? dff_open(r, path) : -1;
    if (rc == 0) {
      *rate = r->sampleRate;
      *channels = r->channels;
      *is_dff = 1;
      dff_close(r);
      delete r;
      return 0;
    }
    // Read before the record is freed. DST sound ends the probe here, while any other refusal
    // falls through to the DSF attempt, so a DSF file with a ".dff" name still opens.
    const bool dst = r && r->is_dst;
    delete r;
    if (dst) return -1;
  }
  DsfReader r;
  if (dsf_open(&r, path) != 0) return -1;
  *rate = r.sampleRate;
  *channels = r.channels;
  *is_dff = 0;
  dsf_close(&r);
  return 0;
}

int ziv_buffer_candidates(long dsd_min, long dsd_max, long dsd_pref, long pcm_min, long pcm_max, long pcm_pref,
                          long out[24]) {
  // Each DSD limit that is not positive is replaced by its PCM counterpart, separately for the
  // lower and upper end.
  const long lo = dsd_min > 0 ? dsd_min : pcm_min;
  const long hi = dsd_max > 0 ? dsd_max : pcm_max;
  int n = 0;
  auto add = [&](long v) {
    if (n >= 12) return;
    for (int i = 0; i < n; i++)
      if (out[i] == v) return;
    out[n++] = v;
  };
  // Sizes count bits, so a multiple of 8 fills whole bytes: 500 becomes 504.
  auto up8 = [](long v) { return v % 8 ? v - v % 8 + 8 : v; };
  auto within = [&](long v) { return v >= lo && v <= hi; };
  // The driver's preferred size is tried first. The upper limit is tested again after rounding,
  // since rounding up can pass it.
  if (dsd_pref >= 1 && within(dsd_pref) && up8(dsd_pref) <= hi) add(up8(dsd_pref));
  for (long v : {8192L, 4096L, 2048L, 1024L, 512L, 256L, 128L, 64L})
    if (within(v)) add(v);
  if (within(pcm_pref) && up8(pcm_pref) <= hi) add(up8(pcm_pref));
  if (lo <= hi && up8(lo) <= hi) add(up8(lo));
  return n;
}

namespace {

// Ends the worker when it has ended (or ends within wait_ms); false when it
// is still alive (it is kept: new opens are refused until it ends).
bool retire_worker(int wait_ms) {
  if (!s_worker.joinable()) return true;
  g_ziv.exit_requested = 1;
  ziv_wake_worker();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // Waits on the flag rather than in join, which has no time limit and would hang the main thread
  // with a stuck driver.
  while (g_ziv_worker_alive.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The thread stays joinable and the exit request stays set, so a later open or close tries again
  // and no hot switch is queued to this worker.
  if (g_ziv_worker_alive.load()) {
    write_logf("[ZIV] worker did not end within %d ms: kept, new sessions refused until it ends\n", wait_ms);
    return false;
  }
  s_worker.join();
  write_logf("[ZIV] Closed\n");
  return true;
}

bool try_hot_switch(const char* path) {
  // A switch needs a live worker with an open file and a running driver that has not been told to
  // exit. Any false from this function sends Ziv_Open down the full open.
  if (!g_ziv.running.load() || !g_ziv.driver_running.load() || !g_ziv.dsf_open_ok.load() || !s_worker.joinable() ||
      !g_ziv_worker_alive.load() || g_ziv.exit_requested.load())
    return false;
  uint32_t rate = 0;
  int ch = 0, dff = 0;
  // Probed with a separate reader, so the playing file is undisturbed if the new one turns out
  // unreadable.
  if (ziv_probe_format(path, &rate, &ch, &dff) != 0) {
    write_logf("[ZIV] hot-switch probe FAILED (unreadable/DST)\n");
    return false;
  }
  const int pending = g_ziv_pending_output_dsd_rate.load();
  if (pending != 0 && pending != g_ziv.output_dsd_rate) {
    write_logf("[ZIV] output DSD rate change DSD%d -> DSD%d: full reinit\n", g_ziv.output_dsd_rate.load(), pending);
    return false;
  }
  int cur_ch;
  {
    // The worker swaps the file under this lock, so the channel count must be read under it too.
    std::lock_guard<std::mutex> lk(g_ziv_reader_cs);
    cur_ch = ziv_reader()->channels;
  }
  if (file_bitclock() != rate || cur_ch != ch) {
    write_logf("[ZIV] format change %u Hz/%d ch -> %u Hz/%d ch: full reinit\n", static_cast<unsigned>(file_bitclock()),
               cur_ch, rate, ch);
    return false;
  }
  const int mod = g_ziv_pending_mod_type.load();
  if (mod != 0 && mod != g_ziv.mod_type) {
    write_logf("[ZIV] modulator change %d -> %d: full reinit\n", g_ziv.mod_type.load(), mod);
    return false;
  }
  // While the flag is set the path belongs to the worker, so it must not be overwritten.
  if (g_ziv.sw_pending.load()) {
    write_logf("[ZIV] hot-switch still queued: full reinit\n");
    return false;
  }
  // The path is written before the flag is raised, so a worker that sees the flag also sees the
  // complete path.
  g_ziv.sw_path = path;
  g_ziv.sw_pending.store(1, std::memory_order_seq_cst);
  ziv_wake_worker();
  write_logf("[ZIV] hot-switch queued (%s %u Hz %d ch): %s\n", dff ? "DFF" : "DSF", rate, ch, path);
  s_last_open_hot = 1;
  return true;
}

}  // namespace

int Ziv_Open(const char* dsf_path, int asio_driver_index) {
  if (!dsf_path || !*dsf_path) return 0;
  if (try_hot_switch(dsf_path)) return 1;
  s_last_open_hot = 0;
  if (!retire_worker(s_close_ms.load())) {
    write_logf("[ZIV] Open('%s') refused: the previous worker has not ended\n", dsf_path);
    return 0;
  }
  ZivParams* pp = new (std::nothrow) ZivParams();
  if (!pp) return 0;
  AsioDriverInfo info{};
  if (!lookup_asio_driver_by_index(asio_driver_index, &info, &pp->driver)) {
    write_logf("[ZIV] driver index %d not found in the driver list\n", asio_driver_index);
    delete pp;
    return 0;
  }
  pp->path = dsf_path;
  pp->driver_index = asio_driver_index;
  // Only reached once the old worker has been joined, so no worker is using the state being
  // cleared.
  ziv_state_reset();
  g_ziv.pending_seek = -1;
  g_ziv.running = 1;
  // Set before the thread starts: set afterwards, it could overwrite the worker's own end mark and
  // make the next retirement wait out its full time.
  g_ziv_worker_alive = 1;
  // The worker owns the parameters from its start (it frees them at once
  // when the file does not open): nothing here reads them after.
  const std::string driver_name = pp->driver.name;
  try {
    s_worker = std::thread(ziv_worker, pp);
  } catch (...) {
    // No thread took over the parameters, so they are freed here and both flags are taken back.
    delete pp;
    g_ziv.running = 0;
    g_ziv_worker_alive = 0;
    return 0;
  }
  write_logf("[ZIV] Open('%s', drv=%d '%s') worker launched\n", dsf_path, asio_driver_index, driver_name.c_str());
  return 1;
}

int Ziv_LastOpenWasHotSwitch(void) { return s_last_open_hot.load(); }

void Ziv_Close(void) {
  if (!s_worker.joinable()) return;
  retire_worker(s_close_ms.load());
}

void Ziv_Pause(void) { g_ziv.paused = 1; }
void Ziv_Resume(void) { g_ziv.paused = 0; }
int Ziv_IsPaused(void) { return g_ziv.paused.load(); }

// Only queues the target; the next fill that reads the file applies it and clamps it to the file's
// length. Negative times become 0.
void Ziv_SeekToMs(int64_t absolute_ms) {
  const uint64_t bc = file_bitclock();
  if (!bc || !g_ziv.running.load()) return;
  const int64_t ms = absolute_ms > 0 ? absolute_ms : 0;
  // Milliseconds to bytes per channel, 8000 being 8 bits times 1000 ms: 1000 ms at 2,822,400 bits
  // per second is byte 352800.
  g_ziv.pending_seek = static_cast<int64_t>(static_cast<uint64_t>(ms) * bc / 8000);
  // Ends tail silence; otherwise the fills would keep returning before the seek is applied.
  g_ziv.tail_silence = 0;
}

// Counts from the position of the last fill, or from 0 while no file is open.
void Ziv_SeekMs(int64_t delta_ms) {
  const int64_t pos = g_ziv.dsf_open_ok.load() ? Ziv_GetPositionMs() : 0;
  Ziv_SeekToMs(pos + delta_ms);
}

int64_t Ziv_GetDurationMs(void) {
  const uint64_t bc = file_bitclock();
  if (!g_ziv.dsf_open_ok.load() || !bc) return 0;
  return static_cast<int64_t>(g_ziv.bytes_per_ch.load() * 8000 / bc);
}

int64_t Ziv_GetPositionMs(void) {
  const uint64_t bc = file_bitclock();
  if (!g_ziv.dsf_open_ok.load() || !bc) return 0;
  return static_cast<int64_t>(static_cast<uint64_t>(g_ziv.pos_bytes.load()) * 8000 / bc);
}

float Ziv_GetProgress(void) {
  // A duration of 0, as before the file is open, gives progress 0 rather than a division by zero.
  const int64_t d = Ziv_GetDurationMs();
  if (d <= 0) return 0.0f;
  const float p = static_cast<float>(Ziv_GetPositionMs()) / static_cast<float>(d);
  return p < 0 ? 0.0f : p > 1 ? 1.0f : p;
}

// With a switch queued, the old file's end does not count, so a caller waiting for the end does
// not move on too early.
int Ziv_IsEOF(void) { return g_ziv.eof.load() && !g_ziv.sw_pending.load() ? 1 : 0; }
int Ziv_IsPlaying(void) { return g_ziv.running.load() && !g_ziv.paused.load() ? 1 : 0; }
int Ziv_OpenFailed(void) { return g_ziv.open_failed.load() ? 1 : 0; }
int Ziv_IsStarted(void) { return g_ziv.driver_running.load(); }
