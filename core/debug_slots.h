#pragma once
// The calls the devices make into the debug server (its recorders, its step, the freeze dump) and
// the armed flags their hot paths test. The devices own this table and include nothing of the
// debug layer: the table is empty until the debug layer fills it (debug_install_slots, called by
// the host's start-up, debug_server_start and the ring start), and a null slot switches its
// recorder off: the call does nothing and a query answers "off". Each recorder behind a slot
// returns after one test until the server started (its rings exist only then).
#include <cstdint>

struct CpuContext;

// Armed flags the hot paths test before calling the matching hook (all 0 until a recorder is
// armed), so that an idle recorder costs one load on the store path. The debug layer sets them.
extern uint32_t parity_watch_armed;      // parity_watch_store has addresses to watch
extern uint32_t card_data_record_armed;  // card_data_write_record is armed for a card
extern uint32_t frame_record_armed;      // frame_record_read records RAM reads
extern uint32_t write_trace_armed;       // write_trace_store records RAM stores (server running)
extern uint32_t read_trace_armed;        // the I/O read hook records reads (server running)
extern uint32_t dispatch_probe_armed;    // PC probes, the cycle watch or the break window armed

struct DebugSlots {
  // Bus accesses.
  uint32_t (*io_read_trace)(uint32_t phys, uint32_t value, uint32_t width);
  void (*io_write_trace)(uint32_t phys, uint32_t value, uint32_t width);
  void (*parity_watch_store)(uint32_t phys, uint32_t width, uint32_t pc);
  void (*card_data_write_record)(uint32_t phys, uint32_t value, uint32_t width);
  void (*frame_record_read)(uint32_t phys, uint32_t value);
  void (*write_trace_store)(uint32_t off, uint32_t value, uint32_t width);
  void (*guest_cycle_profile_arm)();
  // Event rings, device trace, GPU timeline, memory-card stores.
  void (*event_ring_record)(uint32_t kind, uint32_t a, uint32_t b);
  void (*devtrace_record)(uint32_t source, uint32_t value);
  void (*irq_trace)(uint32_t kind, uint32_t pc, uint32_t code);
  void (*thread_ctx_trace)(uint32_t code, uint32_t from_tcb, uint32_t to_tcb);
  void (*gpu_timeline_record)(uint32_t kind, uint32_t a, uint32_t b);
  void (*card_read_summary_record)(uint32_t slot, uint32_t cmd, uint32_t sector, uint32_t checksum,
                                   uint32_t data_idx, const uint8_t* data);
  void (*card_data_write_arm)(uint32_t byte, uint32_t mc_state, uint32_t mc_idx, uint32_t slot);
  // Dispatch: PC probes, the thread-event parity trace, dispatch misses.
  void (*dispatch_probe)(CpuContext* ctx, uint32_t addr);
  bool (*parity_trace_armed)();
  void (*parity_trace_record)(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t tcb,
                              uint32_t (*reader)(CpuContext* ctx, uint32_t addr), CpuContext* ctx);
  void (*dispatch_miss_record)(uint32_t target, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1);
  // The server: its step at the safe points, the fatal stop, its counters.
  void (*server_poll)();
  void (*post_mortem)(const char* reason);
  uint64_t (*send_total_ms)();
  int (*clients_dropped)();
  // Host spans (the drive's read time).
  void (*host_span_record)(uint32_t kind, uint64_t start, uint32_t value);
  // The freeze dump's ring printers (a null slot prints an empty array).
  void (*freeze_print_wtrace_all)(int fd, uint32_t cap);
  void (*freeze_print_wtrace)(int fd, uint32_t cap);
  void (*freeze_print_frame_history)(int fd, uint32_t cap);
  void (*freeze_print_sio_pc_trace)(int fd, uint32_t cap);
  void (*freeze_print_thread_trace)(int fd, uint32_t cap);
  void (*freeze_print_restore_trace)(int fd, uint32_t cap);
  void (*freeze_print_fn_entry)(int fd, uint32_t cap);
  void (*freeze_print_dirty_block)(int fd, uint32_t cap);
};
extern DebugSlots g_debug_slots;

// ---- the calls, under the names the devices use (each a plain call, as before the table) -------------
uint32_t io_read_trace_hook(uint32_t phys, uint32_t value, uint32_t width);
void io_write_trace_hook(uint32_t phys, uint32_t value, uint32_t width);
void parity_watch_store(uint32_t phys, uint32_t width, uint32_t pc);
void card_data_write_record(uint32_t phys, uint32_t value, uint32_t width);
void frame_record_read(uint32_t phys, uint32_t value);
// A RAM store at masked offset `off`, before it lands.
void write_trace_store(uint32_t off, uint32_t value, uint32_t width);
// A guest context became current: install the cycle sampler.
void guest_cycle_profile_arm();

void event_ring_record(uint32_t kind, uint32_t a, uint32_t b);
inline void event_ring_record_istat(uint32_t kind, uint32_t code) { event_ring_record(kind, code, 0); }
void devtrace_record(uint32_t source, uint32_t value);
// Interrupt trace and thread-context trace points (thread-switch decisions made at the end of an
// interrupt delivery): no recorder listens to them yet, so their slots stay empty.
void irq_trace_hook(uint32_t kind, uint32_t pc, uint32_t code);
void thread_ctx_trace_hook(uint32_t code, uint32_t from_tcb, uint32_t to_tcb);
// GPU timeline (kind 4: display-list walk started at a; kind 5: walk ended after a nodes, b words).
void gpu_timeline_record(uint32_t kind, uint32_t a, uint32_t b);
void card_read_summary_record(uint32_t slot, uint32_t cmd, uint32_t sector, uint32_t checksum, uint32_t data_idx,
                              const uint8_t* data);
void card_data_write_arm(uint32_t byte, uint32_t mc_state, uint32_t mc_idx, uint32_t slot);

// Every dispatch target while dispatch_probe_armed is set (called by the function-entry hook).
void dispatch_probe_hook(CpuContext* ctx, uint32_t addr);
bool parity_trace_armed();
void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t tcb,
                         uint32_t (*reader)(CpuContext* ctx, uint32_t addr), CpuContext* ctx);
// A jump to an address without compiled code that stopped the dispatcher.
void dispatch_miss_record(uint32_t target, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1);

// Runs the request the server posted, if any.
void debug_server_poll();
// True once the server allocated its rings (the server sets it; the GPU's capture tests it for
// every primitive).
extern bool g_debug_server_started;
inline bool debug_server_started() { return g_debug_server_started; }
// The fatal stop: with the listener open, serves post-mortem requests until "quit".
void debug_server_post_mortem(const char* reason);
uint64_t debug_send_total_ms();
int debug_clients_dropped();

// Microseconds of the monotonic clock since a process-wide origin (set on first use); any thread.
uint64_t host_clock_us();
// A host work item of `kind` that began at `start` (host_clock_us); spans under 50 us are dropped.
void host_span_record(uint32_t kind, uint64_t start, uint32_t value);

// The freeze dump's printers: each appends the newest records of one trace ring to `fd` as a JSON
// array (`[]` when its slot is empty); safe on the fatal-signal path.
void freeze_print_wtrace_all(int fd, uint32_t cap);
void freeze_print_wtrace(int fd, uint32_t cap);
void freeze_print_frame_history(int fd, uint32_t cap);
void freeze_print_sio_pc_trace(int fd, uint32_t cap);
void freeze_print_thread_trace(int fd, uint32_t cap);
void freeze_print_restore_trace(int fd, uint32_t cap);
void freeze_print_fn_entry(int fd, uint32_t cap);
void freeze_print_dirty_block(int fd, uint32_t cap);
