// Binding to the AirPlay receiver library: loading, lifecycle, the callback
// table with its gate, and the library's log lines.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/mixer_rate.h"
#include "base/process_log.h"
#include "platform/net_socket.h"
#include "renderers/airplay_internal.h"
#include "renderers/airplay_ring.h"

namespace {

// Loads the receiver library from a folder, hands it a table of C function pointers and passes its
// calls on to the On... handlers. AirPlay_Init comes first: it sets the environment, opens the
// library, looks up its entry points and makes the callback object; AirPlay_Start then runs the
// server, and AirPlay_Destroy undoes it all in reverse. The trap_ functions that reach a handler
// first pass a gate guarded by s_gate_mu, so a callback object can be retired while library
// threads are still calling. Log lines are also a source of events: OnLog picks codec, flush and
// teardown out of their text.
std::mutex s_folder_mu;
std::string s_library_folder;  // [s_folder_mu] empty: the program's folder
char s_init_reason[256];       // [main] why AirPlay_Init gave NULL

// Cuts src to cap - 1 bytes and terminates it; a null src gives an empty string, and a cap of 0
// leaves dst untouched.
void copy_text(char* dst, size_t cap, const char* src) {
  if (!cap) return;
  std::snprintf(dst, cap, "%s", src ? src : "");
}

// Text past 511 bytes is cut. The va_list is used up here, so a caller may only va_end it
// afterwards.
void vlog_line(const char* fmt, va_list ap) {
  char line[512];
  std::vsnprintf(line, sizeof line, fmt, ap);
  UnifiedAppendLogLine(line);
}

// A switch variable: on when its value is 1..31 characters long and does not
// start with 0, f, F, n or N.
bool env_switch_on(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  size_t n = std::strlen(v);
  if (n < 1 || n > 31) return false;
  // Just the first character decides: "1" and "yes" are on, "0", "False" and "no" are off.
  return !std::strchr("0fFnN", v[0]);
}

// Set for the mDNS rules: a value of 1..7 characters.
const char* env_short_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return nullptr;
  size_t n = std::strlen(v);
  // Length alone counts, not content, so "0" is a set value here, unlike in env_switch_on. The
  // pointer leads into the environment and holds only until the variable is changed.
  return n >= 1 && n <= 7 ? v : nullptr;
}

void AirPlay_EnsureMdnsDiscoverableDefault() {
  if (env_short_value("AIRPLAY_NO_MDNS")) {
    ap_logf("[AirPlay] mDNS disabled by AIRPLAY_NO_MDNS");
    return;
  }
  // An existing value is kept even if it means off. An empty one or one of 8 or more characters is
  // not kept, which is why the setenv below has to overwrite.
  if (const char* v = env_short_value("AIRPLAY_MDNS_REGISTER")) {
    ap_logf("[AirPlay] mDNS setting kept: AIRPLAY_MDNS_REGISTER=%s", v);
    return;
  }
  // Read by the library when it starts; set at start-up, before any thread
  // that reads the environment exists.
  setenv("AIRPLAY_MDNS_REGISTER", "1", 1);
  ap_logf("[AirPlay] mDNS auto-enabled: AIRPLAY_MDNS_REGISTER=1");
}

std::string program_folder() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so the string is built from the returned length.
  // "/opt/app/player" gives "/opt/app", "/player" gives "/", and a failure gives an empty string,
  // which LoadAirPlayDll refuses.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string p(buf, (size_t)n);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : p.substr(0, slash);
}

// The folder the library is looked for in: the override, else
// SONAVEIL_AIRPLAY_DIR when absolute, else the program's folder.
std::string library_folder() {
  {
    // The override is copied out under the lock, so the caller can use it while
    // AirPlay_SetLibraryFolder changes the original.
    std::lock_guard<std::mutex> lk(s_folder_mu);
    if (!s_library_folder.empty()) return s_library_folder;
  }
  if (const char* v = std::getenv("SONAVEIL_AIRPLAY_DIR"); v && *v) {
    if (v[0] == '/') return v;
    ap_logf("[AirPlay] SONAVEIL_AIRPLAY_DIR is not an absolute folder, ignored: %s", v);
  }
  return program_folder();
}

// ---- the gate ----------------------------------------------------------------------
// The library is handed a small handle, not the callback object itself: the
// handle starts with the table pointer, as the library expects, and is never
// freed, so a library that calls after its stop still reads valid memory and
// is refused here instead of touching a freed object.
struct ApLibraryHandle {
  const ApCallbackTable* vtable;
  AirPlayCallback* cb;  // [s_gate_mu] NULL once retired
  // Handlers now running through this handle. It rises only while cb is set, so after retirement
  // it can only fall.
  int in_flight;        // [s_gate_mu]
};
std::mutex s_gate_mu;
std::condition_variable s_gate_cv;
// Held by pointer because the library keeps the handle's address: when the vector grows, the
// pointers move but the handles stay where they are.
std::vector<std::unique_ptr<ApLibraryHandle>> s_handles;  // [s_gate_mu] one per callback object ever made

// ---- the callback table ---------------------------------------------------------------
// Each forwarder runs its handler only while the gate lets it in.
struct GateScope {
  void* self;
  AirPlayCallback* cb = nullptr;
  explicit GateScope(void* h) : self(h) { ap_gate_enter(self, &cb); }
  // Leaves only if the constructor was let in, which keeps in_flight balanced on every way out of
  // a forwarder, early returns included.
  ~GateScope() {
    if (cb) ap_gate_leave(self);
  }
};

// Here and in the other forwarders, self is the ApLibraryHandle given to fgServerStart, not the
// AirPlayCallback; the latter comes out of the gate as g.cb.
void trap_connected(void* self, const char* remoteName, const char* deviceId) {
  GateScope g(self);
  if (g.cb) OnConnected(g.cb, remoteName, deviceId);
}
void trap_disconnected(void* self, const char* remoteName, const char* deviceId) {
  GateScope g(self);
  if (g.cb) OnDisconnected(g.cb, remoteName, deviceId);
}
// The scope lasts until the handler returns, so cb stays valid for the whole frame: ap_gate_retire
// waits for it.
void trap_outputAudio(void* self, const SFgAudioFrame* frame, const char* remoteName, const char* deviceId) {
  GateScope g(self);
  if (g.cb) OnOutputAudio(g.cb, frame, remoteName, deviceId);
}
void trap_outputVideo(void* self, const SFgVideoFrame* frame, const char* remoteName, const char* deviceId) {
  GateScope g(self);
  if (g.cb) OnOutputVideo(g.cb, frame, remoteName, deviceId);
}
void trap_videoPlay(void* self, const char* url, double volume, double startPos) {
  GateScope g(self);
  // The start position loses its fraction: 12.9 becomes 12.
  if (g.cb) OnVideoPlay(g.cb, url, (float)volume, (int64_t)startPos);
}
// Reads nothing from the callback object, so it needs no gate and answers zeros even after
// retirement.
void trap_videoGetPlayInfo(void* self, double* duration, double* position, double* rate) {
  if (duration) *duration = 0.0;
  if (position) *position = 0.0;
  if (rate) *rate = 0.0;
}
void trap_setVolume(void* self, float volumeDb, const char* remoteName, const char* deviceId) {
  GateScope g(self);
  if (g.cb) OnSetVolume(g.cb, volumeDb);
}
bool trap_requestPinApproval(void* self, const char* addr, const char* pin) {
  GateScope g(self);
  // A retired callback object approves nobody. Otherwise the decision rests on the peer's address.
  if (!g.cb) return false;
  bool ok = ap_peer_is_lan(addr);
  ap_logf("[AirPlay] pairing request from %s: %s", addr ? addr : "(unknown)",
          ok ? "approved" : "refused (not a local network peer)");
  return ok;
}
void trap_log(void* self, int level, const char* msg) {
  GateScope g(self);
  if (g.cb) OnLog(g.cb, level, msg);
}
void trap_setMetadata(void* self, const char* title, const char* artist, const char* album, const char* remoteName,
                      const char* deviceId) {
  GateScope g(self);
  if (g.cb) OnSetMetadata(g.cb, title, artist, album, remoteName, deviceId);
}
void trap_setCoverart(void* self, const unsigned char* data, int dataLen, const char* remoteName,
                      const char* deviceId) {
  GateScope g(self);
  if (g.cb) OnSetCoverart(g.cb, data, dataLen, remoteName, deviceId);
}
void trap_remoteControlInfo(void* self, const char* dacp_id, const char* active_remote_header,
                            const char* remoteName, const char* deviceId) {
  GateScope g(self);
  if (g.cb) OnRemoteControlInfo(g.cb, dacp_id, active_remote_header, remoteName, deviceId);
}

// Neither pointer may be null; OnLog checks msg before its first call.
bool contains(const char* s, const char* needle) { return std::strstr(s, needle) != nullptr; }

}  // namespace

// Filled at compile time, so the library's threads never see it change.
ApCallbackTable g_airplay_vtable = {trap_connected,        trap_disconnected,       trap_outputAudio,
                                    trap_outputVideo,      trap_videoPlay,          trap_videoGetPlayInfo,
                                    trap_setVolume,        trap_requestPinApproval, trap_log,
                                    trap_setMetadata,      trap_setCoverart,        trap_remoteControlInfo};

// ---- logging -----------------------------------------------------------------------------
void ap_logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog_line(fmt, ap);
  va_end(ap);
}

void ap_debugf(const char* fmt, ...) {
  // Tested before any formatting, so a switched-off debug line costs just this load.
  if (!g_ap.debug_verbose.load()) return;
  va_list ap;
  va_start(ap, fmt);
  vlog_line(fmt, ap);
  va_end(ap);
}

bool ap_peer_is_lan(const char* addr) {
  if (!addr || !*addr) return false;
  std::string a = addr;
  if (a[0] == '[') {
    size_t close = a.find(']');
    if (close == std::string::npos) return false;
    // "[fe80::1%eth0]:7000" becomes "fe80::1%eth0"; the port after the bracket is dropped.
    a = a.substr(1, close - 1);
  } else if (std::count(a.begin(), a.end(), ':') == 1) {
    // An IPv6 address has at least two colons, so exactly one means a port follows an IPv4
    // address.
    a = a.substr(0, a.find(':'));  // IPv4 with a port
  }
  uint32_t ip4 = 0;
  if (NetAddr_ParseIpv4(a.c_str(), &ip4)) return NetAddr_IsLanPeer(ip4);
  size_t pct = a.find('%');  // zone of a link-local address
  // inet_pton does not accept a zone, so "fe80::1%eth0" must become "fe80::1" first.
  if (pct != std::string::npos) a = a.substr(0, pct);
  unsigned char b[16];
  if (inet_pton(AF_INET6, a.c_str(), b) != 1) return false;
  static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, loop, 16) == 0) return true;
  // The mask keeps the two top bits of the second byte: febf:: passes (0xBF & 0xC0 is 0x80),
  // fec0:: does not.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10 link-local
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7 unique local
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, mapped, 12) == 0)
    return NetAddr_IsLanPeer((uint32_t)b[12] << 24 | (uint32_t)b[13] << 16 | (uint32_t)b[14] << 8 | b[15]);
  return false;
}

// ---- gate ----------------------------------------------------------------------------------
void ap_gate_register(AirPlayCallback* cb) {
  auto h = std::make_unique<ApLibraryHandle>(ApLibraryHandle{&g_airplay_vtable, cb, 0});
  std::lock_guard<std::mutex> lk(s_gate_mu);
  // The raw pointer must be taken before the move below, which leaves h empty.
  cb->libraryHandle = h.get();
  s_handles.push_back(std::move(h));
}

// True means *cb is set and the caller owes one ap_gate_leave with the same self. self is used
// unchecked, so it must come from ap_gate_register.
bool ap_gate_enter(void* self, AirPlayCallback** cb) {
  *cb = nullptr;
  if (!self) return false;
  std::lock_guard<std::mutex> lk(s_gate_mu);
  ApLibraryHandle* h = static_cast<ApLibraryHandle*>(self);
  // The test and the count belong under one lock. Otherwise ap_gate_retire could see zero between
  // them and the object be deleted as a handler starts.
  if (!h->cb) return false;
  h->in_flight++;
  *cb = h->cb;
  return true;
}

void ap_gate_leave(void* self) {
  std::lock_guard<std::mutex> lk(s_gate_mu);
  ApLibraryHandle* h = static_cast<ApLibraryHandle*>(self);
  if (--h->in_flight == 0) s_gate_cv.notify_all();
}

// Once this returns, no handler is running on cb and none can start, so the caller may delete it.
void ap_gate_retire(AirPlayCallback* cb) {
  std::unique_lock<std::mutex> lk(s_gate_mu);
  ApLibraryHandle* h = static_cast<ApLibraryHandle*>(cb->libraryHandle);
  if (!h) return;
  // Cleared before the wait so that no new call gets in and the count can reach zero.
  h->cb = nullptr;
  // The wait gives up the lock so that ap_gate_leave can take it. Calling this from inside a
  // handler of the same handle would wait for itself forever.
  s_gate_cv.wait(lk, [&] { return h->in_flight == 0; });
}

// ---- vtable and callback object -------------------------------------------------------
// The table is constant; kept so that callers may ask for it to be filled.
void AirPlay_InitVTable() {}

// Sets the pointer in the callback object itself; the library reads the table through the handle,
// which carries its own.
void AirPlay_SetVTable(AirPlayCallback* cb) {
  if (cb) cb->vtable = &g_airplay_vtable;
}

AirPlayCallback* AirPlayCallback_Create(void* userdata) {
  AirPlayCallback* cb = new (std::nothrow) AirPlayCallback();
  if (!cb) return nullptr;
  cb->userdata.store(userdata);
  AirPlay_SetVTable(cb);
  try {
    // Registering allocates; when memory runs out, the object is deleted and the caller gets null,
    // as with a failed new.
    ap_gate_register(cb);
  } catch (const std::bad_alloc&) {
    delete cb;
    return nullptr;
  }
  return cb;
}

void AirPlayCallback_Destroy(AirPlayCallback* cb) {
  if (!cb) return;
  // Must come first: handlers still running may use the cover data and the ring released below.
  ap_gate_retire(cb);
  {
    // The block ends before the delete, so artLock is not destroyed while held. The cover goes
    // back through free, so it has to come from malloc or its kin.
    std::lock_guard<std::mutex> lk(cb->artLock);
    std::free(cb->albumArtData);
    cb->albumArtData = nullptr;
    cb->albumArtSize = 0;
  }
  ap_ring_release();
  delete cb;
}

// ---- loading ------------------------------------------------------------------------------
int LoadAirPlayDll(void** out) {
  if (out) *out = nullptr;
  std::string folder = library_folder();
  if (folder.empty() || folder[0] != '/') {
    ap_logf("[AirPlay] LoadLibrary %s failed: the program's folder is unknown", kAirPlayLibraryName);
    return 0;
  }
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // The root folder becomes an empty base, so paths start with one slash instead of two.
  const std::string base = folder == "/" ? std::string() : folder;
  const std::string candidates[2] = {base + "/" + kAirPlayLibraryName,
                                     base + "/" + kAirPlayReleaseFolder + "/" + kAirPlayLibraryName};
  std::string last_err = "not found";
  for (const std::string& path : candidates) {
    if (path.size() >= PATH_MAX) continue;
    // A missing file is skipped without touching last_err, so a real dlopen error from the first
    // candidate is still reported when the second does not exist.
    if (access(path.c_str(), F_OK) != 0) continue;
    // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a later call;
    // RTLD_LOCAL keeps the library's symbols out of the lookups of others.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h) {
      if (out) *out = h;
      return 1;
    }
    const char* e = dlerror();
    last_err = e ? e : "dlopen failed";
  }
  ap_logf("[AirPlay] LoadLibrary %s failed in %s: %s", kAirPlayLibraryName, folder.c_str(), last_err.c_str());
  return 0;
}

void AirPlay_SetLibraryFolder(const char* folder) {
  std::lock_guard<std::mutex> lk(s_folder_mu);
  // Null or a relative path clears the override. It is read at load time, so it has to be set
  // before AirPlay_Init.
  s_library_folder = folder && folder[0] == '/' ? folder : "";
}

AirPlayManager* AirPlay_Init(const char* serverName) {
  bool debug = env_switch_on("AIRPLAY_DEBUG_LOG") || env_switch_on("AIRPLAY_DIAG");
  g_ap.debug_verbose.store(debug ? 1 : 0);
  if (debug) ap_logf("[AirPlay] debug logging enabled by AIRPLAY_DEBUG_LOG/AIRPLAY_DIAG");
  AirPlay_EnsureMdnsDiscoverableDefault();

  AirPlayManager* mgr = new (std::nothrow) AirPlayManager();
  if (!mgr) {
    copy_text(s_init_reason, sizeof s_init_reason, "out of memory");
    return nullptr;
  }
  copy_text(mgr->serverName, sizeof mgr->serverName, serverName ? serverName : "Sonaveil");
  if (!LoadAirPlayDll(&mgr->dll)) {
    std::snprintf(s_init_reason, sizeof s_init_reason, "no AirPlay library (%s) beside the program",
                  kAirPlayLibraryName);
    delete mgr;
    return nullptr;
  }
  ap_logf("[AirPlay] DLL loaded OK");
  mgr->fnServerStart = reinterpret_cast<PFN_FGSERVERSTART>(dlsym(mgr->dll, kAirPlayStartName));
  mgr->fnServerStop = reinterpret_cast<PFN_FGSERVERSTOP>(dlsym(mgr->dll, kAirPlayStopName));
  mgr->fnServerScale = reinterpret_cast<PFN_FGSERVERSCALE>(dlsym(mgr->dll, kAirPlayScaleName));
  // For failures after the library is open: closes it, frees the manager and gives null for the
  // caller to return.
  auto unload = [&](const char* line, const char* reason) -> AirPlayManager* {
    ap_logf("%s", line);
    copy_text(s_init_reason, sizeof s_init_reason, reason);
    dlclose(mgr->dll);
    delete mgr;
    return nullptr;
  };
  // The scale function is optional; without start or stop the library is refused.
  if (!mgr->fnServerStart || !mgr->fnServerStop)
    return unload("[AirPlay] GetProcAddress fgServerStart/Stop failed",
                  "the AirPlay library lacks fgServerStart/fgServerStop");
  ap_logf("[AirPlay] GetProcAddress OK");
  AirPlay_InitVTable();
  // userdata starts out as the manager, until AirPlay_SetPlaybackContext replaces it.
  mgr->callback = AirPlayCallback_Create(mgr);
  if (!mgr->callback) return unload("[AirPlay] AirPlayCallback_Create failed", "out of memory");
  ap_logf("[AirPlay-Init] Manager initialized (fgServerStart not called yet)");
  s_init_reason[0] = 0;
  return mgr;
}

int AirPlay_Start(AirPlayManager* mgr, unsigned raopPort, unsigned airplayPort) {
  if (!mgr || !mgr->fnServerStart || !mgr->callback) return 0;
  if (mgr->isRunning) return 1;
  {
    // Cleared so that a failure reports a line from this attempt. The lock must be free again
    // before fnServerStart: the library may log while starting, and OnLog takes connLock.
    std::lock_guard<std::mutex> lk(mgr->callback->connLock);
    mgr->callback->lastError[0] = 0;
  }
  ap_logf("[AirPlay] entering fgServerStart(%s, %u, %u)...", mgr->serverName, raopPort, airplayPort);
  void* h = mgr->fnServerStart(mgr->serverName, raopPort, airplayPort, mgr->callback->libraryHandle, nullptr);
  if (!h) {
    ap_logf("[AirPlay] fgServerStart returned NULL (bind fail / init fail — see the library's lines above)");
    std::lock_guard<std::mutex> lk(mgr->callback->connLock);
    // The library's last error line says more than a null handle, for instance that the port is in
    // use; the fixed text stands in when nothing was logged.
    copy_text(mgr->reason, sizeof mgr->reason,
              mgr->callback->lastError[0] ? mgr->callback->lastError : "the AirPlay library did not start");
    return 0;
  }
  mgr->serverHandle = h;
  mgr->isRunning = 1;
  mgr->reason[0] = 0;
  ap_logf("[AirPlay] fgServerStart returned OK (handle non-NULL)");
  return 1;
}

void AirPlay_Stop(AirPlayManager* mgr) {
  if (!mgr) return;
  if (mgr->serverHandle && mgr->fnServerStop) {
    // Handlers may still run during this call, for example to report the session as ended, so the
    // callback object has to outlive it.
    mgr->fnServerStop(mgr->serverHandle);
    mgr->serverHandle = nullptr;
  }
  mgr->isRunning = 0;
}

void AirPlay_Destroy(AirPlayManager* mgr) {
  if (!mgr) return;
  // The order matters: stop the server, wait out and delete the callback object, and only then
  // unmap the library's code.
  AirPlay_Stop(mgr);
  AirPlayCallback_Destroy(mgr->callback);
  mgr->callback = nullptr;
  if (mgr->dll) dlclose(mgr->dll);
  delete mgr;
}

void AirPlay_SetPlaybackContext(AirPlayManager* mgr, void* appCtx) {
  if (!mgr || !mgr->callback) return;
  mgr->callback->userdata.store(appCtx);
}

int AirPlay_IsRunning(AirPlayManager* mgr) { return mgr ? mgr->isRunning : 0; }

// The text belongs to the manager or to static storage: copy it if it must outlast the manager or
// the next AirPlay_Init.
const char* AirPlay_GetUnavailableReason(AirPlayManager* mgr) {
  if (!mgr) return s_init_reason[0] ? s_init_reason : "AirPlay was not started";
  if (mgr->isRunning) return "";
  return mgr->reason[0] ? mgr->reason : "AirPlay was not started";
}

// ---- the library's log lines --------------------------------------------------------------
void OnLog(AirPlayCallback* cb, int level, const char* msg) {
  if (!msg) return;
  if (cb) {
    if (contains(msg, "ALAC decoder ready")) {
      ap_on_alac_ready();
      ap_debugf("[AirPlay] ALAC ready: startup prebuffer profile -> normal profile");
      airplay_update_codec_from_log(cb, "ALAC");
    } else if (contains(msg, "detected AAC-ELD") || contains(msg, "AAC-ELD") || contains(msg, "aac-eld")) {
      airplay_update_codec_from_log(cb, "AAC-ELD");
    }
    // Lower levels are more severe, so errors and worse are kept for AirPlay_Start to report, and
    // a later warning does not replace them.
    if (level >= 0 && level <= kAirPlayLogErr) {
      std::lock_guard<std::mutex> lk(cb->connLock);
      copy_text(cb->lastError, sizeof cb->lastError, msg);
    }
  }
  // Flush and teardown are handled ahead of the level filter below, because they can arrive as
  // debug lines that are not printed.
  if (contains(msg, "RAOP: <<< FLUSH")) ap_on_flush_event();
  if (contains(msg, "RAOP: <<< TEARDOWN")) {
    int ch = cb ? cb->streamChannels.load() : 0;
    // With no callback object or no known channel count, the fade assumes stereo.
    ap_trigger_tail_fade(VidovodOdoriz_GetMixerSampleRate(), ch ? ch : 2, "teardown");
  }
  static const char* const kNames[7] = {"EMERG", "ALERT", "CRIT", "ERR", "WARN", "NOTICE", "INFO"};
  // Levels above 6 are printed only with debug logging on. A negative level passes this test and
  // is labelled DEBUG.
  if (level > 6 && !g_ap.debug_verbose.load()) return;
  const char* name = level >= 0 && level <= 6 ? kNames[level] : "DEBUG";
  ap_logf("[AirPlay-%s] %s", name, msg);
}
