// Online covers for library cells without a picture of their own: a
// music-catalogue search (renderers/artwork_search.h) on worker threads, the
// answer kept as a file under library_cache/online_covers named by a hash of
// artist and album, and shown from there by the browser's next drawn frame
// and on every later run without asking again.
//
// Contract:
// - libview_online_cover is main-thread only and never waits for the
//   network: one path build and one file test, and at most one request per
//   key and run (a key whose slot another key took may be asked again).
// - Requests wait in a bounded queue served by a few worker threads; a
//   request that finds the queue full is dropped and its key may be asked
//   again later. OnlineCover_Shutdown (at quit) cancels the transfers in
//   flight, forgets the queue and joins every worker.
// - A worker writes the picture to a temporary file, checks it and renames
//   it, so the drawing never opens a cut file; pictures the cover cache
//   would refuse (bytes, sides, pixels) are not kept.
// - Workers touch nothing shared but the file system, the process log and
//   their own queue.
#pragma once

#include <cstdint>
#include <string>

// The folder that holds online_covers (library_cache in the settings folder).
// Forgets the requests of this run.
void OnlineCover_SetCacheDir(const std::string& library_cache);
// Cancels and joins the workers; the queue is emptied. Requests made later
// start the workers again.
void OnlineCover_Shutdown();
// Requests queued or being fetched.
int OnlineCover_Pending();

// The 32-bit FNV-1a hash of artist, '|', album.
uint32_t libview_online_key(const char* artist, const char* album);
// The cache file of key h ("%08X.jpg"), creating the folders when missing.
std::string libview_online_path(uint32_t h);
// 1 with the cache file's path in *out when it exists; else 0, after asking
// for it unless that was done for this key in this run. A NULL or empty
// artist gives 0 and asks nothing.
int libview_online_cover(const char* artist, const char* album, std::string* out);
