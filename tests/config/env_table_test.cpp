// The environment table: each kind of switch reads its value the way the table says, a number
// outside its range falls back with one line naming it, and the table itself is consistent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/env_table.h"

namespace {

// Checks the environment table through its readers: env_flag_text for switches, env_int and
// env_num for numbers, env_find and env_raw_named for names made at run time. The number tests set
// a real process variable under the entry's own name, read it and unset it again. A refused number
// is reported on stderr once per variable in a run, and that memory outlives a test, so a test
// that expects the line must hold the variable's first refusal inside its own capture.
struct FlagCase {
  EnvKind kind;
  const char* value;  // null: unset
  bool fallback;
  bool on;
};

TEST(EnvTable, SwitchesReadTheirValueAsTheirKindSays) {
  // The rows pin where the kinds part. "00" is off for On, as are "0" and "0x1", but on for
  // NotZero, which has just "0" as off. "1x" passes Lead1, while "10" fails One. Unset with a true
  // fallback is on for One and Not0, yet off for Set, where presence alone decides.
  const FlagCase cases[] = {
      {EnvKind::On, nullptr, false, false},   {EnvKind::On, "", false, false},
      {EnvKind::On, "", true, true},          {EnvKind::On, "1", false, true},
      {EnvKind::On, "yes", false, true},      {EnvKind::On, "0", true, false},
      {EnvKind::On, "00", true, false},       {EnvKind::On, "0x1", false, false},
      {EnvKind::Lead1, "1", false, true},     {EnvKind::Lead1, "1x", false, true},
      {EnvKind::Lead1, "yes", false, false},  {EnvKind::Lead1, "2", true, false},
      {EnvKind::One, "1", false, true},       {EnvKind::One, "10", false, false},
      {EnvKind::One, "on", false, false},     {EnvKind::One, nullptr, true, true},
      {EnvKind::NotZero, "0", true, false},   {EnvKind::NotZero, "00", false, true},
      {EnvKind::NotZero, "off", false, true}, {EnvKind::Set, "", false, true},
      {EnvKind::Set, "0", false, true},       {EnvKind::Set, nullptr, true, false},
      {EnvKind::Not0, "", false, true},       {EnvKind::Not0, "0", true, false},
      {EnvKind::Not0, nullptr, true, true},   {EnvKind::Not0, "no", false, true},
  };
  for (const FlagCase& c : cases) {
    EXPECT_EQ(env_flag_text(c.kind, c.value, c.fallback), c.on)
        << "kind " << int(c.kind) << " value " << (c.value ? c.value : "(unset)") << " fallback " << c.fallback;
  }
}

TEST(EnvTable, ANumberOutsideItsRangeFallsBackAndIsNamedOnce) {
  const EnvVar v = EnvVar::KNET_ICE_RELAY_FALLBACK_MS;  // 2000..60000, 5000 by default
  // Both ends of the range are taken and one step past either is refused. A refused number becomes
  // the default, not the nearest end: 60001 reads as 5000, not 60000.
  struct Case {
    const char* value;
    bool taken;
    long long got;
  } cases[] = {{"2000", true, 2000}, {"60000", true, 60000}, {"1999", false, 5000}, {"60001", false, 5000},
               {"7s", false, 5000},  {"", false, 5000},      {"-3000", false, 5000}};
  for (const Case& c : cases) {
    setenv(env_entry(v).name, c.value, 1);
    long long n = -1;
    EXPECT_EQ(env_int(v, &n), c.taken) << c.value;
    EXPECT_EQ(env_int_or_default(v), c.got) << c.value;
  }
  unsetenv(env_entry(v).name);
  EXPECT_EQ(env_int_or_default(v), 5000);

  // The common line, once a run for each variable however often it is read.
  const EnvVar w = EnvVar::KNET_ICE_RELAY_DEAD_MS;
  setenv(env_entry(w).name, "99", 1);
  // Capture starts before the first read because the line comes with it. The exact comparison
  // below then shows that the second read added nothing.
  testing::internal::CaptureStderr();
  EXPECT_EQ(env_int_or_default(w), 6000);
  EXPECT_EQ(env_int_or_default(w), 6000);
  const std::string told = testing::internal::GetCapturedStderr();
  unsetenv(env_entry(w).name);
  EXPECT_EQ(told, "corvael: KNET_ICE_RELAY_DEAD_MS=99 ignored: expected a whole number from 2000 to 30000\n");
}

// Numbers whose readers once parsed them themselves and took a cut value ("4x" as 4 compiles,
// "-1" as the seed 4294967295) or dropped one without a word: the table's range is what they
// take now, and a value outside it is named once (a variable's later refusals are silent).
TEST(EnvTable, NumbersOnceCutOrDroppedSilentlyAreNamedWithTheirRange) {
  // Rows run in order and share the once-per-variable memory: "4x" makes PSX_SHARDGEN_JOBS print,
  // so the "0" after it expects no text. The value is a double because it holds 59.94 as well as
  // whole numbers, and 4294967295 is still exact in it.
  struct Case {
    EnvVar v;
    const char* value;
    bool taken;
    double got;
    const char* told;
  } cases[] = {
      {EnvVar::PSX_SHARDGEN_JOBS, "16", true, 16, ""},
      {EnvVar::PSX_SHARDGEN_JOBS, "4x", false, 3,
       "corvael: PSX_SHARDGEN_JOBS=4x ignored: expected a whole number from 1 to 16\n"},
      {EnvVar::PSX_SHARDGEN_JOBS, "0", false, 3, ""},
      {EnvVar::PSX_NET_TEST_PADS, "4294967295", true, 4294967295.0, ""},
      {EnvVar::PSX_NET_TEST_PADS, "-1", false, 0,
       "corvael: PSX_NET_TEST_PADS=-1 ignored: expected a whole number from 0 to 4294967295\n"},
      {EnvVar::PSX_NET_TEST_DIVERGE, "0", true, 0, ""},
      {EnvVar::PSX_NET_TEST_DIVERGE, "4294967296", false, 0,
       "corvael: PSX_NET_TEST_DIVERGE=4294967296 ignored: expected a whole number from 0 to 4294967295\n"},
      {EnvVar::PSX_NET_TEST_REALIGN, "300 ", false, 0,
       "corvael: PSX_NET_TEST_REALIGN=300  ignored: expected a whole number from 0 to 4294967295\n"},
      {EnvVar::PSX_GL_SWAP_PACE_HZ, "59.94", true, 59.94, ""},
      {EnvVar::PSX_GL_SWAP_PACE_HZ, "0.5", false, 0,
       "corvael: PSX_GL_SWAP_PACE_HZ=0.5 ignored: expected a number from 1 to 1000\n"},
  };
  for (const Case& c : cases) {
    const EnvEntry& e = env_entry(c.v);
    SCOPED_TRACE(std::string(e.name) + "=" + c.value);
    setenv(e.name, c.value, 1);
    testing::internal::CaptureStderr();
    double got = 0;
    bool taken = false;
    if (e.kind == EnvKind::Num) {
      taken = env_num(c.v, &got);
    } else {
      ASSERT_EQ(e.kind, EnvKind::Int);
      long long n = 0;
      taken = env_int(c.v, &n);
      // After a refusal the number is read again through its default, 3 for PSX_SHARDGEN_JOBS.
      // This second read is inside the capture, so it has to be silent too.
      got = taken ? double(n) : double(env_int_or_default(c.v));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.told);
    unsetenv(e.name);
    EXPECT_EQ(taken, c.taken);
    // A refused Num is not read through a default here, so for "0.5" just the refusal and its
    // message are checked.
    if (taken || e.kind == EnvKind::Int) {
      EXPECT_EQ(got, c.got);
    }
  }
}

TEST(EnvTable, NamesBuiltAtRunTimeMustBelongToTheTable) {
  // Compares addresses: the lookup must return the table's own entry.
  EXPECT_EQ(env_find("PSX_ICACHE"), &env_entry(EnvVar::PSX_ICACHE));
  ASSERT_NE(env_find("TVO_RB_SOMETHING"), nullptr);
  // The name is found through a Prefix entry, so its tail needs no entry of its own.
  EXPECT_EQ(env_find("TVO_RB_SOMETHING")->kind, EnvKind::Prefix);
  EXPECT_EQ(env_find("PSX_NOT_A_NAME_OF_OURS"), nullptr);
  // The variable is really set, so the null below comes from the table not knowing the name.
  setenv("PSX_NOT_A_NAME_OF_OURS", "1", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(env_raw_named("PSX_NOT_A_NAME_OF_OURS"), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("PSX_NOT_A_NAME_OF_OURS"), std::string::npos);
  unsetenv("PSX_NOT_A_NAME_OF_OURS");
}

// Every entry's own numbers agree: a name once, a default of a number inside its range.
TEST(EnvTable, EveryEntryIsConsistent) {
  for (size_t i = 0; i < size_t(EnvVar::Count); ++i) {
    const EnvEntry& e = env_entry(EnvVar(i));
    SCOPED_TRACE(e.name);
    // If two entries shared a name, the lookup could return just one of them, and the other would
    // fail here.
    EXPECT_EQ(env_find(e.name), &e) << "named twice";
    if (e.kind == EnvKind::Int || e.kind == EnvKind::Num) {
      EXPECT_LE(e.lo, e.hi);
      // An empty default is allowed and has no number to check.
      if (e.fallback[0]) {
        char* end = nullptr;
        const double d = std::strtod(e.fallback, &end);
        // Stopping at the terminator means the whole text was a number, with nothing trailing.
        EXPECT_EQ(*end, '\0');
        EXPECT_GE(d, double(e.lo));
        EXPECT_LE(d, double(e.hi));
      }
    }
    if (e.kind == EnvKind::Prefix) {
      // The closing underscore keeps a prefix to whole words: TVO_RB_ would not match TVO_RBX.
      EXPECT_EQ(e.name[std::strlen(e.name) - 1], '_');
    }
  }
}

}  // namespace
