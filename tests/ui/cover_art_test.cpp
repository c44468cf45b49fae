// Cover lookup beside and inside the track, the limits on cover files and
// the 64-slot texture cache. Every picture is generated here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hostile_pictures.h"
#include "tests/ui/ui_fixtures.h"
#include "ui/cover_art.h"

using ui_fixtures::Canvas;
using ui_fixtures::Scratch;

namespace {

using ui_fixtures::Bytes;
using ui_fixtures::claimed_png;
using ui_fixtures::put_be;

void write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), (std::streamsize)b.size());
}

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A real picture of w x h in one colour, saved as PNG or JPEG.
void save_picture(const std::string& path, int w, int h, bool jpeg) {
  SDL_Surface* s = SDL_CreateSurface(w, h, SDL_PIXELFORMAT_ARGB8888);
  ASSERT_NE(s, nullptr);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) SDL_WriteSurfacePixel(s, x, y, 200, (Uint8)(x * 255 / w), 40, 255);
  ASSERT_TRUE(jpeg ? IMG_SaveJPG(s, path.c_str(), 90) : IMG_SavePNG(s, path.c_str()));
  SDL_DestroySurface(s);
}

// A FLAC file of metadata only: STREAMINFO (44.1 kHz, stereo, 16 bit) and a
// PICTURE block holding `picture` as the front cover.
void write_flac_with_picture(const std::string& path, const Bytes& picture, const char* mime) {
  Bytes b = {'f', 'L', 'a', 'C', 0x00};
  put_be(b, 34, 3);
  put_be(b, 4096, 2);
  put_be(b, 4096, 2);
  put_be(b, 0, 3);
  put_be(b, 0, 3);
  put_be(b, (uint64_t)44100 << 44 | (uint64_t)1 << 41 | (uint64_t)15 << 36, 8);
  b.insert(b.end(), 16, 0);
  Bytes pic;
  put_be(pic, 3, 4);  // front cover
  put_be(pic, std::strlen(mime), 4);
  pic.insert(pic.end(), mime, mime + std::strlen(mime));
  put_be(pic, 0, 4);  // no description
  pic.insert(pic.end(), 16, 0);  // width, height, depth, colours: not read
  put_be(pic, picture.size(), 4);
  pic.insert(pic.end(), picture.begin(), picture.end());
  b.push_back(0x80 | 6);
  put_be(b, pic.size(), 3);
  b.insert(b.end(), pic.begin(), pic.end());
  write_file(path, b);
}

SDL_Texture* const kSentinel = reinterpret_cast<SDL_Texture*>(0x1);

}  // namespace

class CoverArt : public Canvas {
 protected:
  void SetUp() override {
    Canvas::SetUp();
    if (HasFatalFailure()) return;
    TexCache_Init(&current, &airplay);
  }
  void TearDown() override {
    PictureDecoder_Destroy(decoder);
    if (current && current != kSentinel && !tex_cache_holds(current)) SDL_DestroyTexture(current);
    current = nullptr;
    TexCache_Shutdown();
    Canvas::TearDown();
  }
  static void size_of(SDL_Texture* t, float* w, float* h) { ASSERT_TRUE(SDL_GetTextureSize(t, w, h)); }
  // The whole search for the cover of `track`, its pictures decoded on the
  // worker: the source found (its texture in *tex when given) and the misses.
  int find_cover(const std::string& track, const std::string& library_file, SDL_Texture** tex,
                 std::vector<CoverMiss>* misses) {
    CoverFind f;
    CoverFind_Start(&f, ++tag, track.c_str(), library_file.c_str());
    CoverFound found;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!CoverFind_Step(&f, decoder, renderer, &found, misses) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(CoverFind_Running(&f)) << "the search ends";
    if (found.source != COVER_NONE && tex) *tex = found.tex;
    return found.source;
  }
  SDL_Texture* make_texture() { return SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, 2, 2); }

  SDL_Texture* current = nullptr;
  SDL_Texture* airplay = nullptr;
  Scratch dir;
  PictureDecoder* decoder = PictureDecoder_Create();
  uint64_t tag = 0;
};

TEST_F(CoverArt, LookupTableFolderEmbeddedLibraryNoneAndHostile) {
  struct Case {
    const char* name;
    bool folder, embedded, library;  // pictures of 120x90, 64x48, 40x30 where set
    bool hostile;                    // the folder's and the embedded picture lie about their size
    int want;
    float w, h;
  };
  const Case cases[] = {{"folder_jpg", true, true, true, false, COVER_FOLDER, 120, 90},
                        {"embedded", false, true, true, false, COVER_EMBEDDED, 64, 48},
                        {"library", false, false, true, false, COVER_LIBRARY, 40, 30},
                        {"none", false, false, false, false, COVER_NONE, 0, 0},
                        {"hostile", true, true, false, true, COVER_NONE, 0, 0},
                        {"hostile_then_library", true, true, true, true, COVER_LIBRARY, 40, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const std::string folder = dir.at(name);
    mkdir(folder.c_str(), 0755);
    const std::string track = folder + "/01 Track.flac";
    if (c.folder && !c.hostile) save_picture(folder + "/folder.jpg", 120, 90, true);
    if (c.folder && c.hostile) write_file(folder + "/cover.png", claimed_png(30000, 30000));
    if (c.embedded) {
      Bytes pic = claimed_png(30000, 30000);
      if (!c.hostile) {
        const std::string png = dir.at(name + ".png");
        save_picture(png, 64, 48, false);
        pic = read_file(png);
      }
      write_flac_with_picture(track, pic, "image/png");
    } else {
      write_file(track, {'f', 'L', 'a', 'C'});
    }
    std::string library;
    if (c.library) {
      library = dir.at(name + "_album.png");
      save_picture(library, 40, 30, false);
    }

    current = kSentinel;
    std::vector<CoverMiss> misses;
    const auto t0 = std::chrono::steady_clock::now();
    const int got = find_cover(track, library, &current, &misses);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(got, c.want);
    if (c.hostile) {
      ASSERT_EQ(misses.size(), 2u);
      EXPECT_EQ(misses[0].why, "PNG of 30000x30000 px: over the limits");
      EXPECT_EQ(misses[1].source, COVER_EMBEDDED);
      EXPECT_GT(misses[1].bytes, 0u);
    }
    if (c.want == COVER_NONE) {
      EXPECT_EQ(current, kSentinel);
      current = nullptr;
      continue;
    }
    ASSERT_NE(current, kSentinel);
    float w = 0, h = 0;
    size_of(current, &w, &h);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    // Picture files live in the cache; an embedded one is the caller's.
    EXPECT_EQ(tex_cache_holds(current), c.want != COVER_EMBEDDED);
    if (!tex_cache_holds(current)) SDL_DestroyTexture(current);
    current = nullptr;
  }
  int w = 0, h = 0;
  const Bytes hostile = claimed_png(30000, 30000);
  ASSERT_TRUE(cover_image_probe(hostile.data(), hostile.size(), &w, &h));
  EXPECT_EQ(w, 30000);
  EXPECT_EQ(h, 30000);
  EXPECT_EQ(cover_decode_bytes(hostile.data(), hostile.size()), nullptr);
}

// A search submits a picture and hands over its texture only in a later
// step; a newer search voids the results of the one before; a cached
// picture comes at once.
TEST_F(CoverArt, APictureComesInALaterStepAndOnlyForTheNewestSearch) {
  const std::string a = dir.at("a"), b = dir.at("b");
  mkdir(a.c_str(), 0755);
  mkdir(b.c_str(), 0755);
  save_picture(a + "/cover.png", 30, 20, false);
  save_picture(b + "/cover.png", 20, 30, false);
  CoverFind f;
  CoverFound found;
  std::vector<CoverMiss> misses;
  CoverFind_Start(&f, 1, (a + "/t.flac").c_str(), "");
  EXPECT_FALSE(CoverFind_Step(&f, decoder, renderer, &found, &misses));
  EXPECT_TRUE(f.waiting);
  CoverFind_Start(&f, 2, (b + "/t.flac").c_str(), "");  // before a's picture was taken
  EXPECT_FALSE(CoverFind_Step(&f, decoder, renderer, &found, &misses)) << "a's picture is not b's";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!CoverFind_Step(&f, decoder, renderer, &found, &misses) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(found.source, COVER_FOLDER);
  EXPECT_EQ(found.file, b + "/cover.png");
  EXPECT_EQ(found.tex, tex_cache_get((b + "/cover.png").c_str()));
  EXPECT_EQ(tex_cache_get((a + "/cover.png").c_str()), nullptr) << "a's result was dropped, not cached";
  EXPECT_TRUE(misses.empty());
  EXPECT_EQ(PictureDecoder_Pending(decoder), 0);

  // Cached now: the search ends in the step that starts it.
  CoverFind_Start(&f, 3, (b + "/u.flac").c_str(), "");
  found = CoverFound{};
  EXPECT_TRUE(CoverFind_Step(&f, decoder, renderer, &found, &misses));
  EXPECT_EQ(found.file, b + "/cover.png");
  EXPECT_EQ(PictureDecoder_Pending(decoder), 0);
}

// Every hostile picture, embedded in the track and as the folder's cover:
// no cover, the current one untouched, memory flat.
TEST_F(CoverArt, HostilePicturesEmbeddedOrBesideTheTrackAreNoCover) {
  for (const hostile::Picture& p : hostile::pictures()) {
    SCOPED_TRACE(p.name);
    const std::string folder = dir.at(p.name);
    mkdir(folder.c_str(), 0755);
    const std::string track = folder + "/01 Track.flac";
    write_flac_with_picture(track, p.bytes, "image/png");
    hostile::write(folder + "/cover.png", p.bytes);
    hostile::reset_peak_rss();
    const long before = hostile::peak_rss_kb();
    current = kSentinel;
    std::vector<CoverMiss> misses;
    EXPECT_EQ(find_cover(track, "", &current, &misses), COVER_NONE);
    EXPECT_EQ(current, kSentinel);
    ASSERT_EQ(misses.size(), 2u) << "the folder's and the embedded picture";
    for (const CoverMiss& m : misses) EXPECT_FALSE(m.why.empty());
    current = nullptr;
    if (before > 0) {
      EXPECT_LT(hostile::peak_rss_kb() - before, 256 * 1024);
    }
  }
}

TEST_F(CoverArt, PreferredNamesThenTheListingAndOnlyPictures) {
  struct Case {
    const char* name;
    std::vector<std::string> pictures, others;
    const char* want;  // file that becomes the cover, "" none
  };
  const Case cases[] = {
      {"both", {"cover.png", "Cover.jpg"}, {}, "Cover.jpg"},
      {"listing", {"scan_01.PNG"}, {"notes.txt"}, "scan_01.PNG"},
      {"no_extension", {"cover"}, {}, "cover"},
      {"not_a_picture", {}, {"cover.txt", "front.jpg.part"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir.at(c.name);
    mkdir(folder.c_str(), 0755);
    for (const std::string& p : c.pictures) save_picture(folder + "/" + p, 32, 32, p.find(".jpg") != std::string::npos);
    for (const std::string& o : c.others) write_file(folder + "/" + o, {'h', 'i', '\n'});
    SDL_Texture* art = nullptr;
    const int got = load_cover_from_dir((folder + "/track.flac").c_str(), renderer, &art);
    EXPECT_EQ(got, *c.want ? 1 : 0);
    if (*c.want) {
      EXPECT_EQ(art, tex_cache_get((folder + "/" + c.want).c_str()));
    }
  }
  // A FIFO named like a cover is passed over, not waited on; a folder named
  // cover.jpg too.
  const std::string odd = dir.at("odd");
  mkdir(odd.c_str(), 0755);
  ASSERT_EQ(mkfifo((odd + "/cover.jpg").c_str(), 0644), 0);
  mkdir((odd + "/Cover.png").c_str(), 0755);
  auto f = std::async(std::launch::async, [&] {
    SDL_Surface* s = cover_decode_file((odd + "/cover.jpg").c_str());
    if (s) SDL_DestroySurface(s);
    return s != nullptr;
  });
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(f.get());
  SDL_Texture* art = nullptr;
  EXPECT_EQ(load_cover_from_dir((odd + "/t.flac").c_str(), renderer, &art), 0);
  // No separator: the whole text is the folder, which holds nothing.
  EXPECT_EQ(load_cover_from_dir("song.flac", renderer, &art), 0);
  EXPECT_EQ(load_cover_from_dir("", renderer, &art), 0);
  EXPECT_EQ(load_cover_from_dir("/x/y.flac", nullptr, &art), 0);
}

TEST_F(CoverArt, LimitsAndScalingToTheTextureSize) {
  // Headers of every accepted kind report their size.
  const std::string png = dir.at("p.png"), jpg = dir.at("p.jpg");
  save_picture(png, 300, 20, false);
  save_picture(jpg, 17, 301, true);
  int w = 0, h = 0;
  Bytes b = read_file(png);
  ASSERT_TRUE(cover_image_probe(b.data(), b.size(), &w, &h));
  EXPECT_EQ(w, 300);
  EXPECT_EQ(h, 20);
  b = read_file(jpg);
  ASSERT_TRUE(cover_image_probe(b.data(), b.size(), &w, &h));
  EXPECT_EQ(w, 17);
  EXPECT_EQ(h, 301);
  const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 10, 0, 10, 0, 0, 0, 0,
                     0x2C, 0, 0, 0, 0, 0x40, 0x1F, 0x40, 0x1F, 0, 2};  // a first frame of 8000 x 8000
  ASSERT_TRUE(cover_image_probe(gif.data(), gif.size(), &w, &h));
  EXPECT_EQ(w, 8000);
  EXPECT_EQ(h, 8000);
  EXPECT_EQ(cover_decode_bytes(gif.data(), gif.size()), nullptr);  // 64 Mpx: above the pixel cap
  const Bytes text = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  EXPECT_FALSE(cover_image_probe(text.data(), text.size(), &w, &h));
  // One side past the limit is refused even when the pixel count is small.
  const Bytes tall = claimed_png(2, kCoverMaxSide + 1);
  EXPECT_EQ(cover_decode_bytes(tall.data(), tall.size()), nullptr);
  // A file above the byte cap is not even read.
  const std::string big = dir.at("big.png");
  write_file(big, read_file(png));
  ASSERT_EQ(truncate(big.c_str(), (off_t)kCoverMaxBytes + 1), 0);
  EXPECT_EQ(cover_decode_file(big.c_str()), nullptr);

  // Down to the renderer's largest texture, keeping the shape.
  SDL_Surface* s = cover_decode_file(png.c_str());
  ASSERT_NE(s, nullptr);
  SDL_Texture* t = cover_texture_from_surface(renderer, s, 64);
  ASSERT_NE(t, nullptr);
  float tw = 0, th = 0;
  size_of(t, &tw, &th);
  EXPECT_EQ(tw, 64);
  EXPECT_EQ(th, 4);
  SDL_DestroyTexture(t);
  t = cover_texture_from_surface(renderer, s, 0);
  size_of(t, &tw, &th);
  EXPECT_EQ(tw, 300);
  SDL_DestroyTexture(t);
  SDL_DestroySurface(s);
}

TEST_F(CoverArt, CacheEvictsTheLeastRecentlyUsedButNeverTheShownCovers) {
  SDL_Texture* tex[kTexCacheSlots];
  for (int i = 0; i < kTexCacheSlots; i++) {
    tex[i] = make_texture();
    ASSERT_EQ(tex_cache_put(("k" + std::to_string(i)).c_str(), tex[i]), i);
  }
  // k0 is the least recently used, and it is the cover on screen; k1 is the
  // AirPlay cover. The 65th store takes k2's slot.
  current = tex[0];
  airplay = tex[1];
  SDL_Texture* extra = make_texture();
  EXPECT_EQ(tex_cache_put("k64", extra), 2);
  EXPECT_EQ(tex_cache_get("k0"), tex[0]);
  EXPECT_EQ(tex_cache_get("k1"), tex[1]);
  EXPECT_EQ(tex_cache_get("k2"), nullptr);
  EXPECT_EQ(tex_cache_get("k64"), extra);
  EXPECT_EQ(g_tex_cache_lru[0], 2);  // the last hit
  // A hit moves a slot to the front, so k3 survives the next store and k4 goes.
  tex_cache_get("k3");
  EXPECT_EQ(tex_cache_put("k65", make_texture()), 4);
  EXPECT_NE(tex_cache_get("k3"), nullptr);
  // The order stays a permutation of the slots.
  std::vector<int> seen(kTexCacheSlots, 0);
  for (int i = 0; i < kTexCacheSlots; i++) seen[g_tex_cache_lru[i]]++;
  for (int n : seen) EXPECT_EQ(n, 1);
  // Storing under a held key replaces (and destroys) the old texture.
  SDL_Texture* again = make_texture();
  EXPECT_EQ(tex_cache_put("k5", again), 5);
  EXPECT_EQ(tex_cache_get("k5"), again);
  current = nullptr;
  airplay = nullptr;
}

TEST_F(CoverArt, LongKeysCompareWholeAndOtherThreadsAreRefused) {
  const std::string long_key = "alb:/music/" + std::string(600, 'x') + "/cover.jpg";
  SDL_Texture* t = make_texture();
  ASSERT_GE(tex_cache_put(long_key.c_str(), t), 0);
  EXPECT_EQ(tex_cache_get(long_key.c_str()), t);  // hits every frame, no decode
  EXPECT_EQ(tex_cache_get(long_key.substr(0, 511).c_str()), nullptr);
  auto other = std::async(std::launch::async, [&] {
    return tex_cache_get(long_key.c_str()) == nullptr && tex_cache_put("x", t) < 0;
  });
  EXPECT_TRUE(other.get());
  EXPECT_EQ(tex_cache_get(long_key.c_str()), t);
}
