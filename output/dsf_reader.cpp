// The DSF reader (block-interleaved, LSB-first bytes) and what both readers
// share: opening behind the source's header check, positions, seeks.
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "dsd/dsd_file_header.h"
#include "dsd/hq_dsd.h"
#include "output/dsd_readers.h"
#include "output/dsd_readers_internal.h"

// Reads one channel at a time out of a block-interleaved DSF file, and supplies the open,
// positioned read, advance, seek and length helpers that work on the common reader record. An open
// passes the header check first, then copies the layout and gives each tracked channel its full
// byte count. A channel read turns the channel's position into file offsets, fetches block by
// block and moves the position by what arrived. Rewinding is a seek to 0.
bool dsd_reader_open(DsdReaderBase* r, const char* path, const DsdFileHeader& h) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  r->fd = fd;
  r->channels = h.channels;
  r->bitsPerSample = h.bits_per_sample;
  r->blockSize = static_cast<int>(h.block_size);
  r->sampleRate = h.sample_rate;
  r->sampleCount = h.sample_count;
  r->dataOffset = h.data_offset;
  r->dataSize = h.data_size;
  for (int c = 0; c < h.channels && c < kDsdReaderMaxChannels; c++) r->bytesRemaining[c] = h.bytes_per_channel;
  return true;
}

void dsd_reader_close(DsdReaderBase* r) {
  if (r->fd >= 0) ::close(r->fd);
  r->fd = -1;
}

// One call may deliver less than asked, so it repeats until n bytes are in or the file ends. On an
// error *got is left untouched, even if earlier rounds filled part of dst, so the caller must
// preset it.
bool dsd_reader_pread(const DsdReaderBase* r, uint64_t offset, uint8_t* dst, size_t n, size_t* got) {
  size_t done = 0;
  while (done < n) {
    const ssize_t k = ::pread(r->fd, dst + done, n - done, static_cast<off_t>(offset + done));
    if (k < 0) return false;
    if (k == 0) break;
    done += static_cast<size_t>(k);
  }
  *got = done;
  return done > 0;
}

// n must not exceed the channel's remaining bytes: the subtraction is unsigned and would wrap to a
// huge length.
void dsd_reader_advance(DsdReaderBase* r, int channel, uint64_t n) {
  r->currentByte[channel] += n;
  r->bytesRemaining[channel] -= n;
}

uint64_t dsd_reader_length(const DsdReaderBase* r) {
  return r ? r->currentByte[0] + r->bytesRemaining[0] : 0;
}

void dsd_reader_seek(DsdReaderBase* r, uint64_t pos) {
  if (!r) return;
  // Taken before the loop, because the loop rewrites the channel 0 fields this length is summed
  // from.
  const uint64_t len = dsd_reader_length(r);
  if (pos > len) pos = len;
  for (int c = 0; c < r->channels && c < kDsdReaderMaxChannels; c++) {
    r->currentByte[c] = pos;
    r->bytesRemaining[c] = len - pos;
  }
}

int dsf_open(DsfReader* dsf, const char* path) {
  if (!dsf) return -1;
  *dsf = DsfReader{};
  if (!path) return -1;
  DsdFileHeader h;
  // The header check can also pass another format, so the format is tested separately.
  if (!DsdFile_ReadHeader(path, &h) || h.format != DSD_HEADER_DSF) {
    std::fprintf(stderr, "[DSF] %s: %s\n", path, h.format == DSD_HEADER_DSF ? DsdFile_GetLastError() : "not a DSF file");
    return -1;
  }
  if (h.bits_per_sample != 1) {
    std::fprintf(stderr, "[DSF] Unsupported bits per sample: %d\n", h.bits_per_sample);
    return -1;
  }
  if (!dsd_reader_open(dsf, path, h)) {
    std::fprintf(stderr, "[DSF] Cannot open file: %s\n", path);
    return -1;
  }
  std::printf("[DSF] Opened: %s\n", path);
  std::printf("[DSF]   Sample rate : %u Hz (DSD%d)\n", dsf->sampleRate, static_cast<int>(dsf->sampleRate / 44100));
  std::printf("[DSF]   Channels    : %d\n", dsf->channels);
  std::printf("[DSF]   Sample count: %" PRIu64 "\n", dsf->sampleCount);
  std::printf("[DSF]   Duration    : %.2f sec\n", static_cast<double>(dsf->sampleCount) / dsf->sampleRate);
  std::printf("[DSF]   Block size  : %d bytes\n", dsf->blockSize);
  return 0;
}

void dsf_close(DsfReader* dsf) {
  if (dsf) dsd_reader_close(dsf);
}

uint64_t dsf_read_channel(DsfReader* dsf, int channel, uint8_t* buf, uint64_t bytes) {
  if (!dsf || dsf->fd < 0 || !buf || channel < 0 || channel >= dsf->channels || channel >= kDsdReaderMaxChannels)
    return 0;
  const uint64_t n = bytes < dsf->bytesRemaining[channel] ? bytes : dsf->bytesRemaining[channel];
  const uint64_t bs = static_cast<uint64_t>(dsf->blockSize);
  const uint64_t p = dsf->currentByte[channel];
  uint64_t done = 0;
  // Block by block: each piece lies inside one block of this channel.
  while (done < n) {
    const uint64_t at = p + done;
    const uint64_t in_block = at % bs;
    uint64_t piece = bs - in_block;
    if (piece > n - done) piece = n - done;
    // Blocks of all channels alternate. With 4096-byte blocks and two channels, byte 5000 of
    // channel 1 is byte 904 of file block 1 * 2 + 1 = 3, so 13192 bytes past dataOffset.
    const uint64_t off = dsf->dataOffset + bs * ((at / bs) * static_cast<uint64_t>(dsf->channels) + channel) + in_block;
    size_t got = 0;
    if (!dsd_reader_pread(dsf, off, buf + done, piece, &got)) break;
    done += got;
    if (got < piece) break;
  }
  // Only delivered bytes count, so after a failed read the next call starts at the first byte not
  // delivered.
  dsd_reader_advance(dsf, channel, done);
  return done;
}

int dsf_rewind(DsfReader* dsf) {
  dsd_reader_seek(dsf, 0);
  return 0;
}
