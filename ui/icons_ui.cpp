/*
 * Draws icons and a bar capsule by testing sample points against distance functions, and keeps the
 * results as textures. UiIcon_Get and UiIcon_GetCapsule return the held texture when the request
 * matches what was baked; otherwise they destroy it, count 16 samples per pixel, turn the count
 * into alpha and pass the pixels to `upload`. For icons, icon_sd chooses the shapes of an id and
 * joins them by taking the smallest distance. The slots are plain statics without a lock, and they
 * must be emptied while their renderer still exists.
 */
#include "ui/icons_ui.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

struct Vec {
  float x, y;
};

// Corners on the 24 x 24 grid, with y growing downwards. They are sharp here; icon_sd rounds them
// by subtracting a margin from the distance.
constexpr Vec k_play_tri[] = {{6, 5}, {18, 12}, {6, 19}};
constexpr Vec k_next_tri[] = {{6, 6}, {15.5f, 12}, {6, 18}};
constexpr Vec k_prev_tri[] = {{18, 6}, {8.5f, 12}, {18, 18}};
constexpr Vec k_airplay_tri[] = {{12, 14.1f}, {7.9f, 20.4f}, {16.1f, 20.4f}};
constexpr Vec k_speaker[] = {{3.2f, 9.3f},   {5.8f, 9.3f},   {10.3f, 5.7f}, {12.1f, 6.56f}, {12.1f, 17.44f},
                             {10.3f, 18.3f}, {5.8f, 14.7f},  {3.2f, 14.7f}, {1.9f, 13.4f},  {1.9f, 10.6f}};
constexpr Vec k_folder[] = {{3, 5.6f}, {9, 5.6f}, {11.2f, 7.8f}, {16, 7.8f}, {16, 18.6f}, {3, 18.6f}};

constexpr float kStroke = 1.8f;

struct IconEntry {
  SDL_Texture* tex = nullptr;
  SDL_Renderer* renderer = nullptr;
  Uint8 rgb[3] = {0, 0, 0};
  int size = 0;  // the requested size rounded, before clamping
};
IconEntry s_icon_cache[ICON_COUNT];

// `key` is the bar width in sixteenths of a pixel; the other numbers are the outputs handed back
// on a hit.
struct CapsuleEntry {
  SDL_Texture* tex = nullptr;
  SDL_Renderer* renderer = nullptr;
  int key = 0, tex_w = 0, tex_h = 0, cap_px = 0, mid_px = 0;
};
CapsuleEntry s_capsule;

// Counts successful uploads, and emptying the slots does not reset it.
int s_bakes = 0;

// ---- shape primitives (grid units, negative inside) --------------------------

float sd_min(float a, float b) { return std::min(a, b); }
// The larger distance is the overlap of two shapes, the smaller one their union.
float sd_max(float a, float b) { return std::max(a, b); }

float sd_circle(Vec p, Vec c, float r) { return std::hypot(p.x - c.x, p.y - c.y) - r; }

// Unsigned distance to the segment a-b.
float sd_segment(Vec p, Vec a, Vec b) {
  const float px = p.x - a.x, py = p.y - a.y, bx = b.x - a.x, by = b.y - a.y;
  const float len2 = bx * bx + by * by;
  // `t` is the nearest point's position along the segment, held between its ends. For a (0,0), b
  // (10,0) and p (13,4), 1.3 becomes 1 and the distance is 5. A segment of no length takes t = 0
  // instead of dividing by zero.
  const float t = len2 > 0 ? std::clamp((px * bx + py * by) / len2, 0.0f, 1.0f) : 0.0f;
  return std::hypot(px - bx * t, py - by * t);
}

// A stroke `w` wide along a-b.
float sd_line(Vec p, Vec a, Vec b, float w) { return sd_segment(p, a, b) - w / 2; }

// Filled rounded rectangle from centre, half extents and corner radius.
float sd_rbox(Vec p, Vec c, Vec half, float r) {
  // The box is shrunk by `r` and the result grown back by it, which rounds the corners. At the
  // centre of a pause bar (half extents 2.25 x 7, r 1.5) qx is -0.75 and qy -5.5, giving -0.75 -
  // 1.5 = -2.25, the distance to the nearer side.
  const float qx = std::fabs(p.x - c.x) - (half.x - r), qy = std::fabs(p.y - c.y) - (half.y - r);
  return std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f) - r;
}

// The outline of such a rectangle, `w` wide, centred on its edge.
float sd_rbox_stroke(Vec p, Vec c, Vec half, float r, float w) { return std::fabs(sd_rbox(p, c, half, r)) - w / 2; }

// Polygon: distance to the nearest edge, negative inside (even-odd rule).
template <size_t N>
float sd_poly(Vec p, const Vec (&v)[N]) {
  float d = 1e9f;
  bool inside = false;
  // `j` trails `i` by one vertex and starts at the last, so the first pass handles the closing
  // edge.
  for (size_t i = 0, j = N - 1; i < N; j = i++) {
    d = std::min(d, sd_segment(p, v[j], v[i]));
    // An edge counts when its ends lie on different sides of p.y. Horizontal edges fail this test,
    // so the division below it cannot be by zero.
    if ((v[i].y > p.y) != (v[j].y > p.y) &&
        p.x < (v[j].x - v[i].x) * (p.y - v[i].y) / (v[j].y - v[i].y) + v[i].x)
      inside = !inside;
  }
  return inside ? -d : d;
}

// A speaker wave: a ring around (11, 12) cut to x >= 13 and |y - 12| <= 0.8 r.
float sd_wave(Vec p, float radius) {
  const float ring = std::fabs(std::hypot(p.x - 11, p.y - 12) - radius) - kStroke / 2;
  return sd_max(ring, sd_max(13 - p.x, std::fabs(p.y - 12) - 0.8f * radius));
}

// Subtracting 0.5 grows the outline by half a unit and rounds its corners.
float sd_speaker(Vec p) { return sd_poly(p, k_speaker) - 0.5f; }

float sd_plus(Vec p) {
  return sd_min(sd_line(p, {17.4f, 17.5f}, {22, 17.5f}, kStroke), sd_line(p, {19.7f, 14.9f}, {19.7f, 20.1f}, kStroke));
}

// `waves` must not exceed 3, the length of `radii`; icon_sd passes 1 to 3.
float sd_speaker_waves(Vec p, int waves) {
  float d = sd_speaker(p);
  const float radii[3] = {4.2f, 7.0f, 9.8f};
  for (int k = 0; k < waves; k++) d = sd_min(d, sd_wave(p, radii[k]));
  return d;
}

float sd_folder(Vec p) {
  float d = 1e9f;
  for (size_t i = 0; i < std::size(k_folder); i++)
    d = sd_min(d, sd_line(p, k_folder[i], k_folder[(i + 1) % std::size(k_folder)], kStroke));
  return d;
}

// The old value of `*slot` is overwritten, so callers destroy their earlier texture first. On
// failure `*slot` is null.
void upload(SDL_Renderer* r, SDL_Texture** slot, const std::vector<Uint8>& px, int w, int h) {
  *slot = SDL_CreateTexture(r, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STREAMING, w, h);
  if (!*slot) return;
  if (!SDL_UpdateTexture(*slot, nullptr, px.data(), 4 * w)) {
    SDL_DestroyTexture(*slot);
    *slot = nullptr;
    return;
  }
  // The pixels carry straight alpha, which is what this blend mode expects.
  SDL_SetTextureBlendMode(*slot, SDL_BLENDMODE_BLEND);
  SDL_SetTextureScaleMode(*slot, SDL_SCALEMODE_LINEAR);
  s_bakes++;
}

// Straight (not premultiplied) alpha from 16 samples.
Uint8 coverage_alpha(int hits) { return (Uint8)((hits * 255 + 8) >> 4); }

}  // namespace

float icon_sd(int id, float x, float y) {
  const Vec p{x, y};
  switch (id) {
    case ICON_SRC_LOCAL:
      return sd_min(sd_min(sd_rbox_stroke(p, {12, 12}, {9.2f, 6.0f}, 2.6f, kStroke),
                           sd_line(p, {6.2f, 14.2f}, {11.4f, 14.2f}, kStroke)),
                    sd_circle(p, {17.4f, 14.2f}, 1.15f));
    case ICON_SRC_AIRPLAY:
      return sd_min(sd_rbox_stroke(p, {12, 10.1f}, {9.2f, 6.5f}, 2.6f, kStroke), sd_poly(p, k_airplay_tri) - 0.4f);
    case ICON_SRC_DLNA: {
      float d = sd_rbox_stroke(p, {12, 6}, {2.8f, 2.4f}, 1.3f, kStroke);
      d = sd_min(d, sd_line(p, {12, 8.4f}, {12, 11.8f}, kStroke));
      d = sd_min(d, sd_line(p, {6.1f, 11.8f}, {17.9f, 11.8f}, kStroke));
      d = sd_min(d, sd_line(p, {6.1f, 11.8f}, {6.1f, 14.4f}, kStroke));
      d = sd_min(d, sd_line(p, {17.9f, 11.8f}, {17.9f, 14.4f}, kStroke));
      d = sd_min(d, sd_rbox_stroke(p, {6.1f, 17.2f}, {3.5f, 2.8f}, 1.5f, kStroke));
      return sd_min(d, sd_rbox_stroke(p, {17.9f, 17.2f}, {3.5f, 2.8f}, 1.5f, kStroke));
    }
    case ICON_VOL_MIN:
      return sd_speaker(p);
    case ICON_VOL_W1:
    case ICON_VOL_W2:
    case ICON_VOL_W3:
      // Relies on the enum order: ICON_VOL_W1 directly follows ICON_VOL_MIN, so the difference is
      // the number of waves.
      return sd_speaker_waves(p, id - ICON_VOL_MIN);
    case ICON_VOL_MUTE:
      return sd_min(sd_speaker(p), sd_segment(p, {4.2f, 20}, {20, 4.2f}) - 1.1f);
    case ICON_TRANSPORT_PREV:
      return sd_min(sd_poly(p, k_prev_tri) - 0.45f, sd_segment(p, {6, 5}, {6, 19}) - 1.133f);
    case ICON_TRANSPORT_NEXT:
      return sd_min(sd_poly(p, k_next_tri) - 0.45f, sd_segment(p, {18, 5}, {18, 19}) - 1.133f);
    case ICON_TRANSPORT_PLAY:
      return sd_poly(p, k_play_tri) - 0.5f;
    case ICON_TRANSPORT_PAUSE:
      return sd_min(sd_rbox(p, {7.5f, 12}, {2.25f, 7.0f}, 1.5f), sd_rbox(p, {16.5f, 12}, {2.25f, 7.0f}, 1.5f));
    case ICON_ACT_ADD_FILES:
      return sd_min(sd_rbox_stroke(p, {9, 11}, {4.6f, 7.6f}, 1.0f, kStroke), sd_plus(p));
    case ICON_ACT_ADD_FOLDER:
      return sd_min(sd_folder(p), sd_plus(p));
    default:
      return 1e9f;
  }
}

SDL_Texture* UiIcon_Get(SDL_Renderer* r, int id, const Uint8* rgb, float size) {
  if (!r || !rgb || id < 0 || id >= ICON_COUNT) return nullptr;
  IconEntry& e = s_icon_cache[id];
  // The key is the rounded size before clamping, so sizes 3 and 5 both bake 8 x 8 pixels yet count
  // as different requests.
  const int key = (int)(size + 0.5f);
  if (e.tex && e.renderer == r && e.size == key && std::memcmp(e.rgb, rgb, 3) == 0) return e.tex;
  if (e.tex) SDL_DestroyTexture(e.tex);
  // Cleared before baking, so a failed upload leaves an empty slot and not a pointer to the
  // destroyed texture.
  e = IconEntry();
  const int n = std::clamp(key, 8, 128);
  // Grid units per pixel: 0.5 for a 48-pixel icon.
  const float scale = 24.0f / (float)n;
  std::vector<Uint8> px((size_t)n * n * 4);
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++) {
      // Samples sit at 1/8, 3/8, 5/8 and 7/8 of the pixel on both axes.
      int hits = 0;
      for (int sy = 0; sy < 4; sy++)
        for (int sx = 0; sx < 4; sx++)
          hits += icon_sd(id, ((float)i + 0.125f + 0.25f * (float)sx) * scale,
                          ((float)j + 0.125f + 0.25f * (float)sy) * scale) <= 0.0f;
      Uint8* q = &px[((size_t)j * n + i) * 4];
      // Pixels without coverage get the colour too; otherwise linear filtering would blend a dark
      // fringe into the edges.
      q[0] = rgb[0];
      q[1] = rgb[1];
      q[2] = rgb[2];
      // 0, 8 and 16 hits give alpha 0, 128 and 255.
      q[3] = coverage_alpha(hits);
    }
  upload(r, &e.tex, px, n, n);
  if (!e.tex) return nullptr;
  e.renderer = r;
  e.size = key;
  std::memcpy(e.rgb, rgb, 3);
  return e.tex;
}

SDL_Texture* UiIcon_GetCapsule(SDL_Renderer* r, float bar_w, int* tex_w, int* tex_h, int* cap_px, int* mid_px) {
  int* outs[4] = {tex_w, tex_h, cap_px, mid_px};
  for (int* o : outs)
    if (o) *o = 0;
  if (!r) return nullptr;
  CapsuleEntry& e = s_capsule;
  // A 10-pixel bar gives key 160, hence w = 40, four texels per pixel. Its caps are 20 rows each
  // and h is 44.
  const int key = std::max(16, (int)(bar_w * 16.0f + 0.5f));
  if (!(e.tex && e.renderer == r && e.key == key)) {
    if (e.tex) SDL_DestroyTexture(e.tex);
    e = CapsuleEntry();
    const int w = std::clamp((int)((float)key * 0.25f + 0.5f), 8, 64);
    // Two caps of half the width, rounded up, plus the 4 middle rows.
    const int h = (w + 1) / 2 * 2 + 4;
    const int c = (w + 1) / 2;
    const float rad = (float)w / 2.0f;
    std::vector<Uint8> px((size_t)w * h * 4);
    for (int j = 0; j < h; j++)
      for (int i = 0; i < w; i++) {
        int hits = 0;
        for (int sy = 0; sy < 4; sy++)
          for (int sx = 0; sx < 4; sx++) {
            const Vec p{(float)i + 0.125f + 0.25f * (float)sx, (float)j + 0.125f + 0.25f * (float)sy};
            // A capsule is the set of points within `rad` of a vertical segment, here the one
            // spanning the middle rows.
            hits += sd_segment(p, {rad, (float)c}, {rad, (float)(c + 4)}) <= rad;
          }
        Uint8* q = &px[((size_t)j * w + i) * 4];
        // White, so that colour modulation yields exactly the tint.
        q[0] = q[1] = q[2] = 255;
        q[3] = coverage_alpha(hits);
      }
    SDL_Texture* tex = nullptr;
    upload(r, &tex, px, w, h);
    if (!tex) return nullptr;
    e = CapsuleEntry{tex, r, key, w, h, c, 4};
  }
  if (tex_w) *tex_w = e.tex_w;
  if (tex_h) *tex_h = e.tex_h;
  if (cap_px) *cap_px = e.cap_px;
  if (mid_px) *mid_px = e.mid_px;
  return e.tex;
}

void UiIcon_InvalidateTheme() {
  for (IconEntry& e : s_icon_cache) {
    if (e.tex) SDL_DestroyTexture(e.tex);
    e = IconEntry();
  }
  if (s_capsule.tex) SDL_DestroyTexture(s_capsule.tex);
  s_capsule = CapsuleEntry();
}

void UiIcon_Shutdown() { UiIcon_InvalidateTheme(); }

int UiIcon_BakeCount() { return s_bakes; }
