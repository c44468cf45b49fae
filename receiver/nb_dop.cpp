/*
 * Packs DSD bytes into DoP frames across calls of any size, with all state in NbDop. A call first
 * sends the idle lead-in, then a frame left pending, then new input gathered in acc. The frame
 * counter runs on through all three, so markers keep alternating. nb_dop_init must come first, as
 * it sets channels.
 */
#include "receiver/nb_dop.h"

#include "dsd/dop_encoder.h"

namespace {

size_t emit_frame(NbDop* d, uint8_t* out) {
  const uint8_t marker = (d->frame_counter & 1) ? kDoPMarkerOdd : kDoPMarkerEven;
  const bool idle = d->idle_frames > 0;
  for (int c = 0; c < d->channels; ++c) {
    uint16_t data = idle ? kDoPIdleData : d->acc[c];
    out[3 * c] = (uint8_t)(data & 0xFF);
    out[3 * c + 1] = (uint8_t)(data >> 8);
    out[3 * c + 2] = marker;
  }
  if (idle) --d->idle_frames;
  ++d->frame_counter;
  return 3 * (size_t)d->channels;
}

}  // namespace

int nb_dop_init(NbDop* d, int channels) {
  if (!d) return 0;
  d->channels = channels == 1 ? 1 : 2;
  nb_dop_reset(d);
  return d->channels;
}

void nb_dop_reset(NbDop* d) {
  if (!d) return;
  d->frame_counter = 0;
  d->idle_frames = kNbDopIdleFrames;
  d->acc[0] = d->acc[1] = 0;
  d->pending = 0;
}

size_t nb_dop_process(NbDop* d, const uint8_t* in, size_t len, uint8_t* out, size_t cap) {
  if (!d || !out) return 0;
  const size_t fb = 3 * (size_t)d->channels;
  size_t w = 0;
  while (d->idle_frames > 0) {
    if (cap - w < fb) return w;
    w += emit_frame(d, out + w);
  }
  if (d->pending == 2) {
    if (cap - w < fb) return w;
    w += emit_frame(d, out + w);
    d->pending = 0;
  }
  if (!in) return w;
  const size_t ch = (size_t)d->channels;
  len -= len % ch;
  for (size_t i = 0; i < len; i += ch) {
    // The older byte moves up: 0x12 then 0x34 gives 0x1234, sent as 0x34, 0x12, marker. A single
    // byte waits in acc for the next call.
    for (size_t c = 0; c < ch; ++c) d->acc[c] = (uint16_t)((d->acc[c] << 8) | in[i + c]);
    if (++d->pending == 2) {
      if (cap - w < fb) break;
      w += emit_frame(d, out + w);
      d->pending = 0;
    }
  }
  return w;
}
