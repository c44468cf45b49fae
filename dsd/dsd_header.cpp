// The checks of DSF and DSDIFF headers before FFmpeg's demuxer sizes
// anything from them, the header's rate, and the refusal texts of the DSD
// file source (dsd/hq_dsd.h). Pure reads with pread: any thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <initializer_list>

#include "dsd/dsd_file_header.h"
#include "dsd/dsd_header_internal.h"
#include "dsd/hq_dsd.h"

namespace {

// Walks the chunk headers of DSF and DSDIFF files and either fills a DsdFileHeader or leaves a
// refusal text for the calling thread. The path and descriptor checks share one route: a
// HeaderFile is opened or borrowed, check_header_of picks the format by the first four bytes, and
// check_dsf or check_dff bounds each size before using it to find the next chunk.
// DsdFile_ProbeRate uses the same reader but does its own shorter walk and leaves the error text
// alone. Apart from the per-thread text nothing outlives a call.
constexpr int kMaxChannels = 8;
constexpr uint32_t kDsfMinBlock = 512;
constexpr uint32_t kDsfMaxBlock = 1u << 20;

// One buffer per thread, so a refusal on one thread can't overwrite the text another is about to
// read.
thread_local char t_last_error[256];

// ---------------------------------------------------------------------------
// Header reading with every size taken unsigned and bounded by the file.

struct HeaderFile {
  int fd = -1;
  // True only for a descriptor that open() obtained. One handed to use() stays with its caller,
  // and the destructor leaves it open.
  bool owned = false;
  uint64_t size = 0;
  ~HeaderFile() {
    if (owned && fd >= 0) ::close(fd);
  }
  // Regular files only: a FIFO or a device would block or never end. The
  // open does not wait for a writer.
  bool open(const char* path) {
    fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Set before use() runs its checks, so a path that opens but is not a regular file is still
    // closed by the destructor.
    owned = fd >= 0;
    return owned && use(fd);
  }
  // Borrows the descriptor and records the file size once; each later bound is measured against
  // that snapshot.
  bool use(int d) {
    fd = d;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = (uint64_t)st.st_size;
    return true;
  }
  // All or nothing: a short read counts as a failure. Testing off first keeps size - off from
  // wrapping, and off + n is never formed, so a huge offset can't overflow. With size 100, reading
  // 8 bytes at 96 is refused because 8 > 4. pread leaves the file position untouched, which
  // matters for a borrowed descriptor.
  bool read_at(uint64_t off, void* dst, size_t n) {
    if (off > size || n > size - off) return false;
    return pread(fd, dst, n, (off_t)off) == (ssize_t)n;
  }
  bool le32(uint64_t off, uint32_t* v) {
    uint8_t b[4];
    if (!read_at(off, b, 4)) return false;
    *v = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    return true;
  }
  bool le64(uint64_t off, uint64_t* v) {
    uint8_t b[8];
    if (!read_at(off, b, 8)) return false;
    *v = 0;
    // Starts at the last byte so that b[0] ends up lowest: 1C 00 00 00 00 00 00 00 gives 28.
    for (int i = 7; i >= 0; i--) *v = *v << 8 | b[i];
    return true;
  }
  bool be16(uint64_t off, uint32_t* v) {
    uint8_t b[2];
    if (!read_at(off, b, 2)) return false;
    *v = (uint32_t)b[0] << 8 | b[1];
    return true;
  }
  bool be32(uint64_t off, uint32_t* v) {
    uint8_t b[4];
    if (!read_at(off, b, 4)) return false;
    *v = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    return true;
  }
  bool be64(uint64_t off, uint64_t* v) {
    uint8_t b[8];
    if (!read_at(off, b, 8)) return false;
    *v = 0;
    for (int i = 0; i < 8; i++) *v = *v << 8 | b[i];
    return true;
  }
  // Fetches a four-character chunk name and terminates it before the read, so it can go to strcmp.
  // Names shorter than four letters carry their padding spaces in the comparisons.
  bool id(uint64_t off, char out[5]) {
    out[4] = 0;
    return read_at(off, out, 4);
  }
};

bool dsf_bitclock_ok(uint32_t v) {
  return v == 2822400 || v == 5644800 || v == 11289600 || v == 22579200 || v == 45158400;
}

// DSD64 to DSD1024 of the 44.1 kHz and the 48 kHz family. Any other bit
// clock is not DSD (and would size the decoder's resampler for nonsense).
bool dsd_bitclock_in_family(uint32_t v) {
  // Each family is its base doubled up to four times, for example 2822400 << 2 = 11289600. The
  // largest value, 3072000 << 4 = 49152000, fits easily in 32 bits.
  for (uint32_t base : {2822400u, 3072000u})
    for (int k = 0; k <= 4; k++)
      if (v == base << k) return true;
  return false;
}

// The checks FFmpeg's demuxers leave to the caller: channel counts we can
// carry, sizes inside the file, a sound chunk that exists. On failure the
// text says what is wrong. What was read goes into *info.
bool check_dsf(HeaderFile& h, DsdFileHeader* info) {
  uint64_t dsd_size = 0, fmt_size = 0, data_size = 0;
  char id[5];
  info->format = DSD_HEADER_DSF;
  // Preset so that the refusals below need only a text; the truncated case overrides it and the
  // last step before success sets OK.
  info->error = DSD_HEADER_MALFORMED;
  // 92 bytes are the 28-byte DSD chunk, the smallest fmt chunk of 52 and the 12-byte header of the
  // data chunk.
  if (h.size < 92 || !h.le64(4, &dsd_size) || !h.id(28, id) || !h.le64(32, &fmt_size)) {
    dsd_set_error("DSF header truncated (%llu bytes)", (unsigned long long)h.size);
    info->error = DSD_HEADER_TRUNCATED;
    return false;
  }
  // The lower bound puts every field read below inside the fmt chunk, and the upper one keeps 28 +
  // fmt_size within the file and free of overflow.
  if (dsd_size != 28 || std::strcmp(id, "fmt ") != 0 || fmt_size < 52 || fmt_size > h.size - 28) {
    dsd_set_error("DSF header malformed (chunk sizes %llu, %llu)", (unsigned long long)dsd_size,
              (unsigned long long)fmt_size);
    return false;
  }
  uint32_t format_id = 0, channels = 0, freq = 0, bps = 0, block = 0;
  uint64_t samples = 0;
  // The results of these reads can be ignored: the last one ends at byte 76, and the file is known
  // to have at least 92.
  h.le32(44, &format_id);
  h.le32(52, &channels);
  h.le32(56, &freq);
  h.le32(60, &bps);
  h.le64(64, &samples);
  h.le32(72, &block);
  if (format_id != 0 || (bps != 1 && bps != 8)) {
    dsd_set_error("DSF format %u / %u bits per sample not supported", format_id, bps);
    return false;
  }
  // Also keeps the division by channels further down from dividing by zero.
  if (channels < 1 || channels > kMaxChannels) {
    dsd_set_error("DSF channel count %u outside 1..%d", channels, kMaxChannels);
    return false;
  }
  if (!dsd_bitclock_in_family(freq)) {
    dsd_set_error("DSF sampling frequency %u Hz is not a DSD rate (DSD64..DSD1024 of 44.1 or 48 kHz)", freq);
    return false;
  }
  // The format's blocks are 4096 bytes; tiny blocks make every read a seek.
  if (block < kDsfMinBlock || block > kDsfMaxBlock) {
    dsd_set_error("DSF block size %u outside %u..%u bytes per channel", block, kDsfMinBlock, kDsfMaxBlock);
    return false;
  }
  const uint64_t data_off = 28 + fmt_size;
  if (!h.id(data_off, id) || !h.le64(data_off + 4, &data_size) || std::strcmp(id, "data") != 0) {
    dsd_set_error("DSF data chunk missing");
    return false;
  }
  // The size field counts its own 12 header bytes, so anything smaller would make data_size - 12
  // wrap.
  if (data_size < 12 || data_size > h.size - data_off) {
    dsd_set_error("DSF data chunk size %llu does not fit the file (%llu bytes): truncated or corrupt",
              (unsigned long long)data_size, (unsigned long long)h.size);
    return false;
  }
  // The blocks present bound the sample count (the last block is padded).
  const uint64_t per_ch = (data_size - 12) / channels;
  // Rounds up to whole blocks: 10000 bytes with 4096-byte blocks count as 3 blocks, or 12288
  // bytes. The block check above rules out a zero divisor.
  const uint64_t blocks_ch = (per_ch + block - 1) / block * block;
  // Bits to bytes, rounded up without forming samples + 7, which could overflow on a corrupt
  // count: 81 bits need 10 + 1 = 11 bytes.
  if (samples / 8 + (samples % 8 ? 1 : 0) > blocks_ch) {
    dsd_set_error("DSF sample count %llu does not fit the data chunk (%llu bytes per channel): truncated or corrupt",
                  (unsigned long long)samples, (unsigned long long)per_ch);
    return false;
  }
  info->channels = (int)channels;
  info->sample_rate = freq;
  info->bits_per_sample = (int)bps;
  info->block_size = block;
  info->sample_count = samples;
  info->data_offset = data_off + 12;
  info->data_size = data_size;
  // Leaves out the padding of the last block: with 8192 bytes per channel and 40000 samples, 5000
  // bytes hold music. A final part of a byte is not counted.
  info->bytes_per_channel = std::min<uint64_t>(per_ch, samples / 8);
  info->error = DSD_HEADER_OK;
  return true;
}

bool check_dff(HeaderFile& h, DsdFileHeader* info) {
  uint64_t form_size = 0;
  char id[5];
  info->format = DSD_HEADER_DSDIFF;
  info->error = DSD_HEADER_MALFORMED;
  if (h.size < 16 || !h.be64(4, &form_size) || !h.id(12, id)) {
    dsd_set_error("DSDIFF header truncated (%llu bytes)", (unsigned long long)h.size);
    info->error = DSD_HEADER_TRUNCATED;
    return false;
  }
  if (std::strcmp(id, "DSD ") != 0) {
    dsd_set_error("DSDIFF form type '%s' is not DSD", id);
    info->error = DSD_HEADER_FORM;
    return false;
  }
  // The form size covers the 4-byte form type but not the 12 bytes before it, hence the two
  // limits.
  if (form_size < 4 || form_size > h.size - 12) {
    dsd_set_error("DSDIFF form size %llu does not fit the file (%llu bytes): truncated or corrupt",
              (unsigned long long)form_size, (unsigned long long)h.size);
    return false;
  }
  // The walk stops here, so bytes after the form are ignored.
  const uint64_t end = 12 + form_size;
  bool have_fs = false, have_chnl = false, have_sound = false;
  uint32_t rate = 0, nch = 0;
  // Chunks may come in any order, so the flags collect what was seen and completeness is judged
  // after the loop.
  for (uint64_t pos = 16; pos < end;) {
    uint64_t size = 0;
    if (end - pos < 12 || !h.id(pos, id) || !h.be64(pos + 4, &size)) {
      dsd_set_error("DSDIFF chunk header truncated at %llu", (unsigned long long)pos);
      return false;
    }
    // The check above left at least 12 bytes, so this subtraction can't wrap; later sums with size
    // stay within the file.
    if (size > end - pos - 12) {
      dsd_set_error("DSDIFF chunk '%s' size %llu does not fit the file: truncated or corrupt", id,
                (unsigned long long)size);
      return false;
    }
    const uint64_t body = pos + 12;
    if (std::strcmp(id, "PROP") == 0) {
      char type[5];
      if (size < 4 || !h.id(body, type) || std::strcmp(type, "SND ") != 0) {
        dsd_set_error("DSDIFF property chunk malformed");
        return false;
      }
      const uint64_t pend = body + size;
      // Properties start after the 4-byte type and are bounded by their own chunk rather than by
      // the file.
      for (uint64_t sp = body + 4; sp < pend;) {
        char sid[5];
        uint64_t ssize = 0;
        if (pend - sp < 12 || !h.id(sp, sid) || !h.be64(sp + 4, &ssize) || ssize > pend - sp - 12) {
          dsd_set_error("DSDIFF property '%s' size does not fit its chunk", sid);
          return false;
        }
        if (std::strcmp(sid, "FS  ") == 0) {
          uint32_t fs = 0;
          if (ssize < 4 || !h.be32(sp + 12, &fs) || fs == 0) {
            dsd_set_error("DSDIFF sample rate missing or zero");
            return false;
          }
          if (!dsd_bitclock_in_family(fs)) {
            dsd_set_error("DSDIFF sample rate %u Hz is not a DSD rate (DSD64..DSD1024 of 44.1 or 48 kHz)", fs);
            return false;
          }
          rate = fs;
          have_fs = true;
        } else if (std::strcmp(sid, "CHNL") == 0) {
          uint32_t n = 0;
          // The list holds a 2-byte count and a 4-byte name per channel, so stereo needs at least
          // 2 + 8 = 10 bytes.
          if (ssize < 2 || !h.be16(sp + 12, &n) || n < 1 || n > kMaxChannels || ssize < 2 + 4ull * n) {
            dsd_set_error("DSDIFF channel count %u outside 1..%d", n, kMaxChannels);
            return false;
          }
          nch = n;
          have_chnl = true;
        }
        // Odd sizes are followed by a pad byte the size field leaves out: 5 bytes of content
        // advance by 12 + 5 + 1 = 18.
        const uint64_t step = 12 + ssize + (ssize & 1);
        // Only the pad byte can overshoot here, so a last odd property without one ends the walk
        // instead of refusing the file.
        if (step > pend - sp) break;
        sp += step;
      }
    } else if (!have_sound && (std::strcmp(id, "DSD ") == 0 || std::strcmp(id, "DST ") == 0)) {
      // The first sound chunk wins; later ones are stepped over like unknown chunks.
      have_sound = true;
      info->is_dst = id[2] == 'T';
      info->data_offset = body;
      info->data_size = size;
    }
    const uint64_t step = 12 + size + (size & 1);
    if (step > end - pos) break;
    pos += step;
  }
  if (!have_fs || !have_chnl || !have_sound) {
    dsd_set_error("DSDIFF file lacks %s", !have_fs ? "a sample rate" : !have_chnl ? "a channel list" : "sound data");
    return false;
  }
  info->channels = (int)nch;
  info->sample_rate = rate;
  info->bits_per_sample = 1;
  info->block_size = 0;
  // nch is at least 1 here because have_chnl is set only after the count passed its check.
  info->sample_count = info->data_size / nch;
  info->bytes_per_channel = info->sample_count;
  info->error = DSD_HEADER_OK;
  return true;
}

bool check_header_of(HeaderFile& h, DsdFileHeader* info) {
  char magic[5];
  if (!h.id(0, magic)) {
    dsd_set_error("file too short for a DSD header");
    info->error = DSD_HEADER_NOT_DSD;
    return false;
  }
  // In first position "DSD " marks a DSF file; in DSDIFF the same four letters appear as form type
  // and sound chunk name.
  if (std::strcmp(magic, "DSD ") == 0) return check_dsf(h, info);
  if (std::strcmp(magic, "FRM8") == 0) return check_dff(h, info);
  dsd_set_error("not a DSF or DSDIFF file");
  info->error = DSD_HEADER_NOT_DSD;
  return false;
}

}  // namespace

// Longer messages are cut to 255 characters. Arguments must not point into t_last_error, since the
// text is formatted straight into it.
void dsd_set_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(t_last_error, sizeof t_last_error, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "[DSD] %s\n", t_last_error);
}

void dsd_clear_error() { t_last_error[0] = 0; }

bool dsd_check_header_path(const char* path, DsdFileHeader* info) {
  *info = DsdFileHeader{};
  HeaderFile h;
  if (!h.open(path)) {
    dsd_set_error("cannot open '%s' as a regular file", path);
    info->error = DSD_HEADER_CANNOT_OPEN;
    return false;
  }
  return check_header_of(h, info);
}

int DsdFile_ReadHeader(const char* path, DsdFileHeader* out) {
  // Clearing first means a successful call leaves an empty text rather than an older refusal.
  dsd_clear_error();
  if (!out) return 0;
  if (!path) {
    *out = DsdFileHeader{};
    out->error = DSD_HEADER_CANNOT_OPEN;
    dsd_set_error("no path");
    return 0;
  }
  return dsd_check_header_path(path, out) ? 1 : 0;
}

// The pointer refers to the calling thread's own buffer: the next refusal or clear on that thread
// changes the text, so copy it to keep it.
const char* DsdFile_GetLastError(void) { return t_last_error; }

// Runs the same checks on a descriptor the caller keeps: it stays open and its file position does
// not move. Only the verdict and the text come back.
int DsdFile_CheckHeaderFd(int fd) {
  dsd_clear_error();
  HeaderFile h;
  if (!h.use(fd)) {
    dsd_set_error("not a regular file");
    return 0;
  }
  DsdFileHeader info{};
  return check_header_of(h, &info) ? 1 : 0;
}

// Returns the bit clock divided by 8, so 2822400 Hz gives 352800, or 0 when no accepted rate is
// found. It skips the full header checks, so a nonzero result does not mean the file would pass
// them.
int DsdFile_ProbeRate(const char* path) {
  if (!path) return 0;
  HeaderFile h;
  if (!h.open(path)) return 0;
  char magic[5];
  if (!h.id(0, magic)) return 0;
  if (std::strcmp(magic, "DSD ") == 0) {
    // Tries several offsets and takes the first value that is exactly a listed bit clock; 56 is
    // the one check_dsf reads.
    for (uint64_t off : {28u, 40u, 48u, 56u}) {
      uint32_t v = 0;
      if (h.le32(off, &v) && dsf_bitclock_ok(v)) return (int)(v / 8);
    }
    return 0;
  }
  if (std::strcmp(magic, "FRM8") != 0) return 0;
  char id[5];
  // A pad step can carry pos one past the file's end, so pos <= h.size must be tested before the
  // subtraction.
  for (uint64_t pos = 16; pos <= h.size && h.size - pos >= 12;) {
    uint64_t size = 0;
    if (!h.id(pos, id) || !h.be64(pos + 4, &size)) return 0;
    if (size > h.size - pos - 12) return 0;  // a size past the file's end
    if (std::strcmp(id, "PROP") == 0) {
      const uint64_t pend = pos + 12 + size;
      // The sp < pend test comes first because a property chunk under 4 bytes puts sp beyond pend,
      // where pend - sp would wrap.
      for (uint64_t sp = pos + 16; sp < pend && pend - sp >= 12;) {
        uint64_t ssize = 0;
        if (!h.id(sp, id) || !h.be64(sp + 4, &ssize) || ssize > pend - sp - 12) return 0;
        if (std::strcmp(id, "FS  ") == 0) {
          uint32_t fs = 0;
          return ssize >= 4 && h.be32(sp + 12, &fs) && dsd_bitclock_in_family(fs) ? (int)(fs / 8) : 0;
        }
        sp += 12 + ssize + (ssize & 1);
      }
      // The search ends with the first property chunk, whether or not it held a rate.
      return 0;
    }
    pos += 12 + size + (size & 1);
  }
  return 0;
}

