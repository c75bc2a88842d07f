// Disc selection and its notices, and the launcher's check report, on real images: a one-track
// raw cue/bin built by mkdisc (boot serial TEST-12345), its 2048-byte ISO, and a CHD.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/game_config.h"
#include "lobby/lobby_client.h"
#include "netplay/handoff_json.h"
#include "setup/disc_setup.h"
#include "tests/setup/setup_test_util.h"

namespace fs = std::filesystem;
using setup_test::fixture;
using setup_test::ProgramHere;

namespace {

// Drives disc selection with stderr captured, so a case can compare both the path returned and the
// notice printed, and compares the fields that the launcher's check fills in for similar images.
// Selection tries the --disc option first, then the configured path, then the first line of
// disc.cfg beside the program; a refused --disc ends it, while a refused configured path falls
// through to disc.cfg. Both entry points depend on the global state set by disc_setup_configure,
// so the fixtures clear it after each test. The last test starts the built program in a temporary
// folder and reads the same decisions from its output.
struct Selection {
  std::string result;
  std::string err;
};

// Passes a null disc_option for "no --disc given". The capture must be ended on every call,
// because GoogleTest allows only one stderr capture at a time; reading the captured text is what
// ends it, so nothing may return between the two calls.
Selection select(const std::string& configured, const char* disc_option, const std::string& serial,
                 const std::string& program) {
  testing::internal::CaptureStderr();
  Selection s;
  s.result = select_disc_image(configured, disc_option, serial, program.c_str());
  s.err = testing::internal::GetCapturedStderr();
  return s;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// GoogleTest builds a new fixture object for each test, so a disc.cfg or image written by one test
// is not found by the next. The configuration is global and outlives the object, which is why it
// is cleared on both sides of a test.
class DiscSelection : public testing::Test {
 protected:
  void SetUp() override { disc_setup_configure(nullptr); }
  void TearDown() override { disc_setup_configure(nullptr); }
  ProgramHere here;
  const std::string cue = fixture("disc.cue");
  // Writes the text exactly as given, line ending included, since several tests depend on how the
  // end of the line is treated.
  void remember(const std::string& line) { corvael_test::write_file(here.dir.file("disc.cfg"), line); }
};

// The configured path and disc.cfg both name a good image here, so an empty result shows that
// neither is used as a fallback once --disc has been refused.
TEST_F(DiscSelection, MissingDiscOptionEndsTheSelectionEvenWithAGoodDiscCfg) {
  remember(cue + "\n");
  const std::string gone = here.dir.file("gone.cue");
  const Selection s = select(cue, gone.c_str(), "TEST-12345", here.program);
  EXPECT_EQ(s.result, "");
  EXPECT_TRUE(has(s.err, "Disc Image Not Found: ")) << s.err;
  EXPECT_TRUE(has(s.err, "\n\nSelected path:\n" + gone + "\n")) << s.err;
  EXPECT_FALSE(has(s.err, "corvael: headless")) << "no prompt after a refused --disc";
}

// Images nothing could boot from are refused with one notice that names the problem and the path
// (never a warning followed by a run on an empty drive).
TEST_F(DiscSelection, UnbootableImagesAreRefusedWithOneNotice) {
  const std::string bin = fixture("disc.bin");
  const uintmax_t full = fs::file_size(bin);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(corvael_test::read_file(bin, bytes));
  // Removing one whole sector keeps the size a multiple of 2352, so the image can be refused only
  // by comparing its size with the span its file system declares.
  bytes.resize(bytes.size() - 2352);  // the last sector lost
  corvael_test::write_file(here.dir.file("cut.bin"), bytes.data(), bytes.size());
  corvael_test::write_file(here.dir.file("notes.iso"), std::string("just some text\n"));
  // lost.bin is never created, so the cue sheet itself is readable and the missing data file is
  // the problem reported.
  corvael_test::write_file(here.dir.file("lost.cue"), std::string("FILE \"lost.bin\" BINARY\n  TRACK 01 MODE2/2352\n"
                                                                   "    INDEX 01 00:00:00\n"));
  // Expected sizes are computed from the real fixtures, so most of them follow a rebuilt image.
  // The half.bin text is the exception: sector 16 ends at 17 x 2352 = 39984 bytes, so half the
  // fixture must stay below that. An image of 34 sectors would give exactly 39984 and no longer
  // match "fewer than".
  struct Case {
    std::string file, title, problem;
  } cases[] = {
      {"lost.cue", "Disc Image Not Found: ", "references files that are not next to it: \"lost.bin\"."},
      {"cut.bin", "Disc Image Unusable: ",
       "is cut short: it holds " + std::to_string(full - 2352) + " bytes, but its file system spans "},
      {"notes.iso", "Disc Image Unusable: ", "This file is not a PlayStation disc image. No ISO9660 CD001 header"},
      {"half.bin", "Disc Image Unusable: ",
       "is cut short: it holds " + std::to_string(full / 2) + " bytes, fewer than the 39984 up to the end of sector 16"},
      {"random.chd", "Disc Image Not Found: ",
       "Could not open or decode the CHD disc image: the CHD library says: "},
      // A CHD whose last bytes (the end of its hunk map) were lost: its header gives the size it needs.
      {"cut.chd", "Disc Image Not Found: ",
       "Could not open or decode the CHD disc image: the file is cut short: it holds 1180 bytes, where its header "
       "needs at least " + std::to_string(fs::file_size(setup_test::env("SETUP_CHD")))},
  };
  // Only the first 1180 bytes are written out below, so the source CHD must be longer than that,
  // both to keep the read inside the buffer and to make the copy really cut short.
  std::vector<uint8_t> chd;
  ASSERT_TRUE(corvael_test::read_file(setup_test::env("SETUP_CHD"), chd));
  corvael_test::write_file(here.dir.file("cut.chd"), chd.data(), 1180);
  // Shrinks the same buffer again, so cut.bin has to be on disk before this point.
  bytes.resize(full / 2);
  corvael_test::write_file(here.dir.file("half.bin"), bytes.data(), bytes.size());
  corvael_test::write_file(here.dir.file("random.chd"), std::string(4096, '\x5A'));
  for (const Case& c : cases) {
    const std::string path = here.dir.file(c.file);
    const Selection s = select("", path.c_str(), "", here.program);
    EXPECT_EQ(s.result, "") << c.file;
    // For these two files the message opens with the quoted path straight after the title. For the
    // others only the title is checked at that place, and their own wording is covered by
    // c.problem.
    const bool named = c.file == "cut.bin" || c.file == "half.bin";
    EXPECT_TRUE(has(s.err, c.title + (named ? "The disc image \"" + path + "\" " : std::string())))
        << s.err;
    EXPECT_TRUE(has(s.err, c.problem)) << s.err;
    EXPECT_TRUE(has(s.err, "Selected path:\n" + path + "\n")) << s.err;
    EXPECT_FALSE(has(s.err, "Warning")) << s.err;
    DiscCheckReport r;
    // A return of 1 means the report was filled in, not that the disc is good; the verdict carries
    // the outcome.
    ASSERT_EQ(check_launcher_disc(path.c_str(), &r), 1);
    EXPECT_EQ(r.verdict, kDiscFailed) << c.file;
    EXPECT_NE(r.toc_detail[0], 0) << c.file << ": the launcher says why";
  }
}

// The folder's name ends in .cue, so the extension alone must not be enough to accept it. Unlike a
// refused --disc, the notice is followed by a successful fallback, and the carriage return in
// disc.cfg must not become part of the path.
TEST_F(DiscSelection, ConfiguredFolderIsRefusedThenDiscCfgIsUsed) {
  fs::create_directories(here.dir.file("folder.cue"));
  remember(cue + "\r\n");
  const Selection s = select(here.dir.file("folder.cue"), nullptr, "TEST-12345", here.program);
  EXPECT_TRUE(has(s.err, "Disc Image Not Found: ")) << s.err;
  EXPECT_TRUE(has(s.err, "Selected path:\n" + here.dir.file("folder.cue"))) << s.err;
  EXPECT_EQ(s.result, cue);
}

// Two steps are checked together: "disc.bin" is resolved against the folder holding disc.cfg, then
// replaced by the cue sheet that describes it. Both files are copied because the cue needs its
// data file next to it.
TEST_F(DiscSelection, RelativeDiscCfgAndDataFileResolveToTheCueBesideIt) {
  fs::copy_file(fixture("disc.cue"), here.dir.file("disc.cue"));
  fs::copy_file(fixture("disc.bin"), here.dir.file("disc.bin"));
  remember("disc.bin\n");
  const Selection s = select("", nullptr, "TEST-12345", here.program);
  EXPECT_EQ(s.result, here.dir.file("disc.cue")) << s.err;
  EXPECT_EQ(s.err, "");
}

// Only the first line counts: in "\nsecond.cue\n" it is blank, so the name on the second line is
// ignored. The empty --disc string in the loop acts like no option at all, where a non-empty
// missing path would have been refused.
TEST_F(DiscSelection, EmptyOrBlankDiscCfgCountsAsAbsent) {
  for (const char* line : {"\r\n", "\n", "", "\nsecond.cue\n"}) {
    remember(line);
    const Selection s = select("", "", "TEST-12345", here.program);
    EXPECT_EQ(s.result, "") << "disc.cfg \"" << line << "\"";
    EXPECT_EQ(s.err,
              "corvael: headless — cannot prompt for 'Select Corvael disc image (.cue / .bin / .img / .iso / .car / "
              ".chd)'.\n  Supply it on the command line:  --disc <path>   (or set it in game.toml).\n");
  }
  // With a window the hint names the whole command (there is no picker; no message box either).
  g_host_flags.headless = false;
  // The prompt takes the game's name from this global, so it is put back straight after the call,
  // before other tests can print it.
  app_display_name = "Halden";
  const Selection s = select("", nullptr, "TEST-12345", here.program);
  app_display_name = "Corvael";
  EXPECT_EQ(s.err,
            "corvael: no graphical file picker on this platform — 'Select Halden disc image (.cue / .bin / .img / .iso "
            "/ .car / .chd)'\n  must be supplied on the command line:  --disc <path>\n  Example:  ./<game-exe> --game "
            "game.toml --bios /path/to/SCPH1001.BIN --disc /path/to/game.cue\n  (or set the path in game.toml). See "
            "the game's README, \"Building From Source\".\n");
}

// A configured path that does not exist gets one plain line on stderr, not the titled notice that
// an existing but unusable path such as a folder gets.
TEST_F(DiscSelection, MissingConfiguredPathIsNamedThenDiscCfgIsUsed) {
  remember(cue + "\n");
  const Selection s = select(here.dir.file("nowhere.cue"), nullptr, "TEST-12345", here.program);
  EXPECT_EQ(s.result, cue);
  EXPECT_EQ(s.err, "corvael: the disc named in game.toml or settings.toml does not exist: " +
                       here.dir.file("nowhere.cue") + "\n");
}

// At selection a serial mismatch is only a warning and the path is still returned. The expected ID
// is given in lower case to show that the notice prints it in upper case.
TEST_F(DiscSelection, WrongSerialWarnsWithTheUpperCaseIdAndIsStillUsed) {
  const Selection s = select(cue, nullptr, "slus-00001", here.program);
  EXPECT_EQ(s.result, cue);
  EXPECT_TRUE(has(s.err,
                  "Disc Image Warning: The disc header is readable, but it does not contain the expected game ID "
                  "SLUS-00001 in the early disc metadata.\n\nThis may be the wrong game or a corrupt image. The "
                  "runtime will try to run it anyway.\n\nSelected path:\n" +
                      cue + "\n"))
      << s.err;
  // The right serial: no word at all.
  EXPECT_EQ(select(cue, nullptr, "TEST-12345", here.program).err, "");
}

// discs and disc_serials are matched by position, and a disc is looked up by extension alone,
// ignoring case: /x/other.CUE matches a.cue at index 0 and gets SLUS-00001. An empty entry (.iso)
// or an extension not listed (.chd) gives no expected serial, and the game's own ID is not used in
// its place.
TEST_F(DiscSelection, PerDiscSerialsKeyOnTheExtension) {
  GameConfig g;
  g.id = "TEST-12345";
  g.discs = {"a.cue", "b.iso"};
  g.disc_serials = {"SLUS-00001", ""};
  disc_setup_configure(&g);
  EXPECT_EQ(expected_disc_serial("/x/other.CUE", "TEST-12345"), "SLUS-00001");
  EXPECT_EQ(expected_disc_serial("/x/other.iso", "TEST-12345"), "");
  EXPECT_EQ(expected_disc_serial("/x/other.chd", "TEST-12345"), "");
  // A CHD has no expected serial: no warning, and the report carries the serial it read.
  const std::string chd = setup_test::env("SETUP_CHD");
  const Selection s = select("", chd.c_str(), "TEST-12345", here.program);
  EXPECT_EQ(s.result, chd);
  EXPECT_EQ(s.err, "");
  DiscCheckReport r;
  ASSERT_EQ(check_launcher_disc(chd.c_str(), &r), 1);
  EXPECT_STREQ(r.serial, "TEST-12345");
  EXPECT_EQ(r.verdict, kDiscVerified);
  // The cue expects another serial: refused by the report, warned at selection.
  ASSERT_EQ(check_launcher_disc(cue.c_str(), &r), 1);
  EXPECT_EQ(r.verdict, kDiscFailed);
  EXPECT_STREQ(r.toc_detail, "The disc's game ID is TEST-12345; game.toml expects SLUS-00001.");
  // The serial passed in equals the one on the disc, yet the warning names SLUS-00001, so the
  // per-disc entry takes precedence over the argument.
  EXPECT_TRUE(has(select("", cue.c_str(), "TEST-12345", here.program).err, "game ID SLUS-00001 "));
}

// Besides the configuration, a check can leave a disc fingerprint with the lobby, so that is reset
// too.
class LauncherReport : public testing::Test {
 protected:
  void TearDown() override {
    disc_setup_configure(nullptr);
    lobby_handoff_reset();
  }
  ProgramHere here;
  const std::string cue = fixture("disc.cue");
};

// Without a second player the TOC is not examined: toc_ok stays 1 because nothing failed, while
// the track count is 0 and the fingerprint empty. Code that needs a TOC that was really checked
// must therefore ask launcher_disc_toc_verified, which is false here.
TEST_F(LauncherReport, OnePlayerGameVerifiedWithoutTocChecks) {
  GameConfig g;
  g.id = "TEST-12345";
  disc_setup_configure(&g);
  DiscCheckReport r;
  ASSERT_EQ(check_launcher_disc(cue.c_str(), &r), 1);
  EXPECT_STREQ(r.serial, "TEST-12345");
  EXPECT_STREQ(r.region, "");
  EXPECT_EQ(r.iso_header, 1u);
  EXPECT_EQ(r.verdict, kDiscVerified);
  EXPECT_EQ(r.track_count, 0u);
  EXPECT_EQ(r.toc_ok, 1u);
  EXPECT_STREQ(r.toc_fingerprint, "");
  EXPECT_STREQ(r.toc_detail, "");
  EXPECT_EQ(launcher_checked_disc(), cue);
  EXPECT_EQ(launcher_disc_toc_fingerprint(), "");
  EXPECT_FALSE(launcher_disc_toc_verified());
}

// The outcomes are ranked: a wrong CRC alone gives warnings, a wrong serial gives failure.
// disc_crc counts only with has_disc_crc set.
TEST_F(LauncherReport, CrcMismatchWarnsAndFailuresAreThree) {
  GameConfig g;
  g.id = "TEST-12345";
  g.has_disc_crc = true;
  g.disc_crc = 0x12345678;
  disc_setup_configure(&g);
  DiscCheckReport r;
  ASSERT_EQ(check_launcher_disc(cue.c_str(), &r), 1);
  EXPECT_EQ(r.verdict, kDiscWarnings);
  // The serial is wrong as well: that fails before the CRC is looked at.
  g.id = "SLUS-00001";
  disc_setup_configure(&g);
  ASSERT_EQ(check_launcher_disc(cue.c_str(), &r), 1);
  EXPECT_EQ(r.verdict, kDiscFailed);
  EXPECT_STREQ(r.serial, "TEST-12345") << "the serial read from the disc";
  // Not an image at all; a missing file.
  const std::string gone = here.dir.file("gone.cue");
  ASSERT_EQ(check_launcher_disc(gone.c_str(), &r), 1);
  EXPECT_EQ(r.verdict, kDiscFailed);
  EXPECT_STREQ(r.serial, "SLUS-00001") << "the expected serial when none was read";
  // A null or empty path, or no report to fill, returns 0, unlike the missing file above, which
  // returns 1 with a failed verdict.
  EXPECT_EQ(check_launcher_disc(nullptr, &r), 0);
  EXPECT_EQ(check_launcher_disc("", &r), 0);
  EXPECT_EQ(check_launcher_disc(cue.c_str(), nullptr), 0);
}

// Two players turn the TOC checks on. With no required fingerprint configured, a readable TOC is
// enough to count as verified.
TEST_F(LauncherReport, NetplayGameReportsTheTocAndHandsItToTheLobby) {
  GameConfig g;
  g.id = "TEST-12345";
  g.players = 2;
  disc_setup_configure(&g);
  DiscCheckReport r;
  ASSERT_EQ(check_launcher_disc(cue.c_str(), &r), 1);
  EXPECT_EQ(r.verdict, kDiscVerified);
  EXPECT_EQ(r.toc_ok, 1u);
  EXPECT_EQ(r.track_count, 1u);
  // Copied out because r is overwritten by the later checks, which compare against this first
  // value.
  const std::string fp = r.toc_fingerprint;
  ASSERT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(lobby_disc_fp(), fp);
  EXPECT_TRUE(launcher_disc_toc_verified());

  // A required fingerprint for .cue images (upper case in game.toml) that this disc has not.
  std::string other(64, 'A');
  g.discs = {"x.cue"};
  // Paired by position with discs, so this applies to any .cue image. It is lowered to 64 'a'
  // characters before comparison, as computed fingerprints are lower-case hex.
  g.required_disc_fps = {other};
  disc_setup_configure(&g);
  EXPECT_EQ(netplay_disc_requirements("/a/b.cue").required_disc_fp, std::string(64, 'a'));
  ASSERT_EQ(check_launcher_disc(cue.c_str(), &r), 1);
  EXPECT_EQ(r.toc_ok, 0u);
  // A TOC mismatch lowers the verdict only to warnings, and the disc's own fingerprint is still
  // reported.
  EXPECT_EQ(r.verdict, kDiscWarnings);
  EXPECT_STREQ(r.toc_detail, "Disc TOC fingerprint does not match this build's required dump.");
  EXPECT_EQ(std::string(r.toc_fingerprint), fp);
  EXPECT_FALSE(launcher_disc_toc_verified());
  // The same requirement for this disc's own fingerprint holds.
  g.required_disc_fps = {fp};
  disc_setup_configure(&g);
  ASSERT_EQ(check_launcher_disc(cue.c_str(), &r), 1);
  EXPECT_EQ(r.verdict, kDiscVerified);
}

}  // namespace

namespace {

// The built program: a game without any disc ends the start; the disc remembered in disc.cfg
// beside the program is the one that runs, and its boot EXE is the game-text reference.
TEST(DiscSelectionProgram, NoDiscEndsTheStartAndDiscCfgIsRead) {
  corvael_test::TempDir t;
  const std::string program = t.file("corvael");
  // The program is started through a link in the temporary folder, so the disc.cfg written beside
  // the link is the one it finds.
  fs::create_symlink(corvael_test::build_dir() + "/corvael", program);
  // missing.exe is never created, so the reference text has to come from the boot EXE on the disc,
  // as the later "disc DEMO.EXE" output shows.
  corvael_test::write_file(t.file("game.toml"),
                           "[game]\nname = \"Demo\"\nexe = \"missing.exe\"\nload_address = \"0x80010000\"\n"
                           "text_size = \"4\"\n[recompiler]\nseeds = \"s\"\n");
  const std::vector<std::string> args = {"--headless", "--game", t.file("game.toml"), "--bios",
                                         corvael_test::build_dir() + "/bios/corvael-boot.bin"};
  corvael_test::ChildRun r = corvael_test::run_program(program, args, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.output, "corvael: headless — cannot prompt for 'Select Demo disc image (.cue / .bin / .img / "
                            ".iso / .car / .chd)'.\n"))
      << r.output;
  EXPECT_TRUE(has(r.output, "corvael: no disc image selected; exiting.\n")) << r.output;

  // Written only after the first run, which needs the folder to hold no disc.cfg. The arguments
  // stay the same, so this file alone makes the difference.
  corvael_test::write_file(t.file("disc.cfg"), setup_test::env("DEMO_DISC_CUE") + "\n");
  r = corvael_test::run_program(program, args, "corvael runtime: executing from PC=");
  EXPECT_TRUE(has(r.output, "corvael: text image guard armed (0x80010000..0x")) << r.output;
  EXPECT_TRUE(has(r.output, ", disc DEMO.EXE)\n")) << r.output;
  EXPECT_TRUE(has(r.output, "corvael runtime: executing from PC=")) << r.output;
}

}  // namespace
