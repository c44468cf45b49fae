// The library browser's Search tab: the search text and its box's keyboard
// focus and input-method state, the keys inside the box, and the search over
// album names, artist names and library folders as the user types.
//
// Contract:
// - Main thread only.
// - The text is UTF-8 of at most 95 bytes, grown and shortened only by whole
//   characters; it survives closing the browser and switching tabs.
// - Hits hold ids of the generation they were computed in; the search runs
//   when the text changes or Return is pressed.
#pragma once

#include <string>
#include <vector>

#include "platform/sdl3.h"

inline constexpr size_t kLibSearchMax = 95;

enum LibSearchHitType { LIB_HIT_ALBUM = 0, LIB_HIT_ARTIST = 1, LIB_HIT_FOLDER = 2 };

struct LibSearchHit {
  int type = 0;   // LibSearchHitType
  int id = 0;     // album id, artist index entry or root index
  int count = 0;  // tracks shown beside the hit
};

extern std::string g_libsearch_text;
extern int g_libsearch_focus;      // 1 while the box owns the keyboard
extern int g_libsearch_composing;  // 1 while an input-method composition runs
extern std::vector<LibSearchHit> g_libsearch_hits;

// Recomputes the hits for the current text.
void libsearch_run();
// A key press while the box owns the keyboard (and no composition runs).
void libsearch_consume_key(SDL_Scancode sc, SDL_Keycode key, SDL_Keymod mod);
// Text input and composition events for the box.
void libsearch_text_input(const char* text);
void libsearch_text_editing(const char* composition);
// Where Ctrl+V takes its text from (the core sets the system clipboard).
void libsearch_set_clipboard_source(std::string (*get)());
// The ASCII capitals folded to lower case, every other byte as it is.
std::string libsearch_fold(const std::string& s);
