// The code-generator host setup on real temporary trees: forcing, root discovery (walk-up,
// releases layout, refused shared roots), the build directory and executable name, the generated
// sources, the generate loop warning, the disc set and the remembered choices.
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "codegen_fixture.h"
#include "host/launcher_host.h"
#include "launcher/launcher_codegen.h"
#include "launcher/launcher_model.h"

using namespace codegen_test;

namespace {

// Resets the config to its defaults, runs the host setup with the test descriptor and returns the
// block that setup hung on the config. The result is null when the descriptor is refused. The
// reset lets callers pass a config they declared without an initializer, so nothing from an
// earlier pass can leak in.
const LauncherCodegenBlock* configure(LauncherHostConfig* cfg) {
  *cfg = LauncherHostConfig{};
  codegen_host_configure(cfg, &kTestDescriptor);
  return cfg->codegen;
}

}  // namespace

TEST(CodegenSetup, ForcingFollowsTheFirstCharacter) {
  InTree t;
  const fs::path root = t.base / "proj";
  make_root(root);
  make_generated(root);
  // Root, generated sources and build folder are all there, so nothing but the variable can switch
  // the setup flags on.
  fs::create_directories(root / "build-release");
  t.cd(root);
  struct Case {
    const char* value;  // null: unset
    bool forced;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"0yes", false}, {"1", true}, {"yes", true}};
  for (const Case& c : cases) {
    ScopedEnv env;
    // Each case sets or unsets the variable itself, so a value inherited from the shell that runs
    // the tests cannot decide the outcome. Only the first character counts: "0yes" starts with 0
    // and is off, "yes" is on.
    if (c.value) env.set("TOLLIVANTTAMSEL_FORCE_SETUP", c.value);
    else env.unset("TOLLIVANTTAMSEL_FORCE_SETUP");
    LauncherHostConfig cfg;
    const LauncherCodegenBlock* b = configure(&cfg);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->setup_required, c.forced ? 1 : 0) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(b->play_requires_generate, c.forced ? 1 : 0);
    // Offering a generate is separate from requiring one: this stays 1 in the forced and the
    // unforced cases alike.
    EXPECT_EQ(b->generate_offered, 1);
    EXPECT_EQ(b->build_dir_found, 1);
    EXPECT_STREQ(b->setup_action_label, "Generate & rebuild…");
  }
}

TEST(CodegenSetup, WithoutARootOnlyForcingIsReported) {
  InTree t;
  t.cd(t.base / "empty/deeper");
  for (bool forced : {false, true}) {
    ScopedEnv env;
    if (forced) env.set("TOLLIVANTTAMSEL_FORCE_SETUP", "1");
    LauncherHostConfig cfg;
    const LauncherCodegenBlock* b = configure(&cfg);
    ASSERT_NE(b, nullptr) << "the host is present whenever the descriptor is accepted";
    // An empty string in the shared state stands for "no root found".
    EXPECT_EQ(codegen_state().project_root[0], 0);
    EXPECT_EQ(b->setup_required, forced ? 1 : 0);
    EXPECT_EQ(b->play_requires_generate, forced ? 1 : 0);
    EXPECT_EQ(b->generate_offered, 0);
    // Without a root there is nothing to generate into or to remember choices under, so these
    // callbacks stay null while the block itself exists. Code that uses the block has to test them
    // before calling.
    EXPECT_EQ(b->generate, nullptr);
    EXPECT_EQ(b->write_selection, nullptr);
  }
  // A descriptor without product name is refused whole.
  CodegenProductDescriptor bad = kTestDescriptor;
  // Only the local copy is changed, so the shared test descriptor stays valid for the other tests.
  bad.product_name = "";
  LauncherHostConfig cfg{};
  codegen_host_configure(&cfg, &bad);
  EXPECT_EQ(cfg.codegen, nullptr);
}

TEST(CodegenSetup, RootsAreFoundUpwardAndInTheReleasesLayout) {
  InTree t;
  // Walking up from a folder below the root.
  make_root(t.base / "walk");
  t.cd(t.base / "walk/a/b/c");
  // The search takes no arguments, so the descriptor is registered first; the later searches in
  // this test reuse it.
  ASSERT_TRUE(codegen_set_descriptor(&kTestDescriptor));
  ASSERT_EQ(codegen_find_project_root(), 1);
  EXPECT_EQ(fs::path(codegen_state().project_root), t.base / "walk");
  // Two levels below "releases": the root is src/current beside it.
  make_root(t.base / "app/src/current");
  t.cd(t.base / "app/releases/v1/bin");
  // The state still holds "walk" from the search before, so this also shows that a new search
  // replaces the stored root.
  ASSERT_EQ(codegen_find_project_root(), 1);
  EXPECT_EQ(fs::path(codegen_state().project_root), t.base / "app/src/current");
  // The variable names a root directly.
  ScopedEnv env;
  env.set("TOLLIVANTTAMSEL_PROJECT_ROOT", (t.base / "walk").string());
  // The working directory is still app/releases/v1/bin, which by itself leads to app/src/current.
  // Getting "walk" shows that the variable wins over the search.
  ASSERT_EQ(codegen_find_project_root(), 1);
  EXPECT_EQ(fs::path(codegen_state().project_root), t.base / "walk");
}

TEST(CodegenSetup, AWalkedRootOthersCanWriteIsRefused) {
  InTree t;
  const fs::path root = t.base / "shared";
  make_root(root);
  // Starting in a subfolder makes the root one that is reached by walking up, not one that was
  // named directly.
  t.cd(root / "sub");
  ASSERT_TRUE(codegen_set_descriptor(&kTestDescriptor));
  // 0775 adds write permission for the group only and 0757 for others only, so either bit alone
  // must be enough to refuse the root.
  for (mode_t mode : {0775, 0757}) {
    // The mode is set with chmod because the mode given when a folder is created is reduced by the
    // umask, which could silently remove the very bit under test.
    chmod(root.c_str(), mode);
    testing::internal::CaptureStderr();
    EXPECT_EQ(codegen_find_project_root(), 0) << std::oct << mode;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("writable by other users"), std::string::npos);
  }
  chmod(root.c_str(), 0755);
  // The same folder is accepted once the write bits are gone, so the refusals came from the
  // permissions and not from the layout.
  EXPECT_EQ(codegen_find_project_root(), 1);
}

TEST(CodegenSetup, BuildDirectoryIsAbsoluteAndTheNameFileGivesAPlainName) {
  InRoot t;
  const fs::path& root = t.root;
  // No build folder yet: the descriptor's name, unchecked.
  ASSERT_EQ(codegen_resolve_build_dir(), 1);
  // Resolving succeeds although neither the folder nor the program exists, so a return of 1 is no
  // proof that there is something to run.
  EXPECT_EQ(fs::path(codegen_state().product_exe_path), root / "build-release/corvael");
  // Now "build" is the one folder that exists, and it is taken instead of the absent
  // "build-release".
  fs::create_directories(root / "build");
  ASSERT_EQ(codegen_resolve_build_dir(), 1);
  EXPECT_EQ(fs::path(codegen_state().build_dir), root / "build");
  struct Case {
    const char* line;
    const char* exe;
  } cases[] = {{"tollivant  \t", "tollivant"}, {"../../bin/sh", "corvael"}, {"sub/prog", "corvael"}, {"..", "corvael"}};
  for (const Case& c : cases) {
    // Trailing blanks are trimmed from the line, then it must be a plain file name. Joined as it
    // stands, "../../bin/sh" would lead out of the build folder, so names with a separator and
    // ".." fall back to the descriptor's "corvael".
    write(root / "build/corvael_exe_name-corvael.txt", std::string(c.line) + "\n");
    // The output is captured only to keep the test log quiet; whether a message appears is not
    // checked.
    testing::internal::CaptureStderr();
    ASSERT_EQ(codegen_resolve_build_dir(), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fs::path(codegen_state().product_exe_path), root / "build" / c.exe) << c.line;
  }
  // A relative build folder from the variable is made absolute: a later chdir cannot move it.
  ScopedEnv env;
  env.set("TOLLIVANTTAMSEL_BUILD_DIR", "elsewhere");
  fs::create_directories(root / "elsewhere");
  // root/build still exists, so this also shows that the variable is preferred over the folders
  // found under the root.
  ASSERT_EQ(codegen_resolve_build_dir(), 1);
  EXPECT_EQ(fs::path(codegen_state().build_dir), root / "elsewhere");
}

TEST(CodegenSetup, GeneratedSourcesNeedTheGameAndABiosBackend) {
  InRoot t;
  const fs::path& root = t.root;
  // The new root has no generated sources yet, hence 1.
  EXPECT_EQ(codegen_sources_missing(nullptr), 1);
  {
    // Missing sources offer a generate without making it a step PLAY waits for: the interpreter
    // runs every guest address. Forcing still makes it one.
    for (bool forced : {false, true}) {
      ScopedEnv env;
      if (forced) env.set("TOLLIVANTTAMSEL_FORCE_SETUP", "1");
      else env.unset("TOLLIVANTTAMSEL_FORCE_SETUP");
      LauncherHostConfig cfg;
      const LauncherCodegenBlock* b = configure(&cfg);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->generate_offered, 1);
      EXPECT_EQ(b->setup_required, forced ? 1 : 0);
      EXPECT_EQ(b->play_requires_generate, forced ? 1 : 0);
    }
  }
  make_generated(root);
  EXPECT_EQ(codegen_sources_missing(nullptr), 0);
  // The file is still present but no longer contains the backend symbol, so the check has to read
  // the contents and not just look for the name.
  write(root / "generated/OpenBIOS_dispatch.c", "// the symbol is missing\n");
  EXPECT_EQ(codegen_sources_missing(nullptr), 1);
  // A second BIOS makes the set complete again while the OpenBIOS file stays broken: one whole
  // backend is enough. Its "full" file may be empty, and the symbol is found in the middle of a
  // line.
  write(root / "generated/SCPH1001_full.c", "");
  write(root / "generated/SCPH1001_dispatch.c", "x SCPH1001_psx_bios_backend y\n");
  EXPECT_EQ(codegen_sources_missing(nullptr), 0);
}

TEST(CodegenSetup, LoopWarningForStampsUpToSixHoursOld) {
  InRoot t;
  const fs::path& root = t.root;
  // A game without any BIOS backend is the state the warning describes, and this file name must
  // turn up in its text.
  write(root / "generated/TEST_001_dispatch.c", "// game only\n");
  // Returns whether a warning came for a stamp `age` seconds old (retried when the clock ticks
  // between writing and reading).
  auto warns = [&](long long age, std::string* text) {
    for (;;) {
      const time_t now = std::time(nullptr);
      write(root / ".corvael_last_generate", std::to_string((long long)now - age) + "\n");
      testing::internal::CaptureStderr();
      const char* m = codegen_generate_loop_message();
      testing::internal::GetCapturedStderr();
      // If the second changed during the attempt, the age seen by the check may be one higher than
      // intended: 21600 could be read as 21601 and lose its warning. Such a pass is thrown away
      // and repeated.
      if (std::time(nullptr) != now) continue;
      // The text is copied at once, since the returned pointer belongs to the function that made
      // it.
      if (m && text) *text = m;
      return m != nullptr;
    }
  };
  std::string text;
  // The limit itself still warns: 6 × 3600 = 21600 seconds. One second more, tested below, does
  // not.
  EXPECT_TRUE(warns(21600, &text));
  EXPECT_NE(text.find("cannot find the BIOS backends under corvael/generated/"), std::string::npos) << text;
  EXPECT_NE(text.find("generated/ contains: TEST_001_dispatch.c."), std::string::npos) << text;
  EXPECT_TRUE(warns(0, nullptr));
  EXPECT_FALSE(warns(21601, nullptr));
  EXPECT_FALSE(warns(-5, nullptr)) << "a stamp in the future";
  write(root / ".corvael_last_generate", "garbage\n");
  // A stamp that is not a number gives no warning instead of being read as some age.
  EXPECT_EQ(codegen_generate_loop_message(), nullptr);
}

// The disc set is the game's: it comes from the game.toml the player started with, never from
// the generator's own settings file, and its relative entries sit beside that game.toml.
TEST(CodegenSetup, DiscSetOfTheGamesOwnGameToml) {
  InTree t;
  const fs::path root = t.base / "proj";
  make_root(root);
  const fs::path game = t.base / "games/saga/game.toml";
  t.cd(t.base / "work");
  ScopedEnv env;
  // The working directory is not below the root, so the variable has to name it.
  env.set("TOLLIVANTTAMSEL_PROJECT_ROOT", root.string());
  // Rewrites game.toml, runs the whole setup again and returns the number of discs offered. The
  // path handed to the setup is separate from the file written, so a null or wrong path shows that
  // the file is not picked up by accident.
  auto discs = [&](const std::string& toml, const char* game_path) {
    write(game, toml);
    LauncherHostConfig cfg{};
    cfg.game_config_path = game_path;
    codegen_host_configure(&cfg, &kTestDescriptor);
    // The callback that remembers a set is offered exactly when there are at least two discs.
    EXPECT_EQ(cfg.codegen->write_disc_set != nullptr, codegen_state().disc_set_count > 1);
    return cfg.disc_set_count;
  };
  const std::string two = "[game]\nname = \"Saga\"\ndiscs = [\"one.cue\", \"two.cue\"]\n";
  EXPECT_EQ(discs(two, nullptr), 0) << "no game.toml: no disc set";
  EXPECT_EQ(discs(two, (t.base / "games/missing.toml").c_str()), 0);
  // The generator's settings are not the game's: a [game] table there counts for nothing.
  write(root / "test_game.toml", two);
  EXPECT_EQ(discs("[game]\nname = \"Saga\"\n", game.c_str()), 0);
  // A single disc is not a set and reports 0, not 1.
  EXPECT_EQ(discs("[game]\ndiscs = [\"one.cue\"]\n", game.c_str()), 0);
  EXPECT_EQ(discs("[other]\ndiscs = [\"a.cue\", \"b.cue\"]\n", game.c_str()), 0);
  // The array is made awkward on purpose: a comment before the table, a tab before the equals
  // sign, one entry per line with a comment after it, a trailing comma and another table behind
  // it.
  std::string nine = "# set\n[game]\n  discs\t= [\n";
  for (int i = 1; i <= 9; ++i) nine += "  \"d" + std::to_string(i) + ".cue\",  # disc\n";
  nine += "]\n[next]\n";
  // A set holds at most eight discs; the ninth entry is dropped and the others are kept.
  EXPECT_EQ(discs(nine, game.c_str()), 8);
  int n = 0;
  const DiscSetEntry* set = codegen_disc_set(&n);
  ASSERT_EQ(n, 8);
  EXPECT_EQ(set[0].number, 1);
  EXPECT_EQ(fs::path(set[0].path), game.parent_path() / "d1.cue") << "beside the game.toml, not under the root";
  EXPECT_EQ(fs::path(set[7].path), game.parent_path() / "d8.cue");
  // Absolute entries are taken as written. "C:/y.cue" counts as absolute too, although a POSIX
  // path library would call it relative and put it beside game.toml.
  EXPECT_EQ(discs("[game]\ndiscs = [\"/abs/x.cue\", \"C:/y.cue\"]\n", game.c_str()), 2);
  EXPECT_STREQ(codegen_disc_set(&n)[0].path, "/abs/x.cue");
  EXPECT_STREQ(codegen_disc_set(&n)[1].path, "C:/y.cue");
}

// With this repository's own descriptor and generator settings (tools/codegen.toml, which has no
// [game] table) the launcher offers the game's disc set and remembers it whole.
TEST(CodegenSetup, RealLayoutRemembersTheGamesDiscSet) {
  InTree t;
  const fs::path root = t.base / "proj";
  write(root / "corvael.sh", "");
  write(root / "tools/corvael_cli.py", "#!/usr/bin/env python3\n", true);
  // CORVAEL_CLI must be set by the test run; the real settings file is taken from the folder that
  // holds the tool.
  fs::copy_file(fs::path(std::getenv("CORVAEL_CLI")).parent_path() / "codegen.toml", root / "tools/codegen.toml");
  const fs::path game = t.base / "games/saga/game.toml";
  // The folder name with a space must come through reading and writing unchanged.
  write(game, "[game]\nname = \"Saga\"\ndiscs = [\"saga1.cue\", \"disc two/saga2.cue\"]\n");
  t.cd(t.base / "work");
  ScopedEnv env;
  env.set("TOLLIVANTTAMSEL_PROJECT_ROOT", root.string());
  LauncherHostConfig cfg{};
  cfg.game_config_path = game.c_str();
  codegen_host_configure(&cfg, &kCorvaelCodegenDescriptor);
  EXPECT_EQ(fs::path(codegen_state().config_path), root / "tools/codegen.toml") << "the generator keeps its settings";
  ASSERT_EQ(cfg.disc_set_count, 2);
  EXPECT_EQ(fs::path(cfg.disc_set[1].path), game.parent_path() / "disc two/saga2.cue");
  const LauncherCodegenBlock* b = cfg.codegen;
  ASSERT_NE(b->write_disc_set, nullptr);
  const std::string d1 = (game.parent_path() / "saga1.cue").string();
  const std::string d2 = (game.parent_path() / "disc two/saga2.cue").string();
  const char* chosen[] = {d1.c_str(), d2.c_str()};
  // The callback is called with the block's own user pointer. The null last argument passes no
  // BIOS choice.
  b->write_disc_set(b->user, chosen, 2, nullptr);
  for (const fs::path& dir : {root, t.base / "work"})
    EXPECT_EQ(corvael_test::read_text((dir / "disc.cfg").string()), d1 + "\n" + d2 + "\n") << dir;
}

TEST(CodegenSetup, RememberedChoicesGoToEveryFolderOfTheSet) {
  InTree t;
  const fs::path root = t.base / "proj";
  make_root(root);
  make_generated(root);
  fs::create_directories(root / "build-release");
  t.cd(t.base / "work");
  ScopedEnv env;
  env.set("TOLLIVANTTAMSEL_PROJECT_ROOT", root.string());
  LauncherHostConfig cfg;
  const LauncherCodegenBlock* b = configure(&cfg);
  ASSERT_NE(b->write_selection, nullptr);
  write(root / "bios/mine.bin", "x");
  // The disc path is absolute, the BIOS path relative. Both are written to the files as given;
  // only the staged BIOS path is resolved, and the file exists under the root, not under the
  // working directory.
  b->write_selection(b->user, "/discs/game.cue", "bios/mine.bin");
  for (const fs::path& dir : {root, t.base / "work", root / "build-release"}) {
    EXPECT_EQ(corvael_test::read_text((dir / "bios.cfg").string()), "bios/mine.bin\n") << dir;
    EXPECT_EQ(corvael_test::read_text((dir / "disc.cfg").string()), "/discs/game.cue\n") << dir;
  }
  EXPECT_EQ(fs::path(codegen_state().staged_bios_path), root / "bios/mine.bin") << "resolved against the root";
  // The built-in BIOS: every bios.cfg goes, and it counts as a choice.
  codegen_state().bios_choice_made = 0;
  b->write_selection(b->user, nullptr, "");
  // The flag was cleared just before the call, so the 1 comes from this choice and not from the
  // earlier one.
  EXPECT_EQ(codegen_state().bios_choice_made, 1);
  EXPECT_EQ(codegen_state().staged_bios_path[0], 0);
  for (const fs::path& dir : {root, t.base / "work", root / "build-release"}) EXPECT_FALSE(fs::exists(dir / "bios.cfg"));
  // A disc list keeps empty lines for missing discs.
  const char* discs[] = {"/a.cue", "", "/c.cue"};
  codegen_write_disc_set(nullptr, discs, 3, nullptr);
  // The missing disc is counted as well. The line position carries the disc number, so dropping
  // the gap would turn /c.cue into disc 2.
  EXPECT_EQ(codegen_state().recorded_disc_count, 3);
  EXPECT_EQ(corvael_test::read_text((root / "disc.cfg").string()), "/a.cue\n\n/c.cue\n");
}

TEST(CodegenSetup, PathHelpers) {
  char out[64];
  EXPECT_TRUE(path_join(out, sizeof out, "a/", "b"));
  EXPECT_STREQ(out, "a/b");
  EXPECT_TRUE(path_join(out, sizeof out, "a", "b"));
  EXPECT_STREQ(out, "a/b");
  // "abc/d" takes five characters plus the terminating zero, six bytes in all. With four the join
  // reports failure instead of passing off a cut path as good.
  EXPECT_FALSE(path_join(out, 4, "abc", "d"));
  struct Case {
    const char* in;
    const char* parent;
  } cases[] = {{"/a/b//", "/a"}, {"/a", "."}, {"a", "."}, {"a//b", "a"}, {"", "."}};
  // Trailing slashes go first: "/a/b//" is treated as "/a/b", whose parent is "/a". A doubled
  // separator is removed whole, so "a//b" gives "a" and not "a/".
  for (const Case& c : cases) {
    path_parent_dir(out, sizeof out, c.in);
    EXPECT_STREQ(out, c.parent) << c.in;
  }
}
