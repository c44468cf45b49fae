// DSF and DSDIFF readers: the raw sound bytes of one channel of a DSD file,
// straight from the file, without a decoder, for the native DSD player.
//
// Contract:
// - The caller owns the record (the player embeds it); the reader owns the
//   file between open and close. A reader is closed (fd -1) before open,
//   after a failed open and after close.
// - Open judges the header with the DSD file source's own check
//   (dsd/dsd_file_header.h): a file the source refuses is refused here, with
//   the same text (DsdFile_GetLastError on the calling thread). On top of it
//   the DSF reader refuses 8 bits per sample and the DSDIFF reader refuses
//   DST-compressed sound (is_dst 1).
// - Bytes come back as stored: DSF with the earliest bit in the least
//   significant bit, DSDIFF in the most significant bit.
// - Positions are per channel (at most 8 are tracked): currentByte +
//   bytesRemaining is the channel's readable length (bytes that hold music;
//   block padding never counts). Reads only move forward; rewind and the
//   player's seek (it sets both fields) move back.
// - No locks, no threads: one thread at a time per record (the native DSD
//   player guards its readers with its reader lock). Reads allocate nothing
//   and use positioned reads, so they never disturb another record.
#pragma once

#include <cstdint>

inline constexpr int kDsdReaderMaxChannels = 8;

struct DsdReaderBase {
  int fd = -1;
  int channels = 0;
  int bitsPerSample = 0;
  int blockSize = 0;           // DSF: bytes per channel and block; DSDIFF: 0
  uint32_t sampleRate = 0;     // bit clock per channel in Hz
  uint64_t sampleCount = 0;    // DSF: bits per channel; DSDIFF: bytes per channel
  uint64_t dataOffset = 0;     // first sound byte
  uint64_t dataSize = 0;       // DSF: data chunk size field; DSDIFF: sound bytes
  uint64_t currentByte[kDsdReaderMaxChannels] = {};
  uint64_t bytesRemaining[kDsdReaderMaxChannels] = {};
};

struct DsfReader : DsdReaderBase {};

struct DffReader : DsdReaderBase {
  int is_dst = 0;
  uint8_t piece[4096];  // whole interleaved frames of one read
};

// 0, or -1 for a null record or path and any refusal (text on stderr and in
// DsdFile_GetLastError). Prints the open summary on stdout.
int dsf_open(DsfReader* dsf, const char* path);
void dsf_close(DsfReader* dsf);
// Up to `bytes` bytes of one channel; the bytes read (0 at the end, for a bad
// channel or after an I/O error).
uint64_t dsf_read_channel(DsfReader* dsf, int channel, uint8_t* buf, uint64_t bytes);
int dsf_rewind(DsfReader* dsf);

// 0 success; 1 cannot be opened; 2 not a DSDIFF file; 3 too short; 4 form
// type not "DSD "; 5 any other refusal (channels, rate, sizes, no sound
// chunk); -1 a null record or path, or DST sound (is_dst 1).
int dff_open(DffReader* dff, const char* path);
void dff_close(DffReader* dff);
uint64_t dff_read_channel(DffReader* dff, int channel, uint8_t* buf, uint64_t bytes);
void dff_rewind(DffReader* dff);

// Either reader: every tracked channel at byte `pos` (clamped to the length).
void dsd_reader_seek(DsdReaderBase* r, uint64_t pos);
// Readable bytes of channel 0 (the file's length per channel).
uint64_t dsd_reader_length(const DsdReaderBase* r);
