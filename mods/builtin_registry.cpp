// The built-in feature and media-preparer registries and the plug-in audit.
#include "mods/builtin_registry.h"

#include <set>
#include <system_error>

namespace CorvaelV4 {

namespace fs = std::filesystem;

namespace {

// Keeps two process-wide maps keyed by id, one of feature callbacks and hook lists, one of media
// preparers. Registration checks its arguments and looks for a clash before it stores; the run and
// query functions look ids up without adding entries. The audit compares manifests on disk with
// what the feature map holds at that moment, so features have to be registered first. Hook
// addresses are compared under this mask, which turns 0x80010000 and 0xA0010000 both into
// 0x00010000.
constexpr uint32_t kPhysicalMask = 0x1FFFFFFF;

// A function-local static is built on first use, so registrations made during static
// initialisation of another source file find a constructed map.
std::map<std::string, MediaPreparer>& preparers() {
  static std::map<std::string, MediaPreparer> registry;
  return registry;
}

// The member pointer picks the callback to fill. Slots are independent: an id with an apply
// callback can still gain a reset callback, while a second apply callback returns false.
bool set_slot(const char* id, FeatureCallback callback, FeatureCallback FeatureCallbacks::*slot) {
  // These checks come before the indexing below, which would otherwise leave an empty entry behind
  // for a refused call.
  if (!id || !callback || !is_valid_package_id(id)) return false;
  FeatureCallbacks& entry = feature_callback_registry()[id];
  if (entry.*slot) return false;
  entry.*slot = callback;
  return true;
}

bool add_call_hook(const std::string& id, uint32_t address, const void* callback, bool replacement) {
  if (!is_valid_package_id(id) || address == 0 || !callback) return false;
  FeatureCallbacks& entry = feature_callback_registry()[id];
  // Both sides are masked because call hooks keep the address as registered. Pre-call hooks and
  // replacements share this list, so a pre-call hook at 0x80010000 blocks a replacement at
  // 0xA0010000 under the same id.
  for (const FeatureCallHook& h : entry.call_hooks)
    if ((h.address & kPhysicalMask) == (address & kPhysicalMask)) return false;
  FeatureCallHook h;
  h.address = address;
  (replacement ? h.replacement : h.pre_call) = callback;
  entry.call_hooks.push_back(h);
  return true;
}

// A word-aligned guest address inside the first 8 MiB of RAM, through any of the three views.
bool ram_word_address(uint32_t address) { return address <= 0xBFFFFFFF && (address & 0x1F800003) == 0; }

// The top six bits are the MIPS opcode. 0x8C820000 gives 0x23, a load word, and passes; opcode
// 0x27 falls between the ranges and fails.
bool is_load_store(uint32_t instruction) {
  const uint32_t op = instruction >> 26;
  return (op >= 0x20 && op <= 0x26) || (op >= 0x28 && op <= 0x2B) || op == 0x2E || op == 0x32 || op == 0x3A;
}

// Uses find rather than indexing, so asking about an unknown id adds nothing. The pointer dies
// when the registry is cleared.
const FeatureCallbacks* find_entry(const std::string& id) {
  const FeatureCallbackRegistry& r = feature_callback_registry();
  const auto it = r.find(id);
  return it == r.end() ? nullptr : &it->second;
}

}  // namespace

FeatureCallbackRegistry& feature_callback_registry() {
  static FeatureCallbackRegistry registry;
  return registry;
}

bool register_feature_after_load_callback(const char* id, FeatureCallback cb) {
  return set_slot(id, cb, &FeatureCallbacks::after_load);
}
bool register_feature_after_load_callback(const std::string& id, FeatureCallback cb) {
  return set_slot(id.c_str(), cb, &FeatureCallbacks::after_load);
}
bool register_feature_apply_callback(const char* id, FeatureCallback cb) {
  return set_slot(id, cb, &FeatureCallbacks::apply);
}
bool register_feature_apply_callback(const std::string& id, FeatureCallback cb) {
  return set_slot(id.c_str(), cb, &FeatureCallbacks::apply);
}
bool register_feature_reset_callback(const char* id, FeatureCallback cb) {
  return set_slot(id, cb, &FeatureCallbacks::reset);
}
bool register_feature_reset_callback(const std::string& id, FeatureCallback cb) {
  return set_slot(id.c_str(), cb, &FeatureCallbacks::reset);
}
bool register_feature_frame_callback(const char* id, FeatureCallback cb) {
  return set_slot(id, cb, &FeatureCallbacks::frame);
}
bool register_feature_frame_callback(const std::string& id, FeatureCallback cb) {
  return set_slot(id.c_str(), cb, &FeatureCallbacks::frame);
}

bool register_feature_pre_call_hook(const std::string& id, uint32_t address, const void* callback) {
  return add_call_hook(id, address, callback, false);
}
bool register_feature_call_replacement(const std::string& id, uint32_t address, const void* callback) {
  return add_call_hook(id, address, callback, true);
}

bool register_feature_entry_hook(const std::string& id, uint32_t address, const void* callback) {
  const uint32_t physical = address & kPhysicalMask;
  // The bound on the unmasked address is needed because the mask drops the top three bits:
  // 0xCF000000 would otherwise pass as 0x0F000000. 0x8F000010 is accepted and stored as
  // 0x0F000010.
  if (!callback || !is_valid_package_id(id) || (address & 3) != 0 || physical < 0x0F000000 ||
      physical > 0x0FFFFFFF || address > 0xBFFFFFFF)
    return false;
  // Searches the entries of every id, unlike call hooks, which are checked within one id.
  for (const auto& [other, entry] : feature_callback_registry())
    for (const FeatureEntryHook& h : entry.entry_hooks)
      if (h.address == physical) return false;
  feature_callback_registry()[id].entry_hooks.push_back({physical, callback, nullptr});
  return true;
}

bool register_feature_read_hook(const std::string& id, uint32_t address, uint32_t value, const void* callback) {
  if (!is_valid_package_id(id) || !callback || !ram_word_address(address)) return false;
  const uint32_t physical = address & kPhysicalMask;
  FeatureCallbacks& entry = feature_callback_registry()[id];
  for (const FeatureInstructionHook& h : entry.instruction_hooks)
    if (h.address == physical) return false;
  entry.instruction_hooks.push_back({physical, value, callback, nullptr});
  return true;
}

bool register_feature_write_hook(const std::string& id, uint32_t address, uint32_t instruction, const void* callback) {
  if (!is_load_store(instruction) || !is_valid_package_id(id) || !callback || !ram_word_address(address))
    return false;
  const uint32_t physical = address & kPhysicalMask;
  FeatureCallbacks& entry = feature_callback_registry()[id];
  // A clash needs the same address, the same word and a write callback, so one address can hold
  // write hooks for different instruction words.
  for (const FeatureInstructionHook& h : entry.instruction_hooks)
    if (h.address == physical && h.word == instruction && h.write) return false;
  entry.instruction_hooks.push_back({physical, instruction, nullptr, callback});
  return true;
}

bool register_media_preparer(const std::string& provider, MediaPrepareFn first, MediaPrepareFn second) {
  if (!is_valid_package_id(provider) || !first) return false;
  auto& r = preparers();
  if (r.count(provider) != 0) return false;
  r.emplace(provider, MediaPreparer{std::move(first), std::move(second)});
  return true;
}

// The pointer survives later registrations because std::map does not move its elements.
const MediaPreparer* find_media_preparer(const std::string& provider) {
  const auto& r = preparers();
  const auto it = r.find(provider);
  return it == r.end() ? nullptr : &it->second;
}

// Covers every registered id in ascending order, whether or not a plan uses it. A callback must
// not clear the registry, which would destroy the entry the loop stands on.
void run_feature_reset_callbacks() {
  for (const auto& [id, entry] : feature_callback_registry())
    if (entry.reset) entry.reset();
}
// An unknown id or an empty slot is a silent no-op, as in the two runners below.
void run_feature_apply_callback(const std::string& id) {
  if (const FeatureCallbacks* e = find_entry(id); e && e->apply) e->apply();
}
void run_feature_after_load_callback(const std::string& id) {
  if (const FeatureCallbacks* e = find_entry(id); e && e->after_load) e->after_load();
}
void run_feature_frame_callback(const std::string& id) {
  if (const FeatureCallbacks* e = find_entry(id); e && e->frame) e->frame();
}

bool has_builtin_feature(const std::string& id) {
  const FeatureCallbacks* e = find_entry(id);
  return e && (e->after_load || e->apply || e->reset || e->frame || !e->call_hooks.empty() ||
               !e->entry_hooks.empty() || !e->instruction_hooks.empty());
}

std::vector<std::string> list_builtin_feature_ids() {
  std::vector<std::string> ids;
  for (const auto& [id, e] : feature_callback_registry())
    if (e.apply || e.reset || e.frame || !e.call_hooks.empty() || !e.entry_hooks.empty()) ids.push_back(id);
  return ids;
}

// Returns a copy, so the caller's list stays usable after the registry changes. An unknown id
// gives an empty list.
std::vector<FeatureCallHook> copy_feature_call_hooks(const std::string& id) {
  const FeatureCallbacks* e = find_entry(id);
  return e ? e->call_hooks : std::vector<FeatureCallHook>();
}
std::vector<FeatureEntryHook> copy_feature_entry_hooks(const std::string& id) {
  const FeatureCallbacks* e = find_entry(id);
  return e ? e->entry_hooks : std::vector<FeatureEntryHook>();
}
std::vector<FeatureInstructionHook> copy_feature_instruction_hooks(const std::string& id) {
  const FeatureCallbacks* e = find_entry(id);
  return e ? e->instruction_hooks : std::vector<FeatureInstructionHook>();
}

void clear_feature_callback_registry() { feature_callback_registry().clear(); }

PluginAuditReport load_manifests(const std::vector<fs::path>& directories) {
  PluginAuditReport report;
  std::set<std::string> declared;
  for (const fs::path& dir : directories) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec) || ec) {
      report.errors.push_back(dir.string() + ": not a directory");
      continue;
    }
    fs::recursive_directory_iterator it(dir, ec);
    // An error while stepping ends the walk of this directory only; manifests already read still
    // count, and the error is reported after the loop.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code sec;
      // symlink_status describes the link itself, so links, unknown types and failed queries are
      // asked again through is_regular_file, which follows links. A linked manifest counts; a
      // directory named manifest.toml does not.
      const fs::file_type type = it->symlink_status(sec).type();
      const bool regular = type == fs::file_type::symlink || type == fs::file_type::unknown || sec
                               ? it->is_regular_file(sec)
                               : type == fs::file_type::regular;
      if (!regular || it->path().filename() != "manifest.toml") continue;
      ModPackage pkg;
      std::string why;
      if (!ModPackageManager::read_manifest(it->path(), pkg, &why)) {
        const std::string prefix = it->path().string() + ": ";
        // The reader's message may already start with the path, and this keeps it from appearing
        // twice.
        report.errors.push_back(why.compare(0, prefix.size(), prefix) == 0 ? why : prefix + why);
        continue;
      }
      // Unreadable manifests are not counted. If the given directories overlap, a file counts
      // twice, while the set keeps each id once.
      ++report.manifest_count;
      for (const ModPlugin& p : pkg.plugins) declared.insert(p.id);
    }
    if (ec) report.errors.push_back(dir.string() + ": " + ec.message());
  }
  report.declared_ids.assign(declared.begin(), declared.end());
  // Waits until all directories are read, since a later one may declare the id.
  for (const std::string& id : list_builtin_feature_ids())
    if (declared.count(id) == 0) report.undeclared_ids.push_back(id);
  return report;
}

std::vector<std::string> selected_ids_without_catalog_entry(const ModPackageManager& m) {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : m.selection) {
    const auto it = m.catalog.find(id);
    // A catalog key with an empty version list counts as missing too.
    if (it == m.catalog.end() || it->second.empty()) ids.push_back(id);
  }
  return ids;
}

}  // namespace CorvaelV4
