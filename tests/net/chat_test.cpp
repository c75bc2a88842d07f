// The chat filter on a word list of the test's own, folding, and the chat_report message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "net/knet_chat.h"

namespace {

// Checks the chat filter, its code-point folding and the chat_report builder. masked() copies the
// text into a buffer because knet_chat_mask edits in place and returns how many words it masked.
// The word list is shared by the whole process: the fixture loads its own before a test and a
// one-word list after it, and a change of KNET_CHAT_FILTER is followed by a reload before masking.
std::string masked(const std::string& in, int* count = nullptr) {
  char buf[256];
  snprintf(buf, sizeof buf, "%s", in.c_str());
  const int n = knet_chat_mask(buf, sizeof buf);
  if (count) *count = n;
  return buf;
}

struct Chat : testing::Test {
  void SetUp() override {
    unsetenv("KNET_CHAT_FILTER");
    // The ~ lets grr match inside longer words. The CRLF after barf and the blank line exercise
    // the line reader: Masking expects four words from this text.
    knet_chat_load_words("spam\n~grr\nfoo\nbarf\r\n\n");
  }
  void TearDown() override {
    unsetenv("KNET_CHAT_FILTER");
    knet_chat_load_words("spam\n");
  }
};

TEST_F(Chat, Masking) {
  EXPECT_EQ(knet_chat_word_count(), 4);
  // One star replaces one character, not one byte: the four full-width letters take twelve bytes
  // and give four stars. Punctuation between matched letters is starred too, so s.p.a.m gives
  // seven, while punctuation after the word stays.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a spam b", "a **** b"},
      {"spammy", "spammy"},
      {"SPAM!", "****!"},
      {"s.p.a.m", "*******"},
      {"spaaam", "******"},
      {"5p4m", "****"},
      {"$P@M", "****"},
      {"f.o.o", "f.o.o"},         // three letters: no punctuation between them
      {"foo", "***"},
      {"xgrrx", "x***x"},         // a substring word inside a longer word
      {"ＳＰＡＭ", "****"},        // full-width forms
      {"spám", "****"},           // accents fold onto the base letter
      {"b-a-r-f.", "*******."},
      {"spam spam", "**** ****"},
  };
  for (const auto& c : cases) EXPECT_EQ(masked(c.in), c.out) << c.in;
  int n = -1;
  EXPECT_EQ(masked("spam foo", &n), "**** ***");
  EXPECT_EQ(n, 2);
  const std::string bad = "spam \xC3";  // a truncated sequence passes unchanged
  // The word before the broken byte stays unmasked too and the count is 0: invalid UTF-8 leaves
  // the whole text as it was.
  EXPECT_EQ(masked(bad, &n), bad);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(masked("spam \xC0\xAF", &n), "spam \xC0\xAF");  // overlong
  EXPECT_EQ(knet_chat_mask(nullptr, 10), 0);
}

TEST_F(Chat, SwitchAndFolding) {
  setenv("KNET_CHAT_FILTER", "false", 1);
  knet_chat_load_words("spam\n");
  EXPECT_EQ(masked("spam"), "spam");
  setenv("KNET_CHAT_FILTER", "off", 1);  // 'o' is no off letter
  knet_chat_load_words("spam\n");
  EXPECT_EQ(masked("spam"), "****");
  EXPECT_EQ(knet_chat_fold(0x0410), 0x0430u);  // Cyrillic A
  EXPECT_EQ(knet_chat_fold(0x0401), 0x0435u);  // Ё → е
  EXPECT_EQ(knet_chat_fold(0x03A3), 0x03C3u);  // Σ
  EXPECT_EQ(knet_chat_fold(0x03C2), 0x03C3u);  // ς
  EXPECT_EQ(knet_chat_fold(0x00DF), (uint32_t)'s');
  // U+00D7 lies among the accented Latin-1 capitals but is the multiplication sign, so folding
  // that range must leave it out.
  EXPECT_EQ(knet_chat_fold(0x00D7), 0x00D7u);  // × stays
  EXPECT_EQ(knet_chat_fold(0x0141), (uint32_t)'l');
  EXPECT_EQ(knet_chat_fold(0x017F), (uint32_t)'s');
  EXPECT_EQ(knet_chat_fold(0xFF5C), (uint32_t)'l');  // full-width |
  EXPECT_EQ(knet_chat_fold(0x20AC), (uint32_t)'e');
  EXPECT_EQ(knet_chat_fold(0x03AA), 0x03AAu);  // with dialytika: stays
}

TEST(ChatBuiltin, LoadsItsOwnList) {
  unsetenv("KNET_CHAT_FILTER");
  EXPECT_GT(knet_chat_word_count(), 0);
}

TEST(ChatReport, Message) {
  const char* ids[20];
  std::string store[20];
  // ids points into store, so the strings must outlive the calls. The pointer is taken after the
  // assignment, which may move the text.
  for (int i = 0; i < 20; ++i) store[i] = "m" + std::to_string(i), ids[i] = store[i].c_str();
  KnetChatContext ctx{"game", "1.0", "linux", "srv", "L1", "lobby"};
  char buf[2048];
  const size_t n = knet_chat_report(buf, sizeof buf, ids, 20, "", "a \"quoted\"\nnote", &ctx);
  ASSERT_GT(n, 0u);
  const std::string r(buf, n);
  EXPECT_EQ(r.rfind("{\"op\":\"chat_report\",\"v\":1,", 0), 0u);
  EXPECT_NE(r.find("\"reason\":\"other\""), std::string::npos);
  EXPECT_NE(r.find("\"note\":\"a \\\"quoted\\\"\\nnote\""), std::string::npos) << r;
  EXPECT_NE(r.find("\"mids\":[\"m0\",\"m1\""), std::string::npos);
  // Twenty ids go in and sixteen come out, m0 to m15; the closing brackets show that the list ends
  // there.
  EXPECT_NE(r.find("\"m15\"]}"), std::string::npos);
  EXPECT_EQ(r.find("\"m16\""), std::string::npos);
  const char* empty[2] = {"", nullptr};
  // An empty and a null id leave nothing to report, so no message is built.
  EXPECT_EQ(knet_chat_report(buf, sizeof buf, empty, 2, "spam", nullptr, nullptr), 0u);
  EXPECT_EQ(knet_chat_report(buf, 63, ids, 1, "spam", nullptr, nullptr), 0u);
  EXPECT_EQ(knet_chat_report(buf, 100, ids, 20, "spam", nullptr, &ctx), 0u);  // does not fit
  const char* ctl[1] = {"a\x01"};
  ASSERT_GT(knet_chat_report(buf, sizeof buf, ctl, 1, "x", nullptr, nullptr), 0u);
  EXPECT_NE(std::string(buf).find("\"a\\u0001\""), std::string::npos) << buf;
}

}  // namespace
