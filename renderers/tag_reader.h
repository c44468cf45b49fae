// Text normalisation to UTF-8, and small readers of local audio files: the
// embedded cover of FLAC and MP3 files, a cover file beside a track, and the
// title, artist and album tags of MP3 and WAV files.
//
// Contract:
// - Pure functions of their arguments and the files they read; any thread.
//   Nothing is logged; every failure gives NULL or 0 and releases what was
//   allocated.
// - Normalisation keeps valid UTF-8 as it is, decodes UTF-16 that starts
//   with a byte order mark, and otherwise reads the bytes as Windows-1252
//   (the code page the senders' and taggers' Windows systems write). Trailing
//   NUL, tab, CR, LF and blank are dropped first (for UTF-16, whole code
//   units). Output is cut at the last whole character that fits and always
//   terminated; nothing is written when nothing is left.
// - Buffers returned are heap blocks the caller releases with
//   Itunes_FreeArtwork (artwork_search.h); *size holds their length (0 on
//   failure). Tag outputs are caller buffers of 256 bytes (any may be NULL).
// - Paths are UTF-8 byte strings, used as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr size_t kTagTextCap = 256;

// in_len >= 1, out_cap >= 2.
void normalize_text_bytes_to_utf8(const unsigned char* in, size_t in_len, char* out, size_t out_cap);
// output = "" first (for a non-NULL output and a size above 0), then the
// normalisation of the whole input string.
void NormalizeTextToUtf8(const char* input, char* output, size_t outputSize);
// ID3 text: encoding 2 is UTF-16 big-endian without a mark (len / 2 code
// units); every other encoding goes through the normalisation. `out` holds
// kTagTextCap bytes and is "" first.
void decode_id3_text_payload(unsigned char encoding, const unsigned char* data, size_t len, char* out);
FILE* open_utf8_file_rb(const char* filename);

// Embedded picture of a ".flac" (PICTURE block) or ".mp3" file (ID3v2 APIC,
// or PIC in ID3v2.2), chosen by the extension after the last '.'.
unsigned char* ExtractLocalCover(const char* filename, int* size);
// cover/folder/album .jpg/.png in the track's folder, else the first other
// .jpg/.jpeg/.png there (1 byte to 1 MiB).
unsigned char* ScanDirForCoverImage(const char* musicFilePath, int* size);
// 1 when a non-empty title or artist was found (".mp3" only).
int ReadMp3Metadata(const char* filename, char* title, char* artist);
// 1 when an INAM entry was met and a title output given (".wav" only).
int ReadWavMetadata(const char* filename, char* title, char* album, char* artist);

namespace tags {
bool is_valid_utf8_bytes(const unsigned char* s, size_t n);
}  // namespace tags
