// The DLNA stream download: fetches the media URL a control point pushed into
// a temporary file in the player's cache folder and hands that file to
// playback once enough has arrived, while the transfer goes on (the engine
// plays it as a growing file).
//
// Contract (the core's side is its frame loop, main thread):
// - One DlnaStream is one transfer with its own thread, temporary file,
//   progress and generation number. It writes only into its own record, so
//   an old transfer can never hand its file or progress to a newer one.
// - On a PLAY event the core destroys the previous stream (DlnaStream_Destroy
//   cancels it and joins its thread) and starts a new one; on STOP it
//   cancels. The stream is "downloading" from DlnaStream_Start until its
//   thread ends; cancelling is set before the thread starts running, so a
//   cancel can never be lost.
// - Each frame the core polls DlnaStream_TakeHandoff (1 once, with the file
//   to load), DlnaStream_IsDownloading (growing-file mode while 1) and
//   DlnaStream_DownloadedBytes. A completed or interrupted transfer leaves
//   its file for the core, which deletes it when it loads the next one; a
//   cancelled transfer deletes its file itself.
// - A failed transfer (no connection, a status other than 2xx, no file)
//   reports "STOPPED" to the renderer and ends in DLNA_STREAM_FAILED; the
//   core then clears its streaming state. After DlnaStream_Cancel returned,
//   the stream reports nothing more to the renderer.
// - `report_to` (the renderer) must outlive every stream that reports to it.
// - Only http and https URLs are fetched, TLS exactly for https, with the
//   player's own User-Agent and no Referer or Origin. An endless stream (a
//   radio station) keeps only the first MiB and the most recent part of its
//   file on disk, `max_file_bytes` in all.
#pragma once

#include <cstdint>
#include <string>

struct DLNARenderer;

struct DlnaStreamConfig {
  std::string temp_dir;            // the player's cache folder; must exist
  int connect_timeout_ms = 15000;  // name resolution and connect
  int idle_timeout_ms = 90000;     // no data this long: the transfer ends as interrupted
  int attempts = 3;                // connection attempts
  int retry_wait_ms = 400;
  uint64_t handoff_bytes = 262144;       // hand-off at this much ...
  uint64_t early_handoff_bytes = 65536;  // ... or at this much once
  int early_handoff_ms = 700;            //     this long has passed
  uint64_t max_file_bytes = 536870912;   // disk bound of one stream file
  uint64_t keep_head_bytes = 1048576;    // kept at the start when bounding
  // Never fetch from this machine (loopback, also through a redirect): set
  // unless the control point that pushed the URL is itself on loopback.
  bool refuse_loopback = false;
};

enum DlnaStreamState {
  DLNA_STREAM_TRANSFERRING = 0,
  DLNA_STREAM_COMPLETE,     // the body ended normally
  DLNA_STREAM_INTERRUPTED,  // the connection broke after data came
  DLNA_STREAM_CANCELLED,    // cancelled; the file is deleted
  DLNA_STREAM_FAILED,       // nothing playable; "STOPPED" was reported
};

struct DlnaStream;

// Starts a transfer; NULL (with a log line) for a URL other than http or
// https or when the thread cannot be started. `report_to` may be NULL.
DlnaStream* DlnaStream_Start(const char* uri, const DlnaStreamConfig* cfg, DLNARenderer* report_to);
// Asks the transfer to stop; returns at once.
void DlnaStream_Cancel(DlnaStream* s);
// Cancels a running transfer, joins its thread and frees the record.
void DlnaStream_Destroy(DlnaStream* s);
int DlnaStream_IsDownloading(const DlnaStream* s);
// 1 once, after the file is ready to play, with its path.
int DlnaStream_TakeHandoff(DlnaStream* s, std::string* path);
uint64_t DlnaStream_DownloadedBytes(const DlnaStream* s);
DlnaStreamState DlnaStream_GetState(const DlnaStream* s);
uint32_t DlnaStream_Generation(const DlnaStream* s);
// The temporary file's path (empty until it exists).
std::string DlnaStream_FilePath(const DlnaStream* s);

// Start-up: deletes stream files a previous run left in `dir`; their count.
int DlnaStream_CleanTempFolder(const char* dir);
