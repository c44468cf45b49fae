// The Search tab: text, keys and the search itself.
#include "ui/library_search.h"

#include <new>

#include "base/process_log.h"
#include "base/utf8_text.h"
#include "library/music_library.h"
#include "ui/library_browser.h"

// Keeps the search text and turns each change of it into a fresh list of hits. Typed text, pastes
// and deletions edit the one string and then call libsearch_run, which scans albums, artists and
// folders in that order and sends the tab back to its first row. Focus and composition are plain
// flags set here for the code that routes the keys.
std::string g_libsearch_text;
int g_libsearch_focus = 0;
int g_libsearch_composing = 0;
std::vector<LibSearchHit> g_libsearch_hits;

namespace {

enum : SDL_Scancode {
  SC_V = 25, SC_RETURN = 40, SC_ESCAPE = 41, SC_BACKSPACE = 42, SC_F1 = 58, SC_F5 = 62,
  SC_DELETE = 76, SC_KP_ENTER = 88,
};

std::string (*s_clipboard)() = nullptr;

// The query must be folded already; libsearch_run does that once, while the names are cut to cap
// bytes and folded here.
bool folded_match(const std::string& haystack, const std::string& folded_query, size_t cap) {
  return libsearch_fold(utf8_cut(haystack, cap)).find(folded_query) != std::string::npos;
}

}  // namespace

std::string libsearch_fold(const std::string& s) {
  std::string out = s;
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = (char)(ch - 'A' + 'a');
  return out;
}

void libsearch_set_clipboard_source(std::string (*get)()) { s_clipboard = get; }

void libsearch_run() {
  const std::string q = libsearch_fold(g_libsearch_text);
  g_libsearch_hits.clear();
  if (!q.empty()) {
    try {
      const int albums = MusicLib_AlbumCount();
      for (int i = 0; i < albums; i++) {
        MusicAlbum a;
        if (MusicLib_GetAlbum(i, &a) && folded_match(a.name, q, 511))
          g_libsearch_hits.push_back(LibSearchHit{LIB_HIT_ALBUM, i, a.track_count});
      }
      artists_build();
      for (int i = 0; i < (int)g_artists.size(); i++)
        if (folded_match(g_artists[(size_t)i].name, q, 511))
          g_libsearch_hits.push_back(LibSearchHit{LIB_HIT_ARTIST, i, g_artists[(size_t)i].track_count});
      const int roots = MusicLib_RootCount();
      for (int i = 0; i < roots; i++) {
        const std::string root = MusicLib_RootAt(i);
        if (root.empty()) continue;
        // Caption and full path are tested in one condition, so a folder matching both gives a
        // single hit.
        if (folded_match(libview_folder_caption(root), q, 255) || folded_match(root, q, 511))
          g_libsearch_hits.push_back(LibSearchHit{LIB_HIT_FOLDER, i, libview_folder_count(i)});
      }
    } catch (const std::bad_alloc&) {
      // Out of memory shows no hits rather than a partial list.
      g_libsearch_hits.clear();
    }
  }
  // The old page and row could lie past the end of the new hits.
  g_libtab_page[LIB_TAB_SEARCH] = 0;
  g_libtab_sel[LIB_TAB_SEARCH] = 0;
  write_logf("[LibView] search \"%s\": %d hit(s) (albums/artists/folders)\n", g_libsearch_text.c_str(),
             (int)g_libsearch_hits.size());
}

void libsearch_consume_key(SDL_Scancode sc, SDL_Keycode key, SDL_Keymod mod) {
  (void)key;
  if (sc >= SC_F1 && sc <= SC_F5) {
    // Tabs follow the key order: F3 is 60 - 58 = tab 2.
    libview_select_tab((int)(sc - SC_F1));
    return;
  }
  switch (sc) {
    case SC_ESCAPE:
      g_libsearch_focus = 0;
      break;
    case SC_BACKSPACE:
    case SC_DELETE:
      utf8_pop_last(&g_libsearch_text);
      libsearch_run();
      break;
    case SC_RETURN:
    case SC_KP_ENTER:
      libsearch_run();
      break;
    case SC_V:
      // Without Ctrl nothing happens here; the letter itself comes through libsearch_text_input.
      if ((mod & SDL_KMOD_CTRL) && s_clipboard) {
        const std::string text = s_clipboard();
        if (text.empty()) break;
        utf8_append_limited(&g_libsearch_text, text.c_str(), kLibSearchMax);
        libsearch_run();
      }
      break;
    default:
      break;  // printable characters arrive as text input
  }
}

void libsearch_text_input(const char* text) {
  g_libsearch_composing = 0;
  if (!text) return;
  utf8_append_limited(&g_libsearch_text, text, kLibSearchMax);
  libsearch_run();
}

void libsearch_text_editing(const char* composition) {
  // An empty composition string means the input method has finished or cancelled.
  g_libsearch_composing = composition && *composition ? 1 : 0;
}
