#pragma once
// The shard cache: where compiled overlay libraries are looked for, their ".ranges" manifests
// and ".resident" sidecars, the ABI preflight with its marker, and the two indexes built by a
// scan: the cache index of library files and the manifest candidate index of their functions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t kShardRuntimeAbi = 34;
constexpr int kCodegenVersion = 18;
// The version of the shard generator (tools/shardgen), bumped whenever the code it emits changes
// meaning.
constexpr uint32_t kShardGeneratorVersion = 22;
// The codegen hash in the build folder's name: FNV-1a over the generator's version and the
// contract's ABI (little-endian words), so that shards of another generator land in, and are read
// from, a folder of their own.
constexpr uint32_t codegen_hash(uint32_t generator, uint32_t abi) {
  uint32_t h = 2166136261u;
  for (uint32_t word : {generator, abi})
    for (int i = 0; i < 4; ++i) h = (h ^ ((word >> (8 * i)) & 0xFF)) * 16777619u;
  return h;
}
constexpr uint32_t kCodegenHash = codegen_hash(kShardGeneratorVersion, kShardRuntimeAbi);
constexpr uint32_t kCacheIndexCap = 4096;
constexpr uint32_t kCandidateRowCap = 65536;
constexpr uint32_t kCandidatePageNodeCap = 524288;
constexpr const char* kShardArch = "linux-x64";

// One manifest function.
struct ShardFunctionRecord {
  uint32_t address;
  uint32_t crc32;
  uint32_t present;
  uint32_t range_start[16];
  uint32_t range_length[16];
  uint32_t range_count;
};

struct ShardManifest {
  std::vector<ShardFunctionRecord> functions;
  uint32_t segment = 0x80000000;
  bool has_pair = false;
  uint64_t pair_id = 0;
  int provenance = 0;  // 0 none, 1 hosted-v1, 2 orphan-v1, -1 malformed
};

// Parses manifest text (lines ended by "\n", the last may lack it); false when it is invalid.
bool parse_shard_manifest(const char* text, size_t length, ShardManifest* out);
// Reads and parses a manifest file (at most 16 MiB; a link is not followed). False when
// missing, unreadable or invalid.
bool read_shard_manifest(const char* path, ShardManifest* out);
bool check_function_record(const ShardFunctionRecord& f);
// Whether the first 255 bytes of a sidecar hold the resident text.
bool resident_sidecar_text(const char* bytes, size_t length);
bool read_resident_shard_marker(const char* library_path);
uint32_t segment_of_shard_dir(const char* library_path);
// path with its final ".so" replaced by ending; empty when it has no ".so" ending.
std::string shard_side_path(const std::string& library_path, const char* ending);

// ABI marker: the file names (with inode, size and modification time) it vouches for. Lines
// "<inode> <size> <mtime> <name>"; other lines, and an empty marker, vouch for nothing.
struct ShardMarkerItem {
  uint64_t inode;
  int64_t size;
  int64_t mtime;
  std::string name;
};
std::vector<ShardMarkerItem> parse_shard_marker(const char* text, size_t length);
std::string shard_marker_name();

struct ShardIndexEntry {
  uint32_t region_start;
  uint32_t identity;
  uint32_t segment;
  int64_t mtime;
  int32_t manifest_functions;
  int32_t registered;
  uint8_t flavour;
  uint8_t accepted;
  uint8_t load_failed;
  int32_t resident;
  int32_t suppressed;
  int32_t loaded_check_count;
  int32_t loaded_check_answer;
  std::string path;
};

struct ManifestCandidate {
  int32_t entry;
  ShardFunctionRecord fn;
  uint32_t page_sum;
  uint8_t validity;  // 255 not yet validated, 0 valid, 1 stale
  int32_t prev_of_library;
  int32_t prev_of_bucket;
};

// Per-page lists of items (candidate rows or loaded entries) over the first 8 MiB of RAM, each
// item at most once per page, newest first.
struct PageItemLists {
  std::vector<int32_t> first;  // per 4 KiB page: first node, -1 none
  std::vector<int32_t> item, next;
  void clear();
  // Adds item to every page that [start, start + length) covers below 8 MiB; false when the
  // cap of nodes is reached (the rest is not added).
  bool add_range(uint32_t start, uint32_t length, int32_t item_id, size_t cap);
};

struct ShardCacheState {
  std::string root;
  std::string game;
  uint32_t fingerprint = 0;
  std::vector<ShardIndexEntry> index;
  std::vector<ManifestCandidate> rows;
  struct Bucket {
    int32_t first = -1;
    int32_t newest = -1;
  };
  std::vector<Bucket> buckets;           // 65,536
  std::vector<int32_t> library_newest;   // per index entry
  PageItemLists pages;                   // rows per page
  std::vector<uint32_t> entry_bitmap;    // one bit per word of the first 8 MiB
  bool overflow = false;
};
ShardCacheState& shard_cache();

// The cache location: root (its "cache" folder), game identifier, configuration fingerprint.
void set_shard_cache_location(const char* root, const char* game, uint32_t fingerprint);
// "<root>/<game>/<flavour>/linux-x64/cg18_<hash>_gc<fingerprint>_f0"; empty when too long.
std::string shard_build_dir(const char* flavour);
std::string shard_build_dir_name();

// Indexes the shards of both flavours' build folders; first removes, in each, the work files a
// generator that is gone left there (killed mid-compile), with a line.
void scan_shard_cache();
// Removes the work files of dir whose generator is gone (see kShardWorkLock); how many.
int sweep_shard_work_files(const std::string& dir);
void build_manifest_candidates();
uint32_t candidate_bucket(uint32_t address);
bool candidate_entry_bit(uint32_t phys);
void candidate_entry_set(uint32_t address);
// The index entry of a path, or -1.
int shard_index_find(const std::string& path);

// The loader's last message (256 bytes, each message replaces the one before).
void set_overlay_last_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* overlay_last_message();
// A refusal (a library, a manifest or a cache folder left to the interpreter): the last message,
// and once per text a line "native code: <text>" on standard error.
void set_overlay_refusal(const char* format, ...) __attribute__((format(printf, 1, 2)));
