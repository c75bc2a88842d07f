// Text shaping and the widget kit's pure rules: emoji sequences against the Unicode 15.1 table,
// the flag sheet on real PNG files, placeholders, binding labels, fitting, option snapping and the
// header's rules.
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hdtex/hd_images.h"
#include "launcher_ui/launcher_frame.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"
#include "modrt/launcher_ops.h"
#include "support/test_support.h"

namespace {

// Checks the launcher's text helpers against exact bytes, widths and labels, mostly as direct
// calls. The emoji tests build on each other: the length of one sequence, runs inside a text,
// flags cut from a sheet, then placeholders that stand for emoji and expand back. The flag sheet
// and the glyph list are shared by the process, so the FlagSheet fixture clears them after each
// test. The last test draws a mod option row in headless ImGui frames and records what reaches the
// mod host through its callbacks.
size_t cluster(const std::string& s) {
  return emoji_cluster_length(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

const std::string kRegionalA = "\xF0\x9F\x87\xA6";  // U+1F1E6
const std::string kRegionalB = "\xF0\x9F\x87\xA7";
const std::string kWave = "\xF0\x9F\x91\x8B";       // U+1F44B
const std::string kTone = "\xF0\x9F\x8F\xBD";       // U+1F3FD
// U+FE0F, three bytes: it asks for the emoji form of the character before it, which is why the
// trade mark sign counts only when this follows.
const std::string kFE0F = "\xEF\xB8\x8F";
const std::string kKeycap = "\xE2\x83\xA3";        // U+20E3
const std::string kTm = "\xE2\x84\xA2";            // U+2122

TEST(EmojiSequences, LengthsOfTheSequenceKinds) {
  const std::string flag_tag = "\xF0\x9F\x8F\xB4";  // U+1F3F4 black flag
  const std::string tag_g = "\xF3\xA0\x81\xA7", tag_b = "\xF3\xA0\x81\xA2", cancel = "\xF3\xA0\x81\xBF";
  // Lengths are in bytes, and 0 means the text does not start with an emoji. "#" with U+FE0F and
  // the keycap is 1 + 3 + 3 = 7; the black flag with two tags and the cancel tag is 4 * 4 = 16. A
  // skin tone joins the emoji before it but not another tone, so two tones give 4.
  const struct {
    std::string text;
    size_t want;
  } cases[] = {
      {kRegionalA, 4},
      {kRegionalA + kRegionalB, 8},
      {kRegionalA + kRegionalB + kRegionalA, 8},  // the third starts the next sequence
      {"#" + kFE0F + kKeycap, 7},
      {"#" + kKeycap, 4},
      {"#", 0},
      {"7x", 0},
      {kTm, 0},
      {kTm + kFE0F, 6},
      {kWave + kTone, 8},
      {kTone + kTone, 4},
      {flag_tag + tag_g + tag_b + cancel, 16},
      {flag_tag + tag_g + tag_b, 4},  // no cancel tag: the run is not part of it
      {"\xE2\x8C\x9A", 3},            // U+231A watch: Emoji_Presentation in the BMP
      {"\xF0\x9F\x80\x84", 4},        // U+1F004
      {"a", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(cluster(c.text), c.want) << c.text;
  size_t s = 0, n = 0;
  const std::string three = kRegionalA + kRegionalB + kRegionalA;
  // Searching from byte 8, behind the complete pair, finds the third letter as a run of its own.
  ASSERT_TRUE(find_emoji_run(three.c_str(), three.size(), 8, &s, &n));
  EXPECT_EQ(s, 8u);
  EXPECT_EQ(n, 4u);
}

// The committed table is what the generator makes from the emoji data (Debian's unicode-data).
TEST(EmojiSequences, TheTableIsTheGeneratorsOutput) {
  const char* data = "/usr/share/unicode/emoji/emoji-data.txt";
  const char* src = std::getenv("CORVAEL_TEST_SOURCE_DIR");
  // The comparison needs the Unicode data, python3 and the source tree; a machine without one of
  // them skips the test instead of failing it.
  if (!src || !std::filesystem::exists(data) || std::system("python3 --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no emoji data or python3 here";
  corvael_test::TempDir dir;
  const std::string out = dir.path() + "/table.inc";
  const std::string cmd = std::string("python3 ") + src + "/tools/gen_emoji_table.py " + data + " > " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(corvael_test::read_text(out), corvael_test::read_text(std::string(src) + "/launcher_ui/emoji_table.inc"));
  EXPECT_TRUE(emoji_presentation(0x1FAE8)) << "an Emoji 15.0 code point (shaking face)";
}

TEST(EmojiSequences, RunsJoinAcrossZeroWidthJoinersAndSkipMalformedBytes) {
  const std::string zwj = "\xE2\x80\x8D";
  const std::string text = std::string("hi \xFF ") + kWave + zwj + kWave + " end";
  size_t s = 0, n = 0;
  ASSERT_TRUE(find_emoji_run(text.c_str(), text.size(), 0, &s, &n));
  // "hi ", the malformed byte and a space take 5 bytes, so the run starts at 5. It is two waves of
  // 4 bytes with a 3-byte joiner between them, 11 in all.
  EXPECT_EQ(s, 5u);
  EXPECT_EQ(n, 11u);
  EXPECT_FALSE(find_emoji_run(text.c_str(), text.size(), s + n, &s, &n));
  uint32_t cp = 0;
  // A sequence cut short uses up one byte and yields U+FFFD, so a loop over broken text still
  // moves forward.
  EXPECT_EQ(utf8_decode_one(reinterpret_cast<const unsigned char*>("\xE2\x84"), 2, &cp), 1);
  EXPECT_EQ(cp, 0xFFFDu);
}

class FlagSheet : public ::testing::Test {
 protected:
  corvael_test::TempDir dir;
  // Writes a PNG laid out as a 26 by 26 grid, with the row for the first letter and the column for
  // the second: {3, 4} is "DE". Listed cells are painted opaque and the others stay fully
  // transparent, which is how a missing flag looks.
  std::string sheet(int w, int h, const char* name, std::vector<std::pair<int, int>> cells) {
    std::vector<unsigned char> px((size_t)w * h * 4, 0);
    const int cw = w / 26, ch = h / 26;
    for (auto [r, c] : cells)
      for (int y = r * ch; y < (r + 1) * ch; ++y)
        for (int x = c * cw; x < (c + 1) * cw; ++x) {
          unsigned char* p = &px[((size_t)y * w + x) * 4];
          p[0] = 200;
          p[1] = 10;
          p[2] = 30;
          p[3] = 255;
        }
    const std::string path = (std::filesystem::path(dir.path()) / name).string();
    EXPECT_NE(stbi_write_png(path.c_str(), w, h, 4, px.data(), w * 4), 0);
    return path;
  }
  void TearDown() override {
    unload_flag_sheet();
    clear_emoji_glyphs();
  }
};

TEST_F(FlagSheet, SizesCellsAndScaling) {
  ASSERT_TRUE(load_flag_sheet(sheet(520, 390, "good.png", {{3, 4}}).c_str()));  // "DE"
  EXPECT_TRUE(flag_in_sheet('D', 'e'));
  EXPECT_FALSE(flag_in_sheet('F', 'R'));
  // 500 is not a multiple of 26, so the cells would have no whole width and the sheet is refused.
  // Its painted cell is "FR", so had it been taken over, "DE" would be gone.
  EXPECT_FALSE(load_flag_sheet(sheet(500, 390, "bad.png", {{5, 17}}).c_str()));
  EXPECT_TRUE(flag_in_sheet('D', 'E')) << "a refused sheet keeps the previous one";
  EXPECT_FALSE(load_flag_sheet(""));
  for (const auto& [name, bytes] : hdtest::png_chunk_claims()) {
    const std::string path = (std::filesystem::path(dir.path()) / name).string();
    hdtest::put(path, bytes);
    // The capture is started and read once per file, so each message is matched against its own
    // path.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_flag_sheet(path.c_str())) << name;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("corvael: launcher: flag sheet " + path + " refused: "), std::string::npos) << err;
  }
  EXPECT_TRUE(flag_in_sheet('D', 'E'));
  FlagBitmap bm{};
  // A cell is 520 / 26 = 20 by 390 / 26 = 15 pixels. Scaled to a height of 18, the width becomes
  // 20 * 18 / 15 = 24.
  ASSERT_TRUE(scale_flag('D', 'E', 18, &bm));
  EXPECT_EQ(bm.width, 24);
  EXPECT_EQ(bm.height, 18);
  EXPECT_EQ(bm.pixels[0], 200);
  EXPECT_EQ(bm.pixels[3], 255);
  free_flag_bitmap(&bm);
  EXPECT_EQ(bm.width, 0);
  EXPECT_FALSE(scale_flag('F', 'R', 18, &bm)) << "an empty cell";
  EXPECT_FALSE(scale_flag('D', 'E', 0, &bm));
  const std::string de = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
  char a = 0, b = 0;
  EXPECT_TRUE(parse_flag_pair(reinterpret_cast<const unsigned char*>(de.data()), 8, &a, &b));
  EXPECT_EQ(a, 'D');
  EXPECT_EQ(b, 'E');
  EXPECT_TRUE(flag_bitmap_for(reinterpret_cast<const unsigned char*>(de.data()), 8, 18, &bm));
  free_flag_bitmap(&bm);
}

TEST_F(FlagSheet, PlaceholdersRegisterOnceAndExpandBack) {
  ASSERT_TRUE(load_flag_sheet(sheet(520, 390, "good.png", {{3, 4}}).c_str()));
  const std::string de = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
  const std::string text = "go " + de + " and " + kWave + " " + de;
  char prepared[1024], back[1024];
  emoji_text_prepare(text.c_str(), prepared, 18);
  EXPECT_EQ(emoji_glyphs().size(), 2u) << "the flag once, the wave once";
  EXPECT_TRUE(emoji_glyphs()[0].ready) << "the flag has a colour bitmap";
  EXPECT_FALSE(emoji_glyphs()[1].ready);
  EXPECT_TRUE(emoji_glyphs_changed());
  // Placeholders are private-use characters from U+F0000 upward, with the glyph's index added. The
  // flag registers as entry 0 and the wave as entry 1; the second flag finds entry 0 again, so its
  // placeholder repeats the first.
  EXPECT_EQ(std::string(prepared), "go \xF3\xB0\x80\x80 and \xF3\xB0\x80\x81 \xF3\xB0\x80\x80");
  expand_emoji_placeholders(prepared, back);
  EXPECT_EQ(std::string(back), text);
  expand_emoji_placeholders("\xF3\xB0\x80\x89", back);  // U+F0009: no entry 9
  EXPECT_STREQ(back, "\xF3\xB0\x80\x89");
}

TEST(WidgetTexts, BindingLabelsAndSearch) {
  char out[96];
  for (int code : {0, -3, 1000}) {
    binding_label(code, out, sizeof out);
    EXPECT_STREQ(out, "(unbound)") << code;
  }
  // Codes above 1000 are button combinations: 1005 leaves 5, binary 101, whose two set bits name a
  // and x. 1000 itself has no bit set and so counts as unbound. 100 and 101 are the two directions
  // of one axis.
  binding_label(1005, out, sizeof out);
  EXPECT_STREQ(out, "a + x");
  binding_label(101, out, sizeof out);
  EXPECT_STREQ(out, "leftx+");
  binding_label(100, out, sizeof out);
  EXPECT_STREQ(out, "leftx-");
  binding_label(5, out, sizeof out);
  EXPECT_STREQ(out, "select");
  char hk[112];
  LauncherModel* none = nullptr;
  hotkey_binding_label(none, 5, hk);
  EXPECT_STREQ(hk, "select");
  EXPECT_TRUE(contains_ignore_case("the quick fox", "QUICK"));
  EXPECT_TRUE(contains_ignore_case("x", ""));
  EXPECT_FALSE(contains_ignore_case("", ""));
}

float width_of(const char* b, const char* e) {
  float w = 0;  // one unit per UTF-8 character
  for (const char* p = b; p < e; ++p)
    if ((*p & 0xC0) != 0x80) w += 1;
  return w;
}

TEST(WidgetTexts, FittingKeepsTheTail) {
  char out[320];
  fit_text_with_measure("short", out, sizeof out, 10, width_of);
  EXPECT_STREQ(out, "short");
  // The ellipsis takes one unit of the nine and leaves eight, exactly "disc.cue". The end is kept
  // because that is where a path has its file name.
  fit_text_with_measure("/home/player/games/disc.cue", out, sizeof out, 9, width_of);
  EXPECT_STREQ(out, "\xE2\x80\xA6" "disc.cue");
  fit_text_with_measure("abc\xC3\xA9" "def", out, sizeof out, 4, width_of);
  EXPECT_STREQ(out, "\xE2\x80\xA6" "def") << "whole characters only";
  // Not even the ellipsis fits into half a unit, but it is still returned, so shortened text never
  // becomes blank.
  fit_text_with_measure("abcdef", out, sizeof out, 0.5f, width_of);
  EXPECT_STREQ(out, "\xE2\x80\xA6");
}

TEST(WidgetTexts, IntegerOptionsClampThenSnap) {
  const struct {
    int64_t typed, want;
  } cases[] = {{21, 18}, {5, 10}, {10, 10}, {99, 98}, {1000, 98}};
  // The value is first clamped to 10..100, then taken down to a step counted from the minimum: 21
  // lies between 18 and 22 and gives 18. The steps run 10, 14, ... 98, so 1000 is clamped to 100
  // and ends at 98; the maximum itself is not on a step.
  for (const auto& c : cases) EXPECT_EQ(mod_option_integer_commit(c.typed, 10, 100, 4), c.want) << c.typed;
  EXPECT_EQ(mod_option_integer_commit(7, 0, 10, 0), 7) << "a step below 1 counts as 1";
  // Text that is not a number to its end gives the fallback passed second, instead of the 12 it
  // starts with.
  EXPECT_EQ(mod_option_integer_parse("12x", 10), 10);
  EXPECT_EQ(mod_option_integer_parse("", 3), 3);
  EXPECT_EQ(mod_option_integer_parse("-4", 3), -4);
}

// The header's rules: the brand mark box, "< Back" and the lobby's mod label.
struct Features {
  // Stands in for the mod host. The static functions match the C callback types and get the object
  // back through user_data, so the object must live as long as the ops that point to it.
  std::vector<TamselLauncherCModFeature> list;
  static int count(void* u) { return (int)static_cast<Features*>(u)->list.size(); }
  static int info(void* u, int i, TamselLauncherCModFeature* out) {
    *out = static_cast<Features*>(u)->list[(size_t)i];
    return 1;
  }
  void add(const char* name, int enabled, int hidden = 0) {
    TamselLauncherCModFeature f{};
    std::snprintf(f.name, sizeof f.name, "%s", name);
    f.enabled = enabled;
    f.hidden = hidden;
    list.push_back(f);
  }
};

TEST(LauncherHeader, BrandBoxBackPagesAndLobbyLabel) {
  const struct {
    int w, h;
    float box_w, draw_w, draw_h;
  } marks[] = {{300, 60, 130, 130, 26}, {64, 64, 32, 32, 32}};
  for (const auto& c : marks) {
    float bw, bh, dw, dh;
    // The mark keeps its proportions inside a box at most 130 wide and 32 high. At full height,
    // 300 by 60 would be 160 wide, so the width is held at 130 and the height drops to 26.
    brand_mark_box(c.w, c.h, &bw, &bh, &dw, &dh);
    EXPECT_FLOAT_EQ(bw, c.box_w) << c.w;
    EXPECT_FLOAT_EQ(bh, 32);
    EXPECT_FLOAT_EQ(dw, c.draw_w) << c.w;
    EXPECT_FLOAT_EQ(dh, c.draw_h) << c.w;
  }
  EXPECT_EQ(back_page_of(9), 8);
  EXPECT_EQ(back_page_of(3), 8);
  EXPECT_EQ(back_page_of(5), 0);
  char label[192];
  lobby_mods_label(nullptr, label, sizeof label);
  EXPECT_STREQ(label, "LOBBY");
  Features fs;
  ModLauncherOps ops{};
  ops.user_data = &fs;
  lobby_mods_label(&ops, label, sizeof label);
  // The count and info callbacks are still null here, and the label reads that as a game without
  // mods.
  EXPECT_STREQ(label, "Mods: vanilla match");
  ops.mod_api_feature_count = Features::count;
  ops.mod_api_feature_info = Features::info;
  fs.add("A", 1);
  fs.add("off", 0);
  fs.add("B", 1);
  // Only enabled features count: the first gives its name, the rest become a number. Of A, off and
  // B that leaves "A +1 more".
  lobby_mods_label(&ops, label, sizeof label);
  EXPECT_STREQ(label, "Mods: A +1 more");
  fs.add("dev", 1, 1);
  ops.suppress_hidden_features = 1;
  lobby_mods_label(&ops, label, sizeof label);
  EXPECT_STREQ(label, "Mods: A +1 more") << "a suppressed developer feature is not counted";
  // The listed count differs from the label's: it includes the disabled feature but not the
  // suppressed one, so A, off and B make 3.
  EXPECT_EQ(mod_listed_feature_count(&ops), 3);
}

}  // namespace

// ---- mod option rows in a headless Dear ImGui frame ----------------------------------------

#include <imgui.h>

#include "launcher/launcher_model.h"

namespace {

struct OptionTable {
  std::vector<std::string> writes;
  int answer = 1;
  static int set(void* u, const char*, const char*, const char* option, const char* value) {
    auto* t = static_cast<OptionTable*>(u);
    // The write is recorded before the answer is returned, so a refused one is in the list too.
    t->writes.push_back(std::string(option) + "=" + value);
    return t->answer;
  }
  static const char* error(void*) { return ""; }
};

// Clicks the first item of a one-row window three frames long; returns the row's rectangle.
void click_row(LauncherModel* m, const TamselLauncherCModFeature& f, const TamselLauncherCModOption& o) {
  ImGuiIO& io = ImGui::GetIO();
  // The first frame only lays the window out, because Dear ImGui finds the hovered window from the
  // previous frame. Move, press and release then take one frame each. The pointer at (40, 40)
  // falls inside the item that starts at (30, 30).
  for (int frame = 0; frame < 4; ++frame) {
    io.DeltaTime = 1.0f / 60;
    if (frame == 1) io.AddMousePosEvent(40, 40);
    if (frame == 2) io.AddMouseButtonEvent(0, true);
    if (frame == 3) io.AddMouseButtonEvent(0, false);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(600, 200));
    ImGui::Begin("rows", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::SetCursorScreenPos(ImVec2(30, 30));
    draw_mod_option(m, f, o);
    ImGui::End();
    ImGui::EndFrame();
  }
}

TEST(ModOptionRows, AToggleWritesAndALockedRowNever) {
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(800, 600);
  io.IniFilename = nullptr;
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  // There is no renderer backend to build the font atlas, and asking for its pixels does so;
  // NewFrame needs a built atlas.
  io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);

  LauncherModel* m = new LauncherModel{};
  OptionTable t;
  ModLauncherOps ops{};
  ops.user_data = &t;
  ops.set_mod_feature_option = OptionTable::set;
  ops.mod_api_last_error = OptionTable::error;
  m->mod_host = &ops;
  TamselLauncherCModFeature f{};
  std::snprintf(f.id, sizeof f.id, "feat");
  std::snprintf(f.package_id, sizeof f.package_id, "pkg");
  TamselLauncherCModOption o{};
  std::snprintf(o.id, sizeof o.id, "speed");
  std::snprintf(o.label, sizeof o.label, "Speed up");
  std::snprintf(o.value, sizeof o.value, "false");
  o.type = 0;

  click_row(m, f, o);
  ASSERT_EQ(t.writes.size(), 1u);
  // The row writes the opposite of the text in value. The option is passed as const and keeps
  // "false", so each later click would ask for "true" again.
  EXPECT_EQ(t.writes[0], "speed=true");
  o.disabled = 1;
  click_row(m, f, o);
  EXPECT_EQ(t.writes.size(), 1u) << "a locked row never writes";
  // The lock has to be lifted first, or the click would not reach the host and its refusal, answer
  // 0, would go untested.
  o.disabled = 0;
  t.answer = 0;
  click_row(m, f, o);
  EXPECT_STREQ(m->mod_status, "The mod operation failed.") << "a refused write names the failure";
  delete m;
  ImGui::DestroyContext(ctx);
}

}  // namespace
