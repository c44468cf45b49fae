// The DSDIFF reader: byte-interleaved frames, MSB-first bytes.
#include "dsd/dsd_file_header.h"
#include "dsd/hq_dsd.h"
#include "output/dsd_readers.h"
#include "output/dsd_readers_internal.h"

// Reads a DSDIFF file one channel at a time out of frames that hold one byte per channel. Opening
// parses the header first and starts the shared base reader only for DSDIFF data that is not DST;
// the result code separates a wrong format, a header error and a failed open. Each channel keeps
// its own byte position and remaining count, which reads advance and a rewind takes back to the
// start.
int dff_open(DffReader* dff, const char* path) {
  if (!dff) return -1;
  dff->DsdReaderBase::operator=(DsdReaderBase{});
  dff->is_dst = 0;
  if (!path) return -1;
  DsdFileHeader h;
  if (!DsdFile_ReadHeader(path, &h)) {
    if (h.format == DSD_HEADER_DSF) return 2;
    return h.error >= DSD_HEADER_CANNOT_OPEN && h.error <= DSD_HEADER_MALFORMED ? h.error : 5;
  }
  if (h.format != DSD_HEADER_DSDIFF) return 2;
  if (h.is_dst) {
    dff->is_dst = 1;
    return -1;
  }
  if (!dsd_reader_open(dff, path, h)) return 1;
  return 0;
}

void dff_close(DffReader* dff) {
  if (dff) dsd_reader_close(dff);
}

uint64_t dff_read_channel(DffReader* dff, int channel, uint8_t* buf, uint64_t bytes) {
  if (!dff || dff->fd < 0 || !buf || bytes == 0 || channel < 0 || channel >= kDsdReaderMaxChannels ||
      channel >= dff->channels || dff->bytesRemaining[channel] == 0)
    return 0;
  const uint64_t n = bytes < dff->bytesRemaining[channel] ? bytes : dff->bytesRemaining[channel];
  const uint64_t ch = static_cast<uint64_t>(dff->channels);
  const uint64_t frames_per_piece = sizeof dff->piece / ch;
  const uint64_t p = dff->currentByte[channel];
  uint64_t done = 0;
  while (done < n) {
    uint64_t frames = n - done < frames_per_piece ? n - done : frames_per_piece;
    size_t got = 0;
    // A channel's byte position is also its frame number: with 2 channels and p = 10 the read
    // starts 20 bytes into the data, and channel 1 takes bytes 1, 3, 5 of the piece.
    if (!dsd_reader_pread(dff, dff->dataOffset + (p + done) * ch, dff->piece, frames * ch, &got)) break;
    const uint64_t whole = got / ch;
    for (uint64_t i = 0; i < whole; i++) buf[done + i] = dff->piece[i * ch + static_cast<uint64_t>(channel)];
    done += whole;
    if (whole < frames) break;
  }
  dsd_reader_advance(dff, channel, done);
  return done;
}

void dff_rewind(DffReader* dff) {
  if (!dff || dff->channels <= 0) return;
  dsd_reader_seek(dff, 0);
}
