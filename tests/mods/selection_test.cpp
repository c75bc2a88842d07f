// Constraints, requirements between packages and the selection setters, on packages read from
// real manifests.
#include <gtest/gtest.h>

#include "mods/package.h"
#include "mods/selection_rules.h"
#include "mods_root_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace CorvaelV4;
using mods_test::feature;
using mods_test::ModsRoot;

// The range is fixed at 0 to 100, so values used with these options have to lie within it. The
// default is written as a bare number, whereas constraints give their values as quoted text.
std::string int_option(const std::string& feature, const std::string& id, int def, const std::string& label) {
  return "[[option]]\nfeature = \"" + feature + "\"\nid = \"" + id + "\"\nlabel = \"" + label +
         "\"\ntype = \"integer\"\nmin = 0\nmax = 100\ndefault = " + std::to_string(def) + "\n";
}
// Writes a constraint between two features of the same package. Without an option it asks only
// that the target is on; with one it also asks for that option's value, and the two keys are
// written together.
std::string needs(const std::string& owner, const std::string& target, const std::string& option = "",
                  const std::string& value = "") {
  std::string s = "[[constraint]]\nfeature = \"" + owner + "\"\nkind = \"requires_feature\"\nrequires_feature = \"" +
                  target + "\"\n";
  if (!option.empty()) s += "requires_option = \"" + option + "\"\nrequires_value = \"" + value + "\"\n";
  return s;
}
// Unlike needs, this names a feature in another package. The extra text carries a version range or
// a condition and has to end with its own newline.
std::string requirement(const std::string& owner, const std::string& package, const std::string& target,
                        const std::string& extra = "") {
  return "[[requirement]]\nfeature = \"" + owner + "\"\npackage = \"" + package + "\"\nrequires_feature = \"" +
         target + "\"\n" + extra;
}

// "feat": f with two ordered integers (10 <= 50) and a folder and a file resource, g needs f, h needs g
// with f's lo at 30. "old": a legacy package with a choice option.
void put_feat_and_old(const ModsRoot& r) {
  // The values fit together on purpose: h's demand of 30 for lo stays below hi's default of 50.
  // With a default hi under 30, switching h on would set its constraint against f's ordering.
  r.put("installed", "feat", "1.0.0",
        feature("f") + feature("g") + feature("h") + int_option("f", "lo", 10, "Low") + int_option("f", "hi", 50, "High") +
            "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\n"
            "options = [\"lo\", \"hi\"]\n" +
            needs("g", "f") + needs("h", "f", "lo", "30") +
            "[[resource]]\nfeature = \"f\"\nid = \"tex\"\nlabel = \"T\"\nformat = \"folder\"\n"
            "[[resource]]\nfeature = \"f\"\nid = \"disc\"\nlabel = \"D\"\n");
  // This package declares no feature and its option names none. The tests reach it under the
  // feature id "legacy".
  r.put("installed", "old", "1.0.0",
        "[[option]]\nid = \"lang\"\nlabel = \"Language\"\ntype = \"choice\"\ndefault = \"en\"\n"
        "choice = [{value = \"en\", label = \"E\"}, {value = \"fr\", label = \"F\"}]\n");
}

TEST(ModSelectionRules, ConstraintMessagesAndLabels) {
  ModsRoot r;
  // The test relies on the declaration order: feature 1 is b, option 0 is mode and option 1 is x.
  // A new feature or option placed before these would shift the indexes used below.
  r.put("installed", "c", "1.0.0",
        feature("a") + feature("b") + feature("n") + int_option("b", "mode", 1, "M") +
            int_option("n", "x", 5, "X") + int_option("n", "y", 5, "Why") + needs("a", "b") + needs("a", "b", "mode", "1") +
            needs("n", "b", "mode", "1") +
            "[[constraint]]\nfeature = \"n\"\nkind = \"ordered_integer\"\ndirection = \"nonincreasing\"\n"
            "options = [\"x\", \"y\"]\n");
  ModPackageManager m = r.load();
  // Empty names and labels (which the reader refuses) as a package built in code may hold them.
  ModPackage& p = m.catalog.at("c").at("1.0.0");
  p.features[1].name.clear();
  p.options[0].label.clear();
  p.options[1].label.clear();
  // Reports only the first broken constraint, so the order in the manifest decides which message
  // appears. For a, the plain need for b stands before the one on mode.
  auto first_failure = [&](const ModSelection& e) {
    std::string feature, message;
    return check_package_constraints(p, e, feature, message) ? std::string("holds") : feature + ": " + message;
  };
  ModSelection e;
  EXPECT_EQ(first_failure(e), "holds");  // owners off
  // Package a's first constraint now applies while b is still off. The later one, on b's mode,
  // would fail as well but is not the one reported.
  e.features["a"].enabled = ModFeatureState::kOn;
  EXPECT_EQ(first_failure(e), "a: requires b to be enabled");  // empty name: the id
  // Nothing is stored for mode, so its default of 1 is what meets the second constraint.
  e.features["b"].enabled = ModFeatureState::kOn;
  EXPECT_EQ(first_failure(e), "holds");
  e.features["b"].values["mode"] = "01";  // compared as text
  EXPECT_EQ(first_failure(e), "a: requires b mode = 1");  // empty option label: the id
  e.features["b"].values["mode"] = "1";
  // The ordering now applies too, with both options at their default of 5.
  e.features["n"].enabled = ModFeatureState::kOn;
  EXPECT_EQ(first_failure(e), "holds");  // equal neighbours pass
  // The stored 6 replaces y's default, and a nonincreasing order needs x >= y, but 5 < 6. The
  // expected text has two spaces after the colon because x's empty label stands between them.
  e.features["n"].values["y"] = "6";
  EXPECT_EQ(first_failure(e), "n:  must be greater than or equal to Why");  // an empty label stays empty here
  // The first three would read as 6 to a lenient parser and give the ordering message instead. A
  // sign, a leading zero or a space makes the value a non-integer here. Writing into the selection
  // directly bypasses the checks of the setters.
  for (const char* v : {"+6", "06", " 6", "six"}) {
    e.features["n"].values["y"] = v;
    EXPECT_EQ(first_failure(e), "n: constraint references a non-integer value") << v;
  }
}

TEST(ModSelectionRules, MissingCatalogPackageIsAProblemWithItsCode) {
  ModsRoot r;
  // Feature f is on by default, so its requirement applies although the selection is empty. No
  // package q is written.
  r.put("installed", "p", "1.0.0", feature("f", "default_enabled = true\n") + requirement("f", "q", "g"));
  ModPackageManager m = r.load();
  std::vector<ModRequirementProblem> problems;
  std::vector<std::string> messages;
  std::vector<ModFeatureActivation> activations;
  const ModEffectiveSelection eff = validate_selection(m, &activations, &problems, &messages);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].message, "p/f requires q/g, but package q is not in this build's mod catalog");
  // The code is built from the required side alone; p/f does not appear in it.
  EXPECT_EQ(problems[0].code, "requirement:q/g");
  // Joining the four one-letter fields checks them in one go: owner package and feature, then
  // required package and feature.
  EXPECT_EQ(problems[0].package + problems[0].feature + problems[0].required_package + problems[0].required_feature,
            "pfqg");
  EXPECT_EQ(messages, std::vector<std::string>{problems[0].message});
  EXPECT_TRUE(activations.empty());
  // With the requirement unmet the effective selection is empty. Even p, whose feature is on by
  // default, has no entry.
  EXPECT_TRUE(eff.empty());
}

TEST(ModSelectionRules, RequirementsSwitchOnAcrossPackagesAndEnd) {
  ModsRoot r;
  // m1/x needs m2/y; m2/y needs m1/x back and, inside m2, z. m1/w has an unmet condition.
  r.put("installed", "m1", "1.0.0",
        feature("x", "default_enabled = true\n") + feature("w", "default_enabled = true\n") +
            int_option("w", "lvl", 1, "L") + requirement("x", "m2", "y") +
            requirement("w", "m3", "k", "when = {lvl = \"2\"}\n"));
  // The requirement back to m1/x closes a loop between the packages, so the resolution has to stop
  // once nothing new is switched on.
  r.put("installed", "m2", "1.0.0", feature("y") + feature("z") + needs("y", "z") + requirement("y", "m1", "x"));
  r.put("installed", "m3", "1.0.0", feature("k"));
  ModPackageManager m = r.load();
  m.selection["m2"].features["y"].enabled = ModFeatureState::kOff;  // the user's "off" is overridden
  std::vector<ModFeatureActivation> act;
  std::vector<ModRequirementProblem> problems;
  const ModEffectiveSelection eff = validate_selection(m, &act, &problems, nullptr);
  EXPECT_TRUE(problems.empty());
  // Only y is listed. Feature z came on through a constraint inside m2, not a requirement between
  // packages, and x was already on when y asked for it.
  ASSERT_EQ(act.size(), 1u);
  EXPECT_EQ(act[0].package + "/" + act[0].feature + " by " + act[0].required_by_package + "/" +
                act[0].required_by_feature,
            "m2/y by m1/x");
  const ModSelection& m2 = eff.at("m2");
  EXPECT_EQ(m2.features.at("y").enabled, ModFeatureState::kOn);
  EXPECT_EQ(m2.features.at("z").enabled, ModFeatureState::kOn);  // its own constraint followed
  // Package m3 gets no entry at all, because the unmet condition keeps w's requirement from
  // reaching it.
  EXPECT_EQ(eff.count("m3"), 0u);
  EXPECT_EQ(m.selection.at("m2").features.at("y").enabled, ModFeatureState::kOff);  // never written back
  // The answer is worked out from the manager alone: the stored selection still says "off" for y,
  // and the result computed above is not passed in.
  EXPECT_TRUE(is_feature_implicitly_active(m, "m2", "y"));
  EXPECT_FALSE(is_feature_implicitly_active(m, "m1", "x"));  // on by itself
  // An unknown package gives false.
  EXPECT_FALSE(is_feature_implicitly_active(m, "m9", "x"));
}

TEST(ModSelectionRules, RequirementReasons) {
  ModsRoot r;
  // The three requirements fail for different reasons, and the messages below must come in the
  // order written here.
  r.put("installed", "own", "1.0.0",
        feature("a", "default_enabled = true\n") + requirement("a", "lib", "core", "version = \">=2.0.0\"\n") +
            requirement("a", "lib", "nofeature") + requirement("a", "pinned", "core"));
  r.put("installed", "lib", "1.0.0", feature("core"));
  r.put("installed", "pinned", "1.0.0", feature("core"));
  ModPackageManager m = r.load();
  // Only 1.0.0 is installed. A version chosen by the user is not replaced by the installed one,
  // even though that one has the feature core.
  m.selection["pinned"].version = "3.0.0";
  std::vector<std::string> messages;
  // The activations and problems are not wanted here, so null is passed for both and only the
  // messages are collected.
  validate_selection(m, nullptr, nullptr, &messages);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "own/a requires lib/core, but lib 1.0.0 does not satisfy >=2.0.0",
                          "own/a requires lib/nofeature, but lib 1.0.0 has no feature nofeature",
                          "own/a requires pinned/core, but the selected version of pinned is not installed",
                      }));
}

TEST(ModSelectionRules, MutualConstraintsAndCascadingSwitchOff) {
  ModsRoot r;
  // Features a and b need each other, so following the constraints must not run in circles.
  // Feature d needs b, but nothing needs d.
  r.put("installed", "c", "1.0.0", feature("a") + feature("b") + feature("d") + needs("a", "b") + needs("b", "a") + needs("d", "b"));
  ModPackageManager m = r.load();
  std::string error;
  ASSERT_TRUE(m.set_feature_enabled("c", "a", true, &error)) << error;
  // Switching a on brought b with it, and b's own need for a was met by then.
  EXPECT_TRUE(m.is_feature_enabled("c", "b"));
  ASSERT_TRUE(m.set_feature_enabled("c", "d", true, &error)) << error;
  // Going off works in the other direction: what needs b goes off with it, which takes both a and
  // d.
  ASSERT_TRUE(m.set_feature_enabled("c", "b", false, &error)) << error;
  EXPECT_FALSE(m.is_feature_enabled("c", "a"));
  EXPECT_FALSE(m.is_feature_enabled("c", "d"));
}

TEST(ModSetters, RefusalsLeaveTheSelectionAsItWas) {
  ModsRoot r;
  put_feat_and_old(r);
  r.write("a-file.bin", "x");
  ModPackageManager m = r.load();
  // The catalog entry is a copy of old's, which holds only 1.0.0, while the selection asks for
  // 9.9.9. The package is therefore known but its chosen version is not, which has a message
  // different from that for an unknown package.
  m.selection["pinned"].version = "9.9.9";
  m.catalog["pinned"] = m.catalog.at("old");
  // These paths exist but are of the wrong kind on purpose: the file is offered to the folder
  // resource and the directory to the file resource.
  const std::string file = r.path("a-file.bin").string(), dir = r.root().string();
  // The calls are stored as functions so that the loop can take its snapshot just before running
  // one. In the last row lo = 60 is a valid value between 0 and 100, but it exceeds hi's default
  // of 50.
  struct Case {
    const char* message;
    std::function<bool(std::string*)> call;
  } cases[] = {
      {"package is not installed", [&](std::string* e) { return m.set_package_enabled("nobody", true, e); }},
      {"package/version is not installed", [&](std::string* e) { return m.set_package_enabled("pinned", true, e); }},
      {"feature-style packages must be enabled per feature",
       [&](std::string* e) { return m.set_package_enabled("feat", true, e); }},
      {"package version is not installed", [&](std::string* e) { return m.select_package_version("old", "", e); }},
      {"feature-style package options must name a feature",
       [&](std::string* e) { return m.set_package_option("feat", "lo", "1", e); }},
      {"unknown package option", [&](std::string* e) { return m.set_package_option("old", "nope", "x", e); }},
      {"invalid option value", [&](std::string* e) { return m.set_package_option("old", "lang", "de", e); }},
      {"unknown feature resource",
       [&](std::string* e) { return m.select_feature_resource("feat", "f", "nope", file, e); }},
      {"resource path is empty", [&](std::string* e) { return m.select_feature_resource("feat", "f", "tex", "", e); }},
      {"selected resource path is not a directory",
       [&](std::string* e) { return m.select_feature_resource("feat", "f", "tex", file, e); }},
      {"selected resource path is not a file",
       [&](std::string* e) { return m.select_feature_resource("feat", "f", "disc", dir, e); }},
      {"unknown package feature", [&](std::string* e) { return m.set_feature_enabled("old", "legacy", true, e); }},
      {"unknown feature option", [&](std::string* e) { return m.set_feature_option("feat", "f", "nope", "1", e); }},
      {"invalid feature option value",
       [&](std::string* e) { return m.set_feature_option("feat", "f", "lo", "abc", e); }},
      {"feat/f: Low must be less than or equal to High",
       [&](std::string* e) { return m.set_feature_option("feat", "f", "lo", "60", e); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Feature f has to be on, because a constraint is not checked while its owner is off and the
    // row with lo = 60 would then have nothing to break. It is set before the snapshot so that it
    // does not count as a change.
    ASSERT_TRUE(m.set_feature_enabled("feat", "f", true, nullptr));
    const auto before = m.selection;
    std::string error;
    EXPECT_FALSE(c.call(&error));
    EXPECT_EQ(error, c.message);
    // The whole selection is compared, not just the entry concerned, so a change that is applied
    // and only partly undone would be caught.
    EXPECT_EQ(m.selection, before);
  }
}

TEST(ModSetters, AcceptedChanges) {
  ModsRoot r;
  put_feat_and_old(r);
  // Writing the file also creates the tex folder, which is the directory chosen at the end of the
  // test.
  r.write("tex/a.png", "png");
  ModPackageManager m = r.load();
  std::string error;
  ASSERT_TRUE(m.set_package_enabled("old", true, &error)) << error;
  ASSERT_TRUE(m.set_package_option("old", "lang", "fr", &error)) << error;
  ASSERT_TRUE(m.select_package_version("old", "1.0.0", &error)) << error;
  EXPECT_EQ(m.get_option_value("old", "legacy", "lang"), "fr");
  EXPECT_TRUE(m.is_feature_enabled("old", "legacy"));

  // g needs f: switching g on switches f on; h needs f's lo at 30, so it is set.
  ASSERT_TRUE(m.set_feature_enabled("feat", "h", true, &error)) << error;
  // Only h was switched on. Its constraint on f's option turned f on as well and changed lo from
  // its default of 10 to 30.
  EXPECT_TRUE(m.is_feature_enabled("feat", "f"));
  EXPECT_EQ(m.get_option_value("feat", "f", "lo"), "30");
  EXPECT_EQ(m.get_option_value("feat", "f", "hi"), "50");  // the default, not stored
  // An unknown option gives an empty string.
  EXPECT_EQ(m.get_option_value("feat", "f", "nope"), "");
  // The ordering still holds, 30 <= 40, and h stays content because it looks only at lo.
  ASSERT_TRUE(m.set_feature_option("feat", "f", "hi", "40", &error)) << error;
  ASSERT_TRUE(m.set_feature_enabled("feat", "g", true, &error)) << error;
  // A different lo breaks h's constraint: h goes off, the change is kept.
  ASSERT_TRUE(m.set_feature_option("feat", "f", "lo", "35", &error)) << error;
  // The new lo of 35 keeps f's own ordering, 35 <= 40, so the change is allowed and h, which wants
  // exactly 30, gives way. Compare lo = 60 in the test above, which breaks a constraint of f
  // itself and is refused.
  EXPECT_FALSE(m.is_feature_enabled("feat", "h"));
  // Feature g asks only that f is on, so the value of lo does not affect it.
  EXPECT_TRUE(m.is_feature_enabled("feat", "g"));
  // Switching f off takes g with it.
  ASSERT_TRUE(m.set_feature_enabled("feat", "f", false, &error)) << error;
  EXPECT_FALSE(m.is_feature_enabled("feat", "g"));

  // Feature f is off at this point, so choosing a resource does not depend on its feature being
  // on.
  ASSERT_TRUE(m.select_feature_resource("feat", "f", "tex", r.path("tex").string(), &error)) << error;
  // A resource without a shared source keeps its path under its own package and feature, as the
  // same text that was passed in.
  EXPECT_EQ(m.selection.at("feat").features.at("f").resources.at("tex"), r.path("tex").string());
}

}  // namespace
