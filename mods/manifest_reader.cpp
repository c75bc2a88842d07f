// manifest.toml: the entry point, the package keys, targets, dependencies, conflicts, features,
// options and the condition reader shared by the content sections.
#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include "mods/manifest_internal.h"
#include "mods/toml_input.h"

namespace CorvaelV4 {

// ---- Key reading ------------------------------------------------------------------------------

void manifest_fail(const std::string& message) { throw std::runtime_error(message); }

// A key counts as present whatever its type, even with an empty value. as_table throws the library
// error when the value itself is not a table.
bool manifest_has(const toml::value& table, const char* key) { return table.as_table().count(key) != 0; }

// toml::find throws when the key is absent or holds another type. Those exceptions derive from
// std::exception, so the catch in read_manifest turns them into its error text.
std::string required_string(const toml::value& table, const char* key) { return toml::find<std::string>(table, key); }
int64_t required_integer(const toml::value& table, const char* key) { return toml::find<std::int64_t>(table, key); }
bool required_boolean(const toml::value& table, const char* key) { return toml::find<bool>(table, key); }

// The fallback stands in for an absent key only: group = "" stays empty instead of becoming
// "General".
std::string optional_string(const toml::value& table, const char* key, const char* fallback) {
  return manifest_has(table, key) ? required_string(table, key) : std::string(fallback);
}

// The type is tested before the value is taken, so format = 5 on a resource reads as "file" and
// raises nothing.
std::string lenient_string(const toml::value& table, const char* key, const char* fallback) {
  const auto& t = table.as_table();
  const auto it = t.find(key);
  return it != t.end() && it->second.is_string() ? it->second.as_string().str : std::string(fallback);
}

// 2.0 is a TOML float, not an integer, so step = 2.0 on an option gives the fallback of 1.
int64_t lenient_integer(const toml::value& table, const char* key, int64_t fallback) {
  const auto& t = table.as_table();
  const auto it = t.find(key);
  return it != t.end() && it->second.is_integer() ? it->second.as_integer() : fallback;
}

bool lenient_boolean(const toml::value& table, const char* key, bool fallback) {
  const auto& t = table.as_table();
  const auto it = t.find(key);
  return it != t.end() && it->second.is_boolean() ? it->second.as_boolean() : fallback;
}

// Returns a reference into the parsed tree, not a copy. It stays valid because root in
// read_manifest outlives the section readers.
const toml::array& entry_array(const toml::value& table, const char* key) { return toml::find(table, key).as_array(); }

// Names must match exactly, case included. With unknown keys "zeta" and "Alpha" the message names
// "Alpha", whichever was written first.
void refuse_unknown_keys(const toml::value& table, std::initializer_list<const char*> known, const std::string& prefix) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : table.as_table()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());  // the table keeps no order: report the first by bytes
  for (const std::string& k : keys)
    if (std::none_of(known.begin(), known.end(), [&](const char* name) { return k == name; })) manifest_fail(prefix + k);
}

// ---- Lookups in the package read so far -------------------------------------------------------

bool ManifestRead::has_feature(const std::string& id) const {
  // Sees only features already appended, which lets read_features use it as its duplicate check
  // before appending the current one.
  return std::any_of(pkg.features.begin(), pkg.features.end(), [&](const ModFeature& f) { return f.id == id; });
}

// An option is identified by feature and id together, so two features may each own an option of
// the same id. The pointer leads into pkg.options and dangles if that vector grows; read_options
// therefore only tests it for null while appending.
const ModOption* ManifestRead::find_option(const std::string& feature, const std::string& id) const {
  for (const ModOption& o : pkg.options)
    if (o.feature == feature && o.id == id) return &o;
  return nullptr;
}

// Null covers both an unknown option and one of another type; a caller that must tell them apart
// needs find_option.
const ModOption* ManifestRead::find_integer_option(const std::string& feature, const std::string& id) const {
  const ModOption* o = find_option(feature, id);
  return o && o->type == kModOptionInteger ? o : nullptr;
}

// "legacy" must stay equal to the id read_features gives the single feature of a package without
// [[feature]]. In such a package a feature key on the entry is ignored.
std::string ManifestRead::entry_feature(const toml::value& entry) const {
  return feature_style ? required_string(entry, "feature") : std::string("legacy");
}

// Merges both notations into out first and validates the merged result afterwards, so a condition
// gets the same checks whichever way it was written. The options must be complete before the call.
// Entries the caller left in out are checked too.
void evaluate_condition(const toml::value& entry, const std::vector<ModOption>& options, const std::string& feature,
                        ModConditions& out, const std::string& kind) {
  const std::string when_option = optional_string(entry, "when_option");
  const std::string when_value = optional_string(entry, "when_value");
  // An empty string is the same as an absent key here, so the pair is either fully given or not
  // given.
  if (when_option.empty() != when_value.empty()) manifest_fail(kind + " condition requires both when_option and when_value");
  if (!when_option.empty()) out[when_option] = when_value;
  if (manifest_has(entry, "when")) {
    // Every value must be a string; the library names the one that is not.
    const auto when = toml::find<std::map<std::string, std::string>>(entry, "when");
    // Naming an option in both notations is allowed when the values agree. With when_option "mode"
    // and when_value "fast", a when table holding mode = "fast" passes and mode = "slow" fails.
    for (const auto& [key, value] : when) {
      const auto it = out.find(key);
      if (it != out.end() && it->second != value) manifest_fail(kind + " has conflicting conditions for " + key);
      out[key] = value;
    }
  }
  for (const auto& [key, value] : out) {
    const ModOption* o = nullptr;
    // An option with the right id under another feature does not count: a condition can look only
    // at its own feature.
    for (const ModOption& x : options)
      if (x.feature == feature && x.id == key) o = &x;
    if (!o) manifest_fail(kind + " references unknown option");
    if (!option_accepts_value(*o, value)) manifest_fail(kind + " condition has invalid option value");
  }
}

namespace {

bool is_web_url(const std::string& url) { return url.starts_with("https://") || url.starts_with("http://"); }

// Reads the keys up to channel before checking format_version, so an absent name is reported ahead
// of an unsupported version.
void read_package_keys(ManifestRead& r, const std::filesystem::path& path) {
  ModPackage& p = r.pkg;
  const toml::value& root = r.root;
  // The range is checked on the value as written, so that a wide number cannot wrap into 1..10.
  const int64_t format_version = required_integer(root, "format_version");
  // 4294967297 would narrow to 1. It is stored as 0 instead, and the check on the wide local below
  // refuses it.
  p.format_version = format_version >= 0 && format_version <= UINT32_MAX ? static_cast<uint32_t>(format_version) : 0;
  p.id = required_string(root, "id");
  p.version = required_string(root, "version");
  p.name = required_string(root, "name");
  p.author = optional_string(root, "author");
  if (manifest_has(root, "author_link")) {
    std::set<std::string> names;
    for (const toml::value& e : entry_array(root, "author_link")) {
      ModAuthorLink link{required_string(e, "name"), required_string(e, "url")};
      if (link.name.empty() || !names.insert(link.name).second) manifest_fail("empty or duplicate author link name");
      if (!is_web_url(link.url)) manifest_fail("author link URL must use http or https");
      p.author_links.push_back(std::move(link));
    }
  }
  p.description = optional_string(root, "description");
  p.license = optional_string(root, "license");
  p.source_name = optional_string(root, "source_name");
  p.source_url = optional_string(root, "source_url");
  if (!p.source_url.empty()) {
    if (!is_web_url(p.source_url)) manifest_fail("source URL must use http or https");
    if (p.source_name.empty()) p.source_name = "Project page";
  }
  p.resolver = optional_string(root, "resolver", "declarative");
  p.save_compatibility = optional_string(root, "save_compatibility", "shared");
  // Without the key, p.channel keeps the value ModPackage starts with. read_features copies it
  // into the features, so it must be settled before that.
  if (manifest_has(root, "channel")) {
    ModChannel c;
    if (!parse_channel(required_string(root, "channel"), c)) manifest_fail("channel must be stable, experimental or developer");
    p.channel = c;
  }
  p.directory = path.parent_path();

  // Past this check format_version lies within 1..10, and the later sections compare it to gate
  // their keys.
  if (format_version < 1 || format_version > 10) manifest_fail("unsupported format_version");
  if (!is_valid_package_id(p.id)) manifest_fail("invalid package id");
  if (!parse_version(p.version).valid) manifest_fail("invalid semantic version");
  if (p.name.empty()) manifest_fail("package name is empty");
  if (p.resolver != "declarative" && !p.resolver.starts_with("builtin:"))
    manifest_fail("resolver must be declarative or builtin:<id>");
  if (p.save_compatibility != "shared" && p.save_compatibility != "isolated")
    manifest_fail("save_compatibility must be shared or isolated");
  // A value that is not a string reads as no preparer. read_resource_sources later permits
  // input_only resources only when this is non-empty.
  p.prepare = lenient_string(root, "prepare");
  if (!p.prepare.empty() && (p.format_version < 9 || !is_valid_package_id(p.prepare)))
    manifest_fail("media preparation requires format_version 9 and a valid provider id");
}

void read_targets_and_links(ManifestRead& r) {
  ModPackage& p = r.pkg;
  if (manifest_has(r.root, "target")) {
    for (const toml::value& e : entry_array(r.root, "target")) {
      ModTarget t;
      t.game_id = required_string(e, "game_id");
      t.exe_sha256 = optional_string(e, "exe_sha256");
      t.disc_sha256 = optional_string(e, "disc_sha256");
      if (t.game_id.empty()) manifest_fail("target game_id is empty");
      p.targets.push_back(std::move(t));
    }
  }
  // Tested outside the block so that an absent key and an empty array give the same message.
  if (p.targets.empty()) manifest_fail("package has no [[target]] entries");
  if (manifest_has(r.root, "dependency")) {
    for (const toml::value& e : entry_array(r.root, "dependency")) {
      ModDependency d{required_string(e, "id"), optional_string(e, "version", "*")};
      if (!is_valid_package_id(d.id)) manifest_fail("invalid dependency id");
      p.dependencies.push_back(std::move(d));
    }
  }
  if (manifest_has(r.root, "conflicts")) {
    // The whole list is converted before its ids are checked, so an element that is not a string
    // fails with the library error first.
    p.conflicts = toml::find<std::vector<std::string>>(r.root, "conflicts");
    for (const std::string& id : p.conflicts)
      if (!is_valid_package_id(id)) manifest_fail("invalid conflict id");
  }
}

// Without [[feature]], one feature is built from the package's own keys, so later lookups by
// feature need no second path. r.feature_style and the package keys must be set before the call.
void read_features(ManifestRead& r) {
  ModPackage& p = r.pkg;
  if (!r.feature_style) {
    ModFeature f;
    f.id = "legacy";
    f.name = p.name;
    f.author = p.author;
    f.description = p.description;
    f.channel = p.channel;
    f.legacy = true;
    p.features.push_back(std::move(f));
    return;
  }
  for (const toml::value& e : entry_array(r.root, "feature")) {
    ModFeature f;
    f.id = required_string(e, "id");
    f.name = required_string(e, "name");
    f.author = optional_string(e, "author");
    f.description = optional_string(e, "description");
    f.group = optional_string(e, "group", "General");
    f.default_enabled = lenient_boolean(e, "default_enabled", false);
    f.hidden = lenient_boolean(e, "hidden", false);
    f.channel = p.channel;
    if (manifest_has(e, "channel")) {
      if (p.format_version < 6) manifest_fail("per-feature channel requires format_version 6");
      ModChannel c;
      if (!parse_channel(required_string(e, "channel"), c)) manifest_fail("channel must be stable, experimental or developer");
      f.channel = c;
    }
    // f is not in the list yet, so has_feature can match only an earlier feature; the second of
    // two equal ids fails.
    if (!is_valid_package_id(f.id) || r.has_feature(f.id)) manifest_fail("invalid or duplicate feature id");
    if (f.name.empty()) manifest_fail("feature name is empty");
    p.features.push_back(std::move(f));
  }
  // feature = [] still makes the package feature-style, so it ends here instead of getting the
  // "legacy" feature.
  if (p.features.empty()) manifest_fail("package has no [[feature]] entries");
}

// Whatever the type, the default is kept as text in default_value; min, max and step are filled
// for integers only.
void read_option_type(const toml::value& e, const std::string& type, ModOption& o) {
  if (type == "boolean") {
    o.type = kModOptionBoolean;
    // Only the string "true" turns a boolean on; a TOML boolean reads as the fallback.
    o.default_value = lenient_string(e, "default", "false");
    if (o.default_value != "true" && o.default_value != "false") manifest_fail("boolean default must be true or false");
  } else if (type == "choice") {
    o.type = kModOptionChoice;
    o.default_value = required_string(e, "default");
    for (const toml::value& c : entry_array(e, "choice"))
      o.choices.push_back({required_string(c, "value"), required_string(c, "label")});
    // An empty choice array fails here as well, since nothing in it can match the default.
    if (std::none_of(o.choices.begin(), o.choices.end(), [&](const ModOptionChoice& c) { return c.value == o.default_value; }))
      manifest_fail("choice default is not declared");
  } else if (type == "integer") {
    o.type = kModOptionInteger;
    o.min = required_integer(e, "min");
    o.max = required_integer(e, "max");
    o.step = lenient_integer(e, "step", 1);
    const int64_t def = required_integer(e, "default");
    // The order matters: on_step divides by step and expects min <= default, so both are
    // established before it runs. With min 10, max 50 and step 15, a default of 40 passes (30 % 15
    // is 0) and 45 fails (35 % 15 is 5). max itself need not lie on a step.
    if (o.min > o.max || def < o.min || def > o.max || o.step < 1 || !on_step(o.min, def, o.step))
      manifest_fail("invalid integer bounds/default");
    // Gives one decimal spelling whatever the manifest used: 0x10 becomes "16" and 1_000 becomes
    // "1000".
    o.default_value = std::to_string(def);
  } else {
    manifest_fail("unknown option type");
  }
}

void read_options(ManifestRead& r) {
  ModPackage& p = r.pkg;
  if (!manifest_has(r.root, "option")) return;
  for (const toml::value& e : entry_array(r.root, "option")) {
    ModOption o;
    o.feature = r.entry_feature(e);
    o.id = required_string(e, "id");
    o.label = required_string(e, "label");
    o.description = optional_string(e, "description");
    o.group = optional_string(e, "group", "General");
    o.disabled_by = optional_string(e, "disabled_by");
    const std::string type = required_string(e, "type");
    if (!r.has_feature(o.feature)) manifest_fail("option references unknown feature");
    // The option is not appended yet, so a match here is an earlier one in the same feature.
    if (!is_valid_package_id(o.id) || r.find_option(o.feature, o.id)) manifest_fail("invalid or duplicate option id");
    read_option_type(e, type, o);
    p.options.push_back(std::move(o));
  }
  // A second pass, so that disabled_by may name an option declared further down. The vector no
  // longer grows, so the pointer from find_option stays valid.
  for (const ModOption& o : p.options) {
    if (o.disabled_by.empty()) continue;
    if (o.disabled_by == o.id) manifest_fail("option disabled_by references itself");
    const ModOption* by = r.find_option(o.feature, o.disabled_by);
    if (!by || by->type != kModOptionBoolean)
      manifest_fail("option disabled_by must name a boolean option in the same feature");
  }
}

}  // namespace

// The order of the calls is part of the logic: the package keys supply format_version, prepare and
// channel, options need the features, and the content sections look up both. On failure out keeps
// whatever was read before the throw, so callers must go by the return value.
bool ModPackageManager::read_manifest(const std::filesystem::path& path, ModPackage& out, std::string* error) {
  // Clears results of an earlier read, since the sections append to the vectors in out.
  out = ModPackage();
  try {
    const toml::value root = parse_toml_file(path);
    ManifestRead r{out, root};
    read_package_keys(r, path);
    read_targets_and_links(r);
    // Must come before read_features and the first entry_feature call; until then the flag is
    // false and entries would be assigned to "legacy".
    r.feature_style = manifest_has(root, "feature");
    read_features(r);
    read_options(r);
    read_manifest_resources(r);
    read_manifest_constraints(r);
    read_manifest_requirements(r);
    read_manifest_patches(r);
    read_manifest_overlays(r);
    read_manifest_plugins(r);
    read_manifest_derived_discs(r);
  } catch (const std::exception& e) {
    // A null error pointer drops the text, and the failure is then reported by the return value
    // alone.
    if (error) *error = path.string() + ": " + e.what();
    return false;
  }
  return true;
}

}  // namespace CorvaelV4
