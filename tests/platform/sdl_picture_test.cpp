// The picture decoder: hostile pictures are refused by their header or fail
// in the decoder without a peak in memory, and the decoder thread hands its
// results over in order.
#include "platform/sdl_picture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/hostile_pictures.h"
#include "tests/support/temp_files.h"

namespace {

// The first `n` results, as they come (fewer after a minute without).
std::vector<PictureResult> take(PictureDecoder* d, size_t n) {
  std::vector<PictureResult> got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got.size() < n && std::chrono::steady_clock::now() < end) {
    PictureResult r;
    if (PictureDecoder_Take(d, &r))
      got.push_back(std::move(r));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return got;
}

}  // namespace

TEST(PictureDecode, HostilePicturesNeverDecodeAndMemoryStaysFlat) {
  // The controls decode: what makes each hostile picture fail is its fault.
  for (const hostile::Bytes& good : {hostile::good_png(), hostile::gray_jpeg(false)}) {
    SDL_Surface* s = picture_decode(good.data(), good.size());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->w, 64);
    EXPECT_EQ(s->h, 64);
    SDL_DestroySurface(s);
  }
  const hostile::Picture& bomb = hostile::pictures()[0];
  int w = 0, h = 0;
  EXPECT_EQ(picture_probe(bomb.bytes.data(), bomb.bytes.size(), &w, &h), PICTURE_PNG);
  EXPECT_EQ(w, 30000);
  EXPECT_LT(bomb.bytes.size(), 200000u) << "small on disk";

  for (const hostile::Picture& p : hostile::pictures()) {
    SCOPED_TRACE(p.name);
    hostile::reset_peak_rss();
    const long before = hostile::peak_rss_kb();
    std::string why;
    bool refused = !p.refused;
    EXPECT_EQ(picture_decode(p.bytes.data(), p.bytes.size(), &why, &refused), nullptr);
    EXPECT_EQ(refused, p.refused) << why;
    EXPECT_FALSE(why.empty());
    if (before > 0) {
      EXPECT_LT(hostile::peak_rss_kb() - before, 256 * 1024) << "decoded anyway";
    }
  }
  std::string why;
  const hostile::Picture& claims = hostile::pictures()[1];
  picture_decode(claims.bytes.data(), claims.bytes.size(), &why);
  EXPECT_EQ(why, "PNG of 30000x30000 px: over the limits");
  EXPECT_EQ(picture_decode(nullptr, 10, &why), nullptr);
  EXPECT_EQ(why, "no bytes");
}

TEST(PictureDecodeThread, ResultsComeInOrderAndTheLatestQueuedWins) {
  PictureDecoder* d = PictureDecoder_Create();
  const hostile::Bytes good = hostile::good_png();
  const hostile::Bytes& bomb = hostile::pictures()[0].bytes;
  ASSERT_TRUE(PictureDecoder_Submit(d, 1, bomb.data(), bomb.size()));
  ASSERT_TRUE(PictureDecoder_Submit(d, 2, bomb.data(), bomb.size()));
  ASSERT_TRUE(PictureDecoder_Submit(d, 3, good.data(), good.size()));
  std::vector<PictureResult> got = take(d, 3);
  // One result per submission, in order: the bombs refused or pushed out
  // by the newer picture unseen, the last one decoded.
  ASSERT_EQ(got.size(), 3u);
  ASSERT_EQ(got.back().tag, 3u);
  ASSERT_NE(got.back().surface, nullptr);
  EXPECT_EQ(got.back().surface->w, 64);
  EXPECT_EQ(got.back().bytes, good);
  for (size_t i = 0; i + 1 < got.size(); i++) {
    EXPECT_EQ(got[i].tag, i + 1);
    EXPECT_EQ(got[i].surface, nullptr);
    EXPECT_TRUE(got[i].refused != got[i].dropped);
  }
  for (PictureResult& r : got) SDL_DestroySurface(r.surface);

  // Too many bytes: refused as submitted, never copied.
  hostile::Bytes huge(kCoverMaxBytes + 1, 0);
  ASSERT_TRUE(PictureDecoder_Submit(d, 4, huge.data(), huge.size()));
  got = take(d, 1);
  ASSERT_EQ(got.size(), 1u);
  const PictureResult& r = got[0];
  EXPECT_EQ(r.tag, 4u);
  EXPECT_TRUE(r.refused);
  EXPECT_TRUE(r.bytes.empty());
  // Destroyed with work queued: it joins and frees what it holds.
  PictureDecoder_Submit(d, 5, good.data(), good.size());
  PictureDecoder_Destroy(d);
}

TEST(PictureDecodeThread, FilesAreReadAndDecodedOnTheWorker) {
  testfiles::TempDir dir;
  hostile::write(dir.file("good.png"), hostile::good_png());
  hostile::write(dir.file("bomb.png"), hostile::pictures()[0].bytes);
  PictureDecoder* d = PictureDecoder_Create(8);
  const char* const names[] = {"good.png", "bomb.png", "missing.png"};
  for (uint64_t i = 0; i < 3; i++) ASSERT_TRUE(PictureDecoder_SubmitFile(d, i, dir.file(names[i])));
  std::vector<PictureResult> got = take(d, 3);
  ASSERT_EQ(got.size(), 3u);
  for (uint64_t i = 0; i < 3; i++) {
    EXPECT_EQ(got[i].tag, i);
    EXPECT_EQ(got[i].path, dir.file(names[i]));
    EXPECT_FALSE(got[i].dropped);
  }
  ASSERT_NE(got[0].surface, nullptr);
  EXPECT_EQ(got[0].surface->h, 64);
  EXPECT_EQ(got[1].surface, nullptr);
  EXPECT_EQ(got[1].why, "PNG of 30000x30000 px: over the limits");
  EXPECT_EQ(got[2].surface, nullptr);
  for (PictureResult& r : got) SDL_DestroySurface(r.surface);
  PictureDecoder_Destroy(d);
}

// Readers run on the worker, in their turn: what they read is decoded as
// submitted bytes are; none read, too many, or pushed out before their turn
// (never run) each come back without a picture.
TEST(PictureDecodeThread, ReadersFetchTheirBytesOnTheWorker) {
  PictureDecoder* d = PictureDecoder_Create();
  const hostile::Bytes good = hostile::good_png();
  std::atomic<bool> open{false}, entered{false}, pushed_out_ran{false};
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> on_caller{false};
  ASSERT_TRUE(PictureDecoder_SubmitRead(d, 1, "gate", [&](std::vector<unsigned char>* out) {
    on_caller.store(std::this_thread::get_id() == caller);
    entered.store(true);
    while (!open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    *out = good;
    return true;
  }));
  while (!entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(PictureDecoder_SubmitRead(d, 2, "pushed", [&](std::vector<unsigned char>*) {
    pushed_out_ran.store(true);
    return true;
  }));
  ASSERT_TRUE(PictureDecoder_SubmitRead(d, 3, "none", [](std::vector<unsigned char>*) { return false; }));
  open.store(true);
  std::vector<PictureResult> got = take(d, 3);
  ASSERT_TRUE(PictureDecoder_SubmitRead(d, 4, "huge", [](std::vector<unsigned char>* out) {
    out->assign(kCoverMaxBytes + 1, 0);
    return true;
  }));
  std::vector<PictureResult> more = take(d, 1);
  got.insert(got.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FALSE(on_caller.load());
  ASSERT_NE(got[0].surface, nullptr);
  EXPECT_EQ(got[0].bytes, good);
  EXPECT_EQ(got[0].path, "gate");
  EXPECT_TRUE(got[1].dropped);
  EXPECT_FALSE(pushed_out_ran.load());
  EXPECT_EQ(got[2].surface, nullptr);
  EXPECT_EQ(got[2].why, "no picture");
  EXPECT_FALSE(got[2].refused);
  EXPECT_EQ(got[3].surface, nullptr);
  EXPECT_TRUE(got[3].refused);
  EXPECT_TRUE(got[3].bytes.empty());
  for (PictureResult& r : got) SDL_DestroySurface(r.surface);
  PictureDecoder_Destroy(d);
}
