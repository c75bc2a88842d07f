// Translation tables as a translator writes them: real TOML files in a game folder's
// "translations" directory, loaded through init_translation and set_translation_language, read
// back through find_translation and the "xlate" debug command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug/server.h"
#include "modrt/xlate.h"
#include "tests/modrt/xlate_fixture.h"

namespace {

using xlate_test::XlateTest;

// こんにちは and さようなら as the game stores them.
const std::string kHello = "82B182F182C982BF82CD";
const std::string kGoodbye = "82B382E682A482C882E7";

uint64_t hash_of(const std::string& hex_text) {
  const std::vector<uint8_t> b = parse_hex_bytes(hex_text);
  return xlate_hash(b.data(), b.size());
}

std::string text_of(const std::string& hex_text) {
  std::lock_guard<std::mutex> hold(translation_table().lock);
  const TranslationEntry* e = find_translation(hash_of(hex_text));
  return e ? e->text : "<none>";
}

// The two files of the summary: two entries (one also an in-place message), a glyph label, a VRAM
// patch and a separator.
void write_two_files(const xlate_test::GameFolder& f) {
  f.write("menu.toml",
          "[[entry]]\nsrc_hex = \"" + kHello + "\"\nen = \"Hello\"\nfr = \"Bonjour\"\nram_addr = 0x80100000\n"
          "[[glyph_label]]\naddr = 0x80100100\nsrc_hex = \"82A082A2\"\nen = \"Go\"\nwidth = 8\n");
  f.write("story.toml",
          "[[entry]]\nsrc_hex = \"" + kGoodbye + "\"\nen = \"Bye\"\nterm = \"ffff\"\n"
          "[[vram_patch]]\nx = 64\ny = 32\nw = 2\nh = 1\nsrc_hex = \"01000200\"\nen_hex = \"0A000B00\"\n"
          "fr_hex = \"0C000D00\"\n"
          "[[msg_sep]]\naddr = 0x80100200\n");
}

TEST_F(XlateTest, TwoFilesLoadWithTheirSummary) {
  write_two_files(folder);
  const std::string err = init("en");
  EXPECT_EQ(err, "[xlate] loaded 2 entries + 1 glyph-labels + 1 vram-patches + 1 msg-inplace from 2 file(s) in " +
                     folder.translations() + " (lang=en apply=on)\n");
  EXPECT_EQ(text_of(kHello), "Hello");
  EXPECT_EQ(text_of(kGoodbye), "Bye");
  {
    TranslationTable& t = translation_table();
    std::lock_guard<std::mutex> hold(t.lock);
    EXPECT_EQ(find_translation(hash_of(kGoodbye))->terminator, TextTerminator::kFfff);
    ASSERT_EQ(t.lists.vram_patches.size(), 1u);
    EXPECT_EQ(t.lists.vram_patches[0].replacement, (std::vector<uint16_t>{0x000A, 0x000B}));
    ASSERT_EQ(t.lists.inplace_messages.size(), 1u);
    EXPECT_EQ(t.lists.inplace_messages[0].address, 0x80100000u);
    EXPECT_EQ(t.glyph_pending.load(), 1);
    EXPECT_EQ(t.separator_pending.load(), 1);
  }
  EXPECT_EQ(debug("stats"),
            "{\"lang\":\"en\",\"apply\":true,\"capture\":false,\"table_entries\":2,\"distinct_captured\":0,\"calls\":0,"
            "\"hits\":0,\"glyph_labels\":1,\"glyph_patched\":0,\"glyph_pending\":1,\"vram_patches\":1,"
            "\"vram_applied\":0,\"msg_inplace\":1,\"msg_inplace_patched\":0,\"msg_inplace_pending\":1}");
}

// "jp", "off" and "" keep the entries and their in-place messages but load nothing else and do
// not apply; "JP" is a language like any other.
TEST_F(XlateTest, LanguagesThatDoNotApply) {
  write_two_files(folder);
  struct Case {
    const char* language;
    const char* summary;
  };
  const Case cases[] = {
      {"jp", "loaded 2 entries + 0 glyph-labels + 0 vram-patches + 1 msg-inplace from 2 file(s)"},
      {"off", "loaded 2 entries + 0 glyph-labels + 0 vram-patches + 1 msg-inplace from 2 file(s)"},
      {"JP", "loaded 2 entries + 1 glyph-labels + 1 vram-patches + 1 msg-inplace from 2 file(s)"},
  };
  for (const Case& c : cases) {
    reset_translation();
    const std::string err = init(c.language);
    EXPECT_NE(err.find(c.summary), std::string::npos) << c.language << ": " << err;
    const bool applies = std::string(c.language) == "JP";
    EXPECT_NE(err.find(std::string("(lang=") + c.language + " apply=" + (applies ? "on" : "off") + ")"),
              std::string::npos)
        << err;
    EXPECT_EQ(translation_table().apply(), applies) << c.language;
    EXPECT_EQ(text_of(kHello), "Hello") << c.language;
  }
  // The empty language is only taken from set_translation_language; init_translation keeps "en".
  reset_translation();
  EXPECT_NE(init("").find("(lang=en apply=on)"), std::string::npos);
  const std::string err = set_language("");
  EXPECT_NE(err.find("0 glyph-labels + 0 vram-patches + 1 msg-inplace from 2 file(s)"), std::string::npos) << err;
  EXPECT_NE(err.find("(lang= apply=off)"), std::string::npos) << err;
  EXPECT_FALSE(translation_table().apply());
  EXPECT_FALSE(translation_table().flags.load() & kXlateVramArmed);
}

TEST_F(XlateTest, EnvironmentLanguageWinsOverBothArguments) {
  write_two_files(folder);
  setenv("PSX_LANG", "fr", 1);
  EXPECT_NE(init("en").find("(lang=fr apply=on)"), std::string::npos);
  EXPECT_EQ(text_of(kHello), "Bonjour");
  EXPECT_EQ(text_of(kGoodbye), "Bye") << "no fr text: the en text";
  {
    std::lock_guard<std::mutex> hold(translation_table().lock);
    EXPECT_EQ(translation_table().lists.vram_patches[0].replacement, (std::vector<uint16_t>{0x000C, 0x000D}));
  }
  // The language in force already: no reload, nothing printed.
  EXPECT_EQ(set_language("jp"), "");
  EXPECT_EQ(translation_table().language, "fr");
  unsetenv("PSX_LANG");
  EXPECT_NE(set_language("jp").find("(lang=jp apply=off)"), std::string::npos);
}

// A file with an element that is not a table is skipped whole with a message naming it; the table
// equals the one loaded without it, and language changes reload without ending anything.
TEST_F(XlateTest, FileWithANonTableElementIsSkippedWhole) {
  write_two_files(folder);
  init("en");
  const std::string without = debug("stats");
  const std::string glyphs_without = debug("glyph");
  reset_translation();
  folder.write("broken.toml", "msg_sep = [1, 2]\n[[entry]]\nsrc_hex = \"82A082A282A4\"\nen = \"abc\"\n"
                              "[[glyph_label]]\naddr = 0x80100300\nsrc_hex = \"8140\"\nen = \"x\"\n");
  const std::string err = init("en");
  const std::string broken = folder.translations() + "/broken.toml";
  EXPECT_NE(err.find("[xlate] " + broken + ": msg_sep: element 1 is an integer, not a table; file skipped\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[xlate] loaded 2 entries + 1 glyph-labels + 1 vram-patches + 1 msg-inplace from 2 file(s) in " +
                     folder.translations() + " (lang=en apply=on)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(debug("stats"), without);
  EXPECT_EQ(debug("glyph"), glyphs_without);
  EXPECT_EQ(text_of("82A082A282A4"), "<none>") << "nothing of the skipped file is kept";

  std::string fr = set_language("fr");
  EXPECT_NE(fr.find(broken + ": msg_sep: "), std::string::npos) << fr;
  EXPECT_NE(fr.find("(lang=fr apply=on)"), std::string::npos) << fr;
  EXPECT_EQ(text_of(kHello), "Bonjour");
  set_language("en");
  EXPECT_EQ(debug("stats"), without);

  // The entry array itself holding a text: skipped alike.
  folder.write("broken.toml", "entry = [\"not a table\"]\n");
  const std::string reload = debug("reload");
  EXPECT_EQ(reload, "{\"reloaded\":true,\"entries\":2}");
}

// The element rules, one file each, read back from the table.
TEST_F(XlateTest, ElementRules) {
  folder.write("entries.toml",
               "[[entry]]\nsrc_hex = \"82A0 82A2\"\nen = \"spaced\"\n"      // a space: dropped
               "[[entry]]\nsrc_hex = \"82A082A\"\nen = \"odd\"\n"           // last digit ignored
               "[[entry]]\nsrc_hex = \"8140\"\nen = \"big\"\nterm = \"FFFF\"\n"
               "[[entry]]\nsrc_hex = \"8141\"\nen = \"bare\"\nterm = \"none\"\n"
               "[[entry]]\nsrc_hex = \"8142\"\nen = \"capital\"\nterm = \"Nul\"\n"
               "[[entry]]\nsrc_hex = \"8143\"\nen = \"zero address\"\nram_addr = 0\n"
               "[[entry]]\nsrc_hex = 8144\nen = \"number\"\n"               // another type: dropped
               "[[entry]]\nsrc_hex = \"8145\"\nen = \"\"\n"                 // empty text: dropped
               "[[entry]]\nsrc_hex = \"8146\"\nen = \"first\"\n"
               "[[entry]]\nsrc_hex = \"8146\"\nen = \"second\"\n");  // the later one wins
  // Another file with the same source: whichever the listing gives last wins; both count.
  folder.write("other.toml", "[[entry]]\nsrc_hex = \"8149\"\nen = \"other\"\n[[entry]]\nsrc_hex = \"8146\"\nen = \"third\"\n");
  folder.write("patches.toml",
               "[[vram_patch]]\nx = 1022\ny = 0\nw = 2\nh = 1\nsrc_hex = \"01000200\"\nen_hex = \"03000400\"\n"
               "[[vram_patch]]\nx = 1023\ny = 0\nw = 2\nh = 1\nsrc_hex = \"01000200\"\nen_hex = \"03000400\"\n"
               "[[vram_patch]]\ny = 0\nw = 2\nh = 1\nsrc_hex = \"01000200\"\nen_hex = \"03000400\"\n"
               "[[vram_patch]]\nx = 0\ny = 0\nw = 2\nh = 3\nsrc_hex = \"0100020003000400\"\nen_hex = "
               "\"0100020003000400\"\n"
               "[[vram_patch]]\nx = 2147483647\ny = 0\nw = 2\nh = 1\nsrc_hex = \"01000200\"\nen_hex = \"03000400\"\n"
               "[[glyph_label]]\naddr = 0x80100000\nsrc_hex = \"82A082A2\"\nen = \"a\"\n"
               "[[glyph_label]]\naddr = 0x80100010\nsrc_hex = \"82A082A2\"\nen = \"b\"\nwidth = 3\n"
               "[[glyph_label]]\naddr = 0\nsrc_hex = \"82A0\"\nen = \"c\"\n");
  folder.write("syntax.toml", "[[entry]\nsrc_hex = \"8147\"\n");
  // Latin-1, not UTF-8: no TOML, skipped as a syntax error is (the parser reads past its buffer
  // on such bytes).
  folder.write("latin1.toml", "[[entry]]\nsrc_hex = \"814A\"\nen = \"caf\xE9\"\n");
  folder.write("ignored.txt", "[[entry]]\nsrc_hex = \"8148\"\nen = \"not toml by name\"\n");
  const std::string err = init("en");
  // 9 accepted entries: 7 in entries.toml, 2 in other.toml; two of them replace earlier ones.
  EXPECT_NE(err.find("loaded 9 entries + 1 glyph-labels + 1 vram-patches + 0 msg-inplace from 3 file(s)"),
            std::string::npos)
      << err;
  EXPECT_EQ(text_of("82A082A2"), "<none>");
  EXPECT_EQ(text_of("82A082"), "odd");
  EXPECT_TRUE(text_of("8146") == "second" || text_of("8146") == "third") << text_of("8146");
  EXPECT_EQ(text_of("8149"), "other");
  EXPECT_EQ(text_of("8144"), "<none>");
  EXPECT_EQ(text_of("8147"), "<none>");
  EXPECT_EQ(text_of("8148"), "<none>");
  EXPECT_EQ(text_of("814A"), "<none>");
  TranslationTable& t = translation_table();
  std::lock_guard<std::mutex> hold(t.lock);
  EXPECT_EQ(t.lists.entries.size(), 7u) << "keys, not accepted elements";
  EXPECT_EQ(find_translation(hash_of("8140"))->terminator, TextTerminator::kFfff);
  EXPECT_EQ(find_translation(hash_of("8141"))->terminator, TextTerminator::kNone);
  EXPECT_EQ(find_translation(hash_of("8142"))->terminator, TextTerminator::kNul);
  EXPECT_TRUE(t.lists.inplace_messages.empty());
  ASSERT_EQ(t.lists.vram_patches.size(), 1u);
  EXPECT_EQ(t.lists.vram_patches[0].x, 1022);
  ASSERT_EQ(t.lists.glyph_labels.size(), 1u);
  EXPECT_EQ(t.lists.glyph_labels[0].width, 4u) << "the source length";
}

TEST_F(XlateTest, NoTranslationsFolderRunsUntranslatedSilently) {
  EXPECT_EQ(init("en"), "");
  EXPECT_FALSE(translation_table().apply());
  EXPECT_EQ(translation_table().directory, folder.translations());
}

TEST(XlateHex, HashAndHexHelpers) {
  EXPECT_EQ(xlate_hash(nullptr, 0), 0x14650FB0739D0383ull);
  const uint8_t zero = 0;
  EXPECT_EQ(xlate_hash(&zero, 1), 0x14650FB0739D0383ull * 0x100000001B3ull);
  const uint8_t a = 'A';
  EXPECT_EQ(xlate_hash(&a, 1), (0x14650FB0739D0383ull ^ 0x41) * 0x100000001B3ull);
  EXPECT_EQ(parse_hex_bytes("aBc"), (std::vector<uint8_t>{0xAB}));
  EXPECT_TRUE(parse_hex_bytes("a").empty());
  EXPECT_TRUE(parse_hex_bytes("00zz").empty());
  EXPECT_EQ(parse_hex_halfwords("3412cdab"), (std::vector<uint16_t>{0x1234, 0xABCD}));
  EXPECT_TRUE(parse_hex_halfwords("341256").empty());
}

// The debug command's replies that need no guest: buffer limits, escaping, the VRAM list while
// application is off.
TEST_F(XlateTest, DebugCommandReplies) {
  char untouched[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(xlate_debug_command("stats", nullptr, 100), 0);
  EXPECT_EQ(xlate_debug_command("stats", untouched, 0), 0);
  EXPECT_EQ(untouched[0], 'x');
  EXPECT_EQ(debug(nullptr).rfind("{\"lang\":\"en\",\"apply\":false,", 0), 0u) << debug(nullptr);

  folder.write("labels.toml",
               "[[glyph_label]]\naddr = 0x80100000\nsrc_hex = \"82A082A2\"\nen = 'say \"hi\" \\ now'\nwidth = 8\n"
               "[[vram_patch]]\nx = 4\ny = 5\nw = 1\nh = 1\nsrc_hex = \"0100\"\nen_hex = \"0200\"\n");
  init("en");
  EXPECT_EQ(debug("glyph"),
            "[{\"addr\":\"80100000\",\"width\":8,\"patched\":false,\"en\":\"say \\\"hi\\\" \\\\ now\"}]");
  // The debug server's "xlate" command carries the same report ("stats" when no sub is given).
  debug_dispatch_line(R"({"id":7,"cmd":"xlate","sub":"glyph"})");
  EXPECT_EQ(std::string(debug_last_reply()), "{\"id\":7,\"ok\":true,\"xlate\":" + debug("glyph") + "}\n");
  debug_dispatch_line(R"({"cmd":"xlate"})");
  EXPECT_EQ(std::string(debug_last_reply()), "{\"id\":0,\"ok\":true,\"xlate\":" + debug("stats") + "}\n");
  EXPECT_EQ(debug("glyph", 200), "[]");
  EXPECT_EQ(debug("todo", 200), "[]");
  EXPECT_EQ(debug("todo"), "[]");
  // A reply cut by the buffer: the length says how long it would have been.
  char small[16];
  const int n = xlate_debug_command("stats", small, sizeof small);
  EXPECT_EQ(n, int(debug("stats").size()));
  EXPECT_EQ(std::string(small), debug("stats").substr(0, 15));

  set_language("off");
  EXPECT_EQ(debug("vpatch"), "{\"applied_now\":0,\"patches\":[]}") << "no patches load for off";
  set_language("en");
  translation_table().flags.fetch_and(static_cast<uint8_t>(~kXlateApply));
  EXPECT_EQ(debug("vpatch"), "{\"applied_now\":0,\"patches\":[{\"x\":4,\"y\":5,\"w\":1,\"h\":1,\"applied\":0}]}");
}

}  // namespace
