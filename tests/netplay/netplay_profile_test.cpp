// Title netplay profiles: registration rules, the session key, the settings fingerprint, the
// profile digest and the queries with and without a profile.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/hash.h"
#include "netplay/netplay_digest_tags.h"
#include "netplay/netplay_profile.h"

namespace {

// The registry holds one profile for the whole process, so it is cleared both before and after
// each test. Without that, a profile left registered by one test would make the next test's own
// registration fail, since a second profile cannot replace the first.
struct Profile : testing::Test {
  void SetUp() override { netplay_profile_reset_for_tests(); }
  void TearDown() override { netplay_profile_reset_for_tests(); }
  // Gives the smallest profile that registers: no modes, no renderer plug-in and no settings
  // package. Tests that register a copy keep it in a function-local static, because the registry
  // holds the caller's pointer (netplay_profile_current returns that same address) and TearDown
  // runs after the test body's locals are gone.
  static TitleNetplayProfile base() {
    TitleNetplayProfile p{};
    p.simulation_plugin = "sim";
    p.name = "title";
    p.allows_rollback = 1;
    p.allows_save_states = 1;
    return p;
  }
};

// Upper case on purpose: the tests expect 64 lower-case letters back, which shows that accepted
// hex is normalised.
const std::string kHexUpper(64, 'A');

TEST_F(Profile, WithoutAProfileEveryQueryIsNeutral) {
  EXPECT_EQ(netplay_profile_current(), nullptr);
  EXPECT_STREQ(netplay_profile_name("dev"), "dev");
  EXPECT_EQ(netplay_profile_allows_rollback(), 1);
  EXPECT_EQ(netplay_profile_allows_saves(), 1);
  // With nothing registered there is nothing to activate, so the flag stays 0 despite this call.
  netplay_profile_set_active(1);
  EXPECT_EQ(netplay_profile_active(), 0);
  EXPECT_EQ(netplay_session_key(1), 1u);
  EXPECT_EQ(netplay_session_key(0), 1u);  // session id 0 counts as 1
  EXPECT_EQ(netplay_session_key(77), 77u);
  EXPECT_FALSE(netplay_profile_select_mode(0));
  EXPECT_EQ(netplay_profile_mode(), 0);
  EXPECT_EQ(netplay_profile_presentation_flag(), 0);
  EXPECT_EQ(netplay_profile_renderer_allowed(0), 1);
  // The empty text means "no fingerprint" and is accepted even here; a well-formed one is refused
  // because no settings package exists for it to describe.
  EXPECT_TRUE(netplay_profile_set_fingerprint(""));
  EXPECT_FALSE(netplay_profile_set_fingerprint(kHexUpper.c_str()));
  EXPECT_FALSE(netplay_profile_set_fingerprint(nullptr));
  // Starts as "x" so that the empty result below proves the function wrote to the buffer.
  char out[65] = "x";
  EXPECT_TRUE(netplay_profile_digest("", out));
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(netplay_profile_digest(kHexUpper.c_str(), out));
  EXPECT_EQ(std::string(out), std::string(64, 'a'));
}

TEST_F(Profile, MalformedProfilesAreRefused) {
  // Each edit breaks one rule on a fresh base(), filling in whatever other fields are needed so
  // that no second rule can cause the refusal. A new registration rule needs its own row here.
  struct Case {
    const char* what;
    void (*edit)(TitleNetplayProfile&);
  } cases[] = {
      {"no simulation plug-in", [](TitleNetplayProfile& p) { p.simulation_plugin = ""; }},
      {"no name", [](TitleNetplayProfile& p) { p.name = nullptr; }},
      {"64-character name", [](TitleNetplayProfile& p) { p.name = "0123456789012345678901234567890123456789012345678901234567890123"; }},
      {"modes 8", [](TitleNetplayProfile& p) { p.modes = 8; }},
      {"empty renderer plug-in", [](TitleNetplayProfile& p) { p.renderer_plugin = ""; }},
      {"package without feature", [](TitleNetplayProfile& p) { p.settings_package = "pkg"; }},
      {"empty feature", [](TitleNetplayProfile& p) { p.settings_package = "pkg"; p.settings_feature = ""; }},
      {"option without value",
       [](TitleNetplayProfile& p) { p.renderer_plugin = "r"; p.settings_package = "pkg"; p.settings_feature = "f";
                                    p.renderer_option = "o"; }},
      {"option without renderer plug-in",
       [](TitleNetplayProfile& p) { p.settings_package = "pkg"; p.settings_feature = "f"; p.renderer_option = "o";
                                    p.renderer_option_value = "v"; }},
      {"option without package",
       [](TitleNetplayProfile& p) { p.renderer_plugin = "r"; p.renderer_option = "o"; p.renderer_option_value = "v"; }},
  };
  EXPECT_FALSE(register_title_netplay_profile(nullptr));
  for (const Case& c : cases) {
    TitleNetplayProfile p = base();
    c.edit(p);
    EXPECT_FALSE(register_title_netplay_profile(&p)) << c.what;
    // The refused profile is a local of this loop, so a registry that kept its address would be
    // left with a dangling pointer.
    EXPECT_EQ(netplay_profile_current(), nullptr) << c.what;
  }
  // 63 characters and a full option set are fine.
  static TitleNetplayProfile ok = base();
  // 63 characters is the longest name accepted; the table above refuses 64.
  ok.name = "012345678901234567890123456789012345678901234567890123456789012";
  ok.renderer_plugin = "r";
  ok.settings_package = "pkg";
  ok.settings_feature = "f";
  ok.renderer_option = "o";
  ok.renderer_option_value = "v";
  EXPECT_TRUE(register_title_netplay_profile(&ok));
  static TitleNetplayProfile other = base();
  EXPECT_FALSE(register_title_netplay_profile(&other));  // a second profile cannot replace the first
  // Registering the same address again succeeds and changes nothing, so repeated registration by
  // one title is harmless.
  EXPECT_TRUE(register_title_netplay_profile(&ok));
  EXPECT_EQ(netplay_profile_current(), &ok);
}

TEST_F(Profile, ModesSessionKeyAndSaves) {
  static TitleNetplayProfile p = base();
  // A bit mask in which bit n allows mode n: 6 is binary 110, so modes 1 and 2 are allowed and
  // mode 0 is not. The current mode starts at 1, the lowest bit set. The value 8 is refused at
  // registration because only bits 0 to 2 have a meaning.
  p.modes = 6;  // 16:9 and 21:9
  p.allows_save_states = 0;
  ASSERT_TRUE(register_title_netplay_profile(&p));
  EXPECT_EQ(netplay_profile_mode(), 1);
  EXPECT_FALSE(netplay_profile_select_mode(0));
  EXPECT_FALSE(netplay_profile_select_mode(3));
  EXPECT_TRUE(netplay_profile_select_mode(2));
  EXPECT_EQ(netplay_profile_mode(), 2);

  // The expected key is worked out independently with 32-bit FNV-1a: the name's bytes first, then
  // the selected mode (2) as one more byte, and the result is XORed with the session id. Unsigned
  // arithmetic wraps modulo 2^32, which the hash relies on.
  uint32_t h = 0x811C9DC5u;
  for (const char* c = "title"; *c; ++c) h = (h ^ (uint8_t)*c) * 16777619u;
  EXPECT_EQ(netplay_session_key(5), 5u ^ ((h ^ 2u) * 16777619u));

  // The title's ban on saves counts only while the profile is active, so it is lifted again once
  // the profile is deactivated.
  EXPECT_EQ(netplay_profile_allows_saves(), 1);  // not active yet
  netplay_profile_set_active(1);
  EXPECT_EQ(netplay_profile_allows_saves(), 0);
  netplay_profile_set_active(0);
  EXPECT_EQ(netplay_profile_allows_saves(), 1);
}

TEST_F(Profile, OneByteNameWithoutModes) {
  static TitleNetplayProfile p = base();
  p.name = "Q";
  ASSERT_TRUE(register_title_netplay_profile(&p));
  EXPECT_EQ(netplay_profile_mode(), 0);
  // When modes is 0 no mode byte is hashed: the name's single byte gives one XOR and one
  // multiplication, and nothing follows. Hashing a zero mode would multiply once more and change
  // the key.
  EXPECT_EQ(netplay_session_key(1), 1u ^ ((0x811C9DC5u ^ 'Q') * 16777619u));
}

TEST_F(Profile, FingerprintNeedsASettingsPackage) {
  static TitleNetplayProfile p = base();
  p.settings_package = "pkg";
  p.settings_feature = "feat";
  ASSERT_TRUE(register_title_netplay_profile(&p));
  EXPECT_TRUE(netplay_profile_set_fingerprint(kHexUpper.c_str()));
  EXPECT_EQ(std::string(netplay_profile_fingerprint()), std::string(64, 'a'));
  // Wrong length on either side of 64 and a non-hex last character are each refused, and a refusal
  // must leave the stored value as it was.
  EXPECT_FALSE(netplay_profile_set_fingerprint(std::string(63, 'b').c_str()));
  EXPECT_FALSE(netplay_profile_set_fingerprint((std::string(63, 'b') + "g").c_str()));
  EXPECT_FALSE(netplay_profile_set_fingerprint(std::string(65, 'b').c_str()));
  EXPECT_EQ(std::string(netplay_profile_fingerprint()), std::string(64, 'a'));  // unchanged
  // The empty text clears a stored fingerprint.
  EXPECT_TRUE(netplay_profile_set_fingerprint(""));
  EXPECT_STREQ(netplay_profile_fingerprint(), "");
}

TEST_F(Profile, NoSettingsPackageRefusesAnyFingerprint) {
  static TitleNetplayProfile p = base();
  ASSERT_TRUE(register_title_netplay_profile(&p));
  EXPECT_FALSE(netplay_profile_set_fingerprint(std::string(64, 'c').c_str()));
}

// The digest is the SHA-256 of the tagged fields in their order, every text with its zero byte.
TEST_F(Profile, DigestCoversTheFieldsInOrder) {
  static TitleNetplayProfile p = base();
  p.modes = 3;
  p.boot_flag = 1;
  p.renderer_plugin = "wide";
  ASSERT_TRUE(register_title_netplay_profile(&p));
  char out[65];
  ASSERT_TRUE(netplay_profile_digest("", out));
  EXPECT_EQ(std::strlen(out), 64u);
  EXPECT_EQ(std::string(out).find_first_not_of("0123456789abcdef"), std::string::npos);

  std::string bytes;
  // Appends the terminating zero too, so that neighbouring texts cannot run together: "ab","c" and
  // "a","bc" give different bytes.
  const auto text = [&](const char* t) { bytes.append(t, std::strlen(t) + 1); };
  text(kNetplayProfileDigestTag);
  // The fingerprint argument comes straight after the tag; being empty, it adds just its zero
  // byte.
  text("");
  text("sim");
  text("title");
  // The explicit length of 6 is needed because the literal holds zero bytes; without it the string
  // would end after \x03.
  bytes += std::string("\x03\x00\x01\x01\x01\x00", 6);
  text("");  // mode 0: no renderer plug-in
  uint8_t d[32];
  sha256_digest(bytes.data(), bytes.size(), d);
  char want[65];
  // Each call writes two digits and a terminator that the next call overwrites; the last
  // terminator lands in want[64], which fills the 65-byte buffer exactly.
  for (int i = 0; i < 32; ++i) std::snprintf(want + 2 * i, 3, "%02x", d[i]);
  EXPECT_STREQ(out, want);

  // Selecting 16:9 changes the mode byte and brings in the renderer plug-in.
  ASSERT_TRUE(netplay_profile_select_mode(1));
  // The fingerprint is empty in both calls, so the difference comes from the mode alone.
  char wide[65];
  ASSERT_TRUE(netplay_profile_digest("", wide));
  EXPECT_STRNE(wide, out);
  // The input is lowered before hashing; malformed inputs are refused.
  char a[65], b[65];
  ASSERT_TRUE(netplay_profile_digest(std::string(64, 'F').c_str(), a));
  ASSERT_TRUE(netplay_profile_digest(std::string(64, 'f').c_str(), b));
  EXPECT_STREQ(a, b);
  EXPECT_FALSE(netplay_profile_digest(std::string(63, 'f').c_str(), a));
  EXPECT_FALSE(netplay_profile_digest("", nullptr));
}

TEST_F(Profile, DigestHookAndPresentation) {
  static TitleNetplayProfile p = base();
  // The hook is a plain function pointer, so the lambda must not capture anything.
  p.digest_hook = [] { return 0xC0FFEEu; };
  p.presentation_flag = 1;
  ASSERT_TRUE(register_title_netplay_profile(&p));
  // Until the profile is active the hook is reported as absent and its value reads 0, although it
  // is already registered.
  EXPECT_EQ(netplay_profile_has_digest_hook(), 0);
  EXPECT_EQ(netplay_profile_digest_hook_value(), 0u);
  netplay_profile_set_active(1);
  EXPECT_EQ(netplay_profile_has_digest_hook(), 1);
  EXPECT_EQ(netplay_profile_digest_hook_value(), 0xC0FFEEu);
  EXPECT_EQ(netplay_profile_presentation_flag(), 1);
  EXPECT_EQ(netplay_profile_renderer_allowed(1), 1);
  EXPECT_EQ(netplay_profile_renderer_allowed(2), 0);
}

}  // namespace
