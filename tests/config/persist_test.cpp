// Overlay-configuration fingerprint, game options with the game.options file, and the mod
// instruction-site tables.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/game_config.h"
#include "config/game_options.h"
#include "config/mod_sites.h"
#include "config/overlay_fingerprint.h"
#include "support/test_support.h"

using corvael_test::read_text;
using corvael_test::TempDir;
using corvael_test::write_file;

namespace {

// Rebuilds an expected overlay fingerprint by hand and drives the option and site-table functions
// through their public calls. Fnv is 32-bit FNV-1a: tags, counts and values go into one running
// hash, so the order of calls must match the order overlay_config_fingerprint() uses. The option
// and site tests work on process-wide state: a table is armed or loaded first, then queried, and
// then emptied again so that nothing reaches the next test. Saved option values pass from the file
// through arming into emulated RAM, and from RAM back to the file on exit.
struct Fnv {
  uint32_t h = 0x811C9DC5u;
  void bytes(const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 16777619u;
  }
  // The terminating zero is hashed too, so that neighbouring tags cannot run together: "ab" then
  // "c" gives other bytes than "a" then "bc".
  void tag(const char* s) { bytes(s, std::strlen(s) + 1); }
  void word(uint32_t v) {
    // Split by shifts, low byte first, so the hash does not depend on the host's byte order: 0x140
    // is fed as 40 01 00 00.
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    bytes(b, 4);
  }
  void list(const char* t, std::vector<uint32_t> v) {
    // Name and count go in even for an empty list. Leaving an empty list out of the expected
    // stream would therefore change the result.
    tag(t);
    word(uint32_t(v.size()));
    for (uint32_t x : v) word(x);
  }
};

}  // namespace

TEST(OverlayFingerprint, EmptyConfigurationStream) {
  GameConfig c;
  Fnv f;
  f.tag("corvael-overlay-config-v1");
  f.list("sprite_tag_funcs", {});
  f.list("mod_function_entry_funcs", {});
  for (const char* t : {"cull_bias", "cull_range", "cull_a1", "cull_screen_x", "cull_slti", "cull_slti_lower", "cull_bltz",
                        "cull_negsub", "cull_vxrange", "cull_depth", "cull_plane_nx", "cull_xclip_load",
                        "cull_nclip_keep", "cull_nclip_exact", "cull_branch_keep"})
    f.list(t, {});
  // A default GameConfig is not all empty: these two lists already hold values, and the expected
  // stream has to repeat them. Changing either default changes the fingerprint of every
  // configuration that relies on it.
  f.list("cull_w_imms", {0x140, 0x141});
  f.list("cull_h_imms", {0xE0, 0xF1});
  f.list("backdrop_x", {});
  f.list("backdrop_unsquash", {});
  f.tag("flags");
  for (int i = 0; i < 5; ++i) f.word(0);
  for (const char* t : {"signed_x_bounds", "cull_keep", "cull_angle"}) f.list(t, {});
  f.list("aspect_cone", {});
  for (int i = 0; i < 17; ++i) f.word(0);
  f.list("instruction_patches", {});
  f.tag("load_charge_batch");
  f.word(0);
  f.word(0);
  uint32_t fp = overlay_config_fingerprint(c);
  EXPECT_EQ(fp, f.h);
  // The shard cache folder carries it as eight lowercase hexadecimal digits.
  char name[64];
  std::snprintf(name, sizeof name, "cg%d_%08x_gc%08x_f%u", 3, 0xABCDu, fp, 1u);
  EXPECT_EQ(std::string(name), fmt::format("cg3_0000abcd_gc{:08x}_f1", fp));
}

TEST(OverlayFingerprint, OrderDuplicatesAndAddressViews) {
  GameConfig base;
  base.cull_bias = {3, 1, 2};
  base.cull_masked_reject = {{0x80010000u, 0x14800002u, 1}, {0x80010004u, 0x14800002u, 2}};
  base.instruction_patches = {{"a", 0x80020000u, 1, 2, ""}, {"b", 0x80020004u, 3, 4, "n"}};
  base.load_charge_batch_funcs = {5, 6};
  base.cull_keep = {{0x80030000u, 0x28410005u, 1}, {0x80030004u, 0x28410005u, 0}};
  const uint32_t fp = overlay_config_fingerprint(base);

  GameConfig c = base;
  // {3, 1, 2} and {2, 3, 1, 1} both reduce to the set {1, 2, 3}.
  c.cull_bias = {2, 3, 1, 1};  // order and repeats inside a word list do not count
  std::swap(c.cull_masked_reject[0], c.cull_masked_reject[1]);
  std::swap(c.instruction_patches[0], c.instruction_patches[1]);
  std::swap(c.cull_keep[0], c.cull_keep[1]);
  c.load_charge_batch_funcs = {6, 5};
  // After the swap above, index 0 is record "b", so its note goes from "n" to "other" while
  // address and words stay the same.
  c.instruction_patches[0].note = "other";  // id and note are not compile-relevant
  EXPECT_EQ(overlay_config_fingerprint(c), fp);

  c = base;
  c.load_charge_batch_funcs = {5, 6, 6};  // but a repeat in the batch list does
  EXPECT_NE(overlay_config_fingerprint(c), fp);

  c = base;
  // Masking with 0x1FFFFFFF gives 0x00010000 for both 0xA0010000 and the original 0x80010000;
  // likewise 0x80020000 and 0x00020000 are one patch address.
  c.cull_masked_reject[0].address = 0xA0010000u;  // physical address for masked rejects and patches
  c.instruction_patches[0].address = 0x00020000u;
  EXPECT_EQ(overlay_config_fingerprint(c), fp);
  c = base;
  c.cull_bias = {0x80000003u, 1, 2};  // the address as written everywhere else
  EXPECT_NE(overlay_config_fingerprint(c), fp);

  c = base;
  c.cull_bgez = {};  // empty and absent are the same
  EXPECT_EQ(overlay_config_fingerprint(c), fp);
  c.cull_bgez = {7};
  EXPECT_NE(overlay_config_fingerprint(c), fp);

  // The clip-edge width falls back to the first screen-width immediate.
  GameConfig w1 = base, w2 = base;
  w1.cull_clip_edge_x_load = w2.cull_clip_edge_x_load = {9};
  w2.clip_edge_width = 0x140;
  EXPECT_EQ(overlay_config_fingerprint(w1), overlay_config_fingerprint(w2));
  // 321 is 0x141, the second default width immediate. It still changes the hash, because an unset
  // width stands for the first one, 0x140, only.
  w2.clip_edge_width = 321;
  EXPECT_NE(overlay_config_fingerprint(w1), overlay_config_fingerprint(w2));
}

// ---------------------------------------------------------------------------------------------

class GameOptionsTest : public ::testing::Test {
 protected:
  // The options module gets a raw pointer into this vector, so ram must not be resized while a
  // test runs. 0x200000 bytes is 2 MB, all zero at the start.
  void SetUp() override {
    ram.assign(0x200000, 0);
    persistent_options_set_ram(ram.data(), static_cast<uint32_t>(ram.size()));
  }
  // Runs before the fixture's members are destroyed, so the global state drops its pointer while
  // ram still exists.
  void TearDown() override {
    persistent_options_set_ram(nullptr, 0);
    arm_persistent_options(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  }
  // Empty text writes nothing and leaves a file from an earlier call in place. One option is given
  // by its KSEG0 address and the other by its physical one, so lookups have to compare physical
  // addresses. The quote in the second name is there for the JSON test.
  void arm(const std::string& text, bool with_bounds = false) {
    if (!text.empty()) write_file(path(), text);
    static const uint32_t addrs[2] = {0x80010000u, 0x00010010u};
    static const int32_t sizes[2] = {1, 2};
    static const char* const names[2] = {"volume", "lang\"x"};
    static const int32_t mins[2] = {0, 0};
    static const int32_t maxs[2] = {10, 1000};
    // path() returns a temporary that dies at the end of this statement, so the path must be
    // copied during the call: write_persistent_options() needs it later and takes no argument.
    arm_persistent_options(path().c_str(), addrs, sizes, names, with_bounds ? mins : nullptr,
                           with_bounds ? maxs : nullptr, 2);
  }
  std::string path() { return dir.file("game.options"); }
  TempDir dir;
  std::vector<uint8_t> ram;
};

TEST_F(GameOptionsTest, LoadsValuesWithTheirBaseAndBounds) {
  arm("format_version=1\nvolume=0x10\nlang\"x=020\n");
  EXPECT_EQ(get_persistent_option(0x00010000u, 99), 16u);  // KUSEG view of the KSEG0 option
  EXPECT_EQ(get_persistent_option(0xA0010010u, 99), 16u);  // octal 020
  EXPECT_EQ(g_persistent_options.matched, 2);

  arm("volume = 3\n");  // blanks around '=' name another key
  // Arming again also dropped the 16 loaded above, so the caller's fallback comes back.
  EXPECT_EQ(get_persistent_option(0x80010000u, 99), 99u);

  // 11 is over the maximum of 10 and is refused alone; 5 lies within 0..1000 and still loads from
  // the same file.
  arm("volume=11\nlang\"x=5\n", true);
  EXPECT_EQ(g_persistent_options.rejected, 1);
  EXPECT_EQ(get_persistent_option(0x80010000u, 99), 99u);
  EXPECT_EQ(get_persistent_option(0x80010010u, 99), 5u);

  // The version line comes after the value, yet the 4 is not kept: a wrong version refuses the
  // whole file, whatever the line order.
  arm("volume=4\nformat_version=2\n");
  EXPECT_EQ(g_persistent_options.version_rejected, 1);
  EXPECT_EQ(get_persistent_option(0x80010000u, 99), 99u);
}

TEST_F(GameOptionsTest, ApplyPutsSavedValuesIntoRam) {
  arm("volume=7\nlang\"x=0x1234\n");
  EXPECT_EQ(apply_persistent_options(), 2);
  EXPECT_EQ(ram[0x10000], 7);
  // A two-byte option is stored low byte first: 0x1234 becomes 34 12.
  EXPECT_EQ(ram[0x10010], 0x34);
  EXPECT_EQ(ram[0x10011], 0x12);
}

TEST_F(GameOptionsTest, ExitWriterPublishesCurrentRamValues) {
  arm("");  // no file
  write_persistent_options();
  EXPECT_FALSE(std::filesystem::exists(path()));  // all zero and nothing loaded: no file

  ram[0x10000] = 9;
  // Low byte 0x02 and high byte 0x01 make 0x0102, written to the file as decimal 258.
  ram[0x10010] = 0x02;
  ram[0x10011] = 0x01;
  write_persistent_options();
  EXPECT_EQ(read_text(path()),
            "# Persistent game options (issue #5). Written by the runtime on exit.\nformat_version=1\nvolume=9\nlang\"x=258\n");

  // A refused newer file is still replaced by a version 1 file when values are non-zero.
  arm("format_version=2\nvolume=1\n");
  write_persistent_options();
  // The 9 is still in RAM from above and wins over the refused file's 1.
  EXPECT_NE(read_text(path()).find("format_version=1\nvolume=9\n"), std::string::npos);
}

TEST_F(GameOptionsTest, JsonReportEscapesNames) {
  arm("volume=3\n");
  char buf[3072];
  int n = persistent_options_json(buf, sizeof buf);
  std::string json(buf);
  EXPECT_EQ(n, static_cast<int>(json.size()));
  // rfind with position 0 can only match at the start, so this tests a prefix and leaves the path
  // that follows open.
  EXPECT_EQ(json.rfind("{\"count\":2,\"have_file\":1,\"fopen\":1,\"matched\":1,\"rejected\":0,\"version_rejected\":0,"
                       "\"format_version\":1,\"path\":\"",
                       0),
            0u);
  // Without bounds the limits are those of int32_t. "cur" is read from RAM and stays 0, because
  // the loaded 3 was never applied.
  EXPECT_NE(json.find("{\"name\":\"volume\",\"addr\":\"0x80010000\",\"size\":1,\"min\":-2147483648,\"max\":2147483647,"
                      "\"loaded\":3,\"valid\":1,\"cur\":0}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(",{\"name\":\"lang\\\"x\""), std::string::npos) << json;
  char small[10];
  // As with snprintf, the result is the full length even when the text is cut: a 10-byte buffer
  // holds 9 characters and the terminator.
  EXPECT_EQ(persistent_options_json(small, sizeof small), n);
  EXPECT_EQ(std::strlen(small), 9u);
}

TEST(GameOptionsFile, DeclarationRules) {
  TempDir d;
  // A missing file means no options and is not an error.
  EXPECT_TRUE(read_game_options(d.file("game_options.toml")).empty());
  // Gives the exception text, or an empty string when the file was accepted.
  auto error_of = [&](const std::string& text) {
    write_file(d.file("game_options.toml"), text);
    try {
      read_game_options(d.file("game_options.toml"));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(error_of("[[option]]\nname = \"v\"\naddr = \"80010000\"\nsize = 4\n"), "game_options [[option]] 'v' size must be 1 or 2: 4");
  EXPECT_EQ(error_of("[[option]]\nname = \"v\"\naddr = \"80010000\"\nsize = 1\nmin = 10\nmax = 5\n"),
            "game_options 'v' max (5) < min (10)");
  EXPECT_EQ(error_of("[[option]]\nname = \"v\"\naddr = \"8001zz\"\nsize = 1\n"),
            "config field 'game_options [[option]] 'v' addr': expected hex string, got '8001zz' (trailing characters after the "
            "number)");
  write_file(d.file("game_options.toml"),
             "[[option]]\nname = \"v\"\naddr = \"80010000\"\nsize = 2\nmin = 3\ninit_store_pc = \"80020000\"\n");
  std::vector<GameOption> opts = read_game_options(d.file("game_options.toml"));
  ASSERT_EQ(opts.size(), 1u);
  EXPECT_FALSE(opts[0].has_range);  // min without max counts for nothing
  EXPECT_EQ(opts[0].init_store_pc, 0x80020000u);
}

TEST(GameOptionsFile, FortyOptionsArmThirtyTwo) {
  std::vector<uint32_t> addrs(40);
  std::vector<int32_t> sizes(40, 1);
  std::vector<std::string> names(40);
  std::vector<const char*> cnames(40);
  // names already has its full size, so the strings never move and the c_str() pointers stay
  // valid.
  for (int i = 0; i < 40; ++i) {
    addrs[i] = 0x80010000u + i;
    names[i] = fmt::format("o{}", i);
    cnames[i] = names[i].c_str();
  }
  arm_persistent_options("/nonexistent/game.options", addrs.data(), sizes.data(), cnames.data(), nullptr, nullptr, 40);
  EXPECT_EQ(g_persistent_options.count, 32);
  EXPECT_EQ(g_persistent_options.fopen, 0);
  // No fixture cleans up here, so the table is emptied by hand before the local arrays go away.
  arm_persistent_options(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
}

// ---------------------------------------------------------------------------------------------

TEST(ModSites, ClampTableKeepsFirst256AndChecksTheWord) {
  std::vector<DrawDistanceClamp> clamps(300);
  // Addresses fall as i rises, so input order and address order differ. Records 0 to 255 are kept,
  // which cover 0x800104AC down to 0x800100B0; a loader that sorted before cutting would keep the
  // wrong end.
  for (int i = 0; i < 300; ++i) clamps[i] = {0x80010000u + 4u * (299 - i), 0x24840001u, 4, i};
  draw_distance_enable(true);
  EXPECT_EQ(load_draw_distance_sites(clamps.data(), 300), 256);
  EXPECT_TRUE(mod_sites_draw_distance_active());
  // Record 0 (address 0x80010000 + 4*299) was kept, record 299 (address 0x80010000) was not.
  ASSERT_NE(draw_distance_lookup(0x00010000u + 4u * 299, 0x24840001u), nullptr);
  EXPECT_EQ(draw_distance_lookup(0x80010000u + 4u * 299, 0x24840001u)->max, 0);
  EXPECT_EQ(draw_distance_lookup(0x80010000u, 0x24840001u), nullptr);
  EXPECT_EQ(draw_distance_lookup(0x80010000u + 4u * 299, 0x24850001u), nullptr);  // code was overwritten
  EXPECT_EQ(load_draw_distance_sites(nullptr, 0), 0);
  // The switch is still on here: an empty table alone makes the feature inactive.
  EXPECT_FALSE(mod_sites_draw_distance_active());
  draw_distance_enable(false);
}

TEST(ModSites, ImmediateLevelsAndNetplayLock) {
  // The first two sites share one physical address and differ in the instruction word, so a lookup
  // needs both to find its site.
  std::vector<ModImmediateSite> sites = {{0x80010000u, 0x24020001u, 3, {10, 20}},
                                         {0xA0010000u, 0x24030001u, 3, {30}},
                                         {0x80010004u, 0x24040001u, 64, {1}}};  // group 64 is dropped
  EXPECT_EQ(load_mod_immediate_sites(sites.data(), 3), 2);
  mod_levels_reset(false);
  EXPECT_EQ(mod_immediate_lookup(0x80010000u, 0x24020001u), 0x24020001u);  // level 0: unchanged
  EXPECT_TRUE(mod_level_set(3, 1));
  EXPECT_EQ(mod_immediate_lookup(0x80010000u, 0x24020001u), 0x24020001u);  // levels still closed
  mod_levels_open();
  mod_level_set(3, 2);
  EXPECT_TRUE(mod_sites_immediate_active());
  // Level 2 picks the second value, 20, which replaces the low 16 bits: 0x24020001 becomes
  // 0x24020014.
  EXPECT_EQ(mod_immediate_lookup(0x00010000u, 0x24020001u), 0x24020014u);
  EXPECT_EQ(mod_immediate_lookup(0x80010000u, 0x24030001u), 0x24030001u);  // level 2 beyond one value
  mod_level_set(3, 1);
  EXPECT_EQ(mod_immediate_lookup(0x80010000u, 0x24030001u), 0x2403001Eu);  // the matching word decides
  EXPECT_EQ(mod_level_get(3), 1);
  EXPECT_EQ(mod_level_get(64), 0);

  // With the lock on, level 0 is still accepted, but a level of 1 is refused and the stored level
  // stays 0.
  mod_levels_reset(true);
  mod_levels_open();
  mod_level_set(3, 0);
  EXPECT_TRUE(mod_levels_accepted());
  mod_level_set(3, 1);
  EXPECT_FALSE(mod_levels_accepted());
  EXPECT_EQ(mod_level_get(3), 0);
  // Levels and sites are global, so the lock is lifted and the table emptied for later tests.
  mod_levels_reset(false);
  load_mod_immediate_sites(nullptr, 0);
}
