// The host callback table and the entry points that live here.
#include "overlay/host_table.h"

#include "clock/cost.h"
#include "clock/sched.h"
#include "config/mod_sites.h"
#include "core/bios_backend.h"
#include "core/bios_threads.h"
#include "core/contract.h"
#include "core/cpu_context.h"
#include "core/dispatch_diag.h"
#include "core/dispatch_fallback.h"
#include "core/fatal.h"
#include "core/interp.h"
#include "core/slow_load.h"
#include "geometry/gte.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen.h"
#include "geometry/widescreen_perspective.h"
#include "geometry/widescreen_tags.h"
#include "modrt/mod_neighbours.h"

uint32_t native_bail_pending;
uint64_t native_bail_first;
uint64_t native_bail_resolved;
uint64_t shard_exit_counts[4];
RedispatchRequest g_redispatch_request;

namespace {

HostCallbackTable g_table;
uint32_t g_charge_fraction;  // 16.16 carry of the scaled charges

template <typename F>
void* entry(F* fn) {
  return reinterpret_cast<void*>(fn);
}

}  // namespace

void host_call_bios(CpuContext* ctx, uint32_t address, uint32_t return_address) {
  xprobe_record_crossing(ctx, address, return_address, 0);
  const uint32_t saved = exec_phase;
  exec_phase = 3;
  bios_backend_call(ctx, address, return_address);
  exec_phase = saved;
  xprobe_record_crossing(ctx, address, return_address, 1);
}

// host_check_irq and host_check_irq_at live with the native-execution switches they read
// (overlay/native_exec.cpp).

void host_charge_cycles(uint32_t count) {
  const uint32_t factor = g_cycle_scale.factor;
  if (factor == 0x10000) {
    cycles_flush(count);
    return;
  }
  const uint64_t scaled = uint64_t(count) * factor + g_charge_fraction;
  g_charge_fraction = uint32_t(scaled & 0xFFFF);
  const uint64_t whole = scaled >> 16;
  cycles_flush(whole > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(whole));
}

void host_request_redispatch(CpuContext*, uint32_t first, uint32_t second) {
  g_redispatch_request.first = first;
  g_redispatch_request.second = second;
  g_redispatch_request.count += 1;
  g_redispatch_request.pending = 1;
}

const HostCallbackTable* fill_host_callback_table_impl() {
  void** s = g_table.slot;
  for (int i = 0; i < kHostCallbackSlots; ++i) s[i] = nullptr;
  s[0] = entry(host_call_bios);
  s[1] = entry(host_check_irq);
  s[2] = entry(host_check_irq_at);
  s[3] = entry(host_charge_cycles);
  s[4] = entry(gte_command);
  s[5] = entry(bios_syscall_entry);
  s[6] = entry(fail_fast_unknown_dispatch);
  // 7 stays null.
  s[8] = entry(sched_redispatch_in_handler);
  s[9] = &native_bail_pending;
  s[10] = &native_bail_first;
  s[11] = &native_bail_resolved;
  s[12] = entry(ws_hook_screen_x);       // SH at a listed site
  s[13] = entry(ws_hud_margin);
  s[14] = entry(ws_sprite_tag_hook);
  s[15] = entry(ws_signed_x_bound);      // ADDU/SUBU backdrop edge
  s[16] = entry(host_request_redispatch);
  s[17] = entry(bus_load32_slow);
  s[18] = entry(bus_load16_slow);
  s[19] = entry(bus_load8_slow);
  s[20] = entry(interp_load32_mmio);
  s[21] = entry(icache_fetch);
  s[22] = entry(hilo_start);
  s[23] = entry(hilo_wait);
  s[24] = entry(mult_cost_signed);
  s[25] = entry(mult_cost_unsigned);
  s[26] = entry(gte_ready_wait);           // before MTC2, CTC2, LWC2
  s[27] = entry(gte_ready_wait_for_read);  // before MFC2, CFC2
  s[28] = entry(precise_slice);
  s[29] = entry(gte_read_data);
  s[30] = entry(gte_read_control);
  s[31] = entry(gte_write_data);
  s[32] = entry(gte_write_control);
  s[33] = entry(sched_note_rfe);
  s[34] = entry(ws_hook_scale_320);        // LUI upper half of a listed bound
  s[35] = entry(gte_note_sxy_store);       // after SWC2 of SXY0-SXYP
  s[36] = entry(ws_hook_lt_bound_plus);   // SLTI/SLTIU limit: x < b + M
  s[37] = entry(ws_hook_no_limit);         // LW of a clip limit the picture no longer has
  s[38] = entry(ws_hook_edge_bounds);      // LW of an edge limit (value, width)
  s[39] = entry(ws_hook_select_flag);      // forced branch decision
  s[40] = entry(ws_hook_terrain_angle);    // counted in the terrain-angle record
  s[41] = entry(ws_hook_range16);          // -M <= a < b + M
  s[42] = entry(game_lookup_guarded);
  s[43] = const_cast<PgxpCpuHooks*>(&pgxp_cpu_hooks);
  s[44] = entry(ws_hook_push_out);         // ADDIU/ORI immediate pushed outward
  s[45] = entry(run_mod_call_hooks_impl);
  s[46] = &guest_store_pc;
  s[47] = entry(ws_hook_and_flags);        // both branch conditions
  s[48] = entry(ws_precise_branch_site);   // BGTZ at a listed site
  s[49] = entry(ws_hook_scale_extent);     // a * (b + M) / b
  s[50] = entry(nclip_culling_sign);
  s[51] = entry(run_mod_instruction_hooks_impl);
  s[52] = entry(run_mod_address_hooks_impl);
  s[53] = entry(mod_level_get);            // the level chosen for a mod-immediate group
  return &g_table;
}
