// Vector icons and the bar capsule: sizes, cache keys and the shapes.
#include <gtest/gtest.h>

#include "tests/ui/ui_fixtures.h"
#include "ui/icons_ui.h"

using ui_fixtures::Canvas;
using ui_fixtures::Rgba;

// Requests icons and bar capsules from the icon cache and checks the size, identity and shape of
// what comes back. The tests share the base fixture's renderer, and cache hits show up as an
// unchanged bake count next to the same texture pointer. Shapes are probed twice: through the
// signed distance function directly, and by drawing a baked texture and reading its pixels.
class UiIcons : public Canvas {
 protected:
  void TearDown() override {
    // Runs before the base teardown, since SDL textures must not be used once their renderer is
    // destroyed.
    UiIcon_Shutdown();
    Canvas::TearDown();
  }
  static float side(SDL_Texture* t) {
    float w = 0, h = 0;
    SDL_GetTextureSize(t, &w, &h);
    EXPECT_EQ(w, h);
    return w;
  }
};

TEST_F(UiIcons, SizesRoundAndClampAndSameRequestsHitTheCache) {
  const Uint8 ink[3] = {15, 15, 20};
  SDL_Texture* t = UiIcon_Get(renderer, ICON_TRANSPORT_PLAY, ink, 7.4f);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(side(t), 8);
  t = UiIcon_Get(renderer, ICON_TRANSPORT_PLAY, ink, 200.0f);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(side(t), 128);
  // Counted after both bakes, so the next two requests must add nothing: 199.6 and 200 both end at
  // the 128-pixel limit.
  int bakes = UiIcon_BakeCount();
  EXPECT_EQ(UiIcon_Get(renderer, ICON_TRANSPORT_PLAY, ink, 200.0f), t);
  EXPECT_EQ(UiIcon_Get(renderer, ICON_TRANSPORT_PLAY, ink, 199.6f), t);  // same key
  EXPECT_EQ(UiIcon_BakeCount(), bakes);

  // One step of blue is enough to need a bake of its own.
  const Uint8 other[3] = {15, 15, 21};
  UiIcon_Get(renderer, ICON_TRANSPORT_PLAY, other, 200.0f);
  EXPECT_EQ(UiIcon_BakeCount(), ++bakes);
  UiIcon_InvalidateTheme();
  UiIcon_Get(renderer, ICON_TRANSPORT_PLAY, other, 200.0f);
  EXPECT_EQ(UiIcon_BakeCount(), ++bakes);

  EXPECT_EQ(UiIcon_Get(renderer, ICON_COUNT, ink, 24), nullptr);
  EXPECT_EQ(UiIcon_Get(renderer, -1, ink, 24), nullptr);
  // The icon id is valid here and below, so only the null argument can cause the refusal.
  EXPECT_EQ(UiIcon_Get(renderer, ICON_SRC_LOCAL, nullptr, 24), nullptr);
  EXPECT_EQ(UiIcon_Get(nullptr, ICON_SRC_LOCAL, ink, 24), nullptr);
}

TEST_F(UiIcons, CapsuleFollowsTheBarWidthInSixteenths) {
  int w = -1, h = -1, cap = -1, mid = -1;
  // The width is about four times the bar: 11.09 * 4 = 44.36 gives 44. The height is two caps and
  // the middle, 22 + 4 + 22 = 48.
  SDL_Texture* t = UiIcon_GetCapsule(renderer, 11.09f, &w, &h, &cap, &mid);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(w, 44);
  EXPECT_EQ(h, 48);
  EXPECT_EQ(cap, 22);
  EXPECT_EQ(mid, 4);
  const int bakes = UiIcon_BakeCount();
  EXPECT_EQ(UiIcon_GetCapsule(renderer, 11.09f, &w, &h, &cap, &mid), t);
  EXPECT_EQ(UiIcon_BakeCount(), bakes);
  // Four times 0.5 would be 2, so the 8 shows a lower limit.
  ASSERT_NE(UiIcon_GetCapsule(renderer, 0.5f, &w, &h, &cap, &mid), nullptr);
  EXPECT_EQ(w, 8);
  EXPECT_EQ(h, 12);
  EXPECT_EQ(cap, 4);
  // A refused call also overwrites the sizes left by the previous one.
  EXPECT_EQ(UiIcon_GetCapsule(nullptr, 4, &w, &h, &cap, &mid), nullptr);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(cap, 0);
}

TEST_F(UiIcons, ShapesCoverWhatTheyDrawAndNothingElse) {
  // Inside and outside points on the 24-unit grid.
  EXPECT_LT(icon_sd(ICON_TRANSPORT_PLAY, 10, 12), 0);
  // Distances are negative inside a shape and positive outside.
  EXPECT_GT(icon_sd(ICON_TRANSPORT_PLAY, 20, 12), 0);
  EXPECT_LT(icon_sd(ICON_TRANSPORT_PAUSE, 7.5f, 12), 0);
  EXPECT_GT(icon_sd(ICON_TRANSPORT_PAUSE, 12, 12), 0);  // the gap between the bars
  EXPECT_LT(icon_sd(ICON_TRANSPORT_PREV, 6, 6), 0);      // the bar
  EXPECT_LT(icon_sd(ICON_TRANSPORT_NEXT, 18, 18), 0);
  EXPECT_LT(icon_sd(ICON_VOL_MIN, 7, 12), 0);
  EXPECT_GT(icon_sd(ICON_VOL_MIN, 16, 12), 0);
  EXPECT_LT(icon_sd(ICON_VOL_W1, 15.2f, 12), 0);  // first wave
  EXPECT_GT(icon_sd(ICON_VOL_W1, 18, 12), 0);
  EXPECT_LT(icon_sd(ICON_VOL_W3, 20.8f, 12), 0);  // third wave
  EXPECT_GT(icon_sd(ICON_VOL_W3, 9, 12 - 9.8f), 0);  // waves are cut at x 13
  EXPECT_LT(icon_sd(ICON_VOL_MUTE, 16, 8.2f), 0);    // the slash
  EXPECT_GT(icon_sd(ICON_SRC_LOCAL, 12, 10), 0);    // inside the outline
  EXPECT_LT(icon_sd(ICON_SRC_LOCAL, 2.8f, 12), 0);  // on it
  EXPECT_LT(icon_sd(ICON_ACT_ADD_FILES, 19.7f, 17.5f), 0);  // the plus
  EXPECT_LT(icon_sd(ICON_ACT_ADD_FOLDER, 3, 12), 0);
  EXPECT_LT(icon_sd(ICON_SRC_DLNA, 12, 10), 0);
  EXPECT_LT(icon_sd(ICON_SRC_AIRPLAY, 12, 18), 0);
  // An id outside the set is far from every point, so it covers nothing.
  EXPECT_GT(icon_sd(ICON_COUNT, 12, 12), 1e8f);

  // The baked texture carries the colour with straight coverage alpha.
  const Rgba bg{0, 0, 0, 255};
  clear(0, 0, 0);
  const Uint8 red[3] = {250, 10, 10};
  SDL_Texture* t = UiIcon_Get(renderer, ICON_TRANSPORT_PLAY, red, 48);
  ASSERT_NE(t, nullptr);
  SDL_FRect dst{100, 100, 48, 48};
  SDL_RenderTexture(renderer, t, nullptr, &dst);
  const auto px = grab();
  // At 48 pixels a grid unit is 2 pixels, so offset (20, 24) is grid point (10, 12), found inside
  // the shape above.
  EXPECT_TRUE((px[(100 + 24) * 480 + 100 + 20] == Rgba{250, 10, 10, 255}));
  EXPECT_EQ(ink(px, 100 + 40, 100, 148, 100 + 8, bg), 0);  // top-right corner stays empty
}
