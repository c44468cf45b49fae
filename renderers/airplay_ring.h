// The AirPlay ring: the one process-wide buffer of AirPlay audio between the
// receiver library's threads (writers, through the audio callback) and the
// player's clock (one reader: the mixer's post-mix hook, or the direct-output
// feed thread).
//
// Contract:
// - The ring holds stereo 16-bit frames: every packet is brought to stereo
//   (mono doubled; of more channels the front pair is kept), reduced to 16
//   bits and resampled on the way in: to the mixer's rate
//   (VidovodOdoriz_GetMixerSampleRate) in mixer mode, to 44100 Hz in direct
//   mode. The resampler keeps its state across packets and is used and freed
//   under a lock of its own.
// - Only the writer side allocates: the first packet creates the ring
//   (52,428,800 bytes, smaller when memory is short, a static 16384-sample
//   ring at worst); a disconnect or AirPlay_Destroy detaches it under the ring
//   lock and frees it. The readers never allocate and work on whatever ring
//   is there (silence while there is none).
// - The mixer read (AirPlayRing_MixIntoFloatPcm[Ex]) plays with a prefill
//   policy that adapts to start-up, flushes and teardown: while it prefills
//   it reads nothing and conceals (a decaying copy of the last value, so
//   silence at the start) until enough is buffered (35% of a second before
//   the library reported its decoder ready, 25% for the first start, 20%
//   after, less during the 1800 ms after a flush), and it prefills again when
//   the ring runs low. It fades in at the first start and out at teardown or
//   after 2200 ms without packets; leaving a concealment crossfades into the
//   audio again, so a flush, an underrun or a resume never clicks. It
//   overwrites the block (values in [-1, 1)).
// - The direct read (AirPlayRing_ReadFloatPcm) is a plain FIFO read, at
//   44100 Hz while direct mode is on.
// - Readers of the ring's data take the ring lock for one block; one reader
//   at a time. Any thread may switch the mode or the quality.
// - Output channels: 1 gets the mean of the pair, 2 the pair, more get the
//   pair in the first two and silence in the rest.
#pragma once

// Resampler quality tier 0..2 (another value is 0); takes effect at the next
// packet.
void AirPlay_SetSwrQuality(int quality);
// Direct mode on (1) or off (0). A change empties the ring, whose content
// was resampled for the other reader.
void AirPlay_SetDirectAsio(int enable);
int AirPlay_IsDirectAsio();

// One mixer block of `totalFloats` interleaved floats of `channels`, at the
// mixer's rate (the Ex form takes the rate; the plain form asks
// VidovodOdoriz_GetMixerSampleRate). Nothing for a NULL block or sizes <= 0.
void AirPlayRing_MixIntoFloatPcm(float* pcm, int totalFloats, int channels);
void AirPlayRing_MixIntoFloatPcmEx(float* pcm, int totalFloats, int channels, int out_rate);
// Up to maxFrames frames (16-bit values / 32768) into `pcm`; the frames
// copied, 0 for bad arguments or an empty ring.
int AirPlayRing_ReadFloatPcm(float* pcm, int maxFrames, int channels);
// Frames waiting in the ring (any thread).
int AirPlayRing_PendingFrames();
