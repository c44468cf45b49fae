// The DoP session player: one DSF or DSDIFF file played to an endpoint in
// exclusive mode as DoP. The file's raw bits (DsdFile_ReadDSD) pass through
// unchanged when the endpoint carries the file's gear, or are converted to
// another gear (DsdRateConverter); a DoP encoder packs them and a feed thread
// of the player's own writes them to a 24-bit exclusive render stream.
//
// Contract:
// - One session per process. Every DopPlayer_* function runs on the main
//   thread; opens and closes never overlap.
// - DopPlayer_Open returns 1 with the session live and paused (the stream
//   already plays DoP idle words), 0 with nothing left open when the file,
//   the endpoint or a gear does not work: the caller then plays the file as
//   PCM. Open always closes the previous session first.
// - The feed thread owns the file, converter, encoder and buffers while the
//   session runs; the main thread touches them only in Open and Close, before
//   the thread starts and after it has been joined. Pause, seeks and the
//   getters talk to it through atomics.
// - Blocks are whole DoP words: multiples of 16 output bits, and when a gear
//   converts down by k, of 16 x k file bits, so no bit is lost between blocks.
// - Positions count file frames handed to the encoder (ahead of what is
//   heard by the stream's ring); durations come from the file.
// - The feed writes a visualiser estimate (one value per 44.1 kHz of music)
//   into the visualiser ring (base/viz_ring.h).
#pragma once

#include <cstdint>

// wasapi_dev_index: endpoint index (below 0 the default); prefer_gear the
// configured output gear (64, 128, 256); mod_type 2 CIFF9, else CIFF7.
int DopPlayer_Open(const char* path, int wasapi_dev_index, int prefer_gear, int mod_type);
void DopPlayer_Close(void);
void DopPlayer_Pause(void);
void DopPlayer_Resume(void);
int DopPlayer_IsPaused(void);  // 1 when no stream
void DopPlayer_SeekMs(int64_t delta_ms);
void DopPlayer_SeekToMs(int64_t absolute_ms);
int64_t DopPlayer_GetDurationMs(void);
int64_t DopPlayer_GetPositionMs(void);
int DopPlayer_IsEOF(void);
int DopPlayer_IsActive(void);
int DopPlayer_IsPlaying(void);
int DopPlayer_OpenFailed(void);
int DopPlayer_GetOutGear(void);
int DopPlayer_GetFileGear(void);
int DopPlayer_GetDeviceRate(void);  // the DoP carrier rate
int DopPlayer_WasPassthrough(void);

// For tests: DoP blocks written so far, whether the whole file is in the
// stream's ring (read to its end, every complete block written), and the
// stream of the session.
long DopPlayer_DopBlocksWritten(void);
int DopPlayer_FileWritten(void);
struct WasapiExclusive* DopPlayer_Stream(void);
