// What the header of a DSF or DSDIFF file says, read once by the header
// check that the DSD file source (dsd/hq_dsd.h) runs before it opens a file.
// The session players' own readers (output/dsd_readers.h) take their layout
// from the same check, so a file is judged by one set of rules.
//
// Contract:
// - DsdFile_ReadHeader reads only the header chunks (never the sound data),
//   bounds every size by the file and refuses what the source refuses:
//   anything but a regular file, channels outside 1..8, a sampling frequency
//   outside DSD64..DSD1024 of the 44.1 and 48 kHz families, a DSF block size
//   outside 512 B..1 MiB, chunk sizes or a sample count beyond the file, a
//   missing sound chunk. Any thread; no state.
// - On a refusal it returns 0 and the text is DsdFile_GetLastError's (on the
//   calling thread); `error` says which kind of refusal it was.
#pragma once

#include <cstdint>

enum DsdHeaderFormat { DSD_HEADER_NONE = 0, DSD_HEADER_DSF = 1, DSD_HEADER_DSDIFF = 2 };

enum DsdHeaderError {
  DSD_HEADER_OK = 0,
  DSD_HEADER_CANNOT_OPEN = 1,
  DSD_HEADER_NOT_DSD = 2,    // neither magic
  DSD_HEADER_TRUNCATED = 3,  // shorter than the fixed header
  DSD_HEADER_FORM = 4,       // DSDIFF form type other than "DSD "
  DSD_HEADER_MALFORMED = 5,  // any other refusal
};

struct DsdFileHeader {
  int format;               // DsdHeaderFormat
  int error;                // DsdHeaderError
  int channels;             // 1..8
  uint32_t sample_rate;     // DSD bit clock per channel, Hz
  int bits_per_sample;      // DSF: 1 or 8 as stored; DSDIFF: 1
  uint32_t block_size;      // DSF: bytes per channel and block; DSDIFF: 0
  uint64_t sample_count;    // DSF: bits per channel as stored; DSDIFF: bytes per channel
  uint64_t data_offset;     // file offset of the first sound byte
  uint64_t data_size;       // DSF: the "data" chunk's size field (12 header bytes included); DSDIFF: sound bytes
  uint64_t bytes_per_channel;  // sound bytes of one channel that hold music
  int is_dst;               // DSDIFF whose sound is DST-compressed
};

// 1 with *out filled when the file passes the check, else 0 (out->format and
// out->error still say what was found). out may not be NULL.
int DsdFile_ReadHeader(const char* path, DsdFileHeader* out);
