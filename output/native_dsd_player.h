// The native DSD player: one DSF or DSDIFF file played natively on an
// ASIO-style driver, read straight from the file (output/dsd_readers.h),
// converted to another DSD rate when one was set, and written into the
// driver's double buffers from its buffer-switch callback in the bit order
// its sample type asks for. Independent of the ASIO host's output (it loads
// and drives the driver itself, on a worker thread of its own), but it uses
// the same driver interface, loader, fault guard and driver claims.
//
// Contract:
// - One session per process. Every Ziv_* function runs on the main thread.
//   Ziv_Open starts a worker that opens the file, loads the driver named by
//   the driver list entry it was given (resolved at the call: a later change
//   of the list does not move the session to another driver), starts it and
//   then waits for requests; the worker makes every driver call. The driver
//   calls the fill on its own thread.
// - A session opened with the same rate, channels and modulator while one
//   plays is a gapless switch: the worker swaps the file under the reader
//   lock and the driver keeps running (Ziv_LastOpenWasHotSwitch 1).
// - A full open first ends the previous worker; while an earlier worker has
//   not ended (a driver stuck in a call), a new open is refused.
// - The outcome reaches the caller only through the getters: a worker that
//   could not open the file or start the driver sets Ziv_OpenFailed and ends
//   (the caller then falls back to its other DSD path).
// - Sound: 50 ms of lead-in silence at a full open, 20 ms at a switch, the
//   DSD idle byte 0x69 while paused, after the end of the file and wherever a
//   read came up short; a seek lands on a byte of the file, clamped to its
//   length. Positions count bytes per channel of the file.
#pragma once

#include <cstdint>

// 64, 128 or 256; anything else plays at the file's own rate. For the next
// full open.
void Ziv_SetOutputDsdRate(int dsd_rate);
// 1 CIFF7, 2 CIFF9 (the converter's modulator); other values are ignored.
void Ziv_SetModulator(int mod_type);
// asio_driver_index: position in the ASIO host's driver list
// (AsioOutput_EnumerateDrivers). 1 when a worker was started or a switch
// queued, 0 otherwise.
int Ziv_Open(const char* dsf_path, int asio_driver_index);
int Ziv_LastOpenWasHotSwitch(void);
void Ziv_Close(void);
void Ziv_Pause(void);
void Ziv_Resume(void);
int Ziv_IsPaused(void);
void Ziv_SeekToMs(int64_t absolute_ms);
void Ziv_SeekMs(int64_t delta_ms);
int64_t Ziv_GetDurationMs(void);
int64_t Ziv_GetPositionMs(void);
float Ziv_GetProgress(void);
// 1 once the file has ended (never while a queued switch is pending).
int Ziv_IsEOF(void);
int Ziv_IsPlaying(void);
int Ziv_OpenFailed(void);
// 1 from the moment the driver runs until the teardown.
int Ziv_IsStarted(void);

// 0 with the probed rate, channels and format (1 DSDIFF), -1 when the file
// cannot be opened (a DST file included). A ".dff" name is tried as DSDIFF
// first, then as DSF.
int ziv_probe_format(const char* path, uint32_t* rate, int* channels, int* is_dff);

// The createBuffers candidates from the driver's DSD and PCM limits (at
// most 24, in order of trial); returns the count.
int ziv_buffer_candidates(long dsd_min, long dsd_max, long dsd_pref, long pcm_min, long pcm_max, long pcm_pref,
                          long out[24]);

// For tests: the worker's wait in Ziv_Close / a full open, and the silence
// played before a stop (ms). 0 keeps a value.
void Ziv_SetTimeouts(int close_ms, int tail_ms);
