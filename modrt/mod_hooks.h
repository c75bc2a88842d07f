#pragma once
// Hooks that the plug-ins of the active plan place on the running game: on guest calls, on
// function entries that only a plug-in implements (physical 0x0F000000-0x0FFFFFFF), on chosen
// instructions and on the effective address of chosen loads and stores. Plug-ins register under
// their plug-in id; rebuild_mod_hooks turns the registrations of the plan's plug-ins into sorted
// tables, which the dispatcher, the interpreter and compiled code consult through one counter
// each. Game filter hooks form a fifth table that runs only during netplay.
//
// Guarded mode: while a guarded hook of an own-view netplay session runs, guest reads are peeks
// and every write is dropped.
//
// IMPORTANT: main thread only; the tables have no lock.
#include <cstdint>

#include "core/mod_slots.h"

struct CpuContext;
namespace CorvaelV4 {
struct ModPlanPlugin;
}

// Fills g_mod_slots with the runtime's entries (the same every time). The host's start-up calls
// it, and so do the runtime's own start functions (registration, the rebuild of the tables, the
// disc layer's rearm, the translation's start).
void install_mod_slots();

// ---- Hook signatures ----
using ModCallPrehook = void (*)(CpuContext* ctx, uint32_t address);
using ModCallReplacement = int (*)(CpuContext* ctx, uint32_t address);  // nonzero: performed the call
using ModEntryHook = void (*)(CpuContext* ctx, uint32_t address);
using ModInstructionHook = void (*)(CpuContext* ctx, uint32_t pc, const CorvaelV4::ModPlanPlugin* owner);
using ModAddressHook = uint32_t (*)(CpuContext* ctx, uint32_t pc, uint32_t instruction, uint32_t address);

// ---- Hot-path counters (call_hook_total, entry_hook_count, memory_hook_count) ----
// Defined with the devices (core/mod_slots.h); each nonzero only while its table has entries.

// ---- Registration (1 accepted, 0 refused; the tables take them at the next rebuild) ----
int register_mod_call_prehook(const char* plugin, uint32_t address, ModCallPrehook hook);
int register_mod_call_replacement(const char* plugin, uint32_t address, ModCallReplacement hook);
int register_mod_entry_hook(const char* plugin, uint32_t address, ModEntryHook hook);
int register_mod_instruction_hook(const char* plugin, uint32_t pc, uint32_t instruction, ModInstructionHook hook);
int register_mod_address_hook(const char* plugin, uint32_t pc, uint32_t instruction, ModAddressHook hook);
int register_game_filter_prehook(uint32_t address, ModCallPrehook hook);
int register_game_filter_replacement(uint32_t address, ModCallReplacement hook);

// ---- Dispatch ----
// The devices call these as run_mod_call_hooks, run_mod_entry_hooks, run_mod_instruction_hooks
// and run_mod_address_hooks (core/mod_slots.h).
// 1 when a hook performed the call (the context's next PC is then r31).
int run_mod_call_hooks_impl(CpuContext* ctx, uint32_t address);
// Text translation (applying or capturing) sees the calls the interpreter follows inside a run
// through the call hooks: on, every such call reaches translate_guest_text.
void mod_hooks_watch_text_calls(bool on);
// 1 when an entry hook ran (next PC r31).
int run_mod_entry_hooks_impl(CpuContext* ctx, uint32_t address);
void run_mod_instruction_hooks_impl(CpuContext* ctx, uint32_t pc, uint32_t instruction);
// The effective address to use.
uint32_t run_mod_address_hooks_impl(CpuContext* ctx, uint32_t pc, uint32_t instruction, uint32_t address);

// Activates the active plan's plug-ins and fills the call, entry and memory tables from their
// registrations (the game start and every reset).
void rebuild_mod_hooks();
// Empties the call, entry and memory tables; the filter table stays.
void clear_mod_hook_tables();
// Empties every table, filter hooks included (tests).
void clear_all_mod_hook_tables_for_test();
// PSX_GAME_FILTER_OFFLINE_PROBE is read again at the next use (tests).
void reset_game_filter_probe_for_test();

// ---- Boot application ----
// Writes the active plan's main_exe patches once, when `pc` enters the boot trigger function
// (apply_mod_plan_at_boot for the devices). The function-entry hook calls it only while
// mod_boot_trigger_armed (core/mod_slots.h) is nonzero.
void apply_mod_plan_at_boot_impl(uint32_t pc);
// Whether `pc` enters the boot trigger function, the one address where, while the word is armed,
// the boot application acts (mod_boot_trigger_at for the devices).
bool mod_boot_trigger_at_impl(uint32_t pc);
// Arms the word again from the runtime's flags (after they changed outside the runtime).
void mod_boot_trigger_rearm();

// ---- Hook context ----
// 1 when the running call pre-hook whose context is `token` may skip the guest function.
int request_mod_hook_skip(CpuContext* token);
// mod_hook_running, save_mod_hook_context and restore_mod_hook_context for the devices; the
// snapshot (ModHookContextSnapshot) is declared in core/mod_slots.h.
int mod_hook_running_impl();
void save_mod_hook_context_impl(ModHookContextSnapshot* out);
void restore_mod_hook_context_impl(const ModHookContextSnapshot* in);

// Saves the hook context, makes `plugin` current with `context` and no skip request, and puts the
// saved values back when it goes out of scope.
class ModPluginScope {
 public:
  ModPluginScope(const CorvaelV4::ModPlanPlugin* plugin, CpuContext* context);
  ~ModPluginScope();
  ModPluginScope(const ModPluginScope&) = delete;
  ModPluginScope& operator=(const ModPluginScope&) = delete;

 private:
  const CorvaelV4::ModPlanPlugin* plugin_;
  CpuContext* context_;
  bool skip_;
};

// ---- Guarded mode and guarded accessors ----
// mod_guard_active for the devices and the rest of the runtime.
int mod_guard_active_impl();
uint8_t guarded_read8(uint32_t address);
uint16_t guarded_read16(uint32_t address);
uint32_t guarded_read32(uint32_t address);
void guarded_write8(uint32_t address, uint32_t value);
void guarded_write16(uint32_t address, uint32_t value);
void guarded_write32(uint32_t address, uint32_t value);
void guarded_write32_dirty(uint32_t address, uint32_t value);
uint32_t guarded_exp1_alloc(uint32_t length, uint32_t alignment);
uint32_t guarded_extra_heap_alloc(uint32_t length, uint32_t alignment);
