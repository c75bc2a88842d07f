// GPU front end: minimal bodies so the neighbours link; the real front end replaces them.
#include "gpu/gpu.h"

// Answers every call with a constant or does nothing, holding no state. The status word sets bits
// 13, 23, 26 and 28 (not interlacing, display off, ready for commands and DMA blocks), so a loop
// polling the ready bits ends at once.
uint32_t gpu_read_status() { return 0x14802000u; }
uint32_t gpu_read_data() { return 0; }
void gpu_gp0_write(uint32_t) {}
void gpu_gp1_write(uint32_t) {}
void gpu_set_gp0_source_addr(uint32_t) {}
void gpu_reset(int) {}
void gpu_reset_full() {}
void gpu_set_default_video_mode(int) {}
uint32_t gpu_state_size() { return 288; }
void gpu_state_write(uint8_t*) {}
// 0 means refused with nothing applied, whatever the blob or length.
int gpu_state_restore(const uint8_t*, uint32_t) { return 0; }
uint64_t gpu_state_hash() { return 0; }
void gpu_set_frame_callback(FrameCallback) {}
void gpu_vblank_hook() {}
void gpu_vblank() {}
void frame_hook() {}
void reset_pending_frames() {}
int frame_hook_request() { return 0; }
int frame_hook_pending() { return 0; }
void frame_hook_release() {}
void gpu_scan_display_list(uint32_t) {}
void gpu_write_seq_reset_on_transfer() {}
void gpu_write_seq_reset_on_dma() {}
void gpu_write_seq_count_node(uint32_t, uint32_t) {}
void gpu_write_seq_set(uint32_t) {}
// The value a list walk starts from, before a node without words turns it into 0.
uint32_t gpu_write_seq_get() { return 0xFFFF; }
int gpu_list_check_header(uint32_t, uint32_t) { return 0; }
void gpu_list_check_node(uint32_t, uint32_t) {}
