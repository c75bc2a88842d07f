// Data-shard recorder: captures, verification and replay of memoised guest routine runs, and
// the "PDS1" shard files.
#include "clock/data_shard.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock/sched.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/hash.h"

// Remembers what one run of a guest routine read, wrote and returned, and repeats that result when
// the routine is entered again with the same inputs. data_shard_enter looks for a stored run that
// still holds and replays it, or else arms a capture. While the capture is armed, the access notes
// fill byte maps and the poison calls can spoil it, then data_shard_exit turns the maps into a
// linked shard and writes its file. One capture exists at a time, held in g_shards, and its maps
// must be cleared before the next is armed.
DataShardRecorder g_shards;
// Set only after maps_ready has succeeded, so the note functions may index the maps without a null
// check.
uint32_t data_shard_capture_active;

static constexpr uint32_t kReplayChunk = 2048;

// Only data_shard_enter tests this flag: turning it off while a capture is armed still lets
// data_shard_exit finish that capture and store the shard.
void data_shard_set_enabled(int flag) { g_shards.enabled = flag != 0; }

void data_shard_set_folder(const char* root, const char* name) {
  if (!root || !name) return;
  std::snprintf(g_shards.folder, sizeof g_shards.folder, "%s/%s/datashards", root, name);
}

// ---- poisoning ---------------------------------------------------------------------------------

static void poison(ShardPoisonReason reason) {
  // Only the first reason of a capture is counted. The capture stays armed after poisoning, so the
  // routine's own exit still ends it and clears the maps.
  if (!data_shard_capture_active || g_shards.poisoned) return;
  g_shards.poisoned = 1;
  ++g_shards.captures_poisoned;
  ++g_shards.poison_counts[reason];
  g_shards.last_poison_key = g_shards.capture.key;
}

void shard_poison_dma() { poison(kShardPoisonDma); }
void shard_poison_thread() { poison(kShardPoisonThread); }
void shard_poison_mmio() { poison(kShardPoisonMmio); }

// ---- access notes ----------------------------------------------------------------------------------

// Map offset of a guest address, or -1 when the access poisons (MMIO), -2 when it is ignored
// (BIOS ROM).
static int64_t map_offset(uint32_t address) {
  uint32_t phys = address & 0x1FFFFFFF;
  // The scratchpad has to be tested first, because its addresses also carry the bits that the I/O
  // test below looks for. 0x9F800010 becomes physical 0x1F800010 and then map offset 0x800010.
  if (phys >= kScratchPhys && phys < kScratchPhys + kScratchSize)
    return kShardScratchBase + (phys - kScratchPhys);
  // 0x1F801080 gives -1 and 0xBFC00000 gives -2. ROM contents are the same in every run, so
  // reading them needs no check at replay.
  if (phys & 0x1F800000) return phys <= 0x1FBFFFFF ? -1 : -2;
  // RAM mirrors fold onto one offset: with a 2 MiB mask both 0x80000010 and 0x80200010 give 0x10.
  return phys & g_mem.ram_mask;
}

// Lists each page once, at its first touch, so that clearing and range building visit only the
// pages used rather than the whole map.
static void touch_page(uint32_t offset) {
  uint32_t page = offset >> 12;
  if (g_shards.page_flags[page]) return;
  g_shards.page_flags[page] = 1;
  g_shards.page_list[g_shards.page_count++] = page;
}

static uint8_t map_byte(uint32_t offset) {
  return offset >= kShardScratchBase ? g_mem.scratchpad[offset - kShardScratchBase]
                                     : g_mem.ram[offset];
}

// A byte first read keeps the value it had before the shard's own writes; a byte written first is
// the shard's output only.
template <bool kWrite>
static void note_bytes(uint32_t address, uint32_t n) {
  if (!data_shard_capture_active || g_shards.poisoned) return;
  for (uint32_t i = 0; i < n; ++i) {
    int64_t o = map_offset(address + i);
    if (o == -1) return poison(kShardPoisonMmio);
    // Ends the whole note at the first ROM byte, without poisoning.
    if (o < 0) return;
    uint32_t off = (uint32_t)o;
    // A read after the run's own write is not an input, and a repeated access adds nothing. A
    // write after a read does pass: the byte is then both input and output, and counts twice
    // towards the budget.
    if (g_shards.write_map[off] || (!kWrite && g_shards.read_map[off])) continue;
    if (kWrite) {
      g_shards.write_map[off] = 1;
    } else {
      g_shards.read_map[off] = 1;
      // No write of this run has been noted for the byte yet, so memory still holds the value from
      // before the routine.
      g_shards.read_values[off] = map_byte(off);
    }
    touch_page(off);
    if (++g_shards.noted_bytes > kShardByteBudget) return poison(kShardPoisonBudget);
  }
}

void shard_note_read(uint32_t address, uint32_t n) { note_bytes<false>(address, n); }
void shard_note_write(uint32_t address, uint32_t n) { note_bytes<true>(address, n); }

void data_shard_clear_capture() {
  for (uint32_t i = 0; i < g_shards.page_count; ++i) {
    uint32_t page = g_shards.page_list[i];
    uint32_t start = page << 12;
    // The last page is partial: page 0x800 starts at 0x800000 and the map ends at 0x800400, so
    // only 0x400 bytes are cleared.
    uint32_t len = start + 0x1000 <= kShardMapSize ? 0x1000 : kShardMapSize - start;
    if (g_shards.read_map) {
      std::memset(g_shards.read_map + start, 0, len);
      std::memset(g_shards.write_map + start, 0, len);
      std::memset(g_shards.read_values + start, 0, len);
    }
    g_shards.page_flags[page] = 0;
  }
  g_shards.page_count = 0;
  g_shards.noted_bytes = 0;
  g_shards.poisoned = 0;
}

// ---- shards ----------------------------------------------------------------------------------------

static uint32_t bucket_of(uint32_t key) { return (key >> 2) & (kShardBuckets - 1); }

// Compares bytes rather than the CRC. read_data holds the ranges back to back, so the pointer
// advances by each length. A shard without read ranges matches on key and arguments alone.
static bool ranges_match(const DataShard* s) {
  const uint8_t* data = s->read_data;
  for (uint32_t i = 0; i < s->read_range_count; ++i) {
    const ShardRange& r = s->read_ranges[i];
    const uint8_t* mem = r.offset >= kShardScratchBase
                             ? g_mem.scratchpad + (r.offset - kShardScratchBase)
                             : g_mem.ram + r.offset;
    if (std::memcmp(mem, data, r.length) != 0) return false;
    data += r.length;
  }
  return true;
}

// Exit registers: r1-r15, r24, r25, HI, LO.
static void save_exit_regs(const CpuContext* ctx, uint32_t* out) {
  for (int i = 1; i <= 15; ++i) out[i - 1] = ctx->gpr[i];
  out[15] = ctx->gpr[24];
  out[16] = ctx->gpr[25];
  out[17] = ctx->hi;
  out[18] = ctx->lo;
}

static void restore_exit_regs(CpuContext* ctx, const uint32_t* in) {
  for (int i = 1; i <= 15; ++i) ctx->gpr[i] = in[i - 1];
  ctx->gpr[24] = in[15];
  ctx->gpr[25] = in[16];
  ctx->hi = in[17];
  ctx->lo = in[18];
}

// Runs only while no capture is armed, as data_shard_enter returns earlier otherwise. Registers
// outside the exit set, such as r16-r23 and the stack pointer, keep the values they have at entry.
static void replay(CpuContext* ctx, DataShard* s) {
  ++g_shards.replays;
  ++s->replay_count;
  const uint8_t* data = s->write_data;
  for (uint32_t i = 0; i < s->write_range_count; ++i) {
    const ShardRange& r = s->write_ranges[i];
    bool scratch = r.offset >= kShardScratchBase;
    uint32_t base = scratch ? kScratchPhys + (r.offset - kShardScratchBase) : 0x80000000u + r.offset;
    for (uint32_t j = 0; j < r.length; ++j) ctx->write8(base + j, data[j]);
    // The written bytes may be guest code, so the range is marked for checking before it runs
    // again.
    if (!scratch) ram_mark_dirty(base, r.length);
    data += r.length;
    g_shards.bytes_replayed += r.length;
  }
  restore_exit_regs(ctx, s->exit_regs);
  // Taken before the safe points, so the final pc is the return address as it was at entry,
  // whatever they do to the context.
  const uint32_t ra = ctx->gpr[31];
  uint64_t left = s->cycles;
  // Charges the recorded time in pieces with a safe point after each, instead of one long jump:
  // 5,000 cycles go as 2,048, 2,048 and 904.
  while (left) {
    uint32_t chunk = left < kReplayChunk ? (uint32_t)left : kReplayChunk;
    sched_add_cycles(chunk);
    g_shards.cycles_credited += chunk;
    left -= chunk;
    sched_safe_point_at(ctx, ra);
  }
  ctx->pc = ra;
}

// The three maps are published together or not at all, which is why testing read_map alone is
// enough. They must start zeroed, since later clearing covers only touched pages.
static bool maps_ready() {
  if (g_shards.read_map) return true;
  uint8_t* r = (uint8_t*)std::calloc(kShardMapSize, 1);
  uint8_t* w = (uint8_t*)std::calloc(kShardMapSize, 1);
  uint8_t* v = (uint8_t*)std::calloc(kShardMapSize, 1);
  if (!r || !w || !v) {
    std::free(r);
    std::free(w);
    std::free(v);
    return false;
  }
  g_shards.read_map = r;
  g_shards.write_map = w;
  g_shards.read_values = v;
  return true;
}

int data_shard_enter(CpuContext* ctx, uint32_t key) {
  if (!g_shards.enabled || !ctx) return 0;
  ++g_shards.enters;
  g_shards.last_key = key;
  if (data_shard_capture_active) {
    // Another routine called inside the captured one simply runs as part of it. The same key
    // again, or a different context, poisons the capture.
    if (ctx == g_shards.capture.ctx && key != g_shards.capture.key) return 0;
    poison(kShardPoisonStale);
    return 0;
  }
  bool seen = false;
  for (uint32_t i = 0; i < g_shards.keys_seen_count && !seen; ++i) seen = g_shards.keys_seen[i] == key;
  // Once the table holds 256 keys, new ones are no longer listed; replay and capture go on for
  // them as usual.
  if (!seen && g_shards.keys_seen_count < kShardKeysSeen)
    g_shards.keys_seen[g_shards.keys_seen_count++] = key;

  const uint32_t* a = &ctx->gpr[4];
  for (DataShard* s = g_shards.buckets[bucket_of(key)]; s; s = s->next) {
    if (s->key != key || std::memcmp(s->args, a, sizeof s->args) != 0) continue;
    if (!ranges_match(s)) {
      ++g_shards.verify_failures;
      // The search goes on, since several shards may share key and arguments but differ in the
      // memory they read. One entry can therefore count several verify failures.
      continue;
    }
    replay(ctx, s);
    return 1;
  }

  if (!maps_ready()) return 0;
  data_shard_clear_capture();
  ShardCapture& c = g_shards.capture;
  c.ctx = ctx;
  c.key = key;
  std::memcpy(c.args, a, sizeof c.args);
  // The stack pointer and return address identify the matching exit, so returns of nested calls do
  // not end the capture.
  c.sp = ctx->gpr[29];
  c.ra = ctx->gpr[31];
  c.start_cycle = sched_now();
  ++g_shards.captures_armed;
  data_shard_capture_active = 1;
  return 0;
}

// Coalesces the marked bytes of map over the touched pages (in address order) into ranges and
// their data: from values (first-read values) or, when values is null, current memory.
static void build_ranges(const uint8_t* map, const uint8_t* values, const uint32_t* pages,
                         uint32_t page_count, ShardRange** ranges_out, uint32_t* range_count,
                         uint8_t** data_out, uint32_t* data_length) {
  // Two identical walks: the first sizes the arrays, the second fills them. Marks at 0x10-0x13 and
  // 0x20 give two ranges, {0x10, 4} and {0x20, 1}, and five data bytes.
  uint32_t nr = 0, nd = 0;
  // First pass: count.
  for (int pass = 0; pass < 2; ++pass) {
    uint32_t r = 0, d = 0;
    // Kept across pages, so a run from 0xFFF to 0x1000 stays one range. This relies on the pages
    // being in ascending order.
    int64_t last_end = -1;
    for (uint32_t p = 0; p < page_count; ++p) {
      uint32_t start = pages[p] << 12;
      uint32_t end = start + 0x1000 < kShardMapSize ? start + 0x1000 : kShardMapSize;
      for (uint32_t o = start; o < end; ++o) {
        if (!map[o]) continue;
        if (last_end != (int64_t)o) {
          if (pass) (*ranges_out)[r] = ShardRange{o, 0};
          ++r;
        }
        if (pass) {
          ++(*ranges_out)[r - 1].length;
          (*data_out)[d] = values ? values[o] : map_byte(o);
        }
        ++d;
        last_end = o + 1;
      }
    }
    if (pass == 0) {
      nr = r;
      nd = d;
      *ranges_out = (ShardRange*)std::malloc((nr ? nr : 1) * sizeof(ShardRange));
      *data_out = (uint8_t*)std::malloc(nd ? nd : 1);
    }
  }
  *range_count = nr;
  *data_length = nd;
}

static int cmp_u32(const void* a, const void* b) {
  uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
  return x < y ? -1 : x > y;
}

void data_shard_exit(CpuContext* ctx) {
  const ShardCapture& c = g_shards.capture;
  // A return that does not match leaves the capture armed.
  if (!data_shard_capture_active || ctx != c.ctx || ctx->gpr[29] != c.sp || ctx->gpr[31] != c.ra)
    return;
  data_shard_capture_active = 0;
  if (!g_shards.poisoned) {
    DataShard* s = (DataShard*)std::calloc(1, sizeof(DataShard));
    if (s) {
      uint32_t pages[kShardPages];
      std::memcpy(pages, g_shards.page_list, g_shards.page_count * sizeof(uint32_t));
      // page_list is in order of first touch, while build_ranges needs address order.
      std::qsort(pages, g_shards.page_count, sizeof(uint32_t), cmp_u32);
      s->key = c.key;
      std::memcpy(s->args, c.args, sizeof s->args);
      build_ranges(g_shards.read_map, g_shards.read_values, pages, g_shards.page_count,
                   &s->read_ranges, &s->read_range_count, &s->read_data, &s->read_data_length);
      // Without stored values the data comes from memory as it is now, so only the final value of
      // each written byte is kept.
      build_ranges(g_shards.write_map, nullptr, pages, g_shards.page_count, &s->write_ranges,
                   &s->write_range_count, &s->write_data, &s->write_data_length);
      if (!s->read_ranges || !s->read_data || !s->write_ranges || !s->write_data) {
        std::free(s->read_ranges);
        std::free(s->read_data);
        std::free(s->write_ranges);
        std::free(s->write_data);
        std::free(s);
      } else {
        s->read_crc = crc32_buffer(s->read_data, s->read_data_length);
        save_exit_regs(ctx, s->exit_regs);
        // Includes everything charged between entry and exit, nested calls too.
        s->cycles = sched_now() - c.start_cycle;
        uint32_t b = bucket_of(s->key);
        s->next = g_shards.buckets[b];
        g_shards.buckets[b] = s;
        ++g_shards.shards;
        ++g_shards.captures_ok;
        data_shard_write_file(s);
      }
    }
  }
  // Also reached by poisoned captures and failed allocations, so the next capture starts with
  // empty maps.
  data_shard_clear_capture();
}

// Ignores the arguments. New shards are linked at the head, so the newest one with this key is
// returned.
const DataShard* data_shard_find(uint32_t key) {
  for (const DataShard* s = g_shards.buckets[bucket_of(key)]; s; s = s->next)
    if (s->key == key) return s;
  return nullptr;
}

// ---- shard file ----------------------------------------------------------------------------------------

void data_shard_write_file(const DataShard* s) {
  if (!s || g_shards.folder[0] == 0) return;
  char path[1100];
  std::snprintf(path, sizeof path, "%s/%08X_%08X.dss", g_shards.folder, s->key, s->read_crc);
  FILE* f = std::fopen(path, "wb");
  if (!f) return;
  // Fields are written one at a time in host byte order, without structure padding. The counts and
  // lengths come before the arrays they size.
  std::fwrite("PDS1", 1, 4, f);
  std::fwrite(&s->key, 4, 1, f);
  std::fwrite(&s->cycles, 8, 1, f);
  std::fwrite(&s->read_range_count, 4, 1, f);
  std::fwrite(&s->write_range_count, 4, 1, f);
  std::fwrite(&s->read_data_length, 4, 1, f);
  std::fwrite(&s->write_data_length, 4, 1, f);
  std::fwrite(s->args, 4, 4, f);
  std::fwrite(s->exit_regs, 4, kShardExitRegs, f);
  std::fwrite(s->read_ranges, sizeof(ShardRange), s->read_range_count, f);
  std::fwrite(s->read_data, 1, s->read_data_length, f);
  std::fwrite(s->write_ranges, sizeof(ShardRange), s->write_range_count, f);
  std::fwrite(s->write_data, 1, s->write_data_length, f);
  std::fclose(f);
}

// ---- statistics and reset ------------------------------------------------------------------------------

int data_shard_stats_json(char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  const DataShardRecorder& g = g_shards;
  int n = std::snprintf(
      buf, size,
      "\"enabled\":%d,\"enters\":%llu,\"replays\":%llu,\"captures_armed\":%llu,"
      "\"captures_ok\":%llu,\"captures_poisoned\":%llu,\"verify_fail\":%llu,\"shards\":%u,"
      "\"bytes_replayed\":%llu,\"cyc_credited\":%llu,\"recording\":%d,\"last_key\":\"0x%08X\","
      "\"last_poison_key\":\"0x%08X\",\"poison_mmio\":%u,\"poison_dma\":%u,\"poison_thread\":%u,"
      "\"poison_budget\":%u,\"poison_stale\":%u",
      (int)g.enabled, (unsigned long long)g.enters, (unsigned long long)g.replays,
      (unsigned long long)g.captures_armed, (unsigned long long)g.captures_ok,
      (unsigned long long)g.captures_poisoned, (unsigned long long)g.verify_failures, g.shards,
      (unsigned long long)g.bytes_replayed, (unsigned long long)g.cycles_credited,
      (int)data_shard_capture_active, g.last_key, g.last_poison_key,
      g.poison_counts[kShardPoisonMmio], g.poison_counts[kShardPoisonDma],
      g.poison_counts[kShardPoisonThread], g.poison_counts[kShardPoisonBudget],
      g.poison_counts[kShardPoisonStale]);
  if (n < 0) return 0;
  // snprintf returns the length the full text would need; when it was cut, the characters actually
  // stored are size - 1.
  return (size_t)n < size ? n : (int)size - 1;
}

void data_shard_reset() {
  // Must come before the memset below, which wipes the page list: the maps are kept, and marks
  // left in them would leak into the next capture.
  data_shard_clear_capture();
  data_shard_capture_active = 0;
  for (DataShard*& head : g_shards.buckets) {
    while (head) {
      DataShard* next = head->next;
      std::free(head->read_ranges);
      std::free(head->read_data);
      std::free(head->write_ranges);
      std::free(head->write_data);
      std::free(head);
      head = next;
    }
  }
  uint8_t* r = g_shards.read_map;
  uint8_t* w = g_shards.write_map;
  uint8_t* v = g_shards.read_values;
  // Also clears the enabled flag and the folder, so both have to be set again before recording
  // resumes.
  std::memset(&g_shards, 0, sizeof g_shards);
  g_shards.read_map = r;
  g_shards.write_map = w;
  g_shards.read_values = v;
}
