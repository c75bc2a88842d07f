// Stand-in texture-pack session: a folder check and the last request.
#include "modrt/hd_pack_stub.h"

#include <cstdio>
#include <filesystem>

namespace {

// Keeps a single remembered request that stands for the session: opening checks the folder and
// overwrites it, and the diagnostic, dumping and reload calls read or change it. Closing clears
// the open flag alone, so the old path and switches stay readable.
HdPackRequest g_last;

int refuse(char* error, size_t size, const std::string& why) {
  if (error && size) std::snprintf(error, size, "%s", why.c_str());
  return 0;
}

}  // namespace

int hd_open_pack(const char* path, int replacements, int dumping, char* error, size_t error_size) {
  if (error && error_size) error[0] = 0;
  const std::string p = path ? path : "";
  if (p.empty()) {
    if (replacements || dumping) return refuse(error, error_size, "Select an external texture-pack directory.");
    g_last = HdPackRequest();
    return 1;
  }
  std::error_code ec;
  // The error_code overload makes a failing file-system query read as a missing folder instead of
  // throwing. A refusal returns before g_last is assigned, so the earlier session stays as it was.
  if (!std::filesystem::is_directory(p, ec)) return refuse(error, error_size, "texture-pack folder not found: " + p);
  g_last = {p, replacements != 0, dumping != 0, true};
  return 1;
}

const HdPackRequest& hd_last_pack_request() { return g_last; }

void hd_close_pack() { g_last.open = false; }

int hd_diag() { return g_last.open && !g_last.path.empty() ? 1 : 0; }

void hd_set_dump(int on) {
  if (g_last.open) g_last.dumping = on != 0;
}

int hd_reload_pack(char* error, size_t error_size) {
  if (!hd_diag()) return refuse(error, error_size, "no texture pack is open");
  // Copied because hd_open_pack assigns g_last while its path argument still points into the
  // request being reloaded.
  const HdPackRequest was = g_last;
  return hd_open_pack(was.path.c_str(), was.replacements, was.dumping, error, error_size);
}
