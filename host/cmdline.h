#pragma once
// The command line: StartupOptions and the option walk, plus the host defaults that exist before
// main runs (the pad input names among them).
#include <cstdint>
#include <cstdio>
#include <list>
#include <string>
#include <unordered_map>

#include "netplay/netplay_settings.h"

struct StartupOptions {
  std::string bios_path = "bios/openbios.bin";
  bool bios_given = false;
  bool has_game_path = false;
  std::string game_path;
  bool has_disc_path = false;
  std::string disc_path;
  bool has_memcard_dir = false;
  std::string memcard_dir;
  int renderer = -1;  // -1 not given, 0 software, 1 opengl, 2 vulkan
  int debug_port = 0;  // --debug-port N (1..65535): start the debug server; 0 = not given
  bool has_window_title = false;
  std::string window_title;
  bool has_handoff_query = false;
  std::string handoff_query;
  bool launcher_forced = false;
  bool no_launcher = false;
  int game_mode = -1;  // -1 ask the session, 1 on, 0 off
  bool show_help = false;     // --help: the usage text, then exit 0
  bool show_version = false;  // --version
  NetplaySettings netplay{};  // zero (no match) until the command line or a launch fills it
  std::list<std::string> kept_texts;  // every path value read from the command line
};

// Host-wide flags set by the command line and the environment.
struct HostFlags {
  bool headless;          // no window, no audio device, no controllers
  bool headless_opengl;   // a hidden 640 x 480 OpenGL window is still made
  bool hidden_window;     // all windows hidden, message boxes suppressed
  bool fullscreen;
  bool fast;              // --fast or PSX_FAST: a headless run goes as fast as it can, unpaced
};
extern HostFlags g_host_flags;

// The argument count and vector as main received them (relaunch, data paths).
extern int g_host_argc;
extern char** g_host_argv;

struct PadButtonName {
  uint16_t mask;     // console pad button bit; 0 for stick directions
  const char* name;
  uint16_t dpad_mask;  // left-stick directions: the d-pad bit of their direction
};
constexpr int kPadButtonNameCount = 24;
extern const PadButtonName pad_button_names[kPadButtonNameCount];

extern const char* const default_bios_path;  // "bios/openbios.bin"
extern std::string app_display_name;          // "Corvael" until the game configuration names it
// Upper-cased disc file name -> the game configuration's serial / second per-disc entry.
extern std::unordered_map<std::string, std::string> disc_serial_by_file;
extern std::unordered_map<std::string, std::string> disc_check_by_file;

// Reads a path value starting after argv[*index]: the longest run of words (joined by single
// blanks, stopping before a word beginning with "--") that names an existing file-system entry,
// else the first word alone. Leaves *index on the last word consumed. When the next word is
// itself an option ("--..."), the value is empty and *index is not moved, so that option is
// still seen by the walk. The text is kept in
// options.kept_texts.
const std::string& read_path_option(int argc, char** argv, int* index, StartupOptions& options);

// The option walk over argv[1..]. Netplay options override what the environment set before.
// Returns -1 to go on, or the exit status: 2 after naming an unknown option, a value option left
// without its value, or a value the option does not take (with the accepted values).
int startup_parse_args(int argc, char** argv, StartupOptions& options);
// The usage text: every option with its value and what it does.
void print_usage(FILE* out);
