// Render passes in the geometry state (see geom_pass.h).
#include "geometry/geom_pass.h"

#include <cstring>

#include "core/cpu_context.h"
#include "geometry/geom_pass_internal.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen_perspective.h"
#include "geometry/widescreen_sites.h"

namespace {

struct GeomPass {
  int depth;
  int local_view;
  bool have_registers;
  uint32_t data[32], control[32];
  uint64_t ready_cycle;
  uint32_t stamp;
};

GeomPass g_pass;

}  // namespace

void geom_pass_begin(const CpuContext* cpu) {
  if (g_pass.depth++ > 0) return;
  g_pass.have_registers = cpu != nullptr;
  if (cpu) {
    std::memcpy(g_pass.data, cpu->gte_data, sizeof g_pass.data);
    std::memcpy(g_pass.control, cpu->gte_ctrl, sizeof g_pass.control);
    g_pass.ready_cycle = cpu->gte_ready_cycle;
  }
  gte_pass_save();
  perspective_pass_save();
  ws_frame_pass_save();
  ws_tags_pass_save();
  ws_hooks_pass_save();
  ws_interp_pass_save();
  ws_mode_pass_save();
  ws_sites_pass_save();
  vertex_cache_pass_begin();
  screen_table_checkpoint_begin();  // opens the precision checkpoint too
  g_pass.stamp = screen_table_stamp();
  ws_set_render_pass_sites(1);
}

void geom_pass_end(CpuContext* cpu) {
  if (g_pass.depth == 0) return;
  if (--g_pass.depth > 0) return;
  screen_table_checkpoint_end();  // rolls the precision checkpoint back too
  vertex_cache_pass_end();
  ws_sites_pass_restore();
  ws_mode_pass_restore();
  ws_interp_pass_restore();
  ws_hooks_pass_restore();
  ws_tags_pass_restore();
  ws_frame_pass_restore();
  perspective_pass_restore();
  gte_pass_restore();
  // A checkpoint that could not put the table back starts a new table frame; latches taken in the
  // old one must not survive it.
  if (screen_table_stamp() != g_pass.stamp) nclip_invalidate_latches();
  if (cpu && g_pass.have_registers) {
    std::memcpy(cpu->gte_data, g_pass.data, sizeof g_pass.data);
    std::memcpy(cpu->gte_ctrl, g_pass.control, sizeof g_pass.control);
    cpu->gte_ready_cycle = g_pass.ready_cycle;
  }
}

int geom_pass_depth() { return g_pass.depth; }

void geom_set_local_view(int on) { g_pass.local_view = on != 0 ? 1 : 0; }
int geom_local_view() { return g_pass.local_view; }
