// The side panes' play requests, start-up and teardown.
#include "core/side_panes.h"

#include "core/app_paths.h"
#include "core/play_requests.h"
#include "core/vidovod_odoriz.h"
#include "ui/library_browser.h"
#include "ui/love_file.h"
#include "ui/online_cover.h"

namespace {

AppContext* ctx_of(void* p) { return static_cast<AppContext*>(p); }

LibPlayHost g_host;

}  // namespace

const LibPlayHost* side_panes_play_host(AppContext* c) {
  g_host.ctx = c;
  g_host.play_album = [](void* p, int album, int gen) { return library_play_album(ctx_of(p), album, gen); };
  g_host.play_ids = [](void* p, const int* ids, int n, int gen) { return library_play_ids(ctx_of(p), ids, n, gen); };
  g_host.play_folder = [](void* p, int root, int gen) { return library_play_folder(ctx_of(p), root, gen); };
  g_host.play_path = [](void* p, const char* path) { return remote_play_path(ctx_of(p), path); };
  g_host.play_rows = [](void* p, std::vector<std::string>* rows) { return play_request_rows(ctx_of(p), rows); };
  return &g_host;
}

void side_panes_startup() {
  love_set_file(app_settings_folder() + "/Love.cfg");
  OnlineCover_SetCacheDir(app_settings_folder() + "/library_cache");
}

void side_panes_shutdown() { OnlineCover_Shutdown(); }
