#pragma once
// The debug server's instrumentation hooks, called from the core's hot paths. Every recorder
// returns after one test until the debug server starts (its rings exist only then); the interrupt
// and thread-context trace points are neutral hooks no recorder listens to.
#include <cstdint>

// Armed flags the hot paths test before calling the matching hook (all 0 until a recorder is
// armed), so that an idle recorder costs one load on the store path.
extern uint32_t parity_watch_armed;      // parity_watch_store has addresses to watch
extern uint32_t card_data_record_armed;  // card_data_write_record is armed for a card
extern uint32_t frame_record_armed;      // frame_record_read records RAM reads
extern uint32_t write_trace_armed;       // write_trace_store records RAM stores (server running)
extern uint32_t read_trace_armed;        // the I/O read hook records reads (server running)
extern uint32_t dispatch_probe_armed;    // PC probes, the cycle watch or the break window armed

uint32_t io_read_trace_hook(uint32_t phys, uint32_t value, uint32_t width);
void io_write_trace_hook(uint32_t phys, uint32_t value, uint32_t width);
void parity_watch_store(uint32_t phys, uint32_t width, uint32_t pc);
void card_data_write_record(uint32_t phys, uint32_t value, uint32_t width);
void frame_record_read(uint32_t phys, uint32_t value);
void frame_record_io_read(uint32_t phys, uint32_t value);
// A RAM store at masked offset `off`, before it lands.
void write_trace_store(uint32_t off, uint32_t value, uint32_t width);
void guest_cycle_profile_arm();  // a guest context became current: install the cycle sampler

// Interrupt/DMA event ring, device trace and interrupt trace hook.
void event_ring_record(uint32_t kind, uint32_t a, uint32_t b);
void event_ring_record_istat(uint32_t kind, uint32_t code);
void devtrace_record(uint32_t source, uint32_t value);
void irq_trace_hook(uint32_t kind, uint32_t pc, uint32_t code);

// Debug server step and the thread-event parity trace (server not running, trace not armed).
struct CpuContext;
// Every dispatch target while dispatch_probe_armed is set (called by the function-entry hook).
void dispatch_probe_hook(CpuContext* ctx, uint32_t addr);
void debug_server_poll();
bool parity_trace_armed();
void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t tcb,
                         uint32_t (*reader)(CpuContext* ctx, uint32_t addr), CpuContext* ctx);

// GPU timeline (kind 4: display-list walk started at a; kind 5: walk ended after a nodes, b words).
void gpu_timeline_record(uint32_t kind, uint32_t a, uint32_t b);
// Thread-context trace hook: thread-switch decisions made at the end of an interrupt delivery.
void thread_ctx_trace_hook(uint32_t code, uint32_t from_tcb, uint32_t to_tcb);
