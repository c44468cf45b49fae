/*
 * Builds the receiver's console page as one string, writes it to stdout, and turns terminal key
 * bytes into steps through the endpoint list. A draw takes a session copy and the terminal size,
 * and tolvan_dashboard_page composes plain lines first, then clips them and adds the clearing
 * sequences in a last pass. Keys take the other direction: tolvan_console_key reads raw bytes and
 * passes them to tolvan_console_feed, which keeps its escape state between calls. Key reading
 * gives nothing until tolvan_console_begin has switched the terminal, and tolvan_console_end puts
 * the saved settings back.
 */
#include "receiver/tolvan_dashboard.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bridge/nb_codec.h"
#include "receiver/receiver_state.h"
#include "receiver/tolvan_endpoints.h"
#include "receiver/tolvan_log.h"

namespace {

// Appends formatted text through a 512-byte buffer, so one call adds at most 511 bytes and
// anything longer is cut. The attribute lets the compiler check the arguments against the format.
void add(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void add(std::string& out, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  out += buf;
}

const std::string kEquals(64, '=');
const std::string kDashes(64, '-');

void rule(std::string& out, const std::string& r) {
  out += r;
  out += "\r\n";
}

// The line cut to fit `cols` terminal columns less one (a line that fills
// the last column wraps on some terminals). Escape sequences take no
// column, a UTF-8 character one; a cut line ends its attributes.
std::string fit_line(const std::string& line, int cols) {
  if (cols <= 1) return line;
  // With 80 columns, room is 79 characters.
  const int room = cols - 1;
  std::string out;
  int used = 0;
  // True while the last sequence copied was anything but the plain reset, so a cut knows whether
  // it must add one.
  bool styled = false;
  for (size_t i = 0; i < line.size();) {
    const unsigned char b = (unsigned char)line[i];
    if (b == 0x1b && i + 1 < line.size() && line[i + 1] == '[') {
      size_t j = i + 2;
      while (j < line.size() && !((unsigned char)line[j] >= 0x40 && (unsigned char)line[j] <= 0x7e)) ++j;
      // Sequences are copied even when the room is used up, so a reset right after the last
      // fitting character is kept. An unterminated sequence runs to the end of the line, where
      // append stops.
      out.append(line, i, j + 1 - i);
      styled = line.compare(i, j + 1 - i, "\x1b[0m") != 0;
      i = j + 1;
      continue;
    }
    // The lead byte gives the length of the UTF-8 character, so a cut never splits one. A stray
    // continuation byte counts as a character of its own.
    size_t len = b < 0x80 ? 1 : b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    // Tested only when another character is waiting, so a line of exactly `room` characters passes
    // whole.
    if (used == room) {
      if (styled) out += "\x1b[0m";
      return out;
    }
    out.append(line, i, len);
    ++used;
    i += len;
  }
  return out;
}

// Set only once the new terminal settings are in force; g_saved is restored, and keys are read,
// only while it is true.
bool g_raw = false;
termios g_saved{};
int g_esc = 0;  // escape sequence state: 0 none, 1 ESC seen, 2 ESC [ seen

}  // namespace

// Keeps up to three entries above the current one and moves the window up near the end of the
// list. With 10 entries and current 8, first goes from 5 to 3, last is 9 and more is 0; with
// current 2 the window is 0 to 6 and more is 3.
ListWindow tolvan_list_window(int entries, int current) {
  int first = std::max(0, current - 3);
  if (entries > 7 && first + 7 > entries) first = entries - 7;
  int last = std::min(entries, first + 7) - 1;
  int more = entries > 7 ? entries - 1 - last : 0;
  return ListWindow{first, last, more};
}

// Silent mode is tested first and hides the device state. The ASIO text needs both flags, so
// output that is not native DSD shows as WASAPI.
std::string tolvan_mode_text(ReceiverState* s, bool zh) {
  if (s->silent) return zh ? "静默(协议测试)" : "SILENT (protocol test)";
  if (s->asio_active.load() && s->asio_native.load()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, zh ? "ASIO 原生 DSD%d" : "ASIO NATIVE DSD%d",
                  nb_gear_multiple(s->asio_gear.load()));
    return buf;
  }
  return zh ? "WASAPI 独占" : "WASAPI EXCLUSIVE";
}

const char* nb_state_text(int state, bool zh) {
  switch (state) {
    case NB_STATE_STREAMING: return zh ? "播放中 STREAMING" : "STREAMING";
    case NB_STATE_UNDERRUN: return zh ? "欠载 UNDERRUN (silence)" : "UNDERRUN (silence)";
    case NB_STATE_DRAINING: return zh ? "排空中 DRAINING" : "DRAINING";
    default: return zh ? "空闲 IDLE" : "IDLE";
  }
}

// Part seconds are dropped: 3725999 ms gives 01:02:05.
std::string tolvan_hms(uint64_t ms) {
  uint64_t t = ms / 1000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", (unsigned)(t / 3600), (unsigned)(t / 60 % 60), (unsigned)(t % 60));
  return buf;
}

std::string tolvan_dashboard_page(ReceiverState* s, const ReceiverEndpoints* dev, const ReceiverSessionView& ss,
                                  uint64_t now_ms, int cols, int rows) {
  std::string out;
  rule(out, kEquals);
  add(out, "  ZORV tolvan  |  ZORV-NB v1.0 receiver  |  %s\r\n", tolvan_mode_text(s, false).c_str());
  rule(out, kEquals);
  char label[80];
  receiver_endpoint_label(s, label, sizeof label);
  add(out, " Endpoint : %.44s%s\r\n", label, s->endpoint_index.load() < 0 ? "  [default]" : "");
  NbNetConfig nc = nb_net_config();
  add(out, " Listen   : ctrl %u | audio %u | beacon :%u/2s\r\n", (unsigned)nc.ctrl_port, (unsigned)nc.audio_port,
      (unsigned)nc.beacon_port);
  add(out, " Uptime   : %s\r\n", tolvan_hms(now_ms - s->start_ms).c_str());
  rule(out, kDashes);
  if (!ss.connected) {
    out += " CLIENT   : <none - waiting for a bridge connection...>\r\n";
  } else {
    add(out, " Client   : \"%s\" v%s\r\n", ss.client_name, ss.client_version);
    // A zero audio_ms means that no audio connection is bound, so there is no age to show.
    if (ss.audio_ms)
      add(out, " From     : %s   (ctrl %s, audio %s)\r\n", ss.peer, tolvan_hms(now_ms - ss.ctrl_ms).c_str(),
          tolvan_hms(now_ms - ss.audio_ms).c_str());
    else
      add(out, " From     : %s   (ctrl %s, audio not bound)\r\n", ss.peer, tolvan_hms(now_ms - ss.ctrl_ms).c_str());
    add(out, " Session  : #%u [%s]\r\n", (unsigned)ss.session_id, ss.armed ? "armed" : "hello");
  }
  rule(out, kDashes);
  // One copy of the format serves the whole page, so the stream lines and the buffer figures agree
  // with each other.
  ReceiverFormat f = receiver_format(s);
  if (!f.valid) {
    out += " STREAM   : <none - SET_FORMAT not received yet>\r\n";
  } else if (f.is_dsd) {
    int m = nb_gear_multiple(f.gear);
    // A DoP frame carries 16 DSD bits per channel, so the carrier rate is the DSD rate over 16:
    // for a multiple of 64, 64 x 44100 / 16 = 176.4 kHz.
    add(out, " STREAM   : DSD%d  ->  %s %.1f kHz / 24-bit / 2ch\r\n", m, "DoP", m * 44100 / 16 / 1000.0);
    add(out, " Source   : raw DSD payload; %s packing on this side\r\n", "DoP (marker+handshake)");
    // Two channels of DSD bits make the payload; the wire figure is half as much again, as 24-bit
    // words carry 16 bits of it. A multiple of 64 gives 5644 and 8467 kbps.
    add(out, " Bitrate  : %u kbps payload | %u kbps on the wire\r\n", (unsigned)(m * 88200 / 1000),
        (unsigned)(m * 132300 / 1000));
  } else {
    if (f.src_bits && f.src_bits != 24)
      add(out, " STREAM   : PCM  %.1f kHz / %d\u2192%d-bit / 2ch\r\n", f.rate / 1000.0, f.src_bits, 24);
    else
      add(out, " STREAM   : PCM  %.1f kHz / %d-bit / 2ch\r\n", f.rate / 1000.0, 24);
    out += " Source   : PCM payload from the player (WAV/FLAC...)\r\n";
    // 24 bits x 2 channels / 1000 is reduced to 24 / 500; 44100 Hz gives 2116 kbps.
    add(out, " Bitrate  : %u kbps (%.1f kHz x %d-bit x 2ch)\r\n", (unsigned)(f.rate * 24 / 500), f.rate / 1000.0, 24);
  }
  rule(out, kDashes);
  size_t used = nb_ring_used(&s->ring);
  uint64_t level = 0, capacity = 500;
  // Without a format there is no byte rate to divide by, and the bar stays empty at 0 / 500 ms.
  if (f.valid && f.bytes_per_ms) {
    level = used / f.bytes_per_ms;
    capacity = std::min<uint64_t>(s->ring.capacity / f.bytes_per_ms, NB_STATUS_CAPACITY_MAX_MS);
  }
  // The bar has 20 cells, so 250 of 500 ms fills 10. The clamp keeps the fill inside the string
  // when the level exceeds the capped capacity.
  uint64_t fill = capacity ? std::min<uint64_t>(level * 20 / capacity, 20) : 0;
  std::string bar(20, '.');
  for (uint64_t i = 0; i < fill; ++i) bar[i] = '#';
  add(out, " Watermark: [%s] %u / %u ms (ring %u MB)\r\n", bar.c_str(), (unsigned)level, (unsigned)capacity,
      nb_ring_mib(&s->ring));
  add(out, " Xruns: %u   Dropped: %llu bytes   State: %s\r\n", s->xruns.load(),
      (unsigned long long)nb_ring_dropped_bytes(&s->ring), nb_state_text(s->stream_state.load(), false));
  double ahead = f.valid && f.bytes_per_ms ? (double)used / ((double)f.bytes_per_ms * 1000.0) : 0.0;
  add(out, " Received: %.1f MB in %u packets | %.1f s buffered ahead\r\n",
      (double)s->bytes_received.load() / (1024.0 * 1024.0), s->packets_received.load(), ahead);
  rule(out, kDashes);
  out += " OUTPUT DEVICE   (D/-> next, A/<- prev, live immediately)\r\n";
  // Entry 0 is the default endpoint, stored as a negative index; device index n is shown as entry
  // n + 1.
  const int entries = dev->count + 1;
  const int idx = s->endpoint_index.load();
  const int c = idx < 0 ? 0 : idx + 1;
  ListWindow w = tolvan_list_window(entries, c);
  for (int i = w.first; i <= w.last; ++i) {
    if (i == c) add(out, " \x1b[7m > %d: %.50s \x1b[0m\r\n", i, dev->names[i]);
    else add(out, "   %d: %.52s\r\n", i, dev->names[i]);
  }
  if (w.more > 0) add(out, "   ... +%d more (keep pressing D)\r\n", w.more);
  rule(out, kDashes);
  char ev[kTolvanEventLines][kTolvanLogLine + 4];
  TolvanLog_EventLines(ev);
  for (auto& line : ev) add(out, " %s\r\n", line);
  rule(out, kDashes);
  out += " Ctrl+C quit | D/-> device | --device N --name X --silent --plain\r\n";
  rule(out, kEquals);
  // Each line is cleared before it is written and fits the terminal; the
  // page stops a line short of its height (no scrolling) and what is below
  // it is cleared: nothing of an earlier, longer page remains.
  std::string page = "\x1b[H";
  int lines = 0;
  // With 24 rows at most 23 lines are written, and a short terminal loses the bottom of the page
  // first. A height of 0 or 1 sets no limit.
  for (size_t at = 0; at < out.size() && (rows <= 1 || lines < rows - 1); ++lines) {
    size_t end = out.find("\r\n", at);
    if (end == std::string::npos) end = out.size();
    page += "\x1b[2K";
    page += fit_line(out.substr(at, end - at), cols);
    page += "\r\n";
    at = end + 2;
  }
  page += "\x1b[J";
  return page;
}

// When stdout has no terminal size to report, zeros are passed and the page is neither cut nor
// shortened. The page ends without a newline, so the flush is needed to bring its tail to the
// screen.
void tolvan_dashboard_draw(ReceiverState* s, const ReceiverEndpoints* dev) {
  ReceiverSessionView ss;
  receiver_session_read(&ss);
  winsize ws{};
  const bool sized = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0;
  std::string page =
      tolvan_dashboard_page(s, dev, ss, receiver_now_ms(), sized ? ws.ws_col : 0, sized ? ws.ws_row : 0);
  std::fwrite(page.data(), 1, page.size(), stdout);
  std::fflush(stdout);
}

void tolvan_console_begin() {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
  termios t = g_saved;
  t.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
  // With both values 0, read returns at once with whatever is there, so polling for keys does not
  // hold up the caller.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0) g_raw = true;
}

void tolvan_console_end() {
  if (g_raw) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  g_raw = false;
}

// The state outlives the call, so an arrow sequence split over two reads is still recognised. ESC,
// [ and C take the state through 1 and 2 and return +1 on the last byte.
int tolvan_console_feed(unsigned char b) {
  if (g_esc == 1) {
    // Terminals send arrows as ESC [ or, in application cursor mode, as ESC O; both lead to the
    // same final letters.
    g_esc = b == '[' || b == 'O' ? 2 : 0;
    return 0;
  }
  if (g_esc == 2) {
    if (b >= '0' && b <= '9') return 0;  // parameters of a longer sequence
    g_esc = 0;
    // Here D is the final byte of the left arrow and means previous, while a typed D below means
    // next, so the escape state must be tested before the letters.
    return b == 'C' ? 1 : b == 'D' ? -1 : 0;
  }
  if (b == 0x1b) {
    g_esc = 1;
    return 0;
  }
  if (b == 'd' || b == 'D') return 1;
  if (b == 'a' || b == 'A') return -1;
  return 0;
}

// The bytes after the winning key are dropped with the buffer, which keeps a held key from
// queueing steps within one read. A failed or empty read skips the loop and gives 0.
int tolvan_console_key() {
  if (!g_raw) return 0;
  unsigned char buf[16];
  ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  // One key per round: the first that means something wins.
  for (ssize_t i = 0; i < n; ++i) {
    int k = tolvan_console_feed(buf[i]);
    if (k) return k;
  }
  return 0;
}
