#pragma once
// The CPU's write queue as a RAM load meets it. A store to main RAM goes into the queue in its
// issue cycle and the queue writes it to RAM in the kRamWriteCycles cycles after that (the
// waitstates of a DRAM access). A load of a word the queue still holds is made only once the
// queue has written it: the load waits out what is left of those cycles before its own access.
// Only the last RAM store is kept: a load of an older store's word, or of any other word, does
// not wait, and the queue's own wait when it is full is not counted.
//
// The interpreter's step and its decoded blocks, and the shard generator's runs, charge this
// alike: a store records its word and the clock after its charge; a load whose word is the
// recorded one, after its slot's cycle, waits until the recorded clock plus kRamWriteCycles.
//
// IMPORTANT: main thread only.
#include <cstdint>

constexpr uint32_t kRamWriteCycles = 6;
// An offset no store records (a RAM offset is far below it).
constexpr uint32_t kNoQueuedWord = 0xFFFFFFFFu;

struct WriteQueue {
  uint32_t off;     // the RAM offset the last RAM store wrote at
  uint64_t stored;  // the clock after that store's charge
};
extern WriteQueue g_write_queue;

// A store to main RAM at RAM offset off, charged up to the clock now.
[[gnu::always_inline]] inline void write_queue_put(uint32_t off, uint64_t now) {
  g_write_queue.off = off;
  g_write_queue.stored = now;
}

// Whether a store to addr reaches main RAM through the queue.
[[gnu::always_inline]] inline bool write_queue_ram(uint32_t addr) {
  return addr < 0xC0000000u && (addr & 0x1F800000u) == 0;
}

// Whether the last RAM store wrote into the word at RAM offset off.
[[gnu::always_inline]] inline bool write_queue_word(uint32_t off) { return (off ^ g_write_queue.off) < 4; }

// The cycles a RAM load of the word at RAM offset off waits, its slot's cycle charged up to the
// clock now (0 for another word, or once the queue has written it). The wait never exceeds
// kRamWriteCycles, whatever the clock did since the store (a reset or a state load).
[[gnu::always_inline]] inline uint32_t write_queue_wait(uint32_t off, uint64_t now) {
  const uint64_t w = g_write_queue.stored + kRamWriteCycles - now;
  return write_queue_word(off) && w - 1 < kRamWriteCycles ? (uint32_t)w : 0;
}

// Forgets the queued word (a clock reset or rebase).
inline void write_queue_clear() { g_write_queue = WriteQueue{kNoQueuedWord, 0}; }
