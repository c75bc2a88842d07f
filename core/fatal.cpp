// Fatal stops, guest CPU exception reports, unknown-dispatch resolution and the process's crash
// and exit handlers.
#include "core/fatal.h"

#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock/sched.h"
#include "config/env_table.h"
#include "core/bios_backend.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/function_entry.h"
#include "core/interp.h"
#include "core/postmortem.h"
#include "core/debug_slots.h"

// Ends the process on a fatal guest or host event, leaving a crash line, a run report and a freeze
// dump, and settles dispatch targets that have no translated code. Guest faults format a message
// and pass through write_crash_line into emulation_fatal, which exits with status 1. Host crash
// signals take crash_handler, which writes the same outputs without stdio and then raises the
// signal again. The paths share s_fatal_once, so the first cause is the one kept, and s_reason,
// which tells the exit-time code that a report already exists. install_crash_handlers has to run
// before any of the signal paths work.
FatalCounters g_fatal_counters;

namespace {

// Claimed with exchange(1): the first fatal stop or crash stores its reason, and a later one
// leaves that reason alone.
std::atomic<int> s_fatal_once{0};
char s_reason_buf[1024];
const char* volatile s_reason;  // null until the first fatal stop or crash signal
char s_origin_buf[64] = "unknown";
// A pointer rather than just the buffer, so that the exit signal handler can switch to a literal
// with one store instead of copying text.
const char* volatile s_origin = s_origin_buf;
char s_backend_name[32] = "psx-runtime";
int s_orderly_exit;
// -1 means the environment has not been read yet; fail_fast_on replaces it with 0 or 1 on first
// use.
int s_fail_fast = -1;
std::atomic<bool> s_signal_stop_armed{false};
std::atomic<int> s_signal_stop{0};

constexpr uint32_t kUnknownRing = 64;  // power of two; 50 most recent are reported
constexpr uint32_t kUnknownReported = 50;
UnknownDispatchRecord s_unknown[kUnknownRing];
uint64_t s_unknown_seq;

// Copies without stdio (signal handlers use it too).
void copy_text(char* dst, size_t cap, const char* src) {
  // Cuts the text at cap - 1 characters and always terminates it, so cap must be at least 1. A
  // null src gives an empty string.
  size_t i = 0;
  for (; src && src[i] && i + 1 < cap; ++i) dst[i] = src[i];
  dst[i] = 0;
}

void write_stderr(const char* s) {
  size_t n = std::strlen(s);
  // write(2) may accept only part of the text, so the loop continues from where it stopped. An
  // error or a zero result gives up, since there is nowhere left to report it.
  while (n > 0) {
    const ssize_t w = ::write(2, s, n);
    if (w <= 0) return;
    s += w;
    n -= (size_t)w;
  }
}

bool fail_fast_on() {
  if (s_fail_fast < 0) {
    s_fail_fast = env_flag(EnvVar::PSX_FAIL_FAST_UNKNOWN_DISPATCH) ? 1 : 0;
  }
  return s_fail_fast != 0;
}

// Sign-extends a 16-bit immediate as addiu and lw do: 0xFFFC becomes 0xFFFFFFFC, so adding it
// subtracts 4.
inline uint32_t sext16(uint32_t v) { return (uint32_t)(int32_t)(int16_t)(v & 0xFFFF); }
inline uint32_t op_of(uint32_t w) { return w >> 26; }
inline uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
inline uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
inline uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }
inline bool is_jr(uint32_t w, uint32_t rs) {
  return op_of(w) == 0 && (w & 0x3F) == 8 && rs_of(w) == rs;
}

// Simple trampolines built in RAM; true when one matched and ctx->pc holds its target.
bool resolve_trampoline(CpuContext* ctx, uint32_t pc) {
  uint32_t* r = ctx->gpr;
  const uint32_t w0 = ctx->read32(pc), w1 = ctx->read32(pc + 4), w2 = ctx->read32(pc + 8);
  // A j instruction keeps the top four bits of pc and takes the rest from its 26-bit field:
  // 0x08004000 at 0x80000500 gives 0x80010000.
  if (op_of(w0) == 2) {
    ctx->pc = ((w0 << 2) & 0x0FFFFFFC) | (pc & 0xF0000000);
    return true;
  }
  if (op_of(w0) == 0 && (w0 & 0x3F) == 8) {
    ctx->pc = r[rs_of(w0)];
    return true;
  }
  // Matches addiu rt,zero,imm / jr rt. The instruction after the jr sits in its delay slot and
  // would be skipped by moving pc, so its register load is done here: 240A00A0, 01400008, 24090033
  // sets r9 to 0x33 and pc to 0xA0. The test for register 0 keeps that register zero.
  if (op_of(w0) == 9 && rs_of(w0) == 0 && is_jr(w1, rt_of(w0))) {
    if (op_of(w2) == 9 && rs_of(w2) == 0 && rt_of(w2) != 0) r[rt_of(w2)] = sext16(w2);
    ctx->pc = sext16(w0);
    return true;
  }
  if (op_of(w0) == 0x0F) {
    const uint32_t rt = rt_of(w0);
    const bool addiu = op_of(w1) == 9, ori = op_of(w1) == 0x0D;
    if ((addiu || ori) && rs_of(w1) == rt && rt_of(w1) == rt) {
      // addiu sign-extends its half and ori does not, so the two need separate sums: with lui
      // 0x8001 and a low half of 0x8000, addiu gives 0x80008000 and ori gives 0x80018000.
      const uint32_t value = addiu ? ((w0 & 0xFFFF) << 16) + sext16(w1)
                                   : ((w0 & 0xFFFF) << 16) | (w1 & 0xFFFF);
      if (is_jr(w2, rt)) {
        ctx->pc = value;
        return true;
      }
      // Jump-table stub: sll rd,ri,2 / addu rt,rt,rd / lw rt,off(rt) / jr rt.
      const uint32_t w3 = ctx->read32(pc + 12), w4 = ctx->read32(pc + 16),
                     w5 = ctx->read32(pc + 20);
      const bool sll = op_of(w2) == 0 && (w2 & 0x3F) == 0 && rs_of(w2) == 0 && ((w2 >> 6) & 31) == 2;
      if (!sll) return false;
      const uint32_t rd = rd_of(w2), ri = rt_of(w2);
      const bool add = op_of(w3) == 0 && ((w3 & 0x3F) == 0x20 || (w3 & 0x3F) == 0x21) &&
                       rd_of(w3) == rt &&
                       ((rs_of(w3) == rt && rt_of(w3) == rd) || (rs_of(w3) == rd && rt_of(w3) == rt));
      const bool lw = op_of(w4) == 0x23 && rs_of(w4) == rt && rt_of(w4) == rt;
      // A nop may stand between the lw and the jr to fill the load delay slot; the jr is then
      // looked for one word further on.
      const bool jr = is_jr(w5, rt) || (w5 == 0 && is_jr(ctx->read32(pc + 24), rt));
      if (add && lw && jr) {
        // Reads the table entry the stub would have loaded. With value 0x80010000, index 3 and
        // offset 0x10 the target is the word at 0x8001001C.
        ctx->pc = ctx->read32(value + 4 * r[ri] + sext16(w4));
        return true;
      }
    }
  }
  return false;
}

void ram_scan(char* buf, size_t cap, size_t* len, uint32_t value) {
  *len += (size_t)std::snprintf(buf + *len, cap - *len, "\n  RAM scan for 0x%08X:\n", value);
  const uint8_t* ram = bus_ram_base();
  int found = 0;
  // Looks at aligned words only and stops after 16 hits. snprintf returns the length it wanted, so
  // *len can pass cap when the text is cut; the test on *len keeps cap - *len from wrapping around
  // in the next call.
  for (uint32_t off = 0; off + 4 <= g_mem.ram_size && found < 16 && *len < cap; off += 4) {
    uint32_t w;
    std::memcpy(&w, ram + off, 4);
    if (w != value) continue;
    *len += (size_t)std::snprintf(buf + *len, cap - *len, "    RAM[0x%08X] = 0x%08X\n",
                                  0x80000000u + off, w);
    ++found;
  }
  if (!found && *len < cap)
    *len += (size_t)std::snprintf(buf + *len, cap - *len, "    (not found in live PSX RAM)\n");
}

[[noreturn]] void misaligned_fatal(CpuContext* ctx, uint32_t pc, uint32_t phys) {
  // Static, so that 16 KiB are not taken from the stack of a process that is already failing.
  static char buf[16384];
  const size_t cap = sizeof buf;
  const uint32_t* r = ctx->gpr;
  size_t len = (size_t)std::snprintf(
      buf, cap,
      "DISPATCH FATAL: misaligned target 0x%08X\n  aligned form: 0x%08X\n  physical:     0x%08X\n"
      "  cpu->pc:      0x%08X\n  $ra:          0x%08X\n  $t9:          0x%08X\n"
      "  $v0:          0x%08X\n  $a0:          0x%08X\n  $a1:          0x%08X\n"
      "  $a2:          0x%08X\n  $a3:          0x%08X\n  COP0_EPC:     0x%08X\n"
      "  COP0_SR:      0x%08X\n  COP0_Cause:   0x%08X\n",
      pc, pc & ~3u, phys, ctx->pc, r[31], r[25], r[2], r[4], r[5], r[6], r[7],
      ctx->cop0[kCop0Epc], ctx->cop0[kCop0Status], ctx->cop0[kCop0Cause]);
  // No dispatch-tail recorder runs in this build.
  len += (size_t)std::snprintf(buf + len, cap - len, "\n  dispatch_tail (last %d of %llu):\n", 0,
                               0ull);
  if (len < cap) ram_scan(buf, cap, &len, pc);
  // The second scan uses the aligned form, to find words in RAM that hold the address without its
  // low bits.
  if (len < cap) ram_scan(buf, cap, &len, pc & ~3u);
  // A cut text leaves len at or beyond cap, so it is brought back inside the buffer before the
  // terminator is stored.
  if (len >= cap) len = cap - 1;
  buf[len] = 0;
  write_stderr(buf);
  write_crash_line(buf);
}

// ---- signal handlers ----
alignas(16) char s_alt_stack[64 * 1024];

void fmt_signal_reason(char* out, size_t cap, int sig) {
  // The capacity given to the formatter is one less than the buffer, which leaves room for the
  // terminator.
  PmText t{out, cap - 1, 0};
  pm_str(&t, "signal_");
  pm_dec(&t, (uint64_t)sig);
  out[t.len] = 0;
}

NativeFaultHook s_native_fault_hook;
void (*volatile s_exit_signal_hook)();

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

uintptr_t fault_pc(void* uc_void) {
  // 0 stands for an unknown PC, here and on other processor types; crash_handler then does not ask
  // the shard hook.
  if (!uc_void) return 0;
#if defined(__x86_64__)
  return (uintptr_t)static_cast<ucontext_t*>(uc_void)->uc_mcontext.gregs[REG_RIP];
#elif defined(__aarch64__)
  return (uintptr_t)static_cast<ucontext_t*>(uc_void)->uc_mcontext.pc;
#else
  return 0;
#endif
}

std::atomic<int> s_child_group{0};
void end_child_group() {
  // The exchange hands the group to one caller only, so overlapping exit paths do not signal it
  // twice. A negative pid makes kill address the whole group.
  const int group = s_child_group.exchange(0);
  if (group > 0) kill(-group, SIGTERM);
}

void crash_handler(int sig, siginfo_t*, void* uc) {
  g_postmortem_in_signal = 1;
  end_child_group();
  char reason[32];
  fmt_signal_reason(reason, sizeof reason, sig);
  // One line for the player on the terminal (and in the crash file): native code of a shard is
  // named and set aside by its hook; any other crash says what it was.
  static char line[1024];
  const uintptr_t pc = fault_pc(uc);
  NativeFaultHook hook = s_native_fault_hook;
  // SIGABRT is left out because abort() raises it from library code, so its PC does not point at a
  // faulting instruction. Whenever the hook is not asked or answers false, the general line is
  // built over the buffer.
  if (!(sig != SIGABRT && hook && pc && hook(pc, signal_name(sig), line, sizeof line))) {
    PmText t{line, sizeof line - 1, 0};
    pm_str(&t, "corvael crashed (");
    pm_str(&t, signal_name(sig));
    pm_str(&t, ", ");
    pm_str(&t, reason);
    pm_str(&t, "); see psx_last_run_report.json");
    line[t.len] = 0;
  }
  {
    size_t n = std::strlen(line);
    // The terminator is swapped for a line feed just for the file write, then put back because
    // write_stderr needs a terminated string.
    line[n] = '\n';
    pm_write_file("psx_crash.txt", line, n + 1);
    line[n] = 0;
  }
  write_stderr(line);
  write_stderr("\n");
  write_last_run_report(reason);
  if (!s_fatal_once.exchange(1)) {
    copy_text(s_reason_buf, sizeof s_reason_buf, reason);
    s_reason = s_reason_buf;
  }
  write_freeze_dump(reason);
  // The signal stays blocked while its handler runs, so the raised one is delivered on return.
  // With the default action restored it then ends the process, and the parent sees the real signal
  // as the cause.
  signal(sig, SIG_DFL);
  raise(sig);
}

void exit_handler(int sig) {
  s_origin = sig == SIGINT ? "signal_sigint" : sig == SIGTERM ? "signal_sigterm" : "signal_soft";
  // A running game stops at its next frame and ends the way a closed window does.
  int none = 0;
  // The exchange succeeds only while s_signal_stop is 0. The first signal stores its number and
  // returns to the game; a second one finds it set and goes on to end the process here.
  if (s_signal_stop_armed.load() && s_signal_stop.compare_exchange_strong(none, sig)) return;
  g_postmortem_in_signal = 1;
  if (void (*hook)() = s_exit_signal_hook) hook();
  // What the exit-time handler would write; exit() is not safe here.
  if (!s_reason) write_last_run_report("atexit");
  end_child_group();
  // _exit runs no atexit handlers, which is why the report and the child group are dealt with
  // above.
  _exit(0);
}

void exit_time_handler() {
  // A fatal stop also arrives here through std::exit; its s_reason is set, so its report is not
  // replaced by an "atexit" one.
  if (!s_reason) write_last_run_report("atexit");
  end_child_group();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Fatal stops
// ---------------------------------------------------------------------------------------
void write_crash_line(const char* text) {
  static char line[16384 + 2];
  // The buffer has two bytes more than the longest message built here, for the line feed and the
  // terminator.
  copy_text(line, sizeof line - 1, text ? text : "");
  const size_t n = std::strlen(line);
  line[n] = '\n';
  pm_write_file("psx_crash.txt", line, n + 1);
  line[n] = 0;
  emulation_fatal(text);
}

void emulation_fatal(const char* text) {
  // Only the first stop writes the report and the dump. A later one still ends the child group,
  // prints its text and exits.
  if (!s_fatal_once.exchange(1)) {
    copy_text(s_reason_buf, sizeof s_reason_buf, text ? text : "(fatal)");
    s_reason = s_reason_buf;
    write_last_run_report(s_reason_buf);
    write_freeze_dump(s_reason_buf);
  }
  end_child_group();
  // With the debug listener open the process stays up for post-mortem queries (until "quit").
  debug_server_post_mortem(text);
  write_stderr("FATAL: ");
  write_stderr(text ? text : "(fatal)");
  write_stderr("\n");
  std::exit(1);
}

void guest_break_fatal(CpuContext*, uint32_t code, uint32_t pc) {
  char line[96];
  // The break code field is 20 bits wide, hence the mask and the five hex digits.
  std::snprintf(line, sizeof line, "BREAK @ PC=0x%08X, code=0x%05X", pc, code & 0xFFFFF);
  write_crash_line(line);
}

void guest_overflow_fatal(CpuContext* ctx) {
  char line[64];
  std::snprintf(line, sizeof line, "OVERFLOW @ PC=0x%08X", ctx ? ctx->pc : 0);
  write_crash_line(line);
}

void guest_address_error_fatal(CpuContext* ctx, uint32_t address, uint32_t pc) {
  char buf[1024];
  const uint32_t* r = ctx->gpr;
  size_t n = (size_t)std::snprintf(
      buf, sizeof buf,
      "ADEL: addr=0x%08X PC=0x%08X ra=0x%08X v0=0x%08X a0=0x%08X t9=0x%08X (hit #%d)\n"
      "  Callback table at 0x800DFEE0:",
      address, pc, r[31], r[2], r[4], r[25], 1);
  // Entries 0 to 10 cover 0x800DFEE0 to 0x800DFF08, and the mask printed below is the word right
  // after them.
  for (int i = 0; i <= 10 && n < sizeof buf; ++i)
    n += (size_t)std::snprintf(buf + n, sizeof buf - n, " [%d]=0x%08X", i,
                               ctx->read32(0x800DFEE0 + 4 * i));
  if (n < sizeof buf)
    std::snprintf(buf + n, sizeof buf - n, "\n  Mask=0x%08X s0=0x%08X s1=0x%08X s2=0x%08X",
                  ctx->read32(0x800DFF0C), r[16], r[17], r[18]);
  write_crash_line(buf);
}

void fail_fast_unknown_dispatch(CpuContext* ctx, uint32_t pc, uint32_t phys) {
  // The checks run from most specific to most general, and the order matters: alignment is settled
  // before code words are read at pc, and a target is recorded as unknown only when nothing else
  // has claimed it.
  if (pc == 0) {
    ctx->pc = 0;
    return;
  }
  bool sentinel_fallthrough = false;
  if (pc == 0x80000048) {
    if (sched_in_interrupt()) {
      ctx->pc = 0;
      sched_leave_handler();
    }
    ++g_fatal_counters.sentinel_outside_handler;
    g_fatal_counters.sentinel_last_latch = interp_resume_pc;
    // A nonzero latch is the address at which the interrupted guest code goes on. With a latch of
    // 0 there is nothing to resume, so the address is tried like an ordinary target below.
    if (interp_resume_pc) {
      ctx->pc = interp_resume_pc;
      ++g_fatal_counters.sentinel_latch_resumes;
      return;
    }
    sentinel_fallthrough = true;
  }
  if (!sentinel_fallthrough && (pc & 3)) misaligned_fatal(ctx, pc, phys);
  // BIOS code without a translation runs in the built-in back end's interpreter.
  if (bios_builtin_serve(ctx, pc)) return;
  if (phys == 0xE10) {
    ctx->pc = 0;
    return;
  }
  if (resolve_trampoline(ctx, pc)) return;

  // Recorded before the fail-fast test, so that the ring holds the miss in both modes.
  unknown_dispatch_record(pc, phys, ctx->gpr[31], ctx->gpr[4], ctx->gpr[5]);
  if (fail_fast_on()) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "FAIL-FAST unknown dispatch: addr=0x%08X phys=0x%08X ra=0x%08X a0=0x%08X "
                  "a1=0x%08X \xE2\x80\x94 see psx_last_run_report.json\n(recompiler discovery gap: if "
                  "addr is BIOS ROM, seed it \xE2\x80\x94 recompiler/seeds/ \xE2\x80\x94 and regen; "
                  "PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log instead)\n",
                  pc, phys, ctx->gpr[31], ctx->gpr[4], ctx->gpr[5]);
    write_last_run_report("fail_fast_unknown_dispatch");
    write_crash_line(line);
  }
  // Without fail-fast the process survives, and pc is 0 as in the other branches that have no
  // target to give.
  ctx->pc = 0;
}

// ---------------------------------------------------------------------------------------
// Unknown-dispatch ring
// ---------------------------------------------------------------------------------------
void unknown_dispatch_record(uint32_t addr, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1) {
  // The sequence number never wraps back to the ring size; masking it picks the slot, so record 64
  // overwrites record 0.
  s_unknown[s_unknown_seq & (kUnknownRing - 1)] =
      UnknownDispatchRecord{s_unknown_seq, addr, phys, ra, a0, a1, guest_frame_counter()};
  ++s_unknown_seq;
  dispatch_miss_record(addr, phys, ra, a0, a1);
}
uint64_t unknown_dispatch_total() { return s_unknown_seq; }
bool unknown_dispatch_entry(uint32_t i, UnknownDispatchRecord* out) {
  const uint64_t n = s_unknown_seq < kUnknownReported ? s_unknown_seq : kUnknownReported;
  if (i >= n) return false;
  // With 70 records n is 50: i = 0 reads sequence 20 in slot 20, and i = 49 reads sequence 69 in
  // slot 5.
  if (out) *out = s_unknown[(s_unknown_seq - n + i) & (kUnknownRing - 1)];
  return true;
}

// ---------------------------------------------------------------------------------------
// Exit bookkeeping and handlers
// ---------------------------------------------------------------------------------------
void set_exit_origin(const char* name) {
  if (!name) return;
  copy_text(s_origin_buf, sizeof s_origin_buf, name);
  // Points back at the buffer, since a signal may have left s_origin on a literal.
  s_origin = s_origin_buf;
}
const char* exit_origin() { return s_origin; }
void mark_orderly_exit(int flag) { s_orderly_exit = flag; }
void set_freeze_dump_backend_name(const char* name) {
  if (!name || !name[0]) return;
  copy_text(s_backend_name, sizeof s_backend_name, name);
}
const char* freeze_dump_backend_name() { return s_backend_name; }

void set_native_fault_hook(NativeFaultHook hook) { s_native_fault_hook = hook; }
void set_exit_signal_hook(void (*hook)()) { s_exit_signal_hook = hook; }
void arm_signal_stop(bool armed) { s_signal_stop_armed.store(armed); }
int signal_stop_requested() { return s_signal_stop.load(); }

// Zero and negative values become 0, meaning no group: kill with pid 0 would signal the program's
// own group.
void set_exit_child_group(int pgid) { s_child_group.store(pgid > 0 ? pgid : 0); }

void install_crash_handlers() {
  // Crash handlers run on their own stack, because a SIGSEGV from stack overflow leaves no room on
  // the normal one.
  stack_t ss{};
  ss.ss_sp = s_alt_stack;
  ss.ss_size = sizeof s_alt_stack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa{};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_ONSTACK | SA_SIGINFO;
  sa.sa_sigaction = crash_handler;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &sa, nullptr);
  // SA_SIGINFO is dropped because exit_handler takes only the signal number; sa_handler and
  // sa_sigaction may share storage, so the flag has to match the one that was set.
  sa.sa_flags = SA_ONSTACK;
  sa.sa_handler = exit_handler;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGUSR1, &sa, nullptr);
  std::atexit(exit_time_handler);
}
