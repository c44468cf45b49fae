// Web remote bridge: the core's side of the web console and the music
// library. The console's HTTP thread never touches the player: the frame
// loop drains its command ring into web_exec_cmd and publishes a status
// snapshot every 250 ms; the picture the window shows is published here for
// /api/art.
//
// Contract:
// - Main thread: everything except the three WebArt_* calls, which the
//   console's HTTP thread makes (through the WebArtSource registered at
//   start-up). The published picture is guarded by its own lock, which
//   exists before the console starts; WebArt_Get hands out private copies.
// - Start-up calls web_console_settings_register before config_load (the six
//   web_* keys are then read and saved with Config.cfg), then
//   web_console_startup and music_library_startup after the record is
//   published. Teardown calls web_remote_stop first (both are safe when
//   nothing was started).
// - Paths from the web are checked again here before anything plays
//   (Web_CheckRemotePath for play_path and for each file of a folder, so
//   neither ".." nor a link leads out of the allowed folders); a library
//   folder is taken only through MusicLib_RootAtGen, under the generation
//   the client listed it in. A refused request leaves the playlist and the
//   playing track untouched.
// - The Config rows are the Config pane's (ui/config_pane_model.h): the
//   status shows their labels, values and greyed state, and a step of a row
//   the pane shows greyed is refused. Commands that reach parts not in this
//   build (the DLNA renderer, AirPlay) do what exists and log the rest as
//   not available.
#pragma once

#include <string>

#include "web/web_console.h"

struct AppContext;

// Resets the web console's settings to their defaults and registers their
// Config.cfg keys (web_enabled, web_port, web_mdns, web_mdns_name,
// web_browse, web_browse_roots).
void web_console_settings_register();
// The console's settings from those keys, the program folder as the default
// browse root. The kept keys take the form the console reads them in (an
// empty mDNS name is "sonaveil", roots trimmed), so a save writes that.
WebConsoleConfig web_console_settings();

// Start-up: registers the artwork source and starts the console with the
// settings (SONAVEIL_WEB_PORT, when set, is this run's port; 0 takes any
// free port; SONAVEIL_WEB_MDNS=0 keeps this run's mDNS off). Never fatal; logs the address or why it did not start.
void web_console_startup();
// Start-up: the library with Library.cfg and library_cache in the settings
// folder, the program folder as the default root of a new Library.cfg.
void music_library_startup();
// Teardown: stops the console, then the library.
void web_remote_stop();

// One frame's share: up to 16 queued commands while the console runs, and
// the status every 250 ms (published whether or not the console runs).
void web_service_frame(AppContext* c);
// Executes one queued command; a NULL context or command is ignored.
void web_exec_cmd(AppContext* c, const WebConsoleCmd* cmd);
// The status of this moment.
void web_build_status(AppContext* c, WebConsoleStatus* st);
// Builds the status and hands it to the console; its result (0 for NULL).
int web_publish(AppContext* c);

// The picture the window shows now: encoded bytes (1 byte to 8 MiB, copied)
// or, without bytes, a picture file. `identity` names it (the texture on
// show): publishing the same identity again does nothing; any other moves
// the version, also when nothing could be kept.
void pub_art_publish(const void* identity, const unsigned char* bytes, int len, const char* file);
// Main thread: the next publication is taken whatever its identity (the
// texture on show changed, and a new one may reuse a freed one's address).
void pub_art_forget();
// HTTP thread: a heap copy of the published bytes (release with free())
// with *len, or NULL with the picture file in *file (or none); *ver the
// version (0 before the first publication).
unsigned char* WebArt_Get(int* len, std::string* file, unsigned long* ver);
unsigned long WebArt_Version();
// Absolute path of placeholder logo n (0..3; another n means 0).
std::string WebArt_LogoFile(int n);
