// The netplay pages' text helpers on a real flag sheet PNG: glyph code points in buffers of any
// size, the cache limit, remote text that carries glyph code points, region flags, the chat field's
// display form and its send rule.
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher_ui/launcher_netplay_glyphs.h"
#include "launcher_ui/launcher_text.h"
#include "support/test_support.h"

namespace {

// Writes a small flag sheet to a temporary PNG, loads it with load_flag_sheet before each test,
// and checks byte for byte how text changes on its way to the screen, back to the sender and
// through the chat field. The sheet, the glyph cache and the glyph pixel size are reached through
// free functions, so they outlive a test; the fixture sets them up and empties the sheet and the
// cache afterwards. Code points are handed out in order of first use, so a test that expects
// kFirst for DE must convert DE before any other sequence.
const std::string kDE = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // regional indicators D, E
const std::string kZZ = "\xF0\x9F\x87\xBF\xF0\x9F\x87\xBF";
const std::string kWave = "\xF0\x9F\x91\x8B";
// Four bytes in UTF-8, while a flag is two indicators of four bytes each, so a converted flag
// shrinks from 8 bytes to 4. The caret and buffer numbers below rest on this.
const std::string kFirst = "\xF3\xB0\x80\x80";  // U+F0000
const std::string kSecond = "\xF3\xB0\x80\x81";
const std::string kReplacement = "\xEF\xBF\xBD";

class NetplayGlyphs : public ::testing::Test {
 protected:
  corvael_test::TempDir dir;
  void SetUp() override {
    // A 26 x 26 cell sheet holding DE and ZZ.
    const int w = 520, h = 390, cw = w / 26, ch = h / 26;
    // Zero bytes make each cell fully transparent. Only the cells painted below count as pictures,
    // which is why FR is later reported as missing.
    std::vector<unsigned char> px((size_t)w * h * 4, 0);
    // The first letter picks the row and the second the column, counted from A = 0: D, E is row 3,
    // column 4. A cell is 520 / 26 = 20 pixels wide and 390 / 26 = 15 high.
    for (auto [r, c] : {std::pair{3, 4}, std::pair{25, 25}})
      for (int y = r * ch; y < (r + 1) * ch; ++y)
        for (int x = c * cw; x < (c + 1) * cw; ++x) {
          unsigned char* p = &px[((size_t)y * w + x) * 4];
          p[0] = 200, p[1] = 10, p[2] = 30, p[3] = 255;
        }
    const std::string path = (std::filesystem::path(dir.path()) / "flags.png").string();
    ASSERT_NE(stbi_write_png(path.c_str(), w, h, 4, px.data(), w * 4), 0);
    ASSERT_TRUE(load_flag_sheet(path.c_str()));
    // Must not be 0, or the conversion leaves all text as it is.
    emoji_glyph_pixel_size() = 18;
  }
  // Without the clearing, a later test in the same process would start with used code points and
  // its first flag would not be U+F0000.
  void TearDown() override {
    unload_flag_sheet();
    clear_emoji_glyphs();
  }
  // The buffer has one byte more than the callee is told about, and the '#' fill means the result
  // ends where the callee put its terminator, not at a byte that happened to be zero.
  static std::string prepare(const std::string& text, size_t size = 1024) {
    std::vector<char> out(size + 1, '#');
    emoji_text_prepare_n(text.c_str(), out.data(), size);
    return out.data();
  }
};

TEST_F(NetplayGlyphs, PicturedSequencesBecomeStableCodePointsOthersKeepTheirBytes) {
  EXPECT_EQ(prepare("a" + kDE + "b"), "a" + kFirst + "b") << "the first entry is U+F0000";
  EXPECT_EQ(prepare(kDE + " " + kZZ + " " + kDE), kFirst + " " + kSecond + " " + kFirst);
  EXPECT_EQ(prepare("a" + kWave + "b"), "a" + kWave + "b") << "no picture for the wave";
  // DE, ZZ and the wave: a sequence without a picture takes an entry too, which is how the cache
  // remembers not to try it again.
  EXPECT_EQ(emoji_glyphs().size(), 3u);
  EXPECT_EQ(prepare(kWave + kWave), kWave + kWave) << "a sequence without a picture is not tried again";
  EXPECT_EQ(emoji_glyphs().size(), 3u);
  EXPECT_TRUE(emoji_glyphs_changed());
}

TEST_F(NetplayGlyphs, NoGlyphSizeLeavesTextAndCacheAlone) {
  emoji_glyph_pixel_size() = 0;
  EXPECT_EQ(prepare(kDE), kDE);
  EXPECT_TRUE(emoji_glyphs().empty());
}

TEST_F(NetplayGlyphs, SmallBuffersNeverCutACodePoint) {
  // The size includes the terminator. With size 7, "ab" takes bytes 0 and 1, the glyph bytes 2 to
  // 5 and the terminator byte 6; with size 6 the glyph is left out whole.
  struct Case {
    std::string text;
    size_t size;
    std::string want;
  } cases[] = {
      {"ab" + kDE + "c", 6, "ab"},              // the glyph needs o + 4 < size
      {"ab" + kDE + "c", 7, "ab" + kFirst},     // glyph fits, then no room for "c"
      {"ab" + kDE + "c", 8, "ab" + kFirst + "c"},
      {"x\xC3\xA9y", 3, "x"},                   // a two-byte letter is not split
      {"", 4, ""},
      {"hello", 1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(prepare(c.text, c.size), c.want) << c.size;
}

TEST_F(NetplayGlyphs, TheCacheStopsAt1024Entries) {
  for (int i = 0; i < 1024; ++i) {
    // Keys need not be emoji; they only have to differ, since a repeated key would not fill a new
    // entry.
    const std::string key = "seq" + std::to_string(i);
    ASSERT_NE(register_emoji_glyph(key.c_str(), key.size(), 18), 0u) << i;
  }
  EXPECT_EQ(register_emoji_glyph("one more", 8, 18), 0u);
  EXPECT_EQ(prepare("go " + kDE), "go " + kDE) << "a full cache keeps new sequences as they are";
  EXPECT_EQ(emoji_glyphs().size(), 1024u);
}

TEST_F(NetplayGlyphs, RemoteTextCannotBorrowAnotherPlayersGlyph) {
  // DE now owns U+F0000, so the same bytes in a remote name would show the flag if they were let
  // through.
  ASSERT_EQ(prepare(kDE), kFirst);
  char out[64];
  remote_text_prepare(("Ann" + kFirst + "!").c_str(), out, sizeof out);
  EXPECT_EQ(std::string(out), "Ann" + kReplacement + "!");
  EXPECT_EQ(clean_remote_text("\xF3\xB0\x8F\xBF"), kReplacement) << "U+F03FF is the last glyph code point";
  EXPECT_EQ(clean_remote_text("\xF3\xB0\x90\x80"), "\xF3\xB0\x90\x80") << "U+F0400 is ordinary text";
  // Foreign glyph code points have to be replaced before the emoji are converted; the other way
  // round, the new glyph would be replaced as well.
  remote_text_prepare(("hi " + kDE).c_str(), out, sizeof out);
  EXPECT_EQ(std::string(out), "hi " + kFirst) << "real emoji still become glyphs";
}

// The first two characters must be letters in either case and the rest is ignored, so "De-x" reads
// as DE. Two letters without a picture give kMissing, anything else kNothing.
TEST_F(NetplayGlyphs, RegionFlags) {
  struct Case {
    const char* code;
    RegionFlagView::Kind kind;
    const char* letters;
  } cases[] = {
      {"zz", RegionFlagView::kFlag, "ZZ"}, {"ZZ", RegionFlagView::kFlag, "ZZ"},
      {"De-x", RegionFlagView::kFlag, "DE"}, {"FR", RegionFlagView::kMissing, "FR"},
      {"z", RegionFlagView::kNothing, ""},   {"1Z", RegionFlagView::kNothing, ""},
      {"Z9", RegionFlagView::kNothing, ""},  {"", RegionFlagView::kNothing, ""},
  };
  for (const Case& c : cases) {
    const RegionFlagView v = region_flag_view(c.code);
    EXPECT_EQ(v.kind, c.kind) << c.code;
    EXPECT_STREQ(v.letters, c.letters) << c.code;
  }
  const std::string zz = region_flag_view("zz").text;
  EXPECT_EQ(zz, region_flag_view("ZZ").text);
  EXPECT_EQ(zz.size(), 4u) << "drawn as one glyph";
  EXPECT_STREQ(region_flag_view("fr").text, "[FR]");
  // ZZ already has its glyph from the calls above, yet without the sheet the view falls back to
  // the letters.
  unload_flag_sheet();
  EXPECT_STREQ(region_flag_view("zz").text, "[ZZ]") << "a flag the sheet lacks";
  EXPECT_EQ(region_flag_view(nullptr).kind, RegionFlagView::kNothing);
}

TEST_F(NetplayGlyphs, ChatFieldKeepsDisplayFormAndTheCaret) {
  std::string text;
  int cursor = -1;
  const std::string pasted = "hi " + kDE;
  ASSERT_TRUE(chat_input_rewrite(pasted.c_str(), (int)pasted.size(), (int)pasted.size(), &text, &cursor));
  EXPECT_EQ(text, "hi " + kFirst);
  EXPECT_EQ(cursor, 7);
  const std::string typed = text + "x";
  EXPECT_FALSE(chat_input_rewrite(typed.c_str(), (int)typed.size(), 8, &text, &cursor)) << "already shown";
  // 1 + 8 + 1 + 8 = 18 bytes become 1 + 4 + 1 + 4 = 10. A caret at 9, just behind the first flag,
  // moves to 5; 999 is limited to the end and -5 to the start.
  const std::string mixed = "a" + kDE + "b" + kZZ;
  struct Case {
    int cursor, want;
  } cases[] = {{0, 0}, {1, 1}, {9, 5}, {10, 6}, {999, 10}, {-5, 0}};
  for (const Case& c : cases) {
    ASSERT_TRUE(chat_input_rewrite(mixed.c_str(), (int)mixed.size(), c.cursor, &text, &cursor));
    EXPECT_EQ(text, "a" + kFirst + "b" + kSecond);
    EXPECT_EQ(cursor, c.want) << c.cursor;
  }
}

struct Sent {
  int result = 0;
  int calls = 0;
  std::string text;
};
int record_send(void* user, const char* text) {
  auto* s = static_cast<Sent*>(user);
  ++s->calls;
  s->text = text;
  return s->result;
}

// The return value is 1 for sent, 0 for nothing to send and -1 for refused. A refusal keeps the
// text but has already dropped the trailing blanks, so "  hi  " leaves "  hi"; a blank line stays
// untouched and never reaches the callback.
TEST_F(NetplayGlyphs, ChatSendTrimsAndKeepsRefusedText) {
  struct Case {
    std::string input;
    int result;
    int want_return;
    std::string want_sent, want_buffer, want_status;
  } cases[] = {
      {"  hi  ", 0, 1, "hi", "", ""},
      {"  hi  ", 5, -1, "hi", "  hi", "Message not sent."},
      {"   ", 0, 0, "", "   ", ""},
      {"", 0, 0, "", "", ""},
      {"go " + kFirst, 0, 1, "go " + kDE, "", ""},  // back to plain UTF-8 before sending
  };
  // The last case can only be turned back into the flag when the cache knows which sequence
  // U+F0000 belongs to.
  ASSERT_EQ(prepare(kDE), kFirst);
  for (const Case& c : cases) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, "%s", c.input.c_str());
    char status[160] = "";
    Sent sent;
    sent.result = c.result;
    EXPECT_EQ(chat_send_input(buffer, record_send, &sent, status, sizeof status, "Message not sent."),
              c.want_return)
        << c.input;
    EXPECT_EQ(sent.calls, c.want_sent.empty() ? 0 : 1) << c.input;
    EXPECT_EQ(sent.text, c.want_sent) << c.input;
    EXPECT_EQ(std::string(buffer), c.want_buffer) << c.input;
    EXPECT_EQ(std::string(status), c.want_status) << c.input;
  }
}

}  // namespace
