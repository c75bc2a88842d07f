// The active plan's guest-memory patches at the boot trigger and after a state load, the vanilla
// clearing for netplay, and the small services of the runtime record.
#include <cstdio>
#include <map>

#include "core/bus.h"
#include "core/function_entry.h"
#include "mods/builtin_registry.h"
#include "modrt/builtin_features.h"
#include "modrt/mod_hooks.h"
#include "modrt/mod_runtime.h"
#include "netplay/netplay_profile.h"

using namespace CorvaelV4;


namespace {

// Writes the active plan's main_exe patches into guest RAM, at the boot trigger and again after a
// state load. Both paths check the address range and guards of the whole plan before the first
// write, so a refused plan leaves RAM untouched. They share boot_patches_done and the armed byte
// derived from it, which set_boot_applied keeps in step. Clearing for netplay empties the plan and
// sets the same flag back. The remaining functions read or set fields of the one runtime record.
constexpr uint32_t kPhysical = 0x1FFFFFFF;

// One byte of guest memory without side effects (0 where nothing is mapped).
uint8_t peek8(uint32_t address) {
  uint32_t w = 0;
  if (!bus_peek32(address & ~3u, &w)) return 0;
  // The aligned word is little-endian: for 0x80010006 the word at 0x80010004 is read and shifted
  // right by 16.
  return static_cast<uint8_t>(w >> (8 * (address & 3)));
}

// Bytes from the patch address that the patch reads or writes.
uint64_t patch_extent(const ModPlanPatch& p) {
  // An owned write can end past both the guard and the replacement: a 4-byte guard with 2 owned
  // bytes at offset 8 gives 10.
  uint64_t end = p.guard.size() > p.replacement.size() ? p.guard.size() : p.replacement.size();
  for (const ModOwnedWrite& w : p.owned)
    if (w.offset + w.bytes.size() > end) end = w.offset + w.bytes.size();
  return end;
}

// Main RAM (mirrored up to 8 MiB) through KUSEG, KSEG0 or KSEG1: nothing else may be guarded or
// written, since scratchpad, I/O registers and the BIOS answer differently or have side effects.
bool inside_main_ram(const ModPlanPatch& p) {
  constexpr uint64_t kWindow = 8u << 20;
  const uint64_t length = patch_extent(p);
  // Testing the base first keeps the subtraction from wrapping. The end may touch the window's
  // end: at 0x807FFFFC a length of 4 passes and 8 does not.
  for (uint64_t base : {uint64_t(0x00000000), uint64_t(0x80000000), uint64_t(0xA0000000)})
    if (p.address >= base && p.address - base + length <= kWindow) return true;
  return false;
}

// The first main_exe patch outside main RAM, or none.
const ModPlanPatch* patch_outside_ram(const ModContentPlan& plan) {
  for (const ModPlanPatch& p : plan.patches)
    if (p.target == kModTargetMainExe && !inside_main_ram(p)) return &p;
  return nullptr;
}

void write_patch(const ModPlanPatch& p) {
  const uint32_t at = static_cast<uint32_t>(p.address);
  // A patch with owned writes is written through them alone. Its replacement is not used, and the
  // bytes between the owned ranges keep what RAM holds.
  if (!p.owned.empty()) {
    for (const ModOwnedWrite& w : p.owned) {
      const uint32_t base = at + static_cast<uint32_t>(w.offset);
      for (size_t i = 0; i < w.bytes.size(); ++i) host_write8(base + static_cast<uint32_t>(i), w.bytes[i]);
      // The mask makes the mark the same for each segment: 0x80010000 and 0xA0010000 both mark
      // 0x00010000.
      ram_mark_dirty(base & kPhysical, static_cast<uint32_t>(w.bytes.size()));
    }
    return;
  }
  for (size_t i = 0; i < p.replacement.size(); ++i) host_write8(at + static_cast<uint32_t>(i), p.replacement[i]);
  ram_mark_dirty(at & kPhysical, static_cast<uint32_t>(p.replacement.size()));
}

// Writes every main_exe patch in plan order; the number written.
uint32_t write_main_exe_patches(const ModContentPlan& plan) {
  uint32_t n = 0;
  for (const ModPlanPatch& p : plan.patches) {
    if (p.target != kModTargetMainExe) continue;
    write_patch(p);
    ++n;
  }
  return n;
}

// The flag and the armed byte change together here. The trigger is armed only with mods active,
// patches still to be done and a nonzero trigger address, so an address of 0 means no trigger.
void set_boot_applied(ModRuntimeState& s, bool applied) {
  install_mod_slots();
  s.boot_patches_done = applied;
  mod_boot_trigger_armed = (s.mods_active && !applied && s.boot_trigger_address != 0) ? 1u : 0u;
}

}  // namespace

// Passes the flag's own value back, so only the armed byte is worked out anew. This is needed
// after mods_active or boot_trigger_address changes.
void mod_boot_trigger_rearm() {
  ModRuntimeState& s = mod_runtime_state();
  set_boot_applied(s, s.boot_patches_done);
}

bool mod_boot_trigger_at_impl(uint32_t pc) {
  // Only pc is masked, so the trigger address has to be stored in physical form: pc 0x80010000
  // matches a stored 0x00010000.
  return (pc & kPhysical) == mod_runtime_state().boot_trigger_address;
}

void apply_mod_plan_at_boot_impl(uint32_t pc) {
  ModRuntimeState& s = mod_runtime_state();
  if (!s.mods_active || s.boot_patches_done || (pc & kPhysical) != s.boot_trigger_address) return;
  const ModContentPlan& plan = s.active_plan;
  if (plan.patches.empty()) {
    set_boot_applied(s, true);
    return;
  }
  if (const ModPlanPatch* p = patch_outside_ram(plan)) {
    std::fprintf(stderr, "corvael: mod plan %s rejected at 0x%08X (patch outside main RAM; booting unmodified)\n",
                 plan.fingerprint.c_str(), static_cast<uint32_t>(p->address));
    // A refused plan also counts as done. This disarms the trigger, so the same plan is not tried
    // again when the address is next reached.
    set_boot_applied(s, true);
    return;
  }
  // All guards are compared before any write. Checking and writing patch by patch would leave the
  // game half patched when a later guard fails, and an earlier patch could spoil a guard that
  // overlaps it.
  for (const ModPlanPatch& p : plan.patches) {
    if (p.target != kModTargetMainExe) continue;
    for (size_t i = 0; i < p.guard.size(); ++i) {
      const uint32_t at = static_cast<uint32_t>(p.address + i);
      if (peek8(at) == p.guard[i]) continue;
      std::fprintf(stderr, "corvael: mod plan %s rejected at 0x%08X (expected-byte guard failed; booting unmodified)\n",
                   plan.fingerprint.c_str(), at);
      set_boot_applied(s, true);
      return;
    }
  }
  write_main_exe_patches(plan);
  set_boot_applied(s, true);
  std::printf("corvael: applied mod plan %s\n", plan.fingerprint.c_str());
}

void reapply_mod_plan_after_load() {
  ModRuntimeState& s = mod_runtime_state();
  if (!s.mods_active || !s.active_plan.ok || s.own_view_plan) return;
  const ModContentPlan& plan = s.active_plan;
  if (const ModPlanPatch* p = patch_outside_ram(plan)) {
    std::fprintf(stderr, "corvael: mod plan %s rejected after savestate restore at 0x%08X (patch outside main RAM)\n",
                 plan.fingerprint.c_str(), static_cast<uint32_t>(p->address));
    // Unlike at boot, a refusal here leaves boot_patches_done alone, so a trigger that is still
    // armed stays armed.
    return;
  }
  // The loaded RAM must hold, at every guarded byte, the stock byte or the byte the plan writes
  // there: a state of other code at those addresses is left alone. This is checked on every load,
  // also after the plan was written in this run, since the state may come from anywhere.
  std::map<uint32_t, uint8_t> patched;
  // The bytes are gathered from all main_exe patches first, because a guarded byte may be one that
  // a different patch writes.
  for (const ModPlanPatch& p : plan.patches) {
    if (p.target != kModTargetMainExe) continue;
    const uint32_t at = static_cast<uint32_t>(p.address);
    if (!p.owned.empty()) {
      for (const ModOwnedWrite& w : p.owned)
        for (size_t i = 0; i < w.bytes.size(); ++i)
          patched.emplace(at + static_cast<uint32_t>(w.offset + i), w.bytes[i]);
    } else {
      for (size_t i = 0; i < p.replacement.size(); ++i) patched.emplace(at + static_cast<uint32_t>(i), p.replacement[i]);
    }
  }
  for (const ModPlanPatch& p : plan.patches) {
    if (p.target != kModTargetMainExe) continue;
    for (size_t i = 0; i < p.guard.size(); ++i) {
      const uint32_t at = static_cast<uint32_t>(p.address + i);
      const uint8_t live = peek8(at);
      // With guard byte 0x10 and planned byte 0x20, a live 0x10 or 0x20 passes, while 0x30 refuses
      // the whole plan. A guarded byte that no patch writes must still be the stock one.
      if (live == p.guard[i]) continue;
      const auto it = patched.find(at);
      if (it != patched.end() && it->second == live) continue;
      std::fprintf(stderr, "corvael: mod plan %s rejected after savestate restore at 0x%08X (expected-byte guard failed)\n",
                   plan.fingerprint.c_str(), at);
      return;
    }
  }
  const uint32_t written = write_main_exe_patches(plan);
  // The restored game already holds the patches, so the boot trigger is disarmed as well.
  set_boot_applied(s, true);
  // The callbacks run once the patches are in RAM, each under its own plugin's scope, and also
  // when the plan has no main_exe patch.
  for (const ModPlanPlugin& entry : plan.plugins) {
    ModPluginScope scope(&entry, nullptr);
    run_feature_after_load_callback(entry.id);
  }
  if (written) std::printf("corvael: reapplied mod plan %s after savestate restore\n", plan.fingerprint.c_str());
}

// Empties what the plan put into the record, but leaves mods_active, own_view_plan and the boot
// flag to the caller. The disc layer is rearmed last, when the sector lists, the path and the
// flags are already cleared.
void drop_runtime_plan(ModRuntimeState& s, bool installed) {
  clear_mod_hook_tables();
  s.appended_runs.clear();
  s.mod_tracks.clear();
  s.appended_track_start = 0;
  ModContentPlan empty;
  plan_move_assign(s.active_plan, empty);
  s.plan_installed = installed;
  clear_option_overrides();
  ModContentPlan empty_launcher;
  plan_move_assign(s.launcher_plan, empty_launcher);
  s.raw_patch_sectors.clear();
  s.user_patch_sectors.clear();
  s.raw_overlay_sectors.clear();
  s.user_overlay_sectors.clear();
  s.derived_disc_path.clear();
  s.last_error.clear();
  s.disc_layer_enabled = false;
  s.disc_plan_rejected = false;
  mod_disc_layer_rearm();
}

int clear_mods_for_netplay(std::string* error) {
  // The reset callbacks come first, while the plan and its hook tables are still in place.
  run_feature_reset_callbacks();
  netplay_profile_set_active(0);
  netplay_profile_set_fingerprint("");
  ModRuntimeState& s = mod_runtime_state();
  s.content_prepared = false;
  // The counter advances even when no mods are active, so each call shows up as a change.
  ++s.change_counter;
  if (s.mods_active) {
    drop_runtime_plan(s, true);
    s.own_view_plan = false;
    // mods_active is still true here, so a nonzero trigger address arms the trigger again. When it
    // is reached, the now empty plan writes nothing and is marked done.
    set_boot_applied(s, false);
    std::printf("corvael: mods cleared for netplay (vanilla session)\n");
  }
  if (error) error->clear();
  return 1;
}

bool save_mod_selection() {
  ModRuntimeState& s = mod_runtime_state();
  // False stands both for inactive mods and for a failed write, but only the failed write prints a
  // message.
  if (!s.mods_active) return false;
  std::string error;
  if (!s.manager.write_mod_state(&error)) {
    std::fprintf(stderr, "corvael: mods: could not save state.toml: %s\n", error.c_str());
    return false;
  }
  return true;
}

void set_mod_error_text(const std::string& text) {
  ModRuntimeState& s = mod_runtime_state();
  // Content prepared earlier no longer counts once an error is recorded.
  s.content_prepared = false;
  ++s.change_counter;
  get_mod_error_text() = text;
}

int own_view_input_plugin_active() {
  const ModRuntimeState& s = mod_runtime_state();
  if (!s.own_view_plan || !s.active_plan.ok) return 0;
  for (const ModPlanPlugin& g : s.active_plan.plugins)
    if (g.netplay_input) return 1;
  return 0;
}

int own_view_plugins_present() {
  const ModRuntimeState& s = mod_runtime_state();
  return s.own_view_plan && s.active_plan.ok && !s.active_plan.plugins.empty() ? 1 : 0;
}

void enable_mod_disc_layer() {
  // The flag is set before the rearm, so that the rearm finds the layer enabled.
  mod_runtime_state().disc_layer_enabled = true;
  mod_disc_layer_rearm();
}

void plan_move_assign(ModContentPlan& to, ModContentPlan& from) {
  // Without this test, assigning a plan to itself would end with the plan emptied by the last
  // line.
  if (&to == &from) return;
  to = std::move(from);
  // A moved-from plan has unspecified contents, so the source is reset to a default one.
  from = ModContentPlan();
}

void set_mod_progress_pump(std::function<void()> pump) { mod_runtime_state().progress_pump = std::move(pump); }
void set_mod_launcher_flag(uint8_t flag) { mod_runtime_state().launcher_flag = flag; }
uint8_t get_mod_launcher_flag() { return mod_runtime_state().launcher_flag; }
int mod_runtime_stub_zero() { return 0; }
std::string active_plan_fingerprint_text() { return mod_runtime_state().active_plan.fingerprint; }
std::filesystem::path mods_root_path() { return mod_runtime_state().manager.root; }
// The reference points into the record, and drop_runtime_plan clears the path behind it. A caller
// that needs the old path for longer must copy it.
const std::filesystem::path& derived_disc_path_ref() { return mod_runtime_state().derived_disc_path; }

void set_mod_host_callbacks(int (*disc_path)(std::string*, void*),
                            intptr_t (*callback)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t)) {
  ModRuntimeState& s = mod_runtime_state();
  s.host_disc_path_provider = disc_path;
  s.host_callback = callback;
}

void mod_runtime_set_disc_queries(const char* (*path)(), int32_t (*index)()) {
  ModRuntimeState& s = mod_runtime_state();
  s.mounted_disc_path = path;
  s.mounted_disc_index = index;
}

std::string mod_runtime_private_disc_path() { return mod_runtime_state().derived_disc_path.string(); }

intptr_t call_mod_host_callback(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e) {
  const ModRuntimeState& s = mod_runtime_state();
  // Without a callback the result is 0, which a caller cannot tell from a callback that returned
  // 0.
  return s.host_callback ? s.host_callback(a, b, c, d, e) : 0;
}

int mod_guest_game_entered() { return guest_game_entered ? 1 : 0; }
