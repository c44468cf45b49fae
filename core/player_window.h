// The player window as the core runs it: start-up of the user interface
// (fonts, cover cache, logos, caption), the window's part of every frame
// (mode requests, visualiser analysis and logo turn, theme refresh, the view's
// input from the application record, the redraw when something changed),
// the current cover and who owns it, and the teardown of the user interface
// before the renderer goes. Main thread only.
//
// Cover ownership: AppContext::album_art is a logo (the view's), a cover of
// the cover cache (the cache's) or a texture made from picture bytes (owned
// by the record, album_art_owned set). A replaced or torn-down cover is
// destroyed only when owned, after album_art points elsewhere; textures are
// made and destroyed on the main thread only, so a cover read for drawing
// stays valid for the whole frame.
#pragma once

#include <vector>

#include "platform/sdl3.h"

struct AppContext;
struct NowPlayingInput;

// The AirPlay sender's cover (never evicted by the cover cache); NULL while
// no sender shows one.
extern SDL_Texture* g_airplay_cover;

// State of a fresh run (tests start the callbacks more than once).
void player_window_reset();
// Before the settings are read: the window's keys of Config.cfg.
void player_window_settings_register();
// After the settings are read: reduced motion, the language and the fonts.
void player_window_settings_apply(AppContext* c);
// The language switch (the menu's): `lang` clamped to a language, stored,
// written to Config.cfg at once, and the window redrawn in it.
void player_set_language(AppContext* c, int lang);
// After the record exists: the cover cache, bound to album_art and the
// AirPlay cover.
void player_window_cover_cache_init(AppContext* c);
// After the window and renderer exist: the caption, the logos (logo 1
// becomes the cover).
void player_window_open(AppContext* c);
// The window's steps of one frame; draws only when something changed.
void player_window_frame(AppContext* c);
// How long the frame loop may sleep after the last player_window_frame
// before the window needs another look (milliseconds).
int player_window_wait_ms();
// The view's input from the record and the engines.
void player_view_fill(AppContext* c, NowPlayingInput* in);
// Destroys every texture and font of the user interface (before the
// renderer).
void player_window_close(AppContext* c);

// Makes `tex` the current cover (owned: made by the core; `bytes`: its
// encoded form when known, which the web remote serves) and
// destroys the one it replaces when that was owned.
void player_cover_set(AppContext* c, SDL_Texture* tex, bool owned, std::vector<unsigned char> bytes = {});
// The cover of a freshly loaded local track: folder, embedded picture, the
// library's album, else the next logo while the online search for the
// track's artist and title runs aside (only when the artist is known). The
// pictures are read and decoded aside: a cached one shows at once, any other
// in a later frame (the logo meanwhile), and only while the window still
// shows what the load left (no other cover or DLNA item took it).
void player_cover_load_for_track(AppContext* c, const char* path);
// The local track's decoded picture, when it came, becomes the cover; a miss
// moves on to the next source. Part of player_window_frame.
void player_cover_local_frame(AppContext* c);
// Drops the cover searches of the track loaded before (a load begins).
void player_cover_search_cancel(AppContext* c);
// The online search's picture, when it came for the track still shown,
// becomes the cover (owned, its bytes published); a miss leaves the logo.
// Part of player_window_frame.
void player_cover_search_frame(AppContext* c);
// The reconfiguration card while outputs are reopened (only with a
// renderer and while g_reload_show_progress says the configuration of this
// load changed).
void player_reload_card(AppContext* c, int stage_id);
