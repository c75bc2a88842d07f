// The reply writer: each field kind prints what the format it replaces printed, and the comma before
// a field depends only on how the text written so far ends.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "debug/json_fields.h"

namespace {

std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

TEST(JsonFields, EachFieldPrintsAsTheFormatItReplaces) {
  const int32_t neg = -7;
  const uint32_t big = 0xFFFFFFF0u;
  struct Case {
    std::string written, expected;
  } cases[] = {
      {JsonFields().i("a", neg).text(), printed("\"a\":%d", neg)},
      // A negative value written into an unsigned field reads as %u read it.
      {JsonFields().u("a", uint32_t(-1)).text(), printed("\"a\":%u", uint32_t(-1))},
      {JsonFields().u("a", big).text(), printed("\"a\":%u", big)},
      {JsonFields().i64("a", -5000000000LL).text(), printed("\"a\":%lld", -5000000000LL)},
      {JsonFields().u64("a", 18446744073709551615ULL).text(), printed("\"a\":%llu", 18446744073709551615ULL)},
      {JsonFields().hex("a", 0xBEEFu, 8).text(), printed("\"a\":\"0x%08X\"", 0xBEEFu)},
      {JsonFields().hex("a", 0x12u, 2).text(), printed("\"a\":\"0x%02X\"", 0x12u)},
      {JsonFields().hex("a", 0x1234u, 2).text(), printed("\"a\":\"0x%02X\"", 0x1234u)},
      {JsonFields().hex("a", 0xABCu, 0).text(), printed("\"a\":\"0x%X\"", 0xABCu)},
      {JsonFields().hex64("a", 0x1234567890ULL, 16).text(), printed("\"a\":\"0x%016llX\"", 0x1234567890ULL)},
      {JsonFields().hex64_lower_0x("a", 0xABCDEFULL, 16).text(), printed("\"a\":\"0x%016llx\"", 0xABCDEFULL)},
      {JsonFields().hex_lower("a", 0xABCu, 8).text(), printed("\"a\":\"%08x\"", 0xABCu)},
      {JsonFields().fixed("a", 2.0 / 3.0, 3).text(), printed("\"a\":%.3f", 2.0 / 3.0)},
      {JsonFields().fixed("a", -0.05, 1).text(), printed("\"a\":%.1f", -0.05)},
      {JsonFields().str("a", "NTSC").text(), "\"a\":\"NTSC\""},
      {JsonFields().json("a", "[1,2]").text(), "\"a\":[1,2]"},
      {JsonFields().flag("a", true).flag("b", false).text(), "\"a\":true,\"b\":false"},
      {JsonFields().ints("a", {-1, 2, 3}).uints("b", {4, 5}).text(), "\"a\":[-1,2,3],\"b\":[4,5]"},
      {JsonFields().ints("a", {}).text(), "\"a\":[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(JsonFields, CommasFollowTheTextWrittenSoFar) {
  // Nested objects and lists, and a reply written in pieces by several writers over one string.
  EXPECT_EQ(JsonFields().raw("{").i("id", 3).flag("ok", true).object("pending").u("cmd", 1).raw("}").list("l")
                .raw("]").raw("}").text(),
            "{\"id\":3,\"ok\":true,\"pending\":{\"cmd\":1},\"l\":[]}");
  std::string s;
  JsonFields(s).raw("{").i("a", 1).raw(",");
  JsonFields(s).i("b", 2);  // the text already ends with its comma
  JsonFields(s).i("c", 3);  // a comma is owed
  JsonFields(s).list("e").add("%s{", "");
  JsonFields(s).i("x", 1).raw("}").add("%s{", ",");
  JsonFields(s).i("x", 2).raw("}]}");
  EXPECT_EQ(s, "{\"a\":1,\"b\":2,\"c\":3,\"e\":[{\"x\":1},{\"x\":2}]}");
  // A long piece goes through the writer's own buffer whole.
  const std::string long_name(600, 'n');
  EXPECT_EQ(JsonFields().add("%s", long_name.c_str()).text(), long_name);
}

}  // namespace
