// corvael-lobbyd [--bind ADDRESS] [--port N] [--turn-host HOST] [--turn-port N]
//                [--turn-secret-file FILE] [--turn-ttl SECONDS] [--account-file FILE] [--ice]
// corvael-lobbyd --account-file FILE --add-account NAME   (the password comes from standard input)
// Serves the lobby until it gets SIGINT or SIGTERM. The TURN secret is read from a file (or the
// environment variable CORVAEL_LOBBYD_TURN_SECRET) and a password from standard input, so that
// neither ever shows in a process list. --ice launches the matches the host does not relay as ICE
// matches: each player's program attaches to its room for the signals and connects by STUN or TURN.
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "tools/lobbyd/lobbyd.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// One line of standard input; on a terminal it is asked for without echo.
bool read_password(const char* prompt, std::string* out) {
  const bool tty = isatty(0);
  termios old{};
  if (tty) {
    std::fprintf(stderr, "%s", prompt);
    tcgetattr(0, &old);
    termios quiet = old;
    quiet.c_lflag &= ~(tcflag_t)ECHO;
    tcsetattr(0, TCSANOW, &quiet);
  }
  const bool ok = (bool)std::getline(std::cin, *out);
  if (tty) {
    tcsetattr(0, TCSANOW, &old);
    std::fprintf(stderr, "\n");
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return ok;
}

int add_account(const std::string& file, const std::string& name) {
  std::string password, again;
  if (!read_password(("Password for " + name + ": ").c_str(), &password)) {
    std::fprintf(stderr, "corvael-lobbyd: no password on standard input\n");
    return 2;
  }
  if (isatty(0) && (!read_password("The same password again: ", &again) || again != password)) {
    std::fprintf(stderr, "corvael-lobbyd: the two passwords differ; nothing changed\n");
    return 2;
  }
  std::string why;
  const bool ok = Lobbyd::set_account_password(file, name, password, &why);
  std::fill(password.begin(), password.end(), '\0');
  std::fill(again.begin(), again.end(), '\0');
  if (!ok) {
    std::fprintf(stderr, "corvael-lobbyd: cannot set the account %s: %s\n", name.c_str(), why.c_str());
    return 1;
  }
  std::fprintf(stderr, "corvael-lobbyd: account %s set in %s (a player signs in through the launcher's browser "
                       "sign-in)\n", name.c_str(), file.c_str());
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  LobbydConfig cfg;
  std::string new_account;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ice") {
      cfg.ice_launch = true;
      continue;
    }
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
    else if (a == "--account-file") cfg.account_file = v;
    else if (a == "--add-account") new_account = v;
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
  if (!new_account.empty()) {
    if (cfg.account_file.empty()) {
      std::fprintf(stderr, "corvael-lobbyd: --add-account needs --account-file FILE\n");
      return 2;
    }
    return add_account(cfg.account_file, new_account);
  }
  if (cfg.turn_secret.empty())
    if (const char* s = std::getenv("CORVAEL_LOBBYD_TURN_SECRET")) cfg.turn_secret = s;
  Lobbyd server(cfg);
  std::string why;
  if (!server.load_accounts(&why)) {
    std::fprintf(stderr, "corvael-lobbyd: %s\n", why.c_str());
    return 1;
  }
  if (!server.start()) {
    std::fprintf(stderr, "corvael-lobbyd: cannot listen on %s:%u\n", cfg.bind.c_str(), cfg.port);
    return 1;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::fprintf(stderr, "corvael-lobbyd: listening on ws://%s:%u/%s%s\n", cfg.bind.c_str(), server.port(),
               cfg.turn_host.empty() ? "" : " (TURN credentials enabled)",
               cfg.account_file.empty() ? "" : " (accounts and browser sign-in enabled)");
  while (!g_stop) server.step(500);
  return 0;
}
