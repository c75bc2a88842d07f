// corvael-lobbyd [--bind ADDRESS] [--port N] [--turn-host HOST] [--turn-port N]
//                [--turn-secret-file FILE] [--turn-ttl SECONDS]
// Serves the lobby until it gets SIGINT or SIGTERM. The TURN secret is read from a file (or the
// environment variable CORVAEL_LOBBYD_TURN_SECRET) so that it never shows in a process list.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tools/lobbyd/lobbyd.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  LobbydConfig cfg;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v) {
      std::fprintf(stderr, "corvael-lobbyd: %s needs a value\n", a.c_str());
      return 2;
    }
    ++i;
    if (a == "--bind") cfg.bind = v;
    else if (a == "--port") cfg.port = (uint16_t)std::atoi(v);
    else if (a == "--turn-host") cfg.turn_host = v;
    else if (a == "--turn-port") cfg.turn_port = (uint16_t)std::atoi(v);
    else if (a == "--turn-ttl") cfg.turn_ttl = (uint32_t)std::atoi(v);
    else if (a == "--turn-secret-file") {
      std::ifstream f(v);
      if (!f || !std::getline(f, cfg.turn_secret) || cfg.turn_secret.empty()) {
        std::fprintf(stderr, "corvael-lobbyd: cannot read a secret from %s\n", v);
        return 2;
      }
    } else {
      std::fprintf(stderr, "corvael-lobbyd: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (cfg.turn_secret.empty())
    if (const char* s = std::getenv("CORVAEL_LOBBYD_TURN_SECRET")) cfg.turn_secret = s;
  Lobbyd server(cfg);
  if (!server.start()) {
    std::fprintf(stderr, "corvael-lobbyd: cannot listen on %s:%u\n", cfg.bind.c_str(), cfg.port);
    return 1;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::fprintf(stderr, "corvael-lobbyd: listening on ws://%s:%u/%s\n", cfg.bind.c_str(), server.port(),
               cfg.turn_host.empty() ? "" : " (TURN credentials enabled)");
  while (!g_stop) server.step(500);
  return 0;
}
