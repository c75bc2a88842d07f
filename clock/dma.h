// DMA controller (0x1F801080-0x1F8010F7): seven channels (0 MDEC in, 1 MDEC out, 2 GPU,
// 3 CD-ROM, 4 SPU, 5 expansion, 6 ordering-table clear), DPCR at 0x1F8010F0, DICR at 0x1F8010F4.
// A CHCR write with the start bit starts the transfer inside the register write; the data then
// moves at once (completion at once or after a delay) or step by step as the scheduler's
// catch-up calls dma_step. Channel 2 in linked-list mode walks a display list (GpuListWalker).
//
// IMPORTANT: emulation thread only. dma_depth nests (the walk's hold and the MDEC output path run
// catch-ups while a start is still in progress).
#pragma once

#include <cstdint>
#include <string>

// ---- Registers and stepped-transfer records ----------------------------------------------------

// CHCR bits the controller interprets.
constexpr uint32_t kChcrFromRam = 1u << 0;
constexpr uint32_t kChcrStepBack = 1u << 1;
constexpr uint32_t kChcrChop = 1u << 8;
constexpr uint32_t kChcrStart = 1u << 24;
constexpr uint32_t kChcrTrigger = 1u << 28;
constexpr uint32_t chcr_sync_mode(uint32_t chcr) { return (chcr >> 9) & 3; }

struct DmaChannel {
  uint32_t madr;
  uint32_t bcr;
  uint32_t chcr;
};

// A transfer stepped by dma_step (MDEC input, MDEC output, CD-ROM).
struct DmaTransfer {
  uint8_t active;
  uint8_t started;
  uint32_t length;         // words
  uint32_t remaining;      // words
  uint32_t accumulated;    // cycles granted but not yet spent
  uint32_t start_address;  // CD-ROM only
};

struct DmaCompletionTimer {
  uint8_t active;
  uint32_t words;
  uint32_t cycles_left;
};

// The display-list walker (channel 2, linked-list mode).
struct GpuListWalker {
  uint8_t active;
  uint8_t state;       // 1 header next, 2 node start, 3 data words
  uint8_t read_words;  // the current node's words are read and forwarded
  uint8_t error;
  uint32_t start;      // mapped address of the first node
  uint32_t current;    // mapped address of the current node's header
  uint32_t next;       // 24-bit address of the next node
  uint32_t count;      // data words of the current node
  uint32_t index;      // data words of the current node done
  uint32_t countdown;  // cycles until the next unit
  uint32_t nodes;
  uint32_t max_nodes;
  uint32_t words;      // headers plus data words
  uint32_t write_seq;
};

// Callbacks that bind a walk to memory and to its sink. read_word is required; an absent on_node
// counts as true.
struct GpuListOps {
  uint32_t (*map_address)(void* ctx, uint32_t address);
  uint32_t (*read_word)(void* ctx, uint32_t address);
  void (*on_header)(void* ctx, uint32_t address, uint32_t header);
  bool (*on_node)(void* ctx, uint32_t address, uint32_t count);
  void (*on_word)(void* ctx, uint32_t address, uint32_t word);
  void (*on_done)(void* ctx, int error);
};

struct DmaState {
  DmaChannel ch[7];
  uint32_t dpcr;
  uint32_t dicr;  // bit 31 never stored
  DmaTransfer mdec_in;
  DmaTransfer mdec_out;
  DmaTransfer cdrom;
  GpuListWalker walker;
  DmaCompletionTimer timer[7];
  // ---- not saved ----
  uint64_t unknown_reads;
  uint64_t unknown_writes;
};
extern DmaState g_dma;

// Context words set while the controller moves data; the bus reads them to tell DMA accesses
// from CPU accesses.
extern int32_t dma_depth;
extern int32_t dma_current_channel;
extern uint32_t dma_last_madr;
extern uint32_t dma_last_bcr;
extern uint32_t dma_last_start_pc;
extern uint32_t dma_start_pc[7];

// ---- Controller --------------------------------------------------------------------------------

// DMA from the host into guest RAM (clock/dma_host.cpp): whole words at a word address inside
// RAM, written and marked dirty as a transfer would leave them; false when refused. The tag
// names the upload in the caller's records.
bool dma_host_write(uint32_t address, const void* data, uint32_t length, const char* tag);
void dma_reset();
uint32_t dma_read_register(uint32_t address);
// Byte or halfword write: value and mask already shifted into place by the bus.
void dma_write_register(uint32_t address, uint32_t value, uint32_t byte_mask);
void dma_write_register32(uint32_t address, uint32_t value);
void dma_run_channel(uint32_t channel);
// SPUCNT was written: a channel-4 burst (sync mode 0) that waits for the SPU's request starts
// once SPUCNT selects a DMA transfer.
void dma_spu_request_changed();
// The GPU's DMA request (GPUSTAT bit 25) may have risen: a block transfer of channel 2 waiting
// without its trigger starts. Called on GP1(04h) and when a program reads channel 2's CHCR.
void dma_gpu_request_changed();
void dma_stop_channel(uint32_t channel);
void dma_complete_channel(uint32_t channel);
void dma_step(uint32_t cycles);
uint32_t dma_next_event();
uint32_t dma_cycles_to_irq(uint32_t mask);
uint32_t dma_cycles_to_step(uint32_t mask);
void dma_mdec_step(uint32_t channel, uint32_t cycles);
bool dma_gpu_transfer_active();
bool dma_cdrom_active();
uint32_t dma_get_dicr();
uint32_t dma_get_dpcr();
// Transfer length in words by the channel's BCR and sync mode (0 counting as 0x10000, etc.).
uint32_t dma_length_words(uint32_t channel);
// Host service: writes a block into RAM as a CD-ROM DMA would. 0 when refused (misaligned, out
// of range, null), 1 when written.
int dma_inject_cdrom_block(uint32_t address, const uint8_t* bytes, uint32_t count, int32_t id);
uint32_t dma_load_record_count();
void dma_get_load_record(uint32_t sequence, int32_t* id, uint32_t* address, uint32_t* size);

// ---- Display-list walk ---------------------------------------------------------------------------

void gpu_list_walker_init(GpuListWalker* w, uint32_t address, uint32_t node_limit);
void gpu_list_walker_clear(GpuListWalker* w);
uint32_t gpu_list_walker_cycles_to_step(const GpuListWalker* w);
void gpu_list_walker_step(GpuListWalker* w, uint32_t cycles, const GpuListOps* ops, void* ctx);
void dma_list_done(void* ctx, int error);

struct DmaCancelRecord {
  uint32_t pc, chcr, nodes, words, cycles, polls;
};

struct GpuWalkStats {
  uint64_t starts, starts_dropped, completes, cancels;
  uint32_t nodes_last, nodes_max, words_last, words_max;
  uint64_t cycles_last, cycles_max;
  uint64_t reads_total, reads_in_walk;
  uint32_t cancel_ring_count;
  DmaCancelRecord cancel_ring[8];
  // Filled by dma_get_walk_stats only.
  uint8_t active;
  uint32_t initiator_pc;
};
void dma_get_walk_stats(GpuWalkStats* out);

struct DmaHoldTotals {
  uint64_t count, held_cycles, host_us, words, steps, exc_count, exc_held_cycles, exc_host_us;
};
static_assert(sizeof(DmaHoldTotals) == 64);

struct DmaHoldRecord {
  uint64_t seq;
  uint64_t cycle;
  uint32_t held_cycles, words, steps, host_us, frame, kick_pc, madr;
  uint8_t in_exc, still_active;
};
constexpr uint32_t kDmaHoldRingSize = 4096;
void dma_get_hold_stats(DmaHoldTotals* totals, const DmaHoldRecord** ring);

// Internal to the controller: start (or re-hold) a channel-2 walk, cancel it, count CHCR polls.
void dma_gpu_walk_start();
void dma_gpu_walk_cancel();
void dma_gpu_walk_note_chcr_read();
void dma_gpu_walk_advance(uint32_t cycles);

// ---- State blob ----------------------------------------------------------------------------------

constexpr uint32_t kDmaStateSize = 253;
// The longest transfer the registers describe: a 16-bit block size (0 counting as 0x10000) times
// a 16-bit block count.
constexpr uint32_t kDmaMaxTransferWords = 0x10000u * 0xFFFFu;
uint32_t dma_state_size();
void dma_save_state(uint8_t* buffer);
// 1 applied, 0 refused; a refused blob changes nothing and *reason (when given) says why.
int dma_load_state(const uint8_t* data, uint32_t length, std::string* reason = nullptr);
// The checks of dma_load_state alone, for a state image's first pass: 1 when the blob would load.
int dma_state_check(const uint8_t* data, uint32_t length, std::string* reason = nullptr);

// ---- Diagnostics ---------------------------------------------------------------------------------

struct DmaTraceRecord {
  uint64_t seq;
  uint32_t frame;
  uint32_t kind;  // 'S' start, 'W' DICR write, 'C' completion
  int32_t ch;
  uint32_t words;
  uint32_t reg, value, mask;
  uint32_t madr, bcr, chcr;
  uint32_t dpcr;
  uint32_t dicr_before, dicr_after;
  uint32_t i_stat_before, i_stat_after;
  uint32_t func;
  uint32_t pc;
};
constexpr uint32_t kDmaTraceSize = 16384;

struct CdromDmaHistoryRecord {
  uint64_t seq;
  uint32_t frame_start, frame_end;
  uint32_t start_addr, final_addr;
  uint32_t requested_words, moved_words;
  uint32_t bcr, chcr, dpcr;
  uint32_t dicr_start, dicr_end;
  uint32_t i_stat_start, i_stat_end;
  uint32_t func, pc;
  int32_t lba, sector_size, sector_read_pos_start, sector_read_pos_end;
  uint8_t mode, sector_available_start, sector_available_end, completed;
  uint8_t first_count, last_count;
  uint32_t first_words[16];
  uint32_t last_words[16];
};
constexpr uint32_t kCdromHistorySize = 8192;

struct DmaChannelDebug {
  uint32_t madr, bcr, chcr, active, remaining_words, cycles_accum;
};
struct DmaDebugState {
  uint32_t dpcr;
  uint32_t dicr;
  DmaChannelDebug ch[7];
};

void dma_trace_record(uint32_t kind, int32_t channel, uint32_t words, uint32_t dicr_before,
                      uint32_t i_stat_before);
void dma_trace_record_write(uint32_t value, uint32_t mask, uint32_t dicr_before,
                            uint32_t i_stat_before);
uint64_t dma_trace_get(const DmaTraceRecord** ring);
void dma_trace_clear();
void dma_cdrom_history_open();
void dma_cdrom_history_word(uint32_t word);
void dma_cdrom_history_close(uint32_t final_address, int completed);
bool dma_cdrom_history_is_open();
uint64_t dma_cdrom_history_get(const CdromDmaHistoryRecord** ring);
void dma_cdrom_history_clear();
void dma_get_debug_state(DmaDebugState* out);
// DICR with bit 31 computed from a stored value.
uint32_t dma_dicr_with_master(uint32_t dicr);
