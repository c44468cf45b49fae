// Virtual endpoints: devices declared in text that behave like a DAC on a
// clock and record what they were sent. Tests drive the render stream through
// them; a user can capture exactly what the player sends.
//
// Each declared endpoint is one VirtualDevice, shared (by shared_ptr) between
// the registry and every client made from it, so a new declaration never pulls
// a device out from under an open stream. The device lock guards the failure
// arms, the statistics and the running-client pointer; each client has its
// own clock lock for the queue the clock drains.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/process_log.h"
#include "platform/audio_endpoint_backend.h"
#include "platform/platform_event.h"

namespace {

// Simulates playback devices from a text declaration, with a clock thread per started client.
// Declaring parses each entry into a device, endpoints and clients share that device, and open
// checks the request against the declared limits before claiming it. Commit adds frames to a
// queue, and the clock removes one period at a time, counts underruns and sets the client's event.
// Locks nest in one order only: the device lock may be held while taking a client's clock lock, so
// the clock thread drops its own lock before it updates the statistics.
constexpr int kLadder[] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};

// The values index both kFailNames and the arrays of failure arms, so the enum and the name table
// must keep the same order; FAIL_COUNT sizes them.
enum FailOp { FAIL_ACTIVATE, FAIL_INITIALIZE, FAIL_INUSE, FAIL_START, FAIL_GETBUFFER, FAIL_RELEASEBUFFER,
              FAIL_PADDING, FAIL_COUNT };
constexpr const char* kFailNames[FAIL_COUNT] = {"activate", "initialize", "inuse", "start",
                                                "getbuffer", "releasebuffer", "padding"};

// Decides what ends a period: elapsed time (real), the client's next commit (free) or an outside
// tick (manual). The last two let a test run without depending on wall-clock time.
enum ClockKind { CLOCK_REAL, CLOCK_FREE, CLOCK_MANUAL };
enum SharedAnswer { SHARED_CLOSEST, SHARED_ANY, SHARED_MIXONLY };

// Lets the first skip calls through and then fails the next count calls. With skip 2 and count 1,
// only the third call fails.
struct FailArm {
  long skip = 0;
  long count = 0;
};

struct VirtualDecl {
  std::string name;
  bool is_default = false;
  std::vector<int> rates{std::begin(kLadder), std::end(kLadder)};
  std::vector<int> refused;
  // 0x1F sets bits 0 to 4, one for each of the five sample kinds. The channel mask below uses the
  // channel count itself as bit number, so 0x6 (bits 1 and 2) accepts mono and stereo.
  unsigned kinds = 0x1F;     // bit per AepSampleKind
  unsigned channels = 0x6;   // bit n: n channels accepted
  int forms = 3;             // 1 extensible, 2 plain
  int64_t period_hns = 100000;
  int64_t min_period_hns = 30000;
  int64_t max_buffer_hns = 0;  // 0: any
  AudioFormat mix{48000, 2, 32, 32, 1, 1, 3};
  int shared_answer = SHARED_CLOSEST;
  bool shared_strict = false;
  bool closest = false;
  int align = 0;
  bool misalign = false;
  bool noraw = false;
  int clock = CLOCK_REAL;
  double speed = 1.0;
  std::string file;
  std::string heard;
  FailArm fails[FAIL_COUNT];
};

class VirtualClient;

// The declaration is filled in before the device enters the registry and is only read afterwards,
// so clients read it without a lock. Everything else that changes later is guarded by mu.
struct VirtualDevice {
  VirtualDecl decl;
  std::mutex mu;
  FailArm fails[FAIL_COUNT];
  AudioEndpointVirtualStats stats{};
  bool file_fresh = true;
  bool heard_fresh = true;
  VirtualClient* running = nullptr;
  const VirtualClient* exclusive_owner = nullptr;  // the client holding the device exclusively
  int shared_clients = 0;                          // initialized shared clients

  // True when another client holds the device exclusively.
  bool held_by_other(const VirtualClient* me) {
    std::lock_guard<std::mutex> lk(mu);
    // An unclaimed device gives false, and so does the caller's own claim. The answer can be
    // outdated once the lock is released, which is why open tests the owner again while claiming.
    return exclusive_owner && exclusive_owner != me;
  }

  // Counts one call of `op`; true when it is to fail.
  bool take_failure(int op) {
    std::lock_guard<std::mutex> lk(mu);
    FailArm& a = fails[op];
    // An arm without a count is off, and its skip value is then left alone. Only failures actually
    // delivered are added to the statistics.
    if (a.count <= 0) return false;
    if (a.skip > 0) {
      --a.skip;
      return false;
    }
    --a.count;
    stats.injected_failures++;
    return true;
  }
};

std::mutex g_reg_mu;
bool g_reg_loaded = false;
std::vector<std::shared_ptr<VirtualDevice>> g_devices;

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Keeps empty pieces, so n separators give n + 1 parts and the result has at least one element.
// Callers rely on that when they read the first field without a size check.
std::vector<std::string> split(const std::string& s, const char* seps) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : s) {
    if (std::strchr(seps, ch)) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(ch);
    }
  }
  out.push_back(cur);
  return out;
}

bool parse_long(const std::string& s, long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  // The whole string must be a number: "12x" stops at the x and is refused. The output is written
  // only on success.
  if (*end != '\0') return false;
  *out = v;
  return true;
}

bool parse_ms(const std::string& s, int64_t* hns) {
  std::string t = s;
  // The unit is optional, so "3ms" and "3" both give 30000. A bare "ms" is too short to be
  // stripped and then fails as a number.
  if (t.size() > 2 && t.compare(t.size() - 2, 2, "ms") == 0) t.resize(t.size() - 2);
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // Writing the test as !(v > 0.0) also refuses NaN, which a plain v <= 0.0 would let through. The
  // upper limit of 2000 ms equals 20000000 units of 100 ns, the longest buffer a client may ask
  // for.
  if (t.empty() || *end != '\0' || !(v > 0.0) || v > 2000.0) return false;
  *hns = static_cast<int64_t>(std::llround(v * 10000.0));
  return true;
}

int kind_of_token(const std::string& t) {
  if (t == "f32") return AEP_KIND_F32;
  if (t == "s32") return AEP_KIND_S32;
  if (t == "s32_24") return AEP_KIND_S32_24;
  if (t == "s24") return AEP_KIND_S24;
  if (t == "s16") return AEP_KIND_S16;
  return AEP_KIND_NONE;
}

// The format of a kind, extensible form.
AudioFormat format_of_kind(int kind, int rate, int channels) {
  // Starts as 32-bit integer in extensible form; each case below changes only what differs. For 24
  // bits in a 32-bit container only the valid bits drop, while packed 24-bit changes both sizes.
  AudioFormat f{rate, channels, 32, 32, 0, 1, channels == 1 ? 4u : 3u};
  switch (kind) {
    case AEP_KIND_F32: f.is_float = 1; break;
    case AEP_KIND_S32: break;
    case AEP_KIND_S32_24: f.valid_bits = 24; break;
    case AEP_KIND_S24: f.container_bits = f.valid_bits = 24; break;
    default: f.container_bits = f.valid_bits = 16; break;
  }
  return f;
}

bool parse_rates(const std::string& v, std::vector<int>* out) {
  out->clear();
  for (const std::string& part : split(v, ":")) {
    size_t dash = part.find('-');
    if (dash != std::string::npos) {
      long a = 0, b = 0;
      if (!parse_long(part.substr(0, dash), &a) || !parse_long(part.substr(dash + 1), &b)) return false;
      // A range picks the ladder rates inside it, ends included: "44100-96000" gives 44100, 48000,
      // 88200 and 96000. A single rate is taken as written and need not be on the ladder.
      for (int r : kLadder)
        if (r >= a && r <= b) out->push_back(r);
    } else {
      long r = 0;
      if (!parse_long(part, &r) || r <= 0) return false;
      out->push_back(static_cast<int>(r));
    }
  }
  return true;
}

bool parse_fail(const std::string& v, FailArm* arms) {
  // OP:N[@SKIP]
  size_t colon = v.find(':');
  if (colon == std::string::npos) return false;
  std::string op = v.substr(0, colon), rest = v.substr(colon + 1);
  long skip = 0, count = 0;
  size_t at = rest.find('@');
  // The skip part is cut off first so that the rest is a plain count: "start:2@1" lets one start
  // succeed and fails the next two. The arm is changed only after both numbers have parsed and the
  // operation name is known.
  if (at != std::string::npos) {
    if (!parse_long(rest.substr(at + 1), &skip) || skip < 0) return false;
    rest.resize(at);
  }
  if (!parse_long(rest, &count) || count < 0) return false;
  for (int i = 0; i < FAIL_COUNT; ++i) {
    if (op == kFailNames[i]) {
      arms[i].skip = skip;
      arms[i].count = count;
      return true;
    }
  }
  return false;
}

// Applies one field to the declaration; false makes the caller log it and carry on. has_val
// separates a bare word from one followed by "=", so "closest" is a flag while "closest=" is
// unknown and refused.
bool parse_field(VirtualDecl& s, const std::string& key, const std::string& val, bool has_val) {
  if (!has_val) {
    if (key == "default") s.is_default = true;
    else if (key == "sharedstrict") s.shared_strict = true;
    else if (key == "closest") s.closest = true;
    else if (key == "misalign") s.misalign = true;
    else if (key == "noraw") s.noraw = true;
    else return false;
    return true;
  }
  if (key == "rates") return parse_rates(val, &s.rates);
  if (key == "refuse") return parse_rates(val, &s.refused);
  if (key == "formats") {
    // The mask is built in a local and stored only when every token is known, so a bad list leaves
    // the earlier setting in place.
    unsigned k = 0;
    for (const std::string& t : split(val, ":")) {
      int kind = kind_of_token(t);
      if (kind == AEP_KIND_NONE) return false;
      k |= 1u << kind;
    }
    s.kinds = k;
    return true;
  }
  if (key == "channels") {
    unsigned m = 0;
    for (const std::string& t : split(val, ":")) {
      long c = 0;
      if (!parse_long(t, &c) || c < 1 || c > 8) return false;
      // "1:2:6" sets bits 1, 2 and 6, which makes 0x46. The range check before it keeps the shift
      // small.
      m |= 1u << c;
    }
    s.channels = m;
    return true;
  }
  if (key == "forms") {
    if (val == "ext") s.forms = 1;
    else if (val == "plain") s.forms = 2;
    else if (val == "both") s.forms = 3;
    else return false;
    return true;
  }
  if (key == "period") return parse_ms(val, &s.period_hns);
  if (key == "minperiod") return parse_ms(val, &s.min_period_hns);
  if (key == "maxbuffer") return parse_ms(val, &s.max_buffer_hns);
  if (key == "mix") {
    auto p = split(val, ":");
    long rate = 0, ch = 0;
    if (p.size() != 3 || !parse_long(p[0], &rate) || !parse_long(p[1], &ch) || rate <= 0 || ch < 1 || ch > 8)
      return false;
    int kind = kind_of_token(p[2]);
    if (kind == AEP_KIND_NONE) return false;
    s.mix = format_of_kind(kind, static_cast<int>(rate), static_cast<int>(ch));
    return true;
  }
  if (key == "shared") {
    if (val == "closest") s.shared_answer = SHARED_CLOSEST;
    else if (val == "any") s.shared_answer = SHARED_ANY;
    else if (val == "mixonly") s.shared_answer = SHARED_MIXONLY;
    else return false;
    return true;
  }
  if (key == "align") {
    long n = 0;
    if (!parse_long(val, &n) || n < 1) return false;
    s.align = static_cast<int>(n);
    return true;
  }
  if (key == "speed") {
    if (val == "free") s.clock = CLOCK_FREE;
    else if (val == "manual") s.clock = CLOCK_MANUAL;
    else {
      char* end = nullptr;
      double x = std::strtod(val.c_str(), &end);
      if (val.empty() || *end != '\0' || !(x > 0.0) || x > 1e6) return false;
      // A number also switches back to the real clock, so the last speed field wins: "speed=free"
      // followed by "speed=2" runs on real time at double speed.
      s.clock = CLOCK_REAL;
      s.speed = x;
    }
    return true;
  }
  if (key == "file") {
    s.file = val;
    return true;
  }
  if (key == "heard") {
    s.heard = val;
    return true;
  }
  if (key == "fail") return parse_fail(val, s.fails);
  return false;
}

// Replaces the registry; the caller holds g_reg_mu. Statistics and failure arms start afresh with
// the new devices. The loaded flag is set even for a null declaration, which then means no devices
// and stops later calls from reading the environment again.
int declare_locked(const char* decl) {
  g_devices.clear();
  g_reg_loaded = true;
  if (!decl) return 0;
  // Entries end at semicolons or line breaks and fields at commas, without any quoting, so a
  // capture path cannot contain those characters. Blank entries are skipped because their name is
  // empty.
  for (const std::string& entry : split(decl, ";\n")) {
    auto fields = split(entry, ",");
    std::string name = trim(fields[0]);
    if (name.empty()) continue;
    auto dev = std::make_shared<VirtualDevice>();
    dev->decl.name = name;
    for (size_t i = 1; i < fields.size(); ++i) {
      std::string f = trim(fields[i]);
      if (f.empty()) continue;
      // Only the first "=" separates key and value, so a value may contain more of them. Without
      // one, substr takes the whole field as the key.
      size_t eq = f.find('=');
      std::string key = trim(f.substr(0, eq));
      std::string val = eq == std::string::npos ? std::string() : trim(f.substr(eq + 1));
      if (!parse_field(dev->decl, key, val, eq != std::string::npos))
        write_logf("[VEP] %s: ignoring field \"%s\"\n", name.c_str(), f.c_str());
    }
    // The declared arms are copied into the live ones, which count down under the device lock
    // while the declaration itself stays unchanged.
    std::copy(std::begin(dev->decl.fails), std::end(dev->decl.fails), dev->fails);
    g_devices.push_back(dev);
  }
  return static_cast<int>(g_devices.size());
}

void ensure_loaded_locked() {
  if (!g_reg_loaded) declare_locked(std::getenv("SONAVEIL_VIRTUAL_ENDPOINTS"));
}

// Returns shared ownership, so the device outlives the registry lock even if a new declaration
// replaces it meanwhile. With duplicate names the first one is found.
std::shared_ptr<VirtualDevice> find_device(const char* name) {
  std::lock_guard<std::mutex> lk(g_reg_mu);
  ensure_loaded_locked();
  if (!name) return nullptr;
  for (auto& d : g_devices)
    if (d->decl.name == name) return d;
  return nullptr;
}

bool rate_accepted(const VirtualDecl& s, int rate) {
  // A refusal beats acceptance, so "refuse" can punch holes in a range or in the default ladder.
  return std::find(s.rates.begin(), s.rates.end(), rate) != s.rates.end() &&
         std::find(s.refused.begin(), s.refused.end(), rate) == s.refused.end();
}

bool exclusive_accepts(const VirtualDecl& s, const AudioFormat& f) {
  if (!rate_accepted(s, f.rate)) return false;
  // The range test must come before the shift, since a negative or oversized channel count would
  // make the shift undefined.
  if (f.channels < 1 || f.channels > 8 || !(s.channels & (1u << f.channels))) return false;
  if (!(s.forms & (f.extensible ? 1 : 2))) return false;
  int kind = aep_sample_kind(f);
  return kind != AEP_KIND_NONE && (s.kinds & (1u << kind));
}

bool same_format(const AudioFormat& a, const AudioFormat& b) {
  // Compares what the samples look like and leaves the extensible or plain form out, so both forms
  // of the mix format match.
  return a.rate == b.rate && a.channels == b.channels && a.container_bits == b.container_bits &&
         aep_sample_kind(a) == aep_sample_kind(b);
}

class VirtualClient final : public AudioClient {
 public:
  explicit VirtualClient(std::shared_ptr<VirtualDevice> dev) : dev_(std::move(dev)) {
    std::lock_guard<std::mutex> lk(dev_->mu);
    dev_->stats.activate_calls++;
    dev_->stats.open_clients++;
  }

  ~VirtualClient() override {
    if (capture_) std::fclose(capture_);
    if (heard_) std::fclose(heard_);
    std::lock_guard<std::mutex> lk(dev_->mu);
    dev_->stats.open_clients--;
    // An exclusive claim lasts until the client is destroyed, not just until it stops. The shared
    // count drops only for clients whose open succeeded, which the front end's initialized flag
    // tells.
    if (dev_->exclusive_owner == this) dev_->exclusive_owner = nullptr;
    if (initialized && share_mode == AEP_SHARED) dev_->shared_clients--;
  }

  void note_initialize() override {
    std::lock_guard<std::mutex> lk(dev_->mu);
    dev_->stats.initialize_calls++;
  }

  AepResult set_stream_options(unsigned) override { return dev_->decl.noraw ? AEP_E_FAIL : AEP_OK; }

  AepResult is_format_supported(int mode, const AudioFormat& f, AudioFormat* closest) override {
    const VirtualDecl& s = dev_->decl;
    {
      std::lock_guard<std::mutex> lk(dev_->mu);
      dev_->stats.format_queries++;
    }
    if (mode == AEP_EXCLUSIVE) {
      if (dev_->held_by_other(this)) return AEP_E_DEVICE_IN_USE;
      if (exclusive_accepts(s, f)) return AEP_OK;
      // The suggested rate is the asked one if the device takes it, otherwise the first declared
      // rate, or 48000 when the list is empty. The channel count is copied from the request
      // without a check.
      if (s.closest) {
        // Suggest the first accepted kind at the asked rate and channels, as a
        // driver that "helpfully" answers with what it would take does.
        for (int k = AEP_KIND_F32; k <= AEP_KIND_S16; ++k) {
          if (!(s.kinds & (1u << k))) continue;
          AudioFormat c = format_of_kind(k, rate_accepted(s, f.rate) ? f.rate : s.rates.empty() ? 48000 : s.rates[0],
                                         f.channels);
          if (closest) *closest = c;
          return AEP_CLOSEST;
        }
      }
      return AEP_E_UNSUPPORTED_FORMAT;
    }
    if (same_format(f, s.mix)) return AEP_OK;
    if (aep_sample_kind(f) == AEP_KIND_NONE || f.channels < 1 || f.channels > 8) return AEP_E_UNSUPPORTED_FORMAT;
    switch (s.shared_answer) {
      case SHARED_ANY: return AEP_OK;
      case SHARED_MIXONLY: return AEP_E_UNSUPPORTED_FORMAT;
      default:
        if (closest) *closest = s.mix;
        return AEP_CLOSEST;
    }
  }

  AepResult get_mix_format(AudioFormat* out) override {
    *out = dev_->decl.mix;
    return AEP_OK;
  }

  AepResult get_device_period(int64_t* def, int64_t* mn) override {
    *def = dev_->decl.period_hns;
    *mn = dev_->decl.min_period_hns;
    return AEP_OK;
  }

  AepResult open(int mode, int64_t buffer_hns, int64_t period_hns, const AudioFormat& f) override {
    const VirtualDecl& s = dev_->decl;
    // Ownership is tested first, so a device that is really busy does not use up an "inuse"
    // failure. The order of the arms matters too: a call failed as in use does not count against
    // "initialize".
    if (dev_->held_by_other(this) || dev_->take_failure(FAIL_INUSE)) return AEP_E_DEVICE_IN_USE;
    if (dev_->take_failure(FAIL_INITIALIZE)) return AEP_E_INJECTED;
    if (aep_sample_kind(f) == AEP_KIND_NONE) return AEP_E_UNSUPPORTED_FORMAT;
    if (mode == AEP_EXCLUSIVE) {
      if (!exclusive_accepts(s, f)) return AEP_E_UNSUPPORTED_FORMAT;
      if (buffer_hns < s.min_period_hns) return AEP_E_BUFFER_SIZE_ERROR;
      if (s.max_buffer_hns > 0 && buffer_hns > s.max_buffer_hns) return AEP_E_BUFFER_SIZE_ERROR;
      uint32_t frames = aep_frames_of(buffer_hns, f.rate);
      if (frames == 0) return AEP_E_BUFFER_SIZE_ERROR;
      if (s.misalign) {
        // Moves to the next multiple of 32 even from an aligned size: 144 becomes 160, and 160
        // becomes 192. A retry with the suggested size is therefore refused again, which exercises
        // the caller's way out of that loop.
        aligned_frames = (frames / 32 + 1) * 32;
        return AEP_E_BUFFER_SIZE_NOT_ALIGNED;
      }
      if (s.align > 1 && frames % static_cast<uint32_t>(s.align) != 0) {
        uint32_t a = static_cast<uint32_t>(s.align);
        // Rounds up to the declared grid: with an alignment of 128, 144 frames give (144 + 127) /
        // 128 * 128 = 256. A retry at that size passes.
        aligned_frames = (frames + a - 1) / a * a;
        return AEP_E_BUFFER_SIZE_NOT_ALIGNED;
      }
      buffer_frames = frames;
      period_frames_ = frames;
      capacity_ = 2 * frames;  // double-buffered, as an exclusive event stream is
    } else {
      if (s.shared_strict && !same_format(f, s.mix)) return AEP_E_UNSUPPORTED_FORMAT;
      int64_t per = period_hns > 0 ? period_hns : s.period_hns;
      // A shared buffer holds at least two periods. With a 10 ms period and a request of 0, it
      // becomes 20 ms, or 960 frames at 48000 Hz.
      int64_t buf = std::max(buffer_hns, 2 * per);
      buffer_frames = aep_frames_of(buf, f.rate);
      period_frames_ = std::max<uint32_t>(1, aep_frames_of(per, f.rate));
      capacity_ = buffer_frames;
    }
    {
      // Exclusive needs the device to itself; shared streams share it.
      std::lock_guard<std::mutex> lk(dev_->mu);
      // The test and the claim happen under one lock, so two clients opening at once cannot both
      // win. All refusals come before this point or inside it, so no claim has to be undone.
      if (dev_->exclusive_owner) return AEP_E_DEVICE_IN_USE;
      if (mode == AEP_EXCLUSIVE) {
        if (dev_->shared_clients > 0) return AEP_E_DEVICE_IN_USE;
        dev_->exclusive_owner = this;
      } else {
        dev_->shared_clients++;
      }
    }
    frame_bytes_ = AudioFormat_FrameBytes(f);
    staging_.assign(static_cast<size_t>(capacity_) * frame_bytes_, 0);
    // A file that cannot be opened is logged and leaves the pointer null; the stream still opens,
    // just without that recording.
    if (!s.file.empty()) capture_ = open_capture(s.file, &dev_->file_fresh);
    if (!s.heard.empty() && mode == AEP_EXCLUSIVE) heard_ = open_capture(s.heard, &dev_->heard_fresh);
    // Taken only now because open_capture locks the same mutex, which is not recursive.
    std::lock_guard<std::mutex> lk(dev_->mu);
    dev_->stats.last_format = f;
    dev_->stats.last_buffer_frames = buffer_frames;
    return AEP_OK;
  }

  AepResult padding(uint32_t* frames) override {
    // Armed failures apply only once the stream is started, so the prefill neither fails nor uses
    // them up. buffer and commit follow the same rule.
    if (started && dev_->take_failure(FAIL_PADDING)) return AEP_E_INJECTED;
    std::lock_guard<std::mutex> lk(cmu_);
    *frames = static_cast<uint32_t>(queued_);
    return AEP_OK;
  }

  AepResult buffer(uint32_t frames, uint8_t** data) override {
    if (started && dev_->take_failure(FAIL_GETBUFFER)) return AEP_E_INJECTED;
    {
      std::lock_guard<std::mutex> lk(cmu_);
      // The sum is 64-bit and cannot wrap. Between this check and the commit only the clock
      // changes the queue, and it only shrinks it, so the room found here is still there later.
      if (queued_ + frames > capacity_) return AEP_E_BUFFER_TOO_LARGE;
    }
    *data = staging_.data();
    return AEP_OK;
  }

  AepResult commit(uint32_t frames) override {
    // An injected failure returns before anything is recorded or queued, so the frames of that
    // buffer are lost to the files and the statistics alike.
    if (started && dev_->take_failure(FAIL_RELEASEBUFFER)) return AEP_E_INJECTED;
    size_t bytes = static_cast<size_t>(frames) * frame_bytes_;
    size_t written = 0;
    if (capture_ && bytes) {
      // The file is written without holding the clock lock, so a slow disk does not delay the
      // simulated device. The flush lets a reader see the data while the stream is still open.
      written = std::fwrite(staging_.data(), 1, bytes, capture_);
      std::fflush(capture_);
    }
    {
      std::lock_guard<std::mutex> lk(dev_->mu);
      dev_->stats.released_frames += frames;
      dev_->stats.recorded_bytes += written;
    }
    std::lock_guard<std::mutex> lk(cmu_);
    queued_ += frames;
    if (heard_) heard_queue_.insert(heard_queue_.end(), staging_.data(), staging_.data() + bytes);
    // Also set for zero frames: the free-running clock waits for an answer to its event, not for
    // data.
    acked_ = true;
    ccv_.notify_all();
    return AEP_OK;
  }

  AepResult start() override {
    if (dev_->take_failure(FAIL_START)) return AEP_E_INJECTED;
    {
      std::lock_guard<std::mutex> lk(cmu_);
      // Clears what an earlier run left behind before the thread is created; a leftover quit_
      // would end it at once and old ticks would play periods nobody asked for.
      quit_ = false;
      ticks_ = 0;
      acked_ = true;  // the prefill counts as the answer to period 0
    }
    {
      std::lock_guard<std::mutex> lk(dev_->mu);
      dev_->stats.start_calls++;
      dev_->stats.running = 1;
      dev_->running = this;
    }
    clock_ = std::thread([this] { clock_loop(); });
    return AEP_OK;
  }

  void stop() override {
    {
      std::lock_guard<std::mutex> lk(cmu_);
      quit_ = true;
      ccv_.notify_all();
    }
    // Joined without the device lock, because the clock thread takes that lock for its statistics
    // and would otherwise never finish.
    clock_.join();
    std::lock_guard<std::mutex> lk(dev_->mu);
    // Another shared client may have started since, and then the pointer belongs to it. Clearing
    // only our own keeps ticks going to that client and the running flag at 1.
    if (dev_->running == this) dev_->running = nullptr;
    dev_->stats.running = dev_->running ? 1 : 0;
  }

  AepResult reset() override {
    std::lock_guard<std::mutex> lk(cmu_);
    // The frame count and the bytes waiting for the "heard" file describe the same queue and must
    // be emptied together.
    queued_ = 0;
    heard_queue_.clear();
    return AEP_OK;
  }

  // Called under dev_->mu by AudioEndpoint_VirtualTick.
  void tick(int periods) {
    std::lock_guard<std::mutex> lk(cmu_);
    // Ticks add up, and the clock uses one per period, so a call with 3 gives three separate
    // periods and events even if the thread wakes only once.
    ticks_ += periods;
    ccv_.notify_all();
  }

 private:
  // A capture file: emptied at the first open after the declaration
  // (*fresh, under the device lock), appended to after that.
  FILE* open_capture(const std::string& path, bool* fresh) {
    bool first;
    {
      std::lock_guard<std::mutex> lk(dev_->mu);
      // The flag lives in the device, so the first open truncates the file and later clients
      // append. Reading and clearing it under one lock keeps two clients from both truncating.
      first = *fresh;
      *fresh = false;
    }
    FILE* f = std::fopen(path.c_str(), first ? "wb" : "ab");
    if (!f) write_logf("[VEP] %s: cannot open capture file %s\n", dev_->decl.name.c_str(), path.c_str());
    return f;
  }

  void clock_loop() {
    PlatformThread_SetName("vep-clock");
    const VirtualDecl& s = dev_->decl;
    // 480 frames at 48000 Hz make 10,000,000 ns, and a speed of 2 halves that to 5 ms.
    const double period_ns = 1e9 * period_frames_ / format.rate / s.speed;
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t k = 0;
    std::unique_lock<std::mutex> lk(cmu_);
    for (;;) {
      if (s.clock == CLOCK_REAL) {
        ++k;
        // Each deadline is counted from the start time and not from the last wake-up, so lateness
        // does not add up. After a delay the overdue periods follow at once until the clock has
        // caught up.
        auto due = t0 + std::chrono::nanoseconds(static_cast<int64_t>(period_ns * static_cast<double>(k)));
        ccv_.wait_until(lk, due, [this] { return quit_; });
      } else if (s.clock == CLOCK_FREE) {
        // Without pacing by time, each commit releases one period, so the clock runs as fast as
        // the client can render.
        ccv_.wait(lk, [this] { return quit_ || acked_; });
        acked_ = false;
      } else {
        ccv_.wait(lk, [this] { return quit_ || ticks_ > 0; });
        if (ticks_ > 0) --ticks_;
      }
      if (quit_) break;
      // Judged before the queue is reduced. A partly filled period counts as an underrun too, and
      // what is there is still consumed, so the queue reaches zero without wrapping.
      bool short_queue = queued_ < period_frames_;
      queued_ -= std::min<uint64_t>(queued_, period_frames_);
      if (heard_) {
        // The period as played: what was queued, then silence.
        const size_t want = static_cast<size_t>(period_frames_) * frame_bytes_;
        const size_t have = std::min(want, heard_queue_.size());
        std::vector<uint8_t> period(heard_queue_.begin(), heard_queue_.begin() + static_cast<ptrdiff_t>(have));
        heard_queue_.erase(heard_queue_.begin(), heard_queue_.begin() + static_cast<ptrdiff_t>(have));
        // Pads with zero bytes: with 100 of 480 frames queued, the file gets those 100 and then
        // 380 frames of silence, and so keeps the length of the time played.
        period.resize(want, 0);
        std::fwrite(period.data(), 1, period.size(), heard_);
        std::fflush(heard_);
      }
      // Released before the device lock is taken. A tick takes the two locks the other way round,
      // and holding both here could deadlock.
      lk.unlock();
      {
        std::lock_guard<std::mutex> dl(dev_->mu);
        dev_->stats.events++;
        if (short_queue) dev_->stats.device_underruns++;
      }
      // Set after the statistics, so a client woken by this event already finds its period
      // counted.
      PlatformEvent_Set(event);
      lk.lock();
    }
  }

  std::shared_ptr<VirtualDevice> dev_;
  int frame_bytes_ = 0;
  uint32_t period_frames_ = 0;
  uint32_t capacity_ = 0;
  std::vector<uint8_t> staging_;
  FILE* capture_ = nullptr;
  FILE* heard_ = nullptr;
  std::deque<uint8_t> heard_queue_;  // [cmu_] released, not yet played
  std::thread clock_;
  std::mutex cmu_;
  std::condition_variable ccv_;
  // Frames committed and not yet drained, guarded by cmu_ together with acked_, quit_ and ticks_.
  // buffer keeps it within capacity_.
  uint64_t queued_ = 0;
  bool acked_ = false;
  bool quit_ = false;
  long ticks_ = 0;
};

class VirtualEndpoint final : public AudioEndpoint {
 public:
  explicit VirtualEndpoint(std::shared_ptr<VirtualDevice> dev) : dev_(std::move(dev)) {
    std::string id = "virtual:" + dev_->decl.name;
    AudioEndpoint_CopyUtf8(info.id, sizeof info.id, id.c_str());
    AudioEndpoint_CopyUtf8(info.name, sizeof info.name, dev_->decl.name.c_str());
    info.is_default = dev_->decl.is_default ? 1 : 0;
    info.backend = AEP_BACKEND_VIRTUAL;
  }

  AudioClient* activate(AepResult* res) override {
    // An injected failure returns null with the reason in *res, before a client exists, so it does
    // not appear among the activated or open clients.
    if (dev_->take_failure(FAIL_ACTIVATE)) {
      *res = AEP_E_INJECTED;
      return nullptr;
    }
    *res = AEP_OK;
    return new VirtualClient(dev_);
  }

 private:
  std::shared_ptr<VirtualDevice> dev_;
};

}  // namespace

void aep_virtual_collect(AudioEndpointList& out) {
  std::lock_guard<std::mutex> lk(g_reg_mu);
  ensure_loaded_locked();
  for (auto& d : g_devices) out.push_back(std::make_unique<VirtualEndpoint>(d));
}

int AudioEndpoint_SetVirtualEndpoints(const char* declaration) {
  std::lock_guard<std::mutex> lk(g_reg_mu);
  // Null falls back to the environment, and if that is unset too, no devices remain. An empty
  // string clears the registry without looking there.
  return declare_locked(declaration ? declaration : std::getenv("SONAVEIL_VIRTUAL_ENDPOINTS"));
}

int AudioEndpoint_GetVirtualStats(const char* name, AudioEndpointVirtualStats* out) {
  auto dev = find_device(name);
  if (!dev || !out) return 0;
  std::lock_guard<std::mutex> lk(dev->mu);
  *out = dev->stats;
  return 1;
}

int AudioEndpoint_VirtualTick(const char* name, int periods) {
  auto dev = find_device(name);
  if (!dev || periods <= 0) return 0;
  // Holding the device lock across the tick keeps the client alive: stop needs this lock to
  // withdraw the running pointer, and the destructor needs it as well.
  std::lock_guard<std::mutex> lk(dev->mu);
  if (!dev->running) return 0;
  dev->running->tick(periods);
  return 1;
}

int AudioEndpoint_VirtualInjectFailure(const char* name, const char* op, int count) {
  auto dev = find_device(name);
  if (!dev || !op) return 0;
  for (int i = 0; i < FAIL_COUNT; ++i) {
    if (std::strcmp(op, kFailNames[i]) == 0) {
      std::lock_guard<std::mutex> lk(dev->mu);
      // Replaces the arm instead of adding to it and takes effect with the next call of that
      // operation. A count of 0 disarms it.
      dev->fails[i].skip = 0;
      dev->fails[i].count = count;
      return 1;
    }
  }
  return 0;
}
