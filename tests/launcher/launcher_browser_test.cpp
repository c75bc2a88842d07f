// File requests and the built-in browser: the start path, the filter and the listing on real
// folders, each confirm rule, the hand-over between the desktop dialog (a fake "zenity" on PATH)
// and the browser, and scripted runs of run_window under Xvfb that open the browser and press
// its buttons.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/launcher_browser.h"
#include "launcher/launcher_settings.h"
#include "launcher/launcher_window.h"
#include "launcher_fixture.h"
#include "render_gl/gl_display.h"

namespace fs = std::filesystem;

namespace {

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// Each test starts idle in a folder of its own, with no browser or hint variables and a PATH
// holding only its own fake dialog programs.
class Browser : public ::testing::Test {
 protected:
  launcher_test::Cwd cwd;
  fs::path root = fs::path(cwd.dir.path());
  fs::path bin = root / "bin";
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  void SetUp() override {
    fs::create_directories(bin);
    setenv("PATH", bin.c_str(), 1);
    setenv("HOME", root.c_str(), 1);
    setenv("REC", root.c_str(), 1);
    for (const char* v : {"TAMSEL_UI_BUILTIN_FILE_PICKER", "TAMSEL_APPIMAGE_PATH", "TAMSEL_DISC_HINT", "FAKE_OUT"})
      unsetenv(v);
    reset_builtin_picker();
  }
  void TearDown() override {
    reset_builtin_picker();
    setenv("PATH", old_path.c_str(), 1);
    setenv("HOME", old_home.c_str(), 1);
    for (const char* v : {"TAMSEL_UI_BUILTIN_FILE_PICKER", "TAMSEL_APPIMAGE_PATH", "TAMSEL_DISC_HINT", "FAKE_OUT",
                          "REC", "QDV_SCRIPT", "QDV_TEST_HIDDEN", "QDV_FORCE_USABLE_BOUNDS"})
      unsetenv(v);
  }
  // A zenity that records its arguments and prints $FAKE_OUT (nothing when unset) with status 0.
  void fake_zenity() {
    const fs::path p = bin / "zenity";
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$REC/zenity.args\"\n"
                        "[ -n \"$FAKE_OUT\" ] && printf '%s\\n' \"$FAKE_OUT\"\nexit 0\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  bool zenity_ran() const { return fs::exists(root / "zenity.args"); }
  static FilePickerRequest request(PickerMode mode, std::vector<std::string> filters = {},
                                   const std::string& initial = "", const std::string& description = "") {
    FilePickerRequest r;
    r.mode = mode;
    r.filters = std::move(filters);
    r.initial_path = initial;
    r.description = description;
    return r;
  }
};

TEST_F(Browser, FilterAndListingOrder) {
  open_builtin_file_browser(nullptr, request(kPickerOpen, {"*.mcd", "*.MCR"}));
  const struct {
    const char* name;
    bool want;
  } cases[] = {{"a.mcd", true}, {"SLOT.MCR", true}, {"a.mcd.bak", false}, {"mcd", false}, {"a.mc", false}};
  for (const auto& c : cases) EXPECT_EQ(builtin_picker_accepts(fs::path("/x") / c.name), c.want) << c.name;
  open_builtin_file_browser(nullptr, request(kPickerOpen, {"*"}));
  EXPECT_TRUE(builtin_picker_accepts("/x/README"));
  open_builtin_file_browser(nullptr, request(kPickerOpen, {"Card.MCD"}));
  EXPECT_TRUE(builtin_picker_accepts("/x/card.mcd")) << "a plain pattern spells one name, any case";
  EXPECT_FALSE(builtin_picker_accepts("/x/other.mcd"));

  // Real folder: folders first, names without case, hidden names listed, dead links left out.
  const fs::path d = root / "cards";
  fs::create_directories(d / "Zeta");
  fs::create_directories(d / "alpha");
  for (const char* f : {"b.MCR", "a.mcd", ".hidden.mcd", "notes.txt"}) touch(d / f);
  fs::create_symlink(d / "missing.mcd", d / "dead.mcd");
  fs::create_directory_symlink(d / "alpha", d / "link");
  open_builtin_file_browser(nullptr, request(kPickerOpen, {"*.mcd", "*.mcr"}, d.string()));
  std::vector<BrowserEntry> list;
  ASSERT_TRUE(builtin_picker_list(&list));
  std::vector<std::string> names;
  for (const BrowserEntry& e : list) names.push_back((e.is_folder ? "+" : "") + e.path.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"+alpha", "+link", "+Zeta", ".hidden.mcd", "a.mcd", "b.MCR"}));
  open_builtin_file_browser(nullptr, request(kPickerFolder, {}, d.string()));
  ASSERT_TRUE(builtin_picker_list(&list));
  EXPECT_EQ(list.size(), 3u) << "folder mode lists folders only";

  EXPECT_TRUE(browser_entry_less({"/x/ab", false}, {"/x/abc", false})) << "a proper prefix first";
  EXPECT_TRUE(browser_entry_less({"/x/zz", true}, {"/x/aa", false}));
}

TEST_F(Browser, StartPath) {
  const fs::path disc = root / "discs" / "game.cue", app = root / "app" / "corvael.AppImage";
  fs::create_directories(disc.parent_path());
  fs::create_directories(app.parent_path());
  touch(disc);
  LauncherHostConfig cfg = launcher_test::host_config();
  auto model = launcher_test::model_of(cfg);
  const auto& st = builtin_picker_state();

  open_builtin_file_browser(model.get(), request(kPickerOpen, {}, disc.string()));
  EXPECT_EQ(std::string(st.folder), disc.parent_path().string());
  EXPECT_EQ(std::string(st.name), disc.string()) << "the file is chosen";
  EXPECT_TRUE(st.focus_name);
  EXPECT_STREQ(st.title, "Select file");
  open_builtin_file_browser(model.get(), request(kPickerFolder, {}, disc.string()));
  EXPECT_EQ(std::string(st.folder), disc.parent_path().string());
  EXPECT_STREQ(st.name, "");
  EXPECT_STREQ(st.title, "Select folder");

  // A missing initial file falls back to the model's disc, the application image's folder, HOME.
  copy_text_bounded(model->content_path, sizeof model->content_path, disc.c_str());
  open_builtin_file_browser(model.get(), request(kPickerSave, {}, (root / "gone.mcd").string()));
  EXPECT_EQ(std::string(st.name), disc.string());
  EXPECT_STREQ(st.title, "Save file");
  model->content_path[0] = 0;
  setenv("TAMSEL_APPIMAGE_PATH", app.c_str(), 1);
  open_builtin_file_browser(model.get(), request(kPickerOpen, {}, (root / "gone.mcd").string()));
  EXPECT_EQ(std::string(st.folder), app.parent_path().string());
  EXPECT_STREQ(st.name, "");
  setenv("TAMSEL_APPIMAGE_PATH", (root / "nowhere" / "x.AppImage").c_str(), 1);
  open_builtin_file_browser(nullptr, request(kPickerOpen));
  EXPECT_EQ(std::string(st.folder), root.string()) << "the working directory";
  // The working directory comes before HOME.
  fs::create_directories(root / "elsewhere");
  setenv("HOME", (root / "elsewhere").c_str(), 1);
  open_builtin_file_browser(nullptr, request(kPickerOpen));
  EXPECT_EQ(fs::path(st.folder), fs::current_path()) << "not HOME";
  setenv("HOME", root.c_str(), 1);
  setenv("HOME", (root / "no-home").c_str(), 1);
  open_builtin_file_browser(nullptr, request(kPickerOpen));
  EXPECT_EQ(fs::path(st.folder), fs::current_path()) << "a missing HOME: the working directory";

  // The game picker's starting file: the model's disc when it exists, else the hint.
  const char* pats[] = {"*.cue", nullptr, "*.bin"};
  copy_text_bounded(model->content_path, sizeof model->content_path, (root / "gone.cue").c_str());
  setenv("TAMSEL_DISC_HINT", disc.c_str(), 1);
  FilePickerRequest g = make_game_picker_request(model.get(), nullptr, pats, 3, nullptr, true);
  EXPECT_EQ(g.title, "Select game file");
  EXPECT_EQ(g.filters, (std::vector<std::string>{"*.cue", "*.bin"}));
  EXPECT_EQ(g.initial_path, disc.string());
  EXPECT_TRUE(g.is_inline);
  setenv("TAMSEL_DISC_HINT", (root / "gone2.cue").c_str(), 1);
  g = make_game_picker_request(model.get(), "T", pats, 0, "D", false);
  EXPECT_EQ(g.initial_path, "");
  EXPECT_TRUE(g.filters.empty());
  EXPECT_EQ(g.description, "D");
}

TEST_F(Browser, ConfirmRules) {
  const fs::path d = root / "cards";
  fs::create_directories(d);
  touch(d / "old.mcd");
  const auto& st = builtin_picker_state();
  std::string got;

  // Save: a bare name joins the folder; an existing target takes a second press, and an edit in
  // between asks again.
  open_builtin_file_browser(nullptr, request(kPickerSave, {"*.mcd"}, d.string()));
  EXPECT_FALSE(builtin_picker_confirm(&got));
  EXPECT_STREQ(st.message, "Type a file name to save as.");
  builtin_picker_set_name("new.mcd");
  ASSERT_TRUE(builtin_picker_confirm(&got));
  EXPECT_EQ(got, (d / "new.mcd").string());
  builtin_picker_set_name("old.mcd");
  EXPECT_STREQ(builtin_picker_confirm_label(), "Save here");
  EXPECT_FALSE(builtin_picker_confirm(&got));
  EXPECT_STREQ(st.message, "That file already exists. Press Overwrite to replace it.");
  EXPECT_STREQ(builtin_picker_confirm_label(), "Overwrite");
  builtin_picker_set_name("old.mcd");
  EXPECT_STREQ(builtin_picker_confirm_label(), "Save here") << "an edit clears the confirmation";
  EXPECT_FALSE(builtin_picker_confirm(&got));
  ASSERT_TRUE(builtin_picker_confirm(&got));
  EXPECT_EQ(got, (d / "old.mcd").string());
  builtin_picker_set_name((root / "nodir" / "x.mcd").c_str());
  EXPECT_FALSE(builtin_picker_confirm(&got));
  EXPECT_STREQ(st.message, "That folder does not exist.");
  builtin_picker_set_name("sub/");
  EXPECT_FALSE(builtin_picker_confirm(&got));
  EXPECT_STREQ(st.message, "Type a file name to save as.");

  // Open: only an existing file that passes the filter; a typed name is read in the folder shown.
  touch(d / "B.MCR");
  open_builtin_file_browser(nullptr, request(kPickerOpen, {"*.mcd", "*.mcr"}, d.string(), "PS1 card"));
  builtin_picker_click({d / "B.MCR", false});
  EXPECT_EQ(std::string(st.name), (d / "B.MCR").string());
  builtin_picker_set_name("nothing.mcd");
  EXPECT_FALSE(builtin_picker_confirm(&got));
  EXPECT_STREQ(st.message, "Select an existing file matching: PS1 card");
  EXPECT_EQ(std::string(st.folder), d.string()) << "fields keep their contents";
  builtin_picker_set_name("b.mcr");
  EXPECT_FALSE(builtin_picker_confirm(&got)) << "names are exact on disk";
  builtin_picker_set_name("B.MCR");
  ASSERT_TRUE(builtin_picker_confirm(&got));
  EXPECT_EQ(got, (d / "B.MCR").string());
  open_builtin_file_browser(nullptr, request(kPickerOpen, {"*.cue"}, d.string()));
  builtin_picker_set_name("old.mcd");
  EXPECT_FALSE(builtin_picker_confirm(&got));
  EXPECT_STREQ(st.message, "Select an existing file of the right type.");

  // Folder: the folder shown, when it exists; Up stops at "/"; Home; an unreadable folder.
  open_builtin_file_browser(nullptr, request(kPickerFolder, {}, d.string()));
  ASSERT_TRUE(builtin_picker_confirm(&got));
  EXPECT_EQ(got, d.string());
  copy_text_bounded(const_cast<char*>(st.folder), sizeof st.folder, (root / "gone").c_str());
  builtin_picker_enter_folder();
  EXPECT_STREQ(st.message, "That folder does not exist or cannot be opened.");
  EXPECT_FALSE(builtin_picker_confirm(&got));
  EXPECT_STREQ(st.message, "Open an existing folder first.");
  std::vector<BrowserEntry> list;
  const_cast<char*>(st.message)[0] = 0;
  EXPECT_FALSE(builtin_picker_list(&list));
  EXPECT_TRUE(list.empty());
  EXPECT_STREQ(st.message, "Unable to open this folder.");
  builtin_picker_home();
  EXPECT_EQ(std::string(st.folder), root.string());
  EXPECT_STREQ(st.message, "");
  copy_text_bounded(const_cast<char*>(st.folder), sizeof st.folder, "/");
  builtin_picker_up();
  EXPECT_STREQ(st.folder, "/");
}

TEST_F(Browser, DesktopDialogOrBrowser) {
  fake_zenity();
  const fs::path picked = root / "picked.cue";
  touch(picked);
  setenv("FAKE_OUT", picked.c_str(), 1);
  const struct {
    const char* value;  // null: unset
    bool builtin;
  } cases[] = {{nullptr, false}, {"", false},     {"0", false},    {"false", false}, {"FALSE", false},
               {"1", true},      {"False", true}, {"00", true},    {"no", true}};
  for (const auto& c : cases) {
    const std::string label = c.value ? c.value : "(unset)";
    if (c.value) {
      setenv("TAMSEL_UI_BUILTIN_FILE_PICKER", c.value, 1);
    } else {
      unsetenv("TAMSEL_UI_BUILTIN_FILE_PICKER");
    }
    fs::remove(root / "zenity.args");
    int calls = 0;
    std::string answer;
    request_open_file(nullptr, "Select game file", {"*.cue"}, "Disc", [&](const char* p) {
      ++calls;
      answer = p ? p : "(null)";
    });
    EXPECT_EQ(builtin_picker_state().active, c.builtin) << label;
    EXPECT_EQ(zenity_ran(), !c.builtin) << label;
    EXPECT_EQ(calls, c.builtin ? 0 : 1) << label;
    if (!c.builtin) {
      EXPECT_EQ(answer, picked.string()) << label;
    }
    reset_builtin_picker();
  }

  // A dialog that exits 0 without a path fails over to the browser, which keeps the request. The
  // failure mark stays for the rest of the process (later windows show the built-in fallback
  // line), so this runs in a child process of its own.
  unsetenv("TAMSEL_UI_BUILTIN_FILE_PICKER");
  unsetenv("FAKE_OUT");
  EXPECT_EXIT(
      {
        const bool before = native_picker_failed();
        std::vector<std::string> got;
        request_open_file(nullptr, "T", {"*.cue"}, nullptr, [&](const char* p) { got.push_back(p ? p : "(null)"); });
        const BuiltinPickerState& st = builtin_picker_state();
        std::fprintf(stderr, "failed before %d after %d, browser %d \"%s\", answers %zu\n", before,
                     native_picker_failed(), st.active, st.title, got.size());
        std::_Exit(!before && native_picker_failed() && st.active && std::string(st.title) == "T" && got.empty()
                       ? 0
                       : 1);
      },
      testing::ExitedWithCode(0), "");

  // Cancel answers null; the callback may start the next request, which the browser then shows.
  // A request replaced before it finished is never answered.
  std::vector<std::string> answers;
  FilePickerRequest cancelled = request(kPickerOpen);
  cancelled.callback = [&](const char* p) { answers.push_back(p ? p : "(null)"); };
  open_builtin_file_browser(nullptr, std::move(cancelled));
  finish_builtin_picker(nullptr);
  EXPECT_EQ(answers, (std::vector<std::string>{"(null)"}));
  open_builtin_file_browser(nullptr, request(kPickerOpen));
  FilePickerRequest first = request(kPickerSave);
  first.callback = [&](const char* p) {
    answers.push_back(p ? p : "(null)");
    FilePickerRequest next = request(kPickerFolder);
    next.title = "Next";
    next.callback = [&](const char* q) { answers.push_back(std::string("next:") + (q ? q : "(null)")); };
    open_builtin_file_browser(nullptr, std::move(next));
  };
  FilePickerRequest dropped = request(kPickerOpen);
  dropped.callback = [&](const char*) { answers.push_back("dropped"); };
  open_builtin_file_browser(nullptr, std::move(dropped));
  open_builtin_file_browser(nullptr, std::move(first));
  finish_builtin_picker("/a/b.mcd");
  EXPECT_TRUE(builtin_picker_state().active);
  EXPECT_STREQ(builtin_picker_state().title, "Next");
  finish_builtin_picker(nullptr);
  EXPECT_EQ(answers, (std::vector<std::string>{"(null)", "/a/b.mcd", "next:(null)"}));
  EXPECT_FALSE(builtin_picker_state().active);
}

// ---- scripted runs of the launcher window ------------------------------------------------------

class BrowserWindow : public Browser {
 protected:
  void SetUp() override {
    GL_TEST_REQUIRE_DISPLAY();
    Browser::SetUp();
    setenv("QDV_TEST_HIDDEN", "1", 1);
    setenv("QDV_FORCE_USABLE_BOUNDS", "2000x2000", 1);
  }
  int run(const std::string& script, const char* content, char* out, size_t size, std::string* err) {
    setenv("QDV_SCRIPT", script.c_str(), 1);
    LauncherHostConfig cfg = launcher_test::host_config();
    cfg.hotkey_map_path = nullptr;
    LauncherSettings s{};
    testing::internal::CaptureStderr();
    const int r = run_window(nullptr, &s, &cfg, content, out, size);
    *err = testing::internal::GetCapturedStderr();
    return r;
  }
};

// The game panel's Browse button (with the fake desktop dialog the panel has no built-in fallback
// line): "False" forces the browser, "FALSE" keeps the desktop dialog, whose path PLAY then plays.
TEST_F(BrowserWindow, SwitchChoosesTheBrowser) {
  fake_zenity();
  const std::string disc = std::getenv("DEMO_DISC_CUE") ? std::getenv("DEMO_DISC_CUE") : "";
  ASSERT_TRUE(fs::exists(disc)) << "DEMO_DISC_CUE";
  setenv("FAKE_OUT", disc.c_str(), 1);
  char out[1024] = "keep";
  std::string err;
  setenv("TAMSEL_UI_BUILTIN_FILE_PICKER", "False", 1);
  EXPECT_EQ(run("wait:2;press:Browse;wait:3", nullptr, out, sizeof out, &err), 1) << err;
  EXPECT_TRUE(builtin_picker_state().active) << err;
  EXPECT_FALSE(zenity_ran());
  EXPECT_STREQ(builtin_picker_state().title, "Select Disc");
  reset_builtin_picker();

  setenv("TAMSEL_UI_BUILTIN_FILE_PICKER", "FALSE", 1);
  EXPECT_EQ(run("wait:2;press:Browse;wait:3;press:PLAY;wait:3", nullptr, out, sizeof out, &err), 0) << err;
  EXPECT_FALSE(builtin_picker_state().active);
  ASSERT_TRUE(zenity_ran());
  EXPECT_NE(corvael_test::read_text((root / "zenity.args").string()).find("--title=Select Disc\n"), std::string::npos);
  EXPECT_EQ(std::string(out), disc) << "Play plays the picked disc";
}

// A save request shown by the page loop's modal: the first press on "Save here" over an existing
// file only warns, the second saves; Cancel answers null.
TEST_F(BrowserWindow, SavingOverAFileTakesTwoPresses) {
  const fs::path card = root / "card1.mcd";
  touch(card);
  std::vector<std::string> answers;
  auto open = [&] {
    FilePickerRequest r = request(kPickerSave, {"*.mcd"}, card.string(), "PS1 memory card (.mcd)");
    r.title = "Create new memory card";
    r.callback = [&](const char* p) { answers.push_back(p ? p : "(null)"); };
    open_builtin_file_browser(nullptr, std::move(r));
  };
  const std::string confirm = "press:Save here", cancel = "press:Cancel";
  char out[64];
  std::string err;
  open();
  EXPECT_EQ(run("wait:2;" + confirm + ";wait:2", nullptr, out, sizeof out, &err), 1) << err;
  EXPECT_TRUE(answers.empty()) << "one press only warns";
  EXPECT_STREQ(builtin_picker_state().message, "That file already exists. Press Overwrite to replace it.");
  reset_builtin_picker();
  open();
  const std::string overwrite = "press:Overwrite";  // the warning renames the button
  EXPECT_EQ(run("wait:2;" + confirm + ";wait:2;" + overwrite + ";wait:2", nullptr, out, sizeof out, &err), 1)
      << err;
  EXPECT_EQ(answers, (std::vector<std::string>{card.string()}));
  EXPECT_FALSE(builtin_picker_state().active);
  open();
  EXPECT_EQ(run("wait:2;" + cancel + ";wait:2", nullptr, out, sizeof out, &err), 1) << err;
  EXPECT_EQ(answers, (std::vector<std::string>{card.string(), "(null)"}));
}

}  // namespace
