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
