#pragma once
// One package version as its manifest.toml describes it, and the manifest reader. Every list
// keeps manifest order; a record is copied and moved as a whole.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mods/package_values.h"

namespace CorvaelV4 {

enum ModPackageOrigin : int32_t { kModOriginBundled = 0, kModOriginInstalled = 1 };
enum ModOptionType : int32_t { kModOptionBoolean = 0, kModOptionChoice = 1, kModOptionInteger = 2 };
enum ModConstraintKind : int32_t { kModConstraintOrderedInteger = 0, kModConstraintRequiresFeature = 1 };
enum ModConstraintDirection : int32_t { kModNondecreasing = 0, kModNonincreasing = 1 };
enum ModPatchTarget : int32_t { kModTargetMainExe = 0, kModTargetDiscRaw = 1, kModTargetDiscUser = 2 };
enum ModValueEncoding : int32_t {
  kModEncodingU8 = 0,
  kModEncodingU16le = 1,
  kModEncodingU32le = 2,
  kModEncodingMipsLuiOri = 3,  // "mips_lui_ori_u32": upper half in a LUI, lower in the ORI after it
};
enum ModIntegerOp : int32_t { kModOpEq = 0, kModOpNe = 1, kModOpLt = 2, kModOpLe = 3, kModOpGt = 4, kModOpGe = 5 };

// Option id (of the entry's own feature) -> the value text it must hold; all must hold.
using ModConditions = std::map<std::string, std::string>;

struct ModAuthorLink {
  std::string name;
  std::string url;
};

struct ModTarget {
  std::string game_id;
  std::string exe_sha256;   // empty: any executable
  std::string disc_sha256;  // empty: any disc
};

struct ModDependency {
  std::string id;
  std::string version = "*";  // a version range
};

struct ModFeature {
  std::string id;
  std::string name;
  std::string author;
  std::string description;
  std::string group = "General";
  int32_t channel = kModChannelStable;
  bool default_enabled = false;
  bool hidden = false;
  bool legacy = false;  // the feature "legacy" the reader makes for a package without [[feature]]
};

struct ModOptionChoice {
  std::string value;
  std::string label;
};

struct ModOption {
  std::string feature;
  std::string id;
  std::string label;
  std::string description;
  std::string group = "General";
  int32_t type = kModOptionBoolean;
  std::string default_value;  // the manifest's `default`: "true"/"false", a choice value or an integer
  int64_t min = 0;
  int64_t max = 0;
  int64_t step = 1;
  std::vector<ModOptionChoice> choices;
  std::string disabled_by;  // a boolean option of the same feature, or empty
};

struct ModConstraint {
  std::string feature;
  int32_t kind = kModConstraintOrderedInteger;
  int32_t direction = kModNondecreasing;
  std::vector<std::string> options;  // ordered_integer
  std::string requires_feature;      // requires_feature, with the option pair both set or both empty
  std::string requires_option;
  std::string requires_value;
};

struct ModRequirement {
  std::string feature;
  std::string package;
  std::string version = "*";
  std::string requires_feature;
  ModConditions conditions;
};

struct ModResource {
  std::string feature;
  std::string id;
  std::string label;
  std::string description;
  std::string file_patterns;
  std::string file_description;
  std::string format = "file";
  bool required = false;
  int64_t size = 0;    // verified media only
  std::string sha256;  // verified media only
  std::string shared_source;
  bool input_only = false;
  bool hidden = false;
  std::string default_path;  // the manifest's `default`: a package-relative file or folder
};

struct ModPatchField {
  int64_t offset = 0;            // inside the patch's expected bytes
  std::vector<uint8_t> replace;  // literal field
  std::string option;            // option field
  int32_t encoding = kModEncodingU8;
  int64_t addend = 0;
};

struct ModPatch {
  std::string feature;
  int32_t target = kModTargetMainExe;
  int64_t offset = 0;  // guest address for main_exe, byte offset in the disc image otherwise
  std::vector<uint8_t> expected;
  std::vector<uint8_t> replace;
  std::string replace_from;  // option id
  int32_t encoding = kModEncodingU8;
  int64_t replace_from_offset = 0;
  int64_t addend = 0;
  bool omit_when_default = false;
  std::string when_option;  // first entry of `conditions`
  std::string when_value;
  ModConditions conditions;
  bool has_when_integer = false;
  std::string when_integer_option;
  int32_t when_integer_op = kModOpEq;
  int64_t when_integer_value = 0;
  std::vector<ModPatchField> fields;
  int64_t order = 0;
};

struct ModOverlay {
  std::string feature;
  int32_t target = kModTargetDiscRaw;
  int64_t offset = 0;
  std::filesystem::path file_path;  // file overlay
  std::string resource;             // resource overlay
  int64_t resource_offset = 0;
  std::string sha256;
  std::string expected_sha256;
  int64_t length = 0;
  ModConditions conditions;
  bool has_when_feature = false;
  std::string when_feature_package;
  std::string when_feature_feature;
  bool when_feature_enabled = true;
  int64_t order = 0;
};

struct ModPlugin {
  std::string feature;
  std::string id;
  ModConditions conditions;
  int64_t order = 0;
  bool netplay_local_view = false;
  bool netplay_input = false;
  bool netplay_host_output = false;
};

struct ModDerivedDisc {
  std::string kind = "vcdiff";
  std::filesystem::path patch_path;
  std::string patch_sha256;
  int64_t output_size = 0;
  std::string output_sha256;
  std::string when_option;
  std::string when_value;
  ModConditions conditions;
};

struct ModPackage {
  uint32_t format_version = 0;
  std::string id;
  std::string version;
  std::string name;
  std::string author;
  std::vector<ModAuthorLink> author_links;
  std::string description;
  std::string license;
  std::string source_name;
  std::string source_url;
  std::string resolver = "declarative";  // or "builtin:<id>"
  std::string prepare;                   // media preparer id, empty when none
  std::string save_compatibility = "shared";
  int32_t channel = kModChannelStable;
  int32_t origin = kModOriginInstalled;  // set by the catalog
  std::filesystem::path directory;       // the folder that holds the manifest
  std::vector<ModTarget> targets;
  std::vector<ModDependency> dependencies;
  std::vector<std::string> conflicts;
  std::vector<ModFeature> features;
  std::vector<ModOption> options;
  std::vector<ModConstraint> constraints;
  std::vector<ModRequirement> requirements;
  std::vector<ModPatch> patches;
  std::vector<ModOverlay> overlays;
  std::vector<ModPlugin> plugins;
  std::vector<ModResource> resources;
  std::vector<ModDerivedDisc> derived_discs;
};

// Explicit enable state of a feature in the selection.
enum class ModFeatureState : int8_t { kUnset = 0, kOn = 1, kOff = 2 };

// One feature's part of a package's selection.
struct ModFeatureSelection {
  ModFeatureState enabled = ModFeatureState::kUnset;
  std::map<std::string, std::string> values;     // option id -> value text
  std::map<std::string, std::string> resources;  // resource id -> chosen path
  bool operator==(const ModFeatureSelection&) const = default;
};

// One package's part of the user's selection. `enabled` decides only the legacy feature.
struct ModSelection {
  bool enabled = false;
  std::string version;                         // empty: the newest installed version
  std::map<std::string, std::string> values;   // options of the legacy feature
  std::map<std::string, ModFeatureSelection> features;
  bool operator==(const ModSelection&) const = default;
};

// (package id, feature id, resource id)
struct ModResourceKey {
  std::string package;
  std::string feature;
  std::string resource;
  bool operator<(const ModResourceKey& o) const {
    if (package != o.package) return package < o.package;
    if (feature != o.feature) return feature < o.feature;
    return resource < o.resource;
  }
};

struct ModContentPlan;

// The catalog of one mods root ("bundled" and "installed" package versions), the user's
// selection kept in its "state.toml", the shared source bindings and the resource defaults the
// host generates. Copied whole where a private copy is needed.
class ModPackageManager {
 public:
  explicit ModPackageManager(std::filesystem::path root_path = {}) : root(std::move(root_path)) {}

  // Reads the manifest at `path` into `out`. On failure `error` (when given) holds the path, ": "
  // and the first broken rule; `out` holds what was read before it and is to be discarded.
  static bool read_manifest(const std::filesystem::path& path, ModPackage& out, std::string* error);

  // ---- Catalog ----
  void reset_to_root(const std::filesystem::path& root_path);
  // Empties the catalog and its problems, migrates the older "packages" folder, then scans
  // "bundled" and "installed" (in that order, so a version in both ends up as the installed one).
  bool reload_catalog(std::string* error);
  void migrate_catalog();
  bool scan_package_root(const std::filesystem::path& dir, bool installed, std::string* error);
  // Empty version text: the newest version by version order.
  const ModPackage* find_package_version(const std::string& id, const std::string& version) const;
  std::filesystem::path installed_catalog_dir() const { return root / "installed"; }

  // Removes one installed version from disk and from the catalog; refused while the selection
  // uses it, for a bundled version, and for a folder that is not installed/<id>/<version>.
  bool remove_package_version(const std::string& id, const std::string& version, std::string* error);

  // ---- Resolution ----
  // The selection as one checked content plan. The three texts are compared byte for byte with
  // the manifests' targets; `disc_sha256` also opens the plan text. `before_preparation` leaves
  // out what a media preparer has yet to build.
  ModContentPlan resolve(const std::string& game_id, const std::string& exe_sha256, const std::string& disc_sha256,
                         bool before_preparation) const;

  // ---- Selection lookups ----
  const ModPackage* find_selected_package(const std::string& id) const;
  const ModFeature* find_package_feature(const std::string& id, const std::string& feature) const;
  bool is_feature_enabled(const std::string& id, const std::string& feature) const;
  std::string get_option_value(const std::string& id, const std::string& feature, const std::string& option) const;

  // ---- The state file (root / "state.toml") ----
  // A file that cannot be used is set aside as "state.toml.bad" and nothing of it is applied.
  bool read_mod_state(std::string* error);
  bool write_mod_state(std::string* error) const;

  // ---- Setters: each checks the change and leaves the selection as it was when refused ----
  bool set_package_enabled(const std::string& id, bool enabled, std::string* error);
  bool select_package_version(const std::string& id, const std::string& version, std::string* error);
  bool set_package_option(const std::string& id, const std::string& option, const std::string& value,
                          std::string* error);
  bool select_feature_resource(const std::string& id, const std::string& feature, const std::string& resource,
                               const std::string& path, std::string* error);
  bool set_feature_enabled(const std::string& id, const std::string& feature, bool enabled, std::string* error);
  bool set_feature_option(const std::string& id, const std::string& feature, const std::string& option,
                          const std::string& value, std::string* error);

  std::map<ModResourceKey, std::filesystem::path> generated_resource_defaults;
  std::filesystem::path root;
  std::vector<std::string> catalog_problems;
  std::map<std::string, std::map<std::string, ModPackage>> catalog;
  std::map<std::string, ModSelection> selection;
  std::map<std::string, std::filesystem::path> source_bindings;
};

// Removes developer-channel features and every record they own; true when a feature remains.
bool strip_developer_features(ModPackage& package);

// ---- Selection rules, the same everywhere ----
// A package with exactly one feature, and that one the synthesised legacy feature.
bool is_legacy_package(const ModPackage& package);
const ModFeature* find_feature(const ModPackage& package, const std::string& feature);
const ModOption* find_option(const ModPackage& package, const std::string& feature, const std::string& option);
const ModResource* find_resource(const ModPackage& package, const std::string& feature, const std::string& resource);
// The feature state rule for a feature that is not the legacy one (for that one it answers its
// default; callers test the legacy flag and use the package switch).
bool feature_enabled_in(const ModPackage& package, const ModSelection& entry, const ModFeature& feature);
// The feature state rule including the legacy feature.
bool feature_is_on(const ModSelection& entry, const ModFeature& feature);
bool any_feature_enabled(const ModPackage& package, const ModSelection& entry);
std::string option_value_in(const ModPackage& package, const ModSelection& entry, const std::string& feature,
                            const std::string& option);
std::string option_value_with_override(const ModPackage& package, const ModSelection& entry,
                                       const std::string& feature, const std::string& option,
                                       const std::string* override_feature, const std::string* override_option,
                                       const std::string* override_value);
bool option_conditions_hold(const ModPackage& package, const ModSelection& entry, const std::string& feature,
                            const ModConditions& conditions);
// The quoted form the state writer uses.
std::string toml_basic_string(const std::string& text);

// Whether every value of an integer option from min to max, plus the addend, fits the encoding.
bool range_fits_encoding(int64_t min, int64_t max, int32_t encoding, int64_t addend);

}  // namespace CorvaelV4
