#include "host/cmdline.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

HostFlags g_host_flags = {};
int g_host_argc = 0;
char** g_host_argv = nullptr;
const char* const default_bios_path = "bios/openbios.bin";
std::string app_display_name = "Corvael";
std::unordered_map<std::string, std::string> disc_serial_by_file;
std::unordered_map<std::string, std::string> disc_check_by_file;

// The console's pad button bits; stick directions have no bit of their own.
const PadButtonName pad_button_names[kPadButtonNameCount] = {
    {0x0010, "up", 0},       {0x0040, "down", 0},      {0x0080, "left", 0},
    {0x0020, "right", 0},    {0x4000, "cross", 0},     {0x2000, "circle", 0},
    {0x8000, "square", 0},   {0x1000, "triangle", 0},  {0x0400, "l1", 0},
    {0x0800, "r1", 0},       {0x0100, "l2", 0},        {0x0200, "r2", 0},
    {0x0002, "l3", 0},       {0x0004, "r3", 0},        {0x0008, "start", 0},
    {0x0001, "select", 0},   {0, "ls_up", 0x0010},     {0, "ls_down", 0x0040},
    {0, "ls_left", 0x0080},  {0, "ls_right", 0x0020},  {0, "rs_up", 0},
    {0, "rs_down", 0},       {0, "rs_left", 0},        {0, "rs_right", 0},
};

namespace {

bool path_exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;  // any error, "not found" or another, counts as absent
}

bool parse_long(const char* s, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (end == s) return false;
  *out = v;
  return true;
}

}  // namespace

const std::string& read_path_option(int argc, char** argv, int* index, StartupOptions& options) {
  int first = *index + 1;
  if (first >= argc || std::strncmp(argv[first], "--", 2) == 0) {
    options.kept_texts.emplace_back();
    return options.kept_texts.back();
  }
  std::string text, best;
  int best_index = -1;
  for (int i = first; i < argc; ++i) {
    if (std::strncmp(argv[i], "--", 2) == 0) break;
    if (i > first) text += ' ';
    text += argv[i];
    if (path_exists(text)) {
      best = text;
      best_index = i;
    }
  }
  if (best_index < 0) {
    best = argv[first];
    best_index = first;
  }
  *index = best_index;
  options.kept_texts.push_back(best);
  return options.kept_texts.back();
}

void startup_parse_args(int argc, char** argv, StartupOptions& o) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    bool has_value = i + 1 < argc;
    auto is = [&](const char* name) { return std::strcmp(a, name) == 0; };
    long n = 0;
    if (is("--bios") && has_value) {
      o.bios_path = read_path_option(argc, argv, &i, o);
      o.bios_given = true;
    } else if (is("--game") && has_value) {
      o.game_path = read_path_option(argc, argv, &i, o);
      o.has_game_path = true;
    } else if (is("--disc") && has_value) {
      o.disc_path = read_path_option(argc, argv, &i, o);
      o.has_disc_path = true;
    } else if (is("--debug-port") && has_value) {
      if (parse_long(argv[++i], &n) && n > 0 && n <= 65535) o.debug_port = int(n);
    } else if (is("--memcard-dir") && has_value) {
      o.memcard_dir = read_path_option(argc, argv, &i, o);
      o.has_memcard_dir = true;
    } else if (is("--renderer") && has_value) {
      const char* w = argv[++i];
      if (!std::strcmp(w, "software")) o.renderer = 0;
      else if (!std::strcmp(w, "opengl")) o.renderer = 1;
      else if (!std::strcmp(w, "vulkan")) o.renderer = 2;
    } else if (is("--window-title") && has_value) {
      o.window_title = argv[++i];
      o.has_window_title = true;
    } else if (is("--netplay-query") && has_value) {
      o.handoff_query = argv[++i];
      o.has_handoff_query = true;
      o.launcher_forced = true;
    } else if (is("--launcher")) {
      setenv("TAMSEL_LAUNCHER_PREGAME", "1", 1);
      o.launcher_forced = true;
    } else if (is("--no-launcher")) {
      o.no_launcher = true;
    } else if (is("--game-mode")) {
      o.game_mode = 1;
    } else if (is("--no-game-mode")) {
      o.game_mode = 0;
    } else if (is("--headless-opengl")) {
      g_host_flags.headless = true;
      g_host_flags.headless_opengl = true;
      o.no_launcher = true;
    } else if (is("--headless")) {
      g_host_flags.headless = true;
      o.no_launcher = true;
    } else if (is("--fast")) {
      g_host_flags.fast = true;
    } else if (is("--hidden-window")) {
      g_host_flags.hidden_window = true;
      o.no_launcher = true;
    } else if (is("--netplay")) {
      o.netplay.enabled = 1;
    } else if (is("--net-slot") && has_value) {
      if (parse_long(argv[++i], &n)) o.netplay.slot = (int32_t)n;
      o.netplay.enabled = 1;
    } else if (is("--net-input-player") && has_value) {
      if (parse_long(argv[++i], &n)) o.netplay.input_player = (int32_t)n;
      o.netplay.enabled = 1;
    } else if (is("--net-bind") && has_value) {
      netplay_copy_text(o.netplay.bind, sizeof o.netplay.bind, argv[++i]);
      o.netplay.enabled = 1;
    } else if (is("--net-peer") && has_value) {
      netplay_copy_text(o.netplay.peer, sizeof o.netplay.peer, argv[++i]);
      o.netplay.enabled = 1;
    } else if (is("--net-delay") && has_value) {
      if (parse_long(argv[++i], &n)) o.netplay.delay = (int32_t)n;
      o.netplay.enabled = 1;
    } else if (is("--net-session-id") && has_value) {
      o.netplay.session_id = (uint32_t)std::strtoul(argv[++i], nullptr, 10);
      o.netplay.enabled = 1;
    } else if (a[0] == '-') {
      // Unknown options (and value options left without a value) are ignored.
    } else if (!o.bios_given) {
      o.kept_texts.push_back(a);
      o.bios_path = o.kept_texts.back();
      o.bios_given = true;
    } else {
      std::fprintf(stderr, "corvael: ignoring unexpected positional argument after BIOS selection: %s\n", a);
    }
  }
}
