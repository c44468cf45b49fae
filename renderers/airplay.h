// The AirPlay front end: makes the player an AirPlay receiver on top of an
// outside receiver library (airplay_abi.h), keeps what the sender tells it
// (connection, sender name, title, artist, album, cover, stream format,
// volume, remote-control address) and hands the audio to the AirPlay ring
// (airplay_ring.h).
//
// Contract:
// - Lifecycle on the main thread: AirPlay_Init once (NULL when no library is
//   found or it lacks its entry points; AirPlay_GetUnavailableReason(NULL)
//   then says why), AirPlay_SetPlaybackContext, AirPlay_Start (again every
//   5000 ms while AirPlay_IsRunning is 0), AirPlay_Stop in the exit clean-up,
//   AirPlay_Destroy at quit. Every call accepts a NULL manager and then does
//   nothing and returns 0, "" or the stated default.
// - The library is loaded only by absolute path: kAirPlayLibraryName in the
//   program's folder, then in its kAirPlayReleaseFolder subfolder. The folder
//   can be replaced (tests, a relocated install) by AirPlay_SetLibraryFolder
//   or the environment variable SONAVEIL_AIRPLAY_DIR; a relative folder is
//   refused.
// - The library's callbacks arrive on its own threads and only write the
//   state below under the front end's locks. AirPlay_Destroy stops the
//   server, waits for callbacks still running and refuses later ones, then
//   frees the state and unloads the library.
// - Pairing requests are approved only from loopback, private and
//   link-local peers; each is logged (never its PIN).
// - Getters run on the main thread unless noted. Texts are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>

struct AirPlayManager;

AirPlayManager* AirPlay_Init(const char* serverName);
// 1 when the server runs (also when it already ran), else 0 (logged; the
// reason is kept for AirPlay_GetUnavailableReason).
int AirPlay_Start(AirPlayManager* mgr, unsigned raopPort, unsigned airplayPort);
void AirPlay_Stop(AirPlayManager* mgr);
void AirPlay_Destroy(AirPlayManager* mgr);
void AirPlay_SetPlaybackContext(AirPlayManager* mgr, void* appCtx);
int AirPlay_IsRunning(AirPlayManager* mgr);
// Why AirPlay is not running: no library found, the library's entry points
// missing, or the last start's error as the library reported it (for example
// that the mDNS daemon does not run). "" while the server runs. Main thread;
// the text stays valid until the next call.
const char* AirPlay_GetUnavailableReason(AirPlayManager* mgr);

// Replaces the folder the library is looked for in (absolute; NULL or ""
// restores the program's folder). Before AirPlay_Init.
void AirPlay_SetLibraryFolder(const char* folder);

// ---- what the sender told ------------------------------------------------------
int AirPlay_IsConnected(AirPlayManager* mgr);
// The sender's name in one static 128-byte buffer that each call overwrites.
const char* AirPlay_GetConnectedDevice(AirPlayManager* mgr);
// Outputs need 256 bytes each; either may be NULL. Empty when unknown.
void AirPlay_GetTrackInfo(AirPlayManager* mgr, char* trackName, char* artistName);
void AirPlay_GetTrackInfoFull(AirPlayManager* mgr, char* trackName, char* artistName, char* albumName,
                              char* genre);
// "ALAC | 44.1KHz | 16bit"; cut to buflen.
void AirPlay_GetStreamFormatLabel(AirPlayManager* mgr, char* buf, size_t buflen);
// Any thread, no lock: 44100 and 16 until a packet told otherwise.
unsigned AirPlay_GetStreamSampleRate(AirPlayManager* mgr);
unsigned short AirPlay_GetStreamBitsPerSample(AirPlayManager* mgr);
// A copy of the cover bytes, taken under the lock, owned by the front end and
// valid until the next call or AirPlay_Destroy; NULL when there is none (and
// for a NULL size). Covers are at most kAirPlayMaxCoverBytes. `generation`,
// when given, counts the sender's cover changes (a cover sent again counts
// too), so a caller sees a new cover without reading its bytes.
const unsigned char* AirPlay_GetAlbumArt(AirPlayManager* mgr, int* size, uint32_t* generation = nullptr);
inline constexpr int kAirPlayMaxCoverBytes = 5242880;
void AirPlay_GetAudioLevels(AirPlayManager* mgr, float* levels, int* count);
void AirPlay_SetVolume(AirPlayManager* mgr, float volume);
// The sender's volume in dB as last reported (1.0 before any report).
float AirPlay_GetVolume(AirPlayManager* mgr);
// Sends one DACP command ("playpause", "nextitem", ...: letters, digits and
// "-_.=&?%" only) to the sender's remote-control service, which must be a
// dotted IPv4 address in the loopback, private or link-local ranges. 1 when
// the request was sent. Blocks for at most the connect and send timeouts.
int AirPlay_SendDacpCommand(AirPlayManager* mgr, const char* cmd);
