// The manifest reader: package keys, targets, dependencies, conflicts, features, options,
// conditions, and the guard in front of the TOML library.
#include "manifest_fixture.h"

using namespace CorvaelV4;
using namespace mods_test;

// With no [[feature]] table in the manifest, the reader is expected to build one feature itself,
// flagged legacy. It takes the package's name, author, description and channel, while id "legacy"
// and group "General" come from the reader.
TEST(Manifest, LegacyPackageGetsOneFeature) {
  ManifestDir dir;
  // The extra keys sit between head() and kTarget because TOML assigns every key after a
  // [[target]] header to that table. Placed after kTarget, author and channel would belong to the
  // target instead of the package.
  const Read r = dir.read(head(1) + "author = \"Ann\"\ndescription = \"About\"\nchannel = \"experimental\"\n" + kTarget);
  // ASSERT rather than EXPECT: it ends the test here with the reader's message, so the checks
  // below don't run on a package that failed to load.
  ASSERT_TRUE(r.ok) << r.error;
  const ModPackage& p = r.pkg;
  EXPECT_EQ(p.format_version, 1u);
  EXPECT_EQ(p.id, "demo");
  EXPECT_EQ(p.resolver, "declarative");
  EXPECT_EQ(p.save_compatibility, "shared");
  // The package directory is taken from where the manifest lies, not from any key inside it.
  EXPECT_EQ(p.directory, std::filesystem::path(dir.path()).parent_path());
  ASSERT_EQ(p.targets.size(), 1u);
  EXPECT_EQ(p.targets[0].game_id, "tollivant");
  // No checksum was given for the target, and that reads as an empty string, not as an error.
  EXPECT_TRUE(p.targets[0].disc_sha256.empty());
  ASSERT_EQ(p.features.size(), 1u);
  const ModFeature& f = p.features[0];
  EXPECT_EQ(f.id, "legacy");
  EXPECT_EQ(f.name, "Demo");
  EXPECT_EQ(f.author, "Ann");
  EXPECT_EQ(f.description, "About");
  EXPECT_EQ(f.group, "General");
  EXPECT_EQ(f.channel, kModChannelExperimental);
  EXPECT_TRUE(f.legacy);
  EXPECT_FALSE(f.default_enabled);
}

// One large manifest covers both the values that are read and the defaults filled in for omitted
// keys. The id "on" is used in both features, a boolean in f and a choice in g, so the disabled_by
// of "lit" is accepted only if it is looked up within its own feature.
TEST(Manifest, FeatureStyleRecord) {
  ManifestDir dir;
  // Order matters in this text: source_url and conflicts must precede the first table header, and
  // each key belongs to the latest [[...]] header above it. The integer option runs from -10 in
  // steps of 3, so its default 8 is valid: 8 - (-10) = 18, which is 6 steps.
  const Read r = dir.read(head(6) +
                          "source_url = \"https://example.org/demo\"\nconflicts = [\"other\", \"x.y\"]\n"
                          "[[author_link]]\nname = \"Site\"\nurl = \"http://example.org\"\n" +
                          kTarget +
                          "[[dependency]]\nid = \"base\"\n[[dependency]]\nid = \"lib\"\nversion = \"^1.2.0\"\n"
                          "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\nhidden = \"yes\"\n"
                          "channel = \"developer\"\n"
                          "[[feature]]\nid = \"g\"\nname = \"G\"\ngroup = \"Extras\"\n"
                          "[[option]]\nfeature = \"f\"\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\ndefault = true\n"
                          "[[option]]\nfeature = \"f\"\nid = \"lit\"\nlabel = \"Lit\"\ntype = \"boolean\"\n"
                          "default = \"true\"\ndisabled_by = \"on\"\n"
                          "[[option]]\nfeature = \"g\"\nid = \"on\"\nlabel = \"Speed\"\ntype = \"choice\"\n"
                          "default = \"slow\"\n"
                          "choice = [{value = \"fast\", label = \"Fast\"}, {value = \"slow\", label = \"Slow\"}]\n" +
                          int_option("n", -10, 10, 8, 3, "g"));
  ASSERT_TRUE(r.ok) << r.error;
  const ModPackage& p = r.pkg;
  // The manifest gives a source_url but no source_name, so this is the fallback label.
  EXPECT_EQ(p.source_name, "Project page");
  ASSERT_EQ(p.author_links.size(), 1u);
  EXPECT_EQ(p.author_links[0].url, "http://example.org");
  EXPECT_EQ(p.conflicts, (std::vector<std::string>{"other", "x.y"}));
  ASSERT_EQ(p.dependencies.size(), 2u);
  // A dependency without a version key gets "*"; the second one keeps its own range text
  // unchanged.
  EXPECT_EQ(p.dependencies[0].version, "*");
  EXPECT_EQ(p.dependencies[1].version, "^1.2.0");
  ASSERT_EQ(p.features.size(), 2u);
  EXPECT_TRUE(p.features[0].default_enabled);
  EXPECT_FALSE(p.features[0].hidden);  // lenient: a string is not a boolean
  EXPECT_EQ(p.features[0].channel, kModChannelDeveloper);
  // Feature g names no channel and falls back to stable, unaffected by the developer channel of f.
  EXPECT_EQ(p.features[1].channel, kModChannelStable);
  EXPECT_EQ(p.features[1].group, "Extras");
  EXPECT_FALSE(p.features[1].legacy);
  ASSERT_EQ(p.options.size(), 4u);
  EXPECT_EQ(p.options[0].default_value, "false");  // a TOML true is not the string "true"
  EXPECT_EQ(p.options[1].default_value, "true");
  // Options stay in file order across features, so index 2 is the "on" of feature g, not the
  // boolean "on" of f at index 0.
  EXPECT_EQ(p.options[2].type, kModOptionChoice);
  ASSERT_EQ(p.options[2].choices.size(), 2u);
  EXPECT_EQ(p.options[2].choices[1].label, "Slow");
  // Defaults are kept as text whatever the option type, so the TOML integer 8 comes back as "8",
  // while min and step remain numbers.
  EXPECT_EQ(p.options[3].default_value, "8");
  EXPECT_EQ(p.options[3].min, -10);
  EXPECT_EQ(p.options[3].step, 3);
  // Ties the reader to option_accepts_value: a default that the reader lets through or fills in
  // must also pass the check used for option values.
  for (const ModOption& o : p.options) EXPECT_TRUE(option_accepts_value(o, o.default_value)) << o.id;
}

// Rows mostly break one rule each and compare the exact message, so a manifest refused for a
// different reason fails its row. "*" marks rows where the TOML library words the error, such as a
// missing or wrongly typed required key.
TEST(Manifest, PackageRules) {
  ManifestDir dir;
  // A std::string copy of kTarget lets a row start with a plain literal and append it; two C
  // strings can't be joined with +.
  const std::string T = kTarget;
  // The required keys without format_version, for rows that leave it out or write a number that
  // head() can't take as an int.
  const std::string keys = "id = \"demo\"\nversion = \"1.0.0\"\nname = \"Demo\"\n";
  // Formats 1 and 10 are the accepted ends, 0 and 11 the refused neighbours. 4294967297 is 2^32 +
  // 1, which would become the valid version 1 if it were cut to 32 bits before the range check.
  // The row with both format 11 and channel "beta" fixes the order of checks: the channel message
  // wins. A prepare that isn't a string counts as absent, so it passes even at format 8.
  run_cases(dir, {
      {"minimal legacy", head(1) + T, ""},
      {"format 10", head(10) + T, ""},
      {"missing format_version", keys + T, "*"},
      {"missing id", "format_version = 1\nversion = \"1.0.0\"\nname = \"x\"\n" + T, "*"},
      {"missing version", "format_version = 1\nid = \"a\"\nname = \"x\"\n" + T, "*"},
      {"missing name", "format_version = 1\nid = \"a\"\nversion = \"1.0.0\"\n" + T, "*"},
      {"id of wrong type", "format_version = 1\nid = 5\nversion = \"1.0.0\"\nname = \"x\"\n" + T, "*"},
      {"syntax error", "format_version = = 1\n", "*"},
      {"format 0", head(0) + T, "unsupported format_version"},
      {"format 11", head(11) + T, "unsupported format_version"},
      {"format wrapping into 32 bits", "format_version = 4294967297\n" + keys + T, "unsupported format_version"},
      {"bad id", head(1, "Demo") + T, "invalid package id"},
      {"bad version", "format_version = 1\nid = \"a\"\nversion = \"1.2\"\nname = \"x\"\n" + T, "invalid semantic version"},
      {"traversing label", "format_version = 1\nid = \"a\"\nversion = \"1.0.0-x/../../y\"\nname = \"x\"\n" + T,
       "invalid semantic version"},
      {"empty name", "format_version = 1\nid = \"a\"\nversion = \"1.0.0\"\nname = \"\"\n" + T, "package name is empty"},
      {"builtin resolver", head(1) + "resolver = \"builtin:anything\"\n" + T, ""},
      {"bad resolver", head(1) + "resolver = \"script\"\n" + T, "resolver must be declarative or builtin:<id>"},
      {"bad save_compatibility", head(1) + "save_compatibility = \"mixed\"\n" + T,
       "save_compatibility must be shared or isolated"},
      {"bad channel", head(1) + "channel = \"Stable\"\n" + T, "channel must be stable, experimental or developer"},
      {"channel checked before format", head(11) + "channel = \"beta\"\n" + T,
       "channel must be stable, experimental or developer"},
      {"source ftp", head(1) + "source_url = \"ftp://x\"\n" + T, "source URL must use http or https"},
      {"source upper case", head(1) + "source_url = \"HTTPS://x\"\n" + T, "source URL must use http or https"},
      {"author link empty url", head(1) + "[[author_link]]\nname = \"a\"\nurl = \"\"\n" + T,
       "author link URL must use http or https"},
      {"author link duplicate", head(1) + "author_link = [{name = \"a\", url = \"https://a\"}, {name = \"a\", url = \"https://b\"}]\n" + T,
       "empty or duplicate author link name"},
      {"author link empty name", head(1) + "author_link = [{name = \"\", url = \"https://a\"}]\n" + T,
       "empty or duplicate author link name"},
      {"prepare below 9", head(8) + "prepare = \"maker\"\n" + T,
       "media preparation requires format_version 9 and a valid provider id"},
      {"prepare bad id", head(9) + "prepare = \"Maker\"\n" + T,
       "media preparation requires format_version 9 and a valid provider id"},
      {"prepare not a string", head(8) + "prepare = 5\n" + T, ""},
      {"no target", head(1), "package has no [[target]] entries"},
      {"empty target array", head(1) + "target = []\n", "package has no [[target]] entries"},
      {"empty game_id", head(1) + "[[target]]\ngame_id = \"\"\n", "target game_id is empty"},
      {"target not a table", head(1) + "target = [1]\n", "*"},
      {"bad dependency", head(1) + T + "[[dependency]]\nid = \"B\"\n", "invalid dependency id"},
      {"bad conflict", head(1) + "conflicts = [\"ok\", \"no way\"]\n" + T, "invalid conflict id"},
      {"conflicts of numbers", head(1) + "conflicts = [1]\n" + T, "*"},
  });
}

TEST(Manifest, FeatureAndOptionRules) {
  ManifestDir dir;
  // Ends inside the open [[option]] table, so a row can append default or disabled_by to it
  // directly. Anything meant for another table has to come before it or bring its own header.
  const std::string bool_opt = "[[option]]\nfeature = \"f\"\nid = \"b\"\nlabel = \"B\"\ntype = \"boolean\"\n";
  // Option ids need to be unique per feature, not per package. An integer default has to lie on a
  // step counted from min: with 0..10 and step 3, 9 passes and 10 fails although it equals max.
  // For the whole 64-bit span, max - min is 2^64 - 1, which doesn't fit in int64_t and is odd, so
  // step 2 can't reach the default.
  run_cases(dir, {
      {"empty feature array", head(1) + "feature = []\n" + kTarget, "package has no [[feature]] entries"},
      {"feature not an array", head(1) + "feature = \"f\"\n" + kTarget, "*"},
      {"duplicate feature", featured(1, "[[feature]]\nid = \"f\"\nname = \"again\"\n"), "invalid or duplicate feature id"},
      {"bad feature id", featured(1, "[[feature]]\nid = \".x\"\nname = \"X\"\n"), "invalid or duplicate feature id"},
      {"empty feature name", featured(1, "[[feature]]\nid = \"x\"\nname = \"\"\n"), "feature name is empty"},
      {"feature channel below 6", featured(5, "[[feature]]\nid = \"x\"\nname = \"X\"\nchannel = \"stable\"\n"),
       "per-feature channel requires format_version 6"},
      {"bad feature channel", featured(6, "[[feature]]\nid = \"x\"\nname = \"X\"\nchannel = \"dev\"\n"),
       "channel must be stable, experimental or developer"},
      {"option of unknown feature", featured(1, int_option("n", 0, 1, 0, 1, "zz")), "option references unknown feature"},
      {"same option id in two features", featured(1, int_option("n", 0, 1, 0) + int_option("n", 0, 1, 0, 1, "g")), ""},
      {"same option id in one feature", featured(1, int_option("n", 0, 1, 0) + int_option("n", 0, 1, 0)),
       "invalid or duplicate option id"},
      {"legacy option ignores feature", legacy(1, int_option("n", 0, 1, 0, 1, "anything")), ""},
      {"unknown type", featured(1, "[[option]]\nfeature = \"f\"\nid = \"x\"\nlabel = \"X\"\ntype = \"float\"\n"),
       "unknown option type"},
      {"boolean default text", featured(1, bool_opt + "default = \"yes\"\n"), "boolean default must be true or false"},
      {"choice default undeclared",
       featured(1, "[[option]]\nfeature = \"f\"\nid = \"c\"\nlabel = \"C\"\ntype = \"choice\"\ndefault = \"z\"\n"
                   "[[option.choice]]\nvalue = \"a\"\nlabel = \"A\"\n"),
       "choice default is not declared"},
      {"choice without choices",
       featured(1, "[[option]]\nfeature = \"f\"\nid = \"c\"\nlabel = \"C\"\ntype = \"choice\"\ndefault = \"z\"\n"), "*"},
      {"integer step 3 default 9", featured(1, int_option("n", 0, 10, 9, 3)), ""},
      {"integer step 3 default 10", featured(1, int_option("n", 0, 10, 10, 3)), "invalid integer bounds/default"},
      {"integer min above max", featured(1, int_option("n", 5, 1, 5)), "invalid integer bounds/default"},
      {"integer step 0", featured(1, int_option("n", 0, 10, 0, 0)), "invalid integer bounds/default"},
      {"integer whole 64-bit span",
       featured(1, int_option("n", INT64_MIN, INT64_MAX, INT64_MAX, 2)), "invalid integer bounds/default"},
      {"integer default of wrong type",
       featured(1, "[[option]]\nfeature = \"f\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 1\n"
                   "default = \"0\"\n"),
       "*"},
      {"disabled_by itself", featured(1, bool_opt + "disabled_by = \"b\"\n"), "option disabled_by references itself"},
      {"disabled_by integer", featured(1, int_option("n", 0, 1, 0) + bool_opt + "disabled_by = \"n\"\n"),
       "option disabled_by must name a boolean option in the same feature"},
      {"disabled_by other feature",
       featured(1, bool_opt + "disabled_by = \"c\"\n[[option]]\nfeature = \"g\"\nid = \"c\"\nlabel = \"C\"\n"
                              "type = \"boolean\"\n"),
       "option disabled_by must name a boolean option in the same feature"},
  });
}

// A plugin can state conditions as a when_option/when_value pair, as a when table, or as both,
// which are then merged. These rows cover how the two forms combine and how each value is checked
// against its option.
TEST(Manifest, Conditions) {
  ManifestDir dir;
  const std::string opts = int_option("n", 0, 10, 0) +
                           "[[option]]\nfeature = \"f\"\nid = \"b\"\nlabel = \"B\"\ntype = \"boolean\"\n";
  // The condition text is appended to the still open [[plugin]] table of feature f, where n (0 to
  // 10) and b are declared.
  const auto plugin = [&](const std::string& cond) {
    return featured(5, opts + "[[plugin]]\nfeature = \"f\"\nid = \"p\"\n" + cond);
  };
  // Naming n in both forms is fine when the values match ("5" and "5") and refused when they
  // differ ("5" and "6"). Values are written as strings even for integer options: "11" is refused
  // as out of range, while a bare 5 has the wrong TOML type. Option m exists, but in feature g, so
  // a plugin of f can't refer to it.
  run_cases(dir, {
      {"pair and table agree", plugin("when_option = \"n\"\nwhen_value = \"5\"\nwhen = {n = \"5\", b = \"true\"}\n"), ""},
      {"only when_option", plugin("when_option = \"n\"\n"), "plugin condition requires both when_option and when_value"},
      {"conflicting", plugin("when_option = \"n\"\nwhen_value = \"5\"\nwhen = {n = \"6\"}\n"),
       "plugin has conflicting conditions for n"},
      {"unknown option", plugin("when = {zz = \"1\"}\n"), "plugin references unknown option"},
      {"other feature's option",
       featured(5, opts + int_option("m", 0, 10, 0, 1, "g") + "[[plugin]]\nfeature = \"f\"\nid = \"p\"\nwhen = {m = \"1\"}\n"),
       "plugin references unknown option"},
      {"invalid value", plugin("when = {n = \"11\"}\n"), "plugin condition has invalid option value"},
      {"non-string value", plugin("when = {n = 5}\n"), "*"},
  });
  const Read r = dir.read(plugin("when_option = \"n\"\nwhen_value = \"5\"\nwhen = {b = \"true\"}\n"));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.pkg.plugins.size(), 1u);
  // One condition comes from each form: b from the table, n from the pair.
  EXPECT_EQ(r.pkg.plugins[0].conditions, (ModConditions{{"b", "true"}, {"n", "5"}}));
}

// Here the reader's own messages are expected instead of "*", which shows that its guard refused
// the text before the TOML library could report anything.
TEST(Manifest, RefusedBeforeTheTomlLibrary) {
  ManifestDir dir;
  const std::string base = head(1) + kTarget;  // six lines
  // Over 4 MiB, though every byte of it is a valid comment.
  std::string big = head(1) + kTarget;
  // The '#', the filler and the newline bring the text to exactly 4 MiB + 2 bytes, whatever the
  // length of the head. The size is read before the append changes it.
  big += "#" + std::string((4u << 20) - big.size(), 'x') + "\n";
  std::string deep_array = head(1) + kTarget + "x = " + std::string(65, '[') + std::string(65, ']') + "\n";
  std::string ok_array = head(1) + kTarget + "x = " + std::string(60, '[') + std::string(60, ']') + "\n";
  std::string dotted = head(1) + kTarget + "a";
  // One "a" plus 64 more gives 65 parts. Each part of a dotted key opens a table inside the
  // previous one, so it nests without any bracket; the header below does the same.
  for (int i = 0; i < 64; ++i) dotted += ".a";
  dotted += " = 1\n";
  std::string header = head(1) + kTarget + "[t";
  for (int i = 0; i < 64; ++i) header += ".t";
  header += "]\n";
  std::string tables = head(1) + kTarget + "x = ";
  for (int i = 0; i < 70; ++i) tables += "{a = ";
  tables += "1" + std::string(70, '}') + "\n";
  run_cases(dir, {
      {"over 4 MiB", big, "file is too large"},
      {"arrays 65 deep", deep_array, "nesting too deep"},
      {"arrays 60 deep", ok_array, ""},
      {"dotted key of 65 parts", dotted, "nesting too deep"},
      {"table header of 65 parts", header, "nesting too deep"},
      {"inline tables 70 deep", tables, "nesting too deep"},
      {"unclosed brackets", head(1) + kTarget + "x = " + std::string(100000, '['), "nesting too deep"},
      // Brackets inside strings and comments do not count.
      {"brackets in strings", head(1) + kTarget + "s = \"" + std::string(100, '[') + "\"\nl = '''" +
                                  std::string(100, '{') + "'''\n# " + std::string(100, '[') + "\n",
       ""},
      {"not UTF-8", base + "k = 'a\xff'\n", "file is not UTF-8 text (byte " + std::to_string(base.size() + 6) + ", line 7)"},
      {"literal key not UTF-8", base + "'\xc3' = 1\n",
       "file is not UTF-8 text (byte " + std::to_string(base.size() + 1) + ", line 7)"},
  });
  std::string error;
  ModPackage p;
  // This file was not written, so opening it fails. The message is compared with its path prefix,
  // as this call bypasses ManifestDir::read, which strips it.
  EXPECT_FALSE(ModPackageManager::read_manifest(dir.file("absent.toml"), p, &error));
  EXPECT_EQ(error, dir.file("absent.toml") + ": cannot open file");
  // A caller may pass null for the error text; the failure is then reported through the return
  // value alone.
  EXPECT_FALSE(ModPackageManager::read_manifest(dir.file("absent.toml"), p, nullptr));
}
