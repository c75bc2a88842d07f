/*
 * Runs made-up command lines through startup_parse_args and checks what comes back: the
 * StartupOptions fields, the returned status, the text on standard error and the global
 * g_host_flags. The tests go through parse, which starts from cleared flags and fresh options, so
 * g_host_flags describes the latest call only. The process environment is not reset between calls,
 * so the launcher test clears its variable itself. The usage text and the fixed pad button table
 * are checked directly, without a parse.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/cmdline.h"
#include "support/test_support.h"

namespace {

// Builds the argc/argv pair that main would receive. argv points into the strings of words, so
// words must not change after construction, and a copied Args would still point at the strings of
// its source.
struct Args {
  std::vector<std::string> words;
  std::vector<char*> argv;
  explicit Args(std::vector<std::string> w) : words(std::move(w)) {
    // The program name goes in before any pointer is taken, since inserting moves the strings.
    // {"--bios", "b.bin"} ends with argc 3 and four argv entries, the last one null.
    words.insert(words.begin(), "corvael");
    for (auto& s : words) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
  // Counts words, not argv, so the closing null pointer is left out, as main's argc does.
  int argc() const { return (int)words.size(); }
};

// Parses one command line from a clean state. With err given, standard error is captured during
// the walk and handed back; otherwise it passes through. The argument strings die on return, so a
// result that kept a pointer into argv would dangle.
StartupOptions parse(std::vector<std::string> words, std::string* err = nullptr, int* status = nullptr) {
  g_host_flags = {};
  StartupOptions o;
  // Set before the walk, so that netplay fields no option names hold their defaults afterwards.
  netplay_settings_defaults(&o.netplay);
  Args a(std::move(words));
  if (err) testing::internal::CaptureStderr();
  const int rc = startup_parse_args(a.argc(), a.argv.data(), o);
  if (err) *err = testing::internal::GetCapturedStderr();
  if (status) *status = rc;
  return o;
}

// --headless also sets no_launcher, though --no-launcher is not on the line, and leaves
// headless_opengl off.
TEST(CommandLine, ValuesAndFlags) {
  auto o = parse({"--bios", "b.bin", "--game", "g.toml", "--disc", "d.cue", "--memcard-dir", "cards",
                  "--renderer", "vulkan", "--window-title", "My Title", "--debug-port", "99",
                  "--no-game-mode", "--headless"});
  EXPECT_EQ(o.bios_path, "b.bin");
  EXPECT_TRUE(o.bios_given);
  EXPECT_EQ(o.game_path, "g.toml");
  EXPECT_EQ(o.disc_path, "d.cue");
  EXPECT_EQ(o.memcard_dir, "cards");
  EXPECT_EQ(o.renderer, 2);
  EXPECT_EQ(o.window_title, "My Title");
  EXPECT_EQ(o.debug_port, 99);
  EXPECT_EQ(o.game_mode, 0);
  EXPECT_TRUE(g_host_flags.headless);
  EXPECT_FALSE(g_host_flags.headless_opengl);
  EXPECT_TRUE(o.no_launcher);
  EXPECT_FALSE(o.netplay.enabled);
}

// -1 means that the line made no choice, which keeps it apart from 0 (software, or game mode off).
// bios_path is never empty here, so bios_given is what tells a user's choice from the default.
TEST(CommandLine, DefaultsAndRendererWords) {
  auto o = parse({});
  EXPECT_EQ(o.bios_path, "bios/openbios.bin");
  EXPECT_FALSE(o.bios_given);
  EXPECT_EQ(o.renderer, -1);
  EXPECT_EQ(o.game_mode, -1);
  EXPECT_EQ(parse({"--renderer", "opengl"}).renderer, 1);
  EXPECT_EQ(parse({"--renderer", "software"}).renderer, 0);
}

// A word the program does not know is an error that names it (exit status 2), never a silent
// default: unknown options, values an option does not take (with the accepted ones), value
// options without their value.
TEST(CommandLine, UnknownOptionsAndValuesAreErrorsThatNameThem) {
  // Each row pairs a line with fragments that must all occur in its message. Renderer words are
  // case-sensitive, and an option following --bios counts as a missing value, not as a file name.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> named;
  } cases[] = {
      {{"--renderer", "vulcan"}, {"\"vulcan\"", "--renderer", "software, opengl, vulkan"}},
      {{"--renderer", "OpenGL"}, {"\"OpenGL\""}},
      {{"--rendrer", "x"}, {"unknown option --rendrer", "did you mean --renderer?"}},
      {{"--bios", "b.bin", "--unknown-option"}, {"unknown option --unknown-option"}},
      {{"-x"}, {"unknown option -x"}},
      {{"--renderer"}, {"--renderer needs a value", "software|opengl|vulkan"}},
      {{"--bios", "--headless"}, {"--bios needs a value", "--headless"}},
      {{"--debug-port", "0"}, {"\"0\"", "1 to 65535"}},
      {{"--debug-port", "80x"}, {"\"80x\""}},
      {{"--net-slot", "9"}, {"--net-slot", "\"9\""}},
      {{"--net-delay", "-1"}, {"--net-delay"}},
  };
  for (const auto& c : cases) {
    std::string err;
    int status = 0;
    parse(c.args, &err, &status);
    EXPECT_EQ(status, 2) << c.args[0];
    for (const std::string& n : c.named) EXPECT_NE(err.find(n), std::string::npos) << n << "\n" << err;
    EXPECT_NE(err.find("corvael --help"), std::string::npos) << err;
  }
  // A walk without an error returns -1, also for --help and --version, which only set a flag.
  int status = 0;
  EXPECT_TRUE(parse({"--help"}, nullptr, &status).show_help);
  EXPECT_EQ(status, -1);
  EXPECT_TRUE(parse({"--version"}, nullptr, &status).show_version);
  parse({"--audit-mod-plugins", "--any", "dir"}, nullptr, &status);  // the rest are its folders
  EXPECT_EQ(status, -1);
  EXPECT_EQ(parse({"--", "-odd.bin"}, nullptr, &status).bios_path, "-odd.bin");  // after "--": a word
  EXPECT_EQ(status, -1);
}

// Every option the usage text lists is one the walk takes, and every option anything in the
// project starts the program with is in it.
TEST(CommandLine, UsageListsEveryOption) {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  print_usage(f);
  // open_memstream guarantees text and size only after a flush or close, so the close comes before
  // the copy. The buffer is the caller's to free.
  std::fclose(f);
  const std::string usage(text, size);
  std::free(text);
  for (const char* o : {"--bios", "--disc", "--game", "--memcard-dir", "--renderer software|opengl|vulkan",
                        "--window-title", "--debug-port", "--launcher", "--no-launcher", "--game-mode",
                        "--no-game-mode", "--headless", "--headless-opengl", "--hidden-window", "--netplay",
                        "--net-slot", "--net-input-player", "--net-bind", "--net-peer", "--net-delay",
                        "--net-session-id", "--netplay-query", "--setup-selfcheck", "--audit-mod-plugins",
                        "--help", "--version", "--fast"})
    EXPECT_NE(usage.find(std::string("  ") + o), std::string::npos) << o;
  // The two folders a line may name are read differently: the text says so.
  EXPECT_NE(usage.find("a relative DIR\n" + std::string(34, ' ') + "is inside the data folder (--disc and --bios are "
                       "read from\n"),
            std::string::npos)
      << usage;
}

// Any one of these options turns netplay on, without --netplay itself.
TEST(CommandLine, NetplayOptionsEnableNetplay) {
  struct { std::vector<std::string> args; } cases[] = {
      {{"--netplay"}}, {{"--net-slot", "1"}}, {{"--net-input-player", "2"}},
      {{"--net-bind", "1.2.3.4:9"}}, {{"--net-peer", "5.6.7.8:9"}}, {{"--net-delay", "4"}},
      {{"--net-session-id", "77"}}};
  for (auto& c : cases) EXPECT_TRUE(parse(c.args).netplay.enabled) << c.args[0];
  // 4000000000 is above the signed 32-bit limit of 2147483647, so the session id has to be read as
  // unsigned. The 100-character peer is cut to 63.
  auto o = parse({"--net-slot", "1", "--net-delay", "3", "--net-session-id", "4000000000",
                  "--net-peer", std::string(100, 'p')});
  EXPECT_EQ(o.netplay.slot, 1);
  EXPECT_EQ(o.netplay.delay, 3);
  EXPECT_EQ(o.netplay.session_id, 4000000000u);
  EXPECT_EQ(std::string(o.netplay.peer), std::string(63, 'p'));
  EXPECT_STREQ(o.netplay.bind, "0.0.0.0:7777");
}

// A bare word selects the BIOS. A second one is dropped with a message, and the first stays.
TEST(CommandLine, PositionalArguments) {
  std::string err;
  auto o = parse({"first.bin", "--bios", "second.bin"}, &err);
  EXPECT_EQ(o.bios_path, "second.bin");  // a later --bios replaces it without a message
  EXPECT_EQ(err, "");
  o = parse({"first.bin", "extra"}, &err);
  EXPECT_EQ(o.bios_path, "first.bin");
  EXPECT_EQ(err, "corvael: ignoring unexpected positional argument after BIOS selection: extra\n");
}

// An unquoted path arrives split at its spaces. ".../My" does not exist, but joined to the next
// word by a space it gives ".../My BIOS/scph.bin", which does.
TEST(CommandLine, PathWithSpacesTakesTheLongestExistingPrefix) {
  corvael_test::TempDir dir;
  std::string base = dir.path() + "/My";
  ASSERT_EQ(system(("mkdir -p '" + base + " BIOS'").c_str()), 0);
  ASSERT_TRUE(corvael_test::write_file(base + " BIOS/scph.bin", "x"));
  std::string err;
  auto o = parse({"--bios", base, "BIOS/scph.bin", "--headless"}, &err);
  EXPECT_EQ(o.bios_path, base + " BIOS/scph.bin");
  EXPECT_EQ(err, "");
  // The joined word is used up, and the option after it is still parsed.
  EXPECT_TRUE(g_host_flags.headless);

  // Nothing exists: the first word alone, and the rest is seen again as a positional argument.
  o = parse({"--bios", dir.path() + "/Not", "There/x.bin"}, &err);
  EXPECT_EQ(o.bios_path, dir.path() + "/Not");
  EXPECT_EQ(err, "corvael: ignoring unexpected positional argument after BIOS selection: There/x.bin\n");
}

TEST(CommandLine, LauncherAndHandoff) {
  // Cleared first, so that the value checked below can only come from the parse.
  unsetenv("TAMSEL_LAUNCHER_PREGAME");
  auto o = parse({"--launcher"});
  EXPECT_TRUE(o.launcher_forced);
  ASSERT_NE(getenv("TAMSEL_LAUNCHER_PREGAME"), nullptr);
  EXPECT_STREQ(getenv("TAMSEL_LAUNCHER_PREGAME"), "1");
  o = parse({"--netplay-query", "caps"});
  EXPECT_TRUE(o.launcher_forced);
  EXPECT_EQ(o.handoff_query, "caps");
  o = parse({"--headless-opengl"});
  EXPECT_TRUE(g_host_flags.headless && g_host_flags.headless_opengl && o.no_launcher);
  o = parse({"--hidden-window"});
  EXPECT_TRUE(g_host_flags.hidden_window && o.no_launcher);
}

// Rows are checked by index, so inserting or reordering entries in the table fails here.
TEST(HostDefaults, PadButtonNames) {
  EXPECT_STREQ(pad_button_names[0].name, "up");
  EXPECT_EQ(pad_button_names[4].mask, 0x4000);
  EXPECT_STREQ(pad_button_names[15].name, "select");
  EXPECT_EQ(pad_button_names[15].mask, 0x0001);
  EXPECT_EQ(pad_button_names[18].dpad_mask, 0x0080);  // ls_left
  EXPECT_EQ(pad_button_names[23].dpad_mask, 0);
  EXPECT_STREQ(default_bios_path, "bios/openbios.bin");
}

}  // namespace
