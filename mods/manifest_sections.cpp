// manifest.toml: resources, constraints and requirements.
#include <algorithm>

#include "mods/manifest_internal.h"

namespace CorvaelV4 {

namespace {

// "psx-disc" and the image format of the family's other console, which nothing here uses but the
// reader accepts under the same rules.
bool is_console_image_format(const std::string& f) { return f == "psx-disc" || f == "ps2-disc"; }

// "directory" and "folder" are both accepted and stored as written, so code that tests for a
// folder must compare with both.
bool is_resource_format(const std::string& f) {
  return f == "file" || f == "directory" || f == "folder" || is_console_image_format(f);
}

constexpr int64_t kVerifiedMediaLimit = 536870912;  // 512 MiB

// The branches exclude one another and are tried in order: default path, input_only, hidden, then
// a lone shared_source. A resource with none of these passes unchanged. shared_source is accepted
// only together with input_only.
void read_resource_sources(const ManifestRead& r, ModResource& res) {
  const uint32_t fv = r.pkg.format_version;
  // A default path rules out input_only, a checksum and a shared source. The format has not been
  // validated yet, so an unknown one with a default gets this message instead of the one for
  // unsupported formats.
  if (!res.default_path.empty()) {
    if (!is_safe_relative_path(res.default_path) || res.input_only || !res.sha256.empty() ||
        !res.shared_source.empty() || !(res.format == "file" || res.format == "directory" || res.format == "folder"))
      manifest_fail("resource default must be a safe package-relative file or folder");
    // A visible resource may have a default from version 5 on, the minimum for resources; hiding
    // it raises the minimum to 9.
    if (res.hidden && fv < 9) manifest_fail("source bindings require format_version 9");
  } else if (res.input_only) {
    if (fv < 9) manifest_fail("source bindings require format_version 9");
    if (!res.shared_source.empty() && !is_valid_package_id(res.shared_source))
      manifest_fail("shared_source requires an input resource and valid id");
    // prepare is filled by read_package_keys, which read_manifest runs before the sections.
    if (r.pkg.prepare.empty()) manifest_fail("source inputs require a trusted preparer");
  } else if (res.hidden) {
    if (fv < 9) manifest_fail("source bindings require format_version 9");
    if (!res.shared_source.empty()) manifest_fail("shared_source requires an input resource and valid id");
  } else if (!res.shared_source.empty()) {
    // Both ways out of this branch fail; the version only decides which message is given.
    if (fv < 9) manifest_fail("source bindings require format_version 9");
    manifest_fail("shared_source requires an input resource and valid id");
  }
}

// Takes a list of integer options whose values must follow one direction, and proves the list
// sound before evaluating the declared defaults against it.
void read_ordered_integer(const ManifestRead& r, const toml::value& e, ModConstraint& c) {
  const std::string direction = required_string(e, "direction");
  c.options = toml::find<std::vector<std::string>>(e, "options");
  if (direction == "nondecreasing") c.direction = kModNondecreasing;
  else if (direction == "nonincreasing") c.direction = kModNonincreasing;
  else manifest_fail("ordered_integer direction must be nondecreasing or nonincreasing");
  if (c.options.size() < 2) manifest_fail("ordered_integer requires at least two options");
  for (size_t i = 0; i < c.options.size(); ++i) {
    if (!r.find_integer_option(c.feature, c.options[i])) manifest_fail("ordered_integer must reference same-feature integer options");
    // Searches only the entries before i. For "a", "b", "a" the search at index 2 finds the first
    // "a" and fails; at index 0 the range is empty.
    if (std::find(c.options.begin(), c.options.begin() + i, c.options[i]) != c.options.begin() + i)
      manifest_fail("ordered_integer contains a duplicate option");
  }
  std::string why;
  // find_option is dereferenced without a null test. That holds only because the loop above has
  // found each listed id in this feature, so keep this after the loop.
  const auto declared = [&](const std::string& id) { return r.find_option(c.feature, id)->default_value; };
  // The defaults must satisfy the constraint themselves, otherwise the package would start out in
  // a state it forbids.
  if (!check_ordered_integer(r.pkg, c, declared, &why)) manifest_fail("constraint defaults are invalid: " + why);
}

// The required feature must be in this same package. Requirements on another package are read by
// read_manifest_requirements.
void read_requires_feature(const ManifestRead& r, const toml::value& e, ModConstraint& c) {
  if (r.pkg.format_version < 4) manifest_fail("requires_feature constraints require format_version 4");
  c.requires_feature = required_string(e, "requires_feature");
  if (!r.has_feature(c.requires_feature)) manifest_fail("requires_feature references unknown feature");
  c.requires_option = lenient_string(e, "requires_option");
  c.requires_value = lenient_string(e, "requires_value");
  if (c.requires_option.empty() != c.requires_value.empty())
    manifest_fail("requires_feature option constraint requires both requires_option and requires_value");
  // With neither key given, the constraint concerns the feature alone and there is no option to
  // check.
  if (c.requires_option.empty()) return;
  // The option is looked up in the required feature, not in the one that owns the constraint.
  const ModOption* o = r.find_option(c.requires_feature, c.requires_option);
  if (!o) manifest_fail("requires_feature references unknown option");
  if (!option_accepts_value(*o, c.requires_value)) manifest_fail("requires_feature references invalid option value");
}

}  // namespace

void read_manifest_resources(ManifestRead& r) {
  ModPackage& p = r.pkg;
  if (!manifest_has(r.root, "resource")) return;
  // Checked only once the key is present, so older manifests without resources are unaffected.
  if (p.format_version < 5) manifest_fail("resources require format_version 5");
  for (const toml::value& e : entry_array(r.root, "resource")) {
    ModResource res;
    res.feature = r.entry_feature(e);
    res.id = required_string(e, "id");
    res.label = required_string(e, "label");
    res.description = lenient_string(e, "description");
    res.file_patterns = lenient_string(e, "file_patterns");
    res.file_description = lenient_string(e, "file_description");
    res.format = lenient_string(e, "format", "file");
    res.required = lenient_boolean(e, "required", false);
    // One of the three signs is enough to demand the full identity: a resource with only a size
    // fails for its absent sha256, and a "psx-disc" without either fails too.
    if (manifest_has(e, "size") || manifest_has(e, "sha256") || is_console_image_format(res.format)) {
      if (p.format_version < 8) manifest_fail("verified media requires format_version 8");
      res.size = required_integer(e, "size");
      res.sha256 = required_string(e, "sha256");
      // The size may be 1 to 536870912 bytes, both ends included. A checksum on a directory is
      // refused, because the format must be a single file or image.
      if (res.size < 1 || res.size > kVerifiedMediaLimit || !is_sha256_hex(res.sha256) ||
          !(res.format == "file" || is_console_image_format(res.format)))
        manifest_fail("invalid verified media identity or format");
    }
    res.shared_source = lenient_string(e, "shared_source");
    res.input_only = lenient_boolean(e, "input_only", false);
    res.hidden = lenient_boolean(e, "hidden", false);
    res.default_path = lenient_string(e, "default");
    // Needs format, sha256 and the four keys read just above, so it must stay below them.
    read_resource_sources(r, res);
    if (!r.has_feature(res.feature)) manifest_fail("resource references unknown feature");
    // Uniqueness is per feature: two features may each have a resource with the same id.
    const bool seen = std::any_of(p.resources.begin(), p.resources.end(), [&](const ModResource& x) {
      return x.feature == res.feature && x.id == res.id;
    });
    if (!is_valid_package_id(res.id) || seen) manifest_fail("invalid or duplicate resource id");
    if (res.label.empty()) manifest_fail("resource label is empty");
    if (!is_resource_format(res.format)) manifest_fail("unsupported resource format");
    p.resources.push_back(std::move(res));
  }
}

void read_manifest_constraints(ManifestRead& r) {
  ModPackage& p = r.pkg;
  if (!manifest_has(r.root, "constraint")) return;
  if (p.format_version < 3) manifest_fail("constraints require format_version 3");
  for (const toml::value& e : entry_array(r.root, "constraint")) {
    ModConstraint c;
    // Read directly and not through entry_feature, so a constraint must name its feature even in a
    // package without [[feature]], where that name is "legacy".
    c.feature = required_string(e, "feature");
    const std::string kind = required_string(e, "kind");
    // Comes before the readers for each kind, which look up options under c.feature.
    if (!r.has_feature(c.feature)) manifest_fail("constraint references unknown feature");
    if (kind == "ordered_integer") {
      c.kind = kModConstraintOrderedInteger;
      read_ordered_integer(r, e, c);
    } else if (kind == "requires_feature") {
      c.kind = kModConstraintRequiresFeature;
      read_requires_feature(r, e, c);
    } else {
      manifest_fail("unknown constraint kind");
    }
    p.constraints.push_back(std::move(c));
  }
}

void read_manifest_requirements(ManifestRead& r) {
  ModPackage& p = r.pkg;
  if (!manifest_has(r.root, "requirement")) return;
  if (!r.feature_style) manifest_fail("requirements require explicit [[feature]] ownership");
  if (p.format_version < 7) manifest_fail("requirements require format_version 7");
  for (const toml::value& e : entry_array(r.root, "requirement")) {
    // Unknown keys are refused here because version is read leniently: a misspelled "verison"
    // would otherwise silently mean "*".
    refuse_unknown_keys(e, {"feature", "package", "version", "requires_feature", "when", "when_option", "when_value"},
                        "requirement has unknown field: ");
    ModRequirement q;
    q.feature = required_string(e, "feature");
    if (!r.has_feature(q.feature)) manifest_fail("requirement references unknown feature");
    q.package = required_string(e, "package");
    q.requires_feature = required_string(e, "requires_feature");
    q.version = lenient_string(e, "version", "*");
    // Only the form of the two ids is checked; whether such a package or feature exists is not
    // looked up here.
    if (!is_valid_package_id(q.package) || !is_valid_package_id(q.requires_feature))
      manifest_fail("requirement references an invalid id");
    if (q.package == p.id)
      manifest_fail("requirement names its own package; use a requires_feature [[constraint]] instead");
    // An absent version has already become "*", so this catches only an explicit empty string.
    if (q.version.empty()) manifest_fail("requirement version is empty");
    // Conditions refer to options of the feature that has the requirement, not to those of the
    // required package.
    evaluate_condition(e, p.options, q.feature, q.conditions, "requirement");
    p.requirements.push_back(std::move(q));
  }
}

}  // namespace CorvaelV4
