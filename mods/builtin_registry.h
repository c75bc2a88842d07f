#pragma once
// Process-wide registries of code compiled into the program that packages name by id: built-in
// feature plug-ins (callbacks and guest hook lists the mod runtime runs for an active plan) and
// media preparers (which build a package's verified files from the user's own inputs). Also the
// plug-in audit of manifests and one catalog query of the boot path.
//
// Registrations are first-wins: a second one under the same id is refused and the first stays.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mods/package.h"

namespace CorvaelV4 {

using FeatureCallback = void (*)();

struct FeatureCallHook {
  uint32_t address = 0;  // as registered
  const void* pre_call = nullptr;
  const void* replacement = nullptr;
};
struct FeatureEntryHook {
  uint32_t address = 0;  // physical (low 29 bits)
  const void* callback = nullptr;
  const void* unused = nullptr;
};
struct FeatureInstructionHook {
  uint32_t address = 0;  // physical (low 29 bits)
  uint32_t word = 0;
  const void* read = nullptr;
  const void* write = nullptr;
};

struct FeatureCallbacks {
  FeatureCallback after_load = nullptr;
  FeatureCallback apply = nullptr;
  FeatureCallback reset = nullptr;
  FeatureCallback frame = nullptr;
  std::vector<FeatureCallHook> call_hooks;
  std::vector<FeatureEntryHook> entry_hooks;
  std::vector<FeatureInstructionHook> instruction_hooks;
};

using FeatureCallbackRegistry = std::map<std::string, FeatureCallbacks>;

struct MediaPrepareRequest;
struct MediaPrepareResult;
using MediaPrepareFn = std::function<bool(const MediaPrepareRequest&, MediaPrepareResult&)>;
struct MediaPreparer {
  MediaPrepareFn first;
  MediaPrepareFn second;  // may be empty; preparation does not use it
};

bool register_feature_after_load_callback(const char* id, FeatureCallback callback);
bool register_feature_after_load_callback(const std::string& id, FeatureCallback callback);
bool register_feature_apply_callback(const char* id, FeatureCallback callback);
bool register_feature_apply_callback(const std::string& id, FeatureCallback callback);
bool register_feature_reset_callback(const char* id, FeatureCallback callback);
bool register_feature_reset_callback(const std::string& id, FeatureCallback callback);
bool register_feature_frame_callback(const char* id, FeatureCallback callback);
bool register_feature_frame_callback(const std::string& id, FeatureCallback callback);

bool register_feature_pre_call_hook(const std::string& id, uint32_t address, const void* callback);
bool register_feature_call_replacement(const std::string& id, uint32_t address, const void* callback);
// Entry points of guest code at physical 0x0F000000-0x0FFFFFFF; one owner per physical address.
bool register_feature_entry_hook(const std::string& id, uint32_t address, const void* callback);
// Word-aligned addresses in the first 8 MiB of RAM.
bool register_feature_read_hook(const std::string& id, uint32_t address, uint32_t value, const void* callback);
// Only on load and store instructions.
bool register_feature_write_hook(const std::string& id, uint32_t address, uint32_t instruction, const void* callback);
bool register_media_preparer(const std::string& provider, MediaPrepareFn first, MediaPrepareFn second);
// The preparer registered under the provider id, or none.
const MediaPreparer* find_media_preparer(const std::string& provider);

void run_feature_reset_callbacks();
void run_feature_apply_callback(const std::string& id);
void run_feature_after_load_callback(const std::string& id);
void run_feature_frame_callback(const std::string& id);
bool has_builtin_feature(const std::string& id);
std::vector<std::string> list_builtin_feature_ids();
std::vector<FeatureCallHook> copy_feature_call_hooks(const std::string& id);
std::vector<FeatureEntryHook> copy_feature_entry_hooks(const std::string& id);
std::vector<FeatureInstructionHook> copy_feature_instruction_hooks(const std::string& id);
FeatureCallbackRegistry& feature_callback_registry();
void clear_feature_callback_registry();

struct PluginAuditReport {
  std::vector<std::string> undeclared_ids;  // registered, declared by no readable manifest
  std::vector<std::string> declared_ids;    // ascending, no repeats
  std::vector<std::string> errors;
  uint64_t manifest_count = 0;
};
// Reads every "manifest.toml" below the directories and compares their plug-ins with the registry.
PluginAuditReport load_manifests(const std::vector<std::filesystem::path>& directories);

// Selected package ids the catalog has no version of, in id order.
std::vector<std::string> selected_ids_without_catalog_entry(const ModPackageManager& manager);

}  // namespace CorvaelV4
