#pragma once
// Game options kept in guest RAM by some titles (a byte or halfword at a fixed address),
// declared in game_options.toml and carried from one run to the next in the small text file
// game.options. The store is one per process, fixed size, no heap; main thread only (the exit
// writer runs at process exit).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct GameOption {
  std::string name;
  uint32_t addr = 0;
  int32_t size = 1;  // bytes, 1 or 2
  uint32_t init_store_pc = 0;
  bool has_range = false;
  int64_t min = 0;
  int64_t max = 0;
};

constexpr int kPersistentOptionSlots = 32;

struct PersistentOptionSlot {
  uint32_t addr;
  uint8_t size;
  char name[32];
  int32_t min;
  int32_t max;
  bool valid;
  uint32_t value;
};

struct PersistentOptionsStore {
  char path[1024];
  int32_t count;
  PersistentOptionSlot slots[kPersistentOptionSlots];
  // Report counters
  int32_t fopen;
  int32_t have_file;
  int32_t matched;
  int32_t rejected;
  int32_t version_rejected;
};
extern PersistentOptionsStore g_persistent_options;

// game_options.toml: [[option]] tables. An empty or missing path gives an empty list; a bad
// file throws.
std::vector<GameOption> read_game_options(const std::string& path);

// Disarms the store, arms up to 32 options and loads their saved values. `mins`/`maxs` may be
// null (full signed 32-bit range).
void arm_persistent_options(const char* path, const uint32_t* addrs, const int32_t* sizes,
                            const char* const* names, const int32_t* mins, const int32_t* maxs, int count);

// The loaded value of the armed option at `addr` (any KUSEG/KSEG view), or `fallback`.
uint32_t get_persistent_option(uint32_t addr, uint32_t fallback);

// Writes every loaded value into guest RAM (little-endian over its size) and returns how many
// were written. The host calls this once the game has initialised its own option bytes, so that
// the saved choices replace the game's defaults.
int apply_persistent_options();

// Guest RAM the writer and apply_persistent_options use; defaults to the bus's main RAM. Only
// main RAM is ever read or written here: options outside it read as 0 and are never applied.
void persistent_options_set_ram(uint8_t* ram, uint32_t size);

// Exit-time writer: reads the current values from guest RAM and publishes the file atomically.
// Does nothing with no armed option, or when every value is 0 and no file was loaded.
void write_persistent_options();

// Compact JSON report (names and path escaped). Returns the full length; output is cut at
// `capacity`.
int persistent_options_json(char* buffer, size_t capacity);
