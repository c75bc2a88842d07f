// Geometry coprocessor: placeholder bodies (registers read as zero, commands do nothing).
#include "geometry/gte.h"

#include "core/cpu_context.h"

GteTransformHook gte_transform_hook = nullptr;
bool tracking_suspended = false;
uint32_t gte_call_site = 0;

void gte_command(CpuContext* ctx, uint32_t word) { gte_execute(ctx, word, true); }
void gte_execute(CpuContext*, uint32_t, bool) {}
uint32_t gte_read_data(CpuContext*, uint32_t) { return 0; }
uint32_t gte_read_control(CpuContext*, uint32_t) { return 0; }
void gte_write_data(CpuContext*, uint32_t, uint32_t) {}
void gte_write_control(CpuContext*, uint32_t, uint32_t) {}
void gte_canonicalize(CpuContext*) {}
void gte_state_loaded(CpuContext*) {}
void gte_note_sxy_store(uint32_t, uint32_t) {}
int gte_suspend_tracking() { return 0; }
void gte_resume_tracking() {}
const uint8_t* gte_unr_table() {
  static const uint8_t zero[257] = {};
  return zero;
}
uint32_t gte_color_conversion(int32_t, int32_t, int32_t) { return 0; }
uint32_t gte_leading_count(uint32_t) { return 32; }
uint64_t gte_exec_count() { return 0; }
uint64_t gte_ring_total() { return 0; }
uint64_t gte_latch_total() { return 0; }
uint64_t gte_intpl_total() { return 0; }
int gte_ring_view(char*, size_t, int) { return 0; }
int gte_latch_view(char*, size_t, int) { return 0; }
int gte_intpl_view(char*, size_t, int) { return 0; }
int gte_frame_stats_view(char*, size_t, int) { return 0; }
