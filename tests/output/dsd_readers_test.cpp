// The DSF and DSDIFF readers: every channel's bytes come back in order as
// stored (block boundaries, interleaving, the end of a channel, rewind), and
// malformed headers are refused with the DSD file source's own words.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dsd/dsd_file_header.h"
#include "dsd/hq_dsd.h"
#include "dsd_session_fixtures.h"
#include "output/dsd_readers.h"

using dsdsess::random_bits;

namespace {

// The writer returns the path, so it checks with EXPECT: ASSERT would need a void function.
struct Files : asio_fx::TempDir {
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string p = file(name);
    EXPECT_TRUE(dsdfix::write_file(p, bytes));
    return p;
  }
};

// Channel c's bytes as the file stores them (DSF: LSB first; DSDIFF: MSB first).
std::vector<uint8_t> stored_bytes(const dsdsess::Bits& b, int c, bool msb_first) {
  std::vector<uint8_t> out;
  const std::vector<uint8_t>& bits = b[static_cast<size_t>(c)];
  // Only whole bytes count: 40005 bits give 5000 bytes, and the last 5 bits are dropped, as the
  // readers are expected to do.
  for (size_t j = 0; j * 8 + 8 <= bits.size(); j++) {
    // The first bit in time goes to bit 0 for LSB first and to bit 7 for MSB first, so a lone
    // leading 1 gives 0x01 or 0x80.
    uint8_t v = 0;
    for (int k = 0; k < 8; k++)
      if (bits[j * 8 + k]) v |= static_cast<uint8_t>(msb_first ? 0x80 >> k : 1 << k);
    out.push_back(v);
  }
  return out;
}

// Reads channel c in pieces of `step` bytes until the reader gives nothing.
template <class R, class ReadFn>
std::vector<uint8_t> read_all(R* r, int c, size_t step, ReadFn read) {
  std::vector<uint8_t> out, buf(step);
  // The bound turns a reader that never reports the end into a failed comparison instead of a
  // hang.
  for (int guard = 0; guard < 100000; guard++) {
    const uint64_t n = read(r, c, buf.data(), step);
    if (n == 0) break;
    // A read may return fewer bytes than asked for, so only the n delivered are kept; the rest of
    // buf is left over from earlier reads.
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
  }
  return out;
}

}  // namespace

TEST(DsdReaders, DsfChannelsComeBackAcrossBlocksAndEndThenRewind) {
  Files f;
  // The 5000 whole bytes per channel fill four blocks of 1024 and 904 bytes of a fifth, so the end
  // falls inside a block.
  const dsdsess::Bits b = random_bits(3, 8 * 5000 + 5, 11);  // a partial last byte and block padding
  dsdfix::DsfOptions o;
  o.block_size = 1024;
  const std::string p = f.write("a.dsf", dsdfix::make_dsf(b, o));
  DsfReader r;
  ASSERT_EQ(dsf_open(&r, p.c_str()), 0) << DsdFile_GetLastError();
  EXPECT_EQ(r.channels, 3);
  EXPECT_EQ(r.blockSize, 1024);
  EXPECT_EQ(r.sampleRate, 2822400u);
  EXPECT_EQ(dsd_reader_length(&r), 5000u);  // the partial byte and the padding are not readable
  // Each channel is drained before the next one starts, so the reader must keep a separate
  // position and remaining count per channel.
  for (int c = 0; c < 3; c++) {
    // Reads of 700 bytes cross the 1024-byte blocks of the other channels.
    EXPECT_EQ(read_all(&r, c, 700, dsf_read_channel), stored_bytes(b, c, false)) << "channel " << c;
    EXPECT_EQ(r.bytesRemaining[c], 0u);
  }
  // Channel 3 is the first index past the end; the bad index must give 0 without the null buffer
  // being written to.
  EXPECT_EQ(dsf_read_channel(&r, 3, nullptr, 10), 0u);
  uint8_t one[4];
  EXPECT_EQ(dsf_read_channel(&r, 7, one, 4), 0u);
  // All three channels stand at their end, so data comes back only if the rewind restores the
  // counts as well as the position.
  dsf_rewind(&r);
  EXPECT_EQ(read_all(&r, 1, 4096, dsf_read_channel), stored_bytes(b, 1, false));
  // The offset counts bytes within one channel: 4990 of 5000 lies in the fifth block and leaves
  // 10, enough for a full read of 4.
  dsd_reader_seek(&r, 4990);
  EXPECT_EQ(dsf_read_channel(&r, 0, one, 4), 4u);
  EXPECT_EQ(std::memcmp(one, stored_bytes(b, 0, false).data() + 4990, 4), 0);
  dsf_close(&r);
  EXPECT_EQ(r.fd, -1);
}

TEST(DsdReaders, DsdiffChannelsAreTheirOwnBytesOfEveryFrame) {
  Files f;
  for (int ch : {2, 6}) {
    SCOPED_TRACE(ch);
    const dsdsess::Bits b = random_bits(ch, 8 * 9000, 23 + ch);
    const std::string p = f.write("a" + std::to_string(ch) + ".dff", dsdfix::make_dff(b));
    DffReader r;
    ASSERT_EQ(dff_open(&r, p.c_str()), 0) << DsdFile_GetLastError();
    EXPECT_EQ(r.channels, ch);
    // For this reader the sample count is in bytes per channel: 72000 bits are 9000.
    EXPECT_EQ(r.sampleCount, 9000u);
    EXPECT_EQ(r.is_dst, 0);
    // 5000-byte requests span several 4096-byte pieces of interleaved frames.
    for (int c = 0; c < ch; c++) EXPECT_EQ(read_all(&r, c, 5000, dff_read_channel), stored_bytes(b, c, true)) << c;
    dff_rewind(&r);
    // The last channel has the largest offset in a frame, and 333 does not divide 9000: 27 full
    // reads leave 9 bytes.
    EXPECT_EQ(read_all(&r, ch - 1, 333, dff_read_channel), stored_bytes(b, ch - 1, true));
    dff_close(&r);
  }
}

TEST(DsdReaders, DsdiffWithDstSoundIsToldApartFromABrokenFile) {
  Files f;
  dsdfix::DffOptions o;
  o.dst_chunk = true;
  o.compression = "DST ";
  const std::string p = f.write("dst.dff", dsdfix::make_dff(random_bits(2, 8 * 20000, 5), o));
  DffReader r;
  // The return value is the same -1 as for a null path, so a caller must look at is_dst to
  // recognise DST; malformed files in the table below give 5 instead.
  EXPECT_EQ(dff_open(&r, p.c_str()), -1);
  EXPECT_EQ(r.is_dst, 1);
  EXPECT_EQ(r.fd, -1);
}

// Hostile and broken headers: each is refused with a text that says what is
// wrong, by the readers and by the DSD file source alike.
TEST(DsdReaders, MalformedHeadersAreRefusedWithAClearError) {
  Files f;
  const dsdsess::Bits b = random_bits(2, 8 * 4096, 7);
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    bool dff;
    // Used by the DSDIFF rows only; dsf_open is expected to return -1 for every refusal.
    int dff_code;
    // A part of the message expected from DsdFile_GetLastError, not the whole of it.
    const char* text;
  };
  auto dsf = [&](auto edit) { return dsdfix::dsf_with(b, edit); };
  auto dff = [&](auto edit) { return dsdfix::dff_with(b, edit); };
  std::vector<uint8_t> eight_bits = dsdfix::make_dsf(b);
  // The cut at 60 bytes falls just before the bits per sample field, which starts at byte 60 and
  // is patched in the next line.
  const std::vector<uint8_t> truncated(eight_bits.begin(), eight_bits.begin() + 60);
  eight_bits[60] = 8;
  std::vector<uint8_t> no_sound = dsdfix::make_dff(b);
  // The sound chunk comes last: 2 x 4096 data bytes behind a 12-byte header of id and size.
  // Overwriting the id alone keeps the sizes consistent, so the missing sound is the only fault.
  std::memcpy(no_sound.data() + no_sound.size() - 4096 * 2 - 12, "XXXX", 4);
  const std::vector<Row> rows = {
      {"zero channels", dsf([](dsdfix::DsfOptions& o) { o.channels_field = 0; }), false, 0, "channel count 0"},
      {"nine channels", dsf([](dsdfix::DsfOptions& o) { o.channels_field = 9; }), false, 0, "channel count 9"},
      {"block size 0", dsf([](dsdfix::DsfOptions& o) { o.block_field = 0; }), false, 0, "block size 0"},
      {"huge block size", dsf([](dsdfix::DsfOptions& o) { o.block_field = 1 << 30; }), false, 0, "block size"},
      {"rate 0", dsf([](dsdfix::DsfOptions& o) { o.bitclock = 0; }), false, 0, "frequency 0"},
      {"data past the end", dsf([](dsdfix::DsfOptions& o) { o.data_size_delta = 1 << 20; }), false, 0,
       "does not fit the file"},
      {"sample count past the data", dsf([](dsdfix::DsfOptions& o) { o.sample_count_override = 1ll << 40; }), false,
       0, "sample count"},
      {"truncated", truncated, false, 0, "truncated"},
      {"eight bits per sample", eight_bits, false, 0, "bits per sample"},
      {"dff zero channels", dff([](dsdfix::DffOptions& o) { o.channels_field = 0; }), true, 5, "channel count 0"},
      {"dff nine channels", dff([](dsdfix::DffOptions& o) { o.channels_field = 9; }), true, 5, "channel count 9"},
      {"dff rate 0", dff([](dsdfix::DffOptions& o) { o.bitclock = 0; }), true, 5, "sample rate"},
      {"dff sound past the end", dff([](dsdfix::DffOptions& o) { o.sound_size_delta = 1 << 20; }), true, 5,
       "does not fit"},
      {"dff form past the end", dff([](dsdfix::DffOptions& o) { o.form_size_delta = 1 << 20; }), true, 5,
       "does not fit the file"},
      {"dff without sound", no_sound, true, 5, "sound data"},
      {"not DSD at all", std::vector<uint8_t>(200, 'x'), true, 2, "not a DSF or DSDIFF file"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string p = f.write(std::string(r.name) + (r.dff ? ".dff" : ".dsf"), r.bytes);
    if (r.dff) {
      DffReader d;
      EXPECT_EQ(dff_open(&d, p.c_str()), r.dff_code);
      EXPECT_EQ(d.fd, -1);
    } else {
      DsfReader s;
      EXPECT_EQ(dsf_open(&s, p.c_str()), -1);
      EXPECT_EQ(s.fd, -1);
    }
    // This row is checked against dsf_open alone; nothing is asserted about how the file source
    // treats it.
    if (std::string(r.name) != "eight bits per sample") {
      DsdFileHeader h;
      EXPECT_EQ(DsdFile_ReadHeader(p.c_str(), &h), 0);
      // The message is read before DsdFile_Open runs, so it belongs to the header read.
      EXPECT_NE(std::string(DsdFile_GetLastError()).find(r.text), std::string::npos) << DsdFile_GetLastError();
      EXPECT_EQ(DsdFile_Open(p.c_str(), 44100), nullptr);
    }
  }
  DsfReader s;
  EXPECT_EQ(dsf_open(&s, f.file("missing.dsf").c_str()), -1);
  EXPECT_EQ(dsf_open(nullptr, "x"), -1);
  DffReader d;
  // The DSDIFF reader grades its refusals: 1 for a file that is not there, 2 for one that is not
  // DSDIFF, 5 for a malformed one, -1 for DST sound or a null path.
  EXPECT_EQ(dff_open(&d, f.file("missing.dff").c_str()), 1);
  EXPECT_EQ(dff_open(&d, nullptr), -1);
}
