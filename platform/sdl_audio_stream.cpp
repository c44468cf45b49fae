// SDL3-style audio streams and playback devices on SDL2: the device list,
// streams bound to a chosen device, their conversion to the device format
// (libsoxr VHQ for a rate change) and the devices that carry them (the
// mixer's, an SDL2 device of our own, or a virtual one for tests).
#define SONAVEIL_SDL_ADAPTER_IMPL 1
#include "platform/sdl3.h"
#include "platform/sdl_adapter_internal.h"

#include <SDL.h>
#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sdl3 {

// The conversion of one stream to its device's format: samples to float, the
// rate by libsoxr's very-high-quality resampler, then the channels (mono to
// all, many to mono by the mean, else the first ones kept). Equal formats
// convert nothing, so such a stream reaches the device bit-exact.
struct AudioConv {
  SDL_AudioSpec in{}, out{};
  bool ready = false;
  soxr_t soxr = nullptr;  // null while the rates are equal
  std::vector<float> f, r;
  ~AudioConv() { reset(); }
  void reset() {
    if (soxr) soxr_delete(soxr);
    soxr = nullptr;
    ready = false;
  }
  bool identity() const {
    return in.format == SDL_AUDIO_F32 && in.channels == out.channels && in.freq == out.freq;
  }
};

// One playback device and the streams that play on it. The default device
// mixes into the mixer while one is open.
struct AudioGroup {
  SDL_AudioDeviceID id = SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK;
  SDL_AudioSpec spec{};
  int buffer_frames = 4096;
  ::SDL_AudioDeviceID sdl2 = 0;  // an SDL2 device of our own
  // A virtual device: its clock thread and its capture file.
  std::thread clock;
  std::atomic<bool> stop{false};
  FILE* capture = nullptr;
  double speed = 1.0;
  std::vector<SDL_AudioStream*> streams;
};

struct SDL_AudioStream {
  SDL_AudioSpec spec;
  SDL_AudioStreamCallback callback;
  void* userdata;
  AudioGroup* group;  // the device it plays on (fixed at open)
  std::recursive_mutex lock;
  std::atomic<bool> paused{true};
  AudioConv conv;
  std::vector<Uint8> pending;  // stream-format bytes not yet converted
  std::vector<float> fifo;     // converted device frames, from fifo_head on
  size_t fifo_head = 0;
  uint64_t put_bytes = 0;      // all bytes ever put: tells whether an ask was answered
};

namespace {

// ---- the device list ---------------------------------------------------------

// A playback device of the adapter's own that plays at a fixed pace and
// records what it plays: the stand-in of a second sound card in tests.
// Declared in SONAVEIL_SDL_VIRTUAL_DEVICES as "Name,rate=R,channels=C,
// speed=S,file=PATH" entries separated by ';' (rate 48000, 2 channels,
// speed 1 = real time by default).
struct VirtualSpec {
  std::string name, file;
  int rate = 48000, channels = 2;
  double speed = 1.0;
};

std::vector<VirtualSpec> virtual_specs() {
  std::vector<VirtualSpec> out;
  const char* env = std::getenv("SONAVEIL_SDL_VIRTUAL_DEVICES");
  std::string all = env ? env : "";
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find(';', at);
    std::string one = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? all.size() : end + 1;
    VirtualSpec v;
    size_t f = 0;
    bool first = true;
    while (f <= one.size()) {
      size_t comma = one.find(',', f);
      std::string field = one.substr(f, comma == std::string::npos ? std::string::npos : comma - f);
      f = comma == std::string::npos ? one.size() + 1 : comma + 1;
      if (first) {
        v.name = field;
        first = false;
        continue;
      }
      size_t eq = field.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = field.substr(0, eq), val = field.substr(eq + 1);
      if (key == "rate") v.rate = std::atoi(val.c_str());
      else if (key == "channels") v.channels = std::atoi(val.c_str());
      else if (key == "speed") v.speed = std::atof(val.c_str());
      else if (key == "file") v.file = val;
    }
    if (!v.name.empty() && v.rate > 0 && v.channels >= 1 && v.channels <= 8 && v.speed > 0) out.push_back(v);
  }
  return out;
}

// Names handed out so far; the id of name i is i + 1 for the whole run.
std::mutex g_names_mutex;
std::vector<std::string> g_names;
std::string g_name_out;  // the text SDL_GetAudioDeviceName returned last

SDL_AudioDeviceID id_for_name(const std::string& name) {
  for (size_t i = 0; i < g_names.size(); i++)
    if (g_names[i] == name) return (SDL_AudioDeviceID)(i + 1);
  g_names.push_back(name);
  return (SDL_AudioDeviceID)g_names.size();
}

bool name_of(SDL_AudioDeviceID id, std::string* out) {
  std::lock_guard<std::mutex> lk(g_names_mutex);
  if (id < 1 || id > g_names.size()) return false;
  *out = g_names[id - 1];
  return true;
}

bool virtual_spec_of(const std::string& name, VirtualSpec* out) {
  for (const VirtualSpec& v : virtual_specs())
    if (v.name == name) {
      *out = v;
      return true;
    }
  return false;
}

// ---- devices and their streams ---------------------------------------------------

std::mutex g_streams_mutex;  // the groups and their stream lists, against the audio threads
std::vector<AudioGroup*> g_groups;

AudioGroup* find_group(SDL_AudioDeviceID id) {
  for (AudioGroup* g : g_groups)
    if (g->id == id) return g;
  return nullptr;
}

int frame_bytes(const SDL_AudioSpec& s) {
  int b = s.format == SDL_AUDIO_S16 ? 2 : 4;
  return b * (s.channels > 0 ? s.channels : 1);
}

// Stream-format samples to float at the stream's channels.
void to_float(const SDL_AudioSpec& s, const Uint8* in, size_t samples, float* out) {
  if (s.format == SDL_AUDIO_F32) {
    std::memcpy(out, in, samples * sizeof(float));
  } else if (s.format == SDL_AUDIO_S16) {
    for (size_t i = 0; i < samples; i++) {
      int16_t v;
      std::memcpy(&v, in + 2 * i, 2);
      out[i] = (float)v * (1.0f / 32768.0f);
    }
  } else {
    for (size_t i = 0; i < samples; i++) {
      int32_t v;
      std::memcpy(&v, in + 4 * i, 4);
      out[i] = (float)((double)v * (1.0 / 2147483648.0));
    }
  }
}

// Appends `frames` frames of `in` (in_ch channels) to the fifo in out_ch.
void push_mapped(std::vector<float>& fifo, const float* in, size_t frames, int in_ch, int out_ch) {
  const size_t at = fifo.size();
  fifo.resize(at + frames * (size_t)out_ch);
  float* o = fifo.data() + at;
  for (size_t i = 0; i < frames; i++, in += in_ch, o += out_ch) {
    if (in_ch == out_ch) {
      std::memcpy(o, in, (size_t)out_ch * sizeof(float));
    } else if (in_ch == 1) {
      for (int c = 0; c < out_ch; c++) o[c] = in[0];
    } else if (out_ch == 1) {
      float s = 0.0f;
      for (int c = 0; c < in_ch; c++) s += in[c];
      o[0] = s / (float)in_ch;
    } else {
      for (int c = 0; c < out_ch; c++) o[c] = c < in_ch ? in[c] : 0.0f;
    }
  }
}

// With the stream locked: converts stream-format bytes into the fifo.
void convert_into_fifo(SDL_AudioStream* st, const Uint8* bytes, size_t len) {
  AudioConv& c = st->conv;
  const size_t frames = len / (size_t)frame_bytes(c.in);
  if (frames == 0) return;
  if (c.identity()) {
    const float* f = reinterpret_cast<const float*>(bytes);
    st->fifo.insert(st->fifo.end(), f, f + frames * (size_t)c.in.channels);
    return;
  }
  c.f.resize(frames * (size_t)c.in.channels);
  to_float(c.in, bytes, c.f.size(), c.f.data());
  const float* mapped_from = c.f.data();
  size_t mapped_frames = frames;
  if (c.soxr) {
    const double ratio = (double)c.out.freq / (double)c.in.freq;
    const size_t cap = (size_t)((double)frames * ratio) + 256;
    c.r.resize(cap * (size_t)c.in.channels);
    size_t done = 0, made = 0;
    while (done < frames) {
      size_t idone = 0, odone = 0;
      if (made >= cap) break;
      if (soxr_process(c.soxr, c.f.data() + done * (size_t)c.in.channels, frames - done, &idone,
                       c.r.data() + made * (size_t)c.in.channels, cap - made, &odone) != nullptr)
        break;
      done += idone;
      made += odone;
      if (idone == 0 && odone == 0) break;
    }
    mapped_from = c.r.data();
    mapped_frames = made;
  }
  push_mapped(st->fifo, mapped_from, mapped_frames, c.in.channels, c.out.channels);
}

// With the stream locked: the converter matches the device's format; bytes
// that waited for it are converted now.
void stream_prepare(SDL_AudioStream* st, const SDL_AudioSpec& dev) {
  AudioConv& c = st->conv;
  if (c.ready && c.out.channels == dev.channels && c.out.freq == dev.freq) return;
  c.reset();
  c.in = st->spec;
  c.out = {SDL_AUDIO_F32, dev.channels, dev.freq};
  if (c.in.freq != c.out.freq) {
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
    c.soxr = soxr_create((double)c.in.freq, (double)c.out.freq, (unsigned)c.in.channels, &err, &io, &q, nullptr);
    if (err) c.soxr = nullptr;
  }
  c.ready = true;
  if (!st->pending.empty()) {
    convert_into_fifo(st, st->pending.data(), st->pending.size());
    st->pending.clear();
  }
}

size_t fifo_frames(const SDL_AudioStream* st) {
  const int ch = st->conv.out.channels > 0 ? st->conv.out.channels : 1;
  return (st->fifo.size() - st->fifo_head) / (size_t)ch;
}

// Adds every playing stream of `g` to `out` (its device format).
void mix_group(AudioGroup* g, float* out, int frames) {
  const int channels = g->spec.channels, freq = g->spec.freq;
  if (channels <= 0 || freq <= 0) return;
  for (SDL_AudioStream* st : g->streams) {
    if (st->paused.load()) continue;
    std::lock_guard<std::recursive_mutex> lock(st->lock);
    stream_prepare(st, g->spec);
    size_t ready = fifo_frames(st);
    // Ask in the stream's own format, rounded up to whole frames. The
    // resampler keeps its delay back from the first answer, so the callback
    // is asked again (a little more each time) until the block is covered,
    // or it gives nothing more.
    for (int tries = 0; tries < 8 && ready < (size_t)frames && st->callback; tries++) {
      const long long short_frames = (long long)frames - (long long)ready;
      const long long src_frames = (short_frames * st->spec.freq + freq - 1) / freq + (st->conv.soxr ? 32 : 0);
      const int ask = (int)(src_frames * frame_bytes(st->spec));
      const uint64_t before = st->put_bytes;
      st->callback(st->userdata, st, ask, ask + (int)(ready * (size_t)frame_bytes(st->spec)));
      ready = fifo_frames(st);
      if (st->put_bytes == before) break;
    }
    const size_t take = std::min(ready, (size_t)frames);
    const float* src = st->fifo.data() + st->fifo_head;
    for (size_t i = 0; i < take * (size_t)channels; i++) out[i] += src[i];
    st->fifo_head += take * (size_t)channels;
    if (st->fifo_head == st->fifo.size()) {
      st->fifo.clear();
      st->fifo_head = 0;
    } else if (st->fifo_head > 65536 && st->fifo_head * 2 > st->fifo.size()) {
      st->fifo.erase(st->fifo.begin(), st->fifo.begin() + (long)st->fifo_head);
      st->fifo_head = 0;
    }
  }
}

extern "C" void own_device_callback(void* userdata, Uint8* stream, int len) {
  std::memset(stream, 0, (size_t)len);
  std::lock_guard<std::mutex> list_lock(g_streams_mutex);
  AudioGroup* g = static_cast<AudioGroup*>(userdata);
  const int ch = g->spec.channels > 0 ? g->spec.channels : 2;
  mix_group(g, reinterpret_cast<float*>(stream), len / (int)sizeof(float) / ch);
}

// The clock of a virtual device: one period of 10 ms at a time, at `speed`
// times real time, mixed and appended to its capture file.
void virtual_clock(AudioGroup* g) {
  const int period = std::max(g->spec.freq / 100, 1);
  std::vector<float> buf((size_t)period * (size_t)g->spec.channels);
  const auto step = std::chrono::duration<double>(0.01 / g->speed);
  auto next = std::chrono::steady_clock::now();
  while (!g->stop.load()) {
    std::fill(buf.begin(), buf.end(), 0.0f);
    {
      std::lock_guard<std::mutex> list_lock(g_streams_mutex);
      mix_group(g, buf.data(), period);
    }
    if (g->capture) std::fwrite(buf.data(), sizeof(float), buf.size(), g->capture);
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
    std::this_thread::sleep_until(next);
  }
}

// Starts the device of a new group (no lock held: SDL2 opens it on this
// thread). False when it cannot be opened.
bool group_open(AudioGroup* g, const std::string& name, const SDL_AudioSpec& want_spec) {
  VirtualSpec v;
  if (!name.empty() && virtual_spec_of(name, &v)) {
    g->spec = {SDL_AUDIO_F32, v.channels, v.rate};
    g->buffer_frames = v.rate / 100;
    g->speed = v.speed;
    if (!v.file.empty()) g->capture = std::fopen(v.file.c_str(), "wb");
    if (g->capture) std::setvbuf(g->capture, nullptr, _IOFBF, 1 << 16);
    g->clock = std::thread(virtual_clock, g);
    return true;
  }
  ::SDL_AudioSpec want, have;
  std::memset(&want, 0, sizeof want);
  want.freq = want_spec.freq;
  want.format = AUDIO_F32SYS;
  want.channels = (Uint8)want_spec.channels;
  want.samples = 4096;
  want.callback = own_device_callback;
  want.userdata = g;
  g->sdl2 = ::SDL_OpenAudioDevice(name.empty() ? nullptr : name.c_str(), 0, &want, &have,
                                  SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
  if (!g->sdl2) return false;
  g->spec = {SDL_AUDIO_F32, have.channels, have.freq};
  g->buffer_frames = have.samples;
  ::SDL_PauseAudioDevice(g->sdl2, 0);
  return true;
}

// Stops a group's device (no lock held: its thread takes the list lock).
void group_close(AudioGroup* g) {
  if (g->sdl2) ::SDL_CloseAudioDevice(g->sdl2);
  g->sdl2 = 0;
  if (g->clock.joinable()) {
    g->stop = true;
    g->clock.join();
  }
  if (g->capture) std::fclose(g->capture);
  g->capture = nullptr;
}

}  // namespace

// ---- the mixer's side ---------------------------------------------------------------

void sdl_streams_mix_default(float* out, int frames, int channels, int freq) {
  std::lock_guard<std::mutex> list_lock(g_streams_mutex);
  AudioGroup* g = find_group(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK);
  if (!g || g->sdl2) return;
  g->spec = {SDL_AUDIO_F32, channels, freq};
  mix_group(g, out, frames);
}

bool sdl_streams_default_playing() {
  std::lock_guard<std::mutex> list_lock(g_streams_mutex);
  AudioGroup* g = find_group(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK);
  if (!g || g->sdl2) return false;
  for (const SDL_AudioStream* s : g->streams)
    if (!s->paused.load()) return true;
  return false;
}

// ---- the device list ----------------------------------------------------------------

SDL_AudioDeviceID* SDL_GetAudioPlaybackDevices(int* count) {
  std::vector<std::string> names;
  const int n = ::SDL_GetNumAudioDevices(0);
  for (int i = 0; i < n; i++)
    if (const char* nm = ::SDL_GetAudioDeviceName(i, 0)) names.emplace_back(nm);
  for (const VirtualSpec& v : virtual_specs()) names.push_back(v.name);
  auto* ids = static_cast<SDL_AudioDeviceID*>(::SDL_malloc(sizeof(SDL_AudioDeviceID) * (names.size() + 1)));
  if (!ids) {
    if (count) *count = 0;
    return nullptr;
  }
  std::lock_guard<std::mutex> lk(g_names_mutex);
  for (size_t i = 0; i < names.size(); i++) ids[i] = id_for_name(names[i]);
  ids[names.size()] = 0;
  if (count) *count = (int)names.size();
  return ids;
}

const char* SDL_GetAudioDeviceName(SDL_AudioDeviceID devid) {
  std::string name;
  if (!name_of(devid, &name)) return nullptr;
  std::lock_guard<std::mutex> lk(g_names_mutex);
  g_name_out = name;
  return g_name_out.c_str();
}

void SDL_free(void* mem) { ::SDL_free(mem); }

SDL_AudioDeviceID sdl_device_id_for_index(int sdl2_index) {
  const char* nm = ::SDL_GetAudioDeviceName(sdl2_index, 0);
  if (!nm) return 0;
  std::lock_guard<std::mutex> lk(g_names_mutex);
  return id_for_name(nm);
}

SDL_AudioDeviceID sdl_device_id_for_instance(Uint32 sdl2_instance) {
  std::lock_guard<std::mutex> list_lock(g_streams_mutex);
  for (AudioGroup* g : g_groups)
    if (g->sdl2 == sdl2_instance) return g->id;
  return 0;
}

bool SDL_GetAudioDeviceFormat(SDL_AudioDeviceID devid, SDL_AudioSpec* spec, int* sample_frames) {
  if (!spec) return false;
  if (devid == SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK && sdl_mixer_format(spec)) {
    if (sample_frames) *sample_frames = 4096;
    return true;
  }
  {
    std::lock_guard<std::mutex> list_lock(g_streams_mutex);
    if (AudioGroup* g = find_group(devid)) {
      *spec = g->spec;
      if (sample_frames) *sample_frames = g->buffer_frames;
      return true;
    }
  }
  if (devid != SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK) {
    std::string name;
    VirtualSpec v;
    if (!name_of(devid, &name) || !virtual_spec_of(name, &v)) return false;
    *spec = {SDL_AUDIO_F32, v.channels, v.rate};
    if (sample_frames) *sample_frames = v.rate / 100;
    return true;
  }
  ::SDL_AudioSpec info;
  char* name = nullptr;
  if (::SDL_GetDefaultAudioInfo(&name, &info, 0) != 0) return false;
  ::SDL_free(name);
  *spec = {SDL_AUDIO_F32, info.channels, info.freq};
  if (sample_frames) *sample_frames = info.samples;
  return true;
}

// ---- streams --------------------------------------------------------------------------

SDL_AudioStream* SDL_OpenAudioDeviceStream(SDL_AudioDeviceID devid, const SDL_AudioSpec* spec,
                                           SDL_AudioStreamCallback callback, void* userdata) {
  if (!spec || spec->channels < 1 || spec->channels > 8 || spec->freq <= 0 ||
      (spec->format != SDL_AUDIO_F32 && spec->format != SDL_AUDIO_S16 && spec->format != SDL_AUDIO_S32)) {
    ::SDL_SetError("unsupported audio stream request");
    return nullptr;
  }
  std::string name;
  if (devid != SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK && !name_of(devid, &name)) {
    ::SDL_SetError("no audio device %u", (unsigned)devid);
    return nullptr;
  }
  auto* st = new SDL_AudioStream();
  st->spec = *spec;
  st->callback = callback;
  st->userdata = userdata;
  AudioGroup* fresh = nullptr;
  {
    std::lock_guard<std::mutex> list_lock(g_streams_mutex);
    st->group = find_group(devid);
  }
  if (!st->group) {
    fresh = new AudioGroup();
    fresh->id = devid;
    // The default device is the mixer's while one is open.
    SDL_AudioSpec mix{};
    const bool via_mixer = devid == SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK && sdl_mixer_format(&mix);
    if (via_mixer) fresh->spec = mix;
    if (!via_mixer && !group_open(fresh, name, *spec)) {
      delete fresh;
      delete st;
      return nullptr;
    }
    st->group = fresh;
  }
  {
    std::lock_guard<std::mutex> list_lock(g_streams_mutex);
    if (fresh) g_groups.push_back(fresh);
    st->group->streams.push_back(st);
  }
  if (devid == SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK) mixer_device_wake_soon();
  return st;
}

void SDL_DestroyAudioStream(SDL_AudioStream* stream) {
  if (!stream) return;
  AudioGroup* last = nullptr;
  {
    // Taking the list lock waits out a mix that is using the stream.
    std::lock_guard<std::mutex> list_lock(g_streams_mutex);
    AudioGroup* g = stream->group;
    g->streams.erase(std::remove(g->streams.begin(), g->streams.end(), stream), g->streams.end());
    if (g->streams.empty()) {
      g_groups.erase(std::remove(g_groups.begin(), g_groups.end(), g), g_groups.end());
      last = g;
    }
  }
  if (last) {
    group_close(last);
    delete last;
  }
  delete stream;
}

bool SDL_PauseAudioStreamDevice(SDL_AudioStream* stream) {
  if (!stream) return false;
  stream->paused.store(true);
  return true;
}
bool SDL_ResumeAudioStreamDevice(SDL_AudioStream* stream) {
  if (!stream) return false;
  stream->paused.store(false);
  if (stream->group && stream->group->id == SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK && !mixer_device_wake()) {
    // The resting mixer's device did not reopen: the stream stays paused.
    stream->paused.store(true);
    return false;
  }
  return true;
}
bool SDL_AudioStreamDevicePaused(SDL_AudioStream* stream) { return stream && stream->paused.load(); }

bool SDL_PutAudioStreamData(SDL_AudioStream* stream, const void* buf, int len) {
  if (!stream || !buf || len < 0) return false;
  std::lock_guard<std::recursive_mutex> lock(stream->lock);
  const Uint8* b = static_cast<const Uint8*>(buf);
  stream->put_bytes += (uint64_t)len;
  if (stream->conv.ready) convert_into_fifo(stream, b, (size_t)len);
  else stream->pending.insert(stream->pending.end(), b, b + len);
  return true;
}

int SDL_GetAudioStreamQueued(SDL_AudioStream* stream) {
  if (!stream) return -1;
  std::lock_guard<std::recursive_mutex> lock(stream->lock);
  const AudioConv& c = stream->conv;
  long long bytes = (long long)stream->pending.size();
  if (c.ready) {
    // Converted frames (and what the resampler still holds), in the
    // stream's own format.
    double out_frames = (double)fifo_frames(stream);
    if (c.soxr) out_frames += soxr_delay(c.soxr);
    bytes += (long long)(out_frames * c.in.freq / c.out.freq) * frame_bytes(stream->spec);
  }
  return (int)bytes;
}

bool SDL_ClearAudioStream(SDL_AudioStream* stream) {
  if (!stream) return false;
  std::lock_guard<std::recursive_mutex> lock(stream->lock);
  stream->pending.clear();
  stream->fifo.clear();
  stream->fifo_head = 0;
  if (stream->conv.soxr) soxr_clear(stream->conv.soxr);
  return true;
}

bool SDL_LockAudioStream(SDL_AudioStream* stream) {
  if (!stream) return false;
  stream->lock.lock();
  return true;
}
bool SDL_UnlockAudioStream(SDL_AudioStream* stream) {
  if (!stream) return false;
  stream->lock.unlock();
  return true;
}

}  // namespace sdl3
