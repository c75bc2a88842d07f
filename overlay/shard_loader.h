#pragma once
// Shard loading: turns a library of the shard cache into native entries, each with the guest
// code ranges and checksum that must still match live RAM before it may run. BIOS-resident
// shards are loaded after every scan, other libraries lazily when the game runs code in a loaded
// region with a matching library. Nothing loaded is ever unloaded.
#include <cstdint>
#include <string>
#include <vector>

#include "overlay/shard_cache.h"

struct CpuContext;
typedef void (*NativeOverlayFn)(CpuContext*);

constexpr uint32_t kNativeEntryCap = 32768;
constexpr uint32_t kLoadedLibraryCap = 4096;
constexpr uint32_t kBundleCap = 4096;

struct LoadedNativeEntry {
  uint32_t guest_address;  // manifest address & 0x1FFFFFFF
  uint32_t segment;        // manifest address & 0xE0000000
  NativeOverlayFn fn;
  uint32_t range_start[16];  // & 0x1FFFFFFF
  uint32_t range_length[16];
  uint32_t range_count;
  uint32_t checksum;
  uint32_t validation_generation;
  uint32_t state;  // 0 live, 1 needs revalidation, 2 blacklisted
  uint32_t library;
  uint8_t flavour;
  int32_t chain;
  uint32_t diff_passes;  // real comparisons passed (verified, and native, from native_trust_passes())
  uint32_t diff_skips;   // comparisons that could not compare (the entry stays unverified)
  uint32_t compare_wait;   // calls before its next comparison (a verified entry's sample, a retry after a skip)
  uint32_t device_touch;
  uint32_t diverged;     // a comparison found a difference (named once; its device touch keeps it interpreted)
  uint32_t crashed;      // its native code crashed the program before (its ".crashed" record; kept interpreted)
};

// Loads one library: entries registered (at least 1), -1 for a duplicate bundle, 0 for a
// refusal (the reason in the last message). A handle given by the caller is taken as already
// checked and is closed on every refusal.
int load_shard_library(const char* path, void* handle);
void preload_resident_shards();
bool lazy_load_region_library(uint32_t segment, uint32_t phys_pc);
// The region the lazy loader works out for a PC: from its 4 KiB page down while the page below
// is dirty, not below the floor that applies to the PC.
uint32_t recovered_region_of(uint32_t phys_pc);
int find_duplicate_bundle(uint32_t flavour, int provenance, uint64_t pair_id, const ShardFunctionRecord* functions,
                          uint32_t count);
bool shard_already_loaded(ShardIndexEntry& entry);

// Read-outs.
uint32_t loaded_native_entry_count();
const LoadedNativeEntry* loaded_native_entry(uint32_t i);
LoadedNativeEntry* loaded_native_entry_mut(uint32_t i);
// Adds delta to the valid-entry count, never below 0.
void overlay_valid_entry_add(int delta);
// The occupancy word: which native code is live in RAM now, as the XOR of a CRC-32 mark of each
// entry in the valid state (its address, checksum and library), so that the same set of live
// entries always gives the same word and 0 means none. An entry entering or leaving the valid
// state toggles its mark.
void overlay_occupancy_toggle(const LoadedNativeEntry& e);
uint32_t overlay_occupancy_word();
// The library's overlay_flush_cycles (null when none or out of range).
typedef void (*OverlayFlushFn)();
OverlayFlushFn loaded_library_flush(uint32_t ordinal);
// Loaded entries per 4 KiB page, and whether the lists overflowed (then every entry counts).
const PageItemLists& loaded_entry_pages();
bool loaded_entry_pages_overflowed();
// First entry of the chain at a guest address (any segment form), or -1.
int32_t native_entry_first(uint32_t address);
int overlay_valid_entry_count();
uint32_t loaded_library_count();
uint64_t dropped_candidate_count();
uint64_t duplicate_bundle_count();
uint32_t candidate_generation();
const std::vector<uint32_t>& requested_regions();

// CRC-32 of ranges (kseg0 or physical starts) in live RAM; false when a range is outside RAM.
bool ranges_crc_in_ram(const uint32_t* starts, const uint32_t* lengths, uint32_t count, uint32_t* crc);
// Validates a candidate row against live RAM (cached by the page-counter sum of its ranges).
bool validate_candidate_row(ManifestCandidate& row);

// Hooks for the cache scan: loaded entries' address bits, the end of a scan.
void shard_loader_mark_entries();
void shard_loader_scan_done();
// Forgets every entry, library and bundle (tests; libraries stay mapped).
void shard_loader_reset();
// Records in the library's ".diverged" sidecar that a shadow comparison found the entry at
// address (with its segment) and guest code CRC-32 to differ from the interpreter: later loads of
// that library, also of a rebuild of the same code, leave the entry to the interpreter.
void record_divergent_entry(uint32_t library_ordinal, uint32_t address, uint32_t crc);
// The entries of the library at path that are set aside: named, with their code, by its
// ".crashed" sidecar (the loader keeps them interpreted; the library's other entries run).
// Their guest addresses (with the segment) are added to `addresses` when it is given.
uint32_t shard_library_set_aside_entries(const std::string& path, std::vector<uint32_t>* addresses = nullptr);
// The crash handler's hook (see set_native_fault_hook): a PC in a loaded library's code names
// the library and the entry whose native code was running (the innermost native call in that
// library), and records the entry and its code in the library's ".crashed" sidecar, so that later
// loads of that library (or of a rebuild of the same code) keep that entry interpreted.
bool shard_fault_hook(uintptr_t pc, const char* signal_name, char* line, size_t cap);
std::vector<std::string> shard_required_exports(const ShardManifest& m);
