// The debug slot table, the armed flags and the host clock (see core/debug_slots.h).
#include "core/debug_slots.h"

#include <time.h>
#include <unistd.h>

#include <atomic>

// Forwards the devices' recorder calls through the function pointers in g_debug_slots and supplies
// the microsecond clock for timing host work. Each wrapper loads its slot into a local, tests it
// and calls it, so an empty table leaves the devices running unrecorded. Wrappers that return
// something fall back to a neutral answer: the value passed in, false or 0. The flags and the
// table have static storage, so they start as zero, meaning off.
uint32_t parity_watch_armed;
uint32_t card_data_record_armed;
uint32_t frame_record_armed;
uint32_t write_trace_armed;
uint32_t read_trace_armed;
uint32_t dispatch_probe_armed;

DebugSlots g_debug_slots;
bool g_debug_server_started = false;

namespace {

// Zero stands for "origin not set yet", so a real origin must not be stored as zero.
std::atomic<uint64_t> s_origin{0};

// The cast to 64 bits comes before the multiplication, so the product cannot overflow a narrower
// type. For example, 3 s and 4,500 ns give 3,000,004.
uint64_t raw_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

// An empty slot's printer: the empty array (a negative descriptor writes nothing).
void print_slot(void (*f)(int, uint32_t), int fd, uint32_t cap) {
  if (f) return f(fd, cap);
  // A bare write uses neither stdio nor the heap, which a fatal-signal handler must avoid. The
  // result is discarded because the dump cannot act on a failed write.
  if (fd >= 0) (void)!::write(fd, "[]", 2);
}

}  // namespace

// The first caller fixes the origin and gets 0. Threads racing for that first call agree on one
// origin through the compare-exchange; relaxed order is enough, since no other data is published
// with it.
uint64_t host_clock_us() {
  const uint64_t now = raw_us();
  uint64_t origin = s_origin.load(std::memory_order_relaxed);
  if (origin == 0) {
    uint64_t expect = 0;
    const uint64_t mine = now ? now : 1;
    // On failure compare_exchange_strong puts the winner's origin into expect, so the loser uses
    // that and not its own reading.
    origin = s_origin.compare_exchange_strong(expect, mine) ? mine : expect;
  }
  // A thread may have read the clock just before another set the origin: 500 minus an origin of
  // 503 would wrap to a huge unsigned number, so the answer is 0.
  return now > origin ? now - origin : 0;
}

void freeze_print_wtrace_all(int fd, uint32_t cap) { print_slot(g_debug_slots.freeze_print_wtrace_all, fd, cap); }
void freeze_print_wtrace(int fd, uint32_t cap) { print_slot(g_debug_slots.freeze_print_wtrace, fd, cap); }
void freeze_print_frame_history(int fd, uint32_t cap) {
  print_slot(g_debug_slots.freeze_print_frame_history, fd, cap);
}
void freeze_print_sio_pc_trace(int fd, uint32_t cap) { print_slot(g_debug_slots.freeze_print_sio_pc_trace, fd, cap); }
void freeze_print_thread_trace(int fd, uint32_t cap) { print_slot(g_debug_slots.freeze_print_thread_trace, fd, cap); }
void freeze_print_restore_trace(int fd, uint32_t cap) {
  print_slot(g_debug_slots.freeze_print_restore_trace, fd, cap);
}
void freeze_print_fn_entry(int fd, uint32_t cap) { print_slot(g_debug_slots.freeze_print_fn_entry, fd, cap); }
void freeze_print_dirty_block(int fd, uint32_t cap) { print_slot(g_debug_slots.freeze_print_dirty_block, fd, cap); }

// ---- the calls: out of line, so that each call site stays the plain call it was ----------------------

// Every I/O read passes here: with the read trace off (its recorder's own first test) the call
// returns before the slot.
uint32_t io_read_trace_hook(uint32_t phys, uint32_t value, uint32_t width) {
  if (!read_trace_armed) return value;
  // What the recorder returns becomes the result of the read, so a recorder that only observes
  // must return value unchanged.
  if (auto f = g_debug_slots.io_read_trace) return f(phys, value, width);
  return value;
}

void io_write_trace_hook(uint32_t phys, uint32_t value, uint32_t width) {
  if (auto f = g_debug_slots.io_write_trace) f(phys, value, width);
}

void parity_watch_store(uint32_t phys, uint32_t width, uint32_t pc) {
  if (auto f = g_debug_slots.parity_watch_store) f(phys, width, pc);
}

void card_data_write_record(uint32_t phys, uint32_t value, uint32_t width) {
  if (auto f = g_debug_slots.card_data_write_record) f(phys, value, width);
}

void frame_record_read(uint32_t phys, uint32_t value) {
  if (auto f = g_debug_slots.frame_record_read) f(phys, value);
}

void write_trace_store(uint32_t off, uint32_t value, uint32_t width) {
  if (auto f = g_debug_slots.write_trace_store) f(off, value, width);
}

void guest_cycle_profile_arm() {
  if (auto f = g_debug_slots.guest_cycle_profile_arm) f();
}

void event_ring_record(uint32_t kind, uint32_t a, uint32_t b) {
  if (auto f = g_debug_slots.event_ring_record) f(kind, a, b);
}

void devtrace_record(uint32_t source, uint32_t value) {
  if (auto f = g_debug_slots.devtrace_record) f(source, value);
}

void irq_trace_hook(uint32_t kind, uint32_t pc, uint32_t code) {
  if (auto f = g_debug_slots.irq_trace) f(kind, pc, code);
}

void thread_ctx_trace_hook(uint32_t code, uint32_t from_tcb, uint32_t to_tcb) {
  if (auto f = g_debug_slots.thread_ctx_trace) f(code, from_tcb, to_tcb);
}

void gpu_timeline_record(uint32_t kind, uint32_t a, uint32_t b) {
  if (auto f = g_debug_slots.gpu_timeline_record) f(kind, a, b);
}

void card_read_summary_record(uint32_t slot, uint32_t cmd, uint32_t sector, uint32_t checksum, uint32_t data_idx,
                              const uint8_t* data) {
  if (auto f = g_debug_slots.card_read_summary_record) f(slot, cmd, sector, checksum, data_idx, data);
}

void card_data_write_arm(uint32_t byte, uint32_t mc_state, uint32_t mc_idx, uint32_t slot) {
  if (auto f = g_debug_slots.card_data_write_arm) f(byte, mc_state, mc_idx, slot);
}

void dispatch_probe_hook(CpuContext* ctx, uint32_t addr) {
  if (auto f = g_debug_slots.dispatch_probe) f(ctx, addr);
}

bool parity_trace_armed() {
  auto f = g_debug_slots.parity_trace_armed;
  return f && f();
}

void dispatch_miss_record(uint32_t target, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1) {
  if (auto f = g_debug_slots.dispatch_miss_record) f(target, phys, ra, a0, a1);
}

void debug_server_poll() {
  if (auto f = g_debug_slots.server_poll) f();
}

void debug_server_post_mortem(const char* reason) {
  // With an empty slot this returns at once, so a caller cannot rely on it to stop the program.
  if (auto f = g_debug_slots.post_mortem) f(reason);
}

uint64_t debug_send_total_ms() {
  auto f = g_debug_slots.send_total_ms;
  return f ? f() : 0;
}

int debug_clients_dropped() {
  auto f = g_debug_slots.clients_dropped;
  return f ? f() : 0;
}

void host_span_record(uint32_t kind, uint64_t start, uint32_t value) {
  if (auto f = g_debug_slots.host_span_record) f(kind, start, value);
}
void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t tcb,
                         uint32_t (*reader)(CpuContext* ctx, uint32_t addr), CpuContext* ctx) {
  // The reader callback and ctx are passed on untouched; this wrapper reads no guest memory
  // itself.
  if (auto f = g_debug_slots.parity_trace_record) f(kind, pc, ra, sp, tcb, reader, ctx);
}
