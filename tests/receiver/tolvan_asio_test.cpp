// Native DSD in the receiver: the driver chosen for an endpoint, and the Tolvan
// program playing DSD streams through the virtual ASIO-style driver (bits
// captured exactly, sessions kept or rebuilt by gear, closed for PCM), its
// fallback to DoP once a driver cannot be opened, and the options that choose
// or refuse a driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "output/dsd_session_fixtures.h"
#include "receiver/netns_support.h"
#include "receiver/program_bridge.h"
#include "receiver/tolvan_asio.h"
#include "support/pace.h"

namespace {

using namespace tolvan_test;

TEST(TolvanAsio, DriverChoiceForAnEndpoint) {
  const std::vector<std::string> acme = {"Generic Low Latency ASIO", "Acme USB ASIO Driver"};
  struct Case {
    const char* label;
    std::vector<std::string> drivers;
    int want;
    bool by_token;
  } cases[] = {
      {"Speakers (Acme DAC 2)", acme, 1, true},
      {"SPEAKERS (ACME DAC 2)", acme, 1, true},  // case does not matter
      {"", acme, 0, false},
      // Generic words and short tokens never count.
      {"USB Audio Device (XY DAC)", {"Generic Low Latency ASIO", "XY USB Audio Device Driver"}, 0, false},
      // Names split at '-' and '_' too.
      {"Topping D90", {"Generic Low Latency ASIO", "My_Topping-Series"}, 1, true},
      // No token: the first iBasso or BRAVO (exact case), else the first.
      {"Speakers", {"Generic Low Latency ASIO", "IBASSO x", "iBasso DX ASIO", "BRAVO-HD"}, 2, false},
      {"Speakers", {"Generic Low Latency ASIO", "Bravo ASIO", "BRAVO-HD"}, 2, false},
      {"Speakers", {"Generic Low Latency ASIO", "Other"}, 0, false},
      {"Speakers", {}, -1, false},
  };
  for (const Case& c : cases) {
    bool by_token = !c.by_token;
    EXPECT_EQ(tolvan_asio_pick_driver(c.label, c.drivers, &by_token), c.want) << c.label;
    EXPECT_EQ(by_token, c.by_token) << c.label;
  }
}

// Writes the program folder's driver catalogue.
void write_catalogue(const Bridge& b, const std::vector<asio_fx::Driver>& drivers) {
  asio_fx::write_text(b.dir + "/" + kAsioCatalogueFileName, asio_fx::sections(drivers));
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

void send_dsd(NetBridgeClient* nb, const std::vector<float>& bits) {
  const size_t frames = bits.size() / 2;
  for (size_t f = 0; f < frames; f += 16384)
    ASSERT_EQ(NbClient_SendDSD(nb, bits.data() + 2 * f, (int)std::min<size_t>(16384, frames - f), 2), 0)
        << NbClient_GetError(nb);
}

// Bits of channel c of interleaved float bits.
std::vector<uint8_t> channel_bits(const std::vector<float>& bits, int c) {
  std::vector<uint8_t> out;
  for (size_t i = (size_t)c; i < bits.size(); i += 2) out.push_back(bits[i] >= 0 ? 1 : 0);
  return out;
}

// Each channel of the driver's capture (4096-bit halves, MSB first) holds
// every sent bit in one unbroken run.
::testing::AssertionResult captured_whole(const std::string& cap, const std::vector<float>& sent) {
  const dsdsess::Bits got = dsdsess::capture_bits(asio_fx::read_all(cap), 2, 4096 / 8, false);
  for (int c = 0; c < 2; ++c) {
    const std::vector<uint8_t> want = channel_bits(sent, c);
    const size_t at = dsdsess::find_bits(got[(size_t)c], want, 0);
    if (at == std::string::npos) return ::testing::AssertionFailure() << "channel " << c << ": start not found";
    const size_t run = dsdsess::equal_run(got[(size_t)c], at, want, 0);
    if (run != want.size())
      return ::testing::AssertionFailure() << "channel " << c << ": " << run << " of " << want.size() << " bits";
  }
  return ::testing::AssertionSuccess();
}

// Also run under ThreadSanitizer: the audio and network threads beside the
// host's DSD thread and the driver's clock.
TEST(TolvanAsioThread, NativeDsdReachesTheDriverBitExactAndFollowsTheGear) {
  TOLVAN_IN_PRIVATE_NETNS();
  Bridge b("asio");
  b.endpoint = "Speakers (Acme DAC 2)";
  const std::string drv_cap = b.dir + "/driver.raw";
  write_catalogue(b, {asio_fx::virtual_driver("Generic Low Latency ASIO", "dsd=64:128\nspeed=1\n"),
                      // A quarter of real time: the bits and the sessions are checked
                      // here, not whether a sanitized receiver on a busy machine keeps a
                      // DAC's pace (it fell behind by whole blocks, leaving idle between).
                      asio_fx::virtual_driver("Acme USB ASIO Driver",
                                              "dsd=64:128\nspeed=0.25\ndsdbuffer=1024:65536:4096:8\nfile=" + drv_cap)});
  b.start();
  b.connect();
  ASSERT_EQ(NbClient_SetFormat(b.nb, 1, 0, 24, 2, 1), 0) << NbClient_GetError(b.nb) << b.rx.log();
  std::string log = b.rx.log();
  EXPECT_NE(log.find("[ASIO] registry drivers: Generic Low Latency ASIO | Acme USB ASIO Driver\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[ASIO] driver 'Acme USB ASIO Driver' matched endpoint token"), std::string::npos);
  EXPECT_NE(log.find("[ASIO] opening 'Acme USB ASIO Driver' for NATIVE DSD64 (bitclock 2822400 Hz)"),
            std::string::npos);
  EXPECT_NE(log.find("[ASIO] NATIVE DSD64 session live on 'Acme USB ASIO Driver' (bitclock 2822400 Hz)"),
            std::string::npos);
  EXPECT_NE(log.find("-> Native DSD via ASIO\n"), std::string::npos);

  const std::vector<float> bits = dsd_bits(2822400 / 4, 4242u);  // 250 ms of DSD64
  send_dsd(b.nb, bits);
  ASSERT_EQ(NbClient_SendStop(b.nb), 0);
  EXPECT_TRUE(wait_until([&] { return captured_whole(drv_cap, bits); }, 10000)) << captured_whole(drv_cap, bits);
  EXPECT_EQ(b.captured_frames(), 0u) << "the endpoint stream played too";

  // A flush drops what is queued and keeps the session for what follows.
  ASSERT_EQ(NbClient_SendFlush(b.nb), 0);
  EXPECT_TRUE(wait_for_text(b.out, "[FLUSH] ring cleared", 2000)) << b.rx.log();
  const std::vector<float> more = dsd_bits(2822400 / 10, 99u);
  send_dsd(b.nb, more);
  ASSERT_EQ(NbClient_SendStop(b.nb), 0);
  EXPECT_TRUE(wait_until([&] { return captured_whole(drv_cap, more); }, 10000)) << captured_whole(drv_cap, more);

  // The same gear keeps the session; another gear rebuilds it; PCM ends it.
  ASSERT_EQ(NbClient_SetFormat(b.nb, 1, 0, 24, 2, 1), 0);
  EXPECT_TRUE(wait_for_text(b.out, "[ASIO] same gear 1 - ASIO session kept", 2000)) << b.rx.log();
  ASSERT_EQ(NbClient_SetFormat(b.nb, 1, 0, 24, 2, 2), 0);
  EXPECT_TRUE(wait_for_text(b.out, "NATIVE DSD128 session live on 'Acme USB ASIO Driver' (bitclock 5644800 Hz)", 2000));
  ASSERT_EQ(NbClient_SetFormat(b.nb, 0, 44100, 24, 2, 0), 0);
  EXPECT_EQ(b.rx.stop(SIGTERM), 0);
  log = b.rx.log();
  EXPECT_EQ(count_of(log, "[ASIO] session closed"), 2) << log;
  EXPECT_EQ(count_of(log, "[ASIO] opening"), 2);
  EXPECT_NE(log.find("exclusive 44100Hz"), std::string::npos);
  EXPECT_EQ(log.find("falling back"), std::string::npos);
}

// Where a stream of sent bits shows breaks in one channel of a capture: idle
// runs inside the stream (after its first bit, before its last) and bits
// that never arrived.
struct StreamBreaks {
  bool found = false;   // the stream's start is in the capture
  size_t played = 0;    // sent bits found in order
  int silent_runs = 0;  // idle inserted between two sent bits
  int skips = 0;        // sent bits missing
  size_t longest_gap = 0;  // bits of the longest idle run
  size_t first_break = 0;  // sent bits before the first idle run or loss
  std::string text() const {
    return "found=" + std::to_string(found) + " played=" + std::to_string(played) + " silent_runs=" +
           std::to_string(silent_runs) + " skips=" + std::to_string(skips) + " longest gap=" +
           std::to_string(longest_gap) + " bits" +
           (silent_runs || skips ? ", first after " + std::to_string(first_break) + " bits" : "");
  }
};

StreamBreaks stream_breaks(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  StreamBreaks b;
  size_t at = dsdsess::find_bits(got, want, 0);
  if (at == std::string::npos) return b;
  b.found = true;
  size_t from = 0;
  while (from < want.size()) {
    const size_t run = dsdsess::equal_run(got, at, want, from);
    from += run;
    at += run;
    b.played += run;
    if (from >= want.size() || at >= got.size()) break;
    if (b.silent_runs == 0 && b.skips == 0) b.first_break = from;
    // The next sent bit further on (idle between), else a later one (bits lost).
    size_t next = dsdsess::find_bits(got, want, from, at);
    if (next != std::string::npos) {
      b.silent_runs++;
      b.longest_gap = std::max(b.longest_gap, next - at);
      at = next;
      continue;
    }
    b.skips++;
    size_t skip = from + 1;
    while (skip + 64 <= want.size() && (next = dsdsess::find_bits(got, want, skip, at)) == std::string::npos)
      skip += 4096;
    if (next == std::string::npos) break;
    from = skip;
    at = next;
  }
  return b;
}

// A DSD128 stream sent as the player's feed sends it, one 20 ms block per
// 20 ms of the driver's clock from the first block on, plays on the driver
// from its first bit to its last without an idle run or a lost bit: the
// receiver gathers its prime before the stream reaches the driver (which
// plays idle until then, never inside the stream).
TEST(TolvanAsioThread, PacedDsd128StreamPlaysWithoutAGapFromItsFirstBit) {
  TOLVAN_IN_PRIVATE_NETNS();
  Bridge b("asiopaced");
  b.endpoint = "Speakers (Acme DAC 2)";
  const std::string drv_cap = b.dir + "/driver.raw";
  write_catalogue(b, {asio_fx::virtual_driver("Acme USB ASIO Driver", "dsd=64:128\nspeed=" + testpace::speed() +
                                                                           "\ndsdbuffer=1024:65536:4096:8\nfile=" +
                                                                           drv_cap)});
  b.start();
  b.connect();
  ASSERT_EQ(NbClient_SetFormat(b.nb, 1, 0, 24, 2, 2), 0) << NbClient_GetError(b.nb) << b.rx.log();
  ASSERT_NE(b.rx.log().find("NATIVE DSD128 session live"), std::string::npos) << b.rx.log();

  constexpr int kBitsPerSec = 128 * 44100;
  constexpr size_t kBlock = kBitsPerSec / 50;  // 20 ms
  const size_t total = kBlock * 60;            // 1.2 s
  const dsdsess::Bits sent = dsdsess::random_bits(2, total, 1283u);
  std::vector<float> block(2 * kBlock);
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t k = 0; k * kBlock < total; ++k) {
    for (size_t i = 0; i < kBlock; ++i)
      for (int c = 0; c < 2; ++c) block[2 * i + (size_t)c] = sent[(size_t)c][k * kBlock + i] ? 1.0f : -1.0f;
    ASSERT_EQ(NbClient_SendDSD(b.nb, block.data(), (int)kBlock, 2), 0) << NbClient_GetError(b.nb);
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(testpace::wall_ms(20 * (int)(k + 1))));
  }
  ASSERT_EQ(NbClient_SendStop(b.nb), 0);
  StreamBreaks br[2];
  auto all_played = [&] {
    const dsdsess::Bits got = dsdsess::capture_bits(asio_fx::read_all(drv_cap), 2, 4096 / 8, false);
    for (int c = 0; c < 2; ++c) br[c] = stream_breaks(got[(size_t)c], sent[(size_t)c]);
    return br[0].found && br[1].found &&
           (br[0].played == total || br[0].skips > 0) && (br[1].played == total || br[1].skips > 0);
  };
  EXPECT_TRUE(wait_until(all_played, testpace::wall_ms(4000))) << br[0].text() << "\n" << b.rx.log();
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(br[c].silent_runs, 0) << "channel " << c << ": " << br[c].text() << " ("
                                    << br[c].longest_gap * 1000.0 / kBitsPerSec << " ms)";
    EXPECT_EQ(br[c].skips, 0) << "channel " << c << ": " << br[c].text();
    EXPECT_EQ(br[c].played, total) << "channel " << c << ": " << br[c].text();
  }
  EXPECT_NE(b.rx.log().find("[ASIO] stream started (primed "), std::string::npos) << b.rx.log();
}

// The receiver's reports count what the driver's ring still holds as
// buffered: a flush drops it too, so a player that took the receiver for
// played out at the end of a track would lose that end.
TEST(TolvanAsioThread, ReportsCountWhatTheDriversRingStillHolds) {
  TOLVAN_IN_PRIVATE_NETNS();
  Bridge b("asioheld");
  b.endpoint = "Speakers (Acme DAC 2)";
  // A slow driver clock: the driver's ring still holds most of what was sent
  // seconds after the start, however late the test thread runs.
  write_catalogue(b, {asio_fx::virtual_driver("Acme USB ASIO Driver", "dsd=64:128\nspeed=" + testpace::speed(0.2) +
                                                                           "\ndsdbuffer=1024:65536:4096:8\n")});
  b.start();
  b.connect();
  ASSERT_EQ(NbClient_SetFormat(b.nb, 1, 0, 24, 2, 1), 0) << NbClient_GetError(b.nb) << b.rx.log();
  send_dsd(b.nb, dsd_bits(2822400 * 6 / 10, 61u));  // 600 ms at once: the start prime and more
  // Once the stream plays, the receiver's own ring is soon empty; the
  // driver's plays for 600 ms of its clock, six seconds of wall time or more.
  ASSERT_TRUE(wait_for_text(b.out, "[ASIO] stream started (primed ", testpace::wall_ms(1000))) << b.rx.log();
  NbClient_PumpStatus(b.nb);
  const unsigned from = NbClient_Reports(b.nb);
  ASSERT_TRUE(wait_until([&] { return NbClient_PumpStatus(b.nb) == 0 && NbClient_Reports(b.nb) >= from + 3; },
                         testpace::wall_ms(1000)));
  EXPECT_GE(NbClient_LastBufferMs(b.nb), 150) << b.rx.log();
}

// One failed open makes ASIO unavailable for the run: later DSD streams go
// straight to DoP. A driver is chosen by its catalogue name and opened by the
// name the host shows (its description, where it has one).
TEST(TolvanAsio, ChosenDriverOpensByItsDescriptionFailedOpenFallsBackToDopForTheRun) {
  TOLVAN_IN_PRIVATE_NETNS();
  struct Run {
    std::vector<std::string> args;
    bool live;           // a native session comes up
    const char* failure; // the open's failure line
  } runs[] = {
      // Chosen by a token of its catalogue name, opened by its description.
      {{}, true, nullptr},
      {{"--asio-driver", "Acme USB ASIO Driver"}, false, "[ASIO] CreateByName failed: "},
      {{"--asio-driver", "Plain DAC"}, false, "[ASIO] Start failed"},
      {{"--asio-driver", "Acme DSD Engine"}, true, nullptr},
      {{"--no-asio"}, false, nullptr},
  };
  for (const Run& r : runs) {
    Bridge b("asiofail");
    b.endpoint = "Speakers (Acme DAC 2)";
    asio_fx::Driver acme = asio_fx::virtual_driver("Acme USB ASIO Driver", "dsd=64:128\nspeed=1\n");
    acme.description = "Acme DSD Engine";
    write_catalogue(b, {acme, asio_fx::virtual_driver("Plain DAC", "speed=1\n")});
    b.start("8", r.args);
    b.connect();
    ASSERT_EQ(NbClient_SetFormat(b.nb, 1, 0, 24, 2, 1), 0) << NbClient_GetError(b.nb) << b.rx.log();
    ASSERT_EQ(NbClient_SetFormat(b.nb, 1, 0, 24, 2, 2), 0) << NbClient_GetError(b.nb) << b.rx.log();
    EXPECT_EQ(b.rx.stop(SIGTERM), 0);
    const std::string log = b.rx.log();
    const bool no_asio = !r.args.empty() && r.args[0] == "--no-asio";
    EXPECT_EQ(count_of(log, "[ASIO] opening"), no_asio ? 0 : r.live ? 2 : 1) << log;
    if (r.failure) {
      EXPECT_NE(log.find(r.failure), std::string::npos) << log;
    }
    EXPECT_EQ(count_of(log, "session live"), r.live ? 2 : 0) << log;
    EXPECT_EQ(count_of(log, "[ASIO] backend unavailable - falling back to WASAPI DoP for this run"),
              r.live || no_asio ? 0 : 1);
    if (!r.live) {
      EXPECT_NE(log.find("exclusive 176400Hz"), std::string::npos) << log;
      EXPECT_NE(log.find("exclusive 352800Hz"), std::string::npos) << log;
    }
  }
}

// A driver stuck in its start holds the audio thread: Ctrl+C still ends the
// receiver within the audio thread's 3 s bound (plus the network thread's
// round), and the exit code says the thread was left to the process exit.
TEST(TolvanAsio, ShutdownIsBoundedWhileADriverHangsInItsStart) {
  TOLVAN_IN_PRIVATE_NETNS();
  Bridge b("asiohang");
  b.endpoint = "Speakers (Acme DAC 2)";
  write_catalogue(b, {asio_fx::faulty_driver("Acme USB ASIO Driver", "dsd=64\nspeed=1\nhang=start:30000\n")});
  b.start();
  b.connect();
  NbClient_SetFormat(b.nb, 1, 0, 24, 2, 1);  // answered or not: the driver is stuck in its start
  ASSERT_TRUE(wait_for_text(b.out, "[ASIO] opening 'Acme USB ASIO Driver'", 5000)) << b.rx.log();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(b.rx.stop(SIGINT, 20000), 3) << b.rx.log();
  const long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(ms, 15000) << b.rx.log();
  EXPECT_NE(b.rx.log().find("[AUDIO] audio thread did not stop within 3000 ms - left to the process exit"),
            std::string::npos)
      << b.rx.log();
}

}  // namespace
