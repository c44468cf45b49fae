/*
 * Draws text lines and filled shapes on an SDL renderer, and offers text fitting, a scrolling line
 * and a common clock for animation. Text goes through line_texture, which returns a kept texture
 * or renders a new one; the caller then places it on whole pixels and notes its box while
 * recording is on. Shortened texts are kept too, so repeated frames need not search for the cut
 * again. The caches, clock and recorder are file-level state without locks, so calls belong on one
 * thread. UiDraw_Shutdown drops the caches and the scroll state.
 */
#include "ui/ui_draw.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/desktop_prefs.h"
#include "ui/ui_lru.h"
#include "ui/ui_theme.h"

namespace {

// Rendered lines, kept as textures: a frame that shows the texts of the last
// one rasterises none. Keyed by renderer, font, colour and text; bounded in
// count and in pixels.
constexpr size_t kLinesKept = 384;
constexpr size_t kLinePixelsKept = 2u << 20;  // 8 MB of ARGB
struct LineTex {
  SDL_Texture* tex = nullptr;
  int w = 0, h = 0;
};
// LineTex is a plain handle without a destructor, so this callback is what frees a kept texture.
UiLru<LineTex> g_lines(kLinesKept, kLinePixelsKept, [](LineTex& t) {
  if (t.tex) SDL_DestroyTexture(t.tex);
});
Uint64 g_lines_rendered = 0;

// Fitted texts by font, width and text, so a line too wide for its box is
// not shortened one character at a time on every frame.
UiLru<std::string> g_fits(128, 128);

// There is one such state, so one text can scroll at a time: two different texts drawn in turn
// would keep restarting each other.
struct MarqueeState {
  std::string text;  // the text being scrolled, whole
  Uint64 t0 = 0;     // tick at which it started
  UiFont* gap_font = nullptr;
  int gap_px = 0;
};
MarqueeState g_marquee;

UiEllipsisCache g_ellipsis;

// -1 stands for no setting here, and for not asked yet in g_reduce_desktop.
int g_reduce_setting = -1;
int g_reduce_desktop = -1;
Uint64 (*g_tick_source)() = nullptr;

bool g_recording = false;
std::vector<UiTextBox> g_boxes;

const char kEllipsis[] = "\xE2\x80\xA6";  // …

bool measure(UiFont* font, const char* s, size_t len, int* w, int* h) { return UiText_Measure(font, s, len, w, h); }

// Appends the raw bytes of v, so T must be a plain value without padding. A pointer counts by its
// address.
template <class T>
void put_bytes(std::string* key, const T& v) {
  key->append(reinterpret_cast<const char*>(&v), sizeof v);
}

// The texture of `text` (`len` bytes) in (cr, cg, cb), rendered on a miss.
const LineTex* line_texture(SDL_Renderer* r, UiFont* font, const char* text, size_t len, Uint8 cr, Uint8 cg,
                            Uint8 cb) {
  std::string key;
  key.reserve(sizeof(void*) + 8 + 3 + len);
  // The fields of fixed size come first and the text last, so two different lines cannot run
  // together into the same key. The renderer is included because a texture can only be drawn by
  // the one that made it.
  put_bytes(&key, r);
  put_bytes(&key, UiFont_Id(font));
  key.push_back((char)cr);
  key.push_back((char)cg);
  key.push_back((char)cb);
  key.append(text, len);
  if (const LineTex* kept = g_lines.find(key)) {
    // A later renderer can get the address of an old one, so a matching key alone does not prove
    // that the texture still exists.
    if (SDL_TextureIsLive(kept->tex)) return kept;
    g_lines.erase(key);  // its renderer went
  }
  SDL_Surface* s = UiText_Render(font, text, len, cr, cg, cb);
  if (!s) return nullptr;
  LineTex t{SDL_CreateTextureFromSurface(r, s), s->w, s->h};
  SDL_DestroySurface(s);
  // A failure is not kept, so the next frame tries again.
  if (!t.tex) return nullptr;
  g_lines_rendered++;
  // The cost is in pixels: a line of 300 by 24 counts 7200. The pointer leads into the cache, so
  // use it before another line is inserted.
  return &g_lines.insert(key, t, (size_t)t.w * (size_t)t.h);
}

void record(const char* text, size_t len, const SDL_FRect& box, const SDL_FRect* parent) {
  if (!g_recording) return;
  UiTextBox b;
  b.text.assign(text, len);
  b.box = box;
  b.has_parent = parent != nullptr;
  if (parent) b.parent = *parent;
  g_boxes.push_back(std::move(b));
}

// Draws `text` unscaled at (x, y), or centred on x.
void draw_line(SDL_Renderer* r, UiFont* font, const char* text, size_t len, float x, float y, Uint8 cr, Uint8 cg,
               Uint8 cb, bool center, const SDL_FRect* parent = nullptr) {
  const LineTex* t = line_texture(r, font, text, len, cr, cg, cb);
  if (!t) return;
  const float w = (float)t->w, h = (float)t->h;
  // On whole pixels: a line drawn unscaled at a fraction of a pixel is
  // resampled, and at exactly half a pixel nearest sampling repeats some
  // rows of the glyphs and drops others.
  const SDL_FRect dst{std::floor((center ? x - w / 2.0f : x) + 0.5f), std::floor(y + 0.5f), w, h};
  SDL_RenderTexture(r, t->tex, nullptr, &dst);
  record(text, len, dst, parent);
}

}  // namespace

void draw_text(SDL_Renderer* r, UiFont* font, const char* text, float x, float y, Uint8 cr, Uint8 cg, Uint8 cb,
               bool center) {
  if (!r || !font || !text || !*text) return;
  draw_line(r, font, text, std::strlen(text), x, y, cr, cg, cb, center);
}

bool ui_fit_text(UiFont* font, const char* s, float maxw, std::string* out) {
  if (!font || !s || !out) return false;
  const size_t len = std::strlen(s);
  int w = 0, h = 0;
  // The text is returned whole when it fits, cannot be measured or has at most 4 bytes. True
  // therefore does not promise that it fits.
  if (!measure(font, s, len, &w, &h) || (float)w <= maxw || len <= 4) {
    out->assign(s, len);
    return true;
  }
  // The first try is the whole text (at most 636 bytes) with "..."; each
  // further try drops one character.
  size_t n = std::min<size_t>(len, 636);
  for (;;) {
    // s[cut] is the first byte left out. While it is a UTF-8 continuation byte the cut moves back
    // to the start of that character: for two letters and a three-byte character, n = 4 goes to 3
    // and then 2, leaving the letters.
    size_t cut = n;
    while (cut > 0 && ((unsigned char)s[cut] & 0xC0) == 0x80) cut--;
    if (cut == 0) {
      out->assign("...");
      return true;
    }
    out->assign(s, cut);
    out->append("...");
    if (measure(font, out->data(), out->size(), &w, &h) && (float)w <= maxw) return true;
    if (cut - 1 <= 4) return true;  // out of characters: the last try, too wide
    // The next try always starts below the last cut, so the loop ends.
    n = cut - 1;
  }
}

// Keeps the result of ui_fit_text by font, exact width and text. The pointer leads into the cache,
// so use it before the next call, which may push the entry out.
const char* ui_fit_text_kept(UiFont* font, const char* s, float maxw) {
  if (!font || !s) return nullptr;
  std::string key;
  put_bytes(&key, UiFont_Id(font));
  put_bytes(&key, maxw);
  key.append(s);
  if (const std::string* kept = g_fits.find(key)) return kept->c_str();
  std::string shown;
  if (!ui_fit_text(font, s, maxw, &shown)) return nullptr;
  return g_fits.insert(key, std::move(shown)).c_str();
}

void draw_text_fitted(SDL_Renderer* r, UiFont* font, const char* s, float x, float y, Uint8 cr, Uint8 cg, Uint8 cb,
                      float maxw, bool center) {
  if (!r || !s || !*s || !font || maxw < 30.0f) return;
  const char* shown = ui_fit_text_kept(font, s, maxw);
  if (!shown || !*shown) return;
  // The height of 0 says that only the width limits this text. The box is used for recording and
  // does not clip.
  const SDL_FRect box{center ? x - maxw / 2.0f : x, y, maxw, 0};
  draw_line(r, font, shown, std::strlen(shown), x, y, cr, cg, cb, center, &box);
}

void draw_text_in_box(SDL_Renderer* r, UiFont* font, UiFont* smaller, const char* text, const SDL_FRect& box, float pad,
                      Uint8 cr, Uint8 cg, Uint8 cb, bool center) {
  if (!r || !font || !text || !*text) return;
  const float room = box.w - 2.0f * pad;
  int w = 0, h = 0;
  if (!measure(font, text, std::strlen(text), &w, &h)) return;
  UiFont* f = font;
  // The smaller font is taken only when the whole text fits in it. If it is too wide in both, the
  // text is cut in the first font.
  if ((float)w > room && smaller && smaller != font) {
    int sw = 0, sh = 0;
    if (measure(smaller, text, std::strlen(text), &sw, &sh) && (float)sw <= room) {
      f = smaller;
      w = sw;
      h = sh;
    }
  }
  const char* shown = text;
  if ((float)w > room) {
    shown = ui_fit_text_kept(f, text, room);
    // The cut text is measured again because its height sets the vertical place below.
    if (!shown || !measure(f, shown, std::strlen(shown), &w, &h)) return;
  }
  const float x = center ? box.x + box.w / 2.0f : box.x + pad;
  // A box without height gives the top of the line directly. Otherwise the text is centred: a box
  // 30 high with text 20 high starts it 5 down.
  const float y = box.h > 0 ? box.y + (box.h - (float)h) / 2.0f : box.y;
  draw_line(r, f, shown, std::strlen(shown), x, y, cr, cg, cb, center, &box);
}

// The sample joins a capital, a descender and a three-byte Chinese character, so the height covers
// both scripts. It is 0 without a font or when measuring fails.
int ui_text_height(UiFont* font) {
  int w = 0, h = 0;
  return font && measure(font, "Ag\xE4\xB8\xAD", 5, &w, &h) ? h : 0;
}

// Grows the text one character at a time until the next would pass the budget, then adds the
// ellipsis. It is added even to a text that fits, so callers check the width first.
bool ui_ellipsis_cut(UiFont* font, const char* text, float max_w, std::string* out) {
  if (!font || !text || !out) return false;
  int ew = 0, h = 0;
  if (!measure(font, kEllipsis, sizeof kEllipsis - 1, &ew, &h)) return false;
  // The ellipsis takes its width from the budget: 100 with an ellipsis of 12 leaves 88. The floor
  // of 8 keeps the budget positive in a very narrow box.
  const float budget = std::max(max_w - (float)ew, 8.0f);
  const size_t len = std::strlen(text);
  size_t pos = 0, cut = 0;
  while (pos < len) {
    const unsigned char c = (unsigned char)text[pos];
    // The length of a character comes from its first byte, and a stray continuation byte counts as
    // one. A character cut off by the end of the text is also taken byte by byte, so the walk
    // never passes the terminator.
    size_t step = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c < 0xC0 ? 1 : 2;
    if (pos + step > len) step = 1;
    const size_t end = pos + step;
    int w = 0;
    if (!measure(font, text, end, &w, &h) || (float)w > budget) {
      cut = pos;
      break;
    }
    if (end >= len || end > 503) {
      // At most 504 bytes, and never half a character.
      cut = end <= 504 ? end : pos;
      break;
    }
    pos = end;
  }
  out->assign(text, cut);
  out->append(kEllipsis);
  return true;
}

const char* UiEllipsisCache::get(UiFont* f, const char* s, float w, const char* with_tag) {
  // One entry is kept, and a change in font, width, text or tag replaces it. The tag takes no part
  // in the cut; it only forces a new one. On failure the old entry stays as it was.
  if (font != f || max_w != w || text != s || tag != with_tag) {
    std::string cut;
    if (!ui_ellipsis_cut(f, s, w, &cut)) return nullptr;
    font = f;
    max_w = w;
    text = s;
    tag = with_tag;
    result = cut;
  }
  return result.c_str();
}

void draw_text_center_ellipsis(SDL_Renderer* r, UiFont* font, const char* text, float center_x, float y, float max_w,
                               Uint8 cr, Uint8 cg, Uint8 cb) {
  if (!text || !*text || !font) return;
  int w = 0, h = 0;
  if (!measure(font, text, std::strlen(text), &w, &h) || w <= 0) return;
  const SDL_FRect box{center_x - max_w / 2.0f, y, max_w, 0};
  // Texts that fit skip the cache. The single entry is shared by the callers of this function, so
  // two long lines in one frame each renew it.
  const char* shown = (float)w <= max_w ? text : g_ellipsis.get(font, text, max_w);
  if (shown && r) draw_line(r, font, shown, std::strlen(shown), center_x, y, cr, cg, cb, true, &box);
}

void draw_text_center_marquee(SDL_Renderer* r, UiFont* font, const char* text, float center_x, float y, float max_w,
                              Uint8 cr, Uint8 cg, Uint8 cb) {
  if (!text || !*text || !font || !r) return;
  const size_t len = std::strlen(text);
  int w = 0, h = 0;
  if (!measure(font, text, len, &w, &h) || w <= 0 || h <= 0) return;
  MarqueeState& m = g_marquee;
  const Uint64 now = ui_ticks();
  // A new text restarts the scroll. This is done before the width test, so a short text also
  // replaces the old one.
  if (m.text != text) {
    m.text = text;
    m.t0 = now;
  }
  const SDL_FRect box{center_x - max_w / 2.0f, y, max_w, 0};
  if ((float)w <= max_w) {
    draw_line(r, font, text, len, center_x, y, cr, cg, cb, true, &box);
    return;
  }
  // The same texture as the still line: only its place moves.
  const LineTex* line = line_texture(r, font, text, len, cr, cg, cb);
  if (!line) return;
  // The gap between two copies is the width of "MMM", measured again only when the font changes,
  // or 48 when that fails.
  if (m.gap_font != font) {
    int gw = 0, gh = 0;
    m.gap_px = measure(font, "MMM", 3, &gw, &gh) && gw > 0 ? gw : 48;
    m.gap_font = font;
  }
  const float tw = (float)line->w, th = (float)line->h;
  const double period = (double)tw + m.gap_px;
  // d is how far the text has come in from the right edge, at 38 pixels a second. It starts at
  // max_w, so the text first stands at the left edge. With max_w 424 and a period of 640, d is
  // (424 + 380) mod 640 = 164 after 10 seconds.
  const double d = std::fmod((double)max_w + 0.038 * (double)(now - m.t0), period);
  const float left = center_x - max_w / 2.0f, right = center_x + max_w / 2.0f;
  // Inside the clip the frame may have set (a frame that redraws only a part).
  SDL_Rect outer{0, 0, 0, 0};
  SDL_GetRenderClipRect(r, &outer);
  const bool nested = outer.w > 0 && outer.h > 0;
  // The strip is clipped to max_w and one line's height, because the copies reach past both sides.
  SDL_Rect clip{(int)std::floor(left), (int)std::floor(y), (int)std::ceil(max_w), (int)th};
  if (nested) {
    const int x0 = std::max(clip.x, outer.x), y0 = std::max(clip.y, outer.y);
    const int x1 = std::min(clip.x + clip.w, outer.x + outer.w), y1 = std::min(clip.y + clip.h, outer.y + outer.h);
    clip = SDL_Rect{x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
  }
  if (clip.w > 0 && clip.h > 0) SDL_SetRenderClipRect(r, &clip);
  double x = right - d;
  // When the newest copy starts inside the strip, the one before it may still be visible on its
  // left, so x steps back by whole periods. With d = 164 it goes from right - 164 to right - 804,
  // and the loop below draws both.
  if (d < max_w)
    while (x > left) x -= period;
  for (; x < right && clip.w > 0 && clip.h > 0; x += period) {
    SDL_FRect dst{(float)std::floor(x + 0.5), std::floor(y + 0.5f), tw, th};
    SDL_RenderTexture(r, line->tex, nullptr, &dst);
  }
  // The caller's clip is put back, or clipping is turned off when there was none. Without this,
  // later drawing would stay cut to the strip.
  SDL_SetRenderClipRect(r, nested ? &outer : nullptr);
  // The visible strip is recorded, not the full width of the moving texture.
  record(text, len, SDL_FRect{left, y, max_w, th}, &box);
}

// Fills the shape one pixel row at a time and shortens the rows that cross the corners. The radius
// is held to half the shorter side, so a large value gives round ends.
void draw_round_rect(SDL_Renderer* r, float x, float y, float w, float h, float radius, Uint8 cr, Uint8 cg,
                     Uint8 cb) {
  if (!r || w <= 0 || h <= 0) return;
  SDL_SetRenderDrawColor(r, cr, cg, cb, 255);
  const float rad = std::max(0.0f, std::min({radius, w / 2.0f, h / 2.0f}));
  const int rows = std::max(1, (int)(h + 0.5f));
  const float flat = h / 2.0f - rad;
  for (int t = 0; t < rows; t++) {
    // u is the distance of the row's centre from the middle of the shape, and rows within `flat`
    // keep the full width. For h 20 and radius 8, flat is 2; row 0 has u 9.5 and dy 7.5, so its
    // inset is 8 - sqrt(7.75), about 5.2.
    const float u = std::fabs((float)t + 0.5f - h / 2.0f);
    SDL_FRect line{x, y + (float)t, w, 1.0f};
    if (rad > 0 && u > flat) {
      const float dy = std::min(u - flat, rad);
      const float inset = std::max(0.0f, rad - std::sqrt(rad * rad - dy * dy));
      if (w - 2 * inset <= 0) continue;
      line.x = x + inset;
      line.w = w - 2 * inset;
    }
    SDL_RenderFillRect(r, &line);
  }
}

void draw_capsule_alpha(SDL_Renderer* r, float x, float y, float w, float h, const Uint8* rgb, Uint8 alpha) {
  if (!r || !rgb || w <= 0 || h <= 0 || alpha == 0) return;
  // The blend mode stays set on the renderer after the call.
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_BLEND);
  SDL_SetRenderDrawColor(r, rgb[0], rgb[1], rgb[2], alpha);
  const float rad = std::min(w / 2.0f, h / 2.0f);
  const int rows = std::max(1, (int)(h + 0.5f));
  for (int i = 0; i < rows; i++) {
    // Held to the radius so the square root below never gets a negative number. For h 20 and w
    // above 20, row 0 has u 9.5 and an inset of about 6.9.
    const float u = std::min(std::fabs((float)i + 0.5f - h / 2.0f), rad);
    const float inset = std::max(0.0f, rad - std::sqrt(rad * rad - u * u));
    if (w - 2 * inset <= 0) continue;
    SDL_FRect line{x + inset, y + (float)i, w - 2 * inset, 1.0f};
    SDL_RenderFillRect(r, &line);
  }
}

// Uses the draw colour already set on the renderer, so the caller sets it first. Each row is the
// chord at its height, and the top row, with no width, is skipped.
void draw_filled_circle(SDL_Renderer* r, float cx, float cy, float radius) {
  if (!r || radius <= 0) return;
  for (float y = -radius; y <= radius; y += 1.0f) {
    const float hw = std::sqrt(std::max(0.0f, radius * radius - y * y));
    if (hw <= 0) continue;
    const SDL_FRect line{cx - hw, cy + y, 2 * hw, 1.0f};
    SDL_RenderFillRect(r, &line);
  }
}

// The ring is a filled shape with a second one in the background colour 2 pixels inside it. It
// covers what lies there, so draw the content after the ring.
void draw_focus_ring(SDL_Renderer* r, float x, float y, float w, float h) {
  draw_round_rect(r, x, y, w, h, 8.0f, g_theme.accent[0], g_theme.accent[1], g_theme.accent[2]);
  draw_round_rect(r, x + 2, y + 2, w - 4, h - 4, 6.0f, g_theme.bg[0], g_theme.bg[1], g_theme.bg[2]);
}

// An explicit setting wins. The desktop is asked once and its answer kept, and anything but 1
// counts as motion allowed.
int ui_reduce_motion() {
  if (g_reduce_setting >= 0) return g_reduce_setting;
  if (g_reduce_desktop < 0) g_reduce_desktop = DesktopPrefs_AnimationsOff() == 1 ? 1 : 0;
  return g_reduce_desktop;
}

// Any value but 0 and 1 returns the choice to the desktop.
void ui_set_reduce_motion_setting(int value) { g_reduce_setting = value == 0 || value == 1 ? value : -1; }

namespace {
bool g_tick_held = false;
Uint64 g_tick_held_at = 0;
}  // namespace

Uint64 ui_ticks() {
  if (g_tick_held) return g_tick_held_at;
  return g_tick_source ? g_tick_source() : SDL_GetTicks();
}

void ui_ticks_hold(bool hold) {
  // The hold is released first so that ui_ticks reads the running clock. Otherwise a second hold
  // would freeze the old time again.
  g_tick_held = false;
  if (hold) g_tick_held_at = ui_ticks();
  g_tick_held = hold;
}

// Null goes back to SDL_GetTicks. A held time still wins over the new source until it is released.
void ui_set_tick_source(Uint64 (*now_ms)()) { g_tick_source = now_ms; }

void ui_text_record(bool on) {
  g_recording = on;
  // Switching either way empties the list, so take the boxes before turning recording off.
  g_boxes.clear();
}

std::vector<UiTextBox> ui_text_recorded() {
  std::vector<UiTextBox> out;
  // The swap hands over the boxes and leaves an empty list, while recording goes on if it was on.
  out.swap(g_boxes);
  return out;
}

// The count only grows, and UiDraw_Shutdown does not reset it. Compare two readings to see whether
// a frame rendered new lines.
Uint64 ui_text_lines_rendered() { return g_lines_rendered; }

void UiDraw_Shutdown() {
  g_lines.clear();
  g_fits.clear();
  // The marquee and the ellipsis cache hold font pointers, so they are reset too. A later font at
  // the same address would otherwise match old measurements.
  g_marquee = MarqueeState();
  g_ellipsis = UiEllipsisCache();
}
