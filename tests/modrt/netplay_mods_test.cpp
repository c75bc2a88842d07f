// Netplay content agreement on real package files: the title settings package of a title
// netplay profile with its settings fingerprint, the host's offer checks, and the vanilla clear.
#include <gtest/gtest.h>

#include <string>

#include "mods/builtin_registry.h"
#include "modrt/mod_runtime.h"
#include "modrt/modrt_fixture.h"
#include "modrt/netplay_mods.h"
#include "netplay/netplay_profile.h"

namespace {

using modrt_test::feature;
using modrt_test::manifest;
using modrt_test::plugin;

// The manifest, the profile and the offers all take the package id from here, so an offer that is
// refused differs in its version, features or number of packages, not by a misspelt id.
constexpr char kPackage[] = "tollivant.netset";

// Package with two features. Only netset is the one the profile declares; extra exists so that
// offers can name a real feature that the profile does not accept. Defaults are speed 1 and hud
// true, which the fingerprint tests below rely on. The manifest declares no plugin.
std::string settings_package() {
  return manifest(kPackage, "1.0.0",
                  feature("netset") + feature("extra") +
                      "[[option]]\nfeature = \"netset\"\nid = \"speed\"\nlabel = \"S\"\ntype = \"integer\"\n"
                      "min = 0\nmax = 9\ndefault = 1\n"
                      "[[option]]\nfeature = \"netset\"\nid = \"hud\"\nlabel = \"H\"\ntype = \"boolean\"\n"
                      "default = \"true\"\n");
}

// Points at the package and feature above. Its first string, tollivant.sim, is also the id that
// the accept test registers a callback under and later finds in the active plan.
const TitleNetplayProfile kProfile = {"tollivant.sim", "Tollivant", 1, 1, 0, 0, nullptr, nullptr, 0,
                                      kPackage,        "netset",    nullptr, nullptr};

// Builds an offer of one package. The features text separates features with a comma, opens a
// feature's options with =, joins options with + and splits id from value with ~:
// "netset=speed~3+hud~false" sets speed to 3 and hud to false. Left out, the fingerprint is empty,
// which the generic offer check refuses when packages are present.
NetplayModOffer offer_of(const std::string& version, const std::string& features, const std::string& fp = "") {
  NetplayModOffer o;
  o.present = true;
  o.fingerprint = fp;
  o.packages.push_back({kPackage, version, kPackage, features});
  return o;
}

// Does nothing on purpose: the tests need a callback registered under an id, not an effect from
// it.
void sim_apply() {}

// The runtime state, the registered profile and the agreed fingerprint are reached through free
// functions and outlive a fixture object, so they are reset around each test; only the mods folder
// belongs to the fixture.
class NetplayMods : public ::testing::Test {
 protected:
  // The order matters: select() can only enable a feature of an installed package, and the boot
  // load reads the state.toml that select() writes. Each test then starts with a committed plan
  // and no agreed fingerprint.
  void SetUp() override {
    netplay_profile_reset_for_tests();
    dir.install_zip(settings_package());
    // The player's own value differs from the default: an offer must not inherit it.
    dir.select({{kPackage, "netset"}}, {{kPackage, "netset", "hud", "false"}});
    dir.boot_and_commit();
    set_netplay_agreed_fingerprint("");
  }
  void TearDown() override {
    netplay_profile_reset_for_tests();
    clear_mods_for_netplay(nullptr);
  }
  // Folds both outcomes into one string, so a test can compare results directly: a fingerprint on
  // success, or "refused: " and the reason. The prefix keeps a refusal from passing as a
  // fingerprint.
  std::string fingerprint(const NetplayModOffer* offer, std::string* error = nullptr) {
    std::string fp, why;
    const bool ok = netplay_title_settings(&kProfile, offer, &fp, &why);
    if (error) *error = why;
    return ok ? fp : "refused: " + why;
  }
  modrt_test::ModsDir dir;
};

TEST_F(NetplayMods, WithoutAProfileAnEmptyOfferClearsToVanilla) {
  ASSERT_TRUE(mod_runtime_state().active_plan.ok);
  // A non-empty value set beforehand, so that the empty one read after the call shows it was
  // cleared. The "stale" error text below serves the same end.
  set_netplay_agreed_fingerprint(std::string(64, 'a'));
  NetplayModOffer empty;
  empty.present = true;
  std::string error = "stale";
  testing::internal::CaptureStdout();
  EXPECT_TRUE(netplay_mod_plan_check_offer("", empty, &error));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("mods cleared for netplay (vanilla session)"),
            std::string::npos);
  EXPECT_TRUE(error.empty());
  EXPECT_FALSE(mod_runtime_state().active_plan.ok);
  EXPECT_EQ(netplay_agreed_fingerprint(), "");
  // Packages without a fingerprint are refused before anything changes.
  std::string why;
  EXPECT_FALSE(netplay_mod_plan_check_offer("", offer_of("1.0.0", "netset"), &why));
  EXPECT_EQ(why, "Netplay mod plan is missing its fingerprint.");
}

TEST_F(NetplayMods, ARefusedHostOfferPutsTheSelectionAndFingerprintBack) {
  const std::string agreed(64, 'c'), offered(64, 'd');
  set_netplay_agreed_fingerprint(agreed);
  // A copy, since auto drops the reference; a reference would compare the selection with itself.
  const auto before = mod_runtime_state().manager.selection;
  // An empty error means the wording is left open and only some message is required. In the second
  // case netset is known and nosuch is not, so the refusal has to name the second feature.
  const struct {
    NetplayModOffer::Package package;
    std::string error;
  } cases[] = {
      {{"absent.pack", "1.0.0", "Absent Pack", ""}, "Absent Pack is not installed"},
      {{kPackage, "1.0.0", kPackage, "netset,nosuch"}, std::string(kPackage) + ": unknown netplay feature nosuch"},
      {{kPackage, "1.0.0", kPackage, "netset=speed~x"}, ""},  // the option setter's own refusal
  };
  for (const auto& c : cases) {
    NetplayModOffer offer;
    offer.present = true;
    offer.fingerprint = offered;
    offer.packages.push_back(c.package);
    std::string error;
    EXPECT_FALSE(netplay_mod_plan_check_offer("", offer, &error)) << c.package.features;
    if (!c.error.empty()) EXPECT_EQ(error, c.error);
    else EXPECT_FALSE(error.empty());
    // The offered fingerprint differs from the agreed one, so a value left over from the refused
    // offer would show here.
    EXPECT_EQ(netplay_agreed_fingerprint(), agreed);
    EXPECT_TRUE(mod_runtime_state().manager.selection == before);
  }
  // The LAN path agrees on the verified fingerprint of the current selection.
  std::string error;
  ASSERT_TRUE(netplay_lan_mod_fingerprint("", &error)) << error;
  EXPECT_EQ(netplay_agreed_fingerprint().size(), 64u);
  EXPECT_EQ(netplay_agreed_fingerprint(), get_verified_plan_fingerprint());
}

TEST_F(NetplayMods, AnAcceptedHostOfferIsUndoneAfterTheMatch) {
  CorvaelV4::ModPackageManager& m = mod_runtime_state().manager;
  const auto own = m.selection;
  std::string error;
  // Plays the host on the same manager: set speed to 4, take the resulting fingerprint, then put
  // the player's own selection back. The 4 read after the check therefore comes from the offer.
  ASSERT_TRUE(m.set_feature_option(kPackage, "netset", "speed", "4", &error)) << error;
  const std::string host = get_verified_plan_fingerprint();
  ASSERT_EQ(host.size(), 64u);
  m.selection = own;
  ASSERT_TRUE(netplay_mod_plan_check_offer("", offer_of("1.0.0", "netset=speed~4", host), &error)) << error;
  EXPECT_EQ(netplay_agreed_fingerprint(), host);
  EXPECT_EQ(mod_runtime_state().manager.get_option_value(kPackage, "netset", "speed"), "4");
  restore_mod_selection_after_netplay();
  // The player never set speed, so going back to their own selection gives the default 1.
  EXPECT_EQ(mod_runtime_state().manager.get_option_value(kPackage, "netset", "speed"), "1");
}

TEST_F(NetplayMods, TheOfferMustNameExactlyTheDeclaredPackageAndFeature) {
  ASSERT_TRUE(register_title_netplay_profile(&kProfile));
  const auto before = mod_runtime_state().manager.selection;
  const struct {
    NetplayModOffer offer;
    const char* error;
  } cases[] = {
      {offer_of("2.0.0", "netset=speed~3"), "Title netplay profile accepts only its declared settings package"},
      {[] {
         // offer_of() makes a single package, so a lambda called on the spot adds the second one.
         NetplayModOffer o = offer_of("1.0.0", "netset");
         o.packages.push_back({"other.pack", "1.0.0", "other", ""});
         return o;
       }(),
       "Title netplay profile accepts only its declared settings package"},
      {offer_of("1.0.0", "netset=speed~3,extra"), "Title netplay profile accepts only its declared settings feature"},
      {offer_of("1.0.0", "extra"), "Title netplay profile accepts only its declared settings feature"},
      {offer_of("1.0.0", "netset=speed~99"), nullptr},  // the option setter's own refusal
  };
  for (const auto& c : cases) {
    std::string error;
    // rfind with position 0 matches only at the start of the string, so this tests for the prefix.
    EXPECT_EQ(fingerprint(&c.offer, &error).rfind("refused: ", 0), 0u) << c.offer.packages[0].features;
    if (c.error) EXPECT_EQ(error, c.error);
    else EXPECT_FALSE(error.empty());
    EXPECT_TRUE(mod_runtime_state().manager.selection == before) << "the selection changed on a refusal";
  }
  // The host's own check wants an offer of one package.
  std::string fp, error;
  EXPECT_FALSE(netplay_settings_offer(NetplayModOffer{}, &fp, &error));
  EXPECT_EQ(error, "Title netplay settings offer is missing");
}

TEST_F(NetplayMods, SettingsFingerprintIgnoresOrderAndFollowsValues) {
  // Without an offer the player's own values count.
  EXPECT_EQ(fingerprint(nullptr), netplay_settings_fingerprint(kPackage, "1.0.0", "netset",
                                                               {{"hud", "false"}, {"speed", "1"}}));
  const NetplayModOffer a = offer_of("1.0.0", "netset=speed~3+hud~false");
  const NetplayModOffer b = offer_of("1.0.0", "netset=hud~false+speed~3");
  const NetplayModOffer c = offer_of("1.0.0", "netset=hud~false+speed~4");
  // The first two offers hold the same values in swapped order and must agree; the third changes
  // speed from 3 to 4 and must not.
  const std::string fa = fingerprint(&a);
  ASSERT_EQ(fa.size(), 64u) << fa;
  EXPECT_EQ(fingerprint(&b), fa);
  EXPECT_NE(fingerprint(&c), fa);
  // An offer starts from the defaults, not from this player's values (hud is false here).
  const NetplayModOffer speed_only = offer_of("1.0.0", "netset=speed~3");
  EXPECT_EQ(fingerprint(&speed_only), netplay_settings_fingerprint(kPackage, "1.0.0", "netset",
                                                                   {{"speed", "3"}, {"hud", "true"}}));
}

TEST_F(NetplayMods, AcceptingTheHostOfferCommitsTheProfile) {
  ASSERT_TRUE(register_title_netplay_profile(&kProfile));
  std::string error;
  NetplayModOffer offer = offer_of("1.0.0", "netset=speed~5", std::string(64, '0'));
  // The same offer is refused twice for different reasons: the missing plugin is reported first,
  // and the fingerprint mismatch only once the callback is registered.
  EXPECT_FALSE(netplay_settings_accept_offer("", &offer, &error));
  EXPECT_EQ(error, "Title netplay simulation plugin is not registered");
  ASSERT_TRUE(CorvaelV4::register_feature_apply_callback("tollivant.sim", sim_apply));
  EXPECT_FALSE(netplay_settings_accept_offer("", &offer, &error));
  EXPECT_EQ(error, "Title netplay settings fingerprint does not match the host offer");
  EXPECT_FALSE(netplay_profile_active());

  std::string fp;
  // Computes the fingerprint from the offer's own settings, as the host would, and places it in
  // the offer so that the next accept can match.
  ASSERT_TRUE(netplay_settings_offer(offer, &fp, &error)) << error;
  offer.fingerprint = fp;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(netplay_settings_accept_offer("", &offer, &error)) << error;
  EXPECT_NE(testing::internal::GetCapturedStdout().find("corvael: title netplay profile Tollivant (tollivant.sim)"),
            std::string::npos);
  EXPECT_TRUE(netplay_profile_active());
  EXPECT_EQ(std::string(netplay_profile_fingerprint()), fp);
  const ModRuntimeState& s = mod_runtime_state();
  EXPECT_EQ(s.active_plan.fingerprint.size(), 64u);
  // The package declares no plugin, so this single entry comes from the accepted profile, attached
  // to its declared feature.
  ASSERT_EQ(s.active_plan.plugins.size(), 1u);
  EXPECT_EQ(s.active_plan.plugins[0].id, "tollivant.sim");
  EXPECT_EQ(s.active_plan.plugins[0].feature, "netset");
  // Clearing mods for a match ends the profile's part again.
  clear_mods_for_netplay(nullptr);
  EXPECT_FALSE(netplay_profile_active());
  EXPECT_STREQ(netplay_profile_fingerprint(), "");
}

// Uses no fixture, so it resets the profile at the start and clears the mods at the end itself.
TEST(NetplayOwnView, OnlyEntriesOfThePlayersOwnViewAreKept) {
  netplay_profile_reset_for_tests();
  CorvaelV4::register_feature_apply_callback("test.view", sim_apply);
  CorvaelV4::register_feature_apply_callback("test.rules", sim_apply);
  modrt_test::ModsDir dir;
  // The two packages differ in what counts here: view.pack marks its plugin local_view, while
  // plugin() writes no netplay key for game.pack.
  dir.install_zip(manifest("view.pack", "1.0.0", feature("look") + plugin("look", "test.view", "local_view")));
  dir.install_zip(manifest("game.pack", "1.0.0", feature("rules") + plugin("rules", "test.rules")));
  dir.select({{"view.pack", "look"}, {"game.pack", "rules"}});
  dir.boot_and_commit();
  // Both plugins are in the plan beforehand, so the single one left afterwards shows that
  // game.pack was dropped by the call.
  ASSERT_EQ(mod_runtime_state().active_plan.plugins.size(), 2u);
  std::string error = "stale";
  testing::internal::CaptureStdout();
  ASSERT_TRUE(netplay_own_view_mods("", &error)) << error;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("corvael: netplay keeps view.pack for this player's own view only"), std::string::npos) << out;
  EXPECT_EQ(out.find("game.pack"), std::string::npos) << out;
  EXPECT_TRUE(error.empty());
  const ModRuntimeState& s = mod_runtime_state();
  ASSERT_EQ(s.active_plan.plugins.size(), 1u);
  EXPECT_EQ(s.active_plan.plugins[0].id, "test.view");
  EXPECT_TRUE(s.own_view_plan);
  clear_mods_for_netplay(nullptr);
}

}  // namespace
