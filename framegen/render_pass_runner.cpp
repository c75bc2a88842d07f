/*
 * Runs extra drawing passes of guest code for in-between frames, local views and stereo eyes, then
 * puts the guest back where it stood. run_pass is the centre: it checks the refusal rules, begins
 * the renderer side, takes a checkpoint, arms a guest-cycle watchdog, calls the given function,
 * ends the renderer side and restores. Bus hooks called meanwhile filter stores and turn a read
 * from an uncheckpointed device into a jump back to the pass. The passes share one static
 * checkpoint and one pass state, so they can't nest, and render_pass_reset clears the counters and
 * faults.
 */
#include "framegen/render_pass_runner.h"

#include <chrono>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "clock/cost.h"
#include "clock/dma.h"
#include "clock/fiber.h"
#include "clock/idle_skip.h"
#include "clock/mdec.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "config/env_table.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/function_entry.h"
#include "core/interp.h"
#include "core/lockstep.h"
#include "core/write_queue.h"
#include "framegen/render_pass_hooks.h"
#include "geometry/geom_pass.h"
#include "geometry/widescreen_perspective.h"
#include "gpu/gpu.h"
#include "host/fast_forward.h"
#include "host/mod_host_options.h"
#include "modrt/builtin_features.h"
#include "modrt/mod_hooks.h"
#include "netplay/netplay_match.h"
#include "netplay/rb_selfcheck.h"
#include "overlay/native_exec.h"
#include "savestate/rewind.h"
#include "spu_sio/sio.h"
#include "spu_sio/spu.h"

// The back end's table while it is active (render_pass_gl.cpp), else null.
const RenderPassRenderer* render_pass_default_renderer();

namespace {

// Faults from the device guard, the watchdog and VRAM leaks add up in stats.faults; from 8 on
// refusal_for answers 3 until render_pass_reset clears the stats.
constexpr uint32_t kFaultLimit = 8;
// At the 33868.8 cycles per millisecond used for stereo pacing, 8,000,000 cycles are about 236 ms
// of guest time, and the nested-call budget of 1,000,000 is about 30 ms.
constexpr uint64_t kWatchdogCycles = 8000000;
constexpr uint64_t kCallBudget = 1000000;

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
  WriteQueue write_queue;  // (the pass's stores are taken back with its clock)
  uint32_t window_lo, window_hi;
  uint32_t precise;
  void (*shard_hook)();
  int32_t native_depth;  // the running native shards' entry stack
  uint32_t native_address;
  uint32_t native_nesting;
  uint32_t interp_nesting;  // the native depth whose guest code runs interpreted
  ModHookContextSnapshot mod;
};

// One static instance serves the passes in turn. The ram, dma and marks buffers are heap blocks
// kept between passes; sched is filled when the watchdog is armed, not by take_checkpoint.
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
  GteCameraRecord camera;
  BusPassBlock block;
  uint8_t* marks;  // executed-code and dispatch-entry marks
  uint32_t marks_capacity;
  uint32_t marks_size;
  SchedSnapshot sched;
};

struct PassState {
  bool running;
  bool local_view;
  bool device_read;
  // True just while abort_point refers to a live call_with_abort_point frame; a jump at another
  // time would land in a frame that has returned.
  bool abort_armed;
  bool watchdog_fault;
  bool disabled_printed;
  bool lowered_printed;
  Fiber* fiber;
  jmp_buf abort_point;
  uint32_t function_pc;
  CpuContext* cpu;
  RenderPassStats stats;
  RenderPassOutcome outcome;
  uint64_t rollback_reports;
  uint64_t device_reports;
  uint64_t watchdog_reports;
  uint64_t verify_reports;
  int netplay_allowed;
  int flip_shown;
  // What the last pass ran on, for the renderer's reuse of its backups.
  bool last_valid;
  // A kept local view rules out reuse by the next pass, even at the same frame and clock.
  bool last_local_ok;
  uint32_t last_frame;
  uint64_t last_clock;
  uint64_t last_digest;
  const RenderPassRenderer* renderer;
};

struct StereoState {
  bool running;
  uint32_t skip_run;
  uint64_t sequence;
  RenderPassStereoStats stats;
};

Checkpoint s_cp;
PassState s_pass;
StereoState s_stereo;

// A renderer given through render_pass_set_renderer wins over the default. The result may be null,
// and passes then run without a renderer side.
const RenderPassRenderer* renderer() {
  return s_pass.renderer ? s_pass.renderer : render_pass_default_renderer();
}

void note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// Has to cover the same fields as restore_nesting: one captured but not put back would leave the
// host unbalanced after an abort.
HostNesting capture_nesting() {
  HostNesting h{};
  h.dma_depth = dma_depth;
  h.host_store_depth = g_host_store_depth;
  h.exec_phase = exec_phase;
  h.interp_active = interp_active;
  h.call_units = mixed_entry_depth;
  h.dispatch_depth = guest_dispatch_depth;
  h.soft_load = g_interp.soft_load;
  h.write_queue = g_write_queue;
  dispatch_check_window(&h.window_lo, &h.window_hi);
  h.precise = g_precise.running;
  h.shard_hook = shard_cycle_hook;
  get_native_overlay_progress(&h.native_depth, &h.native_address);
  h.native_nesting = native_overlay_depth;
  h.interp_nesting = idle_skip_interp_depth;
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
  g_write_queue = h.write_queue;
  set_dispatch_check_window(h.window_lo, h.window_hi);
  g_precise.running = h.precise;
  set_native_cycle_hook(h.shard_hook);
  set_native_overlay_progress(h.native_depth, h.native_address);
  native_overlay_depth = h.native_nesting;
  idle_skip_interp_depth = h.interp_nesting;
  restore_mod_hook_context(&h.mod);
}

void append(char* text, const char* fmt, ...) {
  // text must be the skipped array of a RenderPassOutcome, since its size bounds the write. Items
  // are cut to 63 characters, joined with a comma, and dropped once the array is full.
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
  // The counters are unsigned; the difference wraps and the cast brings the sign back: 2 - 3 is
  // 0xFFFFFFFF, printed as -1.
  if (now.call_units != was.call_units) append(text, "call unit %+d", int(now.call_units - was.call_units));
  // The nesting word counts every native call; the entry stack stops at 64.
  if (now.native_nesting != was.native_nesting)
    append(text, "shard stack %+d", int(now.native_nesting - was.native_nesting));
  else if (now.native_depth != was.native_depth)
    append(text, "shard stack %+d", now.native_depth - was.native_depth);
  if (now.shard_hook != was.shard_hook) append(text, "shard cycle hook");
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
  if (now.precise != was.precise) append(text, "precise flag");
}

// Makes a checkpoint buffer hold at least `size` bytes (what it held need not survive).
bool reserve(uint8_t** buffer, uint32_t* capacity, uint32_t size) {
  // When realloc fails, the old block and its capacity stay valid, so a later pass can try again.
  if (*capacity >= size) return true;
  auto* grown = static_cast<uint8_t*>(std::realloc(*buffer, size));
  if (!grown) return false;
  *buffer = grown;
  *capacity = size;
  return true;
}

// The steps that can fail come before geom_pass_begin, so a false return has no geom_pass_end to
// make up for, and run_pass has just the renderer side to end.
bool take_checkpoint(CpuContext* cpu, const char** reason) {
  s_cp.cpu = *cpu;
  const uint32_t ram_size = bus_ram_size();
  if (!reserve(&s_cp.ram, &s_cp.ram_capacity, ram_size)) {
    *reason = "checkpoint_ram";
    return false;
  }
  s_cp.ram_size = ram_size;
  std::memcpy(s_cp.ram, bus_ram_base(), ram_size);
  std::memcpy(s_cp.scratch, bus_scratchpad_base(), kScratchSize);
  s_cp.i_stat = g_irq.i_stat, s_cp.i_mask = g_irq.i_mask;
  s_cp.cause = g_irq.cause ? *g_irq.cause : 0;
  s_cp.timers = g_timers;
  s_cp.vblank_accumulator = vblank_get_accumulator();
  const uint32_t dma_size = dma_state_size();
  if (!reserve(&s_cp.dma, &s_cp.dma_size, dma_size)) {
    *reason = "checkpoint_dma";
    return false;
  }
  s_cp.dma_size = dma_size;
  dma_save_state(s_cp.dma);
  const uint32_t marks_size = bus_code_marks_size();
  if (!reserve(&s_cp.marks, &s_cp.marks_capacity, marks_size)) {
    *reason = "checkpoint";
    return false;
  }
  s_cp.marks_size = marks_size;
  bus_code_marks_save(s_cp.marks);  // the code the pass runs marks itself executed
  if (!gpu_pass_snapshot()) {
    *reason = "checkpoint_gpu";
    return false;
  }
  s_cp.host = capture_nesting();
  gte_save_camera(&s_cp.camera);
  bus_pass_block_save(&s_cp.block);  // the pass's fetches fill lines the guest would find cached
  geom_pass_begin(cpu);
  return true;
}

// Undoes take_checkpoint and ends what geom_pass_begin started, so it belongs to a successful
// checkpoint. The scheduler's part is not here: run_pass hands s_cp.sched to
// sched_disarm_pass_watchdog afterwards.
void restore_checkpoint(CpuContext* cpu) {
  gpu_pass_restore();
  dma_load_state(s_cp.dma, s_cp.dma_size);
  g_timers = s_cp.timers;
  vblank_set_accumulator(s_cp.vblank_accumulator);
  g_irq.i_stat = s_cp.i_stat, g_irq.i_mask = s_cp.i_mask;
  std::memcpy(bus_ram_base(), s_cp.ram, s_cp.ram_size);
  std::memcpy(bus_scratchpad_base(), s_cp.scratch, kScratchSize);
  bus_pass_block_restore(&s_cp.block);
  bus_code_marks_restore(s_cp.marks);
  *cpu = s_cp.cpu;
  // Written after the context copy, so that copy can't overwrite the saved word.
  if (g_irq.cause) *g_irq.cause = s_cp.cause;
  restore_nesting(s_cp.host);
  gte_restore_camera(&s_cp.camera);
  bus_restore_page_journal();
  sched_forget_next_event();  // the devices stand where the checkpoint left them
  geom_pass_end(cpu);
}

// FNV in its xor-then-multiply form. The running hash is passed in and returned, so blocks chain
// and their order is part of the result.
uint64_t fnv(uint64_t h, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

template <typename Size, typename Save>
uint64_t fnv_blob(uint64_t h, Size size, Save save) {
  const uint32_t n = size();
  // A zero size still asks for one byte, so null means failure alone. On failure the blob is left
  // out and the hash goes on unchanged.
  auto* buf = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (!buf) return h;
  save(buf);
  h = fnv(h, buf, n);
  std::free(buf);
  return h;
}

// Covers more than the checkpoint restores: SPU, SIO, CD-ROM and MDEC state go in as well, so a
// pass that disturbed one of those shows up as a mismatch. It hashes the whole of RAM, and
// run_pass calls it in verify mode alone.
uint64_t state_digest(const CpuContext* cpu) {
  uint64_t h = 0x14650fb0739d0383ull;
  h = fnv(h, cpu, sizeof *cpu);
  h = fnv(h, bus_ram_base(), bus_ram_size());
  h = fnv(h, bus_scratchpad_base(), kScratchSize);
  const uint64_t code = bus_code_state_digest();
  h = fnv(h, &code, sizeof code);
  BusPassBlock block;
  bus_pass_block_save(&block);
  h = fnv(h, &block, sizeof block);
  h = fnv(h, &g_irq.i_stat, 4);
  h = fnv(h, &g_irq.i_mask, 4);
  const uint32_t vblank = vblank_get_accumulator(), frame = guest_frame_counter();
  h = fnv(h, &vblank, 4);
  h = fnv(h, &frame, 4);
  SchedRatioState ratio{};
  sched_get_ratio_state(&ratio);
  h = fnv(h, &ratio, sizeof ratio);
  h = fnv(h, &g_timers, sizeof g_timers);
  h = fnv_blob(h, dma_state_size, dma_save_state);
  h = fnv_blob(h, gpu_state_size, gpu_state_write);
  h = fnv_blob(h, spu_state_size, spu_save_state);
  h = fnv_blob(h, sio_state_size, sio_save_state);
  h = fnv_blob(h, cdrom_state_size, cdrom_state_save);
  h = fnv_blob(h, mdec_state_size, mdec_save_state);
  return h;
}

// The rules every kind of pass shares, first that applies; `renderer_code` is the renderer's own
// availability code for the kind.
int refusal_for(int mode, int renderer_code) {
  // 3 is too many faults, 4 a session state that forbids the pass, 5 fast-forward or shed views,
  // then comes the renderer's own code, and 6 means busy. The order decides which code is seen
  // when several conditions hold.
  if (s_pass.stats.faults >= kFaultLimit) return 3;
  const bool local = mode == kRenderPassLocalView;
  const bool net = netplay_active() != 0;
  // A local view needs netplay running; the other kinds need it off or allowed through
  // render_pass_set_netplay_allowed. Replays, the open rewind menu and a nonzero interpreter
  // window state refuse either way.
  if ((local ? !net : net && !s_pass.netplay_allowed) || (net && netplay_replaying()) || rb_selfcheck_replaying() ||
      rewind_menu_is_open() || sched_probe_flag || interp_window_state() != 0)
    return 4;
  if (is_fast_forward_active() || (mode != kRenderPassInterpolate && net && netplay_view_shed())) return 5;
  if (renderer_code != 0) return renderer_code;
  if (s_pass.running || sched_pass_watchdog_armed() || g_sched.budget.active || sched_in_interrupt() ||
      dma_gpu_transfer_active())
    return 6;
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
  // abort_point is valid while this frame lives, which is why run_pass clears abort_armed straight
  // after the call. A jump lands here and returns with aborted set and a result of 0, so the pass
  // counts as failed.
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

// Exponential average with weight 0.1 for the new sample; the first one is taken whole. 10
// followed by 20 gives 11.
double average(double avg, double sample) { return avg > 0 ? 0.9 * avg + 0.1 * sample : sample; }

bool refuse(const char* reason, int code) {
  s_pass.outcome.reason = reason;
  s_pass.outcome.refusal = code;
  return false;
}

// Kinds of target a pass store may have.
enum StoreTarget { kToRam, kToScratch, kToIo, kRefused };

// Sorts a store by physical address after dropping the segment bits: 0x80010000 becomes 0x00010000
// and goes to RAM. For refused stores *kind is the index into stats.refused_stores, with 5 for
// addresses that fit none of the ranges named below.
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
    // The top byte of the value decides what is let through: 0x04000002 passes as a word,
    // 0x08000001 is refused with kind 4.
    const uint32_t command = value >> 24;
    if (size == 4 && (command == 0x04 || command == 0x10)) return kToIo;
    *kind = 4;
    return kRefused;
  }
  if ((phys >= 0x1F801070 && phys <= 0x1F801077) || (phys >= 0x1F8010A0 && phys <= 0x1F8010AF) ||
      (phys >= 0x1F8010E0 && phys <= 0x1F8010F7))
    return kToIo;
  // The allowed ranges were tested above, so this wider range catches what is left of it:
  // 0x1F8010A8 was already accepted, 0x1F801088 is refused with kind 3.
  if (phys >= 0x1F801080 && phys <= 0x1F8010FF) *kind = 3;
  else if (phys >= 0x1F801C00 && phys <= 0x1F801FFF) *kind = 0;
  else if (phys >= 0x1F801800 && phys <= 0x1F801803) *kind = 1;
  else if (phys >= 0x1F801100 && phys <= 0x1F80112F) *kind = 2;
  return kRefused;
}

}  // namespace

// ---- bus side ----------------------------------------------------------------------------------

int render_pass_runner_device_guard(uint32_t phys, uint32_t width) {
  // Returns 1 to let the access go on. Inside a pass, an address in one of the ranges below marks
  // the pass for discarding; where abort_is_safe holds, control leaves by longjmp and this
  // function doesn't return.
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
         c ? c->pc : 0, s_pass.function_pc, c ? c->gpr[31] : 0, s_pass.stats.last_store);
  }
  s_pass.outcome.reason = "device_read";
  if (abort_is_safe()) {
    // Disarmed first, so a second fault can't jump through the same abort point.
    s_pass.abort_armed = false;
    std::longjmp(s_pass.abort_point, 1);
  }
  // The jump wasn't sound here. Once the function returns, run_pass discards the pass because
  // device_read is set.
  return 0;
}

// Returns -1 unless the store is refused, and then the refusal kind, 0 to 5. The address is noted
// before it is classified, so fault reports can name a refused store too; isolated stores are
// neither noted nor classified. Without a desc the store is judged but not carried out here.
int render_pass_runner_checkpoint_store(const RenderPassStoreDesc* desc, uint32_t addr, uint32_t value,
                                        uint32_t width) {
  if (desc && desc->isolated) return -1;
  s_pass.stats.last_store = addr;
  int kind = 5;
  const StoreTarget to = classify(addr, value, width, &kind);
  if (to == kRefused) {
    ++s_pass.stats.refused_stores[kind];
    return kind;
  }
  if (!desc) return -1;
  const uint32_t phys = addr & 0x1FFFFFFF;
  if (to == kToRam && desc->ram && desc->ram_size) {
    // Bytes go out lowest first and wrap at the RAM size: with 2 MB, physical 0x200004 lands at
    // offset 4, and value 0x1234 of width 2 writes 0x34, then 0x12.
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

// ---- the runner ----------------------------------------------------------------------------------

namespace {

int renderer_code(int mode) {
  const RenderPassRenderer* r = renderer();
  if (!r) return 0;
  int (*status)() = mode == kRenderPassInterpolate ? r->pass_status
                    : mode == kRenderPassLocalView ? r->local_view_status
                                                   : r->stereo_status;
  return status ? status() : 0;
}

int mode_refusal(int mode) { return refusal_for(mode, renderer_code(mode)); }

bool rect_in_vram(const RenderPassRequest* r) {
  return uint32_t(r->x) + r->width <= 1024 && uint32_t(r->y) + r->height <= 512;
}

uint64_t ticks_now() {
  // Uses the renderer's clock when it offers both functions, the same test as in ticks_to_ms. The
  // two must agree, or ticks would be divided by the wrong frequency. The fallback counts
  // nanoseconds.
  const RenderPassRenderer* r = renderer();
  if (r && r->ticks && r->tick_frequency) return r->ticks();
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

double ticks_to_ms(uint64_t ticks) {
  const RenderPassRenderer* r = renderer();
  const uint64_t f = r && r->ticks && r->tick_frequency ? r->tick_frequency() : 1000000000ull;
  return f ? double(ticks) * 1000.0 / double(f) : 0.0;
}

// The watchdog's callback, called once the budget is used up and again every 16,384 cycles: counts
// the fault once and jumps back to the pass where that is sound (else it is asked again once the
// frame that made the jump unsound has returned and guest code charges on).
void watchdog_expired() {
  if (!s_pass.running) return;  // the pass's own call has returned
  if (!s_pass.watchdog_fault) {
    s_pass.watchdog_fault = true;
    ++s_pass.stats.faults;
    if (s_pass.watchdog_reports++ < 4) {
      const CpuContext* c = s_pass.cpu;
      note("corvael: render pass watchdog pc=0x%08X function=0x%08X ra=0x%08X last_store=0x%08X", c ? c->pc : 0,
           s_pass.function_pc, c ? c->gpr[31] : 0, s_pass.stats.last_store);
    }
  }
  if (abort_is_safe()) {
    s_pass.abort_armed = false;
    std::longjmp(s_pass.abort_point, 1);
  }
}

struct PassPlanInfo {
  bool planned;
  int capture;
  int frames;
  bool skip_hook;  // the stereo pair calls the shard hook once for both eyes
};

// Begins the renderer side; false with the reason recorded.
bool renderer_begin(const RenderPassRenderer* r, const RenderPassRequest* q, int mode, const PassPlanInfo& plan,
                    int reuse) {
  if (!r) return true;
  int ok = 1;
  if (mode == kRenderPassInterpolate) {
    if (r->pass_begin) ok = r->pass_begin(q->x, q->y, q->width, q->height, plan.capture, plan.frames, reuse);
  } else if (mode == kRenderPassLocalView) {
    if (r->local_view_begin) ok = r->local_view_begin(q->x, q->y, q->width, q->height);
  } else if (r->stereo_begin) {
    ok = r->stereo_begin(q->x, q->y, q->width, q->height, reuse);
  }
  if (ok) return true;
  const char* why = r->begin_reason ? r->begin_reason() : nullptr;
  s_pass.outcome.reason = why ? why : "gl_begin";
  return false;
}

// Ends the renderer side, keeping the pass's picture when `keep`; false when an eye could not be
// kept.
bool renderer_end(const RenderPassRenderer* r, int mode, uint32_t phase, bool keep) {
  // Called for kept and discarded passes alike, so what renderer_begin started is ended. Just a
  // stereo eye that was to be kept can report failure.
  if (!r) return true;
  if (mode == kRenderPassInterpolate) {
    if (r->pass_end) r->pass_end(int(phase), keep ? 1 : 0);
  } else if (mode == kRenderPassLocalView) {
    if (r->local_view_end) r->local_view_end(keep ? 1 : 0);
  } else if (r->stereo_end && !r->stereo_end(mode - kRenderPassStereoEye0, keep ? 1 : 0) && keep) {
    return false;
  }
  return true;
}

void report_rollback(const char* cause) {
  s_pass.outcome.rollback = cause;
  if (s_pass.rollback_reports++ < 4)
    note("corvael: render pass rolled back (%s%s%s)", cause, s_pass.outcome.skipped[0] ? "; restored skipped exits: " : "",
         s_pass.outcome.skipped);
}

// Returns true when the pass ran and its picture was kept. From a successful take_checkpoint on,
// both ways out go through renderer_end and restore_checkpoint, so the guest is back where it was.
// *seconds stays 0 when the pass was refused before its function ran.
bool run_pass(CpuContext* cpu, const RenderPassRequest* request, RenderPassFunction function, void* user, int mode,
              double* seconds, const PassPlanInfo& plan) {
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
  // Called before the checkpoint, so what the hook does is not undone with the pass. The stereo
  // pair has already called it for both eyes and sets skip_hook.
  if (!plan.skip_hook && shard_cycle_hook) shard_cycle_hook();

  // Cycles already run are charged first, so that the devices are where the checkpoint says.
  sched_fold();
  const uint32_t frame = guest_frame_counter();
  const uint64_t clock = sched_now();
  // Frame and clock, read after the fold, identify the moment. When the last pass ran at the same
  // one, the renderer is told it may reuse its backups, except for planned passes, for local views
  // and after a kept local view.
  const bool same_moment = s_pass.last_valid && !s_pass.last_local_ok && s_pass.last_frame == frame &&
                           s_pass.last_clock == clock;
  const int reuse = !plan.planned && mode != kRenderPassLocalView && same_moment ? 1 : 0;
  const RenderPassRenderer* r = renderer();
  if (!renderer_begin(r, request, mode, plan, reuse)) {
    ++s_pass.stats.begin_failures;
    s_pass.outcome.refusal = mode_refusal(mode);
    return false;
  }
  // Compared with the count after the pass, so leaks from earlier passes aren't charged to this
  // one.
  const int leaks_before = r && r->leaks ? r->leaks() : 0;

  const char* reason = "checkpoint";
  if (!take_checkpoint(cpu, &reason)) {
    renderer_end(r, mode, request->param, false);
    ++s_pass.stats.checkpoint_failures;
    return refuse(reason, mode_refusal(mode));
  }
  const bool verify = render_pass_verify_enabled();
  // Taken after the checkpoint and before the pass. With verification off it is 0, and last_digest
  // with it, so the stereo pair then compares 0 with 0.
  const uint64_t digest_before = verify ? state_digest(cpu) : 0;
  s_pass.last_digest = digest_before;
  s_pass.stats.avg_checkpoint_s = average(s_pass.stats.avg_checkpoint_s, seconds_since(start));

  // The pass's cycles must not reach the devices, or they would run ahead of the restored guest:
  // the watchdog's window keeps them standing and takes the cycles back.
  if (!sched_arm_pass_watchdog(&s_cp.sched, render_pass_watchdog_budget(), watchdog_expired)) {
    // The checkpoint has been taken, so it must be restored before leaving: geom_pass_begin needs
    // its geom_pass_end.
    restore_checkpoint(cpu);
    renderer_end(r, mode, request->param, false);
    ++s_pass.stats.checkpoint_failures;
    return refuse("checkpoint", 6);
  }
  const auto run_start = std::chrono::steady_clock::now();
  const uint64_t run_ticks = ticks_now();
  s_pass.running = true;
  s_pass.device_read = false;
  s_pass.watchdog_fault = false;
  s_pass.stats.last_store = 0;
  s_pass.local_view = mode == kRenderPassLocalView;
  if (s_pass.local_view) geom_set_local_view(1);
  s_pass.fiber = psx_fiber_current();
  s_pass.cpu = cpu;
  s_pass.function_pc = cpu->pc;
  // The slots are filled before render_pass_active goes up, so the guard and the store filter are
  // in place from the first guest access of the pass.
  install_render_pass_slots();
  render_pass_active = 1;
  int aborted = 0;
  const int result = call_with_abort_point(cpu, function, user, request->param, &aborted);
  s_pass.abort_armed = false;
  render_pass_active = 0;
  s_pass.running = false;
  s_pass.stats.avg_run_s = average(s_pass.stats.avg_run_s, seconds_since(run_start));
  const uint64_t used_ticks = ticks_now() - run_ticks;

  // Read before the restore wipes the differences out. After an abort the text lists the exits the
  // jump skipped; after a normal return an entry means the pass left the host unbalanced.
  const HostNesting after = capture_nesting();
  describe_nesting(s_cp.host, after, s_pass.outcome.skipped);
  if (!aborted && verify && s_pass.outcome.skipped[0])
    note("corvael: RENDER PASS VERIFY mismatch (host nesting not balanced after the pass)");
  const bool leaked = r && r->leaks && r->leaks() != leaks_before;
  // Refused stores don't appear here: they are counted but leave the pass valid. A device read or
  // watchdog fault discards it even when no jump was possible and the function returned nonzero.
  bool ok = !aborted && result != 0 && !s_pass.device_read && !s_pass.watchdog_fault && !leaked;

  const auto end_start = std::chrono::steady_clock::now();
  // The renderer is told the verdict so far. An eye that couldn't be captured turns a good pass
  // into a failed one, without a rollback being reported.
  if (!renderer_end(r, mode, request->param, ok)) {
    ok = false;
    s_pass.outcome.reason = "eye_capture";
  }
  s_pass.stats.avg_end_s = average(s_pass.stats.avg_end_s, seconds_since(end_start));

  const auto restore_start = std::chrono::steady_clock::now();
  if (s_pass.local_view) geom_set_local_view(0);
  s_pass.local_view = false;
  restore_checkpoint(cpu);
  // Comes after the guest state is restored: hands back the snapshot made on arming and gets the
  // cycles the pass used.
  s_pass.stats.last_cycles = sched_disarm_pass_watchdog(&s_cp.sched);
  s_pass.stats.avg_restore_s = average(s_pass.stats.avg_restore_s, seconds_since(restore_start));
  s_pass.last_valid = true;
  s_pass.last_local_ok = ok && mode == kRenderPassLocalView;
  s_pass.last_frame = frame;
  s_pass.last_clock = clock;

  if (verify) {
    ++s_pass.stats.verify_runs;
    const uint64_t digest_after = state_digest(cpu);
    const bool vram_ok = !r || !r->verify_vram || r->verify_vram() != 0;
    if (digest_after != digest_before || !vram_ok) {
      // A mismatch is counted and reported but doesn't alter ok, so the pass keeps its result.
      ++s_pass.stats.verify_mismatches;
      if (s_pass.verify_reports++ < 8)
        note("corvael: RENDER PASS VERIFY mismatch (state %016llx -> %016llx)", (unsigned long long)digest_before,
             (unsigned long long)digest_after);
      if (mode >= kRenderPassStereoEye0) s_pass.outcome.reason = "restore_verify";
    }
  }

  if (mode == kRenderPassInterpolate && r && r->note_cost) r->note_cost(used_ticks);
  // A leak is counted as a fault here, while the watchdog and the device guard counted theirs when
  // they happened; adding those again would reach the limit of 8 too soon.
  if (leaked) {
    ++s_pass.stats.rollbacks_leak;
    ++s_pass.stats.faults;
    report_rollback("VRAM write outside the pass rect");
  } else if (s_pass.watchdog_fault) {
    ++s_pass.stats.rollbacks_watchdog;
    report_rollback("guest-cycle watchdog");
  } else if (s_pass.device_read) {
    ++s_pass.stats.rollbacks_device;
    report_rollback("read from an uncheckpointed device");
  }
  if (s_pass.stats.faults >= kFaultLimit && !s_pass.disabled_printed) {
    s_pass.disabled_printed = true;
    note("corvael: render passes disabled for this session after %u faults", kFaultLimit);
  }
  if (ok) ++s_pass.stats.successes;
  if (ok && mode == kRenderPassLocalView) netplay_local_view_done();
  if (seconds) *seconds = seconds_since(start);
  return ok;
}

bool refuse_counted(const char* reason, int code) {
  std::memset(&s_pass.outcome, 0, sizeof s_pass.outcome);
  ++s_pass.stats.attempts;
  ++s_pass.stats.refused_arguments;
  return refuse(reason, code);
}

// Part of a nested call the jump back to the pass must not leave behind: the caller's pc and ra.
bool budgeted_call(CpuContext* cpu, uint32_t start, uint32_t end, uint64_t budget) {
  const uint32_t pc = cpu->pc, ra = cpu->gpr[31];
  const uint64_t before = sched_now();
  // With the return address set to end, a function entered at start arrives there when it returns.
  // The caller's pc and ra come back below; the other registers keep what the call left in them.
  cpu->gpr[31] = end;
  // Every instruction costs at least a cycle: the step limit bounds the run, the clock judges it.
  const int done = interpret_range(cpu, start, end, budget);
  const uint64_t used = sched_now() - before;
  cpu->pc = pc;
  cpu->gpr[31] = ra;
  // Both must hold: the range finished, and the clock shows no more than the budget. A run can
  // finish within the step limit yet cost too much, as one instruction may take several cycles.
  return done != 0 && used <= budget;
}

}  // namespace

int render_pass_refusal() { return mode_refusal(kRenderPassInterpolate); }
int render_pass_local_view_refusal() { return mode_refusal(kRenderPassLocalView); }
int render_pass_stereo_refusal() { return mode_refusal(kRenderPassStereoEye0); }
bool render_pass_local_view_active() { return s_pass.running && s_pass.local_view; }

void render_pass_set_renderer(const RenderPassRenderer* r) { s_pass.renderer = r; }

bool render_pass_verify_enabled() {
  static const bool on = [] {
    return env_flag(EnvVar::PSX_RENDER_PASS_VERIFY);
  }();
  return on;
}

// Accepts a decimal from 1000 to 7999999, so the budget can be lowered but not raised. "5000"
// gives 5000; "999", "8000000", "+5000" and "5000x" give the default of 8000000 with *lowered
// false.
uint64_t render_pass_watchdog_parse(const char* text, bool* lowered) {
  if (lowered) *lowered = false;
  if (!text || !*text) return kWatchdogCycles;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != 0 || text[0] == '-' || text[0] == '+' || v < 1000 || v >= kWatchdogCycles)
    return kWatchdogCycles;
  if (lowered) *lowered = true;
  return v;
}

uint64_t render_pass_watchdog_budget() {
  static bool lowered = false;
  static const uint64_t budget = render_pass_watchdog_parse(env_raw(EnvVar::PSX_RENDER_PASS_WATCHDOG), &lowered);
  if (lowered && !s_pass.lowered_printed) {
    s_pass.lowered_printed = true;
    note("corvael: render pass watchdog lowered to %llu guest cycles (PSX_RENDER_PASS_WATCHDOG)",
         (unsigned long long)budget);
  }
  return budget;
}

bool render_pass_run(CpuContext* cpu, const RenderPassRequest* request, RenderPassFunction function, void* user,
                     int mode, double* seconds) {
  return run_pass(cpu, request, function, user, mode, seconds, PassPlanInfo{false, 1, 1, false});
}

bool render_pass_interpolate(CpuContext* cpu, const RenderPassRequest* request, RenderPassFunction function,
                             void* user) {
  return render_pass_run(cpu, request, function, user, kRenderPassInterpolate, nullptr);
}

bool render_pass_local_view(CpuContext* cpu, const RenderPassRequest* request, RenderPassFunction function,
                            void* user) {
  if (request && !rect_in_vram(request)) return refuse_counted("arguments", render_pass_local_view_refusal());
  return render_pass_run(cpu, request, function, user, kRenderPassLocalView, nullptr);
}

bool render_pass_capture(CpuContext* cpu, const RenderPassRequest* request, RenderPassFunction function, void* user,
                         uint8_t* pixels, size_t length) {
  // Four bytes per pixel: 320 by 240 needs 307200. The casts to size_t come before the
  // multiplication, so the product isn't formed in a narrower type.
  if (!request || !rect_in_vram(request) || !pixels ||
      length < size_t(request->width) * size_t(request->height) * 4)
    return refuse_counted("arguments", render_pass_stereo_refusal());
  if (!render_pass_run(cpu, request, function, user, kRenderPassStereoEye0, nullptr)) return false;
  const RenderPassRenderer* r = renderer();
  // The pass has already succeeded and been counted by now; a failed readback changes the return
  // value and the reason, not the statistics.
  if (r && r->capture_readback && !r->capture_readback(0, request->width, request->height, pixels)) {
    s_pass.outcome.reason = "capture_readback";
    return false;
  }
  return true;
}

int render_pass_plan(int phases, int eyes, int32_t* out, int max) {
  if (phases < 1 || phases > 8 || eyes < 0 || eyes > 8 || !out || max <= 0 || render_pass_refusal() != 0) return 0;
  const RenderPassRenderer* r = renderer();
  if (!r || !r->plan) return 0;
  int wanted = 0;
  const int n = r->plan(phases, eyes, out, max, &wanted);
  ++s_pass.stats.plans;
  if (n > 0) s_pass.stats.planned_passes += uint64_t(n);
  return n > 0 ? n : 0;
}

int render_pass_run_planned(CpuContext* cpu, const RenderPassRequest* request, RenderPassFunction function,
                            void* user) {
  if (!request) return 0;
  int32_t phases[16];
  const int n = render_pass_plan(1, 0, phases, 16);
  int done = 0;
  for (int i = 0; i < n; ++i) {
    // Works on a copy because param takes the planned phase. The first run has capture 1 and later
    // ones 0: with three phases the captures are 1, 0, 0 and frames is 3 throughout. A later run
    // that fails is passed over and the rest go on.
    RenderPassRequest q = *request;
    q.param = uint32_t(phases[i]);
    if (run_pass(cpu, &q, function, user, kRenderPassInterpolate, nullptr, PassPlanInfo{true, i == 0, n, false}))
      ++done;
    else if (i == 0)
      break;  // the set of images was not started
  }
  const RenderPassRenderer* r = renderer();
  if (n > 0 && r && r->service_presents) r->service_presents();
  return done;
}

bool render_pass_stereo_pair(CpuContext* cpu, const RenderPassRequest* request, RenderPassFunction function,
                             void* user) {
  RenderPassStereoStats& st = s_stereo.stats;
  auto fail = [&](const char* reason, int code, const char* rollback = nullptr) {
    ++st.failed;
    st.last = RenderPassOutcome{};
    st.last.reason = reason;
    st.last.refusal = code;
    st.last.rollback = rollback;
    return false;
  };
  if (s_stereo.running) return fail("status", 6);
  if (!request || request->size < 16 || !cpu || !function || request->width == 0 || request->height == 0 ||
      !rect_in_vram(request) || request->param < 1 || request->param > 8)
    return fail("arguments", render_pass_stereo_refusal());
  if (const int code = render_pass_stereo_refusal(); code != 0) return fail("status", code);
  // Pacing: the pair may take `param` frame periods; when it has been taking more than 80 % of
  // them, most pairs are left out.
  const double frames_ms = request->param * double(g_video_timing.cycles_per_frame) / 33868.8 * 0.8;
  // The average can't fall while pairs are skipped, so after 29 in a row one is run regardless to
  // get a new sample.
  if (st.avg_pair_ms > frames_ms && s_stereo.skip_run < 29) {
    ++s_stereo.skip_run;
    ++st.skipped;
    st.last = RenderPassOutcome{};
    st.last.reason = "paced";
    return false;
  }
  s_stereo.skip_run = 0;
  const uint64_t start = ticks_now();
  s_stereo.running = true;
  ++st.pairs;
  // The hook runs once here, and skip_hook keeps run_pass from calling it again: cycles charged
  // between the eyes would move the clock and fail the check below.
  if (shard_cycle_hook) shard_cycle_hook();
  sched_fold();
  const uint32_t frame = guest_frame_counter();
  const uint64_t clock = sched_now();
  uint64_t digests[2] = {0, 0};
  const char* failure = nullptr;
  for (int eye = 0; eye < 2 && !failure; ++eye) {
    // Both eyes must show the same guest moment. run_pass restores the guest after the first eye,
    // so a difference here means that something moved it in between.
    if (guest_frame_counter() != frame || sched_now() != clock) {
      failure = "checkpoint_changed";
      break;
    }
    if (!run_pass(cpu, request, function, user, kRenderPassStereoEye0 + eye, nullptr,
                  PassPlanInfo{false, 0, 0, true})) {
      failure = s_pass.outcome.rollback ? "eye_abort" : "eye_refused_or_discarded";
      break;
    }
    digests[eye] = s_pass.last_digest;
  }
  if (!failure && (guest_frame_counter() != frame || digests[0] != digests[1])) failure = "eye_checkpoint_mismatch";
  const RenderPassRenderer* r = renderer();
  if (!failure && r && r->stereo_publish) {
    const uint8_t view[24] = {};
    if (!r->stereo_publish(++s_stereo.sequence, clock, view)) failure = "pair_publish";
  }
  if (!failure) ++st.published;
  // Reached after a failure at either eye or at publishing, when the first eye may already have
  // been kept.
  if (failure && r && r->stereo_stage_reset) r->stereo_stage_reset();
  s_stereo.running = false;
  st.avg_pair_ms = average(st.avg_pair_ms, ticks_to_ms(ticks_now() - start));
  if (failure) return fail(failure, 0, s_pass.outcome.rollback);
  st.last = RenderPassOutcome{};
  return true;
}

bool render_pass_set_display_rate(const char* option, const char* package, const char* feature, int flip_shown) {
  bool ok = true;
  char value[32];
  if (option && package && feature && get_builtin_option_value(package, feature, option, value, sizeof value) &&
      std::strcmp(value, "display") != 0) {
    char* end = nullptr;
    // The digit test turns away leading spaces and signs, which strtoul would accept, and *end ==
    // 0 turns away trailing text. "60" sets a rate of 60; an unusable value leaves the rate and ok
    // as they were.
    const unsigned long rate = std::strtoul(value, &end, 10);
    if (end != value && *end == 0 && value[0] >= '0' && value[0] <= '9' && rate <= 0xFFFFFFFFul)
      ok = host_set_interpolated_frame_rate(unsigned(rate)) != 0;
  }
  // The call stands left of && ok, so this and the following steps run even after an earlier one
  // failed, and the result still reports that failure.
  ok = host_set_frame_interpolation_source(1) != 0 && ok;
  ok = render_pass_set_flip_shown(flip_shown) && ok;
  ok = set_frame_interpolation_blend(2) != 0 && ok;  // the passes supply the in-between frames
  return ok;
}

int render_pass_netplay_allowed() { return s_pass.netplay_allowed; }
void render_pass_set_netplay_allowed(int flag) { s_pass.netplay_allowed = flag ? 1 : 0; }

bool render_pass_set_flip_shown(int mode) {
  if (mode != 0 && mode != 1) return false;
  s_pass.flip_shown = mode;
  const RenderPassRenderer* r = renderer();
  if (r && r->set_flip_shown) r->set_flip_shown(mode);
  return true;
}

bool render_pass_set_camera(const void* record, size_t size) {
  // Works just while a pass is running. restore_checkpoint puts the saved camera back, so the
  // override ends with the pass.
  if (!s_pass.running || !record || size < sizeof(GteCameraRecord)) return false;
  GteCameraRecord c;
  std::memcpy(&c, record, sizeof c);
  if (c.projection_on != 0 && c.projection_on != 1) return false;
  for (const int32_t m : c.matrix)
    if (m < -4096 || m > 4095) return false;
  for (const int32_t t : {c.offset_x, c.offset_y, c.offset_z})
    if (t < -65536 || t > 65535) return false;
  if (c.projection_h < 0 || c.projection_h > 0xFFFF) return false;
  if (c.projection_on == 1 && (c.focal_x <= 0 || c.focal_y <= 0)) return false;
  c.enabled = 1;
  gte_restore_camera(&c);
  return true;
}

bool render_pass_camera_offset(int32_t a, int32_t b, int32_t c) {
  if (!s_pass.running) return false;
  gte_set_camera_offsets(a, b, c);
  return true;
}

bool render_pass_call(CpuContext* cpu, uint32_t start, uint32_t end) {
  // The order of the tests keeps budgeted_call from running outside a pass or with a null cpu;
  // both cases count as failed calls.
  const bool ok = s_pass.running && cpu && budgeted_call(cpu, start, end, kCallBudget);
  ++(ok ? s_pass.stats.calls_ok : s_pass.stats.calls_failed);
  return ok;
}

// Clearing the stats also clears the fault count, so passes refused with code 3 can run again. The
// renderer set by render_pass_set_renderer stays in use, and the checkpoint buffers are kept.
void render_pass_reset() {
  install_render_pass_slots();
  s_pass.stats = RenderPassStats{};
  std::memset(&s_pass.outcome, 0, sizeof s_pass.outcome);
  s_pass.rollback_reports = 0;
  s_pass.device_reports = 0;
  s_pass.watchdog_reports = 0;
  s_pass.verify_reports = 0;
  s_pass.disabled_printed = false;
  s_pass.lowered_printed = false;  // a new power-on tells its lowered watchdog again
  s_pass.netplay_allowed = 0;
  // Frame and clock after a restart could equal those of the last pass, so reuse of the renderer's
  // backups has to be ruled out.
  s_pass.last_valid = false;
  s_stereo.stats = RenderPassStereoStats{};
  s_stereo.skip_run = 0;
  s_stereo.sequence = 0;  // the renderer's stereo state goes below: its pairs are numbered from 1 again
  GteCameraRecord off{};
  // The diagonal of a 3 by 3 matrix, with 4096 standing for 1 in the GTE's fixed-point format; the
  // other fields, enabled included, stay 0.
  off.matrix[0] = off.matrix[4] = off.matrix[8] = 4096;
  gte_restore_camera(&off);
  const RenderPassRenderer* r = renderer();
  if (r && r->stereo_reset) r->stereo_reset();
  s_pass.flip_shown = 0;
  if (r && r->set_flip_shown) r->set_flip_shown(0);
}

void render_pass_stats(RenderPassStats* out) {
  if (out) *out = s_pass.stats;
}

void render_pass_stereo_stats(RenderPassStereoStats* out) {
  if (out) *out = s_stereo.stats;
}

void render_pass_last_outcome(RenderPassOutcome* out) {
  if (out) *out = s_pass.outcome;
}
