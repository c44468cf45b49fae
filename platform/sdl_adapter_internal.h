// Between the adapter's own files (platform/sdl_*.cpp): the mixer's side of
// the audio streams and the device ids of SDL2's audio events. Nothing
// outside the adapter includes it.
#pragma once

#include "platform/sdl3.h"

namespace sdl3 {

// Audio thread of the mixer: adds the streams of the default device to its
// post-mix block (float, `channels`, `freq`).
void sdl_streams_mix_default(float* out, int frames, int channels, int freq);
// Ends the mixer device's rest (MIX_SetDeviceResting): a stream of the
// default device is about to play through it. Any thread: on the one that
// laid it to rest the device reopens now (false when it cannot: SDL_GetError
// says why, and the log has it); on another, the rest ends at that thread's
// next mixer call or frame-loop wait (SDL_AdapterWaitEvent, woken at once).
bool mixer_device_wake();
// A stream of the default device opened (paused): the rest ends at the
// owner's next stream resume, mixer call or frame-loop wait, whichever is
// first, so a stream resumed right after its open is in the reopened
// device's first block. Any thread.
void mixer_device_wake_soon();
// On the rest's owner: ends the rest when another thread asked for it.
void mixer_take_wake();
// On the rest's owner: reopens the resting device now; false when it cannot
// (then it is not tried again for a second).
bool mixer_rest_end();
// True while a stream of the default device, mixed by the mixer, is open
// and not paused. Any thread.
bool sdl_streams_default_playing();
// The open mixer's format; false when no mixer is open.
bool sdl_mixer_format(SDL_AudioSpec* spec);
// The stable device id of SDL2's playback device index (an ADDED event) or
// of one of our open SDL2 devices (a REMOVED event); 0 when unknown.
SDL_AudioDeviceID sdl_device_id_for_index(int sdl2_index);
SDL_AudioDeviceID sdl_device_id_for_instance(Uint32 sdl2_instance);

}  // namespace sdl3
