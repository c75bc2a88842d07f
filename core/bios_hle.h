// BIOS call hook: offered every dispatch target by the dispatcher. Traces every A0h/B0h/C0h
// call, serves six B0h event functions on the host in HLE mode, can skip the BIOS shell once,
// and hands the character of every B0h:3Dh call (putchar, which printf and puts reach too) to
// the BIOS TTY while the interpreting built-in back end is current.
//
// IMPORTANT: main thread only; the hook runs inside the dispatcher.
#pragma once

#include <cstdint>

struct CpuContext;
typedef int (*DispatchHookFn)(CpuContext* ctx, uint32_t phys);

struct BiosCallRecord {
  uint64_t seq;
  uint64_t first_cycle;
  uint64_t last_cycle;
  uint32_t kind;  // 0xA0, 0xB0, 0xC0 or the shell entry address
  uint32_t function;
  uint32_t a0, a1, a2, a3, ra;
  uint32_t result;
  uint32_t count;
  uint32_t tcb;
  uint8_t outcome;  // 0 left to the BIOS, 1 served on the host, 2 shell skipped
  uint8_t in_interrupt;
};

struct BiosHlePlan {
  bool install_hle;
  bool arm_skip;
  bool warn_hle;
  bool warn_skip;
};

int bios_hle_hook(CpuContext* ctx, uint32_t phys);
// The addresses bios_hle_hook serves (the call vectors and the shell entry, 0 = none); it answers
// "not mine" for every other.
inline bool bios_hle_hook_claims(uint32_t phys, uint32_t shell_entry) {
  return phys == 0xA0 || phys == 0xB0 || phys == 0xC0 || (shell_entry && phys == shell_entry);
}
DispatchHookFn bios_hle_install(int hle, int shell_skip);
BiosHlePlan bios_hle_plan(bool hle, bool keep_intro, bool fast_boot, bool has_deliver_event,
                          bool has_shell_entry, bool skip_wanted);
// The start-up's use of the plan: reads PSX_BIOS_HLE / PSX_BIOS_HLE_KEEP_INTRO over the given
// settings, installs the hook and prints the warnings for the current descriptor.
void bios_hle_startup(bool hle_setting, bool keep_intro_setting, bool fast_boot, bool skip_wanted);
const char* bios_hle_mode_name();
int bios_shell_skip_armed();
int bios_shell_skip_pending();
uint64_t bios_call_trace_count();
const BiosCallRecord* bios_call_trace_entry(uint64_t seq);
// Clears the hook state and the trace ring (tests).
void bios_hle_reset();
