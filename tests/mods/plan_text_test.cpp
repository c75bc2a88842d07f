// The content plan's canonical text and the patch value encoder.
#include <gtest/gtest.h>

#include <memory>

#include "mods/content_plan.h"
#include "mods/package_files.h"

namespace {

using namespace CorvaelV4;

// Builds the parts of a content plan by hand and checks the exact text written from them, then the
// helpers that work on single patches. The text is compared whole because its digest depends on
// every byte: a new separator, another line order or another hex case gives a different digest.
// The last test uses the process-wide resolver registry, so it clears it before and after. No
// manifest is read here.
ModFeature feature(const std::string& id, bool default_enabled, bool legacy = false) {
  ModFeature f;
  f.id = id;
  f.default_enabled = default_enabled;
  f.legacy = legacy;
  return f;
}
// The default is kept as text and the type is left as constructed, since these tests look at the
// written value only.
ModOption option(const std::string& feature, const std::string& id, const std::string& def) {
  ModOption o;
  o.feature = feature;
  o.id = id;
  o.default_value = def;
  return o;
}

TEST(ModPlanText, EmptyPlanIsTheDiscLineAndItsDigest) {
  const std::string text = write_plan_text({}, {}, {}, {}, {}, {}, {}, "");
  EXPECT_EQ(text, "source_disc=\n");
  // The line feed is part of the digested text, so leaving it out would change the digest.
  EXPECT_EQ(sha256_hex(text.data(), text.size()), "21030b12b8aebc0d759d56d37deff28f08b576762138d3cd6e28de73cd65c87b");
}

// One plan of every kind of line: two packages (one without a selection), a whole-range and a
// sparse patch, an overlay, a derived disc, a plug-in and a verified and a path resource.
TEST(ModPlanText, FixturePlanLineForLine) {
  ModPackage a;
  a.id = "alpha";
  a.version = "1.2.0-rc.1";
  // The three features cover the ways to a state: f is switched on against its default, g is
  // switched off against its default, and h has no selection and falls back to its default.
  a.features = {feature("f", false), feature("g", true), feature("h", false)};
  a.options = {option("f", "speed", "3"), option("g", "mode", "a"), option("f", "text", "x")};
  ModPackage b;
  b.id = "beta";
  b.version = "2.0.0";
  // beta gets no selection entry, so its lines come from the defaults. Its patch and derived disc
  // are still written, because the writer prints the lists it is given without filtering by
  // feature state.
  b.features = {feature("legacy", false, true)};
  b.options = {option("legacy", "lang", "en")};

  ModEffectiveSelection sel;
  sel["alpha"].features["f"].enabled = ModFeatureState::kOn;
  sel["alpha"].features["f"].values["text"] = "a:b=c";
  sel["alpha"].features["g"].enabled = ModFeatureState::kOff;
  // A disabled feature still writes its option values, so this "b" shows up in the text.
  sel["alpha"].features["g"].values["mode"] = "b";
  sel["alpha"].values["speed"] = "9";  // package-level values belong to the legacy feature only

  std::vector<ModPlanPatch> patches(2);
  // A whole-range patch prints its address in hex without a prefix, then guard and replacement as
  // "0001>abcd".
  patches[0] = {kModTargetMainExe, 0x80010000, {0x00, 0x01}, {0xAB, 0xCD}, {}, "alpha", "f"};
  // With owned writes the line takes the sparse form: the write of 9 at offset 1 becomes "1=09,",
  // with a comma after the write even when it is the last.
  patches[1] = {kModTargetDiscUser, 0, {1, 2, 3, 4}, {}, {{1, {9}}}, "beta", "legacy"};
  // The empty expected digest leaves its field in place, which gives the two colons in a row in
  // the text.
  std::vector<ModPlanOverlay> overlays = {
      {kModTargetDiscRaw, 0x1234567890, {1}, std::string(64, 'a'), "", "alpha", "g"}};
  // The size is written in decimal, and the patch path is left out of the line.
  std::vector<ModPlanDerivedDisc> discs = {
      {"vcdiff", "/pkg/p.vcdiff", std::string(64, 'b'), 737280000, std::string(64, 'c'), "beta"}};
  std::vector<ModPlanPlugin> plugins = {{"widescreen", "alpha", "f", true, false, false}};
  // The verified file is written by kind, size and digest, so its path has no part in the text.
  // The folder has neither data nor digest and is written by its path instead.
  std::vector<ModPlanResource> resources = {
      {"alpha", "f", "donor", "/home/u/donor.bin", "file", std::string(64, 'd'),
       std::make_shared<const std::vector<uint8_t>>(5000)},
      {"alpha", "h", "tex", "/home/u/pack", "folder", "", nullptr}};

  const std::string text = write_plan_text({&a, &b}, sel, patches, overlays, discs, plugins, resources, "dd");
  EXPECT_EQ(text,
            "source_disc=dd\n"
            "alpha@1.2.0-rc.1\n"
            "feature:f=enabled\n"
            "feature:f:speed=3\n"
            "feature:f:text=a:b=c\n"
            "feature:g=disabled\n"
            "feature:g:mode=b\n"
            "feature:h=disabled\n"
            "beta@2.0.0\n"
            "feature:legacy=disabled\n"
            "feature:legacy:lang=en\n"
            "main_exe@80010000:0001>abcd:alpha:f\n"
            "sparse_disc_user@0:guard=01020304:owned=1=09,:beta:legacy\n"
            "disc_raw_overlay@1234567890:" + std::string(64, 'a') + "::alpha:g\n"
            "derived_disc:vcdiff:" + std::string(64, 'b') + ":737280000:" + std::string(64, 'c') + ":beta\n"
            "plugin:widescreen:alpha:f\n"
            "resource:alpha:f:donor=file:5000:" + std::string(64, 'd') + "\n"
            "resource:alpha:h:tex=/home/u/pack\n");
}

TEST(ModPlanText, PatchLocationNamesOneByte) {
  EXPECT_EQ(patch_location_text(kModTargetMainExe, 0), "main_exe:0x0-0x1");
  EXPECT_EQ(patch_location_text(kModTargetDiscRaw, 0xFF), "disc_raw:0xff-0x100");
  // An unknown target number is named like the user-data disc, and the end, one past the address,
  // is counted in 64 bits.
  EXPECT_EQ(patch_location_text(7, 0x1FFFFFFFF), "disc_user:0x1ffffffff-0x200000000");
}

// A value must fit the unsigned width, so -1 and 256 are refused for one byte. The MIPS pair is
// refused here because its immediates have to go into existing instructions. An unknown encoding
// accepts just the value 0 and yields no bytes.
TEST(ModPatchValue, Encodings) {
  struct Case {
    int32_t encoding;
    int64_t value;
    bool ok;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {kModEncodingU8, 255, true, {0xFF}},
      {kModEncodingU8, 256, false, {}},
      {kModEncodingU16le, 1, true, {0x01, 0x00}},
      {kModEncodingU16le, 65536, false, {}},
      {kModEncodingU32le, 0, true, {0, 0, 0, 0}},
      {kModEncodingU32le, 0xFFFFFFFF, true, {0xFF, 0xFF, 0xFF, 0xFF}},
      {kModEncodingU32le, 0x100000000, false, {}},
      {kModEncodingU8, -1, false, {}},
      {kModEncodingU32le, INT64_MIN, false, {}},
      {kModEncodingMipsLuiOri, 1, false, {}},
      {kModEncodingMipsLuiOri, 0, false, {}},
      {9, 0, true, {}},
      {9, 1, false, {}},
  };
  for (const Case& c : cases) {
    // Starts with a stray byte, so an encoder that appended instead of replacing would fail the
    // comparison.
    std::vector<uint8_t> out{0x55};
    EXPECT_EQ(encode_patch_value(c.encoding, c.value, out), c.ok) << c.encoding << " " << c.value;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.encoding << " " << c.value;
    }
  }
}

TEST(ModPatchChecks, OverlapAndFirstMismatchFollowTheWrittenBytes) {
  // Sparse writes at 0x101 and 0x104..0x105 of a guard at 0x100.
  const ModPlanPatch p{kModTargetMainExe, 0x100, {0, 0, 0, 0, 0, 0}, {}, {{1, {7}}, {4, {8, 9}}}, "p", "f"};
  bool flag = false;
  // 0x102..0x103 lies inside the guard but between the two writes, so it does not count as an
  // overlap.
  writes_overlap_range(p, 0x102, 2, flag);
  EXPECT_FALSE(flag);
  // 0x105..0x10e touches the last written byte.
  writes_overlap_range(p, 0x105, 10, flag);
  EXPECT_TRUE(flag);
  writes_overlap_range(p, 0x0, 1, flag);
  EXPECT_TRUE(flag) << "a set flag stays set";

  const uint8_t guard[6] = {0, 0, 0, 0, 0, 0};
  // Holds the written values at offsets 1, 4 and 5 and the guard elsewhere; `differ` departs from
  // it at offset 5, which is address 0x105.
  const uint8_t same[6] = {0, 7, 0, 0, 8, 9};
  const uint8_t differ[6] = {0, 7, 0, 0, 8, 1};
  bool found = false;
  uint64_t at = 0;
  first_write_mismatch(p, 0x100, 6, guard, same, found, at);
  EXPECT_FALSE(found);
  first_write_mismatch(p, 0x100, 6, guard, differ, found, at);
  ASSERT_TRUE(found);
  EXPECT_EQ(at, 0x105u);
  // On its own this call would stop at 0x101, where the guard has 0 and the patch writes 7. The
  // flag from the call before keeps the earlier address.
  first_write_mismatch(p, 0x100, 6, guard, guard, found, at);
  EXPECT_EQ(at, 0x105u) << "once found nothing changes";
}

TEST(ModResolverRegistry, FirstWinsAndRefusesBadEntries) {
  // Entries left by other code in this process would upset the count below.
  clear_builtin_resolvers();
  const BuiltinResolverFn fn = [](const ModPackage&, const ModSelection&, const ResolveContext&,
                                  std::vector<ModPlanPatch>&, std::vector<std::string>&) { return true; };
  EXPECT_TRUE(register_builtin_resolver("one", fn));
  EXPECT_FALSE(register_builtin_resolver("one", fn));
  EXPECT_FALSE(register_builtin_resolver("Bad Id", fn));
  EXPECT_FALSE(register_builtin_resolver("two", BuiltinResolverFn()));
  // A count of one shows that the refused calls left no entry behind.
  EXPECT_EQ(builtin_resolver_registry().size(), 1u);
  clear_builtin_resolvers();
  EXPECT_TRUE(builtin_resolver_registry().empty());
}

}  // namespace
