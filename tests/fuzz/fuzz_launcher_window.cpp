// The launcher entry's outside input: launcher-window.ini as run_window reads it, and a launch
// record whose refusal text (any bytes) goes into the JSON answer file.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "host/host_ops.h"
#include "host/launcher_host.h"
#include "launcher/launcher_settings.h"
#include "launcher/launcher_window.h"
#include "lobby/lobby_page_ops.h"

namespace {

// Set before the launch record is taken, because refuse() ignores its context pointer and reads
// the text from here.
std::string g_refusal;

// An empty text returns 0 and any other returns 1, with the reason cut to fit size.
int refuse(void*, const char*, char* why, size_t size) {
  std::snprintf(why, size, "%s", g_refusal.c_str());
  return g_refusal.empty() ? 0 : 1;
}
int settle(void*, NetplayLaunchSettings* l) {
  l->active = 1;
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Scratch& s = fuzz::scratch();
  const std::string ini = s.write("launcher-window.ini", data, size);
  int w = 0, h = 0;
  launcher_read_window_size(ini.c_str(), &w, &h);
  // Both sizes start at 0, so this also traps if the reader leaves either one unset, whatever the
  // file holds.
  if (w < 200 || w > 16384 || h < 200 || h > 16384) __builtin_trap();

  const std::string record = s.write("launch.json", data, size);
  g_refusal.assign((const char*)data, size);
  // Cuts the text at its first zero byte so that empty() agrees with the C string: bytes 00 41
  // become an empty text, and refuse() returns 0.
  g_refusal.resize(std::strlen(g_refusal.c_str()));
  HostOps ops{};
  ops.accept_launch_record = refuse;
  ops.launch_from_lobby = settle;
  LauncherHostConfig cfg{};
  cfg.host_ops = &ops;
  LauncherSettings settings{};
  char out[64];
  launcher_take_launch_record(record.c_str(), &settings, &cfg, "x.cue", out, sizeof out);
  char answer[2048];
  launcher_answer_text(g_refusal.c_str(), answer, sizeof answer);
  return 0;
}
