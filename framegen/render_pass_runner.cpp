#include "framegen/render_pass_runner.h"

#include <chrono>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "clock/dma.h"
#include "clock/fiber.h"
#include "clock/mdec.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/interp.h"
#include "framegen/framegen_stub.h"
#include "gpu/gpu.h"
#include "modrt/mod_hooks.h"
#include "spu_sio/sio.h"
#include "spu_sio/spu.h"

namespace {

constexpr uint32_t kFaultLimit = 8;

// What the guest-facing side of the host holds while guest code runs; a pass must leave it as
// it found it, and an abort puts it back.
struct HostNesting {
  int32_t dma_depth;
  int32_t host_store_depth;
  uint32_t exec_phase;
  uint32_t interp_active;
  uint32_t call_units;
  uint32_t dispatch_depth;
  InterpSoftLoad soft_load;
  uint32_t window_lo, window_hi;
  ModHookContextSnapshot mod;
};

struct Checkpoint {
  CpuContext cpu;
  uint8_t* ram;
  uint32_t ram_capacity;
  uint32_t ram_size;
  uint8_t scratch[kScratchSize];
  uint32_t i_stat, i_mask, cause;
  uint32_t vblank_accumulator;
  TimerState timers;
  uint8_t* dma;
  uint32_t dma_size;
  HostNesting host;
};

struct PassState {
  bool running;
  bool local_view;
  bool device_read;
  bool abort_armed;
  bool disabled_printed;
  Fiber* fiber;
  jmp_buf abort_point;
  uint32_t function_pc;
  CpuContext* cpu;
  RenderPassStats stats;
  RenderPassOutcome outcome;
  uint64_t rollback_reports;
  uint64_t device_reports;
};

Checkpoint s_cp;
PassState s_pass;

void note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

HostNesting capture_nesting() {
  HostNesting h{};
  h.dma_depth = dma_depth;
  h.host_store_depth = g_host_store_depth;
  h.exec_phase = exec_phase;
  h.interp_active = interp_active;
  h.call_units = mixed_entry_depth;
  h.dispatch_depth = guest_dispatch_depth;
  h.soft_load = g_interp.soft_load;
  dispatch_check_window(&h.window_lo, &h.window_hi);
  save_mod_hook_context(&h.mod);
  return h;
}

void restore_nesting(const HostNesting& h) {
  dma_depth = h.dma_depth;
  g_host_store_depth = h.host_store_depth;
  exec_phase = h.exec_phase;
  interp_active = h.interp_active;
  mixed_entry_depth = h.call_units;
  guest_dispatch_depth = h.dispatch_depth;
  g_interp.soft_load = h.soft_load;
  set_dispatch_check_window(h.window_lo, h.window_hi);
  restore_mod_hook_context(&h.mod);
}

void append(char* text, const char* fmt, ...) {
  const size_t used = std::strlen(text);
  if (used + 1 >= sizeof RenderPassOutcome{}.skipped) return;
  char item[64];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(item, sizeof item, fmt, ap);
  va_end(ap);
  std::snprintf(text + used, sizeof RenderPassOutcome{}.skipped - used, "%s%s", used ? ", " : "", item);
}

// Describes each way `now` differs from the checkpointed nesting.
void describe_nesting(const HostNesting& was, const HostNesting& now, char* text) {
  text[0] = 0;
  if (now.call_units != was.call_units) append(text, "call unit %+d", int(now.call_units - was.call_units));
  if (now.dma_depth != was.dma_depth) append(text, "DMA depth %+d", now.dma_depth - was.dma_depth);
  if (now.host_store_depth != was.host_store_depth)
    append(text, "host store depth %+d", now.host_store_depth - was.host_store_depth);
  if (now.exec_phase != was.exec_phase) append(text, "exec phase %d->%d", int(was.exec_phase), int(now.exec_phase));
  if (std::memcmp(&now.soft_load, &was.soft_load, sizeof was.soft_load) != 0) append(text, "pending load");
  if (now.mod.depth != was.mod.depth) append(text, "mod entries %+d", int(now.mod.depth - was.mod.depth));
  if (now.mod.plugin != was.mod.plugin) append(text, "mod owner");
  if (now.mod.context != was.mod.context || now.mod.skip != was.mod.skip) append(text, "mod completion context");
  if (now.window_lo != was.window_lo || now.window_hi != was.window_hi || now.dispatch_depth != was.dispatch_depth)
    append(text, "guest span");
  if (now.interp_active != was.interp_active) append(text, "interpreter flag");
}

bool take_checkpoint(CpuContext* cpu, const char** reason) {
  s_cp.cpu = *cpu;
  const uint32_t ram_size = bus_ram_size();
  if (s_cp.ram_capacity < ram_size) {
    auto* grown = static_cast<uint8_t*>(std::realloc(s_cp.ram, ram_size));
    if (!grown) {
      *reason = "checkpoint_ram";
      return false;
    }
    s_cp.ram = grown;
    s_cp.ram_capacity = ram_size;
  }
  s_cp.ram_size = ram_size;
  std::memcpy(s_cp.ram, bus_ram_base(), ram_size);
  std::memcpy(s_cp.scratch, bus_scratchpad_base(), kScratchSize);
  s_cp.i_stat = g_irq.i_stat, s_cp.i_mask = g_irq.i_mask;
  s_cp.cause = g_irq.cause ? *g_irq.cause : 0;
  s_cp.timers = g_timers;
  s_cp.vblank_accumulator = vblank_get_accumulator();
  const uint32_t dma_size = dma_state_size();
  if (s_cp.dma_size < dma_size) {
    auto* grown = static_cast<uint8_t*>(std::realloc(s_cp.dma, dma_size));
    if (!grown) {
      *reason = "checkpoint_dma";
      return false;
    }
    s_cp.dma = grown;
  }
  s_cp.dma_size = dma_size;
  dma_save_state(s_cp.dma);
  if (!gpu_pass_snapshot()) {
    *reason = "checkpoint_gpu";
    return false;
  }
  s_cp.host = capture_nesting();
  return true;
}

void restore_checkpoint(CpuContext* cpu) {
  gpu_pass_restore();
  dma_load_state(s_cp.dma, s_cp.dma_size);
  g_timers = s_cp.timers;
  vblank_set_accumulator(s_cp.vblank_accumulator);
  g_irq.i_stat = s_cp.i_stat, g_irq.i_mask = s_cp.i_mask;
  std::memcpy(bus_ram_base(), s_cp.ram, s_cp.ram_size);
  std::memcpy(bus_scratchpad_base(), s_cp.scratch, kScratchSize);
  *cpu = s_cp.cpu;
  if (g_irq.cause) *g_irq.cause = s_cp.cause;
  restore_nesting(s_cp.host);
  render_pass_journal_undo();
}

uint64_t fnv(uint64_t h, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

template <typename Size, typename Save>
uint64_t fnv_blob(uint64_t h, Size size, Save save) {
  const uint32_t n = size();
  auto* buf = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (!buf) return h;
  save(buf);
  h = fnv(h, buf, n);
  std::free(buf);
  return h;
}

uint64_t state_digest(const CpuContext* cpu) {
  uint64_t h = 0x14650fb0739d0383ull;
  h = fnv(h, cpu, sizeof *cpu);
  h = fnv(h, bus_ram_base(), bus_ram_size());
  h = fnv(h, bus_scratchpad_base(), kScratchSize);
  h = fnv(h, &g_irq.i_stat, 4);
  h = fnv(h, &g_irq.i_mask, 4);
  const uint32_t vblank = vblank_get_accumulator();
  h = fnv(h, &vblank, 4);
  h = fnv(h, &g_timers, sizeof g_timers);
  h = fnv_blob(h, dma_state_size, dma_save_state);
  h = fnv_blob(h, gpu_state_size, gpu_state_write);
  h = fnv_blob(h, spu_state_size, spu_save_state);
  h = fnv_blob(h, sio_state_size, sio_save_state);
  h = fnv_blob(h, cdrom_state_size, cdrom_state_save);
  h = fnv_blob(h, mdec_state_size, mdec_save_state);
  return h;
}

int common_refusal() {
  if (s_pass.stats.faults >= kFaultLimit) return 3;
  if (sched_probe_flag) return 4;  // a self-check replay is running guest code a second time
  if (s_pass.running || sched_in_interrupt()) return 6;
  return 0;
}

// A jump back to the pass is taken only from the pass's own fiber and only while no DMA
// transfer, host store or mod hook has been entered since the checkpoint: those frames hold
// state the jump would skip. Interpreter, dispatcher and translated-code frames keep no objects
// with destructors, so jumping over them is sound.
bool abort_is_safe() {
  return s_pass.abort_armed && psx_fiber_current() == s_pass.fiber && dma_depth == s_cp.host.dma_depth &&
         g_host_store_depth == s_cp.host.host_store_depth && !mod_hook_running();
}

// Nothing in this frame that changes after setjmp is read after a jump.
__attribute__((noinline)) int call_with_abort_point(CpuContext* cpu, RenderPassFunction function, void* user,
                                                    uint32_t param, int* aborted) {
  if (setjmp(s_pass.abort_point) != 0) {
    *aborted = 1;
    return 0;
  }
  s_pass.abort_armed = true;
  return function(cpu, user, param);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double average(double avg, double sample) { return avg > 0 ? 0.9 * avg + 0.1 * sample : sample; }

bool refuse(const char* reason, int code) {
  s_pass.outcome.reason = reason;
  s_pass.outcome.refusal = code;
  return false;
}

int mode_refusal(int mode) {
  return mode == kRenderPassLocalView ? render_pass_local_view_refusal()
         : mode == kRenderPassInterpolate ? render_pass_refusal()
                                           : render_pass_stereo_refusal();
}

// Kinds of target a pass store may have.
enum StoreTarget { kToRam, kToScratch, kToIo, kRefused };

StoreTarget classify(uint32_t addr, uint32_t value, uint32_t size, int* kind) {
  *kind = 5;
  if (addr > 0xBFFFFFFF) return kRefused;
  const uint32_t phys = addr & 0x1FFFFFFF;
  if (phys < 0x800000) return kToRam;
  if (phys < kScratchPhys) return kRefused;
  if (phys < kScratchPhys + kScratchSize) return kToScratch;
  if (phys < kIoPhys || phys > kIoEnd) return kRefused;
  if (phys == 0x1F801810) {
    if (size == 4) return kToIo;
    *kind = 4;
    return kRefused;
  }
  if (phys == 0x1F801814) {
    const uint32_t command = value >> 24;
    if (size == 4 && (command == 0x04 || command == 0x10)) return kToIo;
    *kind = 4;
    return kRefused;
  }
  if ((phys >= 0x1F801070 && phys <= 0x1F801077) || (phys >= 0x1F8010A0 && phys <= 0x1F8010AF) ||
      (phys >= 0x1F8010E0 && phys <= 0x1F8010F7))
    return kToIo;
  if (phys >= 0x1F801080 && phys <= 0x1F8010FF) *kind = 3;
  else if (phys >= 0x1F801C00 && phys <= 0x1F801FFF) *kind = 0;
  else if (phys >= 0x1F801800 && phys <= 0x1F801803) *kind = 1;
  else if (phys >= 0x1F801100 && phys <= 0x1F80112F) *kind = 2;
  return kRefused;
}

}  // namespace

// ---- bus side ----------------------------------------------------------------------------------

int render_pass_device_guard(uint32_t phys, uint32_t width) {
  if (!s_pass.running) return 1;
  const bool unchecked = (phys >= 0x1F801040 && phys <= 0x1F80105F) || (phys >= 0x1F801800 && phys <= 0x1F801803) ||
                         (phys >= 0x1F801820 && phys <= 0x1F801827) || (phys >= 0x1F801C00 && phys <= 0x1F801FFF);
  if (!unchecked) return 1;
  s_pass.device_read = true;
  s_pass.stats.last_device_address = phys;
  s_pass.stats.last_device_width = width;
  ++s_pass.stats.faults;
  if (s_pass.device_reports++ < 4) {
    const CpuContext* c = s_pass.cpu;
    note("corvael: render pass device read=0x%08X pc=0x%08X function=0x%08X ra=0x%08X last_store=0x%08X", phys,
         c ? c->pc : 0, s_pass.function_pc, c ? c->gpr[31] : 0, 0u);
  }
  s_pass.outcome.reason = "device_read";
  if (abort_is_safe()) {
    s_pass.abort_armed = false;
    std::longjmp(s_pass.abort_point, 1);
  }
  return 0;
}

int render_pass_checkpoint_store(const RenderPassStoreDesc* desc, uint32_t addr, uint32_t value, uint32_t width) {
  if (desc && desc->isolated) return -1;
  int kind = 5;
  const StoreTarget to = classify(addr, value, width, &kind);
  if (to == kRefused) return kind;
  if (!desc) return -1;
  const uint32_t phys = addr & 0x1FFFFFFF;
  if (to == kToRam && desc->ram && desc->ram_size) {
    for (uint32_t i = 0; i < width; ++i) desc->ram[(phys + i) % desc->ram_size] = uint8_t(value >> (8 * i));
  } else if (to == kToScratch && desc->scratchpad) {
    for (uint32_t i = 0; i < width; ++i)
      desc->scratchpad[(phys - kScratchPhys + i) % desc->scratchpad_size] = uint8_t(value >> (8 * i));
  } else if (to == kToIo && desc->io_store) {
    desc->io_store(addr, value, width);
  }
  return -1;
}

int render_pass_store_class(uint32_t address, uint32_t value, uint32_t size) {
  int kind = 5;
  return classify(address, value, size, &kind) == kRefused ? kind : -1;
}

// ---- the runner --------------------------------------------------------------------------------

int render_pass_refusal() { return common_refusal(); }
int render_pass_local_view_refusal() { return common_refusal(); }
int render_pass_stereo_refusal() { return common_refusal(); }
bool render_pass_local_view_active() { return s_pass.running && s_pass.local_view; }

bool render_pass_verify_enabled() {
  static const bool on = [] {
    const char* v = std::getenv("PSX_RENDER_PASS_VERIFY");
    return v && v[0] && v[0] != '0';
  }();
  return on;
}

bool render_pass_run(CpuContext* cpu, const RenderPassRequest* request, RenderPassFunction function, void* user,
                     int mode, double* seconds) {
  const auto start = std::chrono::steady_clock::now();
  if (seconds) *seconds = 0;
  std::memset(&s_pass.outcome, 0, sizeof s_pass.outcome);
  ++s_pass.stats.attempts;
  if (!request || request->size < 16 || !cpu || !function || request->width == 0 || request->height == 0 ||
      (mode == kRenderPassInterpolate && (request->param < 1 || request->param > 65535))) {
    ++s_pass.stats.refused_arguments;
    return refuse("arguments", mode_refusal(mode));
  }
  if (const int code = mode_refusal(mode); code != 0) {
    ++s_pass.stats.refused_status;
    return refuse("status", code);
  }
  // Cycles already run are charged first, so that the devices are where the checkpoint says.
  sched_fold();
  const char* reason = "checkpoint";
  if (!take_checkpoint(cpu, &reason)) {
    ++s_pass.stats.checkpoint_failures;
    return refuse(reason, mode_refusal(mode));
  }
  const bool verify = render_pass_verify_enabled();
  const uint64_t digest_before = verify ? state_digest(cpu) : 0;
  s_pass.stats.avg_checkpoint_s = average(s_pass.stats.avg_checkpoint_s, seconds_since(start));

  const auto run_start = std::chrono::steady_clock::now();
  s_pass.running = true;
  s_pass.device_read = false;
  s_pass.local_view = mode == kRenderPassLocalView;
  s_pass.fiber = psx_fiber_current();
  s_pass.cpu = cpu;
  s_pass.function_pc = cpu->pc;
  // The pass's cycles must not move the real clock, or the devices would run ahead of the
  // restored guest: the clock is frozen and only counts them.
  sched_probe_flag = 1;
  sched_freeze_clock(0);
  render_pass_active = 1;
  int aborted = 0;
  const int result = call_with_abort_point(cpu, function, user, request->param, &aborted);
  s_pass.abort_armed = false;
  render_pass_active = 0;
  sched_fold();
  sched_thaw_clock();
  sched_probe_flag = 0;
  s_pass.running = false;
  s_pass.local_view = false;
  s_pass.stats.avg_run_s = average(s_pass.stats.avg_run_s, seconds_since(run_start));

  const HostNesting after = capture_nesting();
  describe_nesting(s_cp.host, after, s_pass.outcome.skipped);
  if (!aborted && verify && s_pass.outcome.skipped[0])
    note("corvael: RENDER PASS VERIFY mismatch (host nesting not balanced after the pass)");
  bool ok = !aborted && result != 0 && !s_pass.device_read;

  const auto restore_start = std::chrono::steady_clock::now();
  restore_checkpoint(cpu);
  s_pass.stats.avg_restore_s = average(s_pass.stats.avg_restore_s, seconds_since(restore_start));

  if (verify) {
    ++s_pass.stats.verify_runs;
    const uint64_t digest_after = state_digest(cpu);
    if (digest_after != digest_before && s_pass.stats.verify_mismatches++ < 8)
      note("corvael: RENDER PASS VERIFY mismatch (state %016llx -> %016llx)", (unsigned long long)digest_before,
           (unsigned long long)digest_after);
  }

  if (s_pass.device_read) {
    ++s_pass.stats.rollbacks_device;
    s_pass.outcome.rollback = "read from an uncheckpointed device";
    if (s_pass.rollback_reports++ < 4)
      note("corvael: render pass rolled back (%s%s%s)", s_pass.outcome.rollback,
           s_pass.outcome.skipped[0] ? "; restored skipped exits: " : "", s_pass.outcome.skipped);
  }
  if (s_pass.stats.faults >= kFaultLimit && !s_pass.disabled_printed) {
    s_pass.disabled_printed = true;
    note("corvael: render passes disabled for this session after %u faults", kFaultLimit);
  }
  if (ok) ++s_pass.stats.successes;
  if (seconds) *seconds = seconds_since(start);
  return ok;
}

bool render_pass_interpolate(CpuContext* cpu, const RenderPassRequest* request, RenderPassFunction function,
                             void* user) {
  return render_pass_run(cpu, request, function, user, kRenderPassInterpolate, nullptr);
}

bool render_pass_local_view(CpuContext* cpu, const RenderPassRequest* request, RenderPassFunction function,
                            void* user) {
  if (request && (uint32_t(request->x) + request->width > 1024 || uint32_t(request->y) + request->height > 512)) {
    std::memset(&s_pass.outcome, 0, sizeof s_pass.outcome);
    ++s_pass.stats.attempts;
    ++s_pass.stats.refused_arguments;
    return refuse("arguments", render_pass_local_view_refusal());
  }
  return render_pass_run(cpu, request, function, user, kRenderPassLocalView, nullptr);
}

void render_pass_reset() {
  s_pass.stats = RenderPassStats{};
  std::memset(&s_pass.outcome, 0, sizeof s_pass.outcome);
  s_pass.rollback_reports = 0;
  s_pass.device_reports = 0;
  s_pass.disabled_printed = false;
}

void render_pass_stats(RenderPassStats* out) {
  if (out) *out = s_pass.stats;
}

void render_pass_last_outcome(RenderPassOutcome* out) {
  if (out) *out = s_pass.outcome;
}
