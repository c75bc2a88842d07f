// Value rules: ids, hashes, hex bytes, versions, ranges, the integer rule, option values, the
// ordered-integer check and safe relative paths.
#include <gtest/gtest.h>

#include <string>

#include "mods/package.h"

using namespace CorvaelV4;

// Feeds the value parsers and checks of mods/package.h with literal text and compares the results
// with expected ones, without touching the disk. Where a test loops over a table, the input text
// is streamed into the check, so a failing row names itself. The integer, option and range rules
// build on each other: an option value must first pass the integer rule, and ranges rest on the
// version order. The tests share no state and can run in any order.
TEST(PackageValues, Identifiers) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"a", true},           {std::string(96, 'x'), true}, {std::string(97, 'x'), false}, {"_", true},
      {"-", true},           {".", false},                 {".a", false},                  {"a.", false},
      {"a.b", true},         {"A", false},                 {"", false},                    {"a/b", false},
      {"a b", false},        {"caf\xc3\xa9", false},       {"x-1_2.z", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_package_id(c.id), c.valid) << c.id;
}

// The length must be exactly 64 and letters must be lowercase. The "g" case keeps the length
// right, so the character alone makes it fail.
TEST(PackageValues, Sha256Text) {
  EXPECT_TRUE(is_sha256_hex(std::string(64, 'a')));
  EXPECT_TRUE(is_sha256_hex(std::string(32, '0') + std::string(32, 'f')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(65, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(64, 'A')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a') + "g"));
}

TEST(PackageValues, HexBytes) {
  std::vector<uint8_t> b{1, 2, 3};
  // Blanks, underscores and line ends may stand between the bytes, and digits of either case are
  // read.
  ASSERT_TRUE(parse_hex_bytes("DE ad_BE ef", b));
  EXPECT_EQ(b, (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
  ASSERT_TRUE(parse_hex_bytes("0a\tFF\r\n", b));
  EXPECT_EQ(b, (std::vector<uint8_t>{0x0A, 0xFF}));
  EXPECT_TRUE(parse_hex_bytes("", b));
  EXPECT_TRUE(b.empty());
  // Filled again first, so the empty result proves that a text of separators clears the old bytes.
  b = {9};
  EXPECT_TRUE(parse_hex_bytes(" _ ", b));
  EXPECT_TRUE(b.empty());
  EXPECT_FALSE(parse_hex_bytes("abc", b));  // odd digit count
  // Four characters, so the digit count is not the reason: the "x" is refused, as no prefix is
  // allowed.
  EXPECT_FALSE(parse_hex_bytes("0x12", b));
  EXPECT_FALSE(parse_hex_bytes("zz", b));
}

// The label starts after the first '-', so "1.2.3-a-b+c_d" gives "a-b+c_d", while a '+' straight
// after the patch number is refused. Leading zeros are dropped, and a number above the signed
// 64-bit range makes the version invalid instead of wrapping.
TEST(PackageValues, Versions) {
  const struct {
    const char* text;
    bool valid;
    int64_t major, minor, patch;
    const char* label;
  } cases[] = {
      {"1.2.3", true, 1, 2, 3, ""},
      {"01.2.3", true, 1, 2, 3, ""},
      {"1.2.3-rc.1", true, 1, 2, 3, "rc.1"},
      {"1.2.3-", true, 1, 2, 3, ""},
      {"1.2.3-a-b+c_d", true, 1, 2, 3, "a-b+c_d"},
      {"9223372036854775807.0.0", true, INT64_MAX, 0, 0, ""},
      {"1.2", false, 0, 0, 0, ""},
      {"1.2.3.4", false, 0, 0, 0, ""},
      {"1.2.3.", false, 0, 0, 0, ""},
      {"1..3", false, 0, 0, 0, ""},
      {"v1.2.3", false, 0, 0, 0, ""},
      {"1.2.3+build", false, 0, 0, 0, ""},
      {"+1.2.3", false, 0, 0, 0, ""},
      {" 1.2.3", false, 0, 0, 0, ""},
      {"12345678901234567890.0.0", false, 0, 0, 0, ""},
      // The label names the install folder: no path separators or other bytes.
      {"1.0.0-x/../y", false, 0, 0, 0, ""},
      {"1.0.0-x/../../y", false, 0, 0, 0, ""},
      {"1.0.0-a b", false, 0, 0, 0, ""},
      {"1.0.0-a\\b", false, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    const ModVersion v = parse_version(c.text);
    EXPECT_EQ(v.valid, c.valid) << c.text;
    // A wrong verdict is already reported above; the number fields are compared only when both
    // sides call the text valid.
    if (!c.valid || !v.valid) continue;
    EXPECT_EQ(v.major, c.major) << c.text;
    EXPECT_EQ(v.minor, c.minor) << c.text;
    EXPECT_EQ(v.patch, c.patch) << c.text;
    EXPECT_EQ(v.prerelease, c.label) << c.text;
  }
}

// Numbers compare as numbers, so 10 beats 9, but labels compare as bytes: "alpha.10" comes before
// "alpha.9" because '1' sorts before '9'. A version without a label ranks above the same one with
// a label, and an empty label counts as none.
TEST(PackageValues, VersionOrder) {
  const struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"1.10.0", "1.9.0", 1},
      {"1.2.3-alpha", "1.2.3", -1},
      {"1.2.3-alpha.10", "1.2.3-alpha.9", -1},
      {"1.0.0", "1.0.0-", 0},
      {"01.2.3", "1.2.3", 0},
      {"2.0.0", "10.0.0", -1},
      {"abc", "1.0.0", 1},  // not a version: byte order, 'a' after '1'
      {"1.0", "1.0.0", -1},
  };
  for (const auto& c : cases) {
    const int r = compare_versions(c.a, c.b);
    // Reduces the result to -1, 0 or 1, so the test depends on the sign and not on the size of the
    // number returned.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    // The swapped call must give the opposite sign, also when one side is not a version.
    const int back = compare_versions(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

TEST(PackageValues, Ranges) {
  const struct {
    const char* version;
    const char* range;
    bool holds;
  } cases[] = {
      {"1.5.0", "", true},         {"1.5.0", "*", true},        {"1.5.0", ">=1.2.0", true},
      {"1.1.0", ">=1.2.0", false}, {"1.2.0", "<=1.2.0", true},  {"1.2.0", ">1.2.0", false},
      {"1.2.0", "<1.2.1", true},   {"1.5.0", "^1.2.0", true},   {"2.0.0", "^1.2.0", false},
      {"1.1.0", "^1.2.0", false},  {"0.9.0", "^0.1.0", true},   {"1.2.0", "^1.2", false},
      {"1.2.0", "1.2.0", true},    {"1.2.0", "1.2", false},     {"1.2.0", "=1.2.0", false},
      {"1.2.0-rc", "^1.2.0", false},
      // No trimming: the blank makes the rest a text, compared as bytes (' ' before '1').
      {"1.2.0", ">= 1.2.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(version_satisfies_range(c.version, c.range), c.holds) << c.version << " " << c.range;
}

TEST(PackageValues, Channels) {
  ModChannel c = kModChannelStable;
  EXPECT_TRUE(parse_channel("developer", c));
  EXPECT_EQ(c, kModChannelDeveloper);
  EXPECT_TRUE(parse_channel("experimental", c));
  EXPECT_EQ(c, kModChannelExperimental);
  // Names match exactly, with no change of case and no trimming.
  EXPECT_FALSE(parse_channel("Stable", c));
  EXPECT_FALSE(parse_channel(" stable", c));
  EXPECT_FALSE(parse_channel("", c));
  EXPECT_STREQ(channel_name(2), "developer");
  EXPECT_STREQ(channel_name(1), "experimental");
  // Unlike parsing, naming has a fallback: the unknown number 7 reads as "stable".
  EXPECT_STREQ(channel_name(7), "stable");
}

TEST(PackageValues, IntegerRuleAndOptionValues) {
  const struct {
    const char* text;
    bool ok;
    int64_t value;
  } ints[] = {
      {"-5", true, -5}, {"0", true, 0}, {"9223372036854775807", true, INT64_MAX}, {"-9223372036854775808", true, INT64_MIN},
      {"+5", false, 0}, {"05", false, 0}, {"-0", false, 0}, {"1e3", false, 0}, {" 1", false, 0}, {"1 ", false, 0},
      {"", false, 0}, {"9223372036854775808", false, 0}, {"-", false, 0},
  };
  for (const auto& c : ints) {
    // No row expects 42, so a parser that reported success without storing a value would be
    // caught.
    int64_t v = 42;
    EXPECT_EQ(parse_integer_text(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }

  ModOption n;
  n.type = kModOptionInteger;
  // Accepted values are min plus whole steps up to max. "3" is off the step, "15" and "-5" are on
  // it but outside the range, and "-0" and "05" already fail the integer rule.
  n.min = 0, n.max = 10, n.step = 5;
  for (const char* yes : {"0", "5", "10"}) EXPECT_TRUE(option_accepts_value(n, yes)) << yes;
  for (const char* no : {"3", "15", "-0", "05", "-5", "x"}) EXPECT_FALSE(option_accepts_value(n, no)) << no;
  // A zero step accepts nothing, not even the minimum, which would need no step at all.
  n.step = 0;
  EXPECT_FALSE(option_accepts_value(n, "0"));
  // The whole 64-bit span: the step arithmetic must not overflow.
  n.min = INT64_MIN, n.max = INT64_MAX, n.step = 1;
  EXPECT_TRUE(option_accepts_value(n, "9223372036854775807"));
  // The distance from min to max is 2^64 - 1, an odd number, so steps of 2 from the minimum never
  // land on the maximum.
  n.step = 2;
  EXPECT_FALSE(option_accepts_value(n, "9223372036854775807"));

  // A default-made option is a boolean one, with "true" spelled in lowercase.
  ModOption b;
  EXPECT_TRUE(option_accepts_value(b, "true"));
  EXPECT_FALSE(option_accepts_value(b, "True"));
  ModOption c;
  c.type = kModOptionChoice;
  c.choices = {{"fast", "Fast"}, {"slow", "Slow"}};
  EXPECT_TRUE(option_accepts_value(c, "slow"));
  EXPECT_FALSE(option_accepts_value(c, "Slow"));  // labels are not values
}

TEST(PackageValues, OrderedIntegerCheck) {
  ModPackage p;
  ModOption lo, hi;
  lo.feature = hi.feature = "f";
  lo.id = "lo", lo.label = "Low";
  hi.id = "hi", hi.label = "";  // an empty label is still the label
  p.options = {lo, hi};
  ModConstraint c;
  c.feature = "f";
  c.options = {"lo", "hi", "free"};
  std::map<std::string, std::string> v{{"lo", "3"}, {"hi", "3"}, {"free", "3"}};
  // Indexing the map would add an empty text for an unknown id; the three ids of the constraint
  // are all present.
  const auto lookup = [&](const std::string& id) { return v[id]; };
  std::string why = "untouched";
  // Equal neighbours satisfy both directions, and success leaves the reason text alone.
  EXPECT_TRUE(check_ordered_integer(p, c, lookup, &why));
  c.direction = kModNonincreasing;
  EXPECT_TRUE(check_ordered_integer(p, c, lookup, &why));
  EXPECT_EQ(why, "untouched");

  // Now lo = 5 and hi = 3, so the first pair breaks the order. The message ends in a blank because
  // the label of hi is empty.
  v["lo"] = "5";
  c.direction = kModNondecreasing;
  EXPECT_FALSE(check_ordered_integer(p, c, lookup, &why));
  EXPECT_EQ(why, "Low must be less than or equal to ");
  // The values are 3, 3, 1: the first pair holds and the second one fails, so the message names hi
  // and free.
  v["lo"] = "3", v["free"] = "1";
  EXPECT_FALSE(check_ordered_integer(p, c, lookup, &why));
  EXPECT_EQ(why, " must be less than or equal to free");  // no such option: the id itself
  v["free"] = "4";
  c.direction = kModNonincreasing;
  EXPECT_FALSE(check_ordered_integer(p, c, lookup, &why));
  EXPECT_EQ(why, " must be greater than or equal to free");
  v["hi"] = "x";
  // The reason pointer may be null; the verdict is the same.
  EXPECT_FALSE(check_ordered_integer(p, c, lookup, nullptr));
  EXPECT_FALSE(check_ordered_integer(p, c, lookup, &why));
  EXPECT_EQ(why, "constraint references a non-integer value");

  // A constraint of another kind is refused before any reason is written.
  c.kind = kModConstraintRequiresFeature;
  why = "untouched";
  EXPECT_FALSE(check_ordered_integer(p, c, lookup, &why));
  EXPECT_EQ(why, "untouched");
}

// Both slashes separate parts, and empty or "." parts are skipped. ".." may go back over a part
// already named, as in "a/../b", but not above the start, and the path must end in a name, which
// rules out "a/" and "a/..". Drive prefixes and leading separators are refused, and 512 bytes is
// the longest length allowed.
TEST(PackageValues, SafeRelativePaths) {
  const struct {
    std::string path;
    bool safe;
  } cases[] = {
      {"textures/a.png", true}, {"./a", true},  {"a//b", true},  {"a/../b", true},   {"a\\..\\b", true},
      {"a", true},              {"a/", false},  {"a/..", false}, {"../b", false},    {"..", false},
      {".", false},             {"/a", false},  {"\\a", false},  {"C:a", false},     {"z:/x", false},
      {"", false},              {"a/b/../../..", false},         {std::string(512, 'a'), true},
      {std::string(513, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_relative_path(c.path), c.safe) << c.path;
}
