/*
 * Turns the command line into start-up options and prints the usage text. startup_parse_args walks
 * the words once, writing most results into the caller's StartupOptions and the headless, unpaced
 * and hidden-window switches into the global g_host_flags. Path values go through
 * read_path_option, which can rejoin a path that the shell split at its spaces. One option table
 * feeds the usage text, the missing-value check and the suggestion for a mistyped option, so it
 * has to stay in step with the chain of comparisons in the parser.
 */
#include "host/cmdline.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/edit_distance.h"

// The parser sets members of this to true and clears none, so repeating or reordering the switches
// gives the same result.
HostFlags g_host_flags = {};
// startup_parse_args works from its own argc and argv parameters and leaves this pair alone.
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

// A folder counts as existing too, which --memcard-dir relies on because it shares the path
// reading below. Relative names are tested against the current folder.
bool path_exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;  // any error, "not found" or another, counts as absent
}

}  // namespace

// Joins the words after the option with single spaces and keeps the longest join that exists on
// disk. For "--disc My Game.cue" it tests "My", then "My Game.cue"; if both exist the second wins.
// *index ends on the last word used, so the caller's loop resumes after it. Without a value it
// returns an empty text and leaves *index unchanged.
const std::string& read_path_option(int argc, char** argv, int* index, StartupOptions& options) {
  int first = *index + 1;
  if (first >= argc || std::strncmp(argv[first], "--", 2) == 0) {
    options.kept_texts.emplace_back();
    return options.kept_texts.back();
  }
  std::string text, best;
  int best_index = -1;
  for (int i = first; i < argc; ++i) {
    // Joining stops at a word starting with "--"; a word with a single dash is still taken as part
    // of the path.
    if (std::strncmp(argv[i], "--", 2) == 0) break;
    if (i > first) text += ' ';
    text += argv[i];
    if (path_exists(text)) {
      best = text;
      best_index = i;
    }
  }
  // Nothing exists under any join, so the first word alone is the value and the others are left
  // for the main loop. With "--memcard-dir new cards" and no such folder, the value is "new" and
  // "cards" is then read as a positional BIOS.
  if (best_index < 0) {
    best = argv[first];
    best_index = first;
  }
  *index = best_index;
  options.kept_texts.push_back(best);
  return options.kept_texts.back();
}

namespace {

// Every option of the program, for the usage text and for naming the closest one to a typing
// slip. `value` is empty for a switch.
struct OptionHelp {
  const char* name;
  const char* value;
  const char* text;
};
// An option needs both a row here and a branch in startup_parse_args. Without a row, a value
// option at the end of the line would pass the null argv[argc] to its branch; without a branch,
// the option would be refused as unknown while being suggested as its own correction.
const OptionHelp kOptions[] = {
    {"--bios", "FILE", "the BIOS image (a first word without \"--\" is taken as it too)"},
    {"--disc", "FILE", "the disc image (.cue, .bin, .chd, .iso)"},
    {"--game", "FILE", "the game configuration (game.toml)"},
    {"--memcard-dir", "DIR",
     "the folder of the memory cards and save states; a relative DIR\n"
     "                                  is inside the data folder (--disc and --bios are read from\n"
     "                                  the current folder)"},
    {"--renderer", "software|opengl|vulkan", "the renderer (overrides settings.toml)"},
    {"--window-title", "TEXT", "the game window's title"},
    {"--debug-port", "PORT", "start the debug server on this port (1 to 65535)"},
    {"--launcher", "", "show the launcher first, whatever the settings say"},
    {"--no-launcher", "", "start the game without the launcher"},
    {"--game-mode", "", "fullscreen game mode on"},
    {"--no-game-mode", "", "game mode off"},
    {"--headless", "", "no window, no sound device, no controllers"},
    {"--headless-opengl", "", "headless with a hidden OpenGL context"},
    {"--fast", "", "run unpaced, as fast as the machine allows (headless runs keep the console's rate)"},
    {"--hidden-window", "", "every window hidden, message boxes suppressed"},
    {"--verbose", "", "print what each part of the start chose and found"},
    {"--netplay", "", "start a netplay match (the --net-* options set it up)"},
    {"--net-slot", "N", "this machine's seat (0 to 4)"},
    {"--net-input-player", "N", "the local pad this machine plays with (0 to 3, -1 the first)"},
    {"--net-bind", "HOST:PORT", "the local address of the match"},
    {"--net-peer", "HOST:PORT", "the other machine's address"},
    {"--net-delay", "TICKS", "the input delay (0 to 20)"},
    {"--net-session-id", "N", "the match's session number (0 to 4294967295)"},
    {"--netplay-query", "TEXT", "answer a launcher hand-off query and exit"},
    {"--setup-selfcheck", "", "print the set-up report (JSON) and exit"},
    {"--audit-mod-plugins", "DIR...", "check the built-in mod plug-ins against the manifests below DIR and exit"},
    {"--help", "", "this text"},
    {"--version", "", "the program's version and build identity"},
};


// Returns 2 so that the parser can print the message and hand back its failure result in one
// statement.
int option_error(const std::string& text) {
  std::fprintf(stderr, "corvael: %s\nTry 'corvael --help' for the options and their values.\n", text.c_str());
  return 2;
}

std::string fmt_value_error(const char* option, const char* value, const char* accepted) {
  return std::string("option ") + option + " does not take \"" + value + "\"; accepted values: " + accepted;
}

}  // namespace

void print_usage(FILE* out) {
  std::fprintf(out, "Usage: corvael [OPTION]... [--] [BIOS]\nRuns a PlayStation game or the built-in demo.\n\nOptions:\n");
  for (const OptionHelp& h : kOptions) {
    std::string left = std::string("  ") + h.name + (h.value[0] ? std::string(" ") + h.value : std::string());
    // Help texts start at column 34. "  --debug-port PORT" has 19 characters and gets 15 spaces; "
    // --renderer software|opengl|vulkan" has 35, so its text moves to the next line. An entry of
    // exactly 34 moves too, as no gap would remain.
    if (left.size() < 34) left.resize(34, ' ');
    else left += "\n" + std::string(34, ' ');
    std::fprintf(out, "%s%s\n", left.c_str(), h.text);
  }
  std::fprintf(out, "\nThe command line overrides settings.toml, which overrides the game's game.toml.\n");
}

// Returns -1 when the start can go on, or 2 once an error has been printed. Values read before the
// error stay in the options and g_host_flags. --help and --version are just recorded, so a bad
// option after them still gives 2.
int startup_parse_args(int argc, char** argv, StartupOptions& o) {
  bool words_only = false;  // after "--" every word is a positional argument
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!words_only && std::strcmp(a, "--") == 0) {
      words_only = true;
      continue;
    }
    if (words_only) {
      // A surplus word is reported and skipped without failing the parse.
      if (o.bios_given) {
        std::fprintf(stderr, "corvael: ignoring unexpected positional argument after BIOS selection: %s\n", a);
        continue;
      }
      o.kept_texts.push_back(a);
      o.bios_path = o.kept_texts.back();
      o.bios_given = true;
      continue;
    }
    // This says just that another word follows. The check below runs before any branch, which is
    // what lets the branches read argv[i + 1] unguarded.
    bool has_value = i + 1 < argc;
    auto is = [&](const char* name) { return std::strcmp(a, name) == 0; };
    // A value option at the end of the line has no value.
    for (const OptionHelp& h : kOptions)
      if (h.value[0] && is(h.name) && !has_value && std::strcmp(h.name, "--audit-mod-plugins") != 0)
        return option_error(std::string("option ") + a + " needs a value (" + h.value + ")");
    long n = 0;
    // Consumes the next word even if it starts with a dash, which "--net-input-player -1" needs.
    // On failure the message is already printed and the caller just returns 2.
    auto number = [&](const char* what, long lo, long hi, long* out) {
      const char* w = argv[++i];
      char* end = nullptr;
      // strtol sets errno on overflow but doesn't reset it on success, so an old ERANGE would
      // otherwise reject a good number.
      errno = 0;
      const long v = std::strtol(w, &end, 10);
      // Refuses a word without digits, trailing characters as in "80x", overflow and values
      // outside lo to hi.
      if (end == w || *end || errno == ERANGE || v < lo || v > hi) {
        option_error(fmt_value_error(a, w, what));
        return false;
      }
      *out = v;
      return true;
    };
    // Refuses a following option, so "--disc --fast" is an error instead of an empty path. The
    // result is copied into *out at once, so nothing depends on the returned reference staying
    // valid as kept_texts grows.
    auto path = [&](std::string* out) {
      if (std::strncmp(argv[i + 1], "--", 2) == 0) {
        option_error(std::string("option ") + a + " needs a value (a path), not the option " + argv[i + 1]);
        return false;
      }
      *out = read_path_option(argc, argv, &i, o);
      return true;
    };
    if (is("--bios")) {
      // There is no test of bios_given here, so a later --bios replaces an earlier choice, while a
      // later positional word does not.
      if (!path(&o.bios_path)) return 2;
      o.bios_given = true;
    } else if (is("--game")) {
      if (!path(&o.game_path)) return 2;
      o.has_game_path = true;
    } else if (is("--disc")) {
      if (!path(&o.disc_path)) return 2;
      o.has_disc_path = true;
    } else if (is("--memcard-dir")) {
      if (!path(&o.memcard_dir)) return 2;
      o.has_memcard_dir = true;
    } else if (is("--debug-port")) {
      if (!number("a port number from 1 to 65535", 1, 65535, &n)) return 2;
      o.debug_port = int(n);
    } else if (is("--renderer")) {
      const char* w = argv[++i];
      if (!std::strcmp(w, "software")) o.renderer = 0;
      else if (!std::strcmp(w, "opengl")) o.renderer = 1;
      else if (!std::strcmp(w, "vulkan")) o.renderer = 2;
      else return option_error(fmt_value_error(a, w, "software, opengl, vulkan"));
    } else if (is("--window-title")) {
      o.window_title = argv[++i];
      o.has_window_title = true;
    } else if (is("--netplay-query")) {
      o.handoff_query = argv[++i];
      o.has_handoff_query = true;
      o.launcher_forced = true;
    } else if (is("--launcher")) {
      // The last argument replaces a value already in the environment; processes started from this
      // one inherit it.
      setenv("TAMSEL_LAUNCHER_PREGAME", "1", 1);
      o.launcher_forced = true;
    } else if (is("--no-launcher")) {
      o.no_launcher = true;
    } else if (is("--game-mode")) {
      o.game_mode = 1;
    } else if (is("--no-game-mode")) {
      o.game_mode = 0;
    } else if (is("--headless-opengl")) {
      // Sets the plain headless flag as well, so code testing that one covers both modes.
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
    } else if (is("--net-slot")) {
      if (!number("a seat number from 0 to 4", 0, 4, &n)) return 2;
      o.netplay.slot = (int32_t)n;
      // Each --net-* option switches netplay on by itself, so --netplay may be left out.
      o.netplay.enabled = 1;
    } else if (is("--net-input-player")) {
      if (!number("a pad number from 0 to 3, or -1 for the first pad", -1, 3, &n)) return 2;
      o.netplay.input_player = (int32_t)n;
      o.netplay.enabled = 1;
    } else if (is("--net-bind")) {
      // sizeof gives the capacity because the member is an array; with a pointer it would give the
      // pointer's size.
      netplay_copy_text(o.netplay.bind, sizeof o.netplay.bind, argv[++i]);
      o.netplay.enabled = 1;
    } else if (is("--net-peer")) {
      netplay_copy_text(o.netplay.peer, sizeof o.netplay.peer, argv[++i]);
      o.netplay.enabled = 1;
    } else if (is("--net-delay")) {
      if (!number("a tick count from 0 to 20", 0, 20, &n)) return 2;
      o.netplay.delay = (int32_t)n;
      o.netplay.enabled = 1;
    } else if (is("--net-session-id")) {
      if (!number("a number from 0 to 4294967295", 0, 4294967295L, &n)) return 2;
      // The upper bound is the largest uint32_t, so the cast loses nothing: 4294967296 is refused,
      // not wrapped to 0.
      o.netplay.session_id = (uint32_t)n;
      o.netplay.enabled = 1;
    } else if (is("--help") || is("-h")) {
      o.show_help = true;
    } else if (is("--version")) {
      o.show_version = true;
    } else if (is("--verbose")) {
      // Taken before the walk, so the first lines already follow it.
    } else if (is("--setup-selfcheck")) {
      // Answered before the walk (the report ends the process); known here for the usage text.
    } else if (is("--audit-mod-plugins")) {
      // Leaves the whole walk, so options after this one are not parsed while those before it have
      // taken effect.
      break;  // the rest of the line is its folders
    } else if (a[0] == '-' && a[1]) {
      const char* closest = nullptr;
      // Names at distance 4 or more are too far off to suggest; on a tie the earlier table row
      // wins.
      size_t best = 4;
      // Cutting at "=" lets "--disc=game.cue" be compared as "--disc", giving distance 0 and a
      // useful hint.
      const std::string word = std::string(a).substr(0, std::string(a).find('='));
      for (const OptionHelp& h : kOptions) {
        const size_t d = edit_distance(word, h.name);
        if (d < best) {
          best = d;
          closest = h.name;
        }
      }
      return option_error(std::string("unknown option ") + a +
                          (closest ? std::string(" (did you mean ") + closest + "?)" : std::string()));
    } else if (!o.bios_given) {
      // A bare word is taken as it stands, without the joining that --bios does: "my bios.bin"
      // unquoted selects "my" and reports "bios.bin" as ignored.
      o.kept_texts.push_back(a);
      o.bios_path = o.kept_texts.back();
      o.bios_given = true;
    } else {
      std::fprintf(stderr, "corvael: ignoring unexpected positional argument after BIOS selection: %s\n", a);
    }
  }
  return -1;
}
