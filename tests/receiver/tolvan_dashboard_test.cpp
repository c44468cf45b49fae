/*
 * Checks the text the receiver shows on its console page and in its window, by calling the
 * formatting functions directly on a hand-filled state instead of running the program. A small
 * fixture owns that state and its ring buffer. The tests set a format, push bytes or fill in a
 * session view, then compare the rendered strings exactly. Time is passed in as a number of
 * milliseconds, so uptime and connection ages come out the same on every run. The window test also
 * goes through the process-wide log, which it resets before and after use.
 */
#include "receiver/tolvan_dashboard.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bridge/nb_codec.h"
#include "receiver/receiver_state.h"
#include "receiver/tolvan_endpoints.h"
#include "receiver/tolvan_log.h"
#include "receiver/tolvan_window.h"
#include "support/temp_files.h"

namespace {

TEST(TolvanDashboard, EndpointListWindow) {
  // first and last are inclusive indexes, and more counts only the entries below last. With 16
  // endpoints and entry 8 current, the list runs 0 to 16, the window is 5 to 11 and 16 - 11 = 5
  // remain.
  struct Case {
    int endpoints, current, first, last, more;
  } cases[] = {
      {10, 0, 0, 6, 4}, {10, 10, 4, 10, 0}, {3, 3, 0, 3, 0}, {4, 4, 1, 4, 0}, {16, 8, 5, 11, 5}, {0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The list has one entry more than there are endpoints, because entry 0 is the default device.
    // Zero endpoints therefore still give one row, 0 to 0.
    ListWindow w = tolvan_list_window(c.endpoints + 1, c.current);
    EXPECT_EQ(w.first, c.first) << c.endpoints << "/" << c.current;
    EXPECT_EQ(w.last, c.last) << c.endpoints << "/" << c.current;
    EXPECT_EQ(w.more, c.more) << c.endpoints << "/" << c.current;
  }
}

// The key decoder remembers its position in an escape sequence between calls, so the order of
// these feeds matters. Each sequence must be fed to its end before the next one starts.
TEST(TolvanDashboard, KeysStepThroughTheList) {
  EXPECT_EQ(tolvan_console_feed('d'), 1);
  EXPECT_EQ(tolvan_console_feed('A'), -1);
  EXPECT_EQ(tolvan_console_feed('x'), 0);
  // Arrows arrive as ESC [ C and ESC [ D.
  EXPECT_EQ(tolvan_console_feed(0x1b), 0);
  EXPECT_EQ(tolvan_console_feed('['), 0);
  EXPECT_EQ(tolvan_console_feed('C'), 1);
  EXPECT_EQ(tolvan_console_feed(0x1b), 0);
  EXPECT_EQ(tolvan_console_feed('['), 0);
  EXPECT_EQ(tolvan_console_feed('D'), -1);
  // The letters inside an escape sequence are not keys.
  EXPECT_EQ(tolvan_console_feed(0x1b), 0);
  EXPECT_EQ(tolvan_console_feed('['), 0);
  EXPECT_EQ(tolvan_console_feed('1'), 0);
  // The same letter gave -1 as a plain key above; here it ends ESC [ 1 A and must not move the
  // selection.
  EXPECT_EQ(tolvan_console_feed('A'), 0);
}

struct Receiver {
  ReceiverState s;
  ReceiverEndpoints dev;
  explicit Receiver(size_t ring_bytes) {
    // The ring is allocated here and released in the destructor, so the fixture must outlive
    // everything that holds a pointer to its state.
    nb_ring_init(&s.ring, ring_bytes);
    s.silent = 1;
    endpoints_build(&s, &dev);
    receiver_set_endpoint_label(&s, "DAC");
  }
  ~Receiver() { nb_ring_destroy(&s.ring); }
  void format(int rate) {
    std::lock_guard<std::mutex> lk(s.fmt_lock);
    s.fmt.valid = 1;
    s.fmt.rate = rate;
    s.fmt.src_bits = 16;
    // The rate is counted in the 24-bit stereo form held in the ring, not in the 16-bit source: 48
    // frames x 2 channels x 3 bytes = 288 bytes a millisecond at 48 kHz.
    s.fmt.bytes_per_ms = nb_bytes_per_ms(0, rate, 1);
  }
};

TEST(TolvanDashboard, PageShowsWatermarkStreamAndEndpoints) {
  // Room for exactly 500 ms at 48 kHz. The uptime of 3723000 ms below is 3600 + 120 + 3 seconds,
  // shown as 01:02:03.
  Receiver r(500 * 288);
  ReceiverSessionView ss;
  std::string page = tolvan_dashboard_page(&r.s, &r.dev, ss, 3723000);
  EXPECT_EQ(page.rfind("\x1b[H\x1b[2K", 0), 0u);
  EXPECT_NE(page.find("  ZORV tolvan  |  ZORV-NB v1.0 receiver  |  SILENT (protocol test)\r\n"), std::string::npos);
  EXPECT_NE(page.find(" Uptime   : 01:02:03\r\n"), std::string::npos);
  EXPECT_NE(page.find(" CLIENT   : <none - waiting for a bridge connection...>\r\n"), std::string::npos);
  EXPECT_NE(page.find(" STREAM   : <none - SET_FORMAT not received yet>\r\n"), std::string::npos);
  EXPECT_NE(page.find(" Watermark: [....................] 0 / 500 ms"), std::string::npos);
  EXPECT_NE(page.find(" \x1b[7m > 0: Windows Default \x1b[0m\r\n"), std::string::npos);
  EXPECT_NE(page.find("   1: (silent mode)\r\n"), std::string::npos);

  r.format(48000);
  std::vector<uint8_t> audio(150 * 288);
  // Only the fill level counts, so zero bytes will do: 150 of 500 ms fills 6 of the bar's 20
  // cells.
  nb_ring_push(&r.s.ring, audio.data(), audio.size());
  ss.connected = 1;
  ss.session_id = 4242;
  ss.armed = 1;
  std::snprintf(ss.peer, sizeof ss.peer, "127.0.0.1:5000");
  std::snprintf(ss.client_name, sizeof ss.client_name, "ZORV");
  std::snprintf(ss.client_version, sizeof ss.client_version, "0.1.0");
  // The control connection began at 1000 ms, so its age is 3722000 ms, or 01:02:02.
  ss.ctrl_ms = 1000;
  page = tolvan_dashboard_page(&r.s, &r.dev, ss, 3723000);
  EXPECT_NE(page.find(" Watermark: [######..............] 150 / 500 ms"), std::string::npos) << page;
  EXPECT_NE(page.find(" Client   : \"ZORV\" v0.1.0\r\n"), std::string::npos);
  EXPECT_NE(page.find("(ctrl 01:02:02, audio not bound)"), std::string::npos);
  EXPECT_NE(page.find(" Session  : #4242 [armed]\r\n"), std::string::npos);
  EXPECT_NE(page.find(" STREAM   : PCM  48.0 kHz / 16\u219224-bit / 2ch\r\n"), std::string::npos);
  EXPECT_NE(page.find(" Bitrate  : 2304 kbps (48.0 kHz x 24-bit x 2ch)\r\n"), std::string::npos);
}

TEST(TolvanWindow, TextsInBothLanguages) {
  Receiver r(1200);
  // A 4096 MiB ring at 44.1 kHz holds more than the protocol can say.
  r.s.ring.capacity = (size_t)4096 << 20;
  // Only the capacity field is enlarged, no memory is allocated. At 264 bytes a millisecond it
  // would be over 16 million ms, so the reported value stops at 999999. The real size is put back
  // before the fixture releases the ring.
  r.format(44100);
  ReceiverSessionView ss;
  TolvanWindowTexts en = tolvan_window_texts(&r.s, ss, 5000, false);
  EXPECT_EQ(en.capacity_ms, 999999u);
  EXPECT_EQ(en.bar_scale_ms, 500u);
  EXPECT_EQ(en.watermark, "0 / 999999 ms (ring 4096 MB)");
  EXPECT_EQ(en.client_lines.at(0), "<none - waiting for a bridge connection...>");
  EXPECT_EQ(en.mode, "SILENT (protocol test)");
  TolvanWindowTexts zh = tolvan_window_texts(&r.s, ss, 5000, true);
  EXPECT_EQ(zh.title, "tolvan  |  ZORV-NB v1.0 接收器");
  EXPECT_EQ(zh.client_lines.at(0), "<无 - 等待网桥连接...>");
  EXPECT_EQ(zh.watermark, "0 / 999999 ms (缓冲 4096 MB)");
  EXPECT_EQ(zh.state_text, "空闲 IDLE");
  r.s.ring.capacity = 1200;

  EXPECT_EQ(tolvan_stat_line("[10:00:00] [STAT] out   44100 fps (target 44100)"), "[10:00:00] 44100 fps (target 44100)");
  EventParts p = tolvan_event_parts("[10:00:01] [WASAPI] Initialize failed hr=0x80EA0006");
  EXPECT_EQ(p.stamp, "[10:00:01]");
  EXPECT_EQ(p.tag, "[WASAPI]");
  EXPECT_EQ(p.rest, "Initialize failed hr=0x80EA0006");
  EXPECT_TRUE(p.error);
  EXPECT_FALSE(tolvan_event_parts("[10:00:02] [NET] audio connected").error);
}

TEST(TolvanWindow, DrawsHeadlessAndSwitchesLanguage) {
  // SDL reads this when its video driver starts, so it must be set before the window is created.
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  Receiver r(12000);
  r.format(96000);
  TolvanLog_ResetForTest();
  TolvanLog_SetMode(TOLVAN_UI_WINDOW);
  nlog_raw("[CTRL] SET_FORMAT rejected (unsupported) PCM 22050Hz\n");
  nlog_raw("[STAT] out 96000 fps (target 96000, 1.000x)\n");
  TolvanWindow* w = TolvanWindow_Create(&r.s, &r.dev);
  if (!w) GTEST_SKIP() << "no SDL video driver available";
  TolvanWindow_Refresh(w);
  // Of the two lines logged, the [STAT] one goes to the statistics list and the other to the
  // events, so each list holds one.
  ASSERT_EQ(TolvanWindow_EventLines(w).size(), 1u);
  ASSERT_EQ(TolvanWindow_StatLines(w).size(), 1u);
  EXPECT_EQ(TolvanWindow_StatLines(w)[0].find("[STAT]"), std::string::npos);
  EXPECT_EQ(TolvanWindow_Texts(w).stream_lines.at(0), "PCM  96.0 kHz / 16\u219224-bit / 2ch   (4608 kbps)");
  TolvanWindow_SetLanguage(w, true);
  EXPECT_EQ(TolvanWindow_Texts(w).title, "tolvan  |  ZORV-NB v1.0 接收器");
  // A folder of its own: other builds on this machine run this test too.
  testfiles::TempDir tmp("tolvan_window");
  // Setting this variable writes the picture to a chosen path instead of the temporary folder.
  const char* out = getenv("TOLVAN_WINDOW_PNG");
  std::string path = out ? out : tmp.file("window.png");
  EXPECT_TRUE(TolvanWindow_SavePng(w, path.c_str()));
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 1000);
  // The window was given pointers into the fixture, so it goes first, while the fixture is still
  // alive.
  TolvanWindow_Destroy(w);
  TolvanLog_ResetForTest();
}

}  // namespace
