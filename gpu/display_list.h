#pragma once
// Display-list tables: the scan of a linked list before DMA channel 2 sends it, and the checks
// that throw the tables away when the list the DMA delivers differs from the one scanned.
//
// IMPORTANT: emulation thread only.
#include <cstdint>

constexpr int kListNodeMax = 8192;
constexpr int kUiItemMax = 2048;
constexpr uint64_t kGpuHashStart = 0x14650FB0739D0383ull;  // start value of the GPU's FNV-style hash
constexpr uint64_t kGpuHashPrime = 0x100000001B3ull;

// The GPU's FNV-style 64-bit hash (FNV-1a steps, own start value; compared only with itself).
inline uint64_t gpu_fnv_step(uint64_t h, uint8_t b) { return (h ^ b) * kGpuHashPrime; }
// Over `count` words, each word's bytes lowest first, then the count mixed in once more.
inline uint64_t gpu_fnv_words(const uint32_t* words, uint32_t count) {
  uint64_t h = kGpuHashStart;
  for (uint32_t i = 0; i < count; ++i)
    for (int b = 0; b < 4; ++b) h = gpu_fnv_step(h, static_cast<uint8_t>(words[i] >> (8 * b)));
  return (h ^ count) * kGpuHashPrime;
}

struct ListNodeRecord {
  uint32_t offset;  // RAM offset of the header word
  uint32_t header;
  uint32_t count;   // data words
  uint32_t unused;
  uint64_t hash;
};
static_assert(sizeof(ListNodeRecord) == 24);

struct UiGroupItem {
  uint32_t key;       // texture and band key, never 0
  int32_t x, w;       // x is relative to the split-view origin
  int32_t scan_y, scan_h;
  int32_t anchor;     // horizontal anchor (set by the join)
  int32_t root;       // group index
  uint32_t src;       // RAM offset of the packet's first word
  uint16_t rank;
  uint16_t pad;
  int32_t y, h;       // as used by grouping
  uint8_t op, full_area, repeat, non_rect;
  int32_t v_anchor;   // top or bottom of the group
  uint32_t unused;
  int32_t words;
  uint32_t pad2;
  uint64_t hash;      // over the packet's words (at most 12)
};
static_assert(sizeof(UiGroupItem) == 72);

struct RankDropped {
  int32_t x, y, w, h;
  uint16_t rank;
  uint8_t op;
};

struct DisplayListRejects {
  uint32_t opcode, not_axis, degenerate, too_big, cap, rank, backing_panels, enclosed_parts;
};

struct DisplayListTables {
  ListNodeRecord nodes[kListNodeMax];
  uint32_t node_count;
  UiGroupItem items[kUiItemMax];
  uint32_t item_count;
  uint32_t scan_counter;
  uint32_t generation;
  uint16_t ot_rank;  // 0xFFFF = none
  uint8_t dense;
  DisplayListRejects rejected;
  RankDropped dropped[8];
  uint32_t dropped_count;
  uint32_t summary;  // per-list summary word (items selected), 0 after a discard
  uint16_t matched_item;  // UI item matched for the current packet, 0xFFFF = none
  uint64_t candidates;  // packets matched to a valid UI record
  // Discards
  uint64_t stale;
  uint64_t stale_why[6];
  uint32_t stale_addr;
};
extern DisplayListTables g_list;

// The checks, called by the DMA walk. check_addr: -1 after a discard, 1 when the node matched, 0
// while the UI table is empty.
int gpu_list_cache_check_addr(uint32_t guest_addr, uint32_t header);
void gpu_list_cache_check_block(uint32_t guest_addr, uint32_t word_count);
// Sequence word advance: a node with no words moves 0xFFFF to 0, any other value up by one.
void gpu_write_seq_advance(uint32_t guest_addr, uint32_t word_count);

// The HUD item of the packet in gp0_cmd_buf (matched by its source offset and words), or null.
const UiGroupItem* ws_ui_group_record();

// Render-pass checkpoint of the tables (gpu_save.cpp).
void gpu_list_tables_snapshot();
void gpu_list_tables_restore();
