/*
 * Turns a request into a fontconfig pattern, has the installed fonts sorted by closeness to it,
 * and takes the first one that passes both the coverage and the face check. The configuration in
 * g_fc is shared by the calls without a lock.
 */
#include "platform/font_lookup.h"

#include <fontconfig/fontconfig.h>

namespace {

FcConfig* g_fc = nullptr;

FcConfig* config() {
  if (!g_fc) g_fc = FcInitLoadConfigAndFonts();
  return g_fc;
}

// Only an explicit "not scalable" rejects a font; a missing index means face 0. The file string
// belongs to the pattern, so it is copied before the caller destroys the set. `out` is written
// only after the checks pass.
bool face_of(FcPattern* font, FontFaceRef* out) {
  FcChar8* file = nullptr;
  int index = 0;
  FcBool scalable = FcFalse;
  if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || !file) return false;
  if (FcPatternGetBool(font, FC_SCALABLE, 0, &scalable) == FcResultMatch && !scalable) return false;
  FcPatternGetInteger(font, FC_INDEX, 0, &index);
  out->path = reinterpret_cast<const char*>(file);
  // For example, 0x20001 becomes face 1.
  out->index = index & 0xFFFF;  // the high bits name a variable-font instance
  return true;
}

bool covers(FcPattern* font, uint32_t cp) {
  if (cp == 0) return true;
  FcCharSet* cs = nullptr;
  return FcPatternGetCharSet(font, FC_CHARSET, 0, &cs) == FcResultMatch && cs && FcCharSetHasChar(cs, cp);
}

}  // namespace

bool FontLookup_Match(const char* family, bool bold, const char* lang, uint32_t must_cover, FontFaceRef* out) {
  FcConfig* fc = config();
  if (!fc || !out) return false;
  FcPattern* pat = FcPatternCreate();
  if (!pat) return false;
  if (family && *family) FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  FcPatternAddInteger(pat, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pat, FC_SLANT, FC_SLANT_ROMAN);
  FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
  if (lang && *lang) FcPatternAddString(pat, FC_LANG, reinterpret_cast<const FcChar8*>(lang));
  FcCharSet* want = nullptr;
  if (must_cover) {
    want = FcCharSetCreate();
    if (want) {
      FcCharSetAddChar(want, must_cover);
      // This only influences the ordering; covers() in the loop below enforces the condition.
      FcPatternAddCharSet(pat, FC_CHARSET, want);
    }
  }
  // Both substitutions have to run before the sort: they apply the configured aliases and fill in
  // unset properties.
  FcConfigSubstitute(fc, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult res = FcResultNoMatch;
  // FcFalse turns trimming off. Trimming would drop fonts that add no new characters to those
  // before them.
  FcFontSet* set = FcFontSort(fc, pat, FcFalse, nullptr, &res);
  bool found = false;
  // The sorted list holds every installed font, best first; the first that
  // carries the character wins.
  for (int i = 0; set && i < set->nfont && !found; i++)
    found = covers(set->fonts[i], must_cover) && face_of(set->fonts[i], out);
  if (set) FcFontSetDestroy(set);
  if (want) FcCharSetDestroy(want);
  FcPatternDestroy(pat);
  return found;
}

void FontLookup_Shutdown() {
  if (g_fc) FcConfigDestroy(g_fc);
  g_fc = nullptr;
}
