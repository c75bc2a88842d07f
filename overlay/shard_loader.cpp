// Shard loading: the entry table, its hash and page lists, the loaded-library and bundle
// tables, and the resident and lazy loads.
#include "overlay/shard_loader.h"

#include "debug/host_timing.h"

#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/bus.h"
#include "core/fatal.h"
#include "core/hash.h"
#include "core/postmortem.h"
#include "overlay/host_table.h"
#include "overlay/native_exec.h"
#include "overlay/overlay_freeze.h"
#include "overlay/overlay_hooks.h"
#include "overlay/shard_access.h"

namespace {

// Opens shard libraries and registers their functions as native entries that can be found by guest
// address or by page. A load goes from load_shard_library through the manifest, room and export
// checks of load_library_now to register_entries, which compares the guest code of each function
// with RAM. Loads are started here by preload_resident_shards and by lazy_load_region_library,
// which picks a library from the candidate rows of the scan. The state is kept in g_loader, where
// entries are linked by index and name their library by ordinal. Sidecar files carry the entries
// that crashed or diverged over to later runs.
constexpr uint32_t kHashSlots = 65536;
constexpr uint32_t kEntryPageNodeCap = 262144;

// Recorded once a library with a pair word has had all its functions registered;
// find_duplicate_bundle compares later libraries with these copies, so the same code is not
// registered twice.
struct Bundle {
  uint64_t pair_id;
  std::vector<ShardFunctionRecord> functions;
  uint32_t flavour;
  uint32_t count;
  int provenance;
};

// Entries are appended and not removed one by one, so the indexes held by hash slots, chains and
// page lists stay valid until shard_loader_reset replaces the whole state.
struct LoaderState {
  std::vector<LoadedNativeEntry> entries;
  struct Slot {
    uint32_t address = 0;
    int32_t first = -1;
  };
  std::vector<Slot> hash = std::vector<Slot>(kHashSlots);
  PageItemLists pages;  // entries per page
  bool page_overflow = false;
  std::vector<std::string> libraries;  // loaded or duplicate paths
  uint32_t library_count = 0;          // libraries loaded with entries
  std::vector<void*> flush;            // per ordinal
  std::vector<std::string> paths;      // per ordinal: the library's path
  std::vector<uint64_t> pairs;         // per ordinal: its manifest's pair word (0 none)
  std::vector<uintptr_t> code_lo, code_hi;  // per ordinal: its executable mapping (the crash handler's)
  std::vector<std::string> side_paths;      // per ordinal: its ".crashed" sidecar
  std::vector<Bundle> bundles;
  uint64_t dropped = 0, duplicates = 0;
  bool shortfall = false;
  int valid = 0;
  uint32_t occupancy = 0;  // XOR of the marks of the entries in the valid state
  uint32_t generation = 0;
  std::vector<uint32_t> regions;
  uint64_t load_stamp = 0;
};
LoaderState g_loader;

// The entries named by a sidecar of a library (".diverged", ".crashed"): each a manifest function
// of this library whose address and guest code CRC-32 a line names. A record holds for as long as
// the guest code it was made from: a rebuild of the same code in that file keeps it (the
// generator's output for the same code is the same), and a new generator writes another cache
// folder.
struct SideRecord {
  uint32_t address, crc;
};

std::vector<SideRecord> read_side_records(const std::string& lib, const char* ending, uint64_t pair) {
  std::vector<SideRecord> out;
  const std::string path = shard_side_path(lib, ending);
  if (path.empty()) return out;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  // One read of up to 16383 bytes; the spare byte holds the terminator that strchr and sscanf
  // need. Text beyond that size, or after 256 records, is not looked at.
  char text[16384];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return out;
  text[n] = 0;
  const bool crashed = std::strcmp(ending, ".crashed") == 0;
  for (char* line = text; line && *line && out.size() < 256;) {
    char* end = std::strchr(line, '\n');
    if (end) *end = 0;
    unsigned long long p = 0;
    unsigned a = 0, crc = 0;
    // Catches a character left over after a complete record: the conversion count then goes up by
    // one, and the line fits none of the counts accepted below.
    char tail = 0;
    if (crashed) {
      // "F <entry address, 8 hex> <guest code CRC-32, 8 hex>"
      if (std::sscanf(line, "F %8x %8x%c", &a, &crc, &tail) == 2) out.push_back({a, crc});
    } else {
      // "D <pair word, 16 hex> <entry address, 8 hex> <guest code CRC-32, 8 hex>"; a line without
      // the CRC (written by earlier versions) holds for the build of that pair word only.
      const int got = std::sscanf(line, "D %16llx %8x %8x%c", &p, &a, &crc, &tail);
      // A line with a CRC is taken whatever pair word it names, because side_record_names later
      // compares the code's CRC.
      if (got == 3) out.push_back({a, crc});
      else if (got == 2 && p == pair) out.push_back({a, 0});
    }
    line = end ? end + 1 : nullptr;
  }
  return out;
}

// Whether a record names the manifest function (a record without a CRC names its address only).
bool side_record_names(const std::vector<SideRecord>& records, const ShardFunctionRecord& f, bool address_only) {
  // With address_only set, a record of CRC 0 matches on the address alone, which is how .diverged
  // lines without a CRC take effect. The .crashed lookups pass false, so address and CRC must both
  // agree.
  for (const SideRecord& r : records)
    if (r.address == f.address && (r.crc == f.crc32 || (address_only && r.crc == 0))) return true;
  return false;
}

// The ".crashed" sidecar: one line for each crash of the program in the library's native code,
// naming the entry that was running. That entry (for that code) stays interpreted; the others
// of the library run natively. The number of manifest functions it names.
uint32_t crashed_entries_of(const std::string& lib, const ShardManifest& m, std::vector<uint32_t>* addresses) {
  const std::vector<SideRecord> records = read_side_records(lib, ".crashed", 0);
  uint32_t n = 0;
  for (const ShardFunctionRecord& f : m.functions) {
    if (!side_record_names(records, f, false)) continue;
    ++n;
    if (addresses) addresses->push_back(f.address);
  }
  return n;
}

uint32_t hash_start(uint32_t address) { return (address * 0x9E3779B1u) & 0xFFFF; }

LoaderState::Slot* hash_slot(uint32_t address, bool create) {
  uint32_t i = hash_start(address);
  // Linear probing that wraps at the end of the table. Slots are not freed one by one, so the
  // first free slot proves the address absent; a full table without it gives null.
  for (uint32_t n = 0; n < kHashSlots; ++n, i = (i + 1) & (kHashSlots - 1)) {
    LoaderState::Slot& s = g_loader.hash[i];
    if (s.address == address) return &s;
    if (s.address == 0) {
      if (!create) return nullptr;
      s.address = address;
      return &s;
    }
  }
  return nullptr;
}

// Keeps a chain sorted by flavour, highest first, and newest first within a flavour, so a walk
// meets the preferred entry first. The entry must already be stored, because chain is written in
// g_loader.entries.
void link_entry(int32_t index) {
  LoadedNativeEntry& e = g_loader.entries[size_t(index)];
  LoaderState::Slot* s = hash_slot(e.guest_address, true);
  if (!s) return;  // full: reachable only by range
  if (s->first < 0) {
    s->first = index;
    return;
  }
  LoadedNativeEntry& head = g_loader.entries[size_t(s->first)];
  if (e.flavour >= head.flavour) {
    e.chain = s->first;
    s->first = index;
    return;
  }
  int32_t after = s->first;
  // Stops in front of the first entry of equal or lower flavour: adding a flavour 1 to the chain
  // 2, 2, 1 gives 2, 2, new 1, old 1.
  for (;;) {
    const int32_t next = g_loader.entries[size_t(after)].chain;
    if (next < 0 || g_loader.entries[size_t(next)].flavour <= e.flavour) break;
    after = next;
  }
  e.chain = g_loader.entries[size_t(after)].chain;
  g_loader.entries[size_t(after)].chain = index;
}

// Once the node cap is hit, page_overflow stays set and no further ranges are listed;
// loaded_entry_pages_overflowed tells callers that the lists are incomplete.
void add_to_pages(int32_t index) {
  const LoadedNativeEntry& e = g_loader.entries[size_t(index)];
  for (uint32_t r = 0; r < e.range_count && !g_loader.page_overflow; ++r)
    if (!g_loader.pages.add_range(e.range_start[r], e.range_length[r], index, kEntryPageNodeCap))
      g_loader.page_overflow = true;
}

// Compares whole path components, ignoring case. gcc returns at once, while tcc is only remembered
// in case gcc follows; the numbers are the ones scan_shard_cache passes. load_library_now relies
// on it for a library the index does not know.
uint8_t path_flavour(const std::string& path) {
  bool tcc = false;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(pos, end - pos);
    if (strcasecmp(part.c_str(), "gcc") == 0) return 2;
    if (strcasecmp(part.c_str(), "tcc") == 0) tcc = true;
    pos = end + 1;
  }
  return tcc ? 1 : 0;
}

bool same_functions(const ShardFunctionRecord* a, const ShardFunctionRecord* b, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (a[i].address != b[i].address || a[i].crc32 != b[i].crc32 || a[i].present != b[i].present ||
        a[i].range_count != b[i].range_count)
      return false;
    for (uint32_t r = 0; r < a[i].range_count && r < 16; ++r)
      if ((a[i].range_start[r] & 0x1FFFFFFF) != (b[i].range_start[r] & 0x1FFFFFFF) ||
          a[i].range_length[r] != b[i].range_length[r])
        return false;
  }
  return true;
}

// Callers store this sum beside a CRC verdict and keep the verdict for as long as the sum stays
// the same.
uint32_t page_sum_of(const uint32_t* starts, const uint32_t* lengths, uint32_t count) {
  uint32_t sum = 0;
  for (uint32_t r = 0; r < count; ++r) sum += ram_page_counter_sum(starts[r] & 0x1FFFFFFF, lengths[r]);
  return sum;
}

// Maps an export refusal of the checked open to the loader's own messages.
void refuse_unopened(const char* path, const char* reason, const char* manifest) {
  (void)manifest;
  // Reasons are matched as text, so these strings must equal the ones shard_open_checked writes.
  // In the func_ case, reason + 16 skips "does not export " and leaves the symbol name.
  if (std::strcmp(reason, "does not export overlay_abi") == 0)
    set_overlay_refusal("ABI/flavor mismatch in %s: dll=0x%X runtime=0x%X — rejecting without pathname deletion",
                             path, 0u, kShardRuntimeAbi);
  else if (std::strcmp(reason, "does not export overlay_init") == 0)
    set_overlay_refusal("no overlay_init in %s", path);
  else if (std::strcmp(reason, "does not export overlay_flush_cycles") == 0)
    set_overlay_refusal("no ABI-v11 cycle flush export in %s", path);
  else if (std::strncmp(reason, "does not export func_", 21) == 0)
    set_overlay_refusal("manifest/export mismatch in %s: missing %s -- rejecting whole DLL", path, reason + 16);
  else
    set_overlay_refusal("refusing %s before opening it: %s", path, reason);
}

}  // namespace

// One CRC-32 runs through the ranges in the given order, so reordering them changes the result.
// Returns false with crc untouched when a range reaches past the RAM size; testing n > ram - s
// avoids a sum that could wrap.
bool ranges_crc_in_ram(const uint32_t* starts, const uint32_t* lengths, uint32_t count, uint32_t* crc) {
  const uint32_t ram = bus_ram_size();
  uint32_t c = 0xFFFFFFFFu;
  for (uint32_t r = 0; r < count; ++r) {
    const uint32_t s = starts[r] & 0x1FFFFFFF, n = lengths[r];
    if (s >= ram || n > ram - s) return false;
    c = crc32_update(c, g_mem.ram + s, n);
  }
  *crc = ~c;
  return true;
}

bool validate_candidate_row(ManifestCandidate& row) {
  const uint32_t sum = page_sum_of(row.fn.range_start, row.fn.range_length, row.fn.range_count);
  // The verdict, good or bad, is reused while the page sum is unchanged, so repeated lookups cost
  // no CRC. The test for 255 forces the first check, because page_sum starts at 0 and could equal
  // a real sum.
  if (row.validity != 255 && row.page_sum == sum) return row.validity == 0;
  uint32_t crc = 0;
  const bool ok = check_function_record(row.fn) &&
                  ranges_crc_in_ram(row.fn.range_start, row.fn.range_length, row.fn.range_count, &crc) &&
                  crc == row.fn.crc32;
  row.page_sum = sum;
  row.validity = ok ? 0 : 1;
  return ok;
}

// Returns the bundle's index or -1. A malformed provenance matches nothing, and an equal pair word
// is not enough: flavour, provenance, count and the function records have to agree too.
int find_duplicate_bundle(uint32_t flavour, int provenance, uint64_t pair_id, const ShardFunctionRecord* functions,
                          uint32_t count) {
  if (provenance < 0) return -1;
  for (size_t i = 0; i < g_loader.bundles.size(); ++i) {
    const Bundle& b = g_loader.bundles[i];
    if (b.flavour == flavour && b.provenance == provenance && b.pair_id == pair_id && b.count == count &&
        same_functions(b.functions.data(), functions, count))
      return int(i);
  }
  return -1;
}

bool shard_already_loaded(ShardIndexEntry& entry) {
  // The answer is cached with the length of the library list; a load that appends a path changes
  // the length and forces a new search.
  if (entry.loaded_check_count == int32_t(g_loader.libraries.size())) return entry.loaded_check_answer != 0;
  bool found = false;
  for (const std::string& p : g_loader.libraries)
    if (p == entry.path) found = true;
  entry.loaded_check_count = int32_t(g_loader.libraries.size());
  entry.loaded_check_answer = found ? 1 : 0;
  return found;
}

namespace {

// The crash handler's view of the loaded libraries: which executable mapping holds a faulting PC,
// which entry's native code lies at or below it, and where its sidecar is.
struct CodeSearch {
  uintptr_t probe, lo, hi;
};
int find_code_mapping(dl_phdr_info* info, size_t, void* data) {
  CodeSearch* s = static_cast<CodeSearch*>(data);
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  bool holds = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    // Data segments are passed over. lo and hi span all executable segments of the object, while
    // holds asks whether one of them really contains the probe.
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    const uintptr_t a = info->dlpi_addr + ph.p_vaddr, b = a + ph.p_memsz;
    lo = std::min(lo, a);
    hi = std::max(hi, b);
    holds = holds || (s->probe >= a && s->probe < b);
  }
  if (!holds) return 0;
  s->lo = lo;
  s->hi = hi;
  // A nonzero result makes dl_iterate_phdr stop at this object.
  return 1;
}

// Finds the library's mapping through the address of one of its symbols. If none is found, lo and
// hi stay 0 and the range test in shard_fault_hook fails for every PC. The sidecar path is built
// here, so the hook need not build it during a crash.
void note_library_code(uint32_t ordinal, void* symbol, const std::string& lib) {
  if (g_loader.code_lo.size() <= ordinal) {
    g_loader.code_lo.resize(ordinal + 1, 0);
    g_loader.code_hi.resize(ordinal + 1, 0);
    g_loader.side_paths.resize(ordinal + 1);
  }
  CodeSearch s{reinterpret_cast<uintptr_t>(symbol), 0, 0};
  dl_iterate_phdr(find_code_mapping, &s);
  g_loader.code_lo[ordinal] = s.lo;
  g_loader.code_hi[ordinal] = s.hi;
  g_loader.side_paths[ordinal] = shard_side_path(lib, ".crashed");
  set_native_fault_hook(shard_fault_hook);
}

}  // namespace

bool shard_fault_hook(uintptr_t pc, const char* signal_name, char* line, size_t cap) {
  // library_count rises at the end of a load, so one more ordinal is examined to cover a library
  // whose entries are still being registered; the size of code_lo keeps that in range.
  const uint32_t libraries = std::min<uint32_t>(g_loader.library_count + 1, uint32_t(g_loader.code_lo.size()));
  int32_t running[64];
  const int depth = native_running_entries(running, 64);
  for (uint32_t ordinal = 0; ordinal < libraries; ++ordinal) {
    if (pc < g_loader.code_lo[ordinal] || pc >= g_loader.code_hi[ordinal]) continue;
    // The innermost running native call of this library: its code was running (a call it made
    // into another entry pushed that one). Exported code does not tell: an entry's body may be
    // shared with others and placed anywhere in the library.
    uint32_t entry = 0, crc = 0;
    bool found = false;
    for (int d = 0; d < depth && !found; ++d) {
      if (running[d] < 0 || uint32_t(running[d]) >= g_loader.entries.size()) continue;
      const LoadedNativeEntry& e = g_loader.entries[size_t(running[d])];
      if (e.library != ordinal) continue;
      // Segment and physical address together give back the address as the manifest writes it,
      // which is what side_record_names compares on the next load.
      entry = e.segment | e.guest_address;
      crc = e.checksum;
      found = true;
    }
    // No call of it running (its code reached another way): the entry whose native code starts
    // nearest below the PC, else its first entry.
    uintptr_t best = 0;
    // best keeps the highest start not above the PC: with entries at 0x1000 and 0x1400 and a PC of
    // 0x1480, the second is chosen.
    for (const LoadedNativeEntry& e : g_loader.entries) {
      const uintptr_t f = reinterpret_cast<uintptr_t>(e.fn);
      if (!found && e.library == ordinal && f <= pc && f >= best) {
        best = f;
        entry = e.segment | e.guest_address;
        crc = e.checksum;
      }
    }
    for (const LoadedNativeEntry& e : g_loader.entries) {
      if (found || best || e.library != ordinal) continue;
      best = reinterpret_cast<uintptr_t>(e.fn);
      entry = e.segment | e.guest_address;
      crc = e.checksum;
    }
    const std::string& side = g_loader.side_paths[ordinal];
    bool recorded = false;
    if (!side.empty()) {
      char rec[48];
      PmText r{rec, sizeof rec, 0};
      pm_str(&r, "F ");
      pm_hex(&r, entry, 8);
      pm_str(&r, " ");
      pm_hex(&r, crc, 8);
      pm_str(&r, "\n");
      const int fd = open(side.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) {
        // A partial write counts as not recorded, and the end of the message then says that the
        // entry could not be set aside.
        recorded = write(fd, rec, r.len) == ssize_t(r.len);
        close(fd);
      }
    }
    PmText t{line, cap - 1, 0};
    pm_str(&t, "native code: ");
    pm_str(&t, signal_name);
    pm_str(&t, " in shard ");
    pm_str(&t, g_loader.paths[ordinal].c_str());
    pm_str(&t, " at entry ");
    pm_hex8(&t, entry);
    pm_str(&t, recorded ? ": that entry is set aside and its code runs interpreted from the next start"
                        : ": its cache folder is not writable, so it could not be set aside");
    line[t.len] = 0;
    return true;
  }
  return false;
}

namespace {
using ShardInitFn = void (*)(const HostCallbackTable*);

// Room in the candidate table for a library the cache index knows (its entry idx): a library
// whose candidates no longer fit is suppressed (false).
bool index_room(int idx, const std::string& lib, const ShardManifest& m, uint8_t flavour) {
  ShardCacheState& cache = shard_cache();
  const uint32_t count = uint32_t(m.functions.size());
  const uint32_t free_entries = kNativeEntryCap - uint32_t(g_loader.entries.size());
  ShardIndexEntry& e = cache.index[size_t(idx)];
  // A duplicate of a known bundle takes no entry slots, so it passes even when the table is full.
  const bool known_bundle =
      m.has_pair && find_duplicate_bundle(flavour, m.provenance, m.pair_id, m.functions.data(), count) >= 0;
  if (e.suppressed) return false;
  if (!known_bundle) {
    const bool full = free_entries == 0;
    // With slots left, the demand is the manifest's function count: 120 functions against 100 free
    // slots suppress the library and add 120 to dropped. With none left, it is the number
    // registered at the scan, or the manifest count if that is 0.
    const uint32_t demand = full ? (e.registered > 0 ? uint32_t(e.registered) : (count > 0 ? count : 1)) : count;
    if (full || demand > free_entries) {
      e.suppressed = 1;
      g_loader.dropped += demand;
      if (full) g_loader.shortfall = true;
      set_overlay_refusal(
          "*** CANDIDATE TABLE SHORTFALL (%d): suppressing %s (%d manifest candidates, %d slots remain); native "
          "coverage is falling back to the interpreter",
          int(kNativeEntryCap), lib.c_str(), int(demand), int(free_entries));
      return false;
    }
  }
  return true;
}

// The exports the loader calls, each checked against the runtime and the manifest: the ABI, the
// pair, overlay_init, a func_ for every manifest entry and the cycle flush (false: refused).
bool exports_fit(void* handle, const std::string& lib, const ShardManifest& m, ShardInitFn* init, void** flush) {
  auto abi_fn = reinterpret_cast<uint32_t (*)()>(shard_dlsym(handle, "overlay_abi"));
  const uint32_t abi = abi_fn ? abi_fn() : 0;
  if (abi != kShardRuntimeAbi) {
    set_overlay_refusal("ABI/flavor mismatch in %s: dll=0x%X runtime=0x%X — rejecting without pathname deletion",
                             lib.c_str(), abi, kShardRuntimeAbi);
    return false;
  }
  auto pair_fn = reinterpret_cast<uint64_t (*)()>(shard_dlsym(handle, "overlay_pair_id"));
  // Both sides must agree: an overlay_pair_id export needs a P record with the same value, and a
  // library without the export needs a manifest without the record.
  if (pair_fn ? (!m.has_pair || pair_fn() != m.pair_id) : m.has_pair) {
    set_overlay_refusal("DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)",
                             lib.c_str());
    return false;
  }
  auto init_fn = reinterpret_cast<void (*)(const HostCallbackTable*)>(shard_dlsym(handle, "overlay_init"));
  if (!init_fn) {
    set_overlay_refusal("no overlay_init in %s", lib.c_str());
    return false;
  }
  // When the loader opened the file itself, these names were already required before dlopen; for a
  // handle passed in by the caller, this is the first such check.
  for (const ShardFunctionRecord& f : m.functions) {
    if (!shard_func_symbol(handle, f.address)) {
      set_overlay_refusal("manifest/export mismatch in %s: missing func_%08X -- rejecting whole DLL", lib.c_str(),
                               f.address);
      return false;
    }
  }
  void* flush_fn = shard_dlsym(handle, "overlay_flush_cycles");
  if (!flush_fn) {
    set_overlay_refusal("no ABI-v11 cycle flush export in %s", lib.c_str());
    return false;
  }
  *init = init_fn;
  *flush = flush_fn;
  return true;
}

// The manifest's functions into the candidate table, each whose export exists, whose record
// holds and for which the table has room (all: every one was taken; dropped: those the table
// had no room for). Returns how many were registered.
int register_entries(void* handle, const ShardManifest& m, uint32_t ordinal, uint8_t flavour, const std::string& lib,
                     uint64_t* dropped, bool* all_taken) {
  // The .diverged reader needs the pair word for lines without a CRC, so pairs[ordinal] has to be
  // filled before this function is called.
  const std::vector<SideRecord> divergent = read_side_records(lib, ".diverged", g_loader.pairs[ordinal]);
  const std::vector<SideRecord> crashed = read_side_records(lib, ".crashed", 0);
  int registered = 0;
  uint64_t dropped_now = 0;
  bool all = true;
  for (const ShardFunctionRecord& f : m.functions) {
    void* fn = f.address != 0 && f.range_count > 0 ? shard_func_symbol(handle, f.address) : nullptr;
    if (!fn) {
      all = false;
      continue;
    }
    if (g_loader.entries.size() >= kNativeEntryCap) {
      dropped_now += 1;
      all = false;
      continue;
    }
    // A bad record costs just its own function, but it clears all, so the library is not
    // remembered as a complete bundle.
    if (!check_function_record(f)) {
      all = false;
      continue;
    }
    LoadedNativeEntry e{};
    e.guest_address = f.address & 0x1FFFFFFF;
    e.segment = f.address & 0xE0000000u;
    e.fn = reinterpret_cast<NativeOverlayFn>(fn);
    e.range_count = f.range_count;
    for (uint32_t r = 0; r < f.range_count; ++r) {
      e.range_start[r] = f.range_start[r] & 0x1FFFFFFF;
      e.range_length[r] = f.range_length[r];
    }
    e.checksum = f.crc32;
    e.library = ordinal;
    // An entry a comparison found to differ stays interpreted (its device touch), this run too.
    if (side_record_names(divergent, f, true)) {
      // state is left to the CRC check below, so a diverged entry can still be counted as valid; a
      // crashed one cannot, because its state is forced to 2.
      e.device_touch = 1;
      e.diverged = 1;
      set_overlay_refusal("entry 0x%08X of %s left to the interpreter: a shadow comparison found it differs", f.address,
                          lib.c_str());
    }
    // An entry whose native code crashed the program stays interpreted (for that code): it is
    // blacklisted, so neither validation nor the live count ever takes it in.
    const bool set_aside = side_record_names(crashed, f, false);
    if (set_aside) {
      e.device_touch = 1;
      e.crashed = 1;
      set_overlay_refusal("entry 0x%08X of %s set aside: its native code crashed the program -- that code runs "
                          "interpreted",
                          f.address, lib.c_str());
    }
    e.flavour = flavour;
    e.chain = -1;
    const uint32_t ram = bus_ram_size();
    for (uint32_t r = 0; r < e.range_count; ++r)
      if (e.range_start[r] < ram && e.range_length[r] <= ram - e.range_start[r])
        ram_mark_code_pages(e.range_start[r], e.range_length[r]);
    e.validation_generation = page_sum_of(e.range_start, e.range_length, e.range_count);
    uint32_t crc = 0;
    // State 0 means the guest code in RAM matches now, 1 that it differs or a range lies outside
    // RAM, and 2 that the entry was set aside after a crash. The crash test comes first, so no CRC
    // is computed for such an entry.
    e.state = set_aside ? 2
              : ranges_crc_in_ram(e.range_start, e.range_length, e.range_count, &crc) && crc == e.checksum ? 0
                                                                                                       : 1;
    const int32_t index = int32_t(g_loader.entries.size());
    g_loader.entries.push_back(e);
    link_entry(index);
    candidate_entry_set(f.address);
    add_to_pages(index);
    g_loader.generation += 1;
    // 0 is skipped when the counter wraps, so the generation is nonzero after any registration.
    if (g_loader.generation == 0) g_loader.generation = 1;
    if (e.state == 0) {
      g_loader.valid += 1;
      overlay_occupancy_toggle(e);
    }
    ++registered;
  }
  *dropped = dropped_now;
  *all_taken = all;
  return registered;
}

// Returns the number of entries registered, -1 for a duplicate of a known bundle and 0 for a
// refusal. With a null handle the library is opened here, after the manifest checks; a handle
// passed in is taken over and closed when the load is refused or a duplicate.
int load_library_now(const char* path, void* handle) {
  // handle is captured by reference, so this also closes a library opened further down, not just
  // one passed in.
  auto refuse = [&](int result) {
    if (handle) shard_dlclose(handle);
    return result;
  };
  const std::string lib = path ? path : "";
  if (g_loader.libraries.size() >= kLoadedLibraryCap) {
    set_overlay_refusal("*** LOADED-DLL TABLE FULL (%d): refusing %s -- its region stays interpreted. Raise MAX_LOADED_DLLS.",
                             int(kLoadedLibraryCap), lib.c_str());
    return refuse(0);
  }
  uint8_t flavour = path_flavour(lib);
  ShardCacheState& cache = shard_cache();
  const int idx = shard_index_find(lib);
  if (idx >= 0) flavour = cache.index[size_t(idx)].flavour;
  const std::string manifest_path = shard_side_path(lib, ".ranges");
  ShardManifest m;
  if (manifest_path.empty() || !read_shard_manifest(manifest_path.c_str(), &m) || m.functions.empty()) {
    set_overlay_refusal("no/empty manifest %s — DLL left to interpreter", manifest_path.c_str());
    return refuse(0);
  }
  const uint32_t dir_segment = segment_of_shard_dir(lib.c_str());
  // The scan made the same test, but a path can arrive here without being indexed, and the
  // manifest is read anew for this load.
  if (m.segment != dir_segment) {
    set_overlay_refusal("manifest %s names segment 0x%08X, not its directory's 0x%08X -- DLL left to interpreter",
                             manifest_path.c_str(), m.segment, dir_segment);
    return refuse(0);
  }
  const uint32_t count = uint32_t(m.functions.size());
  if (idx >= 0 && !index_room(idx, lib, m, flavour)) return refuse(0);
  char err[256] = "";
  if (!handle) {
    // The exports are checked on the file before dlopen, because opening a library already runs
    // its initialisers.
    const int fd = shard_open_checked(lib.c_str(), shard_required_exports(m), nullptr, err, sizeof err);
    if (fd < 0) {
      refuse_unopened(lib.c_str(), err, manifest_path.c_str());
      return 0;
    }
    handle = shard_dlopen_checked(fd, lib.c_str(), err, sizeof err);
    if (!handle) {
      set_overlay_refusal("dlopen(%s) failed: %s", lib.c_str(), err);
      return 0;
    }
  }
  ShardInitFn init_fn = nullptr;
  void* flush_fn = nullptr;
  if (!exports_fit(handle, lib, m, &init_fn, &flush_fn)) return refuse(0);
  // A duplicate is closed before its overlay_init is called and takes no ordinal, but its path
  // joins libraries, so shard_already_loaded answers yes for it from then on.
  if (m.has_pair && find_duplicate_bundle(flavour, m.provenance, m.pair_id, m.functions.data(), count) >= 0) {
    g_loader.duplicates += 1;
    set_overlay_last_message("validated duplicate overlay pair in %s -- reusing canonical candidate bundle", lib.c_str());
    shard_dlclose(handle);
    g_loader.load_stamp += 1;
    g_loader.libraries.push_back(lib);
    return -1;
  }
  if (g_loader.library_count >= kLoadedLibraryCap) {
    set_overlay_refusal("overlay DLL owner table full for %s", lib.c_str());
    return refuse(0);
  }
  // A library that does not fit as a whole is refused before it is initialised. This also covers
  // paths the index does not know, for which index_room was not asked.
  if (kNativeEntryCap - g_loader.entries.size() < count) {
    g_loader.dropped += count;
    set_overlay_refusal(
        "*** CANDIDATE TABLE SHORTFALL (%d): rejecting complete %s pair (%d manifest candidates); native coverage is "
        "falling back to the interpreter",
        int(kNativeEntryCap), lib.c_str(), int(count));
    return refuse(0);
  }
  // The callback table is handed over before register_entries makes the library's functions
  // reachable.
  init_fn(fill_host_callback_table());
  // library_count is raised at the end, so a load that registers nothing leaves its ordinal to the
  // next one, which overwrites the same slots. That is why the tables are resized only when too
  // short.
  const uint32_t ordinal = g_loader.library_count;
  if (g_loader.flush.size() <= ordinal) g_loader.flush.resize(ordinal + 1, nullptr);
  g_loader.flush[ordinal] = flush_fn;
  if (g_loader.paths.size() <= ordinal) {
    g_loader.paths.resize(ordinal + 1);
    g_loader.pairs.resize(ordinal + 1, 0);
  }
  g_loader.paths[ordinal] = lib;
  g_loader.pairs[ordinal] = m.has_pair ? m.pair_id : 0;
  note_library_code(ordinal, flush_fn, lib);
  uint64_t dropped_now = 0;
  bool all = true;
  const int registered = register_entries(handle, m, ordinal, flavour, lib, &dropped_now, &all);
  g_loader.dropped += dropped_now;
  if (dropped_now) g_loader.shortfall = true;
  // Remembered only if every function was taken; otherwise a later full copy would be turned away
  // as a duplicate of an incomplete one.
  if (all && m.has_pair && m.provenance >= 0 && g_loader.bundles.size() < kBundleCap &&
      find_duplicate_bundle(flavour, m.provenance, m.pair_id, m.functions.data(), count) < 0)
    g_loader.bundles.push_back(Bundle{m.pair_id, m.functions, flavour, count, m.provenance});
  if (dropped_now == 0)
    set_overlay_last_message("loaded %s -> %d manifest candidates", lib.c_str(), registered);
  else
    set_overlay_last_message(
        "*** CANDIDATE TABLE FULL (%d): loaded %s -> %d registered, %llu dropped; native coverage is falling back to "
        "the interpreter. Raise CAND_CAP.",
        int(kNativeEntryCap), lib.c_str(), registered, (unsigned long long)dropped_now);
  // No entry refers to the library, so it is closed, and its flush pointer is cleared first so
  // that none is left pointing into unmapped code.
  if (registered == 0) {
    g_loader.flush[ordinal] = nullptr;
    shard_dlclose(handle);
    return 0;
  }
  g_loader.load_stamp += 1;
  g_loader.libraries.push_back(lib);
  g_loader.library_count += 1;
  return registered;
}
}  // namespace

// Every load is a host timing span (kind 5) with its result.
int load_shard_library(const char* path, void* handle) {
  install_overlay_slots();
  const uint64_t span_start = host_clock_us();
  const int result = load_library_now(path, handle);
  host_span_record(5, span_start, uint32_t(result));
  return result;
}

void preload_resident_shards() {
  ShardCacheState& c = shard_cache();
  int loads = 0, entries = 0;
  for (size_t i = 0; i < c.index.size(); ++i) {
    ShardIndexEntry& e = c.index[i];
    // A resident library qualifies when every manifest function became a candidate row.
    // manifest_functions is 0 when the scan did not accept the manifest, which rules the library
    // out as well.
    if (!e.resident || e.manifest_functions <= 0 || e.manifest_functions != e.registered || e.suppressed ||
        shard_already_loaded(e))
      continue;
    const std::string path = e.path;
    const int n = load_shard_library(path.c_str(), nullptr);
    if (n > 0) {
      ++loads;
      entries += n;
    }
  }
  if (loads > 0) set_overlay_last_message("preloaded %d exact-guarded BIOS resident shard(s), %d candidates", loads, entries);
}

namespace {

struct Choice {
  int32_t row = -1;
};

// Library preference: higher flavour, then later file, then the greater path.
bool prefer(const ShardIndexEntry& a, const ShardIndexEntry& b) {
  if (a.flavour != b.flavour) return a.flavour > b.flavour;
  if (a.mtime != b.mtime) return a.mtime > b.mtime;
  // Paths are unique in the index, so this settles every tie and the choice does not depend on the
  // order of the scan.
  return a.path > b.path;
}

// The CRC comparison comes last because it costs the most. pc is physical; a row passes when it
// starts there or when one of its ranges holds it. need_region also demands that the library's
// region is the one recovered for the PC.
bool check_candidate_row(ManifestCandidate& row, uint32_t region, uint32_t segment, uint32_t pc, bool need_region) {
  ShardCacheState& c = shard_cache();
  if (row.entry < 0 || size_t(row.entry) >= c.index.size()) return false;
  ShardIndexEntry& e = c.index[size_t(row.entry)];
  if (need_region && (e.region_start & 0x1FFFFFFF) != region) return false;
  if (e.load_failed || e.suppressed || shard_already_loaded(e)) return false;
  if ((row.fn.address & 0xE0000000u) != segment) return false;
  if ((row.fn.address & 0x1FFFFFFF) != pc) {
    bool inside = false;
    for (uint32_t r = 0; r < row.fn.range_count; ++r) {
      const uint32_t s = row.fn.range_start[r] & 0x1FFFFFFF;
      if (pc >= s && pc - s < row.fn.range_length[r]) inside = true;
    }
    if (!inside) return false;
  }
  return validate_candidate_row(row);
}

// True when all manifest functions have a row and all those rows match RAM now. One stale row is
// enough to fail, even if the wanted function itself matches.
bool whole_library(int32_t entry) {
  ShardCacheState& c = shard_cache();
  const ShardIndexEntry& e = c.index[size_t(entry)];
  if (e.manifest_functions <= 0 || e.manifest_functions != e.registered) return false;
  for (int32_t r = c.library_newest[size_t(entry)]; r >= 0; r = c.rows[size_t(r)].prev_of_library)
    if (!validate_candidate_row(c.rows[size_t(r)])) return false;
  return true;
}

// Enters a row in two contests: the preferred library whose region matches, and the preferred
// library that matches RAM as a whole. One row can win both; the caller weighs the two winners.
void consider(int32_t row, uint32_t region, Choice* region_best, Choice* whole_best) {
  ShardCacheState& c = shard_cache();
  const ShardIndexEntry& e = c.index[size_t(c.rows[size_t(row)].entry)];
  auto better = [&](const Choice& ch) {
    return ch.row < 0 || prefer(e, c.index[size_t(c.rows[size_t(ch.row)].entry)]);
  };
  if ((e.region_start & 0x1FFFFFFF) == region && better(*region_best)) region_best->row = row;
  if (whole_library(c.rows[size_t(row)].entry) && better(*whole_best)) whole_best->row = row;
}

}  // namespace

uint32_t recovered_region_of(uint32_t phys_pc) {
  const uint32_t p = phys_pc & 0x1FFFFFFF;
  const uint32_t floor = g_mem.overlay_region_floor;
  // The lowest page the walk may reach depends on where the PC lies: page 0 below 64 KiB, page 16
  // (0x10000) from there up to overlay_region_floor, and the floor's own page above it.
  uint32_t min_page = p < 0x10000 ? 0 : (p < floor ? 16 : floor >> 12);
  uint32_t page = p >> 12;
  // Moves down while the page below is marked dirty. Example with a lower floor: PC 0x123456 is in
  // page 0x123; if 0x122 and 0x121 are marked and 0x120 is not, the region is 0x121000.
  while (page > min_page && page - 1 < kRamPages &&
         ((ram_dirty_bitmap_word((page - 1) >> 5) >> ((page - 1) & 31)) & 1))
    --page;
  return page << 12;
}

bool lazy_load_region_library(uint32_t segment, uint32_t phys_pc) {
  if (overlay_loads_held()) return false;
  ShardCacheState& c = shard_cache();
  if (c.index.empty() || c.rows.empty()) return false;
  const uint32_t p = phys_pc & 0x1FFFFFFF;
  const uint32_t region = recovered_region_of(p);
  bool known = false;
  for (uint32_t r : g_loader.regions) known = known || r == region;
  if (!known && g_loader.regions.size() < 256) g_loader.regions.push_back(region);
  // A round that fails to load marks its library load_failed, so the next one considers the
  // others; the index size bounds the number of rounds.
  for (size_t round = 0; round < c.index.size(); ++round) {
    Choice region_best, whole_best;
    for (int32_t r = c.buckets[candidate_bucket(p)].newest; r >= 0; r = c.rows[size_t(r)].prev_of_bucket) {
      ManifestCandidate& row = c.rows[size_t(r)];
      if ((row.fn.address & 0x1FFFFFFF) != p) continue;
      if (check_candidate_row(row, region, segment, p, false)) consider(r, region, &region_best, &whole_best);
    }
    // If no row that starts at the PC lies in its region, rows whose ranges merely cover the PC
    // are searched through its page, and these must belong to the region. The page lists end at 8
    // MiB, so higher addresses skip this.
    if (region_best.row < 0 && p < 0x800000) {
      for (int32_t k = c.pages.first.empty() ? -1 : c.pages.first[p >> 12]; k >= 0; k = c.pages.next[size_t(k)]) {
        const int32_t r = c.pages.item[size_t(k)];
        ManifestCandidate& row = c.rows[size_t(r)];
        if ((row.fn.address & 0x1FFFFFFF) == p) continue;
        if (check_candidate_row(row, region, segment, p, true)) consider(r, region, &region_best, &whole_best);
      }
    }
    int32_t chosen = -1;
    if (region_best.row >= 0 && whole_best.row >= 0) {
      const uint8_t fr = c.index[size_t(c.rows[size_t(region_best.row)].entry)].flavour;
      const uint8_t fw = c.index[size_t(c.rows[size_t(whole_best.row)].entry)].flavour;
      // The library that matches as a whole wins unless the regional one has a higher flavour: 2
      // against 1 takes the regional row, 2 against 2 the whole one.
      chosen = fr > fw ? region_best.row : whole_best.row;
    } else {
      chosen = region_best.row >= 0 ? region_best.row : whole_best.row;
    }
    if (chosen < 0) return false;
    ShardIndexEntry& e = c.index[size_t(c.rows[size_t(chosen)].entry)];
    if (e.load_failed || e.suppressed || shard_already_loaded(e) || e.manifest_functions <= 0) return false;
    const std::string path = e.path;
    const int n = load_shard_library(path.c_str(), nullptr);
    if (n > 0) return true;
    // Reached for a refusal (0) and for a duplicate (-1); the flag keeps check_candidate_row from
    // offering the library again in the next round.
    c.index[size_t(c.rows[size_t(chosen)].entry)].load_failed = 1;
  }
  return false;
}

uint32_t loaded_native_entry_count() { return uint32_t(g_loader.entries.size()); }
// A later load can grow the entries vector and leave this pointer dangling, so hold on to the
// index across loads instead.
const LoadedNativeEntry* loaded_native_entry(uint32_t i) {
  return i < g_loader.entries.size() ? &g_loader.entries[i] : nullptr;
}
int32_t native_entry_first(uint32_t address) {
  // Takes an address in any segment. The result is the head of the chain, from which the chain
  // fields lead on to less preferred entries; -1 means there is none.
  const LoaderState::Slot* s = hash_slot(address & 0x1FFFFFFF, false);
  return s ? s->first : -1;
}
int overlay_valid_entry_count() { return g_loader.valid; }
LoadedNativeEntry* loaded_native_entry_mut(uint32_t i) {
  return i < g_loader.entries.size() ? &g_loader.entries[i] : nullptr;
}
void overlay_valid_entry_add(int delta) {
  g_loader.valid += delta;
  if (g_loader.valid < 0) g_loader.valid = 0;
}
// XOR undoes itself, so one call when an entry becomes valid and one when it stops being valid
// restore the word, in whatever order entries change. A missed or doubled call would leave it
// wrong from then on.
void overlay_occupancy_toggle(const LoadedNativeEntry& e) {
  const uint32_t key[3] = {e.segment | e.guest_address, e.checksum, e.library};
  g_loader.occupancy ^= crc32_buffer(key, sizeof key);
}
uint32_t overlay_occupancy_word() { return g_loader.occupancy; }
OverlayFlushFn loaded_library_flush(uint32_t ordinal) {
  return ordinal < g_loader.flush.size() ? reinterpret_cast<OverlayFlushFn>(g_loader.flush[ordinal]) : nullptr;
}
const PageItemLists& loaded_entry_pages() { return g_loader.pages; }
bool loaded_entry_pages_overflowed() { return g_loader.page_overflow; }
uint32_t loaded_library_count() { return g_loader.library_count; }
uint64_t dropped_candidate_count() { return g_loader.dropped; }
uint64_t duplicate_bundle_count() { return g_loader.duplicates; }
uint32_t candidate_generation() { return g_loader.generation; }
const std::vector<uint32_t>& requested_regions() { return g_loader.regions; }

// Called after the entry bitmap has been cleared, so that loaded entries keep their bit even when
// the index no longer lists their library.
void shard_loader_mark_entries() {
  for (const LoadedNativeEntry& e : g_loader.entries) candidate_entry_set(e.segment | e.guest_address);
}

void shard_loader_scan_done() { g_loader.regions.clear(); }

void shard_loader_reset() { g_loader = LoaderState{}; }

// Works from the manifest and sidecar on disk, so it also answers for a library that is not
// loaded. A missing or invalid manifest gives 0.
uint32_t shard_library_set_aside_entries(const std::string& path, std::vector<uint32_t>* addresses) {
  const std::string manifest_path = shard_side_path(path, ".ranges");
  ShardManifest m;
  return !manifest_path.empty() && read_shard_manifest(manifest_path.c_str(), &m)
             ? crashed_entries_of(path, m, addresses)
             : 0;
}

// Appends a line in the form read_side_records takes back on a later load. address must include
// the segment, as in the manifest, because side_record_names compares it with the full address
// there.
void record_divergent_entry(uint32_t ordinal, uint32_t address, uint32_t crc) {
  if (ordinal >= g_loader.paths.size() || g_loader.paths[ordinal].empty()) return;
  const std::string path = shard_side_path(g_loader.paths[ordinal], ".diverged");
  if (path.empty()) return;
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[64];
  const int n = std::snprintf(line, sizeof line, "D %016llX %08X %08X\n", (unsigned long long)g_loader.pairs[ordinal],
                              address, crc);
  if (n > 0 && write(fd, line, size_t(n)) != n) {
    // A sidecar that could not be written leaves the entry disabled for this run only.
  }
  close(fd);
}
