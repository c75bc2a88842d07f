#pragma once
// The resolved content plan: the active packages in dependency order and every concrete change
// they make (guarded patches, disc overlays, derived discs, trusted plug-ins, resource files),
// identified by the SHA-256 of its canonical plan text. Also the patch value encoder, the
// helpers of the patch checks and the built-in resolver registry.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mods/feature_resources.h"
#include "mods/package.h"
#include "mods/selection_rules.h"

namespace CorvaelV4 {

struct ModOwnedWrite {
  uint64_t offset = 0;  // relative to the patch's address
  std::vector<uint8_t> bytes;
  bool operator==(const ModOwnedWrite&) const = default;
};

// One guarded write. Exactly one of `replacement` (the whole guard range) and `owned` (sparse
// writes inside the guard, ascending, not overlapping) is non-empty.
struct ModPlanPatch {
  int32_t target = kModTargetMainExe;
  uint64_t address = 0;  // guest address for main_exe, byte offset on the disc otherwise
  std::vector<uint8_t> guard;
  std::vector<uint8_t> replacement;
  std::vector<ModOwnedWrite> owned;
  std::string package;
  std::string feature;
};

struct ModPlanOverlay {
  int32_t target = kModTargetDiscRaw;
  uint64_t offset = 0;
  std::vector<uint8_t> payload;
  std::string sha256;
  std::string expected_sha256;  // may be empty
  std::string package;
  std::string feature;
};

struct ModPlanDerivedDisc {
  std::string kind = "vcdiff";
  std::filesystem::path patch_path;
  std::string patch_sha256;
  uint64_t output_size = 0;
  std::string output_sha256;
  std::string package;
};

struct ModPlanPlugin {
  std::string id;
  std::string package;
  std::string feature;
  bool netplay_local_view = false;
  bool netplay_input = false;
  bool netplay_host_output = false;
};

struct ModPlanResource {
  std::string package;
  std::string feature;
  std::string resource;
  std::filesystem::path path;
  std::string format;
  std::string sha256;       // declared digest, may be empty
  ModResourceBuffer data;   // only for a declared digest, loaded and verified
};

// The result of ModPackageManager::resolve. The six content lists and `packages` are empty
// unless `ok`; `problems`, `activations` and `errors` are always kept.
struct ModContentPlan {
  bool ok = false;
  std::string fingerprint;  // SHA-256 of the plan text, empty unless ok
  // IMPORTANT: point into the manager's catalog; valid while the catalog is unchanged.
  std::vector<const ModPackage*> packages;
  std::vector<ModPlanPatch> patches;
  std::vector<ModPlanOverlay> overlays;
  std::vector<ModPlanDerivedDisc> derived_discs;
  std::vector<ModPlanPlugin> plugins;
  std::vector<ModPlanResource> resources;
  std::vector<ModRequirementProblem> problems;
  std::vector<ModFeatureActivation> activations;
  ModEffectiveSelection effective_selection;  // filled only when ok
  std::vector<std::string> errors;
};

// ---- Built-in resolvers ----
// What a built-in resolver may read while its package's content is built.
struct ResolveContext {
  const std::map<std::string, const ModPackage*>* active = nullptr;
  const ModEffectiveSelection* effective = nullptr;
  ModVerifiedResourceCache* resources = nullptr;
  const ModPackage* package = nullptr;
  const ModSelection* selection = nullptr;
};
// Appends complete patches (package and feature filled); false means failure.
using BuiltinResolverFn = std::function<bool(const ModPackage&, const ModSelection&, const ResolveContext&,
                                             std::vector<ModPlanPatch>&, std::vector<std::string>&)>;
using BuiltinResolverRegistry = std::map<std::string, BuiltinResolverFn>;

BuiltinResolverRegistry& builtin_resolver_registry();
// First-wins; refuses an invalid id or an empty callback.
bool register_builtin_resolver(const std::string& id, BuiltinResolverFn fn);
void clear_builtin_resolvers();

// ---- Plan text and values ----
std::string write_plan_text(const std::vector<const ModPackage*>& packages, const ModEffectiveSelection& effective,
                            const std::vector<ModPlanPatch>& patches, const std::vector<ModPlanOverlay>& overlays,
                            const std::vector<ModPlanDerivedDisc>& derived_discs,
                            const std::vector<ModPlanPlugin>& plugins, const std::vector<ModPlanResource>& resources,
                            const std::string& source_disc);
// Writes a value as u8, u16le or u32le (little-endian); refuses negative values, values past the
// encoding's limit and mips_lui_ori_u32 (the plan builder encodes that pair itself). An encoding
// outside the four defined ones accepts only 0 and leaves `out` empty.
bool encode_patch_value(int32_t encoding, int64_t value, std::vector<uint8_t>& out);
// The option value of the active plan: the package the selection names, the plan's effective
// selection for it (an empty one when none).
std::string get_option_value_for(const ModPackageManager& manager, const ModContentPlan& plan,
                                 const std::string& package, const std::string& feature, const std::string& option);

// ---- Patch checks ----
const char* patch_target_name(int32_t target);
// "main_exe:0x1f-0x20": the target and the one byte at `address`.
std::string patch_location_text(int32_t target, uint64_t address);
// Sets `flag` when the patch writes any byte of [start, start + length); a set flag stays set.
void writes_overlap_range(const ModPlanPatch& patch, uint64_t start, uint64_t length, bool& flag);
// Over the bytes the patch writes inside [start, start + length), in ascending order: the first
// address where its guard or written byte differs from the other patch's (`other_guard` and
// `other_written` hold `length` bytes for the range). Once `found` is set nothing changes.
void first_write_mismatch(const ModPlanPatch& patch, uint64_t start, uint64_t length, const uint8_t* other_guard,
                          const uint8_t* other_written, bool& found, uint64_t& address);

}  // namespace CorvaelV4
