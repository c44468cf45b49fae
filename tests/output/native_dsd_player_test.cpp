// The native DSD player on the virtual driver: the captured bit stream is the
// file's (DSF and DSDIFF, LSB-first and MSB-first devices, DSD64 and DSD128,
// mono on a stereo device), after a seek and across a gapless track change;
// pause plays the idle pattern; broken files and drivers fail the session
// without sound; up-conversion puts no idle byte inside the music; and
// opens and closes while the callback runs flat out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dsd_session_fixtures.h"
#include "output/native_dsd_player.h"

using asio_fx::virtual_driver;
using dsdsess::Bits;
using dsdsess::Drivers;

namespace {

// Both writers use the fixture's default options, so the files are DSD64; tests that need another
// rate build their file themselves.
struct Files : asio_fx::TempDir {
  std::string dsf(const std::string& name, const Bits& b) {
    const std::string p = file(name);
    EXPECT_TRUE(dsdfix::write_file(p, dsdfix::make_dsf(b)));
    return p;
  }
  std::string dff(const std::string& name, const Bits& b) {
    const std::string p = file(name);
    EXPECT_TRUE(dsdfix::write_file(p, dsdfix::make_dff(b)));
    return p;
  }
};

// With speed=manual, callbacks run only when a test steps them. The third dsdbuffer number is in
// bits: 8192 makes 1024 bytes per channel and callback, the size the tests use to split the
// capture and work out positions. Changing it breaks those sums.
std::string dac(const std::string& dsdtype, const std::string& cap, const std::string& more = "") {
  return "dsd=64:128\ndsdtype=" + dsdtype + "\nspeed=manual\ndsdbuffer=1024:65536:8192:8\nfile=" + cap + "\n" + more;
}

// Ziv_Open returns before the worker has finished opening, so tests wait for either outcome;
// waiting for the start alone would sit out the full timeout on a failure. The caller then checks
// which one it was.
bool started_or_failed() { return Ziv_IsStarted() || Ziv_OpenFailed(); }

// Runs callbacks until the file has ended, then `tail` more.
void play_to_end(int tail = 4) {
  // The cap ends the loop if the file never does. A failed ASSERT leaves only this helper, not the
  // calling test.
  for (int i = 0; i < 20000 && !Ziv_IsEOF(); i++) ASSERT_EQ(asio_fx::virtual_step(1), 1);
  ASSERT_TRUE(Ziv_IsEOF());
  // A tail of 0 stops right at the end of the file, which the track change test needs in order to
  // open the next track while the driver is still running.
  asio_fx::virtual_step(tail);
}

// Every bit of `want` channel by channel, contiguous, in the capture.
void expect_contains(const Bits& got, const Bits& want, size_t from = 0, size_t start = 0) {
  // The loop follows the channels of `want`, so a mono file must have its channel doubled by the
  // caller to check both outputs.
  for (size_t c = 0; c < want.size(); c++) {
    // The first 64 wanted bits locate the music; from there the match must reach the last bit, so
    // one dropped, repeated or changed bit shortens the run and fails.
    const size_t at = dsdsess::find_bits(got[c], want[c], from, start);
    ASSERT_NE(at, std::string::npos) << "channel " << c;
    EXPECT_EQ(dsdsess::equal_run(got[c], at, want[c], from), want[c].size() - from) << "channel " << c;
  }
}


}  // namespace

TEST(NativeDsd, CapturedBitsAreTheFilesBits) {
  struct Row {
    const char* name;
    bool dff;
    const char* dsdtype;
    int mult;
    int channels;
  } rows[] = {{"DSF on LSB DSD64", false, "lsb", 64, 2},  {"DSF on MSB DSD128", false, "msb", 128, 2},
              {"DFF on MSB DSD64", true, "msb", 64, 2},   {"DFF on LSB DSD128", true, "lsb", 128, 2},
              {"mono DSF on a stereo MSB device", false, "msb", 64, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Declared before the drivers, so the directory holding the capture outlives them.
    Files f;
    const std::string cap = f.file("cap.raw");
    Drivers d({virtual_driver("Native DAC", dac(r.dsdtype, cap))});
    // 60000 bytes are no multiple of the 1024-byte buffer, so the file ends inside a callback.
    Bits bits = dsdsess::random_bits(r.channels, 8 * 60000, 17 + r.mult);
    dsdfix::DsfOptions o;
    o.bitclock = static_cast<uint32_t>(r.mult) * 44100;
    dsdfix::DffOptions od;
    od.bitclock = o.bitclock;
    const std::string path = f.file(r.dff ? "a.dff" : "a.dsf");
    ASSERT_TRUE(dsdfix::write_file(path, r.dff ? dsdfix::make_dff(bits, od) : dsdfix::make_dsf(bits, o)));
    // With 0 the file's own rate is played: both the DSD64 and the DSD128 rows must come out
    // unconverted.
    Ziv_SetOutputDsdRate(0);
    ASSERT_EQ(Ziv_Open(path.c_str(), 0), 1);
    ASSERT_TRUE(dsdsess::wait_for(started_or_failed));
    ASSERT_FALSE(Ziv_OpenFailed());
    // Whole milliseconds, rounded down: 480000 bits last 170 ms at DSD64 and 85 ms at DSD128.
    EXPECT_EQ(Ziv_GetDurationMs(), 60000LL * 8 * 1000 / (r.mult * 44100));
    play_to_end();
    // The tail callbacks after the end must not push the position past the duration.
    EXPECT_EQ(Ziv_GetPositionMs(), Ziv_GetDurationMs());
    Ziv_Close();
    // The device has two channels even for the mono row, and its bit order, not the file's,
    // decides how the capture is unpacked.
    const Bits got = dsdsess::capture_bits(asio_fx::read_all(cap), 2, 1024, r.dsdtype[0] == 'l');
    if (r.channels == 1) bits.push_back(bits[0]);  // both outputs play the one channel
    expect_contains(got, bits);
  }
}

TEST(NativeDsd, SeekLandsOnTheFilesByteAndPlaysOnExactly) {
  Files f;
  const std::string cap = f.file("cap.raw");
  Drivers d({virtual_driver("Native DAC", dac("lsb", cap))});
  const Bits bits = dsdsess::random_bits(2, 2822400, 4);  // one second of DSD64
  const std::string path = f.dsf("a.dsf", bits);
  ASSERT_EQ(Ziv_Open(path.c_str(), 0), 1);
  ASSERT_TRUE(dsdsess::wait_for(started_or_failed));
  // 60 callbacks take 61440 bytes per channel, about 174 ms, so the seek to 500 ms jumps forward
  // over music that has not been played.
  ASSERT_EQ(asio_fx::virtual_step(60), 60);
  Ziv_SeekToMs(500);
  ASSERT_EQ(asio_fx::virtual_step(1), 1);
  // The first callback after the seek already counts as music: 1024 bytes last 2.9 ms, rounded
  // down to 2, so the position reads 502.
  EXPECT_EQ(Ziv_GetPositionMs(), 500 + 1024 * 8000 / 2822400);
  play_to_end();
  // The session has ended by now, so the seek must also clear the end state, not just move the
  // position.
  Ziv_SeekToMs(-100);  // before the start: the start
  ASSERT_EQ(asio_fx::virtual_step(1), 1);
  EXPECT_FALSE(Ziv_IsEOF());
  // One callback from the start is 2.9 ms, hence the limit of 3.
  EXPECT_LE(Ziv_GetPositionMs(), 3);
  Ziv_SeekToMs(5000);  // past the end: the end
  ASSERT_EQ(asio_fx::virtual_step(2), 2);
  EXPECT_TRUE(Ziv_IsEOF());
  Ziv_Close();
  const Bits got = dsdsess::capture_bits(asio_fx::read_all(cap), 2, 1024, true);
  // 60 callbacks in: the bits from byte 500 * 2822400 / 8000 on follow.
  expect_contains(got, bits, 8 * 176400, 60 * 8192);
}

TEST(NativeDsd, TrackChangeIsGaplessAndBitExact) {
  Files f;
  const std::string cap = f.file("cap.raw");
  Drivers d({virtual_driver("Native DAC", dac("msb", cap))});
  // Different lengths and seeds keep the two tracks apart in the capture. One is stored LSB first
  // and the other MSB first, so the bit order must change with the file while the driver runs on.
  const Bits a = dsdsess::random_bits(2, 8 * 50000, 1), b = dsdsess::random_bits(2, 8 * 70000, 2);
  const std::string pa = f.dsf("a.dsf", a), pb = f.dff("b.dff", b);
  ASSERT_EQ(Ziv_Open(pa.c_str(), 0), 1);
  // Nothing was open before, so this open has to start the driver.
  EXPECT_EQ(Ziv_LastOpenWasHotSwitch(), 0);
  ASSERT_TRUE(dsdsess::wait_for(started_or_failed));
  play_to_end(0);
  // The next track at the same rate: the driver keeps running.
  ASSERT_EQ(Ziv_Open(pb.c_str(), 0), 1);
  EXPECT_EQ(Ziv_LastOpenWasHotSwitch(), 1);
  // The worker swaps the file: the position starts again at 0.
  ASSERT_TRUE(dsdsess::wait_for([] { return !Ziv_IsEOF() && Ziv_GetPositionMs() == 0; }));
  play_to_end();
  Ziv_Close();
  const Bits got = dsdsess::capture_bits(asio_fx::read_all(cap), 2, 1024, false);
  expect_contains(got, a);
  expect_contains(got, b);
  // Between the two, only the idle and lead-in patterns.
  const size_t end_a = dsdsess::find_bits(got[0], a[0], 0) + a[0].size();
  // The search covers the whole capture; the check below then confirms that the second track
  // begins after the first one ends.
  const size_t start_b = dsdsess::find_bits(got[0], b[0], 0);
  ASSERT_LT(end_a, start_b);
  // The gap must be whole bytes, or the bytes rebuilt below would not line up with those the
  // device was given.
  ASSERT_EQ((start_b - end_a) % 8, 0u);
  // Only channel 0 is examined. Its bits are put together most significant first, matching the MSB
  // capture: 0,1,1,0,1,0,0,1 becomes 0x69.
  for (size_t p = end_a; p < start_b; p += 8) {
    uint8_t v = 0;
    for (int k = 0; k < 8; k++) v = static_cast<uint8_t>(v << 1 | got[0][p + static_cast<size_t>(k)]);
    ASSERT_TRUE(v == 0x69 || v == 0x96) << "byte " << (p - end_a) / 8 << " = " << static_cast<int>(v);
  }
}

TEST(NativeDsd, PausePlaysTheIdlePatternAndHoldsThePosition) {
  Files f;
  const std::string cap = f.file("cap.raw");
  Drivers d({virtual_driver("Native DAC", dac("msb", cap))});
  const std::string path = f.dsf("a.dsf", dsdsess::random_bits(2, 8 * 200000, 8));
  ASSERT_EQ(Ziv_Open(path.c_str(), 0), 1);
  ASSERT_TRUE(dsdsess::wait_for(started_or_failed));
  // 30 callbacks use at most 30720 of the 200000 bytes, so the position later stands still because
  // of the pause and not because the file has ended.
  ASSERT_EQ(asio_fx::virtual_step(30), 30);
  Ziv_Pause();
  EXPECT_EQ(Ziv_IsPlaying(), 0);
  const int64_t pos = Ziv_GetPositionMs();
  ASSERT_EQ(asio_fx::virtual_step(10), 10);
  EXPECT_EQ(Ziv_GetPositionMs(), pos);
  Ziv_Close();
  const std::vector<uint8_t> raw = asio_fx::read_all(cap);
  // 30 playing and 10 paused callbacks, each with two halves of 1024 bytes.
  ASSERT_GE(raw.size(), 40u * 2048);
  // The last ten callbacks are all those after the pause, so idle must fill both channels from the
  // very first paused buffer.
  for (size_t i = raw.size() - 10 * 2048; i < raw.size(); i++) ASSERT_EQ(raw[i], 0x69) << i;
}

TEST(NativeDsd, BrokenFilesFailTheSessionWithoutSound) {
  Files f;
  const std::string cap = f.file("cap.raw");
  Drivers d({virtual_driver("Native DAC", dac("msb", cap))});
  const Bits b = dsdsess::random_bits(2, 8 * 4096, 3);
  dsdfix::DffOptions dst;
  dst.dst_chunk = true;
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> rows = {
      {"nine.dsf", dsdfix::dsf_with(b, [](dsdfix::DsfOptions& o) { o.channels_field = 9; })},
      {"block0.dsf", dsdfix::dsf_with(b, [](dsdfix::DsfOptions& o) { o.block_field = 0; })},
      {"rate0.dff", dsdfix::dff_with(b, [](dsdfix::DffOptions& o) { o.bitclock = 0; })},
      {"past.dff", dsdfix::dff_with(b, [](dsdfix::DffOptions& o) { o.sound_size_delta = 1 << 24; })},
      {"dst.dff", dsdfix::make_dff(b, dst)},
      {"empty.dsf", {}},
  };
  // The rows share one driver, so each failed session must also leave the player ready for the
  // next open.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.first);
    const std::string p = f.file(r.first);
    ASSERT_TRUE(dsdfix::write_file(p, r.second));
    // Even an empty file is accepted at this point; the failure shows only in Ziv_OpenFailed once
    // the worker has read the header.
    ASSERT_EQ(Ziv_Open(p.c_str(), 0), 1);  // the worker finds out
    ASSERT_TRUE(dsdsess::wait_for(started_or_failed));
    EXPECT_TRUE(Ziv_OpenFailed());
    EXPECT_FALSE(Ziv_IsStarted());
    Ziv_Close();
  }
  EXPECT_TRUE(asio_fx::read_all(cap).empty());
  // A bad driver index or an empty path, unlike a broken file, is refused by the call itself.
  EXPECT_EQ(Ziv_Open(f.file("a.dsf").c_str(), 5), 0);  // no such driver
  EXPECT_EQ(Ziv_Open("", 0), 0);
}

TEST(NativeDsd, DriversThatCannotPlayDsdFailTheSession) {
  // A child process runs the sessions so that a crash from the faulty driver cannot take the test
  // program down. Results travel back as text lines, which the parent compares.
  asio_fx::ChildResult r = asio_fx::in_child([](int fd) {
    Files f;
    const std::string path = f.dsf("a.dsf", dsdsess::random_bits(2, 8 * 8192, 5));
    struct Row {
      const char* name;
      asio_fx::Driver driver;
    } rows[] = {{"fault in start", asio_fx::faulty_driver("Faulty", "dsd=64\nspeed=manual\nfault=start\n")},
                {"no DSD sample type", virtual_driver("PCM only", "speed=manual\n")}};
    for (const Row& row : rows) {
      Drivers d({row.driver});
      Ziv_Open(path.c_str(), 0);
      dsdsess::wait_for([] { return Ziv_OpenFailed() || Ziv_IsStarted(); });
      // Anything but a reported failure, a timeout included, prints "played" and so fails the
      // comparison.
      asio_fx::put(fd, std::string(row.name) + (Ziv_OpenFailed() ? ": failed\n" : ": played\n"));
      Ziv_Close();
    }
    return 0;
  });
  ASSERT_FALSE(r.signaled) << r.out;
  asio_fx::expect_lines(r, {"fault in start: failed\n", "no DSD sample type: failed\n"});
}

// The lists are in order of trial: dpref, the powers of two in range from high to low, ppref, then
// dmin. Sizes are rounded up to a multiple of 8 and duplicates appear once. In the third row 1500
// becomes 1504, the powers run from 2048 to 128, 700 becomes 704 and 100 becomes 104. When the d
// values are all 0, the p range applies; in the second row ppref 512 is left out because it lies
// below 1000.
TEST(NativeDsd, BufferSizeCandidates) {
  struct Row {
    long dmin, dmax, dpref, pmin, pmax, ppref;
    std::vector<long> want;
  } rows[] = {
      {0, 0, 0, 64, 4096, 512, {4096, 2048, 1024, 512, 256, 128, 64}},
      {1000, 5000, 2000, 64, 4096, 512, {2000, 4096, 2048, 1024, 1000}},
      {100, 3000, 1500, 64, 4096, 700, {1504, 2048, 1024, 512, 256, 128, 704, 104}},
      {0, 0, 0, 64, 4096, 500, {4096, 2048, 1024, 512, 256, 128, 64, 504}},
  };
  for (const Row& r : rows) {
    long out[24];
    const int n = ziv_buffer_candidates(r.dmin, r.dmax, r.dpref, r.pmin, r.pmax, r.ppref, out);
    EXPECT_EQ(std::vector<long>(out, out + n), r.want);
  }
}

// DSD64 to DSD128 on a buffer of an odd number of bytes: each fill needs
// half a byte of input more than a whole number; carried, not padded.
TEST(NativeDsd, UpConversionCarriesItsInputSoNoIdleByteLandsInTheMusic) {
  Files f;
  const std::string cap = f.file("cap.raw");
  Drivers d({virtual_driver("Native DAC", "dsd=64:128\ndsdtype=lsb\nspeed=manual\ndsdbuffer=1024:65536:8200:8\nfile=" +
                                              cap + "\n")});
  const std::string path = f.dsf("tone.dsf", dsdsess::tone_bits(64, 2, 2822400 / 2));
  Ziv_SetOutputDsdRate(128);
  ASSERT_EQ(Ziv_Open(path.c_str(), 0), 1);
  ASSERT_TRUE(dsdsess::wait_for(started_or_failed));
  ASSERT_FALSE(Ziv_OpenFailed());
  EXPECT_EQ(Ziv_GetDurationMs(), 500);
  // 200 callbacks of 1025 bytes take 205000 of the 352800 bytes that 500 ms fill at DSD128. The
  // file does not end, so no idle bytes after the music enter the count.
  ASSERT_EQ(asio_fx::virtual_step(200), 200);
  Ziv_Close();
  // The rate setting outlasts the session, so it is put back for the tests that follow.
  Ziv_SetOutputDsdRate(0);
  const std::vector<uint8_t> raw = asio_fx::read_all(cap);
  const size_t N = 1025;
  // Padding would show at the end of a fill, so only the last byte of the first channel's half is
  // looked at.
  int idle_ends = 0, fills = 0;
  // Past the lead-in (50 ms of DSD128: 35280 bytes, 35 fills).
  for (size_t cb = 40; (cb + 1) * 2 * N <= raw.size(); cb++, fills++)
    if (raw[cb * 2 * N + N - 1] == 0x69) idle_ends++;
  ASSERT_GT(fills, 100);
  // Music can contain 0x69 by chance, so a few are allowed: of 160 fills, fewer than 16.
  EXPECT_LT(idle_ends, fills / 10) << idle_ends << " of " << fills << " fills end on an idle byte";
}

TEST(NativeDsd, ANewOpenWaitsForTheOldWorkerAndTheDriverIsTheOneNamed) {
  Files f;
  const std::string path = f.dsf("a.dsf", dsdsess::random_bits(2, 8 * 8192, 5));
  {
    Drivers d({asio_fx::faulty_driver("Slow", "dsd=64\nspeed=manual\nhang=init:600\n")});
    // 50 ms is far shorter than the 600 ms the driver spends in init, so the Close below gives up
    // waiting while the worker is still alive.
    Ziv_SetTimeouts(50, -1);
    ASSERT_EQ(Ziv_Open(path.c_str(), 0), 1);
    Ziv_Close();  // the worker is inside init: kept
    // Refused as long as the old worker lives, so two workers never share the player.
    EXPECT_EQ(Ziv_Open(path.c_str(), 0), 0);
    // With the longer limit the next Close can wait for the worker to end, before the driver list
    // it uses goes out of scope.
    Ziv_SetTimeouts(8000, -1);
    Ziv_Close();
  }
  const std::string cap_a = f.file("a.raw"), cap_b = f.file("b.raw");
  Drivers d({virtual_driver("A", dac("msb", cap_a)), virtual_driver("B", dac("msb", cap_b))});
  ASSERT_EQ(Ziv_Open(path.c_str(), 1), 1);
  // The list changes under the session: it stays on the driver it was given.
  asio_fx::write_text(d.cat.player.file(kAsioCatalogueFileName),
                      asio_fx::sections({virtual_driver("B", dac("msb", cap_b)), virtual_driver("A", dac("msb", cap_a))}));
  AsioDriverInfo info[4];
  // After this enumeration index 1 means A. The session opened with index 1 must still play on B,
  // so it may not look the index up again.
  AsioOutput_EnumerateDrivers(info, 4);
  ASSERT_TRUE(dsdsess::wait_for(started_or_failed));
  ASSERT_EQ(asio_fx::virtual_step(3), 3);
  Ziv_Close();
  EXPECT_TRUE(asio_fx::read_all(cap_a).empty());
  // Three callbacks of two 1024-byte halves: all the sound went to B.
  EXPECT_EQ(asio_fx::read_all(cap_b).size(), 3u * 2 * 1024);
}

TEST(ZivThread, OpenAndCloseWhileTheCallbackIsBusy) {
  const char* env = std::getenv("SONAVEIL_TEST_ROUNDS");
  // Without the variable there are 1000 rounds; text that is not a number gives 0 rounds, and the
  // test then passes without opening anything.
  const int rounds = env ? std::atoi(env) : 1000;
  Files f;
  Drivers d({virtual_driver("Free DAC", "dsd=64\nspeed=free\ndsdbuffer=1024:65536:1024:8\n")});
  const std::string path = f.dsf("a.dsf", dsdsess::random_bits(2, 8 * 20000, 9));
  Ziv_SetTimeouts(8000, 0);
  int started = 0;
  for (int i = 0; i < rounds; i++) {
    ASSERT_EQ(Ziv_Open(path.c_str(), 0), 1);
    // Odd rounds wait for the start, while even rounds close at once and can catch the worker at
    // any stage of opening.
    if (i % 2) {
      ASSERT_TRUE(dsdsess::wait_for(started_or_failed));
    }
    started += Ziv_IsStarted();
    // Every sixth round seeks without having waited, so the seek may reach a session that has not
    // started yet.
    if (i % 3 == 0) Ziv_SeekToMs(10);
    Ziv_Close();
    ASSERT_FALSE(Ziv_OpenFailed());
  }
  // The timeouts are shared by all sessions, so the 0 used above must not carry over into later
  // tests.
  Ziv_SetTimeouts(8000, 80);
  // The odd rounds alone make rounds / 2 starts, 500 of 1000; even rounds add to that only when
  // the worker was quick enough.
  EXPECT_GE(started, rounds / 2);
}
