// Mod hook tables, their dispatch from the dispatcher, the interpreter and compiled code, the hook
// context and the guarded accessors.
#include "modrt/mod_hooks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clock/sched.h"
#include "config/env_table.h"
#include "config/mod_sites.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/function_entry.h"
#include "framegen/render_pass_hooks.h"
#include "framegen/fg_transform_history.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen_sites.h"
#include "mods/builtin_registry.h"
#include "modrt/builtin_features.h"
#include "hdtex/session.h"
#include "modrt/disc_layer.h"
#include "modrt/frame_services.h"
#include "modrt/host_services.h"
#include "modrt/mod_runtime.h"
#include "modrt/mod_neighbours.h"
#include "modrt/xlate.h"
#include "netplay/netplay_entry.h"

using namespace CorvaelV4;


namespace {

// Keeps hook tables sorted by physical address and runs the matching entries when the guest
// reaches a hooked call, function entry or instruction. Plug-in registrations go to the feature
// registry first; rebuild_mod_hooks runs the plan's apply callbacks, then copies their hooks into
// the call, entry and memory tables and sets the counters that gate dispatch. Game filter hooks
// skip the registry and enter their own table at once. Plug-in hooks run inside a ModPluginScope,
// which tells the rest of the runtime who is current and which context may ask for a skip. In an
// own-view session, call hooks take a guarded path on a copied context, while entry and memory
// hooks run only during a render pass.
constexpr uint32_t kPhysical = 0x1FFFFFFF;

// Either callback may be null. The owner is null for filter entries and otherwise points into the
// active plan's plug-in list, so such an entry is valid only while that list stays in place.
struct CallHookEntry {
  uint32_t key;
  ModCallPrehook pre;
  ModCallReplacement replacement;
  const ModPlanPlugin* owner;
};
struct EntryHookEntry {
  uint32_t key;
  ModEntryHook hook;
  const ModPlanPlugin* owner;
};
// Serves two dispatchers: each skips the entries that lack its own callback. The instruction is
// the word that must still be at the address for the hook to run.
struct MemoryHookEntry {
  uint32_t key;
  uint32_t instruction;
  ModInstructionHook instruction_hook;
  const ModPlanPlugin* owner;
  ModAddressHook address_hook;
};

struct HookTables {
  std::vector<CallHookEntry> call;
  std::vector<CallHookEntry> filter;
  std::vector<EntryHookEntry> entry;
  std::vector<MemoryHookEntry> memory;
  // Raised only around hooks of the call table on the ordinary path; guard_depth is its
  // counterpart on the guarded path.
  uint32_t call_depth = 0;
  int32_t guard_depth = 0;
};

HookTables& tables() {
  static HookTables t;
  return t;
}

// Text translation watches the calls the interpreter makes inside a run (see run_mod_call_hooks).
bool s_text_calls = false;

// Fills the slots before the count can become nonzero, because a nonzero count is what sends
// callers through them. Filter entries count even while no netplay runs, and text watching adds
// one so that calls arrive with both tables empty.
void recount_calls() {
  install_mod_slots();
  const HookTables& t = tables();
  call_hook_total = static_cast<uint32_t>(t.call.size() + t.filter.size() + (s_text_calls ? 1 : 0));
}

// A transfer to `address` that is a call: the instruction before the return address is a JAL to
// it or a JALR through a register holding it. Other transfers (branches inside a function, the
// returns) leave r31 pointing after a call to somewhere else.
bool is_call_to(const CpuContext* ctx, uint32_t address) {
  const uint32_t ra = ctx->gpr[31];
  uint32_t w = 0;
  // The call sits at r31 - 8 because its delay slot lies between it and the return address. Below
  // 8 the subtraction would wrap, and an unreadable word counts as no call.
  if (ra < 8 || !bus_peek32(ra - 8, &w)) return false;
  // A JAL keeps the top four bits of its delay slot's address. With r31 = 0x80010008 and the word
  // 0x0C004000, the target is 0x80000000 | (0x4000 << 2) = 0x80010000. The comparison is unmasked,
  // so the same function through another segment does not match.
  if ((w >> 26) == 3) return (((ra - 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2)) == address;
  if ((w >> 26) == 0 && (w & 0x3F) == 9) return ctx->gpr[(w >> 21) & 31] == address;
  return false;
}

// The text hook for a call the interpreter follows inside a run. A call the dispatcher entered
// has had it already (its function-entry record is of this cycle and address).
void translate_interpreted_call(CpuContext* ctx, uint32_t address) {
  // The newest record is at entry_seq - 1. With no record yet the mask still gives an index inside
  // the ring, and the next line tests entry_seq before trusting what it holds.
  const FnEntryRecord& last = g_fn_entry.entry_ring[(g_fn_entry.entry_seq - 1) & (kFnEntryRing - 1)];
  if (g_fn_entry.entry_seq && last.addr == address && last.cycle == sched_now()) return;
  if (is_call_to(ctx, address)) translate_guest_text(ctx, address);
}

// Index of the first entry with this key, or of the next larger key, or the size. Callers must
// therefore check both the bound and the key, and walk on from there to reach every hook of one
// address. The table must be sorted.
template <typename T>
size_t lower(const std::vector<T>& v, uint32_t key) {
  return static_cast<size_t>(
      std::lower_bound(v.begin(), v.end(), key, [](const T& e, uint32_t k) { return e.key < k; }) - v.begin());
}

// Stability matters: hooks on one address keep the order in which they were added, which is plan
// order for plug-ins and registration order for filters.
template <typename T>
void stable_by_key(std::vector<T>& v) {
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.key < b.key; });
}

// Copies the pointer's bits, since the registry holds callbacks as const void* and static_cast
// does not convert between that and a function pointer. The target must be the type that was
// registered, which nothing here checks.
template <typename To, typename From>
To fn_cast(From p) {
  To out;
  static_assert(sizeof(To) == sizeof(From));
  std::memcpy(&out, &p, sizeof out);
  return out;
}

// Plug-in code runs only for the active plan, and not while netplay keeps it for this player's view
// alone, unless a render pass re-runs the game's own code.
bool own_view_blocks() { return mod_runtime_state().own_view_plan && !render_pass_active; }

// -1 means the environment has not been read yet; 0 and 1 are the remembered answer.
int g_offline_probe = -1;

int game_filter_offline_probe() {
  int& cached = g_offline_probe;
  if (cached < 0) {
    cached = env_flag(EnvVar::PSX_GAME_FILTER_OFFLINE_PROBE) ? 1 : 0;
  }
  return cached;
}

// Runs the filters of one address in registration order until a replacement reports that it
// performed the call. No ModPluginScope is opened, because filters have no owner.
int run_game_filter_hooks(CpuContext* ctx, uint32_t address) {
  HookTables& t = tables();
  if (t.filter.empty()) return 0;
  if (!netplay_active() && !game_filter_offline_probe()) return 0;
  const uint32_t key = address & kPhysical;
  for (size_t i = lower(t.filter, key); i < t.filter.size() && t.filter[i].key == key; ++i) {
    // Taken by value because a hook may register another filter, and the growing vector would
    // leave a reference dangling.
    const CallHookEntry e = t.filter[i];
    if (e.pre) e.pre(ctx, address);
    if (e.replacement && e.replacement(ctx, address)) {
      ctx->pc = ctx->gpr[31];
      return 1;
    }
  }
  return 0;
}

// Reads the aligned word around the address without a real bus read; an address that cannot be
// peeked gives 0.
uint32_t peek_word(uint32_t address) {
  uint32_t w = 0;
  return bus_peek32(address & ~3u, &w) ? w : 0;
}
uint32_t peek_read32(uint32_t address) { return peek_word(address); }
// Picks the little-endian half out of the aligned word: with 0xAABBCCDD at 0x80010000, address
// 0x80010002 shifts by 16 and gives 0xAABB. The byte version shifts by 8 for each byte, so
// 0x80010001 gives 0xCC.
uint16_t peek_read16(uint32_t address) { return static_cast<uint16_t>(peek_word(address) >> (8 * (address & 2))); }
uint8_t peek_read8(uint32_t address) { return static_cast<uint8_t>(peek_word(address) >> (8 * (address & 3))); }
void ignore_write(uint32_t, uint32_t) {}

// Own-view session: only the pre-hooks of host_output plug-ins run, on a copy of the context whose
// bus reads peek and whose writes are dropped.
void run_guarded_call_hooks(CpuContext* ctx, uint32_t address) {
  HookTables& t = tables();
  const uint32_t key = address & kPhysical;
  for (size_t i = lower(t.call, key); i < t.call.size() && t.call[i].key == key; ++i) {
    const CallHookEntry e = t.call[i];
    // Replacements are passed over here, because performing a call on the copy could not stand in
    // for the real one.
    if (!e.pre || !e.owner || !e.owner->netplay_host_output) continue;
    // A fresh copy for each hook, so register changes reach neither the game nor the next hook.
    CpuContext copy = *ctx;
    copy.read32 = peek_read32;
    copy.write32 = ignore_write;
    copy.read16 = peek_read16;
    copy.write16 = ignore_write;
    copy.read8 = peek_read8;
    copy.write8 = ignore_write;
    // While this is raised the guarded accessors peek, drop writes and refuse allocations, and
    // request_mod_hook_skip returns 0. It covers hooks that bypass the context's own read and
    // write pointers.
    ++t.guard_depth;
    {
      ModPluginScope scope(e.owner, &copy);
      e.pre(&copy, address);
    }
    --t.guard_depth;
  }
}

// The word at pc as the game holds it now (a peek in guarded mode).
bool code_still(uint32_t pc, uint32_t instruction) { return guarded_read32(pc) == instruction; }

}  // namespace

// ---- Hook context ----

ModPluginScope::ModPluginScope(const ModPlanPlugin* plugin, CpuContext* context) {
  ModRuntimeState& s = mod_runtime_state();
  plugin_ = s.current_plugin;
  context_ = s.hook_context;
  skip_ = s.skip_requested;
  s.current_plugin = plugin;
  s.hook_context = context;
  s.skip_requested = false;
}

ModPluginScope::~ModPluginScope() {
  ModRuntimeState& s = mod_runtime_state();
  s.current_plugin = plugin_;
  s.hook_context = context_;
  s.skip_requested = skip_;
}

int request_mod_hook_skip(CpuContext* token) {
  ModRuntimeState& s = mod_runtime_state();
  // The token must be the context of the innermost scope. Instruction hooks, address hooks and
  // apply callbacks run with a null context, so their requests are refused.
  if (mod_guard_active() || !token || token != s.hook_context || !s.current_plugin) return 0;
  s.skip_requested = true;
  return 1;
}

int mod_hook_running_impl() { return tables().call_depth != 0; }

// Holds the call depth and the three values a ModPluginScope changes, but not guard_depth. The
// pointers are stored as they are, so the plug-in and context must still exist when the snapshot
// is restored.
void save_mod_hook_context_impl(ModHookContextSnapshot* out) {
  if (!out) return;
  const ModRuntimeState& s = mod_runtime_state();
  out->depth = tables().call_depth;
  out->plugin = s.current_plugin;
  out->context = s.hook_context;
  out->skip = s.skip_requested ? 1 : 0;
}

void restore_mod_hook_context_impl(const ModHookContextSnapshot* in) {
  if (!in) return;
  ModRuntimeState& s = mod_runtime_state();
  tables().call_depth = in->depth;
  s.current_plugin = in->plugin;
  s.hook_context = in->context;
  s.skip_requested = in->skip != 0;
}

// ---- The devices' table ----

void install_mod_slots() {
  ModSlots& s = g_mod_slots;
  s.call_hooks = run_mod_call_hooks_impl;
  s.entry_hooks = run_mod_entry_hooks_impl;
  s.instruction_hooks = run_mod_instruction_hooks_impl;
  s.address_hooks = run_mod_address_hooks_impl;
  s.apply_plan_at_boot = apply_mod_plan_at_boot_impl;
  s.boot_trigger_at = mod_boot_trigger_at_impl;
  s.translate_text = translate_guest_text_active;
  s.vram_upload = xlate_on_vram_upload_active;
  s.frame_callbacks = run_mod_frame_callbacks_impl;
  s.match_gpu_packet = match_mod_gpu_packet_impl;
  s.packet_params = read_mod_packet_params_impl;
  s.guard_active = mod_guard_active_impl;
  s.hook_running = mod_hook_running_impl;
  s.save_hook_context = save_mod_hook_context_impl;
  s.restore_hook_context = restore_mod_hook_context_impl;
  s.disc_read = read_disc_with_mod_plan_slow;
  s.appended_sector = read_appended_disc_sector_impl;
  s.appended_track_start = get_appended_track_start_impl;
  s.extend_leadout = extend_disc_leadout_impl;
  s.track_count = get_mod_disc_track_count_impl;
  s.track_start = get_mod_disc_track_start_impl;
  s.audio_sector = read_mod_audio_sector_impl;
}

// ---- Registration ----

int register_mod_call_prehook(const char* plugin, uint32_t address, ModCallPrehook hook) {
  if (!plugin || !address || !hook) return 0;
  return register_feature_pre_call_hook(plugin, address, fn_cast<const void*>(hook)) ? 1 : 0;
}

int register_mod_call_replacement(const char* plugin, uint32_t address, ModCallReplacement hook) {
  if (!plugin || !address || !hook) return 0;
  return register_feature_call_replacement(plugin, address, fn_cast<const void*>(hook)) ? 1 : 0;
}

// Unlike the call hooks, address 0 is not refused here; the registry's answer decides.
int register_mod_entry_hook(const char* plugin, uint32_t address, ModEntryHook hook) {
  if (!plugin || !hook) return 0;
  return register_feature_entry_hook(plugin, address, fn_cast<const void*>(hook)) ? 1 : 0;
}

// The registry's read slot carries instruction hooks and its write slot carries address hooks;
// rebuild_mod_hooks takes them back out by the same pairing, so the two must change together.
int register_mod_instruction_hook(const char* plugin, uint32_t pc, uint32_t instruction, ModInstructionHook hook) {
  if (!plugin || !hook) return 0;
  return register_feature_read_hook(plugin, pc, instruction, fn_cast<const void*>(hook)) ? 1 : 0;
}

int register_mod_address_hook(const char* plugin, uint32_t pc, uint32_t instruction, ModAddressHook hook) {
  if (!plugin || !hook) return 0;
  return register_feature_write_hook(plugin, pc, instruction, fn_cast<const void*>(hook)) ? 1 : 0;
}

namespace {

// Takes effect at once, without a rebuild. Registering the same callbacks again for an address is
// accepted but adds nothing, and 0x80012340 and 0xA0012340 count as one address because both mask
// to 0x00012340.
int add_filter(uint32_t address, ModCallPrehook pre, ModCallReplacement replacement) {
  if (!address || (!pre && !replacement)) return 0;
  HookTables& t = tables();
  const uint32_t key = address & kPhysical;
  for (const CallHookEntry& e : t.filter)
    if (e.key == key && e.pre == pre && e.replacement == replacement) return 1;
  t.filter.push_back({key, pre, replacement, nullptr});
  stable_by_key(t.filter);
  recount_calls();
  return 1;
}

}  // namespace

int register_game_filter_prehook(uint32_t address, ModCallPrehook hook) {
  return hook ? add_filter(address, hook, nullptr) : 0;
}

int register_game_filter_replacement(uint32_t address, ModCallReplacement hook) {
  return hook ? add_filter(address, nullptr, hook) : 0;
}

// ---- Tables ----

void clear_mod_hook_tables() {
  HookTables& t = tables();
  t.call.clear();
  t.entry.clear();
  t.memory.clear();
  entry_hook_count = 0;
  memory_hook_count = 0;
  // The total may stay nonzero here, since filters and text watching survive the clearing.
  recount_calls();
  ModRuntimeState& s = mod_runtime_state();
  s.call_hooks.clear();
  s.entry_hooks.clear();
  s.hook_count = 0;
}

void reset_game_filter_probe_for_test() { g_offline_probe = -1; }

void clear_all_mod_hook_tables_for_test() {
  // Goes first so that the recount inside clear_mod_hook_tables no longer sees the filters.
  tables().filter.clear();
  clear_mod_hook_tables();
}

// Works in a fixed order: undo what earlier plug-ins set, let the plan's plug-ins apply
// themselves, then collect their hooks. Resetting later would wipe out what the apply callbacks
// have just chosen.
void rebuild_mod_hooks() {
  install_mod_slots();
  ensure_builtin_features_registered();
  mod_boot_trigger_rearm();
  run_feature_reset_callbacks();
  ModRuntimeState& s = mod_runtime_state();
  s.content_prepared = false;
  forget_mod_disc_selector();
  transform_history_reset();
  ws_set_decision_override(nullptr);  // the widescreen decision's own override
  pgxp_clear_feature();               // a request of a mod no longer selected
  ram_8mb_mode_clear();
  mod_levels_clear();  // immediates chosen by plug-ins of an earlier plan
  draw_distance_enable(false);
  hd_close_pack();
  s.appended_runs.clear();
  s.mod_tracks.clear();
  s.appended_track_start = 0;
  mod_disc_layer_rearm();
  if (!s.mods_active || !s.active_plan.ok) return;

  s.committing = true;
  open_immediate_variant_window();
  for (const ModPlanPlugin& entry : s.active_plan.plugins) {
    ModPluginScope scope(&entry, nullptr);
    // Runs before the registry is copied below, so hooks that a plug-in registers from its apply
    // callback are included in this rebuild.
    run_feature_apply_callback(entry.id);
  }
  close_immediate_variant_window();
  s.committing = false;

  clear_mod_hook_tables();
  // Tested again because an apply callback may have changed the state; the tables then stay empty.
  if (!s.mods_active || !s.active_plan.ok) return;
  HookTables& t = tables();
  for (const ModPlanPlugin& entry : s.active_plan.plugins) {
    for (const FeatureCallHook& h : copy_feature_call_hooks(entry.id)) {
      t.call.push_back({h.address & kPhysical, fn_cast<ModCallPrehook>(h.pre_call),
                        fn_cast<ModCallReplacement>(h.replacement), &entry});
      // Appended in plan order and not sorted with t.call, so an index into one list does not fit
      // the other.
      s.call_hooks.push_back({entry.package, entry.feature});
    }
  }
  stable_by_key(t.call);
  recount_calls();
  for (const ModPlanPlugin& entry : s.active_plan.plugins) {
    for (const FeatureEntryHook& h : copy_feature_entry_hooks(entry.id)) {
      t.entry.push_back({h.address & kPhysical, fn_cast<ModEntryHook>(h.callback), &entry});
      s.entry_hooks.push_back({entry.package, entry.feature});
    }
  }
  // Only the first entry of an address is dispatched, so the stable sort lets the earliest plug-in
  // of the plan win.
  stable_by_key(t.entry);
  for (const ModPlanPlugin& entry : s.active_plan.plugins)
    for (const FeatureInstructionHook& h : copy_feature_instruction_hooks(entry.id))
      t.memory.push_back({h.address & kPhysical, h.word, fn_cast<ModInstructionHook>(h.read), &entry,
                          fn_cast<ModAddressHook>(h.write)});
  stable_by_key(t.memory);
  entry_hook_count = static_cast<uint32_t>(t.entry.size());
  memory_hook_count = static_cast<uint32_t>(t.memory.size());
  s.hook_count = static_cast<uint32_t>(t.call.size() + t.entry.size() + t.memory.size());
}

// ---- Dispatch ----

int run_mod_call_hooks_impl(CpuContext* ctx, uint32_t address) {
  if (call_hook_total == 0 || !ctx) return 0;
  if (s_text_calls) translate_interpreted_call(ctx, address);
  if (mod_runtime_state().own_view_plan && !render_pass_active) {
    // Guarded hooks cannot perform the call, so the filters always get their turn afterwards.
    run_guarded_call_hooks(ctx, address);
    return run_game_filter_hooks(ctx, address);
  }
  HookTables& t = tables();
  const uint32_t key = address & kPhysical;
  for (size_t i = lower(t.call, key); i < t.call.size() && t.call[i].key == key; ++i) {
    // A copy, because the hook may lead to a change of the table while it runs.
    const CallHookEntry e = t.call[i];
    bool performed = false;
    ++t.call_depth;
    {
      ModPluginScope scope(e.owner, ctx);
      if (e.pre) {
        e.pre(ctx, address);
        // Must be read inside the scope, whose destructor puts the outer skip flag back. A granted
        // skip also keeps this entry's own replacement from running.
        performed = mod_runtime_state().skip_requested;
      }
      if (!performed && e.replacement) performed = e.replacement(ctx, address) != 0;
    }
    --t.call_depth;
    if (performed) {
      ctx->pc = ctx->gpr[31];
      return 1;
    }
  }
  return run_game_filter_hooks(ctx, address);
}

void mod_hooks_watch_text_calls(bool on) {
  s_text_calls = on;
  recount_calls();
}

int run_mod_entry_hooks_impl(CpuContext* ctx, uint32_t address) {
  // Addresses from 0xC0000000 up are turned away before masking, which would otherwise fold
  // 0xCF000000 onto the plug-in function at 0x0F000000.
  if (entry_hook_count == 0 || !ctx || address > 0xBFFFFFFF || own_view_blocks()) return 0;
  HookTables& t = tables();
  const uint32_t key = address & kPhysical;
  const size_t i = lower(t.entry, key);
  if (i >= t.entry.size() || t.entry[i].key != key) return 0;
  const EntryHookEntry e = t.entry[i];
  {
    ModPluginScope scope(e.owner, ctx);
    e.hook(ctx, address);
  }
  // Set after the hook, so a next PC it wrote is overwritten, while a change it made to r31
  // decides where the guest continues.
  ctx->pc = ctx->gpr[31];
  return 1;
}

void run_mod_instruction_hooks_impl(CpuContext* ctx, uint32_t pc, uint32_t instruction) {
  if (memory_hook_count == 0 || !ctx || pc > 0xBFFFFFFF || own_view_blocks()) return;
  HookTables& t = tables();
  const uint32_t key = pc & kPhysical;
  for (size_t i = lower(t.memory, key); i < t.memory.size() && t.memory[i].key == key; ++i) {
    const MemoryHookEntry e = t.memory[i];
    // The word is compared with both the caller's instruction and guest memory, so a hook stays
    // quiet once the game has put other code at this address.
    if (!e.instruction_hook || e.instruction != instruction || !code_still(pc, instruction)) continue;
    const uint32_t next = ctx->pc;
    {
      ModPluginScope scope(e.owner, nullptr);
      e.instruction_hook(ctx, pc, e.owner);
    }
    // Register 0 always reads as zero on MIPS, but a hook can write to the array element.
    ctx->gpr[0] = 0;
    // An instruction hook must not steer the guest; a changed next PC is put back.
    ctx->pc = next;
  }
}

// Hooks chain: each receives the address the previous one returned, and the last accepted value is
// used.
uint32_t run_mod_address_hooks_impl(CpuContext* ctx, uint32_t pc, uint32_t instruction, uint32_t address) {
  if (memory_hook_count == 0 || !ctx || pc > 0xBFFFFFFF || own_view_blocks()) return address;
  HookTables& t = tables();
  const uint32_t key = pc & kPhysical;
  for (size_t i = lower(t.memory, key); i < t.memory.size() && t.memory[i].key == key; ++i) {
    const MemoryHookEntry e = t.memory[i];
    if (!e.address_hook || e.instruction != instruction || !code_still(pc, instruction)) continue;
    uint32_t result;
    {
      ModPluginScope scope(e.owner, nullptr);
      result = e.address_hook(ctx, pc, instruction, address);
    }
    // The low two bits choose the byte or halfword within a word and must survive. From 0x80100002
    // a hook may move to 0x80200006, but 0x80200000 is counted, ignored and the earlier address
    // kept.
    if ((result & 3) != (address & 3)) {
      account_named_bytes("mod.memory_address.bad_alignment", 1);
      continue;
    }
    address = result;
  }
  return address;
}

// ---- Guarded mode ----

int mod_guard_active_impl() { return tables().guard_depth > 0 && mod_runtime_state().own_view_plan ? 1 : 0; }

uint8_t guarded_read8(uint32_t address) { return mod_guard_active() ? peek_read8(address) : bus_read8(address); }
uint16_t guarded_read16(uint32_t address) { return mod_guard_active() ? peek_read16(address) : bus_read16(address); }
uint32_t guarded_read32(uint32_t address) { return mod_guard_active() ? peek_read32(address) : bus_read32(address); }

namespace {

// Writes are also dropped outside guarded hooks when a host_output plug-in is current under an
// own-view plan, for example in a call hook during a render pass. Reads are not turned into peeks
// in that case.
bool write_dropped() {
  if (mod_guard_active()) return true;
  const ModRuntimeState& s = mod_runtime_state();
  return s.own_view_plan && s.current_plugin && s.current_plugin->netplay_host_output;
}

}  // namespace

void guarded_write8(uint32_t address, uint32_t value) {
  if (!write_dropped()) host_write8(address, value);
}
void guarded_write16(uint32_t address, uint32_t value) {
  if (!write_dropped()) host_write16(address, value);
}
void guarded_write32(uint32_t address, uint32_t value) {
  if (!write_dropped()) host_write32(address, value);
}
// For writes that must also mark the four bytes dirty at their physical address; a dropped write
// marks nothing, since memory did not change.
void guarded_write32_dirty(uint32_t address, uint32_t value) {
  if (write_dropped()) return;
  host_write32(address, value);
  ram_mark_dirty(address & kPhysical, 4);
}

// Guarded hooks get 0 instead of memory, so plug-in code has to cope with 0 even when there is
// room.
uint32_t guarded_exp1_alloc(uint32_t length, uint32_t alignment) {
  return mod_guard_active() ? 0 : exp1_alloc(length, alignment);
}
uint32_t guarded_extra_heap_alloc(uint32_t length, uint32_t alignment) {
  return mod_guard_active() ? 0 : extra_heap_alloc(length, alignment);
}
