// Fixtures of the user-interface tests: SDL's dummy video driver with a
// software renderer as the canvas, the installed fonts, pixel probes and a
// scratch folder per test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sdl3.h"
#include "ui/ui_text.h"

namespace ui_fixtures {

using Bytes = std::vector<unsigned char>;

inline void put_be(Bytes& b, uint64_t v, int n) {
  for (int k = n - 1; k >= 0; k--) b.push_back((unsigned char)(v >> (8 * k)));
}

inline uint32_t crc32(const unsigned char* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) {
    c ^= p[i];
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

inline void png_chunk(Bytes& b, const char* type, const Bytes& data) {
  put_be(b, data.size(), 4);
  const size_t at = b.size();
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), data.begin(), data.end());
  put_be(b, crc32(b.data() + at, b.size() - at), 4);
}

// A well-formed PNG header claiming w x h RGB pixels, with a token image
// stream: what a hostile file looks like to a decoder that trusts it.
inline Bytes claimed_png(uint32_t w, uint32_t h) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  put_be(ihdr, w, 4);
  put_be(ihdr, h, 4);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  png_chunk(b, "IHDR", ihdr);
  png_chunk(b, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  png_chunk(b, "IEND", {});
  return b;
}


// A folder below the system's temporary one, removed with its contents.
struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    std::string t = (std::filesystem::temp_directory_path() / "ui_test_XXXXXX").string();
    dir = mkdtemp(t.data());
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string at(const std::string& name) const { return (dir / name).string(); }
};

struct Rgba {
  Uint8 r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba& o) const { return r == o.r && g == o.g && b == o.b; }
};

// A hidden 480 x 640 window with the software renderer, and the text layer.
class Canvas : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
    ASSERT_TRUE(TTF_Init());
    window = SDL_CreateWindow("ui test", 480, 640, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    renderer = SDL_CreateRenderer(window, "software");
    ASSERT_NE(renderer, nullptr) << SDL_GetError();
  }
  void TearDown() override {
    if (renderer) SDL_DestroyRenderer(renderer);
    if (window) SDL_DestroyWindow(window);
    TTF_Quit();
    SDL_Quit();
  }

  void clear(Uint8 r, Uint8 g, Uint8 b) {
    SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_NONE);
    SDL_SetRenderDrawColor(renderer, r, g, b, 255);
    SDL_RenderClear(renderer);
  }

  // The whole canvas, row after row.
  std::vector<Rgba> grab() {
    std::vector<Rgba> px(480 * 640);
    SDL_Surface* s = SDL_RenderReadPixels(renderer, nullptr);
    if (!s) return px;
    for (int y = 0; y < s->h && y < 640; y++)
      for (int x = 0; x < s->w && x < 480; x++) {
        Rgba& p = px[y * 480 + x];
        SDL_ReadSurfacePixel(s, x, y, &p.r, &p.g, &p.b, &p.a);
      }
    SDL_DestroySurface(s);
    return px;
  }

  // Pixels in the box [x0, x1) x [y0, y1) that differ from `bg`.
  static int ink(const std::vector<Rgba>& px, int x0, int y0, int x1, int y1, Rgba bg) {
    int n = 0;
    for (int y = std::max(0, y0); y < std::min(640, y1); y++)
      for (int x = std::max(0, x0); x < std::min(480, x1); x++) n += !(px[y * 480 + x] == bg);
    return n;
  }

  // Leftmost and rightmost inked columns within rows [y0, y1); -1 when none.
  static void ink_span(const std::vector<Rgba>& px, int y0, int y1, Rgba bg, int* left, int* right) {
    *left = *right = -1;
    for (int x = 0; x < 480; x++)
      if (ink(px, x, y0, x + 1, y1, bg) > 0) {
        if (*left < 0) *left = x;
        *right = x;
      }
  }

  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
};

// A tick source the tests step by hand.
inline Uint64 g_fake_now = 1000;
inline Uint64 fake_ticks() { return g_fake_now; }

}  // namespace ui_fixtures
