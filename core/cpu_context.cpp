// CpuContext, dispatch words and the dispatcher (placeholder bodies until the loop lands).
#include "core/cpu_context.h"

#include <cstring>

#include "core/bus.h"

uint32_t current_function_pc;
uint32_t guest_store_pc;
uint32_t guest_function_pc;
int32_t guest_call_depth;
uint32_t guest_dispatch_depth;
uint32_t dispatch_return_mismatch;
uint64_t dispatch_mismatch_entered;
uint64_t dispatch_mismatch_resolved;
uint64_t dispatch_mismatch_abandoned;
uint64_t bios_table_hits;
DispatchHookFn guest_dispatch_hook;
uint32_t precise_slice_enabled;
CpuContext* g_current_cpu_ctx;
const DispatchTables* g_dispatch_tables = &generated_dispatch_tables;

void set_current_cpu_context(CpuContext* ctx) { g_current_cpu_ctx = ctx; }
uint32_t current_cpu_ra() { return g_current_cpu_ctx ? g_current_cpu_ctx->gpr[31] : 0; }
uint32_t current_cpu_sp() { return g_current_cpu_ctx ? g_current_cpu_ctx->gpr[29] : 0; }
void cpu_context_init(CpuContext* ctx) {
  std::memset(ctx, 0, sizeof(*ctx));
  ctx->ld_pending = kNoLoadReg;
  ctx->read32 = bus_read32;
  ctx->write32 = bus_write32;
  ctx->read16 = bus_read16;
  ctx->write16 = bus_write16;
  ctx->read8 = bus_read8;
  ctx->write8 = bus_write8;
}
void dispatch_tables_install(const DispatchTables* t) { g_dispatch_tables = t ? t : &generated_dispatch_tables; }
int game_text_contains(uint32_t) { return 0; }
int game_has_entry(uint32_t) { return 0; }
GuestFn game_lookup_guarded(uint32_t) { return nullptr; }
int game_guard_check(uint32_t) { return 0; }
int game_enter(CpuContext*, uint32_t) { return 0; }
void guest_dispatch_entry(CpuContext*, uint32_t) {}
void guest_dispatch_call_entry(CpuContext*, uint32_t, uint32_t) {}
void guest_dispatch_loop(CpuContext*, uint32_t, uint32_t) {}
