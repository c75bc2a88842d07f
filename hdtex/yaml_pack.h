#pragma once
// The config.yaml texture-pack layout: a root with an optional "config.yaml" (options and
// aliases), a "replacements" tree of images named by replacement names and a "dumps" folder;
// its replacement index, and the image cache its worker thread decodes into.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hdtex/hd_hash.h"
#include "hdtex/texture_image.h"

constexpr size_t kHdMaxEntries = 262144;

struct ReplacementEntry {
  ReplacementKey key;
  std::string path;
  uint8_t ambiguous;
};

struct TexpageGroup {
  HdRect rect;
  std::unordered_map<uint64_t, std::vector<uint64_t>> by_hash;
};

struct ImageCacheEntry {
  uint64_t index;  // 1-based entry index
  int32_t state;   // 0 queued, 1 decoding, 2 ready, 3 failed
  std::string image_path;
  std::shared_ptr<Image> image;
  uint64_t stamp;
};

struct PackOptions {
  uint16_t max_vram_write_splits = 0;
  uint16_t max_vram_write_coalesce_width = 0;
  uint16_t max_vram_write_coalesce_height = 0;
  uint16_t dump_texture_width_threshold = 16;
  uint16_t dump_texture_height_threshold = 16;
  uint16_t dump_vram_write_width_threshold = 128;
  uint16_t dump_vram_write_height_threshold = 128;
  uint8_t dump_texture_pages = 0;
  uint8_t dump_full_texture_pages = 0;
  uint8_t dump_texture_force_alpha_channel = 0;
  uint8_t dump_vram_write_force_alpha_channel = 1;
  uint8_t dump_c16_textures = 0;
  uint8_t reduce_palette_range = 1;
  uint8_t convert_copies_to_writes = 0;
  uint8_t replacement_scale_linear_filter = 0;
};

struct ConfigYamlPack;

// One texture dump waiting for the worker: the final file path and the picture.
struct DumpJob {
  std::string path;
  std::shared_ptr<Image> image;
};

// The pack's worker: writes queued texture dumps, then decodes replacement images into the image
// cache, off the drawing thread.
struct Worker {
  std::mutex lock;
  std::condition_variable wake;
  std::unordered_map<uint64_t, ImageCacheEntry> cache;
  std::deque<uint64_t> decode_queue;
  std::deque<DumpJob> dump_queue;
  std::thread thread;
  uint64_t budget = 64ull << 20;  // "MaxReplacementCacheVRAMUsage"
  uint64_t cache_bytes = 0;
  uint64_t queued_dump_bytes = 0;
  uint64_t use_counter = 0;
  uint64_t decoded_count = 0;
  uint64_t eviction_count = 0;
  uint8_t stop = 0;
  uint8_t busy = 0;
  std::string error_text;  // the last dump write failure
};

// ---- the dump side: what the authoring tracker keeps of uploads and texture pages ----------

// One draw's palette on a Source, with the area the draws sampled.
struct PaletteRecord {
  uint32_t x, y, width, height;  // relative to the Source, in halfwords
  uint16_t palette[256];
  uint64_t palette_hash;
  uint16_t count;
  uint16_t clut_x, clut_y;
  uint16_t page_x, page_y;
  uint8_t mode;
  uint8_t semi_transparent;
};

// A copy of an uploaded rectangle or of a texture page.
struct Source {
  uint32_t x, y, width, height;
  uint64_t hash;
  std::vector<uint16_t> pixels;
  std::vector<PaletteRecord> records;
  ConfigYamlPack* owner;
  uint8_t kind;  // 0 upload, 1 texture page
  uint8_t used;
  uint8_t dirty;
};
using SourceRef = std::shared_ptr<Source>;

struct VramWriteRecord {
  SourceRef source;
  HdRect rect;  // still holds the Source's data
  uint32_t splits;
};

struct PageRecord {
  SourceRef source;
  uint8_t mode;
  uint16_t clut_x, clut_y;
};

struct PendingCopy {
  HdRect source_rect;
  HdRect record_rect;
  uint32_t splits;
};

// Names already dumped: at most 8192, the oldest forgotten first.
struct DumpHistory {
  std::unordered_set<std::string> names;
  std::deque<std::string> order;
};

// One replacement that covers part of what a draw samples (page texel coordinates).
struct PageCandidate {
  ReplacementKey key;
  uint64_t entry_index;  // 1-based
  const char* image_path;
  int32_t entry_left, entry_top;
  uint16_t entry_width, entry_height;
  int32_t visible_left, visible_top;
  uint16_t visible_width, visible_height;
};

struct RectHashMemo {
  HdRect rect;
  uint64_t hash;
  const uint16_t* vram;
};

struct PageCandidateList {
  TextureDrawKey key;
  uint8_t semi_transparent;
  int result;
  std::vector<PageCandidate> candidates;
};

constexpr size_t kHdMaxTracked = 8192;

struct ConfigYamlPack {
  std::string root;
  std::string warnings;
  std::string status;  // rebuilt by hd_yaml_pack_stats
  std::string replacements_dir;
  std::string dumps_dir;
  std::vector<ReplacementEntry> entries;
  std::unordered_map<uint64_t, std::vector<uint64_t>> texupload[3];
  std::unordered_map<uint64_t, TexpageGroup> texpage[3];
  std::unordered_map<std::string, uint64_t> names;
  PackOptions options;
  uint64_t max_hash_cache_vram_bytes = 64ull << 20;  // "MaxHashCacheVRAMUsageMB"
  uint64_t max_hash_cache_entries = 256;             // "MaxHashCacheEntries"
  uint64_t change_counter = 1;
  uint64_t warning_count = 0;
  uint64_t ambiguous_count = 0;

  // The authoring tracker.
  std::vector<VramWriteRecord> write_records;
  std::vector<PageRecord> page_records;
  std::deque<SourceRef> pending;
  std::vector<PendingCopy> pending_copies;
  uint8_t copy_pending = 0;
  std::deque<RectHashMemo> hash_memo;
  std::deque<PageCandidateList> candidate_lists;
  uint8_t budget_reported = 0;
  std::shared_ptr<DumpHistory> history = std::make_shared<DumpHistory>();
  uint64_t bytes_in_use = 0;
  uint64_t palette_record_count = 0;
  uint64_t dumped_textures = 0;
  std::string dump_error;
  uint32_t draw_counter = 0;
  uint64_t next_checkpoint = 0;

  Worker worker;
};

// ---- the dump queue and the PNG writer -----------------------------------------------------

// The PNG file of an RGBA picture, stored without compression.
bool hd_png_encode(const Image& image, std::vector<uint8_t>* out);
// Writes one dump file (temporary file, then a hard link under its name); "" or the failure.
std::string hd_write_dump_file(const std::string& final_path, const Image& image);
// Queues a dump for each palette record of the Source; false when the worker reported an error.
bool hd_queue_dump(ConfigYamlPack* pack, Source* source, bool keep);
// The RGBA value of a 15-bit colour as a dump stores it.
void hd_dump_colour(uint16_t c, bool semi_transparent, bool force_alpha, uint8_t out[4]);
uint64_t hd_monotonic_ns();

// ---- the authoring tracker ------------------------------------------------------------------

int hd_track_upload(ConfigYamlPack* pack, uint16_t x, uint16_t y, uint16_t width, uint16_t height,
                    const uint16_t* vram, uint64_t length);
int hd_track_copy(ConfigYamlPack* pack, uint16_t sx, uint16_t sy, uint16_t dx, uint16_t dy, uint16_t width,
                  uint16_t height, const uint16_t* vram, uint64_t length);
int hd_track_copy_done(ConfigYamlPack* pack, const uint16_t* vram, uint64_t length);
void hd_track_invalidate(ConfigYamlPack* pack, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
SourceRef hd_capture_source(ConfigYamlPack* pack, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                            const uint16_t* vram, uint8_t kind);
void hd_finalize_sources(ConfigYamlPack* pack);
int hd_flush_dumps(ConfigYamlPack* pack, char* message, size_t capacity);
void hd_reset_authoring(ConfigYamlPack* pack);
int hd_transfer_authoring(ConfigYamlPack* fresh, ConfigYamlPack* old);
void hd_yaml_pack_free(ConfigYamlPack* pack);
// Clears the worker's and the dump side's error texts (dumping switched on again).
void hd_clear_dump_errors(ConfigYamlPack* pack);

int hd_track_draw(ConfigYamlPack* pack, const TextureDrawKey* key, int semi_transparent, char* message,
                  size_t capacity);
int hd_add_palette_record(ConfigYamlPack* pack, Source* source, uint32_t x, uint32_t y, uint32_t width,
                          uint32_t height, const TextureDrawKey& request, int semi_transparent);
int hd_dump_checkpoint(ConfigYamlPack* pack, char* message, size_t capacity);

// ---- page candidates ------------------------------------------------------------------------

int hd_page_candidates(ConfigYamlPack* pack, const TextureDrawKey* key, int semi_transparent, PageCandidate* out,
                       size_t capacity, size_t* count);

ConfigYamlPack* hd_yaml_pack_create();
void hd_yaml_pack_destroy(ConfigYamlPack* pack);
bool hd_parse_replacement_name(const char* name, ReplacementKey* key);
// Adds an entry; false with the message when the entry limit is reached.
bool hd_index_add(ConfigYamlPack* pack, const ReplacementKey& key, const std::string& path, std::string* error);
bool hd_parse_u16(const std::string& text, uint16_t* out);
bool hd_parse_u32(const std::string& text, uint32_t* out);
bool hd_parse_size(const std::string& text, uint16_t* width, uint16_t* height);
// 1 ready, 0 not yet (ask again), -1 refused.
int hd_request_worker_job(ConfigYamlPack* pack, uint64_t index);
// 1 ready (lease filled), 0 queued, decoding or absent, -1 failed.
int hd_worker_image_get(ConfigYamlPack* pack, uint64_t index, ImageLease* lease);
void hd_worker_thread(Worker* worker);

int hd_load_yaml_pack(const char* root, ConfigYamlPack** out, char* err, size_t err_size);
void hd_pack_warn(ConfigYamlPack* pack, const std::string& text);
std::string hd_yaml_scalar(const std::string& raw);
