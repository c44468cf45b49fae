// The text layer of the player window: every measure and every render of
// user-interface text goes through it.
//
// Contract:
// - A UiFont is one size of a chain of faces: the primary face, a face for
//   Chinese, Japanese and Korean (chosen for the language hint), then faces
//   found on demand through fontconfig for any character that no face of the
//   chain carries yet. Text is cut into runs of consecutive characters drawn
//   by the same face (the first face of the chain that has the glyph); each
//   run is measured and rendered with its own face, and the runs are joined
//   on one baseline.
// - Main thread only: fonts, the on-demand lookup and the four role fonts
//   below. Surfaces returned belong to the caller.
// - Each font keeps its last 512 laid-out lines, so measuring or rendering a
//   text it has seen lately does not walk the faces again.
// - A null font or text measures as a failure and renders nothing. Bytes that
//   are not valid UTF-8 are drawn one byte at a time by the primary face.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sdl3.h"

struct UiFont;

// One run of text drawn by one face; byte offsets into the text and pixel
// offsets from the left edge of the whole line.
struct UiTextRun {
  int begin, end;  // bytes [begin, end)
  int face;        // index in the font's chain, 0 the primary
  int x, w;        // pixels
};

// Opens `family` (fontconfig name) at `pt` points. `lang` ("zh-cn", "ja",
// "ko", "zh-tw"; nullptr means "zh-cn") picks the CJK face. NULL when no
// primary face opens.
UiFont* UiFont_Open(const char* family, float pt, bool bold, const char* lang);
void UiFont_Close(UiFont* font);
// A number naming this font for the whole run (never that of another font,
// even one opened at the same address later); 0 for null.
uint64_t UiFont_Id(const UiFont* font);
int UiFont_FaceCount(const UiFont* font);
// The file of face `face`; "" when there is none.
const char* UiFont_FacePath(const UiFont* font, int face);
// True when the chain holds a face for CJK text.
bool UiFont_HasCjkFace(const UiFont* font);
// True when a face of the chain draws `cp` (looking one up on demand).
bool UiFont_Covers(UiFont* font, uint32_t cp);

// Splits `text` (`len` bytes) into runs; stores at most `cap` of them and
// returns how many there are, or -1 for a null font or text or when a run
// cannot be measured.
int UiText_Runs(UiFont* font, const char* text, size_t len, UiTextRun* runs, int cap);
// Size of the line in pixels; false for a null font or text, or on failure.
// An empty text is 0 wide and one line high.
bool UiText_Measure(UiFont* font, const char* text, size_t len, int* w, int* h);
// The line rendered blended in (r, g, b), opaque; nullptr on failure or for
// an empty text. The surface is as wide and high as UiText_Measure says.
SDL_Surface* UiText_Render(UiFont* font, const char* text, size_t len, Uint8 r, Uint8 g, Uint8 b);

// The fonts of the window's roles, opened by UiFonts_Open at start-up and
// closed by UiFonts_Close; drawing only reads them and skips text whose font
// is null. g_font_meta is the body font (the small one when the body font
// could not be opened).
extern UiFont* g_font_title;  // 20 pt bold: the title line
extern UiFont* g_font_body;   // 16 pt: artist line, pane rows
extern UiFont* g_font_meta;   // the body font: meta line, tooltips
extern UiFont* g_font_small;  // 13 pt: status messages, toasts

// Opens the four role fonts for the UI language `lang` (UI_LANG_*); logs
// each face and any missing one. False when not one font opened.
bool UiFonts_Open(int lang);
void UiFonts_Close();
