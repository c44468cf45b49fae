// Fixtures of the user-interface tests: SDL's dummy video driver with a
// software renderer as the canvas, the installed fonts, pixel probes and a
// scratch folder per test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sdl3.h"
#include "ui/ui_text.h"

namespace ui_fixtures {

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
