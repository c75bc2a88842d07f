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

// The pack's worker: decodes replacement images into the image cache off the drawing thread.
struct Worker {
  std::mutex lock;
  std::condition_variable wake;
  std::unordered_map<uint64_t, ImageCacheEntry> cache;
  std::deque<uint64_t> decode_queue;
  std::thread thread;
  uint64_t budget = 64ull << 20;  // "MaxReplacementCacheVRAMUsage"
  uint64_t cache_bytes = 0;
  uint64_t use_counter = 0;
  uint64_t decoded_count = 0;
  uint64_t eviction_count = 0;
  uint8_t stop = 0;
  std::string error_text;
};

struct ConfigYamlPack {
  std::string root;
  std::string warnings;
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
  Worker worker;
};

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
