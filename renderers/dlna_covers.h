// Covers of DLNA items: the album-art download of the URL the control point
// named, and the online artwork search as its fallback (or when only title
// and artist are known). Pictures are decoded on the cover threads and handed
// to the main thread, which alone turns them into textures.
//
// Contract (the core's side is its frame loop, main thread):
// - The core owns one DlnaCovers for the run. On an INFO event it calls
//   DlnaCovers_SetSong with the item's title and artist; on ART it calls
//   DlnaCovers_StartAlbumArt; on INFO, when a title is known and no cover is
//   shown, DlnaCovers_StartOnlineSearch. Each start runs one cover thread;
//   several may run at once and the last picture to arrive wins.
// - Each frame the core calls DlnaCovers_TakePicture: a new picture (or
//   NULL) that it turns into its cover texture (keeping its encoded bytes
//   for the web remote) and then destroys with
//   SDL_DestroySurface. The cover threads never create or destroy textures
//   and never call the renderer; the core destroys only textures it made
//   from these pictures.
// - An online search whose song changed (DlnaCovers_SetSong) before it ended
//   drops its picture.
// - DlnaCovers_Destroy cancels the running requests and joins every cover
//   thread.
#pragma once

#include <vector>

namespace sdl3 {
struct SDL_Surface;
}

struct DlnaCoverConfig {
  int art_connect_timeout_ms = 10000;  // name resolution and connect
  int art_idle_timeout_ms = 10000;
};

struct DlnaCovers;

DlnaCovers* DlnaCovers_Create(const DlnaCoverConfig* cfg);
void DlnaCovers_Destroy(DlnaCovers* c);
void DlnaCovers_SetSong(DlnaCovers* c, const char* title, const char* artist);
// 1 when the thread started. `refuse_loopback`: never fetch from this
// machine (set unless the control point that named the URL is on loopback).
int DlnaCovers_StartAlbumArt(DlnaCovers* c, const char* uri, int refuse_loopback = 0);
int DlnaCovers_StartOnlineSearch(DlnaCovers* c);
// `bytes`, when given, gets the picture's encoded form (as it arrived).
sdl3::SDL_Surface* DlnaCovers_TakePicture(DlnaCovers* c, std::vector<unsigned char>* bytes = nullptr);

// The text searched for a title: a short extension ("Song.flac") removed.
void DlnaCovers_SearchTitle(const char* title, char* out, int size);
