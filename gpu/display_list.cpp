// Display-list walk support: the write-sequence word and the list-cache checks.
//
// The display-list cache is never armed in this build, so the checks have nothing to compare.
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"

void gpu_scan_display_list(uint32_t) {}
void gpu_write_seq_reset_on_transfer() { g_gpu.write_seq = 0xFFFF; }
void gpu_write_seq_reset_on_dma() { g_gpu.write_seq = 0xFFFF; }
void gpu_write_seq_count_node(uint32_t, uint32_t word_count) {
  if (word_count == 0) g_gpu.write_seq = (g_gpu.write_seq + 1) & 0xFFFF;
}
void gpu_write_seq_set(uint32_t value) { g_gpu.write_seq = value & 0xFFFF; }
uint32_t gpu_write_seq_get() { return g_gpu.write_seq; }
int gpu_list_check_header(uint32_t, uint32_t) { return 0; }
void gpu_list_check_node(uint32_t, uint32_t) {}
