#pragma once
// GPU front end: the operations the bus, the clock, DMA and the save-state code call.
//
// IMPORTANT: everything here runs on the emulation (main) thread only.
#include <cstdint>

// ---- Ports -------------------------------------------------------------------------------------

// GPUSTAT, composed from the GPU state (bus: reads of 0x1F801814); the ready bits 26 and 28 stay
// clear while the last drawing command is still being drawn by the guest clock (bit 28 only while
// words wait behind it: it stays set while a command alone is drawn). Every call counts as a status poll (poll hack).
uint32_t gpu_read_status();
// GPUSTAT bit 25, the DMA request of the direction GP1(04h) selects, without counting a poll
// (the DMA controller starts a waiting block transfer on it).
bool gpu_dma_request();
// The poll-loop fast-forward's view of GPUSTAT: how many more reads the poll hack lets pass
// before it acts (UINT32_MAX while it is off); n reads counted at once (n within that room); the
// guest cycle at which the last drawing command is done (bit 26 clear before it) and the one at
// which it starts drawing (bit 28 clear before it while it waits behind another).
uint32_t gpu_status_read_room();
// VBlanks the poll hack raised so far (each also logged in the event ring as a VBlank retired).
uint64_t gpu_pollhack_raises();
void gpu_status_reads_skipped(uint32_t n);
uint64_t gpu_busy_until_cycle();
uint64_t gpu_busy_from_cycle();
// GPUREAD (bus: 32-bit reads of 0x1F801810; DMA channel 2 to RAM, one call per word): two pixels
// of an open VRAM-to-CPU transfer, else the latched value.
uint32_t gpu_read_data();
// One word into the GP0 command port (bus stores to 0x1F801810, DMA channel 2 words).
void gpu_gp0_write(uint32_t word);
// One GP1 control command (bus stores to 0x1F801814). Commands without a function on this GPU
// are taken without effect, as the console takes them.
void gpu_gp1_write(uint32_t word);
// Records where the next GP0 word comes from (0x1F801810 for port stores, a RAM offset for DMA);
// called before each gpu_gp0_write. Used to identify packets, never to fetch data.
void gpu_set_gp0_source_addr(uint32_t guest_addr);

// ---- Video timing the root counters follow -----------------------------------------------------

// Video-clock cycles per dot of the current horizontal resolution (GP1(08h)): 10, 8, 5 or 4 for
// 256, 320, 512 and 640 pixels, 7 for 368.
uint32_t gpu_dot_clock_divider();
// The display ranges of GP1(06h) and GP1(07h): horizontal in video-clock cycles, vertical in lines.
void gpu_display_range(uint32_t* x1, uint32_t* x2, uint32_t* y1, uint32_t* y2);

// ---- Reset and save states ---------------------------------------------------------------------

// GPU reset (GP1(00h) and game start). clear_vram != 0 also zeroes VRAM.
void gpu_reset(int clear_vram);
// GPU reset with VRAM cleared, then the default video standard.
void gpu_reset_full();
// Stores the start-up NTSC (0) / PAL (1) choice and tells the clock.
void gpu_set_default_video_mode(int pal);
// The GPU state blob: 288 bytes, little-endian, no header (layout in gpu_save.cpp). A writer with
// a null current pointer only counts (the size pass).
struct GpuBlobWriter {
  uint8_t* cur;
  uint8_t* end;
  uint32_t size;  // bytes written or counted
};
struct GpuBlobReader {
  const uint8_t* cur;
  const uint8_t* end;
};
// Each returns 1, or 0 when the buffer has too little room left (the size still grows).
int gpu_blob_put_u32(GpuBlobWriter* w, uint32_t v);
int gpu_blob_put_bytes(GpuBlobWriter* w, const void* src, uint32_t n);
// Each returns 1, or 0 when the blob ends early.
int gpu_blob_get_u32(GpuBlobReader* r, uint32_t* out);
int gpu_blob_get_u16(GpuBlobReader* r, uint16_t* out);
// 1, or 0 when the buffer is too small.
int gpu_save_state(GpuBlobWriter* w);
// 1, or 0 when the blob ends early or a field is out of range; nothing is applied then.
int gpu_load_state(GpuBlobReader* r);
// Size of the GPU state blob (288 bytes).
uint32_t gpu_state_size();
// Writes the blob; buffer must hold gpu_state_size() bytes.
void gpu_state_write(uint8_t* buffer);
// Loads a blob and brings the clock, the widescreen layer and the renderer back in step. Returns
// 1 on success, 0 when the length is wrong, the blob ends early or a field is out of range
// (nothing is applied then).
int gpu_state_restore(const uint8_t* blob, uint32_t length);
// The GPU's FNV-style 64-bit hash over the blob, mixed with the GPUSTAT poll count.
uint64_t gpu_state_hash();
// Render-pass checkpoint: the blob, the per-frame values beside it, the display-list tables and
// the widescreen layer's frame records. snapshot returns 1 when taken; restore puts everything
// back once and drops the checkpoint (nothing happens without one).
int gpu_pass_snapshot();
void gpu_pass_restore();

// ---- Frame hook --------------------------------------------------------------------------------

using FrameCallback = void (*)();

// Registers the host's per-frame routine (null unregisters).
void gpu_set_frame_callback(FrameCallback fn);
// The GPU's VBlank step; the clock calls it once per VBlank after setting I_STAT bit 0.
void gpu_vblank_hook();
void gpu_vblank();
// Runs the pending guest frames (called at every safe point).
void frame_hook();
// Clears the pending frame count and the re-entry flag (scheduler reset, state loads).
void reset_pending_frames();
// Marks one frame pending when none is; returns the previous count.
int frame_hook_request();
// Pending count (0 when none); inline, every safe point asks it.
extern const int& g_frame_hook_pending_count;  // the frame hook's own count (may be negative)
inline int frame_hook_pending() { return g_frame_hook_pending_count > 0 ? g_frame_hook_pending_count : 0; }
// Clears the re-entry flag.
void frame_hook_release();

// ---- Display-list walk (DMA channel 2, linked-list mode) ---------------------------------------

// Scans the guest linked list that starts at this mapped address before DMA channel 2 sends it:
// builds the node table and the HUD item table (display_list.h). Reads guest memory only.
void gpu_scan_display_list(uint32_t list_addr);
// The 16-bit write-sequence word: set to 0xFFFF at the start of a walk / at its end.
void gpu_write_seq_reset_on_transfer();
void gpu_write_seq_reset_on_dma();
// Advances the write-sequence word when the node has no words (0xFFFF becomes 0).
void gpu_write_seq_advance(uint32_t addr, uint32_t word_count);
void gpu_write_seq_set(uint32_t value);
uint32_t gpu_write_seq_get();
// Checks of the scanned tables while a walk runs: a node whose header, word count or words differ
// from the scan's throws both tables away. No effect while the HUD item table is empty.
int gpu_list_cache_check_addr(uint32_t addr, uint32_t header);
void gpu_list_cache_check_block(uint32_t addr, uint32_t word_count);
