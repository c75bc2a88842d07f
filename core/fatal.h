// Fatal stops and guest CPU exceptions: one line in "psx_crash.txt", the post-mortem report and
// one freeze dump, then exit status 1. Also the process's crash and exit signal handlers and the
// resolution of simple RAM trampolines that translated code could not know. A crash signal
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) also prints one line for the player on standard
// error and in "psx_crash.txt" before the reports, then ends the process by the same signal.
//
// IMPORTANT: the signal handlers and the report writers they call use no stdio, no allocation
// and no exit(): they format into preallocated buffers, write with write(2) and leave with _exit.
#pragma once

#include <cstddef>
#include <cstdint>

struct CpuContext;

[[noreturn]] void write_crash_line(const char* text);
[[noreturn]] void emulation_fatal(const char* text);
[[noreturn]] void guest_break_fatal(CpuContext* ctx, uint32_t code, uint32_t pc);
[[noreturn]] void guest_overflow_fatal(CpuContext* ctx);
[[noreturn]] void guest_address_error_fatal(CpuContext* ctx, uint32_t address, uint32_t pc);
void fail_fast_unknown_dispatch(CpuContext* ctx, uint32_t pc, uint32_t phys);

void set_exit_origin(const char* name);
const char* exit_origin();
void mark_orderly_exit(int flag);
void set_freeze_dump_backend_name(const char* name);
const char* freeze_dump_backend_name();
void install_crash_handlers();
// The process group of a background child (the overlay compiler, which leads its own group):
// every exit path (the exit signals, a crash, a fatal stop, exit()) sends it SIGTERM, so that no
// compiler outlives the program. 0: none.
void set_exit_child_group(int pgid);
// Asked by the crash handler (SIGSEGV, SIGBUS, SIGILL, SIGFPE) with the faulting host PC and the
// signal's name: when the PC lies in native code of a shard it writes one line for the player
// into line (cap bytes, terminated, no line feed), sets that shard aside for the next start and
// answers true. It runs inside the signal handler: no allocation, no stdio.
typedef bool (*NativeFaultHook)(uintptr_t pc, const char* signal_name, char* line, size_t cap);
void set_native_fault_hook(NativeFaultHook hook);
// Called by the exit signals' handler (SIGINT, SIGTERM, SIGUSR1) before the process ends there,
// for what a normal return would have printed; the same rules as above.
void set_exit_signal_hook(void (*hook)());
// While a running game stops on its own at its next frame (armed by the frame loop), the first
// exit signal only asks for that stop: the run ends as a closed window does, every thread is
// joined and the process exits 0 through its normal end. A second signal, or one while nothing
// is armed, ends the process in the handler (status 0; the exit-time report is written there).
void arm_signal_stop(bool armed);
// The exit signal that asked for the stop, 0 while none did.
int signal_stop_requested();

// Unknown-dispatch ring: the 50 most recent unresolved dispatch targets.
struct UnknownDispatchRecord {
  uint64_t seq;
  uint32_t addr, phys, ra, a0, a1, frame;
};
void unknown_dispatch_record(uint32_t addr, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1);
uint64_t unknown_dispatch_total();
// Record i of the newest min(total, 50), oldest first; false outside.
bool unknown_dispatch_entry(uint32_t i, UnknownDispatchRecord* out);

// Counters of the exception-return sentinel outside a handler.
struct FatalCounters {
  uint64_t sentinel_outside_handler;
  uint64_t sentinel_latch_resumes;
  uint32_t sentinel_last_latch;
};
extern FatalCounters g_fatal_counters;
