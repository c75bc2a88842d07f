/*
 * Loads a texture pack from a directory and serves its images through a background worker.
 * hd_load_yaml_pack collects the replacement files, parses each file name into a key, indexes it,
 * and then applies config.yaml, whose aliases go through the same index. Later,
 * hd_request_worker_job queues an entry for decoding, hd_worker_thread decodes it into the cache,
 * and hd_worker_image_get leases the ready pixels. The cache, queues, stamps and byte counts in
 * Worker are shared between threads under Worker::lock, which is released during file reading,
 * decoding and dump writing. hd_yaml_pack_destroy must stop and join the thread before the pack is
 * freed.
 */
#include "hdtex/yaml_pack.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <new>

namespace fs = std::filesystem;

namespace {

// When this many decodes wait, hd_request_worker_job answers 0 without queueing, so the caller has
// to ask again.
constexpr size_t kMaxQueuedDecodes = 32;
constexpr size_t kMaxCacheEntries = 512;
// Counts every directory entry the walk meets, folders and unrelated files included, not just
// images.
constexpr uint64_t kMaxWalkEntries = 1048576;
constexpr uint64_t kMaxConfigBytes = 1048576;
constexpr size_t kMaxConfigLine = 4096;
constexpr int kMaxDepth = 16;

// Thrown by the load helpers to abandon the whole load; hd_load_yaml_pack turns the message into
// the caller's error text. Problems that cost only one file or line go to hd_pack_warn instead.
struct LoadFailure {
  std::string message;
};

bool hex16(const std::string& s, uint64_t* out) { return s.size() == 16 && hd_parse_hex(s, 16, out); }

// Accepts plain decimal digits only: no sign, blank or empty text. Leading zeros pass. The output
// is untouched on failure.
bool digits_only(const std::string& s, uint64_t limit, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (uint64_t)(c - '0');
    // Checking after each digit keeps v from wrapping: with limit 65535, "65536" reaches 6553,
    // then 65536, and is refused there. The next multiplication thus starts from at most the
    // limit.
    if (v > limit) return false;
  }
  *out = v;
  return true;
}

// Keeps empty fields, so "a--b" gives "a", "" and "b". The field count stays tied to the number of
// dashes, and the name parser can rely on fixed positions.
std::vector<std::string> split_dash(const std::string& s) {
  std::vector<std::string> f;
  size_t at = 0;
  for (;;) {
    const size_t d = s.find('-', at);
    f.push_back(s.substr(at, d == std::string::npos ? std::string::npos : d - at));
    if (d == std::string::npos) return f;
    at = d + 1;
  }
}

std::string trim_blanks(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  // All-blank text must leave here, since there is no last non-blank character to measure to.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Evicts the ready entry with the oldest stamp (the first met among equals). Under the lock.
bool evict_oldest_ready(Worker* w) {
  auto victim = w->cache.end();
  for (auto it = w->cache.begin(); it != w->cache.end(); ++it)
    if (it->second.state == 2 && (victim == w->cache.end() || it->second.stamp < victim->second.stamp)) victim = it;
  // Queued, decoding and failed entries are never victims, so false means that no more bytes can
  // be freed.
  if (victim == w->cache.end()) return false;
  // Only the cache's share is dropped. A lease still holding the image keeps its pixels alive,
  // though cache_bytes no longer counts them.
  if (victim->second.image) w->cache_bytes -= victim->second.image->rgba.size();
  ++w->eviction_count;
  w->cache.erase(victim);
  return true;
}

// ---- the options of config.yaml ----------------------------------------------------------------

enum class OptKind { Integer, Flag, Count, Mib };
// One accepted config.yaml key and where its value goes. The offset is written through raw bytes
// in apply_option, so an Integer row must name a uint16_t field and a Flag row a uint8_t field.
struct OptionRow {
  const char* key;
  OptKind kind;
  size_t offset;  // into PackOptions (integers and flags)
  int limit;      // for the cache limits: 0 MaxHashCacheEntries, 1 MaxHashCacheVRAMUsageMB, 2 MaxReplacementCacheVRAMUsage
};

#define INT_OPT(key, field) {key, OptKind::Integer, offsetof(PackOptions, field), -1}
#define FLAG_OPT(key, field) {key, OptKind::Flag, offsetof(PackOptions, field), -1}
const OptionRow kOptions[] = {
    INT_OPT("MaxVRAMWriteSplits", max_vram_write_splits),
    INT_OPT("MaxVRAMWriteCoalesceWidth", max_vram_write_coalesce_width),
    INT_OPT("MaxVRAMWriteCoalesceHeight", max_vram_write_coalesce_height),
    INT_OPT("DumpTextureWidthThreshold", dump_texture_width_threshold),
    INT_OPT("DumpTextureHeightThreshold", dump_texture_height_threshold),
    INT_OPT("DumpVRAMWriteWidthThreshold", dump_vram_write_width_threshold),
    INT_OPT("DumpVRAMWriteHeightThreshold", dump_vram_write_height_threshold),
    FLAG_OPT("DumpTexturePages", dump_texture_pages),
    FLAG_OPT("DumpFullTexturePages", dump_full_texture_pages),
    FLAG_OPT("DumpTextureForceAlphaChannel", dump_texture_force_alpha_channel),
    FLAG_OPT("DumpVRAMWriteForceAlphaChannel", dump_vram_write_force_alpha_channel),
    FLAG_OPT("DumpC16Textures", dump_c16_textures),
    FLAG_OPT("ReducePaletteRange", reduce_palette_range),
    FLAG_OPT("ConvertCopiesToWrites", convert_copies_to_writes),
    FLAG_OPT("ReplacementScaleLinearFilter", replacement_scale_linear_filter),
    {"MaxHashCacheEntries", OptKind::Count, 0, 0},
    {"MaxHashCacheVRAMUsageMB", OptKind::Mib, 0, 1},
    {"MaxReplacementCacheVRAMUsage", OptKind::Mib, 0, 2},
};
#undef INT_OPT
#undef FLAG_OPT

// Finds the row by exact, case-sensitive key and stores the value. A bad value warns and leaves
// the earlier setting, and a repeated key overrides the one before. The worker's budget can be set
// without the lock because this runs during loading, before any request has started the thread.
void apply_option(ConfigYamlPack* pack, const std::string& key, const std::string& value) {
  for (const OptionRow& row : kOptions) {
    if (key != row.key) continue;
    uint8_t* base = reinterpret_cast<uint8_t*>(&pack->options);
    switch (row.kind) {
      case OptKind::Integer: {
        uint16_t v;
        // The field is reached by byte offset, so memcpy stores the two bytes without a typed
        // pointer into the struct.
        if (hd_parse_u16(value, &v)) std::memcpy(base + row.offset, &v, sizeof v);
        else hd_pack_warn(pack, "invalid config.yaml integer: " + key);
        return;
      }
      case OptKind::Flag: {
        std::string l = value;
        for (char& c : l)
          if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (l == "true" || l == "1" || l == "yes" || l == "on") base[row.offset] = 1;
        else if (l == "false" || l == "0" || l == "no" || l == "off") base[row.offset] = 0;
        else hd_pack_warn(pack, "invalid config.yaml boolean: " + key);
        return;
      }
      case OptKind::Count:
      case OptKind::Mib: {
        uint32_t v;
        if (!hd_parse_u32(value, &v)) {
          hd_pack_warn(pack, "invalid config.yaml cache limit: " + key);
          return;
        }
        if (row.limit == 0) pack->max_hash_cache_entries = std::min<uint64_t>(v, 4096);
        // Widening before the multiplication matters: 4096 MiB is 2^32 bytes, which would wrap to
        // 0 in 32 bits. The cap equals the 64 MiB defaults, so the file can only lower these
        // limits: 100 becomes 67108864 bytes, 16 becomes 16777216.
        const uint64_t bytes = std::min<uint64_t>((uint64_t)v * 1048576u, 64ull << 20);
        if (row.limit == 1) pack->max_hash_cache_vram_bytes = bytes;
        // A value of 0 turns image decoding off: hd_request_worker_job then refuses each entry not
        // already cached.
        if (row.limit == 2) pack->worker.budget = bytes;
        return;
      }
    }
  }
  hd_pack_warn(pack, "unsupported config.yaml option: " + key);
}

// Maps a replacement name to an image elsewhere under the replacements directory. A bad alias is
// skipped with a warning; only a full index ends the load.
void add_alias(ConfigYamlPack* pack, std::istream& in, const std::string& key_text, const std::string& value) {
  ReplacementKey key;
  if (!hd_parse_replacement_name(key_text.c_str(), &key)) {
    hd_pack_warn(pack, "invalid alias key");
    return;
  }
  std::string path_text = value;
  // A block marker puts the path on the following line. That line is taken from the caller's
  // stream, so read_config resumes after it, and only one line of the block is read as the path.
  if (value == "|" || value == "|-" || value == ">" || value == ">-") {
    std::string next;
    if (!std::getline(in, next)) {
      hd_pack_warn(pack, "unsupported alias block");
      return;
    }
    const size_t first = next.find_first_not_of(" \t");
    // The path line needs at least four leading blanks, deeper than the alias key itself; a blank
    // line is refused as well.
    if (first == std::string::npos || first <= 3) {
      hd_pack_warn(pack, "unsupported alias block");
      return;
    }
    path_text = trim_blanks(next);
  }
  const fs::path rel(path_text);
  // The path must be relative, name an image file and hold no ".." part, so that joining it below
  // cannot lead textually out of the replacements directory.
  bool bad = path_text.empty() || rel.has_root_directory() || rel.has_root_name() || !hd_is_image_file(path_text.c_str());
  for (const fs::path& part : rel)
    if (part == "..") bad = true;
  if (bad) {
    hd_pack_warn(pack, "unsupported alias path");
    return;
  }
  const fs::path target = fs::path(pack->replacements_dir) / rel;
  std::error_code ec;
  if (!fs::is_regular_file(target, ec)) {
    hd_pack_warn(pack, "alias target missing");
    return;
  }
  // Checked here because hd_index_add would mark the existing entry ambiguous, and requests for it
  // would then be refused. The alias gives way silently instead.
  if (pack->names.count(hd_format_name(key))) return;  // a file or an earlier alias has the name
  std::string error;
  if (!hd_index_add(pack, key, target.string(), &error)) throw LoadFailure{error};
}

// Reads a small line-based subset of YAML: top-level "key: value" options and one indented list
// under "Aliases". A missing file is normal and leaves the defaults.
void read_config(ConfigYamlPack* pack, const fs::path& file) {
  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  if (ec || !fs::exists(st)) return;
  const uintmax_t size = fs::file_size(file, ec);
  if (ec || size > kMaxConfigBytes) {
    hd_pack_warn(pack, "config.yaml exceeds 1 MiB");
    return;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  bool aliases = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = trim_blanks(line);
    if (t.empty() || t[0] == '#') continue;
    if (line.size() > kMaxConfigLine) {
      hd_pack_warn(pack, "oversized config.yaml line");
      continue;
    }
    // The first colon splits the line, so a key cannot contain one, while a value may.
    const size_t colon = t.find(':');
    if (colon == std::string::npos) {
      hd_pack_warn(pack, "unsupported config.yaml syntax");
      continue;
    }
    const std::string key = hd_yaml_scalar(t.substr(0, colon));
    const std::string value = hd_yaml_scalar(t.substr(colon + 1));
    // Indentation is judged on the untrimmed line. Indented lines belong to "Aliases" while that
    // section is open; any other top-level key closes it.
    if (line[0] == ' ' || line[0] == '\t') {
      if (aliases) add_alias(pack, in, key, value);
      else hd_pack_warn(pack, "unsupported nested config.yaml option: " + key);
      continue;
    }
    if (key == "Aliases") {
      aliases = true;
      continue;
    }
    aliases = false;
    apply_option(pack, key, value);
  }
}

// Collects the paths of candidate images by name prefix and extension, without parsing the names.
// A missing directory gives an empty list, while a failure to inspect or scan it throws.
void walk_replacements(ConfigYamlPack* pack, std::vector<fs::path>* files) {
  const fs::path dir(pack->replacements_dir);
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw LoadFailure{"cannot inspect replacement directory: " + ec.message()};
  if (ec || !fs::is_directory(st)) return;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) throw LoadFailure{"cannot scan replacement directory: " + ec.message()};
  uint64_t visited = 0;
  for (; it != end;) {
    if (++visited > kMaxWalkEntries) throw LoadFailure{"texture replacement directory scan limit exceeded"};
    const fs::directory_entry& e = *it;
    std::error_code sec;
    const bool deep = it.depth() >= kMaxDepth;
    if (deep) {
      hd_pack_warn(pack, "replacement nesting exceeds 16 levels");
      // Entries directly in the root have depth 0. A folder met at depth 16 is not entered, but a
      // file at that depth is still considered below.
      if (e.is_directory(sec)) it.disable_recursion_pending();
    }
    if (e.is_regular_file(sec)) {
      const std::string name = e.path().filename().string();
      // "vram-write-" names are collected too, though hd_parse_replacement_name accepts only the
      // other two kinds; they end as a filename warning in the loader rather than being passed
      // over silently.
      if (name.rfind("texupload-", 0) == 0 || name.rfind("texpage-", 0) == 0 || name.rfind("vram-write-", 0) == 0) {
        if (!hd_is_image_file(name.c_str())) {
          hd_pack_warn(pack, "unsupported replacement image format");
        } else {
          // Bounds the list before it is sorted and indexed; the same limit is applied to entries
          // in hd_index_add, where aliases count as well.
          if (files->size() >= kHdMaxEntries) throw LoadFailure{"texture replacement file limit (262144) exceeded"};
          files->push_back(e.path());
        }
      }
    }
    // The error_code form reports failure through ec instead of throwing, so the message can name
    // the scan.
    it.increment(ec);
    if (ec) throw LoadFailure{"cannot scan replacement directory: " + ec.message()};
  }
}

}  // namespace

ConfigYamlPack* hd_yaml_pack_create() {
  ConfigYamlPack* pack = new (std::nothrow) ConfigYamlPack();
  // The first checkpoint falls due one second, in nanoseconds, after creation.
  if (pack) pack->next_checkpoint = hd_monotonic_ns() + 1000000000ull;
  return pack;
}

// Accepts null. Dumps already queued are still written before the join returns, while waiting
// decodes are dropped, so this call can block on file output.
void hd_yaml_pack_destroy(ConfigYamlPack* pack) {
  if (!pack) return;
  {
    // Setting stop under the lock closes the gap between the worker's check of it and its wait;
    // otherwise the notification could be lost and the join would hang.
    std::lock_guard<std::mutex> g(pack->worker.lock);
    pack->worker.stop = 1;
  }
  pack->worker.wake.notify_all();
  if (pack->worker.thread.joinable()) pack->worker.thread.join();
  delete pack;
}

bool hd_parse_u16(const std::string& text, uint16_t* out) {
  uint64_t v;
  if (!digits_only(text, 65535, &v)) return false;
  *out = (uint16_t)v;
  return true;
}

bool hd_parse_u32(const std::string& text, uint32_t* out) {
  uint64_t v;
  if (!digits_only(text, 4294967295u, &v)) return false;
  *out = (uint32_t)v;
  return true;
}

// Parses text such as "64x32". Both sides must be 1 to 65535, and a second "x" fails as a
// non-digit. The outputs are written only when both sides are good.
bool hd_parse_size(const std::string& text, uint16_t* width, uint16_t* height) {
  const size_t x = text.find('x');
  if (x == std::string::npos) return false;
  uint16_t w, h;
  if (!hd_parse_u16(text.substr(0, x), &w) || !hd_parse_u16(text.substr(x + 1), &h) || !w || !h) return false;
  *width = w;
  *height = h;
  return true;
}

// Turns a file name or a bare alias key into a ReplacementKey, written only on success. Palette
// modes need ten dash-separated fields, as in
// texupload-P8-0123456789abcdef-fedcba9876543210-64x64-0-0-32x32-P0-255. C16 has no palette hash
// or palette range, which leaves seven.
bool hd_parse_replacement_name(const char* name_arg, ReplacementKey* key) {
  if (!name_arg || !key) return false;
  try {
    std::string name(name_arg);
    if (name.size() > 192 || name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
    if (name.find('.') != std::string::npos) {
      if (!hd_is_image_file(name.c_str())) return false;
      // Everything from the first dot on is cut, so fields cannot contain dots. A name without a
      // dot skips the extension check, which lets alias keys omit it.
      name.resize(name.find('.'));
    }
    const std::vector<std::string> f = split_dash(name);
    if (f.size() != 10 && f.size() != 7) return false;
    ReplacementKey k{};
    if (f[0] == "texupload") k.kind = 0;
    else if (f[0] == "texpage") k.kind = 1;
    else return false;
    std::string mode = f[1];
    // "ST" is a prefix of the mode: "STP8" sets semi_transparent and leaves "P8" to be matched.
    if (mode.size() > 2 && mode.compare(0, 2, "ST") == 0) {
      k.semi_transparent = 1;
      mode = mode.substr(2);
    }
    if (mode == "P4") k.mode = 0;
    else if (mode == "P8") k.mode = 1;
    else if (mode == "C16") k.mode = 2;
    else return false;
    if (!hex16(f[2], &k.texture_hash)) return false;
    // The size and position fields start at 3 for C16 and at 4 when a palette hash comes before
    // them.
    size_t at = 3;
    if (k.mode == 2) {
      if (f.size() != 7) return false;
    } else {
      if (f.size() != 10 || !hex16(f[3], &k.palette_hash)) return false;
      at = 4;
    }
    if (!hd_parse_size(f[at], &k.source_width, &k.source_height) || !hd_parse_u16(f[at + 1], &k.x) ||
        !hd_parse_u16(f[at + 2], &k.y) || !hd_parse_size(f[at + 3], &k.width, &k.height))
      return false;
    if (k.mode != 2) {
      uint32_t lo, hi;
      const std::string& pmin = f[8];
      // The lower palette bound carries a "P" and the upper one does not: "P0" and "255" give the
      // range 0 to 255.
      if (pmin.empty() || pmin[0] != 'P' || !hd_parse_u32(pmin.substr(1), &lo) || lo > 255) return false;
      if (!hd_parse_u32(f[9], &hi) || hi > 255) return false;
      k.palette_min = (uint8_t)lo;
      k.palette_max = (uint8_t)hi;
    }
    if (!hd_key_valid(k)) return false;
    *key = k;
    return true;
  } catch (...) {
    return false;
  }
}

// Adds one entry under its canonical name. The names and hash maps store 0-based positions in
// entries, whereas the worker calls take that position plus one. Entries are only appended, so
// stored positions stay valid.
bool hd_index_add(ConfigYamlPack* pack, const ReplacementKey& key, const std::string& path, std::string* error) {
  char buf[192];
  const std::string name = hd_format_name_checked(key, buf, sizeof buf) ? std::string(buf) : std::string();
  auto it = pack->names.find(name);
  if (it != pack->names.end()) {
    ReplacementEntry& first = pack->entries[it->second];
    // A second file with the same name adds no entry and still returns true. The first is marked
    // ambiguous, which makes requests for it fail, and is counted once however many duplicates
    // follow.
    if (!first.ambiguous) {
      first.ambiguous = 1;
      ++pack->ambiguous_count;
    }
    return true;
  }
  if (pack->entries.size() >= kHdMaxEntries) {
    if (error) *error = "texture replacement entry limit (262144) exceeded";
    return false;
  }
  const uint64_t i = pack->entries.size();
  pack->names.emplace(name, i);
  if (key.kind == 0) {
    pack->texupload[key.mode][key.texture_hash].push_back(i);
  } else {
    // Packs four 16-bit values into one map key without overlap: x 64, y 0, width 256, height 256
    // gives 0x0040000001000100. Entries sharing a rectangle share a group and are then told apart
    // by texture hash.
    const uint64_t rect = (uint64_t)key.x << 48 | (uint64_t)key.y << 32 | (uint64_t)key.width << 16 | key.height;
    TexpageGroup& g = pack->texpage[key.mode][rect];
    g.rect = HdRect{key.x, key.y, key.width, key.height};
    g.by_hash[key.texture_hash].push_back(i);
  }
  pack->entries.push_back(ReplacementEntry{key, path, 0});
  return true;
}

// Asks for entry k, counted from 1, and never waits for the decode. A cached entry is only
// restamped and its state reported; otherwise a queued entry is created, and the caller polls
// until the answer is 1 or -1.
int hd_request_worker_job(ConfigYamlPack* pack, uint64_t k) {
  if (!pack || k == 0 || k > pack->entries.size() || pack->entries[k - 1].ambiguous) return -1;
  Worker* w = &pack->worker;
  std::lock_guard<std::mutex> g(w->lock);
  auto it = w->cache.find(k);
  if (it != w->cache.end()) {
    it->second.stamp = ++w->use_counter;
    return it->second.state == 2 ? 1 : it->second.state == 3 ? -1 : 0;
  }
  if (w->budget == 0) return -1;
  if (w->decode_queue.size() >= kMaxQueuedDecodes) return 0;
  if (w->cache.size() >= kMaxCacheEntries) {
    auto victim = w->cache.end();
    // Unlike evict_oldest_ready, failed entries can go too, which allows them to be tried again
    // later. Queued and decoding entries stay, because the worker still needs them; if nothing
    // else is left, the caller must ask again.
    for (auto e = w->cache.begin(); e != w->cache.end(); ++e)
      if ((e->second.state == 2 || e->second.state == 3) &&
          (victim == w->cache.end() || e->second.stamp < victim->second.stamp))
        victim = e;
    if (victim == w->cache.end()) return 0;
    if (victim->second.image) w->cache_bytes -= victim->second.image->rgba.size();
    w->cache.erase(victim);
  }
  try {
    // The thread starts with the first decode that needs it. It blocks on the lock held here until
    // the entry and its queue item are both in place.
    if (!w->thread.joinable()) w->thread = std::thread(hd_worker_thread, w);
    w->cache.emplace(k, ImageCacheEntry{k, 0, pack->entries[k - 1].path, nullptr, 0});
    w->decode_queue.push_back(k);
  } catch (...) {
    // Undoes a half-made request: an entry left in state 0 without a queue item would answer "not
    // yet" forever.
    w->cache.erase(k);
    return -1;
  }
  w->wake.notify_one();
  return 0;
}

// Never queues anything: an entry that was not requested, or has been evicted, gives 0. The lease
// is cleared first, so it holds nothing stale on other results.
int hd_worker_image_get(ConfigYamlPack* pack, uint64_t k, ImageLease* lease) {
  if (!lease) return -1;
  *lease = ImageLease{};
  if (!pack) return 0;
  Worker* w = &pack->worker;
  std::lock_guard<std::mutex> g(w->lock);
  auto it = w->cache.find(k);
  if (it == w->cache.end()) return 0;
  if (it->second.state == 3) return -1;
  if (it->second.state != 2 || !it->second.image) return 0;
  const std::shared_ptr<Image>& img = it->second.image;
  // Sharing ownership keeps the pixel pointer valid after the lock is released, even if the worker
  // evicts the entry.
  lease->owner = img;
  lease->pixels = img->rgba.data();
  lease->width = img->width;
  lease->height = img->height;
  lease->stride = img->width * 4;
  // Leasing counts as use, so images being drawn are evicted later than idle ones.
  it->second.stamp = ++w->use_counter;
  return 1;
}

namespace {

// Writes one taken dump job outside the lock; the failure, if any, becomes the error text.
void run_dump_job(Worker* w, std::unique_lock<std::mutex>& g) {
  // Entered and left with the lock held. The job is moved out first, so the queue can change while
  // the file is being written.
  DumpJob job = std::move(w->dump_queue.front());
  w->dump_queue.pop_front();
  w->busy = 1;
  w->wake.notify_all();
  g.unlock();
  std::string error;
  try {
    error = hd_write_dump_file(job.path, *job.image);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "texture dump allocation failed";
  }
  // The size is read before the image reference is dropped, and the drop happens outside the lock,
  // where freeing a large buffer holds up no other thread.
  const uint64_t bytes = job.image ? job.image->rgba.size() : 0;
  job.image.reset();
  g.lock();
  w->busy = 0;
  // The bytes leave the total only after the write has ended, so a dump in progress still counts
  // as queued.
  w->queued_dump_bytes -= bytes;
  if (!error.empty()) w->error_text = error;
  g.unlock();
  w->wake.notify_all();
  g.lock();
}

}  // namespace

// Runs until stop is set and the dump queue is empty. Dumps take precedence over decodes, so a
// steady flow of dumps delays image loading.
void hd_worker_thread(Worker* w) {
  std::unique_lock<std::mutex> g(w->lock);
  for (;;) {
    if (w->stop) {
      if (w->dump_queue.empty()) return;  // queued decode jobs are dropped
      run_dump_job(w, g);
      continue;
    }
    if (!w->dump_queue.empty()) {
      run_dump_job(w, g);
      continue;
    }
    if (w->decode_queue.empty()) {
      w->wake.wait(g);
      continue;
    }
    const uint64_t k = w->decode_queue.front();
    w->decode_queue.pop_front();
    auto it = w->cache.find(k);
    if (it == w->cache.end()) continue;
    it->second.state = 1;
    // Path and budget are copied while the lock is held, because the cache entry must not be
    // touched during the unlocked decode.
    const std::string path = it->second.image_path;
    const uint64_t budget = w->budget;
    g.unlock();

    std::shared_ptr<Image> img;
    std::vector<uint8_t> data;
    if (hd_read_image_file(path, &data) && hd_png_chunks_fit(path, data)) {
      auto decoded = std::make_shared<Image>();
      if (decode_texture_image(data.data(), data.size(), budget, decoded.get(), nullptr)) img = std::move(decoded);
    }

    g.lock();
    // The entry is looked up again because a request made meanwhile may have inserted into the
    // map, and a rehash invalidates iterators.
    it = w->cache.find(k);
    if (it == w->cache.end()) continue;
    if (!img) {
      // Failures stay cached, so later requests get -1 at once instead of reading a bad file
      // again.
      it->second.state = 3;
      continue;
    }
    const uint64_t bytes = img->rgba.size();
    // Makes room by evicting the least recently used images. With a 64 MiB budget, 60 MiB cached
    // and an 8 MiB image, it runs until at most 56 MiB remain. The entry being filled is in state
    // 1 and cannot be chosen.
    while (w->cache_bytes + bytes > w->budget && evict_oldest_ready(w)) {
    }
    it = w->cache.find(k);
    if (w->cache_bytes + bytes > w->budget) {
      // Reached when nothing ready is left to evict and the image still does not fit; it is then
      // treated as a failed decode.
      it->second.state = 3;
      continue;
    }
    it->second.image = std::move(img);
    w->cache_bytes += bytes;
    ++w->decoded_count;
    it->second.stamp = ++w->use_counter;
    it->second.state = 2;
  }
}

void hd_pack_warn(ConfigYamlPack* pack, const std::string& text) {
  if (!pack) return;
  ++pack->warning_count;
  // The length is tested before appending, so the last message may run past 2048 characters. Later
  // warnings are only counted.
  if (pack->warnings.size() >= 2048) return;
  if (!pack->warnings.empty()) pack->warnings += "; ";
  pack->warnings += text;
}

// Strips a matching pair of outer quotes, or else a trailing comment. The comment needs a blank
// before the "#": "8 # note" gives "8", while "a#b" stays whole.
std::string hd_yaml_scalar(const std::string& raw) {
  const std::string t = trim_blanks(raw);
  if (t.size() >= 2 && (t[0] == '\'' || t[0] == '"') && t.back() == t[0]) return t.substr(1, t.size() - 2);
  const size_t hash = t.find(" #");
  if (hash != std::string::npos) return trim_blanks(t.substr(0, hash));
  return t;
}

// Returns 1 with the pack in *out, or 0 with *out null and the reason in err, cut to err_size. The
// caller owns the pack and frees it with hd_yaml_pack_destroy. A root that does not exist still
// loads, as an empty pack.
int hd_load_yaml_pack(const char* root_arg, ConfigYamlPack** out, char* err, size_t err_size) {
  const auto fail = [&](const std::string& m) {
    if (err && err_size) std::snprintf(err, err_size, "%s", m.c_str());
    return 0;
  };
  if (out) *out = nullptr;
  if (!out || !root_arg || !*root_arg) return fail("texture pack root is unset");
  ConfigYamlPack* pack = hd_yaml_pack_create();
  if (!pack) return fail("texture pack allocation failed");
  try {
    std::error_code ec;
    fs::path root = fs::absolute(fs::path(root_arg), ec);
    if (ec) throw LoadFailure{"texture pack root is not a directory"};
    root = root.lexically_normal();
    // Normalizing "/packs/a/" leaves an empty last component, which would hide a folder called
    // "replacements" from the test below. A bare filesystem root has no relative part and is kept.
    if (root.has_relative_path() && root.filename().empty()) root = root.parent_path();
    const fs::file_status st = fs::status(root, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) throw LoadFailure{"texture pack root is not a directory"};
    std::string last = root.filename().string();
    for (char& c : last)
      if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    fs::path pack_root = root, replacements = root / "replacements";
    // The caller may point at the replacements folder itself, in any letter case; config.yaml and
    // dumps are then looked for beside it.
    if (last == "replacements") {
      replacements = root;
      pack_root = root.parent_path();
    }
    pack->root = pack_root.string();
    pack->replacements_dir = replacements.string();
    pack->dumps_dir = (pack_root / "dumps").string();

    std::vector<fs::path> files;
    walk_replacements(pack, &files);
    // Directory order is unspecified. Sorting makes entry numbers, and which of two duplicates
    // comes first, the same for the same set of files.
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      ReplacementKey key;
      if (!hd_parse_replacement_name(f.filename().string().c_str(), &key)) {
        hd_pack_warn(pack, "invalid or unsupported replacement filename");
        continue;
      }
      const std::string oversized = hd_oversized_image_claim(f.string());
      if (!oversized.empty()) {
        hd_pack_warn(pack, f.string() + " refused: " + oversized);
        continue;
      }
      std::string error;
      if (!hd_index_add(pack, key, f.string(), &error)) throw LoadFailure{error};
    }
    // Runs after the files are indexed, so a real file takes precedence over an alias of the same
    // name.
    read_config(pack, pack_root / "config.yaml");
  } catch (const LoadFailure& f) {
    hd_yaml_pack_destroy(pack);
    return fail(f.message);
  } catch (const std::exception& e) {
    hd_yaml_pack_destroy(pack);
    return fail(e.what());
  } catch (...) {
    hd_yaml_pack_destroy(pack);
    return fail("texture pack allocation failed");
  }
  *out = pack;
  return 1;
}
