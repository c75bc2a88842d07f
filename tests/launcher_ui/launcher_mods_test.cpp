// The Mods pages in headless Dear ImGui frames over an in-memory catalog: the search and author
// rules, links opened only for http(s) through a fake opener on PATH, the packages and features
// views, the file requests and the lobby's files prompt, and the commit at PLAY.
#include <gtest/gtest.h>
#include <imgui.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../launcher/launcher_fixture.h"
#include "fake_mod_ops.h"
#include "host/host_ops.h"
#include "launcher/launcher_browser.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_mods.h"
#include "launcher_ui/launcher_widgets.h"
#include "support/test_support.h"

namespace {

using fake_mods::cat;

// Holds its own copies of the text and the rectangle, so an entry stays readable after the hook
// has returned.
struct Seen {
  std::string window, label;
  float x0, y0, x1, y1;
};
// The hook is a free function and cannot reach the fixture, so it collects here. frame() clears
// this before drawing and copies it to `items` afterwards.
std::vector<Seen> g_items;
void on_item(const LauncherItemRecord& r) { g_items.push_back({r.window, r.label, r.x0, r.y0, r.x1, r.y1}); }

// The record starts zeroed, so a field that is not filled reads as an empty string or 0.
TamselLauncherCModPackage package_record(const char* name, const char* id, const char* author, const char* description) {
  TamselLauncherCModPackage p{};
  fake_mods::put(p.name, sizeof p.name, name);
  fake_mods::put(p.id, sizeof p.id, id);
  fake_mods::put(p.author, sizeof p.author, author);
  fake_mods::put(p.description, sizeof p.description, description);
  return p;
}

TamselLauncherCModAuthorLink link(const char* name, const char* url) {
  TamselLauncherCModAuthorLink l{};
  fake_mods::put(l.name, sizeof l.name, name);
  fake_mods::put(l.url, sizeof l.url, url);
  return l;
}

// Each test gets a fresh ImGui context, model and catalog. A test changes the catalog or `table`,
// draws frames, then checks three things: the recorded items, the model's status text and the
// fake's call log.
class ModPages : public ::testing::Test {
 protected:
  launcher_test::Cwd cwd;
  LauncherTheme theme = build_launcher_theme("psx");
  ImGuiContext* ctx = nullptr;
  std::unique_ptr<LauncherModel> m;
  // The model keeps a pointer to this copy, so a test can null one entry or assign a whole new
  // table and the next draw uses it.
  ModLauncherOps table = fake_mods::table();
  std::vector<Seen> items;

  void SetUp() override {
    ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1200, 900);
    // A null name keeps ImGui from reading or writing an imgui.ini, which would carry window state
    // from one test to the next.
    io.IniFilename = nullptr;
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    // No renderer backend runs here, so this call is what builds the font atlas that NewFrame
    // needs. The pixels themselves are not used.
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    current_launcher_theme = &theme;
    launcher_item_hook = on_item;
    m = launcher_test::model_of(launcher_test::host_config());
    m->mod_host = &table;
    // The catalog is shared by the whole process, so features, call log and refusal flags from the
    // previous test must be dropped here.
    cat() = fake_mods::Catalog{};
    // With the built-in picker a file request becomes plain state: tests read it through
    // builtin_picker_state() and answer it with finish_builtin_picker(), with no desktop dialog.
    setenv("TAMSEL_UI_BUILTIN_FILE_PICKER", "1", 1);
    reset_mod_files_prompt();
  }
  // The hook and the theme pointer are globals that outlive the fixture. The theme is one of its
  // members, so the pointer must be cleared before the fixture goes.
  void TearDown() override {
    reset_builtin_picker();
    unsetenv("TAMSEL_UI_BUILTIN_FILE_PICKER");
    launcher_item_hook = nullptr;
    current_launcher_theme = nullptr;
    ImGui::DestroyContext(ctx);
  }
  // Runs one complete frame. Input is queued before NewFrame because that is where ImGui takes in
  // events. The host window has a fixed place and size, so a rectangle recorded in one frame is
  // still right for a click in the next. EndFrame is enough, as nothing is rendered.
  void frame(const std::function<void()>& draw, const std::function<void(ImGuiIO&)>& input = nullptr) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60;
    if (input) input(io);
    g_items.clear();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1100, 800));
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
    draw();
    ImGui::End();
    ImGui::EndFrame();
    items = g_items;
  }
  // Two frames by default: ImGui sizes some things from what it measured the frame before, so the
  // second one shows the settled layout.
  void page_frames(int n = 2) {
    for (int i = 0; i < n; ++i) frame([&] { draw_mods_page(m.get(), theme); });
  }
  // Matches the whole label, case included, in any window, and returns the first one drawn. The
  // pointer leads into `items`, so it is dead after the next frame().
  const Seen* find(const std::string& label) const {
    for (const Seen& s : items)
      if (s.label == label) return &s;
    return nullptr;
  }
  bool has(const std::string& label) const { return find(label) != nullptr; }
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const Seen& s : items) out.push_back(s.label);
    return out;
  }
  // The label must have been drawn in the latest frame. Its centre is worked out first, since the
  // frames below replace `items`: x0 = 20 and x1 = 60 give x = 40. Move, press and release each
  // get their own frame, so that ImGui sees the hover before the press and the press before the
  // release. The last frame draws the outcome, which is what the caller then finds in `items`. A
  // missing label fails the test but returns only from this helper.
  void click(const std::string& label, const std::function<void()>& draw) {
    const Seen* s = find(label);
    ASSERT_NE(s, nullptr) << label;
    const float x = (s->x0 + s->x1) / 2, y = (s->y0 + s->y1) / 2;
    frame(draw, [&](ImGuiIO& io) { io.AddMousePosEvent(x, y); });
    frame(draw, [&](ImGuiIO& io) { io.AddMouseButtonEvent(0, true); });
    frame(draw, [&](ImGuiIO& io) { io.AddMouseButtonEvent(0, false); });
    frame(draw);
  }
  void click_page(const std::string& label) {
    click(label, [&] { draw_mods_page(m.get(), theme); });
  }
};

// ---- search and author line -------------------------------------------------------------------

TEST(ModSearch, PackageAndFeatureRules) {
  const TamselLauncherCModPackage p = package_record("Wide Screen", "wide-pack", "Ann Lee", "Stretches the view.");
  // Case does not count, and each word may match in a different field and in any order: in
  // "wide-pack ann" the first word comes from the id and the second from the author. An empty
  // search matches.
  const struct {
    const char* search;
    bool match;
  } packages[] = {{"", true}, {"WIDE", true}, {"screen wide", true}, {"ann lee", true},
                  {"stretches", true}, {"wide-pack ann", true}, {"missing", false}};
  for (const auto& c : packages) EXPECT_EQ(mod_package_matches_search(c.search, p), c.match) << c.search;

  TamselLauncherCModFeature f{};
  fake_mods::put(f.name, sizeof f.name, "Free camera");
  fake_mods::put(f.id, sizeof f.id, "cam");
  fake_mods::put(f.group, sizeof f.group, "View");
  fake_mods::put(f.issue_text, sizeof f.issue_text, "needs the lens file");
  // The channel adds a searchable word: 1 answers to "experimental" and 2 to "developer", while 0
  // adds neither. "camera cam view" takes its words from name, id and group, and "lens" is found
  // only in the issue text.
  const struct {
    int channel;
    const char* search;
    bool match;
  } features[] = {{0, "", true},          {1, "EXPERIMENTAL", true}, {1, "experimental", true},
                  {1, "ExPeRiMeNtAl", true}, {0, "experimental", false}, {2, "developer", true},
                  {1, "developer", false},  {0, "camera cam view", true},  {0, "lens", true}};
  for (const auto& c : features) {
    f.channel = c.channel;
    EXPECT_EQ(mod_feature_matches_search(c.search, f), c.match) << c.channel << " " << c.search;
  }
}

TEST(ModSearch, AuthorLineRuns) {
  const TamselLauncherCModAuthorLink links[] = {link("Ann", "https://a.example/"), link("Bo", "https://b.example/"),
                                                link("Cy", "")};
  // The texts of the runs joined together give back the author line. Plain text between two links
  // is one run, so "Cy with " is not split after the unlinked name.
  const struct {
    const char* author;
    std::vector<std::pair<std::string, std::string>> want;  // text, url
  } cases[] = {
      {"Ann and Bo", {{"Ann", "https://a.example/"}, {" and ", ""}, {"Bo", "https://b.example/"}}},
      {"Ann, Ann", {{"Ann", "https://a.example/"}, {", ", ""}, {"Ann", "https://a.example/"}}},
      {"Dee Team", {{"Dee Team", ""}}},
      {"Cy with Bo", {{"Cy with ", ""}, {"Bo", "https://b.example/"}}},  // a label without URL is text
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const AuthorRun& p : author_line_runs(c.author, links, 3)) got.push_back({p.text, p.url});
    EXPECT_EQ(got, c.want) << c.author;
  }
  // Equal positions: the earlier table entry wins.
  const TamselLauncherCModAuthorLink overlap[] = {link("Ann Lee", "https://long.example/"), link("Ann", "https://a.example/")};
  // Both names start at position 0. Had the shorter one won, the result would be two runs, the
  // link "Ann" and the text " Lee".
  const std::vector<AuthorRun> p = author_line_runs("Ann Lee", overlap, 2);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].url, "https://long.example/");
}

// "by: ", a link, the joining word, a link: one line, the links as link items.
TEST_F(ModPages, AuthorLineDrawsByThenLinksOnOneLine) {
  const TamselLauncherCModAuthorLink links[] = {link("Ann", "https://a.example/"), link("Bo", "https://b.example/")};
  frame([&] { draw_author_links("Ann and Bo", links, 2, theme); });
  const Seen* ann = find("Ann");
  const Seen* bo = find("Bo");
  ASSERT_NE(ann, nullptr);
  ASSERT_NE(bo, nullptr);
  EXPECT_FLOAT_EQ(ann->y0, bo->y0);
  // 8 is ImGui's default window padding, where the first item on a line starts, so a larger x0
  // means that something was drawn before the link.
  EXPECT_GT(ann->x0, 8) << "after \"by: \"";
  // Default item spacing is 8, so a gap of more than 10 cannot come from spacing alone.
  EXPECT_GT(bo->x0, ann->x1 + 10) << "\" and \" between them";
  // An empty author draws no item at all, not even the "by: ", although the link table has
  // entries.
  frame([&] { draw_author_links("", links, 2, theme); });
  EXPECT_TRUE(items.empty());
}

// ---- links ------------------------------------------------------------------------------------

// A fake "xdg-open" first on PATH records each URL it is given.
class ModLinks : public ModPages {
 protected:
  // The base class is built first, so `cwd` is ready here. PATH is tested for null because a
  // std::string must not be built from a null pointer.
  std::string log = cwd.at("opened.txt"), old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  void SetUp() override {
    ModPages::SetUp();
    const std::string bin = cwd.at("bin");
    std::filesystem::create_directories(bin);
    const std::string opener = bin + "/xdg-open";
    // The stream is a temporary that closes at the end of this statement. The script is then
    // complete, and Linux would refuse to run a file still open for writing. It appends, so
    // several links are logged in the order they were opened.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log << "'\n";
    chmod(opener.c_str(), 0755);
    // The fake directory goes in front of the old PATH instead of replacing it, so other programs
    // are still found.
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    ModPages::TearDown();
  }
  // If the opener never ran there is no log file; the stream then fails to open and the result is
  // empty, which is what the "nothing opened" checks rely on.
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(ModLinks, OnlyHttpAndHttpsReachTheOpener) {
  for (const char* bad : {"javascript:x", "file:///etc", "https://a b/", "ftp://example.org/", "", "https://"})
    EXPECT_FALSE(mod_link_openable(bad)) << bad;
  EXPECT_TRUE(mod_link_openable("http://example.org/x?y=1"));

  // Clicking the drawn links: the bad ones are plain text and run nothing.
  const TamselLauncherCModAuthorLink links[] = {link("Evil", "javascript:x"), link("Local", "file:///etc"),
                                                link("Home", "https://example.org/")};
  auto draw = [&] { draw_author_links("Evil, Local, Home", links, 3, theme); };
  frame(draw);
  // click() needs the label in `items`, so a refused link must still be drawn as its own item with
  // its exact text; otherwise this would fail before testing the opener.
  click("Evil", draw);
  click("Local", draw);
  EXPECT_TRUE(opened().empty());
  click("Home", draw);
  // The opener runs detached; its verdict comes back before open_mod_link returns.
  EXPECT_EQ(opened(), std::vector<std::string>{"https://example.org/"});
  // The same rule holds when the function is called directly, past the drawing code: it reports
  // false and the log stays at one line.
  EXPECT_FALSE(open_mod_link("javascript:x"));
  EXPECT_EQ(opened().size(), 1u);
}

// ---- packages ---------------------------------------------------------------------------------

TEST_F(ModPages, PackagesViewEmptyCatalog) {
  m->mod_view_packages = 1;
  page_frames();
  EXPECT_TRUE(has("No matching packages."));
  EXPECT_TRUE(has("Install or select a package to configure it."));
  EXPECT_TRUE(has("Features")) << "the view switch of a table with features";
  EXPECT_TRUE(has("Install .psxmod"));
}

TEST_F(ModPages, RemovalMovesTheSelectionUpNotBelowZero) {
  for (const char* id : {"a", "b", "c", "d", "e"}) cat().packages.push_back({.id = id, .name = id});
  // The selection steps from 3 to 2, the row above the removed one. From 0 it stays at 0, because
  // -1 would name no package.
  const struct {
    int selected, after;
  } cases[] = {{3, 2}, {0, 0}};
  for (const auto& c : cases) {
    m->mod_selected_package = c.selected;
    TamselLauncherCModPackage p{};
    ASSERT_EQ(fake_mods::package_info(nullptr, c.selected, &p), 1);
    remove_mod_package(m.get(), p);
    EXPECT_EQ(m->mod_selected_package, c.after);
  }
  // A refused removal keeps the selection and shows the error.
  table.remove_mod_package_version = nullptr;
  // With the table entry null the operation fails without an error text of its own, so the general
  // message is expected. Starting from 1 leaves room for a wrong step up to show as 0.
  m->mod_selected_package = 1;
  TamselLauncherCModPackage p{};
  fake_mods::package_info(nullptr, 1, &p);
  remove_mod_package(m.get(), p);
  EXPECT_EQ(m->mod_selected_package, 1);
  EXPECT_STREQ(m->mod_status, "The mod operation failed.");
}

TEST_F(ModPages, VersionComboOnlyForSeveralVersions) {
  cat().packages.push_back({.id = "one", .name = "One"});
  cat().packages.push_back({.id = "two", .name = "Two", .versions = {"1.0.0", "2.0.0"}, .selected = 1});
  m->mod_view_packages = 1;
  page_frames();
  EXPECT_TRUE(has("One"));
  EXPECT_FALSE(has("##mod_version"));
  // Labels are compared with their case, so this is the item recorded under the id "two", not the
  // name "Two".
  click_page("two");
  EXPECT_EQ(m->mod_selected_package, 1);
  EXPECT_TRUE(has("##mod_version"));
  EXPECT_TRUE(has("Remove"));
}

// Without features: options under group headers; "TRUE" is not ticked, so a click sets "true".
TEST_F(ModPages, PackageOptionsGroupsAndBooleans) {
  // Assigning to `table` keeps its address, so the pointer in the model now leads to the table
  // without features.
  table = fake_mods::package_only_table();
  fake_mods::Package p{.id = "opt", .name = "Options"};
  p.options = {fake_mods::bool_option("first", "TRUE", ""), fake_mods::bool_option("second", "false", "Look"),
               fake_mods::bool_option("third", "false", "")};
  cat().packages.push_back(p);
  page_frames();
  EXPECT_FALSE(has("Features")) << "no view switch without features";
  // The page records other items as well, so only the headers and options are kept, in drawing
  // order. "first" has no group and comes before any header, so it needs none. "third" has no
  // group either but follows "Look", and "General" marks that it does not belong there.
  std::vector<std::string> order;
  for (const std::string& l : labels())
    if (l == "General" || l == "Look" || l == "first" || l == "second" || l == "third") order.push_back(l);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "Look", "second", "General", "third"}));
  click_page("first");
  ASSERT_FALSE(cat().calls.empty());
  EXPECT_EQ(cat().calls.back(), "set opt first true");
  // A search keeps only matching options.
  fake_mods::put(m->mod_search, sizeof m->mod_search, "THIRD");
  page_frames();
  EXPECT_TRUE(has("third"));
  EXPECT_FALSE(has("first"));
}

// Manifest texts full of format directives are shown as they are.
TEST_F(ModPages, ManifestTextsAreNotFormats) {
  // Used as a printf format this would read arguments that were never passed, and %n would even
  // write through one.
  const char* nasty = "100% %s%s%n%x";
  cat().packages.push_back({.id = "pct", .name = nasty, .author = nasty, .description = nasty, .license = nasty,
                            .source_name = nasty, .source_url = "https://example.org/"});
  cat().features.push_back({.package = "pct", .id = "f", .name = nasty, .group = nasty, .author = nasty,
                            .issue = nasty});
  page_frames();
  EXPECT_TRUE(has(nasty)) << "the feature row";
  m->mod_view_packages = 1;
  page_frames();
  // The same text fills several fields, so a count of two or more shows that it survived in more
  // than one place, where has() would be content with one.
  EXPECT_GE(std::count_if(items.begin(), items.end(), [&](const Seen& s) { return s.label == nasty; }), 2);
}

// ---- features ---------------------------------------------------------------------------------

TEST_F(ModPages, FeaturesViewWithoutFeatures) {
  // Index 5 points past an empty list. Drawing the page must bring it back to 0, not to -1 as
  // "last entry" arithmetic would.
  m->mod_selected_feature = 5;
  page_frames();
  EXPECT_TRUE(has("No mod features installed."));
  EXPECT_TRUE(has("Install or select a feature to configure it."));
  EXPECT_EQ(m->mod_selected_feature, 0);
  // A search that hides every listed feature.
  cat().features.push_back({.package = "p", .id = "a", .name = "Alpha"});
  // There is a feature now, so the message has to change from "none installed" to "none matching".
  fake_mods::put(m->mod_search, sizeof m->mod_search, "zzz");
  page_frames();
  EXPECT_TRUE(has("No matching features."));
}

TEST_F(ModPages, DisableAllIsAllOrNothing) {
  for (const char* id : {"a", "b", "c", "d"}) cat().features.push_back({.package = "p", .id = id, .name = id, .enabled = true});
  cat().features[2].refuse = true;
  page_frames();
  click_page("Disable all");
  for (const fake_mods::Feature& f : cat().features) EXPECT_TRUE(f.enabled) << f.id;
  EXPECT_STREQ(m->mod_status, "refused by the fake");
  // a and b go off, c refuses, and then the work is undone newest first: b on, a on. d does not
  // appear because the walk stops at the refusal.
  const std::vector<std::string> want = {"enable p/a 0", "enable p/b 0", "enable p/c 0", "enable p/b 1", "enable p/a 1"};
  EXPECT_EQ(cat().calls, want);

  // Without the refusal every one goes off; hidden developer features are left alone.
  cat().features[2].refuse = false;
  // d is still enabled but now counts as hidden, so it stays on even though the status says that
  // all are disabled.
  cat().features[3].developer = true;
  table.suppress_hidden_features = 1;
  disable_all_mod_features(m.get());
  EXPECT_FALSE(cat().features[0].enabled);
  EXPECT_FALSE(cat().features[2].enabled);
  EXPECT_TRUE(cat().features[3].enabled);
  EXPECT_STREQ(m->mod_status, "All mod features disabled. Changes apply on PLAY.");
}

TEST_F(ModPages, SwitchingOnAFeatureThatNeedsAFileAsksForIt) {
  fake_mods::Feature f{.package = "p", .id = "cam", .name = "Camera"};
  // The resource is required and has no path yet; these two facts make the switch ask for a file.
  f.resources = {fake_mods::file_resource("lens", "Lens data", true, "file", "*.bin")};
  cat().features.push_back(f);
  page_frames();
  click_page("Enable Camera");
  EXPECT_TRUE(cat().features[0].enabled);
  ASSERT_TRUE(builtin_picker_state().active) << "the prompt asks for the missing file";
  EXPECT_STREQ(builtin_picker_state().title, "Lens data");
  // A cancel ends the walk with a hint.
  finish_builtin_picker(nullptr);
  // The cancel does not undo the switch: the feature stays on without its file, which is why a
  // "Disable Camera" item can be clicked below.
  EXPECT_STREQ(m->mod_status, "Lens data not selected. Select it under Files before PLAY.");
  // Switching it off asks nothing.
  page_frames();
  click_page("Disable Camera");
  EXPECT_FALSE(cat().features[0].enabled);
  EXPECT_FALSE(builtin_picker_state().active);
}

TEST_F(ModPages, OpenFolderOfAVanishedFolder) {
  fake_mods::Feature f{.package = "p", .id = "pack", .name = "Pack", .enabled = true};
  TamselLauncherCModResource r = fake_mods::file_resource("dir", "Texture folder", false, "folder");
  // The path is set but the folder is never created. The page therefore treats the folder as
  // chosen and offers "Change folder", and the failure shows only when it is opened.
  fake_mods::put(r.path, sizeof r.path, cwd.at("gone"));
  f.resources = {r};
  cat().features.push_back(f);
  page_frames();
  EXPECT_TRUE(has("Change folder"));
  click_page("Open folder");
  EXPECT_STREQ(m->mod_status, "Could not open folder: The selected folder does not exist.");
}

// ---- files ------------------------------------------------------------------------------------

TEST_F(ModPages, ResourceRequestsPatternsKindsAndAnswers) {
  cat().features.push_back({.package = "p", .id = "f", .name = "F"});
  // Empty parts of the pattern list are dropped, so ",a,,b," gives two filters. A folder request
  // ignores its patterns altogether.
  const struct {
    const char* format;
    const char* patterns;
    PickerMode mode;
    std::vector<std::string> filters;
  } cases[] = {
      {"file", ",a,,b,", kPickerOpen, {"a", "b"}},
      {"folder", "*.bin", kPickerFolder, {}},
      {"directory", "", kPickerFolder, {}},
      {"Folder", "*.iso", kPickerOpen, {"*.iso"}},  // only the exact words name a folder
  };
  for (const auto& c : cases) {
    const TamselLauncherCModResource r = fake_mods::file_resource("k", "Disc image", true, c.format, c.patterns);
    pick_mod_feature_resource(m.get(), "p", "f", r, nullptr);
    ASSERT_TRUE(builtin_picker_state().active) << c.format;
    EXPECT_EQ(builtin_picker_state().mode, c.mode) << c.format;
    EXPECT_EQ(builtin_picker_state().filters, c.filters) << c.format;
    // Each case must start without an open picker, or the next check could read the state of the
    // previous request.
    reset_builtin_picker();
  }

  // Answers: accepted, refused, cancelled; the caller's completion hears each.
  std::vector<std::pair<bool, bool>> heard;  // path given, accepted
  // Two flags tell the three answers apart: a path that was accepted, a path that was refused, and
  // no path at all.
  auto done = [&](const char* path, bool ok) { heard.push_back({path != nullptr, ok}); };
  const TamselLauncherCModResource r = fake_mods::file_resource("k", "Disc image", true);
  pick_mod_feature_resource(m.get(), "p", "f", r, done);
  finish_builtin_picker("/games/one.bin");
  EXPECT_STREQ(m->mod_status, "Disc image verified. Changes apply on PLAY.");
  cat().refuse_pick = true;
  pick_mod_feature_resource(m.get(), "p", "f", r, done);
  finish_builtin_picker("/games/two.bin");
  EXPECT_STREQ(m->mod_status, "not the right file");
  // The marker text shows that a cancel here leaves the status alone, unlike the cancel after
  // switching a feature on, which writes a hint.
  fake_mods::put(m->mod_status, sizeof m->mod_status, "before");
  pick_mod_feature_resource(m.get(), "p", "f", r, done);
  finish_builtin_picker(nullptr);
  EXPECT_STREQ(m->mod_status, "before");
  EXPECT_EQ(heard, (std::vector<std::pair<bool, bool>>{{true, true}, {true, false}, {false, false}}));
  // Two paths for three requests: the cancelled one never reached the mod host.
  EXPECT_EQ(cat().picked, (std::vector<std::string>{"/games/one.bin", "/games/two.bin"}));
}

TEST(ModFiles, PickerTitleFromALabel) {
  const std::string long_label(200, 'x');
  std::string accents;
  // 130 characters of two bytes each make 260 bytes. The limit counts characters, so 120 of them
  // remain, which is 240 bytes; cutting by bytes would keep only 60.
  for (int i = 0; i < 130; ++i) accents += "\xC3\xA9";  // é
  // Control characters are taken out and the printable ones around them stay, so the escape byte
  // goes while "[31m" is kept. U+0085 takes two bytes in UTF-8 and both must go.
  const struct {
    std::string label, want;
  } cases[] = {
      {"Disc image", "Disc image"},
      {"a\nb\tc\x1b[31m\x7f", "abc[31m"},
      {"\xC2\x85line", "line"},  // U+0085, a C1 control
      {"\"; rm -rf ~ #", "\"; rm -rf ~ #"},  // kept: it is one argument, never a shell line
      {long_label, std::string(120, 'x')},
      {accents, accents.substr(0, 240)},  // 120 characters, whole sequences
  };
  for (const auto& c : cases) EXPECT_EQ(mod_picker_title(c.label.c_str()), c.want) << c.label;
}

// A lobby's needed files: one row per label, installed mods only; the prompt reopens only when
// the set grows.
struct Lobby {
  // The host callbacks are plain functions that ignore their context argument here, so the list
  // has to be static. It outlives a test, which must clear it when done.
  static inline std::vector<HostLobbyModInfo> mods;
  static int count(void*) { return (int)mods.size(); }
  static int mod(void*, int i, HostLobbyModInfo* out) {
    // An index outside the list returns 0 and leaves `out` untouched.
    if (i < 0 || i >= (int)mods.size()) return 0;
    *out = mods[(size_t)i];
    return 1;
  }
  // The feature ids travel as a comma-separated list in the description field, and `usable` tells
  // whether the mod is installed.
  static HostLobbyModInfo entry(const char* id, const char* feats, bool installed) {
    HostLobbyModInfo e{};
    fake_mods::put(e.id, sizeof e.id, id);
    fake_mods::put(e.name, sizeof e.name, std::string(id) + " mod");
    fake_mods::put(e.description, sizeof e.description, feats);
    e.usable = installed;
    return e;
  }
};

TEST_F(ModPages, LobbyNeededFilesAndTheLaterButton) {
  HostOps host{};
  host.lobby_mod_count = Lobby::count;
  host.lobby_mod = Lobby::mod;
  const TamselLauncherCModResource disc = fake_mods::file_resource("disc", "Other game disc", true);
  fake_mods::Feature a{.package = "m", .id = "a", .name = "A"}, b{.package = "m", .id = "b", .name = "B"};
  a.resources = {disc, fake_mods::file_resource("opt", "Optional art", false)};
  b.resources = {disc};
  fake_mods::Feature c{.package = "n", .id = "c", .name = "C"};
  c.resources = {fake_mods::file_resource("music", "Soundtrack", true)};
  cat().features = {a, b, c};
  // "a,,b" holds an empty id that must be skipped. The second mod is not installed, so its
  // soundtrack is not asked for yet.
  Lobby::mods = {Lobby::entry("m", "a,,b", true), Lobby::entry("n", "c", false)};

  // Features a and b share the label "Other game disc", so they make one row that names the first
  // of them. "Optional art" is left out because it is not required.
  const std::vector<NeededModFile> rows = collect_needed_mod_files(m.get(), &host);
  ASSERT_EQ(rows.size(), 1u) << "one label for two features; not-installed mods add nothing";
  EXPECT_EQ(rows[0].feature, "a");
  EXPECT_STREQ(rows[0].resource.label, "Other game disc");

  auto draw = [&] { draw_mod_files_needed(m.get(), theme, &host, true); };
  frame(draw);
  frame(draw);
  ASSERT_TRUE(has("Later")) << "the modal opens for a new need";
  click("Later", draw);
  frame(draw);
  EXPECT_FALSE(has("Later"));
  EXPECT_FALSE(mod_files_prompt_open());
  // The same set keeps it closed; a new installed mod with a need reopens it.
  frame(draw);
  EXPECT_FALSE(has("Later"));
  // The needed set grows from the disc alone to the disc and the soundtrack, which is enough to
  // reopen the prompt after "Later". Its two rows give the two "Select file" buttons counted
  // below.
  Lobby::mods[1].usable = 1;
  frame(draw);
  frame(draw);
  EXPECT_TRUE(has("Later"));
  EXPECT_EQ(std::count_if(items.begin(), items.end(), [](const Seen& s) { return s.label == "Select file"; }), 2);
  Lobby::mods.clear();
}

TEST_F(ModPages, CommitBeforePlay) {
  // The marker shows that the cases with nothing to commit write no status.
  fake_mods::put(m->mod_status, sizeof m->mod_status, "untouched");
  m->mod_host = nullptr;
  // 1 lets PLAY go on. No mod host, no commit entry and no model all count as nothing to commit,
  // not as a failure.
  EXPECT_EQ(commit_mods_before_play(m.get()), 1);
  m->mod_host = &table;
  table.mod_api_commit = nullptr;
  EXPECT_EQ(commit_mods_before_play(m.get()), 1);
  EXPECT_STREQ(m->mod_status, "untouched");
  EXPECT_EQ(commit_mods_before_play(nullptr), 1);

  table.mod_api_commit = fake_mods::commit;
  // Only a commit that ran and failed returns 0. It gives no error text here, so the general
  // message must fill the gap.
  cat().commit_result = 0;
  EXPECT_EQ(commit_mods_before_play(m.get()), 0);
  EXPECT_STREQ(m->mod_status, "The mod operation failed.") << "an empty error text";
  cat().commit_result = 1;
  EXPECT_EQ(commit_mods_before_play(m.get()), 1);
}

TEST_F(ModPages, InstallPickerAnswers) {
  // A null path is how the picker reports a cancel, so the status stays empty too.
  on_package_file_picked(m.get(), &table, nullptr);
  EXPECT_TRUE(cat().calls.empty()) << "a cancel installs nothing";
  EXPECT_STREQ(m->mod_status, "");
  on_feature_package_file_picked(m.get(), &table, "/tmp/x.psxmod");
  EXPECT_STREQ(m->mod_status, "Package installed. Changes apply when you press PLAY.");
  // A missing install entry must end in the general failure message instead of a call through a
  // null pointer.
  table.install_mod_package = nullptr;
  on_package_file_picked(m.get(), &table, "/tmp/x.psxmod");
  EXPECT_STREQ(m->mod_status, "The mod operation failed.");
}

}  // namespace
