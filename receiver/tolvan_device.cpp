/*
 * Opens, probes and closes exclusive two-channel endpoint streams. Opening and probing share the
 * same steps: activate a client, ask whether the format is accepted, then initialize it, with a
 * second try at the device's own buffer size. tolvan_open_exclusive adds retries and a fallback
 * format, and hands the client to the ExclusiveStream, which owns it until tolvan_close_exclusive.
 * The probe keeps no stream and returns just the result code.
 */
#include "receiver/tolvan_device.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "receiver/tolvan_log.h"

namespace {

// Counts for each pair of format and buffer duration; the 60 ms pauses between eight attempts add
// up to 420 ms.
constexpr int kAttempts = 8;
// Extra questions after the first, so a busy endpoint is asked four times over about 60 ms.
constexpr int kBusyRetries = 3;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Durations are in units of 100 ns: 200 ms is 2000000.
int64_t hns_of_ms(int ms) { return (int64_t)ms * 10000; }

// Rounds to the nearest unit so that the duration still stands for the same frame count: 448
// frames at 48000 Hz give 93333.
int64_t hns_of_frames(uint32_t frames, int rate) { return (int64_t)std::llround((double)frames * 1e7 / rate); }

// Exclusive format question, asked again while the answer is "busy".
AepResult ask_exclusive(AudioClient* c, const AudioFormat& f) {
  AepResult r = AudioClient_IsFormatSupported(c, AEP_EXCLUSIVE, &f, nullptr);
  for (int i = 0; i < kBusyRetries && tolvan_is_busy(r); ++i) {
    sleep_ms(20);
    r = AudioClient_IsFormatSupported(c, AEP_EXCLUSIVE, &f, nullptr);
  }
  return r;
}

// Initializes *c exclusively for `ms`; a device with its own period grid
// answers "not aligned" with the size it wants, and gets a fresh client at
// that size.
AepResult init_exclusive(AudioEndpoint* ep, AudioClient** c, const AudioFormat& f, int ms) {
  AepResult r = AudioClient_Initialize(*c, AEP_EXCLUSIVE, hns_of_ms(ms), hns_of_ms(ms), &f);
  if (r != AEP_E_BUFFER_SIZE_NOT_ALIGNED) return r;
  uint32_t frames = 0;
  // Without a usable size the first answer is returned and the caller still holds its old client.
  if (AEP_FAILED(AudioClient_GetBufferSize(*c, &frames)) || frames == 0) return r;
  AudioClient_Release(*c);
  *c = AudioEndpoint_Activate(ep, &r);
  if (!*c) return r;
  int64_t hns = hns_of_frames(frames, f.rate);
  return AudioClient_Initialize(*c, AEP_EXCLUSIVE, hns, hns, &f);
}

}  // namespace

// For 24 bits the container is 32 bits wide, and "v32" declares all 32 as valid instead of 24. At
// other depths container and valid bits are equal and form is ignored.
AudioFormat make_fmt(int rate, int bits, const char* form) {
  AudioFormat f{rate, 2, bits, bits, 0, 1, 3};
  if (bits == 24) {
    f.container_bits = 32;
    f.valid_bits = std::strcmp(form, "v32") == 0 ? 32 : 24;
  }
  return f;
}

bool tolvan_is_busy(AepResult r) { return r == AEP_E_DEVICE_IN_USE; }

// Blocks while it retries. *out is cleared first and filled only after the last step that can
// fail, so any result but kOpenOk leaves it empty.
int tolvan_open_exclusive(int index, int rate, PlatformEvent* event, ExclusiveStream* out) {
  *out = ExclusiveStream{};
  AepResult res = AEP_OK;
  AudioEndpoint* ep = AudioEndpoint_Open(index, &res);
  if (!ep) return kOpenFailed;
  AudioEndpointInfo info;
  AudioEndpoint_GetInfo(ep, &info);

  // The order matters: "v32" must stay last, because a refusal of that form ends the search as
  // unsupported.
  static const char* const kForms[] = {"24in32", "v32"};
  static const int kDurations[] = {200, 10};
  bool busy = false;
  AudioClient* c = nullptr;
  AudioFormat fmt{};
  const char* form = nullptr;
  for (const char* f : kForms) {
    fmt = make_fmt(rate, 24, f);
    bool next_form = false, opened = false;
    for (int dur : kDurations) {
      // A busy answer at 200 ms would not change with a shorter buffer, so the second duration is
      // skipped.
      if (dur == 10 && busy) break;
      for (int a = 1; a <= kAttempts && !opened && !next_form; ++a) {
        if (a > 1) sleep_ms(60);
        c = AudioEndpoint_Activate(ep, &res);
        if (!c) {
          nlog_raw("[WASAPI] Activate failed hr=0x%08lX (attempt %d/%d)\n", (unsigned long)res, a, kAttempts);
          continue;
        }
        AepResult q = ask_exclusive(c, fmt);
        if (tolvan_is_busy(q)) {
          // Another program holds the endpoint: that is "busy", not "unsupported".
          nlog_raw("[WASAPI] %s IsFormatSupported still hr=0x%08lX after retries\n", f, (unsigned long)q);
          AudioClient_Release(c);
          c = nullptr;
          busy = true;
          next_form = true;
          break;
        }
        if (q != AEP_OK) {
          nlog_raw("[WASAPI] %dHz/%dbit/%dch %s exclusive unsupported hr=0x%08lX\n", rate, 24, 2, f,
                   (unsigned long)q);
          AudioClient_Release(c);
          c = nullptr;
          // Refusal of the first form only moves on to the next one; no attempts are spent on
          // repeating the question.
          if (std::strcmp(f, "v32") == 0) {
            AudioEndpoint_Release(ep);
            return kOpenUnsupported;
          }
          next_form = true;
          break;
        }
        AepResult r = init_exclusive(ep, &c, fmt, dur);
        // The client is tested too, since init_exclusive can come back without one.
        if (c && r == AEP_OK) {
          opened = true;
          form = f;
          break;
        }
        nlog_raw("[WASAPI] Initialize failed hr=0x%08lX (buffer %u ms, attempt %d/%d)\n", (unsigned long)r,
                 (unsigned)dur, a, kAttempts);
        // The attempts go on, as the holder may let go. The flag stays set, so if they all fail
        // the result is kOpenBusy even when the last error was another one.
        if (tolvan_is_busy(r)) busy = true;
        AudioClient_Release(c);
        c = nullptr;
      }
      if (opened || next_form) break;
    }
    if (opened) break;
    if (busy) break;  // a busy endpoint is not tried in another form
  }
  if (!form) {
    nlog_raw("[WASAPI] giving up %dHz/%dbit/%dch (busy=%d)\n", rate, 24, 2, busy ? 1 : 0);
    AudioEndpoint_Release(ep);
    return busy ? kOpenBusy : kOpenFailed;
  }
  AudioEndpoint_Release(ep);
  // The duration asked for is only a request, so the size actually granted is read back for the
  // caller.
  uint32_t frames = 0;
  if (AEP_FAILED(AudioClient_GetBufferSize(c, &frames)) || frames == 0 ||
      AEP_FAILED(AudioClient_SetEventHandle(c, event))) {
    AudioClient_Release(c);
    return kOpenFailed;
  }
  out->client = c;
  out->buffer_frames = frames;
  out->fmt = fmt;
  out->form = form;
  std::snprintf(out->endpoint_id, sizeof out->endpoint_id, "%s", info.id);
  nlog_raw("[WASAPI] exclusive %dHz %dbit %dch %s buffer=%u frames (%.1f ms, quantum %d ms) -- waiting for %d ms "
           "prime\n",
           rate, 24, 2, form, frames, frames * 1000.0 / rate, 50, 380);
  return kOpenOk;
}

void tolvan_close_exclusive(ExclusiveStream* s) {
  if (s->client) {
    // The stream must be stopped before it can be reset. Clearing the struct afterwards makes a
    // second close do nothing.
    AudioClient_Stop(s->client);
    AudioClient_Reset(s->client);
    AudioClient_Release(s->client);
  }
  *s = ExclusiveStream{};
}

// Returns AEP_OK only if the format could really be initialized, not merely accepted when asked.
AepResult probe_exclusive_open_form(AudioEndpoint* ep, int rate, int bits, const char* form, const char* label) {
  AepResult res = AEP_OK;
  AudioClient* c = AudioEndpoint_Activate(ep, &res);
  if (!c) {
    nlog_raw("[CAPS-probe] %dHz/%dbit/%s: Activate FAILED hr=0x%08lX\n", rate, bits, label, (unsigned long)res);
    return res;
  }
  AudioFormat f = make_fmt(rate, bits, form);
  AepResult q = ask_exclusive(c, f);
  if (q != AEP_OK) {
    nlog_raw("[CAPS-probe] %dHz/%dbit/%s: IsFormatSupported hr=0x%08lX\n", rate, bits, label, (unsigned long)q);
    AudioClient_Release(c);
    // A "closest match" answer is not an error code, yet the exact format was refused, so it is
    // reported as unsupported.
    return q == AEP_CLOSEST ? AEP_E_UNSUPPORTED_FORMAT : q;
  }
  AepResult r = AEP_E_FAIL;
  for (int ms : {200, 10}) {
    r = init_exclusive(ep, &c, f, ms);
    if (r == AEP_OK || !c) break;
    nlog_raw("[CAPS-probe] %dHz/%dbit/%s: Initialize(%u ms) hr=0x%08lX\n", rate, bits, label, (unsigned)ms,
             (unsigned long)r);
    AudioClient_Release(c);
    // The next duration needs a fresh client. This also runs after the 10 ms failure, and that
    // client is the one released at the end.
    c = AudioEndpoint_Activate(ep, &res);
    if (!c) {
      r = res;
      break;
    }
  }
  AudioClient_Release(c);
  return r;
}
