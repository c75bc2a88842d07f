#pragma once
// Data shards: memoised runs of deterministic guest routines.
//
// On entry of a listed routine the recorder looks for an earlier run with the same entry key and
// arguments whose every read byte still holds the value it had then; such a run is replayed (its
// writes applied, its result registers restored, its cycles charged) instead of executing the
// routine. Otherwise a capture is armed: while it runs the bus reports every access here, and
// anything that makes the run non-repeatable (an I/O access, DMA, a guest thread switch, more
// than 4 MiB touched, a re-entry) poisons it. A clean capture becomes a shard, kept in memory and
// written to a "PDS1" file under the "datashards" folder.
//
// Map offsets: main RAM bytes at their RAM offset (0-0x7FFFFF), scratchpad bytes at
// 0x800000 + offset.
//
// IMPORTANT: main thread only.
#include <cstddef>
#include <cstdint>

struct CpuContext;

constexpr uint32_t kShardMapSize = 0x800400;
constexpr uint32_t kShardScratchBase = 0x800000;
constexpr uint32_t kShardPages = (kShardMapSize + 0xFFF) >> 12;  // 2049
constexpr uint32_t kShardByteBudget = 0x400000;
constexpr uint32_t kShardBuckets = 64;
constexpr uint32_t kShardKeysSeen = 256;
constexpr uint32_t kShardExitRegs = 19;  // r1-r15, r24, r25, HI, LO

struct ShardRange {
  uint32_t offset;  // map offset
  uint32_t length;
};

struct DataShard {
  uint32_t key;  // entry PC of the routine
  uint32_t args[4];
  uint32_t read_crc;  // CRC-32 of the read data
  uint32_t read_range_count;
  uint32_t write_range_count;
  ShardRange* read_ranges;
  uint8_t* read_data;
  uint32_t read_data_length;
  ShardRange* write_ranges;
  uint8_t* write_data;
  uint32_t write_data_length;
  uint32_t exit_regs[kShardExitRegs];
  uint64_t replay_count;
  uint64_t cycles;
  DataShard* next;  // bucket chain
};

enum ShardPoisonReason : uint32_t {
  kShardPoisonMmio = 0,
  kShardPoisonDma,
  kShardPoisonThread,
  kShardPoisonBudget,
  kShardPoisonStale,
  kShardPoisonReasons
};

struct ShardCapture {
  CpuContext* ctx;
  uint32_t key;
  uint32_t args[4];
  uint32_t sp;
  uint32_t ra;
  uint64_t start_cycle;
};

struct DataShardRecorder {
  uint32_t enabled;
  uint32_t poisoned;
  uint8_t* read_map;
  uint8_t* write_map;
  uint8_t* read_values;
  uint32_t page_list[kShardPages];
  uint32_t page_count;
  uint8_t page_flags[kShardPages];
  uint32_t noted_bytes;
  ShardCapture capture;
  DataShard* buckets[kShardBuckets];
  uint32_t keys_seen[kShardKeysSeen];
  uint32_t keys_seen_count;
  char folder[1024];
  // counters
  uint64_t enters, replays, captures_armed, captures_ok, captures_poisoned, verify_failures;
  uint32_t shards;
  uint64_t bytes_replayed, cycles_credited;
  uint32_t poison_counts[kShardPoisonReasons];
  uint32_t last_key, last_poison_key;
};
extern DataShardRecorder g_shards;

// The recorder's "recording" flag: a capture is armed. The bus reports accesses only while it is
// set, and translated code sends its loads to the slow path meanwhile.
extern uint32_t data_shard_capture_active;

void data_shard_set_enabled(int flag);
// folder = root + "/" + name + "/datashards"; ignored when either is null.
void data_shard_set_folder(const char* root, const char* name);

// Bus reports while recording.
void shard_note_read(uint32_t address, uint32_t n);
void shard_note_write(uint32_t address, uint32_t n);
// The names the bus calls them by.
inline void data_shard_note_read(uint32_t address, uint32_t n) { shard_note_read(address, n); }
inline void data_shard_note_write(uint32_t address, uint32_t n) { shard_note_write(address, n); }

void shard_poison_dma();     // a write made by DMA during a capture
void shard_poison_thread();  // a guest thread switch during a capture
void shard_poison_mmio();

// 1 when the call was replayed (ctx->pc = return address), else 0 (a capture may be armed).
int data_shard_enter(CpuContext* ctx, uint32_t key);
// Completes the capture armed on ctx when the routine returns with the entry's sp and ra.
void data_shard_exit(CpuContext* ctx);
// Clears the maps of the touched pages, the page list, noted_bytes and poisoned.
void data_shard_clear_capture();
// Writes "<folder>/<key>_<crc>.dss"; nothing when the folder is unset or cannot be written.
void data_shard_write_file(const DataShard* shard);
// The shards of one bucket chain with this key (head first), for reports and tests.
const DataShard* data_shard_find(uint32_t key);

// The statistics fragment (no braces); returns the number of characters written.
int data_shard_stats_json(char* buf, size_t size);

// Frees every shard and returns the recorder to power-on (the maps stay allocated).
void data_shard_reset();
