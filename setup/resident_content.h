#pragma once
// Resident content: whole files of the mounted disc held in memory with byte blocks derived from
// them, cached as validated pack files per title and format, keyed by the request and by the mod
// plan in force; the queries over a prepared content, the status report, the disc read event
// ring and a guest memory digest test. Nothing in the program prepares resident content yet; a
// later feature or plug-in does, and the debug reports show what was prepared and served.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

// ---- Records and pack file ----
struct ResidentFileRecord {
  uint32_t lba = 0;
  uint32_t size = 0;
  uint32_t stored_size = 0;  // size brought up to whole 2048-byte sectors
  uint32_t matched = 0;      // the bytes matched the request's digest
  uint32_t blob = 0;
};
struct ResidentDerivedRecord {
  uint32_t file = 0;
  uint32_t kind = 0;
  uint8_t tag[16] = {};
  uint32_t blob = 0;
};
struct ResidentBlobRecord {
  uint64_t offset = 0;
  uint32_t size = 0;
  uint8_t digest[32] = {};
};

struct ResidentContent {
  std::vector<uint8_t> data;  // every blob, each at a multiple of 16
  std::vector<ResidentFileRecord> files;
  std::vector<ResidentDerivedRecord> derived;
  std::vector<ResidentBlobRecord> blobs;
  std::vector<uint32_t> order;  // file indices by ascending lba
  uint32_t modified_count = 0;
};

inline constexpr uint64_t kResidentLoadLimit = 0x80000000ull;  // largest pack and data, 2 GiB

void finalize_resident_content(ResidentContent& content);
// PSX_RESIDENT_CACHE/<title>, else <XDG_CACHE_HOME or HOME/.cache>/<title>/seamless; throws
// std::runtime_error("no cache directory").
std::filesystem::path resident_cache_dir(const std::string& title);
// The size of the pack file of this content: 96 bytes, its tables and its data.
uint64_t resident_pack_bytes(const ResidentContent& content);
// None for any pack that fails a test; never throws.
std::unique_ptr<ResidentContent> load_resident_pack(const std::filesystem::path& path, const uint8_t key[32],
                                                    uint32_t expected_files);
// Written through <path>.<pid>.tmp, flushed to the disk, then renamed; throws on failure.
void write_resident_pack(const std::filesystem::path& path, const ResidentContent& content, const uint8_t key[32]);
void prune_resident_packs(const std::filesystem::path& path, const std::string& format, uint32_t keep);

// ---- Preparation ----
struct ResidentBuilder;
using ResidentDeriveFn = int (*)(ResidentBuilder* builder, uint32_t file, const uint8_t* bytes, uint32_t length,
                                 uint32_t matched, void* user_data);

struct ResidentFileSpec {
  const char* path;
  uint32_t expected_size;  // 0: any
  const char* sha256;      // 64 lower-case hex digits of the stored bytes, or null
};

struct ResidentContentSpec {
  uint32_t struct_size;
  const char* title;
  const char* format;
  const ResidentFileSpec* files;
  uint32_t file_count;
  uint32_t strict;          // 1: a file that differs fails the preparation
  uint32_t max_file_bytes;  // 0: 737,280,000
  ResidentDeriveFn derive;  // may be null
  void* user_data;
  uint32_t keep;  // older packs of the format kept beside the one in use; 0: 3
};
static_assert(sizeof(ResidentContentSpec) == 72, "the request record as callers build it");

struct ResidentBuilder {
  ResidentContent* content = nullptr;
  std::map<std::vector<uint8_t>, uint32_t> by_digest;
  uint32_t file_count = 0;
  std::string error;
};

struct ResidentStatus {
  std::string title;
  std::string format;
  std::string state;
  std::string error;
  std::string path;
  std::unique_ptr<ResidentContent> content;
  double ms = 0;
};

// The prepared content, owned by the status record of its title and format, or null.
const ResidentContent* prepare_resident_content(const ResidentContentSpec* spec);
std::unique_ptr<ResidentContent> build_resident_content(const ResidentContentSpec& spec, std::string& error);
// Throws std::runtime_error("pack size limit").
uint32_t resident_add_blob(ResidentBuilder& builder, const uint8_t* bytes, uint32_t length);
int resident_add_derived(ResidentBuilder* builder, uint32_t file, uint32_t kind, const uint8_t* tag,
                         const uint8_t* bytes, uint32_t length);
std::vector<std::unique_ptr<ResidentStatus>>& resident_status_list();

// ---- Queries ----
uint32_t resident_file_count(const ResidentContent* c);
const uint8_t* resident_file_data(const ResidentContent* c, uint32_t index, uint32_t* size, uint32_t* stored_size);
uint32_t resident_file_lba(const ResidentContent* c, uint32_t index);
uint32_t resident_file_matched(const ResidentContent* c, uint32_t index);
uint32_t resident_modified_count(const ResidentContent* c);
// The bytes of a read of `length` bytes at sector `lba`, when it lies inside one file's stored bytes.
const uint8_t* resident_find_sector(const ResidentContent* c, uint32_t lba, uint32_t length, uint32_t* file);
uint32_t resident_derived_count(const ResidentContent* c);
const uint8_t* resident_derived_at(const ResidentContent* c, uint32_t index, uint32_t* file, uint32_t* kind,
                                   uint8_t* tag, uint32_t* size);

// ---- Guest memory test and reports ----
struct GuestRange {
  uint32_t begin;
  uint32_t end;  // not included
};
int verify_guest_ram_digest(const GuestRange* ranges, uint32_t count, const char* expected);
// 1 when the text with its terminating zero fits and was copied; else 0 and nothing written.
int resident_status_json(char* buffer, int size);
int resident_events_json(char* buffer, int size, uint64_t frame_lo, uint64_t frame_hi, uint32_t count);
inline constexpr uint32_t kResidentEventRing = 8192;
int resident_event_push(const char* op, int32_t file, uint32_t lba, uint32_t bytes, uint32_t served);
void resident_events_clear();
void append_json_string(std::string& target, const char* text);
