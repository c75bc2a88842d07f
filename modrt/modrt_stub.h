#pragma once
// Neutral stand-ins for the mod runtime: no entry hooks are registered and no mod guard is ever
// active.
#include <cstdint>

struct CpuContext;

// Nonzero while entry hooks exist; the dispatcher calls run_mod_entry_hooks only then.
extern uint32_t mod_entry_hooks_enabled;
int run_mod_entry_hooks(CpuContext* ctx, uint32_t pc);
int mod_guard_active();

// Instruction hooks and call hooks of the interpreter (none registered): the interpreter calls the
// hooks only while the matching word is nonzero.
extern uint32_t mod_instruction_hooks_present;
extern uint32_t mod_call_hooks_present;
void run_mod_read_hooks(CpuContext* ctx, uint32_t pc, uint32_t insn);
uint32_t run_mod_write_hooks(CpuContext* ctx, uint32_t pc, uint32_t insn, uint32_t addr);
int run_mod_call_hooks(CpuContext* ctx, uint32_t target);
void apply_mod_plan_at_boot(uint32_t addr);
void translate_guest_text(CpuContext* ctx, uint32_t entry);

// Disc plan of the active mod selection, asked by the drive's sector access layer. Neutral: no
// appended sectors, no track list of its own, no patches.
uint32_t get_appended_track_start();
uint32_t extend_disc_leadout(uint32_t lba);
int32_t get_mod_disc_track_count();
int32_t get_mod_disc_track_start(int32_t n);
// 0 declined, 1 replacement audio copied into buffer, 2 read image sector *remapped instead.
int32_t read_mod_audio_sector(uint32_t lba, uint8_t* buffer, uint32_t size, uint32_t* remapped);
bool read_appended_disc_sector(uint32_t lba, bool raw, uint8_t* buffer, uint32_t size);
void read_disc_with_mod_plan(uint32_t lba, bool raw, uint8_t* buffer, uint32_t length);
// The mod-hook context saved around nested guest calls (interrupt handlers) and restored from an
// empty record at the run loop's escape point. No hook runs, so the record is empty.
struct ModHookContext {
  uint32_t depth;
};
void save_mod_hook_context(ModHookContext* out);
void restore_mod_hook_context(const ModHookContext* in);
