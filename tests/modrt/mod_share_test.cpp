// Mods shared in an online lobby, on real package folders: the host's offer of its enabled
// features with the digest of the archive it serves, and a member's install of that archive into
// its own mods folder.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lobby/lobby_client.h"
#include "modrt/mod_runtime.h"
#include "modrt/mod_share.h"
#include "modrt/netplay_mods.h"
#include "modrt/modrt_fixture.h"
#include "support/test_support.h"

namespace {

using modrt_test::feature;
using modrt_test::manifest;

std::string share_package() {
  return manifest("share-mod", "1.2.0",
                  feature("colours") + feature("extra") +
                      "[[option]]\nfeature = \"colours\"\nid = \"shade\"\nlabel = \"S\"\ntype = \"integer\"\n"
                      "min = 0\nmax = 9\ndefault = 1\n");
}

class ModShare : public ::testing::Test {
 protected:
  void SetUp() override {
    host.install_zip(share_package(), {{"data/palette.bin", std::string("\x01\x02\x03", 3)}, {"README.txt", "hi"}});
    host.install_zip(manifest("idle-mod", "0.1.0", feature("nothing")));
    host.select({{"share-mod", "colours"}}, {{"share-mod", "colours", "shade", "4"}});
    host.boot_and_commit();
  }
  void TearDown() override { clear_mods_for_netplay(nullptr); }
  modrt_test::ModsDir host;
};

// One entry for the package with an enabled feature, with its options; its digest and size are
// those of the archive the host then serves, which is the same on every build of it.
TEST_F(ModShare, TheHostOffersItsEnabledFeaturesWithTheDigestOfTheArchiveItServes) {
  LobbyMatchCaps caps{};
  lobby_caps_defaults(&caps);
  caps.present = 1;
  std::string error;
  ASSERT_TRUE(offer_enabled_mods(&caps, &error)) << error;
  ASSERT_EQ(caps.mod_count, 1) << "idle-mod has nothing enabled";
  const LobbyModEntry& e = caps.mods[0];
  EXPECT_STREQ(e.id, "share-mod");
  EXPECT_STREQ(e.ver, "1.2.0");
  EXPECT_STREQ(e.feats, "colours=shade~4");
  EXPECT_EQ(e.builtin, 0);
  EXPECT_EQ(std::string(caps.mod_plan_fp), get_verified_plan_fingerprint());
  EXPECT_EQ(std::strlen(caps.mod_plan_fp), 64u);
  std::vector<uint8_t> served, again;
  ASSERT_TRUE(shared_package_archive("share-mod", "1.2.0", &served, &error)) << error;
  ASSERT_TRUE(shared_package_archive("share-mod", "1.2.0", &again, &error)) << error;
  EXPECT_EQ(served, again);
  EXPECT_EQ(std::string(e.sha256), shared_archive_digest(served));
  EXPECT_EQ(e.size, served.size());
  // The digest reaches the members with the room's caps.
  char doc[8192];
  ASSERT_EQ(lobby_match_caps_doc(doc, sizeof doc, &caps), 1);
  LobbyMatchCaps read{};
  ASSERT_EQ(lobby_match_caps_read_doc(doc, &read), 1) << doc;
  EXPECT_STREQ(read.mods[0].sha256, e.sha256);
  EXPECT_EQ(read.mods[0].size, e.size);
  EXPECT_FALSE(shared_package_archive("share-mod", "9.9.9", &served, &error));
  EXPECT_EQ(error, "share-mod 9.9.9 is not installed on the host");
}

// The served archive installs in another mods folder as the offered package (files and all) and
// is selected; one that holds another package than the one asked for is refused and removed.
TEST_F(ModShare, AFetchedArchiveInstallsOnlyAsTheOfferedPackage) {
  std::vector<uint8_t> bytes;
  std::string error;
  LobbyMatchCaps caps{};
  ASSERT_TRUE(offer_enabled_mods(&caps, &error)) << error;
  ASSERT_TRUE(shared_package_archive("share-mod", "1.2.0", &bytes, &error)) << error;
  const std::string file = host.file("fetched.psxmod");
  ASSERT_TRUE(corvael_test::write_file(file, std::string(bytes.begin(), bytes.end())));
  modrt_test::ModsDir member;
  ASSERT_TRUE(load_mod_selection_at_boot(member.root(), "tollivant", 0x80010000, "", &error)) << error;
  EXPECT_FALSE(install_fetched_package(file, "other-mod", "1.2.0", &error));
  EXPECT_EQ(error, "the host's archive holds share-mod 1.2.0, not other-mod 1.2.0");
  EXPECT_FALSE(std::filesystem::exists(member.root() / "installed" / "share-mod" / "1.2.0"));
  ASSERT_TRUE(install_fetched_package(file, "share-mod", "1.2.0", &error)) << error;
  const ModRuntimeState& s = mod_runtime_state();
  ASSERT_NE(s.manager.find_selected_package("share-mod"), nullptr);
  EXPECT_EQ(s.manager.find_selected_package("share-mod")->version, "1.2.0");
  std::vector<uint8_t> palette;
  ASSERT_TRUE(corvael_test::read_file((member.root() / "installed/share-mod/1.2.0/data/palette.bin").string(), palette));
  EXPECT_EQ(palette, (std::vector<uint8_t>{1, 2, 3}));
  // The member's match then agrees with the host's plan: the offered features and options on the
  // installed copy resolve to the fingerprint the host offered.
  NetplayModOffer offer;
  offer.present = true;
  offer.fingerprint = caps.mod_plan_fp;
  offer.packages.push_back({caps.mods[0].id, caps.mods[0].ver, caps.mods[0].name, caps.mods[0].feats});
  EXPECT_TRUE(netplay_mod_plan_check_offer("", offer, &error)) << error;
  EXPECT_EQ(get_verified_plan_fingerprint(), offer.fingerprint);
  EXPECT_EQ(mod_runtime_state().manager.get_option_value("share-mod", "colours", "shade"), "4");
}

}  // namespace
