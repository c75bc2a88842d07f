// corvael-lobbyd [--bind ADDRESS] [--port N] [--turn-host HOST] [--turn-port N]
//                [--turn-secret-file FILE] [--turn-ttl SECONDS] [--account-file FILE] [--ice]
//                [--idle-timeout SECONDS]
// corvael-lobbyd --account-file FILE --add-account NAME   (the password comes from standard input)
// corvael-lobbyd --help | -h | --version
// Serves the lobby until it gets SIGINT or SIGTERM. The TURN secret is read from a file (or the
// environment variable CORVAEL_LOBBYD_TURN_SECRET) and a password from standard input, so that
// neither ever shows in a process list. --ice launches the matches the host does not relay as ICE
// matches: each player's program attaches to its room for the signals and connects by STUN or TURN.
#include <arpa/inet.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "config/atomic_file.h"
#include "config/env_table.h"
#include "corvael_build_info.h"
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

// Every option with its value and its default, as --help prints them.
struct Option {
  const char* name;
  const char* value;  // empty: a switch
  const char* text;
};
const Option kOptions[] = {
    {"--bind", "ADDRESS", "the IPv4 address to listen on (default 127.0.0.1; 0.0.0.0 for every interface)"},
    {"--port", "N", "the TCP port of the lobby, 0 to 65535, 0 for any free one (default 8765)"},
    {"--account-file", "FILE", "the account file; players then sign in (default none: every player is a guest)"},
    {"--add-account", "NAME", "set the password of account NAME in --account-file, read from standard input, and exit"},
    {"--turn-host", "HOST", "the TURN server whose credentials the lobby hands out (default none: no TURN)"},
    {"--turn-port", "N", "the TURN server's port, 1 to 65535 (default 3478)"},
    {"--turn-secret-file", "FILE",
     "the file whose first line is the TURN server's shared secret (default: CORVAEL_LOBBYD_TURN_SECRET)"},
    {"--turn-ttl", "SECONDS", "how long TURN credentials stay valid, 120 to 86400 (default 3600)"},
    {"--ice", "", "launch the matches the host does not relay as ICE matches (default off)"},
    {"--idle-timeout", "SECONDS",
     "close a connection that answers no ping for this long after its upgrade, 2 to 3600 (default 30)"},
    {"--help", "", "print this list and exit (also -h)"},
    {"--version", "", "print the version and exit"},
};

void print_usage(FILE* out) {
  std::fprintf(out, "Usage: corvael-lobbyd [OPTION]...\nServes a group's online lobby over WebSocket.\n\n");
  for (const Option& o : kOptions) {
    const std::string left = std::string(o.name) + (o.value[0] ? std::string(" ") + o.value : "");
    std::fprintf(out, "  %-26s %s\n", left.c_str(), o.text);
  }
}

// A decimal number from lo to hi, digits only; false for anything else.
bool number_in(const char* text, unsigned long lo, unsigned long hi, unsigned long* out) {
  const char* end = text + std::strlen(text);
  unsigned long v = 0;
  const auto r = std::from_chars(text, end, v);
  if (r.ec != std::errc() || r.ptr != end || text == end || v < lo || v > hi) return false;
  *out = v;
  return true;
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
    if (a == "--help" || a == "-h") {
      print_usage(stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("corvael-lobbyd %s (%s)\n", CORVAEL_VERSION, CORVAEL_GIT_REV);
      return 0;
    }
    if (a == "--ice") {
      cfg.ice_launch = true;
      continue;
    }
    bool known = false;
    for (const Option& o : kOptions) known = known || (a == o.name && o.value[0]);
    if (!known) {
      std::fprintf(stderr, "corvael-lobbyd: unknown option %s (--help lists them)\n", a.c_str());
      return 2;
    }
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v) {
      std::fprintf(stderr, "corvael-lobbyd: %s needs a value\n", a.c_str());
      return 2;
    }
    ++i;
    const auto number = [&](unsigned long lo, unsigned long hi, unsigned long* out) {
      if (number_in(v, lo, hi, out)) return true;
      std::fprintf(stderr, "corvael-lobbyd: %s %s: not a whole number from %lu to %lu\n", a.c_str(), v, lo, hi);
      return false;
    };
    unsigned long n = 0;
    if (a == "--bind") {
      in_addr parsed{};
      if (inet_pton(AF_INET, v, &parsed) != 1) {
        std::fprintf(stderr, "corvael-lobbyd: --bind %s: not an IPv4 address (such as 127.0.0.1 or 0.0.0.0)\n", v);
        return 2;
      }
      cfg.bind = v;
    } else if (a == "--port") {
      if (!number(0, 65535, &n)) return 2;
      cfg.port = (uint16_t)n;
    } else if (a == "--turn-host") {
      cfg.turn_host = v;
    } else if (a == "--turn-port") {
      if (!number(1, 65535, &n)) return 2;
      cfg.turn_port = (uint16_t)n;
    } else if (a == "--turn-ttl") {
      if (!number(120, 86400, &n)) return 2;
      cfg.turn_ttl = (uint32_t)n;
    } else if (a == "--idle-timeout") {
      if (!number(2, 3600, &n)) return 2;
      cfg.idle_ms = (int)n * 1000;
    } else if (a == "--account-file") {
      cfg.account_file = v;
    } else if (a == "--add-account") {
      new_account = v;
    } else if (a == "--turn-secret-file") {
      std::ifstream f(v);
      if (!f || !std::getline(f, cfg.turn_secret) || cfg.turn_secret.empty()) {
        std::fprintf(stderr, "corvael-lobbyd: cannot read a secret from %s\n", v);
        return 2;
      }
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
    if (const char* s = env_raw(EnvVar::CORVAEL_LOBBYD_TURN_SECRET)) cfg.turn_secret = s;
  Lobbyd server(cfg);
  std::string why;
  // An account file's save that a killed server never finished.
  if (!cfg.account_file.empty()) remove_dead_temporaries_of(cfg.account_file);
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
