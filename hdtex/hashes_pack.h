#pragma once
// The Hashes.ini texture-pack layout: a folder of PNGs named by two CRC-32 values (the upload's
// and the palette's), an optional "Hashes.ini" naming keys, the upload tracker that follows
// uploads through later VRAM writes, and the decode cache that reads images off the drawing
// thread.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hdtex/hd_hash.h"
#include "hdtex/texture_image.h"

struct HashesPack;

// ---- upload tracker ---------------------------------------------------------------------------

struct UploadPiece {
  uint32_t x, y, width, height;  // inside 1024 x 512, never empty
  uint32_t source_x, source_y;   // position of the piece's corner inside the upload
};

struct UploadRecord {
  uint64_t sequence;
  uint32_t upload_hash;
  uint16_t width, height;
  HdRect box;
  std::vector<UploadPiece> pieces;
  std::vector<uint16_t> cells;
};

// Bounds that keep every tracker state small enough to be carried over a reload or saved: past
// them the oldest records are dropped.
constexpr size_t kTrackerMaxRecords = 8192;
constexpr size_t kTrackerMaxPieces = 262144;

struct UploadTracker {
  uint64_t next_sequence = 1;
  std::deque<UploadRecord> records;  // in sequence order
  std::vector<uint64_t> grid[512];   // 32 x 16 cells of 32 x 32 halfwords
  std::unordered_map<uint64_t, UploadRecord*> by_sequence;
  HdRect box{0, 0, 0, 0};
  size_t piece_count = 0;
};

struct TrackerMatch {
  uint32_t upload_hash;
  uint32_t palette_hash;
  const char* image_path;
  const char* ini_name;
  uint64_t sequence;
  uint16_t upload_width, upload_height;
  uint16_t offset_x, offset_y;
};

uint32_t hd_crc32_halfwords(const uint16_t* halfwords, uint64_t count);
int hd_tracker_record_upload(UploadTracker* t, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                             const uint16_t* pixels, uint64_t count, uint32_t* hash_out);
void hd_tracker_invalidate(UploadTracker* t, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
int hd_tracker_lookup_draw(const HashesPack* pack, const TextureDrawKey* key, TrackerMatch* out);
int hd_tracker_lookup_params(const HashesPack* pack, uint32_t texpage, uint16_t clut_x, uint16_t clut_y, uint8_t u_min,
                             uint8_t u_max, uint8_t v_min, uint8_t v_max, const uint16_t* vram, uint64_t vram_length,
                             TrackerMatch* out);
void hd_tracker_reset(UploadTracker* t);
// The tracker state ("HDT1"): a buffer from malloc, released by the caller with free.
int hd_tracker_serialize(const UploadTracker* tracker, uint8_t** state, size_t* size);
// Parses the whole state first: an invalid one leaves the tracker as it was.
int hd_tracker_restore(UploadTracker* tracker, const uint8_t* bytes, size_t size);
int hd_tracker_validate(const uint8_t* bytes, size_t size);
size_t hd_tracker_upload_count(const UploadTracker* t);
uint32_t hd_draw_palette_hash(uint32_t mode, const uint16_t* vram, uint64_t vram_length, uint16_t clut_x,
                              uint16_t clut_y);

// ---- decode cache -----------------------------------------------------------------------------

struct DecodedImage {
  std::vector<uint8_t> rgba;
  int32_t width = 0;
  int32_t height = 0;
};

struct DecodeEntry {
  uint64_t key;
  int32_t state;  // 0 queued, 1 loading, 2 ready, 3 failed
  std::string image_path;
  std::shared_ptr<DecodedImage> image;
  uint64_t bytes;
  uint64_t last_use;
};

struct DecodeCache {
  std::mutex lock;
  std::condition_variable wake;
  std::map<uint64_t, DecodeEntry> entries;
  std::deque<uint64_t> queue;  // at most 32 keys
  std::thread thread;
  uint64_t budget = 64ull << 20;
  uint64_t used = 0;
  uint64_t use_tick = 0;
  bool started = false;
  bool stop = false;
};

int hd_request_decode(HashesPack* pack, uint32_t upload_hash, uint32_t palette_hash);
int hd_decode_get(HashesPack* pack, uint32_t upload_hash, uint32_t palette_hash, ImageLease* lease);
void hd_decode_release(ImageLease* lease);
void hd_decode_set_budget(HashesPack* pack, uint64_t bytes);
void hd_decode_thread(DecodeCache* cache);

// ---- the pack ---------------------------------------------------------------------------------

struct HashesPackEntry {
  uint64_t key;  // upload hash << 32 | palette hash
  uint32_t upload_hash;
  uint32_t palette_hash;
  std::string file;
  std::string ini_name;
  uint8_t ambiguous;
};

struct HashesPack {
  std::string root;
  std::string replacement_dir;
  std::unordered_map<uint64_t, HashesPackEntry> index;
  std::unordered_set<uint32_t> upload_hashes;
  uint32_t fingerprint = 0;
  uint64_t png_count = 0;
  uint64_t ambiguous_count = 0;
  uint64_t ini_count = 0;
  uint64_t refused_count = 0;  // files whose header claims a picture no decode takes
  UploadTracker tracker;
  DecodeCache decode;

  HashesPack() = default;
  HashesPack(const HashesPack&) = delete;
  HashesPack& operator=(const HashesPack&) = delete;
  ~HashesPack();  // stops and joins the decode thread before anything is freed
};

int hd_load_hashes_pack(const char* root, HashesPack** out, char* err, size_t err_size);
void hd_destroy_hashes_pack(HashesPack* pack);
void hd_parse_hashes_ini(const std::string& path, std::map<uint64_t, std::string>* names);
bool hd_match_numeric_png(const std::string& path, uint32_t* upload_hash, uint32_t* palette_hash);
bool hd_parse_hash_pair(const std::string& text, uint32_t* first, uint32_t* second);
std::string hd_trim(const std::string& text);
uint32_t hd_palette_crc(const uint16_t* vram, uint32_t x, uint32_t y, uint32_t mode);
int hd_pack_has_upload_hash(const HashesPack* pack, uint32_t upload_hash);
// -1 without a pack, 0 no entry, 2 ambiguous, 1 found (out filled).
int hd_hashes_pack_find(const HashesPack* pack, uint32_t upload_hash, uint32_t palette_hash, TrackerMatch* out);
// Replacements the session reports: index keys minus ambiguous ones.
uint64_t hd_hashes_pack_replacements(const HashesPack* pack);
