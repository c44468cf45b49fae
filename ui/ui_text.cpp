#include "ui/ui_text.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/process_log.h"
#include "platform/font_lookup.h"
#include "ui/ui_lru.h"
#include "ui/ui_strings.h"

namespace {

// A chain never grows past this; characters no face covers then draw with
// the primary face (as a missing-glyph box).
constexpr int kMaxFaces = 8;
constexpr uint32_t kCjkProbe = 0x4E2D;  // 中

struct Face {
  TTF_Font* font = nullptr;
  FontFaceRef ref;
};

struct Line {
  std::vector<UiTextRun> runs;
  int w = 0, ascent = 0, descent = 0;
};

// Lines laid out per font: a frame measures and renders the same few texts
// again and again, and each layout walks the faces and shapes every run.
constexpr size_t kLayoutsKept = 512;

}  // namespace

struct UiFont {
  uint64_t id = 0;  // never reused within a run, unlike the address
  std::string family;
  float pt = 0;
  bool bold = false;
  Face faces[kMaxFaces];
  int count = 0;
  bool has_cjk = false;
  std::vector<uint32_t> uncovered;  // looked up once, nothing carries them
  UiLru<Line> layouts{kLayoutsKept, kLayoutsKept};
};

namespace {
// Fonts open now; fontconfig's configuration is let go with the last one
// (it is loaded again by the next open).
int s_open_fonts = 0;
uint64_t s_font_ids = 0;
}  // namespace

UiFont* g_font_title = nullptr;
UiFont* g_font_body = nullptr;
UiFont* g_font_meta = nullptr;
UiFont* g_font_small = nullptr;

namespace {

// Decodes the character at `i` (advancing it); invalid bytes decode alone as
// U+FFFD so that a run never ends inside a character.
uint32_t utf8_next(const char* s, size_t len, size_t* i) {
  const unsigned char c = (unsigned char)s[*i];
  int n = c < 0x80 ? 1 : c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 0;
  if (n == 1) {
    *i += 1;
    return c;
  }
  if (n == 0 || *i + n > len) {
    *i += 1;
    return 0xFFFD;
  }
  uint32_t cp = c & (0x7F >> n);
  for (int k = 1; k < n; k++) {
    const unsigned char cc = (unsigned char)s[*i + k];
    if ((cc & 0xC0) != 0x80) {
      *i += 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  *i += n;
  return cp;
}

bool same_face(const FontFaceRef& a, const FontFaceRef& b) { return a.path == b.path && a.index == b.index; }

// Opens `ref` as the next face of the chain; -1 when it cannot be added.
int add_face(UiFont* f, const FontFaceRef& ref) {
  for (int k = 0; k < f->count; k++)
    if (same_face(f->faces[k].ref, ref)) return k;
  if (f->count >= kMaxFaces) return -1;
  TTF_Font* tf = TTF_OpenFontFace(ref.path.c_str(), f->pt, ref.index);
  if (!tf) return -1;
  f->faces[f->count].font = tf;
  f->faces[f->count].ref = ref;
  return f->count++;
}

// The face that draws `cp`: the first of the chain carrying it, else one
// fontconfig names for it (added to the chain), else the primary face.
int face_for(UiFont* f, uint32_t cp) {
  for (int k = 0; k < f->count; k++)
    if (TTF_FontHasGlyph(f->faces[k].font, cp)) return k;
  if (cp < 0x20 || cp == 0xFFFD) return 0;
  if (std::find(f->uncovered.begin(), f->uncovered.end(), cp) != f->uncovered.end()) return 0;
  FontFaceRef ref;
  if (FontLookup_Match(f->family.c_str(), f->bold, nullptr, cp, &ref)) {
    int k = add_face(f, ref);
    if (k >= 0 && TTF_FontHasGlyph(f->faces[k].font, cp)) {
      write_logf("[Font] U+%04X from %s (face %d, pt %d)", (unsigned)cp, ref.path.c_str(), ref.index, (int)f->pt);
      return k;
    }
  }
  f->uncovered.push_back(cp);
  return 0;
}

// Cuts the text into runs and measures each. The line is at least as high
// as the primary face, so lines keep their height whatever their script.
bool lay_out(UiFont* f, const char* text, size_t len, Line* line) {
  size_t i = 0;
  while (i < len) {
    const size_t start = i;
    const int face = face_for(f, utf8_next(text, len, &i));
    if (!line->runs.empty() && line->runs.back().face == face)
      line->runs.back().end = (int)i;
    else
      line->runs.push_back(UiTextRun{(int)start, (int)i, face, 0, 0});
  }
  auto grow = [&](TTF_Font* tf) {
    const int a = TTF_GetFontAscent(tf);
    line->ascent = std::max(line->ascent, a);
    line->descent = std::max(line->descent, TTF_GetFontHeight(tf) - a);
  };
  grow(f->faces[0].font);
  for (UiTextRun& r : line->runs) {
    TTF_Font* tf = f->faces[r.face].font;
    int w = 0, h = 0;
    if (!TTF_GetStringSize(tf, text + r.begin, (size_t)(r.end - r.begin), &w, &h)) return false;
    r.x = line->w;
    r.w = w;
    line->w += w;
    grow(tf);
  }
  return true;
}

// The laid-out line of `text`, from the font's cache when it was laid out
// before; valid until the next layout on this font. nullptr on failure.
const Line* layout(UiFont* f, const char* text, size_t len) {
  std::string key(text, len);
  if (const Line* kept = f->layouts.find(key)) return kept;
  Line line;
  if (!lay_out(f, text, len, &line)) return nullptr;
  return &f->layouts.insert(key, std::move(line));
}

const char* cjk_lang_for(int ui_lang) {
  switch (ui_lang) {
    case UI_LANG_ZH_TW:
      return "zh-tw";
    case UI_LANG_JA:
      return "ja";
    case UI_LANG_KO:
      return "ko";
    default:
      return "zh-cn";
  }
}

}  // namespace

UiFont* UiFont_Open(const char* family, float pt, bool bold, const char* lang) {
  if (!family || pt <= 0) return nullptr;
  auto* f = new UiFont();
  f->id = ++s_font_ids;
  f->family = family;
  f->pt = pt;
  f->bold = bold;
  FontFaceRef ref;
  if (!FontLookup_Match(family, bold, "en", 'A', &ref) || add_face(f, ref) != 0) {
    delete f;
    if (s_open_fonts == 0) FontLookup_Shutdown();
    return nullptr;
  }
  s_open_fonts++;
  if (!TTF_FontHasGlyph(f->faces[0].font, kCjkProbe)) {
    FontFaceRef cjk;
    if (FontLookup_Match(family, bold, lang ? lang : "zh-cn", kCjkProbe, &cjk)) add_face(f, cjk);
  }
  for (int k = 0; k < f->count; k++) f->has_cjk = f->has_cjk || TTF_FontHasGlyph(f->faces[k].font, kCjkProbe);
  return f;
}

void UiFont_Close(UiFont* font) {
  if (!font) return;
  for (int k = 0; k < font->count; k++) TTF_CloseFont(font->faces[k].font);
  delete font;
  if (--s_open_fonts == 0) FontLookup_Shutdown();
}

uint64_t UiFont_Id(const UiFont* font) { return font ? font->id : 0; }

int UiFont_FaceCount(const UiFont* font) { return font ? font->count : 0; }

const char* UiFont_FacePath(const UiFont* font, int face) {
  if (!font || face < 0 || face >= font->count) return "";
  return font->faces[face].ref.path.c_str();
}

bool UiFont_HasCjkFace(const UiFont* font) { return font && font->has_cjk; }

bool UiFont_Covers(UiFont* font, uint32_t cp) {
  return font && TTF_FontHasGlyph(font->faces[face_for(font, cp)].font, cp);
}

int UiText_Runs(UiFont* font, const char* text, size_t len, UiTextRun* runs, int cap) {
  if (!font || !text) return -1;
  const Line* line = layout(font, text, len);
  if (!line) return -1;
  for (int k = 0; k < (int)line->runs.size() && k < cap && runs; k++) runs[k] = line->runs[k];
  return (int)line->runs.size();
}

bool UiText_Measure(UiFont* font, const char* text, size_t len, int* w, int* h) {
  if (!font || !text) return false;
  const Line* line = layout(font, text, len);
  if (!line) return false;
  if (w) *w = line->w;
  if (h) *h = line->ascent + line->descent;
  return true;
}

SDL_Surface* UiText_Render(UiFont* font, const char* text, size_t len, Uint8 r, Uint8 g, Uint8 b) {
  if (!font || !text || len == 0) return nullptr;
  const Line* kept = layout(font, text, len);
  if (!kept || kept->w <= 0) return nullptr;
  const Line line = *kept;
  SDL_Surface* out = SDL_CreateSurface(line.w, line.ascent + line.descent, SDL_PIXELFORMAT_ARGB8888);
  if (!out) return nullptr;
  const SDL_Color fg{r, g, b, 255};
  for (const UiTextRun& run : line.runs) {
    TTF_Font* tf = font->faces[run.face].font;
    SDL_Surface* part = TTF_RenderText_Blended(tf, text + run.begin, (size_t)(run.end - run.begin), fg);
    if (!part && run.w == 0) continue;  // nothing to draw (a zero-width mark)
    if (!part) {
      SDL_DestroySurface(out);
      return nullptr;
    }
    // Runs never overlap: copy the pixels, alpha included, onto the baseline.
    SDL_SetSurfaceBlendMode(part, SDL_BLENDMODE_NONE);
    const SDL_Rect at{run.x, line.ascent - TTF_GetFontAscent(tf), 0, 0};
    SDL_BlitSurface(part, nullptr, out, &at);
    SDL_DestroySurface(part);
  }
  return out;
}

bool UiFonts_Open(int lang) {
  const char* cjk = cjk_lang_for(lang);
  struct Role {
    UiFont** slot;
    const char* name;
    float pt;
    bool bold;
  } roles[] = {{&g_font_title, "title", 20.0f, true}, {&g_font_body, "body", 16.0f, false},
               {&g_font_small, "small", 13.0f, false}};
  for (const Role& role : roles) {
    *role.slot = UiFont_Open("DejaVu Sans", role.pt, role.bold, cjk);
    if (!*role.slot) *role.slot = UiFont_Open("sans-serif", role.pt, role.bold, cjk);
    UiFont* f = *role.slot;
    if (!f) continue;
    for (int k = 0; k < f->count; k++)
      write_logf("[Font] %s %d pt: %s (face %d)", role.name, (int)role.pt, f->faces[k].ref.path.c_str(),
                 f->faces[k].ref.index);
    if (!f->has_cjk) write_logf("[Font] CJK fallback unavailable: %s (pt %d)", cjk, (int)role.pt);
  }
  if (!g_font_title) write_log("Warning: Could not load title font");
  g_font_meta = g_font_body;
  if (!g_font_body) {
    g_font_body = g_font_title;
    g_font_meta = g_font_small;
  }
  if (!g_font_small) g_font_small = g_font_meta;
  return g_font_title || g_font_body || g_font_small;
}

void UiFonts_Close() {
  UiFont* all[4] = {g_font_title, g_font_body, g_font_meta, g_font_small};
  for (int i = 0; i < 4; i++) {
    bool seen = false;
    for (int j = 0; j < i; j++) seen = seen || all[j] == all[i];
    if (!seen) UiFont_Close(all[i]);
  }
  g_font_title = g_font_body = g_font_meta = g_font_small = nullptr;
}
