// The native file pickers with fake "zenity" and "kdialog" programs on PATH that record their
// arguments and environment, print a chosen path and exit with a chosen status.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "host/launcher_host.h"
#include "launcher/launcher_pickers.h"
#include "launcher/launcher_window.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {


// Each test gets its own temporary folder, whose bin directory becomes the whole PATH. Only
// programs a test creates with fake() can be found, so a dialog program installed on the machine
// is never started.
class Pickers : public ::testing::Test {
 protected:
  corvael_test::TempDir dir;
  // Initialized from dir, so it must stay declared after it.
  fs::path bin = fs::path(dir.path()) / "bin";
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  void SetUp() override {
    fs::create_directories(bin);
    setenv("PATH", bin.c_str(), 1);
    setenv("REC", dir.path().c_str(), 1);
    setenv("FAKE_OUT", "", 1);
    setenv("FAKE_CODE", "0", 1);
    // LD_PRELOAD and GTK_PATH are set here so that a test can prove they are removed from the
    // dialog's environment.
    setenv("LD_PRELOAD", "", 1);
    setenv("GTK_PATH", "/nowhere", 1);
    unsetenv("XDG_SESSION_DESKTOP");
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    for (const char* v : {"REC", "FAKE_OUT", "FAKE_CODE", "LD_PRELOAD", "GTK_PATH", "XDG_CURRENT_DESKTOP",
                          "TAMSEL_UI_PICKER_SELFTEST"})
      unsetenv(v);
  }
  // Writes a shell script that saves its arguments, one per line, and its environment under its
  // own base name, so zenity and kdialog do not overwrite each other's records. It calls env by
  // full path because PATH holds only the fakes.
  void fake(const char* name) {
    const fs::path p = bin / name;
    std::ofstream(p) << "#!/bin/sh\n"
                        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$REC/${0##*/}.args\"\n"
                        "/usr/bin/env > \"$REC/${0##*/}.env\"\n"
                        "[ -n \"$FAKE_OUT\" ] && printf '%s\\n' \"$FAKE_OUT\"\n"
                        "printf 'oops  \\n' >&2\n"
                        "exit $FAKE_CODE\n";
    // The script needs the execute permission, or it could not be started as a program.
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string args(const char* name) {
    return corvael_test::read_text(fs::path(dir.path()) / (std::string(name) + ".args"));
  }
};

const char* const kDisc[] = {"*.cue", "*.bin"};

// With both programs present the desktop name decides: GNOME gets zenity and KDE gets kdialog. The
// two take the filter in opposite order, label first for zenity and patterns first for kdialog.
TEST_F(Pickers, DesktopChoosesTheProgramAndTheArguments) {
  fake("zenity");
  fake("kdialog");
  setenv("FAKE_OUT", "/games/demo.CUE", 1);
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  char out[256];
  EXPECT_EQ(native_pick_file("T", kDisc, 2, "D", out, sizeof out), 1);
  EXPECT_STREQ(out, "/games/demo.CUE") << "the .CUE passes *.cue";
  EXPECT_EQ(args("zenity"), "--file-selection\n--title=T\n--file-filter=D | *.cue *.bin\n");
  const std::string env = corvael_test::read_text(fs::path(dir.path()) / "zenity.env");
  EXPECT_EQ(env.find("LD_PRELOAD="), std::string::npos) << env;
  EXPECT_EQ(env.find("GTK_PATH="), std::string::npos) << env;
  EXPECT_NE(env.find("FAKE_CODE=0"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "kdialog.args"));

  // The variable can hold several names separated by colons, and the match ignores case, so
  // "ubuntu:kde" counts as KDE.
  setenv("XDG_CURRENT_DESKTOP", "ubuntu:kde", 1);
  EXPECT_EQ(native_pick_file("T", kDisc, 2, "D", out, sizeof out), 1);
  EXPECT_EQ(args("kdialog"), "--getopenfilename\n.\n*.cue *.bin | D\n--title\nT\n");
  EXPECT_EQ(native_pick_folder(nullptr, out, sizeof out), 1);
  EXPECT_EQ(args("kdialog"), "--getexistingdirectory\n.\n--title\nSelect folder\n");

  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  EXPECT_EQ(native_pick_save_file(nullptr, nullptr, 0, nullptr, out, sizeof out), 1);
  EXPECT_EQ(args("zenity"),
            "--file-selection\n--save\n--confirm-overwrite\n--title=Save file\n--file-filter=*\n"
            "--file-filter=All files | *\n");
}

// Three results are kept apart: 1 is a chosen path, 0 means no file and no fallback, and -1 sends
// the caller to the built-in browser. Exit status 1 is a cancel, while status 0 without a path and
// status 5 both give -1.
TEST_F(Pickers, OutcomesOfTheDialogProgram) {
  fake("zenity");
  // The old text shows that a cancelled dialog empties the buffer.
  char out[256] = "old";
  setenv("FAKE_CODE", "1", 1);
  EXPECT_EQ(native_pick_file("T", kDisc, 2, nullptr, out, sizeof out), 0) << "cancelled";
  EXPECT_STREQ(out, "");
  setenv("FAKE_CODE", "0", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(native_pick_file("T", kDisc, 2, nullptr, out, sizeof out), -1);
  std::string err = testing::internal::GetCapturedStderr();
  // The program's error output is added to the message with its trailing spaces trimmed: "oops  "
  // becomes "oops".
  EXPECT_NE(err.find("[launcher] file picker: zenity exited 0 without printing a path; falling back to the built-in "
                     "browser \xe2\x80\x94 oops\n"),
            std::string::npos)
      << err;
  setenv("FAKE_CODE", "5", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(native_pick_folder("F", out, sizeof out), -1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("zenity exited 5;"), std::string::npos) << err;
  EXPECT_EQ(native_pick_file("T", kDisc, 2, nullptr, nullptr, 0), -1);

  // A file of another type is refused with the warning for the page loop's modal.
  setenv("FAKE_CODE", "0", 1);
  setenv("FAKE_OUT", "/games/track.iso", 1);
  // A count of 1 leaves only *.cue in the filter, so the .iso path is refused. The result is 0 and
  // not -1, since the dialog itself worked.
  EXPECT_EQ(native_pick_file("Disc", kDisc, 1, nullptr, out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  const char* title = nullptr;
  const char* text = nullptr;
  ASSERT_TRUE(picker_take_warning(&title, &text));
  EXPECT_STREQ(title, "Disc");
  EXPECT_NE(std::string(text).find("That file type is not allowed for this picker."), std::string::npos);
  EXPECT_FALSE(picker_take_warning(&title, &text)) << "taken once";
}

// Matching ignores case and looks only at the file name, so a folder called a.cue does not let the
// file b through. A pattern without a star, such as "cue", does not act as an extension.
TEST(PickerFilter, Patterns) {
  const struct {
    const char* pattern;
    const char* path;
    int want;
  } cases[] = {{"*.cue", "/a/b.CUE", 1}, {"*.cue", "/a/b.bin", 0}, {"*", "/a/b", 1}, {"*.*", "x.y", 1},
               {"*.cue", "/a.cue/b", 0}, {"cue", "b.cue", 0},   {"", "b.zip", 1}};
  for (const auto& c : cases) {
    char path[64];
    std::snprintf(path, sizeof path, "%s", c.path);
    const char* p[] = {c.pattern};
    EXPECT_EQ(picker_accepts_file("T", p, 1, path), c.want) << c.pattern << " " << c.path;
    // A refused path leaves a warning behind. Taking it here, with null outputs, keeps it from
    // reaching a later check.
    picker_take_warning(nullptr, nullptr);
  }
}

// The value "false" leaves the self-test off and it returns 0. When it runs, the status is 2 if no
// dialog program is found and 1 in the run that picks a path.
TEST_F(Pickers, SelfTestWithoutAndWithADialogProgram) {
  setenv("TAMSEL_UI_PICKER_SELFTEST", "false", 1);
  EXPECT_EQ(run_picker_selftest(), 0);
  setenv("TAMSEL_UI_PICKER_SELFTEST", "1", 1);
  testing::internal::CaptureStdout();
  LauncherHostConfig cfg{};
  // The window is asked to run with null arguments, and the self-test's output and status come
  // back instead.
  EXPECT_EQ(run_window(nullptr, nullptr, &cfg, nullptr, nullptr, 0), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[picker-selftest] native_available=0\n[picker-selftest] result=-1 path=[]\n"
            "[picker-selftest] builtin_fallback=yes\n");
  fake("zenity");
  setenv("FAKE_OUT", "/x/y.cue", 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_picker_selftest(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[picker-selftest] native_available=1\n[picker-selftest] result=1 path=[/x/y.cue]\n"
            "[picker-selftest] builtin_fallback=no\n");
}

}  // namespace
