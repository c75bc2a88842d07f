// Request-line readers, JSON helpers and the dispatcher run in-process on request lines.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "debug/request.h"
#include "debug/server.h"

namespace {

// The reply is copied into a std::string, so a test can keep one and compare it after later
// dispatches.
std::string dispatch(const std::string& line) {
  debug_dispatch_line(line.c_str());
  return debug_last_reply();
}

TEST(DebugRequest, IntegerArguments) {
  struct Case {
    const char* line;
    const char* key;
    // The fallback is 5 in the rows where a default must be told apart from a parsed number: true
    // is not a number and yields 5, while -1 is parsed.
    int32_t def, want;
  } cases[] = {
      {R"({"id":7,"cmd":"x"})", "id", 0, 7},
      {R"({"cmd":"x"})", "id", 0, 0},  // absent
      {R"({"id":"12"})", "id", 0, 12},
      {R"({"id":0x10})", "id", 0, 16},
      {R"({"id":010})", "id", 0, 8},
      {R"({"n":-1})", "n", 5, -1},
      {R"({"n":true})", "n", 5, 5},
      {R"({"n" : 42})", "n", 0, 42},
      {R"({"n":4294967295})", "n", 0, -1},  // truncated to 32 bits
      // A key named inside a string value is not the key.
      {R"({"cmd":"say \"id\":9","id":3})", "id", 0, 3},
      {R"({"note":"id","id":4})", "id", 0, 4},
      {R"({"o":{"count":6}})", "count", 0, 6},  // nested objects count
  };
  for (const Case& c : cases) EXPECT_EQ(arg_int(c.line, c.key, c.def), c.want) << c.line;
}

// An unquoted number comes back as hexadecimal text, so 255 gives 0xFF, while a quoted "255" is
// passed through unchanged. An empty value counts as present and gives an empty string, not null.
TEST(DebugRequest, TextArguments) {
  struct Case {
    const char* line;
    const char* want;  // null: absent
    // Size handed to arg_str, counting the terminating NUL: with 4, "abcdef" is cut to "abc".
    size_t cap;
  } cases[] = {
      {R"({"a":255})", "0xFF", 64},
      {R"({"a":"255"})", "255", 64},
      {R"({"a":4096})", "0x1000", 64},
      {R"({"a":0x20,"b":1})", "0x20", 64},
      {R"({"a":"x y,z"})", "x y,z", 64},
      {R"({"a":,"b":1})", "", 64},
      {R"({"a":})", "", 64},
      {R"({"a":"abcdef"})", "abc", 4},
      {R"({"a":"unterminated)", "unterminated", 64},
      {R"({"b":"a"})", nullptr, 64},
      {R"({"x":"\"a\":5","a":"real"})", "real", 64},
  };
  for (const Case& c : cases) {
    char out[64];
    // The filler shows that an absent key returns null and leaves the caller's buffer as it was.
    std::strcpy(out, "untouched");
    const char* got = arg_str(c.line, "a", out, c.cap);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.line;
      EXPECT_STREQ(out, "untouched");
    } else {
      ASSERT_NE(got, nullptr) << c.line;
      EXPECT_STREQ(got, c.want) << c.line;
    }
  }
}

TEST(DebugRequest, JsonEscapeAndHexArray) {
  char out[32];
  json_escape_into(out, sizeof out, "a\"b\\c\n\x01");
  EXPECT_STREQ(out, "a\\\"b\\\\c\\u000a\\u0001");
  json_escape_into(out, 6, "ab\"cd");  // the escape does not fit before the NUL: cut there
  EXPECT_STREQ(out, "ab\\\"c");
  // Three characters fit before the NUL. "ab" takes two and the escaped quote needs two more, so
  // the pair is dropped whole instead of leaving a lone backslash.
  json_escape_into(out, 4, "ab\"");
  EXPECT_STREQ(out, "ab");
  json_escape_into(out, sizeof out, nullptr);
  EXPECT_STREQ(out, "");

  char buf[64];
  size_t pos = 0;
  const uint32_t v[] = {1, 0xDEADBEEF};
  json_hex_array(buf, sizeof buf, &pos, v, 2);
  EXPECT_STREQ(buf, R"(["0x00000001","0xDEADBEEF"])");
  // One element takes 14 characters with its brackets. Two would take 27 plus the NUL, 28 of these
  // 29 bytes, yet one is expected: the writer stops with some room in reserve.
  char tiny[29];
  pos = 0;
  const uint32_t many[4] = {1, 2, 3, 4};
  json_hex_array(tiny, sizeof tiny, &pos, many, 4);  // closed early, still an array
  EXPECT_STREQ(tiny, R"(["0x00000001"])");
}

TEST(DebugRequest, AddressRangesAndWindows) {
  uint32_t pairs[2][2];
  EXPECT_EQ(parse_address_ranges("", pairs, 2), 0);
  // Blanks around numbers are skipped and the top address bit is dropped on storing, so 0x80000100
  // becomes 0x100.
  EXPECT_EQ(parse_address_ranges(" 0x10 , 0x20 ; 0x80000100,0x80000200 ", pairs, 2), 2);
  EXPECT_EQ(pairs[1][0], 0x100u);
  EXPECT_EQ(pairs[1][1], 0x200u);
  // -1 means malformed text, which includes a range with equal ends and a trailing semicolon with
  // no pair after it. -2 means more pairs than the array can hold.
  EXPECT_EQ(parse_address_ranges("0x20,0x20", pairs, 2), -1);
  EXPECT_EQ(parse_address_ranges("1,2;", pairs, 2), -1);
  EXPECT_EQ(parse_address_ranges("x,2", pairs, 2), -1);
  EXPECT_EQ(parse_address_ranges("1,2;3,4;5,6", pairs, 2), -2);

  uint64_t lo, hi;
  uint32_t alo, ahi;
  int count;
  // Without bounds the window is the newest 1,048,576 sequence numbers: a total of 2,000,000 gives
  // 951,424 up to 2,000,000.
  parse_ring_window_args("{}", 2000000, &lo, &hi, &alo, &ahi, &count);
  EXPECT_EQ(lo, 2000000u - 1048576u);
  EXPECT_EQ(hi, 2000000u);
  EXPECT_EQ(alo, 0u);
  EXPECT_EQ(ahi, 0xFFFFFFFFu);
  EXPECT_EQ(count, 256);
  // Explicit sequence bounds are not clamped to the total, here 10, but the count is capped at
  // 2,048.
  parse_ring_window_args(R"({"seq_lo":100,"seq_hi":"0x200","addr_lo":"1000","count":9999})", 10, &lo, &hi, &alo,
                         &ahi, &count);
  EXPECT_EQ(lo, 100u);
  EXPECT_EQ(hi, 0x200u);
  EXPECT_EQ(alo, 0x1000u);  // addresses are hexadecimal
  EXPECT_EQ(count, 2048);
}

TEST(DebugRequest, PlainFileNames) {
  for (const char* ok : {"a.png", "event_ring.json", "x-1_2.CSV", "a..b"}) EXPECT_TRUE(debug_plain_file_name(ok)) << ok;
  // 128 characters is the longest name accepted, so 129 is the first length refused.
  const std::string long_name(129, 'a');
  for (const char* bad : {"", ".", "..", "../x.png", "/etc/passwd", "a/b", ".hidden", "a b", "a\\b", "x\"y",
                          long_name.c_str()})
    EXPECT_FALSE(debug_plain_file_name(bad)) << bad;
  EXPECT_TRUE(debug_plain_file_name(std::string(128, 'a').c_str()));
}

TEST(DebugDispatch, TableNamesAndLookup) {
  int n = 0;
  std::set<std::string> seen;
  // An entry with a null name ends the table and is not part of kDebugCommandCount.
  for (const DebugCommand* c = DebugCommandTable; c->name; ++c, ++n) {
    EXPECT_NE(c->handler, nullptr) << c->name;
    EXPECT_TRUE(seen.insert(c->name).second) << "duplicate " << c->name;
    for (const char* p = c->name; *p; ++p) EXPECT_TRUE((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_');
  }
  EXPECT_EQ(n, kDebugCommandCount);
  EXPECT_STREQ(DebugCommandTable[0].name, "phase_profile");
  EXPECT_STREQ(DebugCommandTable[10].name, "ping");
  EXPECT_STREQ(DebugCommandTable[364].name, "overlay_rescan");

  EXPECT_EQ(dispatch(R"({"id":7,"cmd":"nope"})"), "{\"id\":7,\"ok\":false,\"error\":\"unknown command\"}\n");
  EXPECT_EQ(dispatch(R"({"cmd":"Ping"})"), "{\"id\":0,\"ok\":false,\"error\":\"unknown command\"}\n");
  // A bare line is the command name; trailing blanks are not part of it.
  EXPECT_EQ(dispatch("frame  "), "{\"id\":0,\"ok\":true,\"frame\":0}\n");
  // rfind with position 0 is a prefix test: it returns 0 when the reply starts with this text and
  // npos otherwise.
  EXPECT_EQ(dispatch(R"({"id":"12","cmd":"ce_profile"})").rfind("{\"id\":12,\"ok\":true,\"ce\":", 0), 0u);
  EXPECT_EQ(dispatch(""), "");
}

TEST(DebugDispatch, OversizedReplyBecomesOneError) {
  // The error line itself is 46 bytes long, so it fits the limit that the full reply breaks, and
  // it still carries the request's id.
  debug_set_reply_limit(64);
  EXPECT_EQ(dispatch(R"({"id":5,"cmd":"ce_profile"})"), "{\"id\":5,\"ok\":false,\"error\":\"reply too large\"}\n");
  // The limit outlives the test, so it is put back with 0; otherwise later tests would get the
  // error in place of long replies.
  debug_set_reply_limit(0);
  EXPECT_NE(dispatch(R"({"id":5,"cmd":"ce_profile"})").find("\"ok\":true"), std::string::npos);
}

}  // namespace
