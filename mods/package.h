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

class ModPackageManager {
 public:
  // Reads the manifest at `path` into `out`. On failure `error` (when given) holds the path, ": "
  // and the first broken rule; `out` holds what was read before it and is to be discarded.
  static bool read_manifest(const std::filesystem::path& path, ModPackage& out, std::string* error);
};

// Whether every value of an integer option from min to max, plus the addend, fits the encoding.
bool range_fits_encoding(int64_t min, int64_t max, int32_t encoding, int64_t addend);

}  // namespace CorvaelV4
