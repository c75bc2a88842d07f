/*
 * Turns a directory of PNGs named by two hex hashes into an index that is searched by upload hash
 * and palette hash. Loading settles the root, picks the image directory, reads the optional names
 * from the ini file, then enters each file under a 64-bit key with the upload hash in the upper
 * half. Two files with one key make that key ambiguous, and lookups then refuse to choose. The
 * caller gets a pack only after the whole build has succeeded, and the index is not changed here
 * after that. Destroying the pack also stops its decode thread.
 */
#include "hdtex/hashes_pack.h"
#include "hdtex/texture_image.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>

#include "config/env_table.h"
#include "core/hash.h"

namespace fs = std::filesystem;

namespace {

// Thrown for a pack that cannot be used, and caught in hd_load_hashes_pack. The message is not
// copied, so it must be a literal or live as long.
struct LoadFailure {
  const char* message;
};

void set_err(char* err, size_t size, const char* text) {
  if (err && size) std::snprintf(err, size, "%s", text);
}

bool is_regular(const fs::path& p) {
  // With an error code passed in, a missing or unreadable path gives false instead of an
  // exception.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return s;
}

// Is the first regular numeric PNG directly in dir there? Walk errors count as "none".
bool has_numeric_png(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    uint32_t a, b;
    if (is_regular(it->path()) && hd_match_numeric_png(it->path().string(), &a, &b)) return true;
  }
  return false;
}

// An FNV-1a hash over the keys alone, so changed pixels or ini names leave it as it was. The
// result is never 0.
uint32_t fingerprint_of(const std::unordered_map<uint64_t, HashesPackEntry>& index) {
  std::vector<uint64_t> keys;
  keys.reserve(index.size());
  for (const auto& kv : index) keys.push_back(kv.first);
  // The map has no fixed order; without the sort, equal packs could get different fingerprints.
  std::sort(keys.begin(), keys.end());
  uint32_t h = 0x811C9DC5u;
  for (uint64_t k : keys)
    for (int i = 0; i < 8; ++i) h = (h ^ (uint8_t)(k >> (8 * i))) * 0x01000193u;
  return h ? h : 1;
}

// May throw with the pack half filled, so the caller has to delete it on failure.
void build(HashesPack* pack, const fs::path& root) {
  fs::path dir, ini;
  if (has_numeric_png(root)) {
    dir = root;
    // In this layout the ini file is optional: if the parent has none either, parsing yields no
    // names and the images load without them.
    ini = is_regular(root / "Hashes.ini") ? root / "Hashes.ini" : root.parent_path() / "Hashes.ini";
  } else {
    if (!is_regular(root / "Hashes.ini")) throw LoadFailure{"no numeric PNGs or Hashes.ini + replacement directory found"};
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::string name = lower(it->path().filename().string());
      const std::string tail = "-texture-replacements";
      // The name was lowered first, so a directory such as Game-Texture-Replacements matches too.
      if (is_dir(it->path()) && name.size() >= tail.size() &&
          name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
        found.push_back(it->path());
    }
    if (found.size() != 1) throw LoadFailure{"pack root must contain exactly one *-texture-replacements directory"};
    dir = found.front();
    ini = root / "Hashes.ini";
  }
  pack->root = root.string();
  pack->replacement_dir = dir.lexically_normal().string();

  std::map<uint64_t, std::string> names;
  hd_parse_hashes_ini(ini.string(), &names);
  pack->ini_count = names.size();

  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) throw LoadFailure{"failed to scan replacement directory"};
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    uint32_t a, b;
    if (is_regular(it->path()) && hd_match_numeric_png(it->path().string(), &a, &b)) files.push_back(it->path());
  }
  // A failed step can also end the loop by turning the iterator into the end one, so the error is
  // tested again. Otherwise a half-read directory would pass for a complete pack.
  if (ec) throw LoadFailure{"failed to scan replacement directory"};
  if (files.empty()) throw LoadFailure{"replacement directory has no numeric PNGs"};
  // Directory order is unspecified; sorting fixes which of several files with one key supplies the
  // entry.
  std::sort(files.begin(), files.end());  // component by component, byte-wise

  for (const fs::path& f : files) {
    uint32_t up = 0, pal = 0;
    hd_match_numeric_png(f.string(), &up, &pal);
    ++pack->png_count;
    // Refused here, by name, rather than by a silent failed decode the first time it is drawn.
    const std::string oversized = hd_oversized_image_claim(f.string());
    if (!oversized.empty()) {
      std::fprintf(stderr, "corvael: texture pack: %s refused: %s\n", f.string().c_str(), oversized.c_str());
      ++pack->refused_count;
      continue;
    }
    const uint64_t key = (uint64_t)up << 32 | pal;
    auto at = pack->index.find(key);
    if (at != pack->index.end()) {
      // Counted once per key, however many files share it, because hd_hashes_pack_replacements
      // subtracts this count from the number of keys. The same name ending in .png and .PNG is one
      // way to get here.
      if (!at->second.ambiguous) {
        at->second.ambiguous = 1;
        ++pack->ambiguous_count;
      }
      continue;
    }
    auto name = names.find(key);
    pack->index.emplace(key, HashesPackEntry{key, up, pal, f.lexically_normal().string(),
                                             name != names.end() ? name->second : std::string(), 0});
    pack->upload_hashes.insert(up);
  }
  pack->fingerprint = fingerprint_of(pack->index);
}

}  // namespace

HashesPack::~HashesPack() {
  {
    // Setting stop under the lock keeps the decode thread from missing it between testing its
    // condition and going to sleep.
    std::lock_guard<std::mutex> g(decode.lock);
    decode.stop = true;
  }
  decode.wake.notify_all();
  // The lock must be free by now, because the thread takes it to see stop. A decode under way is
  // finished first, and the join keeps the members alive until the thread is done with them.
  if (decode.thread.joinable()) decode.thread.join();
}

void hd_destroy_hashes_pack(HashesPack* pack) { delete pack; }

int hd_load_hashes_pack(const char* root_arg, HashesPack** out, char* err, size_t err_size) {
  if (!out) {
    set_err(err, err_size, "out_pack is null");
    return 0;
  }
  *out = nullptr;
  set_err(err, err_size, "");
  HashesPack* pack = nullptr;
  try {
    std::string root_text = root_arg ? root_arg : "";
    // A null or empty argument falls back to the environment variable.
    if (root_text.empty()) {
      const char* env = env_raw(EnvVar::CORVAEL_HD_TEXTURE_ROOT);
      root_text = env ? env : "";
    }
    if (root_text.empty()) throw LoadFailure{"HD asset root is unset (CORVAEL_HD_TEXTURE_ROOT)"};
    std::error_code ec;
    fs::path root = fs::absolute(fs::path(root_text), ec);
    if (ec || !is_dir(root)) throw LoadFailure{"HD asset root is not a directory"};
    root = root.lexically_normal();
    // build may take the parent of root: for "/p/tex/" parent_path() would give "/p/tex", not
    // "/p". The root "/" itself has no relative part and is kept.
    if (root.has_relative_path() && root.filename().empty()) root = root.parent_path();  // drop a trailing "/"
    pack = new HashesPack();
    build(pack, root);
  } catch (const LoadFailure& f) {
    delete pack;
    set_err(err, err_size, f.message);
    return 0;
  } catch (const std::exception& e) {
    delete pack;
    set_err(err, err_size, e.what());
    return 0;
  }
  *out = pack;
  return 1;
}

// A missing file leaves the map empty and is not reported. Lines that do not parse are skipped,
// and the last of several lines for one key wins.
void hd_parse_hashes_ini(const std::string& path, std::map<uint64_t, std::string>* names) {
  names->clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = hd_trim(line);
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    // Splitting at the first sign lets the name contain more of them: "0000001A-0000002B =
    // tree=big" gives the name "tree=big".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    uint32_t a, b;
    if (!hd_parse_hash_pair(hd_trim(line.substr(0, eq)), &a, &b)) continue;
    const std::string name = hd_trim(line.substr(eq + 1));
    if (name.empty()) continue;
    (*names)[(uint64_t)a << 32 | b] = name;
  }
}

bool hd_match_numeric_png(const std::string& path, uint32_t* upload_hash, uint32_t* palette_hash) {
  const std::string name = fs::path(path).filename().string();
  if (name == "." || name == "..") return false;
  const size_t dot = name.rfind('.');
  // A name without an extension, or with nothing before its only dot, is no match.
  if (dot == std::string::npos || dot == 0) return false;
  if (lower(name.substr(dot)) != ".png") return false;
  return hd_parse_hash_pair(name.substr(0, dot), upload_hash, palette_hash);
}

bool hd_parse_hash_pair(const std::string& text, uint32_t* first, uint32_t* second) {
  const size_t dash = text.find('-');
  if (dash == std::string::npos || text.find('-', dash + 1) != std::string::npos) return false;
  const auto side = [](const std::string& s, uint32_t* v) {
    uint64_t x;
    if (!hd_parse_hex(s, 8, &x)) return false;
    *v = (uint32_t)x;
    return true;
  };
  uint32_t a, b;
  // Both sides must parse before either output is written, so a failure leaves the caller's values
  // untouched.
  if (!side(text.substr(0, dash), &a) || !side(text.substr(dash + 1), &b)) return false;
  if (first) *first = a;
  if (second) *second = b;
  return true;
}

// Text made up only of whitespace gives an empty string, since the second loop stops where the
// first one ended.
std::string hd_trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace((unsigned char)text[b])) ++b;
  while (e > b && std::isspace((unsigned char)text[e - 1])) --e;
  return text.substr(b, e - b);
}

// Returns 0 for a null vram or a mode above 1, which has no palette here. Mode 0 covers 16 entries
// and mode 1 covers 256, two bytes each.
uint32_t hd_palette_crc(const uint16_t* vram, uint32_t x, uint32_t y, uint32_t mode) {
  if (!vram || mode > 1) return 0;
  const uint32_t n = mode == 0 ? 16 : 256;
  uint8_t bytes[512];
  const uint16_t* row = vram + (size_t)(y & 511) * 1024;
  for (uint32_t i = 0; i < n; ++i) {
    // Columns wrap within the same 1024-wide row: x = 1020 in mode 0 reads columns 1020 to 1023,
    // then 0 to 11. Storing the low byte first makes the CRC independent of the host's byte order.
    const uint16_t v = row[(x + i) & 1023];
    bytes[2 * i] = (uint8_t)v;
    bytes[2 * i + 1] = (uint8_t)(v >> 8);
  }
  return crc32_buffer(bytes, 2 * (size_t)n);
}

// Ambiguous keys count as well, so 1 does not promise that hd_hashes_pack_find will return a
// match.
int hd_pack_has_upload_hash(const HashesPack* pack, uint32_t upload_hash) {
  return pack && pack->upload_hashes.count(upload_hash) ? 1 : 0;
}

// Answers 1 for a match, 0 for none, 2 for an ambiguous key and -1 without a pack. Unless it
// answers 1, out is left cleared; a null out just asks the question.
int hd_hashes_pack_find(const HashesPack* pack, uint32_t upload_hash, uint32_t palette_hash, TrackerMatch* out) {
  if (out) *out = TrackerMatch{};
  if (!pack) return -1;
  auto it = pack->index.find((uint64_t)upload_hash << 32 | palette_hash);
  if (it == pack->index.end()) return 0;
  if (it->second.ambiguous) return 2;
  if (out) {
    out->upload_hash = upload_hash;
    out->palette_hash = palette_hash;
    // Both pointers refer to strings inside the pack and end with it.
    out->image_path = it->second.file.c_str();
    out->ini_name = it->second.ini_name.c_str();
  }
  return 1;
}

// Ambiguous keys are left out: 10 keys with 2 of them ambiguous give 8.
uint64_t hd_hashes_pack_replacements(const HashesPack* pack) {
  return pack ? pack->index.size() - pack->ambiguous_count : 0;
}
