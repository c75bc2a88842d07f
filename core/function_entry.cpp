// Guest function-entry hook and game entry (see function_entry.h).
#include "core/function_entry.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "clock/sched.h"
#include "config/env_table.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/exec_services.h"
#include "core/debug_slots.h"
#include "core/mod_slots.h"
#include "core/savestate_slots.h"

// Runs the bookkeeping due when the guest enters a function, and notices when the game itself
// starts. function_entry_hook feeds the entry ring, the stack-switch ring and the optional trace
// ring, and calls the translation, probe and game-entry checks in a fixed order. Nearly all state
// sits in g_fn_entry, which function_entry_reset clears. The trace ring stores nothing until
// fntrace_ring_allocate has succeeded, and the filter functions choose which addresses reach it
// from the hook.
FunctionEntryState g_fn_entry;
uint32_t guest_game_entered;
uint32_t g_guest_frame;

namespace {

bool trace_all_env() {
  // Negative means not read yet, so the environment is looked up once after each
  // function_entry_reset.
  if (g_fn_entry.trace_all_env < 0) {
    g_fn_entry.trace_all_env = env_flag(EnvVar::PSX_FNTRACE_ALL) ? 1 : 0;
  }
  return g_fn_entry.trace_all_env != 0;
}

bool filter_has(uint32_t addr) {
  for (uint32_t i = 0; i < g_fn_entry.filter_count; ++i)
    if (g_fn_entry.filter[i] == addr) return true;
  return false;
}

void run_entry_actions(CpuContext* ctx) {
  ram_clean_game_text_pages();
  ram_clear_null_words();
  cdrom_restore_speed_divisor();
  savestate_run_deferred_save(ctx);
}

}  // namespace

uint32_t guest_frame_counter() { return g_guest_frame; }
uint64_t guest_cycle_now() { return sched_now(); }

uint32_t ctx_read32_thunk(CpuContext* ctx, uint32_t addr) { return ctx->read32(addr); }

void game_entry_check_now(CpuContext* ctx, uint32_t a) {
  // The mask drops the segment bits, so 0x80010000 and 0xA0010000 both match a stored 0x00010000.
  const bool at_entry = (a & 0x1FFFFFFF) == g_fn_entry.game_entry_addr;
  // Second way to notice the start: a guarded lookup hit inside the game's text counts even when
  // the entry address was never dispatched.
  const bool guarded_text = !at_entry && text_image_present() && game_text_contains(a) &&
                            game_lookup_guarded(a) != nullptr;
  if (!at_entry && !guarded_text) return;
  // Set before the actions run, so the game already counts as entered while they do.
  guest_game_entered = 1;
  run_entry_actions(ctx);
}

void function_entry_hook(CpuContext* ctx, uint32_t a) {
  const uint32_t* r = ctx->gpr;
  // 1.
  if (mod_boot_trigger_armed) [[unlikely]] apply_mod_plan_at_boot(a);
  // 2. Function-entry ring.
  fn_entry_ring_push(sched_now(), a, r[31], r[29]);
  // 3. Stack switches larger than one 64 KiB window.
  if ((g_fn_entry.last_sp ^ r[29]) > 0xFFFF) {
    // The first entry after a reset has no earlier stack pointer to compare with, so it only sets
    // the baseline.
    if (g_fn_entry.last_sp != 0) {
      // The word at 0x108 is followed as a pointer, and the word it points to is stored; a zero
      // pointer stores 0 instead.
      const uint32_t pcb = bus_read32(0x108);
      StackSwitchRecord& s = g_fn_entry.stack_ring[g_fn_entry.stack_seq & (kStackSwitchRing - 1)];
      s = StackSwitchRecord{g_fn_entry.stack_seq, sched_now(), g_fn_entry.last_sp, r[29], a, r[31],
                            pcb ? bus_read32(pcb) : 0, guest_frame_counter()};
      ++g_fn_entry.stack_seq;
    }
    g_fn_entry.last_sp = r[29];
  }
  // 4, 5.
  translate_guest_text(ctx, a);
  if (parity_trace_armed()) parity_trace_record(0, a, r[31], r[29], a, ctx_read32_thunk, ctx);
  // 6. Abandoned return mismatches.
  if (dispatch_mismatch_abandoned != g_fn_entry.last_abandoned) {
    // Remembered first, so that each change of the counter produces one record and not one per
    // entry.
    g_fn_entry.last_abandoned = dispatch_mismatch_abandoned;
    record_return_mismatch(current_function_pc, r[29], a, r[31]);
  }
  // 7.
  game_entry_check(ctx, a);
  // Debug probes on dispatch targets (PC probes, cycle watch, break window).
  if (dispatch_probe_armed) [[unlikely]] dispatch_probe_hook(ctx, a);
  // 8. A call through a null pointer (first 64 bytes of a segment), or the nth dispatch to the
  // armed freeze address, freezes the trace after this entry.
  const bool frozen_before = g_fn_entry.trace_frozen != 0;
  // frozen_before was taken before this line, so the entry that triggers the freeze is still
  // traced and only later ones are dropped. The mask matches 0x80000000 to 0x8000003F and the same
  // range in the other segments.
  if ((a & 0x1FFFFFC0) == 0) g_fn_entry.trace_frozen = 1;
  fn_entry_freeze_step(a);
  // 9, 10. The trace ring exists only while the debug server runs.
  if (frozen_before || !g_fn_entry.trace) return;
  if (!trace_all_env() && !g_fn_entry.filter_all && !filter_has(a)) return;
  g_fn_entry.trace[g_fn_entry.trace_seq++ & (kFnTraceRing - 1)] =
      FnTraceRecord{guest_frame_counter(), a, r[31], r[4], r[5], r[6], r[7], r[19], r[29]};
}

void set_game_entry_address(uint32_t addr) {
  // Cleared so that the start is detected afresh for the new address.
  guest_game_entered = 0;
  g_fn_entry.game_entry_addr = addr & 0x1FFFFFFF;
}

void set_game_entered(uint32_t flag) { guest_game_entered = flag ? 1 : 0; }

void force_game_entered(CpuContext* ctx) {
  // Keeps the entry actions from running again once the game has been entered.
  if (guest_game_entered) return;
  guest_game_entered = 1;
  run_entry_actions(ctx);
}

void fntrace_filter_add(uint32_t addr) {
  // 0 and 0xFFFFFFFF are commands, not addresses: the first empties the filter, the second lets
  // all addresses through.
  if (addr == 0) {
    fntrace_filter_clear();
    return;
  }
  if (addr == 0xFFFFFFFF) {
    g_fn_entry.filter_all = 1;
    return;
  }
  // Duplicates, and additions to a full filter, are dropped without notice.
  if (filter_has(addr) || g_fn_entry.filter_count >= kFnTraceFilterMax) return;
  g_fn_entry.filter[g_fn_entry.filter_count++] = addr;
}

void fntrace_filter_clear() {
  g_fn_entry.filter_count = 0;
  g_fn_entry.filter_all = 0;
}

uint32_t fntrace_filter_count() { return g_fn_entry.filter_count; }

uint32_t fntrace_filter_entry(uint32_t i) {
  // 0 is a clear answer for "no such entry", because fntrace_filter_add never stores it.
  return i < g_fn_entry.filter_count ? g_fn_entry.filter[i] : 0;
}

void fntrace_filter_parse_env(EnvVar var) {
  const char* text = env_raw(var);
  if (!text) return;
  auto is_sep = [](char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ';';
  };
  const char* p = text;
  while (*p) {
    while (*p && is_sep(*p)) ++p;
    if (!*p) break;
    const char* w = p;
    while (*p && !is_sep(*p)) ++p;
    const size_t len = (size_t)(p - w);
    if (len == 3 && std::tolower((unsigned char)w[0]) == 'a' &&
        std::tolower((unsigned char)w[1]) == 'l' && std::tolower((unsigned char)w[2]) == 'l') {
      g_fn_entry.filter_all = 1;
      continue;
    }
    char word[32];
    // Words of 32 characters or more are skipped whole, since a cut number would name a different
    // address.
    if (len >= sizeof word) continue;
    std::memcpy(word, w, len);
    word[len] = 0;
    char* end = nullptr;
    // Base 0 follows the C prefixes: 0x10 is 16, 010 is 8 and 10 is ten.
    const unsigned long long v = std::strtoull(word, &end, 0);
    // The minus sign needs its own test, because strtoull accepts it and returns the negated value
    // as a huge number.
    if (end == word || *end != 0 || word[0] == '-') continue;
    // A word of 0 clears what came before it: "0x80010000,0,0x80020000" leaves only the last
    // address.
    fntrace_filter_add((uint32_t)v);
  }
}

void fn_entry_ring_reset() { g_fn_entry.trace_seq = 0; }

bool fntrace_ring_allocate() {
  if (!g_fn_entry.trace)
    g_fn_entry.trace = static_cast<FnTraceRecord*>(std::calloc(kFnTraceRing, sizeof(FnTraceRecord)));
  return g_fn_entry.trace != nullptr;
}

void trace_capture_begin(uint32_t a, uint32_t b, uint32_t) {
  if (g_fn_entry.trace_frozen || !g_fn_entry.trace) return;
  // a and b take the places of the function address and return address in the hook's records; the
  // filter is not consulted here.
  g_fn_entry.trace[g_fn_entry.trace_seq++ & (kFnTraceRing - 1)] =
      FnTraceRecord{guest_frame_counter(), a, b, 0, 0, 0, 0, 0, 0};
}

void function_entry_reset() {
  FnTraceRecord* trace = g_fn_entry.trace;
  std::memset(&g_fn_entry, 0, sizeof g_fn_entry);
  // The ring survives the reset, and without the saved pointer its memory would be lost. The
  // environment flag needs -1 because the zero from memset would mean "read, and off".
  g_fn_entry.trace = trace;
  g_fn_entry.trace_all_env = -1;
  guest_game_entered = 0;
}
