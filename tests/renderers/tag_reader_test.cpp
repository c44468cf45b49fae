// Text normalisation, embedded covers of FLAC and MP3 files, the cover file
// beside a track, and the MP3 and WAV tag readers, on generated files.
#include "renderers/tag_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "renderers/artwork_search.h"
#include "support/hostile_pictures.h"
#include "support/temp_files.h"

namespace {

using Bytes = std::string;

// The length goes in separately because UTF-16 input holds NUL bytes that would end a C string
// early.
std::string norm(const Bytes& in, size_t cap = 256) {
  std::string out(cap, '\0');
  std::strcpy(&out[0], "untouched");
  normalize_text_bytes_to_utf8(reinterpret_cast<const unsigned char*>(in.data()), in.size(), &out[0], cap);
  // c_str() ends the result at the first NUL; returning out itself would keep all cap bytes and
  // never equal a shorter literal.
  return out.c_str();
}

// FLAC picture fields and ID3v2.3 frame sizes put the high byte first: be32(10) is 00 00 00 0A.
Bytes be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
Bytes be24(uint32_t v) { return {char(v >> 16), char(v >> 8), char(v)}; }
// RIFF chunk sizes put the low byte first: le32(5) is 05 00 00 00.
Bytes le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
// ID3v2 sizes carry 7 bits per byte, so the top bit stays clear: 200 = 1 * 128 + 72 becomes 00 00
// 01 48. Values from 2^28 on would lose their high bits.
Bytes synchsafe(uint32_t v) { return {char(v >> 21 & 0x7F), char(v >> 14 & 0x7F), char(v >> 7 & 0x7F), char(v & 0x7F)}; }

// The temporary stream closes at the end of the statement, so the bytes are in the file before a
// reader opens it. An existing file is replaced, which the cover.jpg steps rely on.
void write(const std::string& path, const Bytes& b) { std::ofstream(path, std::ios::binary) << b; }

// What a reader handed out, released as its contract says.
std::string take(unsigned char* p, int size) {
  // The size is used only with a picture. "(null)" keeps a missing cover apart from an empty one,
  // and the copy must be made before the release below.
  std::string s = p ? std::string(reinterpret_cast<char*>(p), (size_t)size) : std::string("(null)");
  Itunes_FreeArtwork(p);
  return s;
}

// size starts at -1, so the check proves that a failed extraction sets it to 0 and does not just
// leave it alone.
std::string cover_of(const std::string& path) {
  int size = -1;
  unsigned char* p = ExtractLocalCover(path.c_str(), &size);
  if (!p) {
    EXPECT_EQ(size, 0) << path;
  }
  return take(p, size);
}

std::string scan(const std::string& track, int* size) {
  unsigned char* p = ScanDirForCoverImage(track.c_str(), size);
  return take(p, *size);
}

// `claimed` is written as the data length independently of data, so a test can make the two
// disagree while the block length stays true. The header byte joins the last-block flag 0x80 with
// type 6, giving 0x86 for a final picture block.
Bytes flac_picture_block(const Bytes& data, uint32_t claimed, bool last) {
  // With the 13-byte test picture the body is 32 bytes of numbers, 10 of MIME type, 4 of
  // description and 13 of data: 59 in all.
  Bytes b = be32(3) + be32(10) + "image/jpeg" + be32(4) + "desc" + be32(1) + be32(1) + be32(24) + be32(0) +
            be32(claimed) + data;
  return Bytes(1, char((last ? 0x80 : 0) | 6)) + be24((uint32_t)b.size()) + b;
}

// STREAMINFO comes first and without the last-block flag, so a reader has to step over its 34
// bytes to reach the picture.
Bytes flac_with(const Bytes& picture_block) {
  Bytes streaminfo(34, '\x01');
  return "fLaC" + Bytes(1, '\0') + be24(34) + streaminfo + picture_block;
}

// An ID3v2 tag of `version` around `frames`.
Bytes id3(int version, const Bytes& frames) {
  // The size leaves out the 10-byte tag header and is synchsafe in each version, unlike the frame
  // sizes.
  return "ID3" + Bytes{char(version), 0, 0} + synchsafe((uint32_t)frames.size()) + frames;
}

// Version 2.2 has a 6-byte frame header: three letters and a 24-bit size. Later ones have 10
// bytes, with two flag bytes at the end. A body of 200 bytes is sized 00 00 00 C8 in 2.3 but 00 00
// 01 48 in 2.4, so the version must match the one given to id3().
Bytes frame(int version, const char* id, const Bytes& body) {
  if (version == 2) return Bytes(id, 3) + be24((uint32_t)body.size()) + body;
  return Bytes(id, 4) + (version == 4 ? synchsafe((uint32_t)body.size()) : be32((uint32_t)body.size())) +
         Bytes(2, '\0') + body;
}

}  // namespace

TEST(TagReader, NormalisationToUtf8) {
  // The explicit length keeps the zero bytes; built from the bare literal, the string would stop
  // at the first of them.
  const Bytes utf16be_ab("\xFE\xFF\x00\x41\x00\x42", 6);
  const Bytes utf16le_ab_blank("\xFF\xFE\x41\x00\x42\x00\x20\x00", 8);  // the blank unit, not its byte
  const Bytes utf16le_cut("\xFF\xFE\x41\x00\x42", 5);                   // half a unit at the end
  struct Case {
    Bytes in;
    // Room in the output, terminator included. With 4, three bytes are usable: one two-byte
    // character fits and half of the next is dropped. With 6, two characters fit.
    size_t cap;
    const char* out;
  } const cases[] = {
      {"Beyonc\xC3\xA9", 256, "Beyonc\xC3\xA9"},
      {"Beyonc\xE9", 256, "Beyonc\xC3\xA9"},             // Windows-1252
      {"\x80 \x93q\x94", 256, "\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D"},
      {utf16be_ab, 256, "AB"},
      {utf16le_ab_blank, 256, "AB"},
      {utf16le_cut, 256, "A"},
      {"Title\r\n", 256, "Title"},
      {Bytes("Title\0\0", 7), 256, "Title"},
      {" \t\r\n ", 256, "untouched"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 4, "\xC3\xA9"},       // whole characters only
      {"\xE9\xE9\xE9", 6, "\xC3\xA9\xC3\xA9"},
      {"\xED\xA0\x80", 256, "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},  // a surrogate in UTF-8 form is no UTF-8
      {"abc", 2, "a"},
  };
  // Blank-only input is expected to leave the buffer as it was, hence "untouched" in the table.
  for (const Case& c : cases) EXPECT_EQ(norm(c.in, c.cap), c.out) << c.in;

  // Starts as "x", so the empty result shows that null input clears the buffer.
  char out[16] = "x";
  NormalizeTextToUtf8(nullptr, out, sizeof out);
  EXPECT_STREQ(out, "");
  NormalizeTextToUtf8("caf\xE9", out, sizeof out);
  EXPECT_STREQ(out, "caf\xC3\xA9");
  // A capacity of 1 has room for the terminator alone.
  NormalizeTextToUtf8("abc", out, 1);
  EXPECT_STREQ(out, "");

  char tag[kTagTextCap];
  // The encoding is an argument and not part of the payload. Encoding 2 is big-endian UTF-16
  // without a mark: 00 4F, 00 6B, 20 AC are O, k and the euro sign. Encoding 0 has one byte per
  // character.
  decode_id3_text_payload(2, reinterpret_cast<const unsigned char*>("\x00\x4F\x00\x6B\x20\xAC"), 6, tag);
  EXPECT_STREQ(tag, "Ok\xE2\x82\xAC");
  decode_id3_text_payload(0, reinterpret_cast<const unsigned char*>("Ni\xF1o"), 4, tag);
  EXPECT_STREQ(tag, "Ni\xC3\xB1o");
}

TEST(TagReader, FlacPictureBlock) {
  testfiles::TempDir dir("tags");
  const Bytes jpeg("\xFF\xD8\xFF\xE0picture\xFF\xD9", 13);
  write(dir.file("a.FLAC"), flac_with(flac_picture_block(jpeg, (uint32_t)jpeg.size(), true)));
  // The upper-case extension must be recognised too.
  EXPECT_EQ(cover_of(dir.file("a.FLAC")), jpeg);
  // A data length beyond the block gives nothing, not a partial copy.
  write(dir.file("b.flac"), flac_with(flac_picture_block(jpeg, (uint32_t)jpeg.size() + 1, true)));
  EXPECT_EQ(cover_of(dir.file("b.flac")), "(null)");
  // A claimed length of 0 yields no cover, although picture bytes follow.
  write(dir.file("c.flac"), flac_with(flac_picture_block(jpeg, 0, true)));
  EXPECT_EQ(cover_of(dir.file("c.flac")), "(null)");
  // No picture block, a file that is no FLAC, a cut file.
  write(dir.file("d.flac"), "fLaC" + Bytes(1, '\x80') + be24(34) + Bytes(34, '\0'));
  EXPECT_EQ(cover_of(dir.file("d.flac")), "(null)");
  write(dir.file("e.flac"), "RIFF....");
  EXPECT_EQ(cover_of(dir.file("e.flac")), "(null)");
  Bytes whole = flac_with(flac_picture_block(jpeg, (uint32_t)jpeg.size(), true));
  // The block header still states the full length, so the picture now runs 4 bytes past the end of
  // the file.
  write(dir.file("f.flac"), whole.substr(0, whole.size() - 4));
  EXPECT_EQ(cover_of(dir.file("f.flac")), "(null)");
  // The extension is the text after the last dot.
  write(dir.file("a.mp3.bak"), whole);
  // The content is the complete FLAC that worked above, so only the name can be the reason for the
  // refusal.
  EXPECT_EQ(cover_of(dir.file("a.mp3.bak")), "(null)");
  EXPECT_EQ(cover_of(dir.file("missing.flac")), "(null)");
}

// The UTF-16 case checks where the description ends. After the mark come 64 00 00 00: the letter
// d, then a two-byte terminator. A search for two zeros at any offset would stop one byte early
// and leave a stray 00 before the picture.
TEST(TagReader, Mp3PictureFrames) {
  testfiles::TempDir dir("tags");
  const Bytes png("\x89PNG\r\n\x1A\npixels", 14);
  // Put before the picture in the v2.3 case, so the reader has to skip a frame to find it.
  const Bytes text = frame(3, "TIT2", Bytes(1, '\0') + "Song");
  struct Case {
    const char* what;
    Bytes file;
    const char* cover;  // NULL: none
  } const cases[] = {
      {"v2.3, Latin-1 description", id3(3, text + frame(3, "APIC", Bytes(1, 0) + "image/png" + Bytes(1, 0) +
                                                                   Bytes(1, 3) + "desc" + Bytes(1, 0) + png)),
       "png"},
      {"v2.4, UTF-16 description",
       id3(4, frame(4, "APIC", Bytes(1, 1) + "image/png" + Bytes(1, 0) + Bytes(1, 3) +
                                   Bytes("\xFF\xFE\x64\x00\x00\x00", 6) + png)),
       "png"},
      {"v2.2 PIC frame", id3(2, frame(2, "TT2", Bytes(1, 0) + "Song") +
                                    frame(2, "PIC", Bytes(1, 0) + "PNG" + Bytes(1, 3) + "d" + Bytes(1, 0) + png)),
       "png"},
      {"tag body of zero bytes", id3(3, Bytes(64, '\0')), nullptr},
      {"no terminator after the description",
       id3(3, frame(3, "APIC", Bytes(1, 0) + "image/png" + Bytes(1, 0) + Bytes(1, 3) + "desc")), nullptr},
      {"empty picture", id3(3, frame(3, "APIC", Bytes(1, 0) + "image/png" + Bytes(1, 0) + Bytes(1, 3) + Bytes(1, 0))),
       nullptr},
      {"tag cut short", id3(3, text).substr(0, 10) + text.substr(0, 10) + "So", nullptr},
      {"version 5", "ID3" + Bytes{5, 0, 0} + synchsafe(20) + Bytes(20, 'A'), nullptr},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string path = dir.file(std::to_string(i++) + ".mp3");
    write(path, c.file);
    // The text in cover counts only as null or not null. The comparison is with the whole of png,
    // so a picture starting one byte off fails.
    EXPECT_EQ(cover_of(path), c.cover ? png : Bytes("(null)")) << c.what;
  }
}

TEST(TagReader, CoverFileBesideTheTrack) {
  testfiles::TempDir dir("tags");
  const std::string track = dir.file("01 song.flac");
  int size = -1;
  EXPECT_EQ(scan(track, &size), "(null)");
  write(dir.file("zz.jpeg"), "other");
  // With no better name present, any file with a picture extension will do.
  EXPECT_EQ(scan(track, &size), "other");
  write(dir.file("Folder.PNG"), "folder");
  write(dir.file("back.jpg"), "back");
  // Folder.PNG wins over back.jpg, which sorts before it, so a known name counts for more than
  // order, and case is ignored.
  EXPECT_EQ(scan(track, &size), "folder");
  // cover.jpg comes first; an empty or too large one is passed over.
  write(dir.file("cover.jpg"), "");
  EXPECT_EQ(scan(track, &size), "folder");
  // One byte more than 1024 * 1024.
  write(dir.file("cover.jpg"), std::string(1048577, 'x'));
  EXPECT_EQ(scan(track, &size), "folder");
  write(dir.file("cover.jpg"), "cover");
  EXPECT_EQ(scan(track, &size), "cover");
  EXPECT_EQ(size, 5);
  // A track path without a folder part finds nothing, and size must drop from the 5 of the
  // previous call to 0.
  EXPECT_EQ(scan("no-folder.flac", &size), "(null)");
  EXPECT_EQ(size, 0);
}

TEST(TagReader, Mp3AndWavTags) {
  testfiles::TempDir dir("tags");
  char title[kTagTextCap], artist[kTagTextCap], album[kTagTextCap];
  struct Mp3Case {
    const char* what;
    Bytes file;
    // 1 when a title or an artist was found: either alone is enough, while an album frame alone
    // gives 0.
    int found;
    const char* title;
    const char* artist;
  } const mp3[] = {
      {"v2.2", id3(2, frame(2, "TT2", Bytes(1, 0) + "Caf\xE9") + frame(2, "TP1", Bytes(1, 3) + "Art")), 1,
       "Caf\xC3\xA9", "Art"},
      {"v2.3 UTF-16 with a mark, a later frame wins",
       id3(3, frame(3, "TIT2", Bytes(1, 0) + "Old") + frame(3, "TIT2", Bytes("\x01\xFF\xFE\x4E\x00\x65\x00\x77\x00", 9)) +
                  frame(3, "TPE1", Bytes(1, 0))),
       1, "New", ""},
      {"v2.4 UTF-16 big-endian", id3(4, frame(4, "TPE1", Bytes("\x02\x00\x41\x00\x42", 5))), 1, "", "AB"},
      {"no text frames", id3(3, frame(3, "TALB", Bytes(1, 0) + "Album")), 0, "", ""},
  };
  int i = 0;
  for (const Mp3Case& c : mp3) {
    std::string path = dir.file(std::to_string(i++) + ".mp3");
    write(path, c.file);
    // The markers make the empty strings expected below prove that the reader clears both buffers.
    std::strcpy(title, "x");
    std::strcpy(artist, "x");
    EXPECT_EQ(ReadMp3Metadata(path.c_str(), title, artist), c.found) << c.what;
    EXPECT_STREQ(title, c.title) << c.what;
    EXPECT_STREQ(artist, c.artist) << c.what;
  }
  write(dir.file("t.flac"), mp3[0].file);
  EXPECT_EQ(ReadMp3Metadata(dir.file("t.flac").c_str(), title, nullptr), 0);

  // A data chunk of odd size before the LIST chunk, an odd-sized entry, an
  // entry running past its chunk ends the walk.
  Bytes info = "INFO" + Bytes("INAM") + le32(5) + "Title" + Bytes(1, 0) + "IPRD" + le32(6) + "Album\xE9" +
               "IART" + le32(6) + "Artist";
  // The RIFF size is left at 0 and the tags are still expected, so the reader must not depend on
  // it. The 3 data bytes are padded to 4; without stepping over the pad, LIST would be looked for
  // one byte early.
  Bytes wav = "RIFF" + le32(0) + "WAVE" + "data" + le32(3) + "abc" + Bytes(1, 0) + "LIST" +
              le32((uint32_t)info.size()) + info;
  write(dir.file("a.wav"), wav);
  EXPECT_EQ(ReadWavMetadata(dir.file("a.wav").c_str(), title, album, artist), 1);
  EXPECT_STREQ(title, "Title");
  EXPECT_STREQ(album, "Album\xC3\xA9");
  EXPECT_STREQ(artist, "Artist");
  // The same good file gives 0 when there is no title buffer.
  EXPECT_EQ(ReadWavMetadata(dir.file("a.wav").c_str(), nullptr, album, artist), 0);
  // The entry claims 60 bytes where 6 follow; artist must end up empty, not holding those 6.
  Bytes bad = "INFO" + Bytes("IART") + le32(60) + "Artist";
  write(dir.file("b.wav"), "RIFF" + le32(0) + "WAVE" + "LIST" + le32((uint32_t)bad.size()) + bad);
  EXPECT_EQ(ReadWavMetadata(dir.file("b.wav").c_str(), title, album, artist), 0);
  EXPECT_STREQ(artist, "");
  write(dir.file("c.wav"), "RIFX" + le32(0) + "WAVE");
  EXPECT_EQ(ReadWavMetadata(dir.file("c.wav").c_str(), title, album, artist), 0);

  // Sizes past what the file holds: nothing is allocated for them, nothing
  // found before them is kept, the result is 0.
  const Bytes name = "INAM" + le32(5) + "Title" + Bytes(1, 0);
  struct WavCase {
    const char* what;
    Bytes file;
  } const hostile_wavs[] = {
      {"an entry asking for 2 GB in a LIST that claims as much",
       "RIFF" + le32(0) + "WAVE" + "LIST" + le32(0x80000010u) + "INFO" + name + "IART" + le32(0x80000000u) + "A"},
      {"an entry asking for 2 GB in a LIST of its true size",
       "RIFF" + le32(0) + "WAVE" + "LIST" + le32(4 + (uint32_t)name.size() + 9) + "INFO" + name + "IART" +
           le32(0x80000000u) + "A"},
      {"a chunk past the end after the title",
       "RIFF" + le32(0) + "WAVE" + "LIST" + le32(4 + (uint32_t)name.size()) + "INFO" + name + "data" +
           le32(0xFFFFFFF0u) + "abcd"},
  };
  for (const WavCase& c : hostile_wavs) {
    write(dir.file("h.wav"), c.file);
    std::strcpy(title, "x");
    // The peak only grows, so it is reset for each case; otherwise an earlier high mark could hide
    // a new one.
    hostile::reset_peak_rss();
    const long before = hostile::peak_rss_kb();
    EXPECT_EQ(ReadWavMetadata(dir.file("h.wav").c_str(), title, album, artist), 0) << c.what;
    EXPECT_STREQ(title, "") << c.what;
    // peak_rss_kb() gives -1 when it finds no value, and the memory check is then left out.
    if (before > 0) {
      // Both sides are in kB, so the bound is 64 MB, far below a filled 2 GB buffer.
      EXPECT_LT(hostile::peak_rss_kb() - before, 64 * 1024) << c.what;
    }
  }
  // A long value is cut to 2048 bytes without reading it whole; a missing
  // last pad byte is no failure.
  const Bytes long_name = "INAM" + le32(5001) + Bytes(5001, 'n');
  write(dir.file("l.wav"), "RIFF" + le32(0) + "WAVE" + "LIST" + le32(4 + (uint32_t)long_name.size()) + "INFO" +
                               long_name);
  // The LIST size is 4 + 8 + 5001 = 5013, so the chunk ends exactly with the file, and the
  // odd-sized value has no pad byte after it.
  EXPECT_EQ(ReadWavMetadata(dir.file("l.wav").c_str(), title, album, artist), 1);
  EXPECT_EQ(std::strlen(title), kTagTextCap - 1);
}
