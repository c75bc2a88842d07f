// Content, BIOS and memory-card choices of the launcher model on real files: the size texts and
// verdicts, the host's disc probe over the demo disc, the whole-file digest, the disc set, the
// remembered-choice files (also when the writer dies before the rename), the BIOS picks through
// the host's real check, and blank and probed memory cards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/atomic_file.h"
#include "core/bios_backend.h"
#include "core/hash.h"
#include "host/bios_setup.h"
#include "host/cmdline.h"
#include "host/launcher_host.h"
#include "launcher/launcher_bios.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "spu_sio/memcard.h"
#include "launcher_fixture.h"
#include "support/host_program.h"

namespace fs = std::filesystem;

namespace {

using launcher_test::Cwd;
using launcher_test::host_config;

// Writes a file of the given size filled with one byte value, creating its parent folders first. A
// failed ASSERT here leaves only this helper; the calling test goes on with the failure recorded.
void put(const std::string& path, size_t size, uint8_t fill = 0) {
  fs::create_directories(fs::path(path).parent_path());
  std::vector<uint8_t> bytes(size, fill);
  ASSERT_TRUE(corvael_test::write_file(path, bytes.data(), bytes.size())) << path;
}

std::unique_ptr<LauncherModel> model_of(const LauncherHostConfig& cfg, const char* content = nullptr) {
  return launcher_test::model_of(cfg, nullptr, content);
}

// Writes two digits per byte, high half first, so 0x0A becomes "0a" and a digest always has 64
// characters.
std::string hex(const uint8_t d[32]) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    s += k[d[i] >> 4];
    s += k[d[i] & 15];
  }
  return s;
}

std::string text_of(const std::string& path) { return corvael_test::read_text(path); }

// ---- identification ------------------------------------------------------------------------------

TEST(LauncherContent, SizeTextsNamesAndVerdicts) {
  Cwd cwd;
  put(cwd.at("one.bin"), 1048576);
  put(cwd.at("empty.bin"), 0);
  LauncherHostConfig cfg = host_config();
  cfg.check_disc = nullptr;  // sizes and names only
  auto m = model_of(cfg);
  struct Case {
    const char* path;
    const char* name;
    const char* size;
  };
  const std::string one = cwd.at("one.bin"), empty = cwd.at("empty.bin"), missing = cwd.at("gone.cue");
  const std::string folder = cwd.at("folder") + "/";
  // 1048576 bytes are exactly 1 MB, and eight times as many bits make 8 Mbit. An empty file, a
  // missing file, a folder and no path at all share the "--" text.
  const Case cases[] = {{one.c_str(), "one.bin", "1.00 MB (8 Mbit)"},
                        {empty.c_str(), "empty.bin", "--"},
                        {missing.c_str(), "gone.cue", "--"},
                        {folder.c_str(), "", "--"},
                        {nullptr, "(none)", "--"}};
  char verdict[64];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is what follows the last slash, so a path that ends in one has an empty name.
    // "(none)" is kept for the null path.
    identify_content_file(m.get(), c.path);
    EXPECT_STREQ(m->content_file_name, c.name);
    EXPECT_STREQ(m->content_size_text, c.size);
    format_content_verdict(m.get(), verdict, sizeof verdict);
    // With the probe switched off no disc can be recognized, so the verdict depends only on
    // whether a path was given.
    EXPECT_STREQ(verdict, c.path ? "Disc not recognized" : "No Disc loaded");
  }
  // Outside paths are cut at 511 characters.
  const std::string long_path = "/" + std::string(700, 'p') + ".cue";
  // The path has 1 + 700 + 4 = 705 characters. Cutting it loses the extension and leaves the name
  // of a file that does not exist, so no size is shown either.
  identify_content_file(m.get(), long_path.c_str());
  EXPECT_EQ(std::strlen(m->content_path), 511u);
  EXPECT_STREQ(m->content_size_text, "--");
  identify_content_file(m.get(), nullptr);
  char report[256];
  const size_t length = format_content_report(m.get(), report, sizeof report);
  // The returned length does not include the terminating zero.
  EXPECT_EQ(length, std::strlen(report));
  EXPECT_STREQ(report, "Tollivant: No Disc loaded\nFile: (none)\n");
  // A buffer of size 0 has no room even for the terminating zero, so the reported length is 0.
  EXPECT_EQ(format_content_report(m.get(), report, 0), 0u);
}

TEST(LauncherContent, DemoDiscThroughTheHostProbe) {
  const char* cue = std::getenv("DEMO_DISC_CUE");
  ASSERT_TRUE(cue && fs::exists(cue)) << "the demo disc is built with the tests";
  Cwd cwd;
  // The path is handed over when the model is built, so the checks below cover the identification
  // done at start-up, without a separate call.
  auto m = model_of(host_config(), cue);
  EXPECT_TRUE(m->content_present);
  EXPECT_STREQ(m->content_path, cue);
  EXPECT_STREQ(m->content_file_name, "corvael-demo.cue");
  EXPECT_EQ(m->disc_info.disc_status, 1);
  EXPECT_TRUE(m->disc_info.disc_header_ok);
  EXPECT_NE(m->disc_info.disc_toc_ok, 0);
  EXPECT_STRNE(m->content_size_text, "--");
  // A disc the probe fails keeps its path and size; only the disc information says so.
  put(cwd.at("junk.bin"), 4096, 0x11);
  identify_content_file(m.get(), cwd.at("junk.bin").c_str());
  // A good disc reports status 1, a file the probe rejects 3.
  EXPECT_EQ(m->disc_info.disc_status, 3);
  // 4096 bytes are about 0.004 MB and 0.03 Mbit, which both round to zero. That differs from "--",
  // which means that there is no size to show.
  EXPECT_STREQ(m->content_size_text, "0.00 MB (0 Mbit)");
  identify_content_file(m.get(), cue);
  EXPECT_FALSE(model_content_accepted(m.get()));  // identification never verifies the contents
  // Play hands the chosen path over with the launch source.
  EXPECT_EQ(model_prepare_play_content(m.get()), 1);
  EXPECT_STREQ(m->settings.launch_source_path, cue);
  EXPECT_STREQ(model_selected_content_path(m.get()), cue);
}

TEST(LauncherContent, UnopenableContentFallsBackToTheRememberedFile) {
  Cwd cwd;
  put(cwd.at("discs/game.bin"), 4096);
  corvael_test::write_file(cwd.at("rom.cfg"), cwd.at("discs/missing.bin") + "\n");
  // The two remembered files disagree: the one in the working directory names a missing disc, the
  // one beside the program an existing one. The second also ends in CR LF, so the CR has to be
  // stripped or the path would not open.
  corvael_test::write_file((cwd.program_dir / "rom.cfg").string(), cwd.at("discs/game.bin") + "\r\n");
  LauncherHostConfig cfg = host_config();
  cfg.check_disc = nullptr;
  // The requested disc does not exist either. The choice therefore passes over nowhere.cue and
  // discs/missing.bin and ends at discs/game.bin.
  auto m = model_of(cfg, cwd.at("nowhere.cue").c_str());
  EXPECT_STREQ(m->content_path, cwd.at("discs/game.bin").c_str());
}

// ---- digest ------------------------------------------------------------------------------------

TEST(LauncherDigest, EmptyMissingAndMultiBlockFiles) {
  Cwd cwd;
  uint8_t d[32];
  put(cwd.at("empty"), 0);
  // An empty file is not an error: it returns 0 and has a digest of its own.
  ASSERT_EQ(file_digest(cwd.at("empty").c_str(), d), 0);
  EXPECT_EQ(hex(d), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  uint8_t untouched[32];
  // The buffer is filled with a known value to show that a failed call does not start writing a
  // digest into it.
  std::memset(untouched, 0x5A, sizeof untouched);
  EXPECT_EQ(file_digest(cwd.at("missing").c_str(), untouched), 1);
  EXPECT_EQ(untouched[0], 0x5A);
  // Three and a half blocks of 1 MiB: the same digest as the built-in one over the buffer.
  std::vector<uint8_t> big((7u << 20) / 2);
  // i * 31 alone repeats every 256 bytes and would make all blocks alike. The shifted term changes
  // every 8192 bytes and makes neighbouring 1 MiB blocks differ, so a block read twice or swapped
  // with its neighbour changes the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = (uint8_t)(i * 31 + (i >> 13));
  ASSERT_TRUE(corvael_test::write_file(cwd.at("big"), big.data(), big.size()));
  uint8_t want[32];
  sha256_digest(big.data(), big.size(), want);
  ASSERT_EQ(file_digest(cwd.at("big").c_str(), d), 0);
  EXPECT_EQ(hex(d), hex(want));
  // The results tell failures apart: 1 for a file that cannot be opened, 2 for one that fails
  // while being read.
  EXPECT_EQ(file_digest(cwd.dir.path().c_str(), d), 2);  // a folder opens but cannot be read
}

// ---- disc set ----------------------------------------------------------------------------------

TEST(LauncherDiscSet, SiblingsSelectionAndOverrides) {
  Cwd cwd;
  put(cwd.at("set/Game (Disc 1).cue"), 100);
  put(cwd.at("set/Game (Disc 2).cue"), 100);
  put(cwd.at("set/Game (Disc 12).cue"), 100);
  put(cwd.at("set/Game (Disc 22).cue"), 100);
  put(cwd.at("other/GAME (DISC 2).bin"), 100);
  put(cwd.at("other/unrelated.cue"), 100);
  const DiscSetEntry set[3] = {{1, nullptr, "discs/a.cue"}, {2, "Second", "discs/Game (Disc 2).cue"},
                               {3, nullptr, "discs/c.cue"}};
  LauncherHostConfig cfg = host_config();
  cfg.check_disc = nullptr;
  cfg.disc_set = set;
  cfg.disc_set_count = 3;
  auto m = model_of(cfg);
  ASSERT_EQ(model_disc_count(m.get()), 3);
  // A disc without a title of its own is labelled with its number. An index outside the set gives
  // an empty label, not null.
  EXPECT_STREQ(model_disc_label(m.get(), 0), "Disc 1");
  EXPECT_STREQ(model_disc_label(m.get(), 1), "Second");
  EXPECT_STREQ(model_disc_label(m.get(), 5), "");
  // The configured paths are relative and name files that are not in the working directory, so no
  // disc counts as present.
  EXPECT_EQ(model_present_disc_count(m.get()), 0);
  // The return value is the number of discs that were filled in. Without a chosen disc there is no
  // name to derive the others from.
  EXPECT_EQ(model_fill_sibling_discs(m.get()), 0);

  // "Disc 12" is not disc 1's token: nothing is derived from it.
  model_set_disc_path(m.get(), 0, cwd.at("set/Game (Disc 12).cue").c_str());
  // Replacing just the digit would turn "Disc 12" into "Disc 22", and that file exists in the
  // folder. The result 0 shows that the whole number must match.
  EXPECT_EQ(model_fill_sibling_discs(m.get()), 0);
  EXPECT_STREQ(model_disc_path(m.get(), 1), "discs/Game (Disc 2).cue");
  // "Disc 1" fills disc 2; disc 3 has no file of its own.
  model_set_disc_path(m.get(), 0, cwd.at("set/Game (Disc 1).cue").c_str());
  // The name for disc 2 is built from that of disc 1 and taken because the file exists. "Game
  // (Disc 3).cue" does not, so disc 3 keeps its configured path.
  EXPECT_EQ(model_fill_sibling_discs(m.get()), 1);
  EXPECT_STREQ(model_disc_path(m.get(), 1), cwd.at("set/Game (Disc 2).cue").c_str());
  EXPECT_STREQ(model_disc_path(m.get(), 2), "discs/c.cue");
  EXPECT_EQ(model_present_disc_count(m.get()), 2);
  EXPECT_STREQ(model_disc_file_name(m.get(), 1), "Game (Disc 2).cue");

  // A file that differs from disc 2 only in folder, case and extension selects disc 2.
  m->disc_path_override[1][0] = 0;
  // With its override cleared, disc 2 has its configured name "Game (Disc 2).cue" again. "GAME
  // (DISC 2).bin" matches that, so the disc is selected and no override is stored.
  identify_content_file(m.get(), cwd.at("other/GAME (DISC 2).bin").c_str());
  EXPECT_EQ(model_current_disc_index(m.get()), 1);
  EXPECT_STREQ(m->disc_path_override[1], "");
  // The setting holds the disc number from the set entry, which starts at 1 here, while the index
  // above starts at 0.
  EXPECT_EQ(m->settings.current_disc_number, 2);
  // Another name replaces the current disc.
  identify_content_file(m.get(), cwd.at("other/unrelated.cue").c_str());
  EXPECT_STREQ(m->disc_path_override[1], cwd.at("other/unrelated.cue").c_str());
  // An index beyond the set is pulled back to the last disc: 9 becomes 2 with three discs. Without
  // a model the answer is -1.
  m->selected_disc_index = 9;
  EXPECT_EQ(model_current_disc_index(m.get()), 2);
  EXPECT_EQ(model_current_disc_index(nullptr), -1);
}

// ---- remembered choices ------------------------------------------------------------------------

TEST(LauncherRemember, DiscSetLinesAndRemovals) {
  Cwd cwd;
  put(cwd.at("d1.cue"), 10);
  put(cwd.at("d3.cue"), 10);
  const std::string d1 = cwd.at("d1.cue"), d3 = cwd.at("d3.cue");
  const DiscSetEntry set[3] = {{1, nullptr, d1.c_str()}, {2, nullptr, ""}, {3, nullptr, d3.c_str()}};
  LauncherHostConfig cfg = host_config();
  cfg.check_disc = nullptr;
  cfg.disc_set = set;
  cfg.disc_set_count = 3;
  auto m = model_of(cfg, d1.c_str());
  // Start-up counts entries while their path is non-empty; the host's set itself has three discs,
  // the second without a path.
  ASSERT_EQ(m->disc_set_count, 1);
  // The count is raised by hand because start-up stops at the first empty path. This way the gap
  // in the middle is really written.
  m->disc_set_count = 3;
  remember_content_choices(m.get());
  for (const fs::path& dir : {fs::path(cwd.dir.path()), cwd.program_dir}) {
    EXPECT_EQ(text_of((dir / "rom.cfg").string()), d1 + "\n");
    // The empty middle line keeps disc 3 on the third line.
    EXPECT_EQ(text_of((dir / "disc.cfg").string()), d1 + "\n\n" + d3 + "\n");
    // An empty BIOS path means the built-in BIOS, which is remembered by having no file.
    EXPECT_FALSE(fs::exists(dir / "bios.cfg"));
  }
  char back[1024];
  ASSERT_TRUE(read_remembered_path("disc.cfg", back));
  // Reading a remembered path returns the first line only, here disc 1 of the set.
  EXPECT_STREQ(back, d1.c_str());

  // The host's own remember callback gets the same choices; a selected BIOS file is remembered
  // also by a build that carries only the built-in BIOS.
  struct Seen {
    int calls = 0;
    int count = 0;
    std::string paths, bios;
  };
  // The callback is stored as a plain function pointer, so its lambda cannot capture anything and
  // has to reach the record through static storage. The assignment below clears it, because a
  // static keeps its contents when the test is repeated in one process.
  static Seen seen;
  seen = Seen{};
  m->codegen_host_present = 1;
  m->codegen.write_disc_set = [](void*, const char* const* paths, int n, const char* bios) {
    ++seen.calls;
    seen.count = n;
    // The separator after each path makes an empty one visible: the missing second disc shows up
    // as "||".
    for (int i = 0; i < n; ++i) seen.paths += std::string(paths[i]) + "|";
    seen.bios = bios;
    return 1;
  };
  m->bios_required = 0;
  copy_text_bounded(m->bios_path, sizeof m->bios_path, "/bios/mine.bin");
  remember_content_choices(m.get());
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.count, 3);
  EXPECT_EQ(seen.paths, d1 + "||" + d3 + "|");
  // The BIOS path reaches the callback and the file alike, although bios_required is 0.
  EXPECT_EQ(seen.bios, "/bios/mine.bin");
  EXPECT_EQ(text_of(cwd.at("bios.cfg")), "/bios/mine.bin\n");
  m->codegen_host_present = 0;

  // No content and the built-in BIOS remove all three files everywhere.
  corvael_test::write_file(cwd.at("bios.cfg"), "/old/bios.bin\n");
  // Clearing the content, the disc count and the BIOS path leaves nothing to remember. Old files
  // must then be deleted, or the next start would read them back.
  identify_content_file(m.get(), nullptr);
  m->disc_set_count = 0;
  m->bios_path[0] = 0;
  remember_content_choices(m.get());
  for (const fs::path& dir : {fs::path(cwd.dir.path()), cwd.program_dir})
    for (const char* name : {"rom.cfg", "disc.cfg", "bios.cfg"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
  // With the file gone from both folders, the read reports failure instead of an empty path.
  EXPECT_FALSE(read_remembered_path("rom.cfg", back));
}

TEST(LauncherRemember, KillBeforeRenameLeavesTheOldFileWhole) {
  Cwd cwd;
  write_path_line_file(cwd.dir.path().c_str(), "rom.cfg", "/games/old.cue");
  ASSERT_EQ(text_of(cwd.at("rom.cfg")), "/games/old.cue\n");
  // The kill has to hit a separate process, or it would end the test program itself.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The hook is set in the child's copy of memory, so the parent's writes are not affected. It
    // fires when the new text is written but not yet renamed into place.
    atomic_write_before_rename = [](const char*) { ::raise(SIGKILL); };
    write_path_line_file(nullptr, "rom.cfg", "/games/new-and-much-longer-name.cue");
    // Reached only if the hook never ran. The child then ends normally and the WIFSIGNALED check
    // in the parent fails, so the test cannot pass without the kill. _exit also skips exit
    // handlers and destructors that belong to the parent.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  // Writing straight into the old file would leave the longer new name, or a part of it, behind.
  EXPECT_EQ(text_of(cwd.at("rom.cfg")), "/games/old.cue\n");
}

// ---- BIOS --------------------------------------------------------------------------------------

std::vector<uint8_t> bios_image(uint8_t seed) {
  // 524288 bytes is the one size the BIOS check accepts.
  std::vector<uint8_t> v(524288);
  // The seed shifts every byte, so images made with seeds 7 and 9 differ throughout.
  for (size_t i = 0; i < v.size(); ++i) v[i] = (uint8_t)(i * 7 + seed);
  return v;
}

// Writes a script and makes it executable; without the execute bit it could not be started as a
// program.
void exec_file(const fs::path& f, const std::string& text) {
  fs::create_directories(f.parent_path());
  corvael_test::write_file(f.string(), text);
  ::chmod(f.c_str(), 0755);
}

TEST(LauncherBios, PicksAreAppliedOfferedOrRefused) {
  Cwd cwd;
  corvael_test::RegisteredProgram host(cwd.program_dir);  // the host's check looks here
  const fs::path tc = cwd.program_dir / "overlay_toolchain";
  // This "python3" is a shell script that passes its arguments to /bin/sh. The .py file below
  // therefore holds shell text, and running it ends with status 2.
  exec_file(tc / "python/bin/python3", "#!/bin/sh\nexec /bin/sh \"$@\"\n");
  exec_file(tc / "bios_module_build.py", "exit 2\n");
  corvael_test::write_file((tc / "corvael-bios").string(), "");
  fs::create_directories(tc / "tcc");
  corvael_test::write_file((tc / "tcc/tcc").string(), "");
  std::vector<uint8_t> retail = bios_image(7);
  // The generated image is adjusted until its CRC equals the reference value, so it passes as the
  // retail BIOS without a real one in the test data.
  corvael_test::forge_crc32(retail, kReferenceBiosCrc);
  const std::string retail_path = (cwd.program_dir / "bios/SCPH1001.BIN").string();
  fs::create_directories(cwd.program_dir / "bios");
  ASSERT_TRUE(corvael_test::write_file(retail_path, retail.data(), retail.size()));
  const std::vector<uint8_t> user = bios_image(9);
  ASSERT_TRUE(corvael_test::write_file(cwd.at("mine.bin"), user.data(), user.size()));
  put(cwd.at("short.bin"), 1000);

  LauncherHostConfig cfg = host_config();
  cfg.check_disc = nullptr;
  // Set before the model is built, since the model takes its settings from this config.
  cfg.compiled_bios_present = 1;  // the judgement asks the host
  auto m = model_of(cfg);
  EXPECT_STREQ(m->bios_path, "");

  // Usable: applied, resolved to an absolute path, remembered.
  const std::string mine = fs::canonical(cwd.at("mine.bin")).string();
  // The pick is a relative name. The absolute path is stored, so the remembered choice still works
  // when the program is started from another folder.
  model_set_bios_file(m.get(), "mine.bin");
  EXPECT_STREQ(m->bios_path, mine.c_str());
  EXPECT_STREQ(m->settings.bios_path, mine.c_str());
  EXPECT_TRUE(m->bios_ok);
  // An unknown checksum is noted but does not refuse the image: the size is right, so bios_ok and
  // the mismatch flag are both set.
  EXPECT_TRUE(m->bios_crc_mismatch);
  EXPECT_EQ(text_of(cwd.at("bios.cfg")), mine + "\n");
  EXPECT_EQ(text_of((cwd.program_dir / "bios.cfg").string()), mine + "\n");
  // Picking the same file again by another name changes nothing, not even the status text.
  copy_text_bounded(m->bios_status_text, sizeof m->bios_status_text, "kept");
  // "./mine.bin" resolves to the selected path. Handling the pick again would replace the marker
  // text "kept".
  model_set_bios_file(m.get(), (cwd.at(".") + "/mine.bin").c_str());
  EXPECT_STREQ(m->bios_status_text, "kept");

  // Unusable: refused with the host's sentence, the selection unchanged.
  model_set_bios_file(m.get(), cwd.at("short.bin").c_str());
  // The refused file never becomes the selection, not even for a moment that the remembered file
  // could pick up: the earlier image stays in place.
  EXPECT_STREQ(m->bios_path, mine.c_str());
  EXPECT_TRUE(m->bios_rejected);
  EXPECT_STREQ(m->bios_status_text, "BIOS must be exactly 524288 bytes (got 1000). Use SCPH1001.BIN.");

  // Preparable: the "Switch BIOS?" offer, selection unchanged until answered.
  model_set_bios_file(m.get(), retail_path.c_str());
  EXPECT_TRUE(m->bios_offer_open);
  // The offered image is held apart from the selection until the user answers; dismissing the
  // offer clears it.
  EXPECT_STREQ(m->bios_offer_path, retail_path.c_str());
  EXPECT_STREQ(m->bios_path, mine.c_str());
  EXPECT_NE(std::strstr(m->bios_status_text, "Prepare it once"), nullptr);
  model_dismiss_bios_offer(m.get());
  EXPECT_FALSE(m->bios_offer_open);
  EXPECT_STREQ(m->bios_offer_path, "");

  // The built-in BIOS is always applied and removes "bios.cfg".
  model_play_prompt_use_builtin_bios(m.get());
  EXPECT_STREQ(m->bios_path, "");
  // The file has to go, or the next start would return to the image remembered before.
  EXPECT_FALSE(fs::exists(cwd.at("bios.cfg")));
  EXPECT_FALSE(model_bios_blocks_play(m.get()));
}

// A check that refuses with a nonzero result but leaves the whole status zeroed, so it gives
// neither a reason nor an offer to prepare the image. The model has to supply its own sentence.
int quiet_refusal(const char*, BiosStatus* st) {
  std::memset(st, 0, sizeof *st);
  return 1;
}

TEST(LauncherBios, SilentRefusalAndWizardAdoption) {
  Cwd cwd;
  put(cwd.at("a.bin"), 10);
  put(cwd.at("b.bin"), 10);
  LauncherHostConfig cfg = host_config();
  cfg.check_disc = nullptr;
  cfg.check_bios = quiet_refusal;
  cfg.compiled_bios_present = 1;
  auto m = model_of(cfg);
  model_set_bios_file(m.get(), cwd.at("a.bin").c_str());
  EXPECT_STREQ(m->bios_status_text, "That file is not a usable BIOS.");
  EXPECT_TRUE(m->bios_rejected);
  EXPECT_STREQ(m->bios_path, "");

  // With the setup wizard open, preparable images are adopted at once; the selection from before
  // the first one is kept.
  m->check_bios = [](const char*, BiosStatus* st) {
    std::memset(st, 0, sizeof *st);
    st->action_available = 1;
    return 1;
  };
  m->show_setup_wizard = 1;
  model_set_bios_file(m.get(), cwd.at("a.bin").c_str());
  model_set_bios_file(m.get(), cwd.at("b.bin").c_str());
  EXPECT_STREQ(m->bios_path, fs::canonical(cwd.at("b.bin")).c_str());
  EXPECT_TRUE(m->bios_previous_saved);
  // The saved selection is the empty one from before a.bin. Saving again at the second pick would
  // put a.bin here, and going back would no longer reach the original choice.
  EXPECT_STREQ(m->bios_previous_path, "");
  EXPECT_FALSE(m->bios_offer_open);
  EXPECT_STREQ(m->bios_status_text,
               "This retail BIOS is not compiled into the current build. Generate & rebuild to add it (or use the "
               "built-in BIOS).");
}

// ---- memory cards ------------------------------------------------------------------------------

TEST(LauncherCards, BlankCardProbeAndMissingCard) {
  Cwd cwd;
  auto m = model_of(host_config());
  const std::string card = cwd.at("cards/new.mcd");
  fs::create_directories(cwd.at("cards"));
  model_create_card(m.get(), 1, card.c_str());
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(corvael_test::read_file(card, bytes));
  ASSERT_EQ(bytes.size(), 131072u);
  std::vector<uint8_t> blank(kCardSize);
  card_format_blank(blank.data());
  // The file must equal the output of the in-memory formatter byte for byte, so both ways of
  // making a blank card agree.
  EXPECT_EQ(bytes, blank);
  EXPECT_STREQ(m->settings.card_path[1], card.c_str());
  // Empty and formatted are separate facts: a new card is formatted but has no block in use.
  EXPECT_TRUE(m->card_slot_empty[1]);
  EXPECT_TRUE(m->card_info_valid[1]);
  EXPECT_TRUE(m->card_formatted[1]);
  EXPECT_EQ(model_card_block_mask(m.get(), 1, 0.0f), 0);

  // Blocks 1 and 3 in use (state nibble 5).
  bytes[1 * 128] = 0x51;
  // Directory entries are 128 bytes long, so block 3 starts at byte 384. Only the high half of the
  // state byte decides: 0x51 and 0x52 both count as in use.
  bytes[3 * 128] = 0x52;
  ASSERT_TRUE(corvael_test::write_file(cwd.at("used.mcd"), bytes.data(), bytes.size()));
  model_set_card_path(m.get(), 0, cwd.at("used.mcd").c_str());
  // Block n sets bit n - 1: block 1 gives 0x1 and block 3 gives 0x4, together 0x5.
  EXPECT_EQ(model_card_block_mask(m.get(), 0, 0.0f), 0x5);
  EXPECT_FALSE(m->card_slot_empty[0]);

  // A missing card reads as no card: valid, mask 0; an empty path leaves the slot unread.
  model_set_card_path(m.get(), 0, cwd.at("missing.mcd").c_str());
  EXPECT_TRUE(m->card_info_valid[0]);
  EXPECT_FALSE(m->card_formatted[0]);
  EXPECT_EQ(model_card_block_mask(m.get(), 0, 0.0f), 0);
  model_set_card_path(m.get(), 0, nullptr);
  EXPECT_FALSE(m->card_info_valid[0]);
  // The slots are 0 and 1. Calls with slot 2 must do no harm, and its mask reads as 0.
  model_set_card_path(m.get(), 2, card.c_str());
  model_toggle_card_slot(m.get(), 2);
  EXPECT_EQ(model_card_block_mask(m.get(), 2, 0.0f), 0);
  // Any nonzero value counts as on, so toggling 5 gives 0. Flipping the lowest bit would give 4
  // and leave the slot on.
  m->settings.card_slot_enabled[0] = 5;
  model_toggle_card_slot(m.get(), 0);
  EXPECT_EQ(m->settings.card_slot_enabled[0], 0);

  // A card that cannot be created leaves the slot as it was.
  model_create_card(m.get(), 1, cwd.at("no/such/dir/x.mcd").c_str());
  // The path is stored only after the card was created, so the slot still names the card made
  // earlier.
  EXPECT_STREQ(m->settings.card_path[1], card.c_str());
  EXPECT_EQ(create_blank_memcard(""), -1);
}

TEST(LauncherCards, KillBeforeRenameLeavesTheOldCardWhole) {
  Cwd cwd;
  const std::string card = cwd.at("old.mcd");
  // The filler differs from a blank card, so even a partly replaced file would fail the comparison
  // at the end.
  std::vector<uint8_t> old(kCardSize, 0x33);
  ASSERT_TRUE(corvael_test::write_file(card, old.data(), old.size()));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As with the remembered files, the hook is set in the child only and kills it once the new
    // card is written but before it takes the old one's place.
    card_save_before_publish = [](const char*) { ::raise(SIGKILL); };
    create_blank_memcard(card.c_str());
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Proves that the child died at the hook; a normal end through _exit would mean the save never
  // got that far.
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<uint8_t> now;
  ASSERT_TRUE(corvael_test::read_file(card, now));
  EXPECT_EQ(now, old);
}

}  // namespace
