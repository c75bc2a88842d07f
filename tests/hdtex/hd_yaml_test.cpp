// The config.yaml pack layout on real folders: the root rules, the replacements walk, option
// values, aliases and every warning the loader gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "hd_images.h"
#include "hdtex/yaml_pack.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Two valid names that differ in one digit, so they must end up as separate keys in the pack's
// names map.
const std::string kName = "texupload-C16-0000000000000001-16x16-0-0-16x16";
const std::string kOther = "texupload-C16-0000000000000002-16x16-0-0-16x16";

// Runs one load and owns its result. The error text is copied out, so a test can check a failed
// load, where p stays null and the destructor passes that null on.
struct Pack {
  ConfigYamlPack* p = nullptr;
  int result = 0;
  std::string err;
  explicit Pack(const std::string& root) {
    // Starts as an empty string, so err is well defined even when the loader reports nothing.
    char buf[256] = "";
    result = hd_load_yaml_pack(root.c_str(), &p, buf, sizeof buf);
    err = buf;
  }
  ~Pack() { hd_yaml_pack_destroy(p); }
};

// A pack root holding the one image kName and the given config.yaml.
struct Root {
  // Tests declare Root before Pack, so the pack is destroyed first and its folder still exists
  // while it is in use.
  corvael_test::TempDir dir;
  explicit Root(const std::string& yaml) {
    hdtest::put(dir.file("replacements/" + kName + ".png"), hdtest::png(2, 2));
    corvael_test::write_file(dir.file("config.yaml"), yaml);
  }
};

// The table pairs a config text with its exact warnings and the resulting values. An entry limit
// of 100000 comes back as 4096, while a refused value leaves the option at its default: the five
// bad widths (quoted text with a hash, a plus sign, hex, 65536 and an empty value) give five
// warnings and leave 16.
TEST(YamlPack, Options) {
  struct Case {
    const char* yaml;
    // The whole warning text, joined with "; " in the order of the config lines; empty means the
    // load must be silent.
    const char* warnings;
    void (*check)(const ConfigYamlPack&);
  } cases[] = {
      {"MaxHashCacheEntries: 100000\n", "", [](const ConfigYamlPack& p) { EXPECT_EQ(p.max_hash_cache_entries, 4096u); }},
      {"MaxReplacementCacheVRAMUsage: 500\n", "",
       [](const ConfigYamlPack& p) { EXPECT_EQ(p.worker.budget, 67108864u); }},
      {"MaxReplacementCacheVRAMUsage: 0\nMaxHashCacheVRAMUsageMB: 3\n", "",
       [](const ConfigYamlPack& p) {
         // Zero is kept as a real limit and not replaced by a default.
         EXPECT_EQ(p.worker.budget, 0u);
         // The option is in megabytes and the field in bytes: 3 << 20 is 3,145,728.
         EXPECT_EQ(p.max_hash_cache_vram_bytes, 3u << 20);
       }},
      {"DumpC16Textures: Yes\nReducePaletteRange: off\n", "",
       [](const ConfigYamlPack& p) {
         EXPECT_EQ(p.options.dump_c16_textures, 1);
         EXPECT_EQ(p.options.reduce_palette_range, 0);
       }},
      {"DumpC16Textures: y\n", "invalid config.yaml boolean: DumpC16Textures",
       [](const ConfigYamlPack& p) { EXPECT_EQ(p.options.dump_c16_textures, 0); }},
      {"DumpTextureWidthThreshold: 32 # wide\n", "",
       [](const ConfigYamlPack& p) { EXPECT_EQ(p.options.dump_texture_width_threshold, 32); }},
      {"DumpTextureWidthThreshold: '32 # wide'\nDumpTextureWidthThreshold: +32\nDumpTextureWidthThreshold: 0x20\n"
       "DumpTextureWidthThreshold: 65536\nDumpTextureWidthThreshold: # none\n",
       "invalid config.yaml integer: DumpTextureWidthThreshold; invalid config.yaml integer: "
       "DumpTextureWidthThreshold; invalid config.yaml integer: DumpTextureWidthThreshold; invalid config.yaml "
       "integer: DumpTextureWidthThreshold; invalid config.yaml integer: DumpTextureWidthThreshold",
       [](const ConfigYamlPack& p) { EXPECT_EQ(p.options.dump_texture_width_threshold, 16); }},
      {"MaxHashCacheEntries: -1\nFancy: 1\n  DumpC16Textures: true\nno colon here\n",
       "invalid config.yaml cache limit: MaxHashCacheEntries; unsupported config.yaml option: Fancy; unsupported "
       "nested config.yaml option: DumpC16Textures; unsupported config.yaml syntax",
       [](const ConfigYamlPack& p) { EXPECT_EQ(p.options.dump_c16_textures, 0); }},
      {"\"DumpTexturePages\": \"true\"\r\n# comment: x\n\n", "",
       [](const ConfigYamlPack& p) { EXPECT_EQ(p.options.dump_texture_pages, 1); }},
  };
  for (const Case& c : cases) {
    Root r(c.yaml);
    Pack p(r.dir.path());
    // Must be an ASSERT, because the checks below dereference p.p.
    ASSERT_EQ(p.result, 1) << p.err;
    EXPECT_EQ(p.p->warnings, c.warnings) << c.yaml;
    c.check(*p.p);
  }
}

// Alias lines are read until an unindented key. Numbers 3 to 5 fail on their path and 6 on a
// missing target. Number 7 takes its value from the deeper-indented next line, but 8 is refused
// because its next line is not indented further. DumpTexturePages then ends the block, so number 9
// counts as a nested option.
TEST(YamlPack, Aliases) {
  Root r("Aliases:\n"
         "  # a comment does not end the block\n"
         "\n"
         "  " + kOther + ": sub/a.png\n"
         "  " + kName + ": sub/a.png\n"
         "  texupload-C16-0000000000000003-16x16-0-0-16x16.png: ../a.png\n"
         "  texupload-C16-0000000000000004-16x16-0-0-16x16: /abs/a.png\n"
         "  texupload-C16-0000000000000005-16x16-0-0-16x16: a.bmp\n"
         "  texupload-C16-0000000000000006-16x16-0-0-16x16: gone.png\n"
         "  not-a-name: sub/a.png\n"
         "  texupload-C16-0000000000000007-16x16-0-0-16x16: |\n"
         "      sub/a.png\n"
         "  texupload-C16-0000000000000008-16x16-0-0-16x16: >-\n"
         "  sub/a.png\n"
         "DumpTexturePages: maybe\n"
         "  texupload-C16-0000000000000009-16x16-0-0-16x16: sub/a.png\n");
  // Must exist before the Pack below is built, since loading checks alias targets. The walk meets
  // this file too, but its name adds neither an entry nor a warning.
  hdtest::put(r.dir.file("replacements/sub/a.png"), hdtest::png(2, 2));
  Pack p(r.dir.path());
  ASSERT_EQ(p.result, 1) << p.err;
  EXPECT_EQ(p.p->warnings,
            "unsupported alias path; unsupported alias path; unsupported alias path; alias target missing; invalid alias "
            "key; unsupported alias block; invalid config.yaml boolean: DumpTexturePages; unsupported nested "
            "config.yaml option: texupload-C16-0000000000000009-16x16-0-0-16x16");
  ASSERT_EQ(p.p->entries.size(), 3u);  // the file, the alias kOther and the block alias 7
  EXPECT_EQ(p.p->entries[p.p->names.at(kName)].path, r.dir.file("replacements/" + kName + ".png"));  // the file wins
  EXPECT_EQ(p.p->entries[p.p->names.at(kOther)].path, r.dir.file("replacements/sub/a.png"));
  EXPECT_EQ(p.p->names.count("texupload-C16-0000000000000007-16x16-0-0-16x16"), 1u);
  // The kName alias that lost to the file is not counted as an ambiguity.
  EXPECT_EQ(p.p->ambiguous_count, 0u);
}

TEST(YamlPack, RootsWalkAndLimits) {
  corvael_test::TempDir t;
  {
    Pack p(t.file("nowhere"));  // a root that does not exist: an empty pack, no warnings
    ASSERT_EQ(p.result, 1) << p.err;
    EXPECT_TRUE(p.p->entries.empty());
    EXPECT_EQ(p.p->warnings, "");
    EXPECT_EQ(p.p->options.dump_texture_width_threshold, 16);
  }
  corvael_test::write_file(t.file("plain"), "x");
  {
    Pack p(t.file("plain"));
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.p, nullptr);
    EXPECT_EQ(p.err, "texture pack root is not a directory");
  }
  {
    Pack p("");
    EXPECT_EQ(p.err, "texture pack root is unset");
  }
  // A root named Replacements (any case): its parent is the pack root.
  hdtest::put(t.file("pk/RePlacements/" + kName + ".PNG"), hdtest::png(2, 2));
  // An image name with an unsupported extension warns, while the notes.txt below is passed over
  // silently.
  hdtest::put(t.file("pk/RePlacements/" + kOther + ".bmp"), hdtest::png(2, 2));
  hdtest::put(t.file("pk/RePlacements/notes.txt"), {'x'});
  hdtest::put(t.file("pk/RePlacements/vram-write-1.png"), hdtest::png(2, 2));
  hdtest::put(t.file("pk/RePlacements/x/" + kName + ".webp"), hdtest::png(2, 2));  // same name text: ambiguous
  std::string deep = t.file("pk/RePlacements");
  // Leaves deep sixteen folders below RePlacements; the BB file goes one folder further down.
  for (int i = 0; i < 16; ++i) deep += "/d";
  hdtest::put(deep + "/texupload-C16-00000000000000AA-16x16-0-0-16x16.png", hdtest::png(2, 2));
  hdtest::put(deep + "/d/texupload-C16-00000000000000BB-16x16-0-0-16x16.png", hdtest::png(2, 2));
  // Written beside RePlacements, not inside it, so the option taking effect shows that the parent
  // became the root.
  corvael_test::write_file(t.file("pk/config.yaml"), "DumpC16Textures: true\n");
  {
    Pack p(t.file("pk/RePlacements"));
    ASSERT_EQ(p.result, 1) << p.err;
    EXPECT_EQ(p.p->root, t.file("pk"));
    EXPECT_EQ(p.p->dumps_dir, t.file("pk/dumps"));
    EXPECT_EQ(p.p->options.dump_c16_textures, 1);
    // The file at depth 16 and the folder at depth 16 each warn; the folder is not entered.
    EXPECT_EQ(p.p->names.count("texupload-C16-00000000000000AA-16x16-0-0-16x16"), 1u);
    // BB lies inside the folder that is not entered, whereas AA is still loaded despite its
    // warning.
    EXPECT_EQ(p.p->names.count("texupload-C16-00000000000000BB-16x16-0-0-16x16"), 0u);
    EXPECT_EQ(p.p->warnings,
              "unsupported replacement image format; replacement nesting exceeds 16 levels; replacement nesting exceeds "
              "16 levels; invalid or unsupported replacement filename");  // the walk's warnings, then the names'
    // These are kName and AA. The .webp duplicate raises ambiguous_count but adds no entry, and
    // the .PNG nearer the root keeps the name.
    EXPECT_EQ(p.p->entries.size(), 2u);
    EXPECT_EQ(p.p->ambiguous_count, 1u);
    EXPECT_EQ(p.p->entries[p.p->names.at(kName)].path, t.file("pk/RePlacements/" + kName + ".PNG"));
  }
  // "replacements" that is a file: no images and no warning; a config.yaml over 1 MiB is not read.
  fs::create_directories(t.file("pf"));
  corvael_test::write_file(t.file("pf/replacements"), "x");
  // The text before the filler is 23 bytes, so filler and prefix make exactly 1,048,576 and the
  // final line feed goes one byte over. The valid option on the first line must then have no
  // effect.
  corvael_test::write_file(t.file("pf/config.yaml"), "DumpC16Textures: true\n#" + std::string(1048576 - 23, 'x') + "\n");
  {
    Pack p(t.file("pf"));
    ASSERT_EQ(p.result, 1) << p.err;
    EXPECT_EQ(p.p->warnings, "config.yaml exceeds 1 MiB");
    EXPECT_EQ(p.p->options.dump_c16_textures, 0);
  }
  corvael_test::write_file(t.file("pf/config.yaml"), "#" + std::string(5000, 'x') + "\nDumpC16Textures: " +
                                                          std::string(4090, ' ') + "true\nDumpTexturePages: true");
  {
    Pack p(t.file("pf"));
    ASSERT_EQ(p.result, 1) << p.err;
    EXPECT_EQ(p.p->warnings, "oversized config.yaml line");
    // Also shows that an oversized line does not stop the reading of later lines.
    EXPECT_EQ(p.p->options.dump_texture_pages, 1);  // a last line without a line feed is read
  }
}

TEST(YamlPack, WarningTextStopsGrowingButCountGoesOn) {
  ConfigYamlPack* p = hd_yaml_pack_create();
  // Each message has 30 characters plus 2 for the separator. After 64 the text is 2,046 long and
  // the 65th brings it to 2,078, inside the window checked below; a 66th would reach 2,110 and
  // fail.
  for (int i = 0; i < 200; ++i) hd_pack_warn(p, "unsupported config.yaml syntax");
  EXPECT_EQ(p->warning_count, 200u);
  EXPECT_GE(p->warnings.size(), 2048u);
  EXPECT_LT(p->warnings.size(), 2048u + 40);
  // This pack was created directly, without the Pack wrapper, so it has to be destroyed by hand.
  hd_yaml_pack_destroy(p);
  // Outer spaces and the quote pair are removed, but a hash inside quotes is text.
  EXPECT_EQ(hd_yaml_scalar("  \"a # b\"  "), "a # b");
  // A hash starts a comment after a space, not in the middle of a word.
  EXPECT_EQ(hd_yaml_scalar("a#b # c"), "a#b");
  // A lone quote has no partner, so it is kept as it is.
  EXPECT_EQ(hd_yaml_scalar("'"), "'");
  uint16_t w, h;
  // Leading zeros are accepted and the number is still decimal.
  EXPECT_TRUE(hd_parse_size("16x0016", &w, &h));
  // Splits at the x into a width of 0 and a height of 16, and a zero size is refused.
  EXPECT_FALSE(hd_parse_size("0x16", &w, &h));
  EXPECT_FALSE(hd_parse_size("16", &w, &h));
  uint32_t v;
  EXPECT_TRUE(hd_parse_u32("4294967295", &v));
  // One more than the largest 32-bit value must be refused, not wrapped to 0.
  EXPECT_FALSE(hd_parse_u32("4294967296", &v));
}

}  // namespace
