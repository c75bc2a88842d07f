// Shard cache: manifests, sidecars, the ABI preflight and the two indexes.
#include "overlay/shard_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <set>

#include "config/atomic_file.h"
#include "config/env_table.h"
#include "core/bus.h"
#include "overlay/shard_access.h"
#include "overlay/shard_loader.h"

namespace {

// Turns the shard folders on disk into two in-memory indexes, one of library files and one of the
// functions their manifests list. scan_shard_cache drives it: for both flavours it sweeps leftover
// work files, indexes library names and drops libraries that fail the ABI preflight, then reads
// the manifests into candidate rows chained by address bucket, by library and by page. The shared
// state lives in shard_cache(), and set_shard_cache_location has to fill in root, game and
// fingerprint before a scan, because the folder names are built from them. Refused libraries and
// manifests are reported through set_overlay_refusal, which leaves its text in this buffer.
char g_last_message[256];

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the fields of a record: each preceded by at least one blank, 1 to max_digits hex digits;
// only blanks may follow the last. False when a field is missing or malformed.
bool read_fields(const char* p, const char* end, int count, int max_digits, uint64_t* out) {
  for (int i = 0; i < count; ++i) {
    if (p == end || !is_blank(*p)) return false;
    while (p < end && is_blank(*p)) ++p;
    uint64_t v = 0;
    int n = 0;
    while (p < end && hex_value(*p) >= 0) {
      // Leading zeros count towards the limit: with max_digits 8, the nine digits of 080010000 are
      // refused. The callers pass 8 or 16, so the shift below cannot push bits out of the 64-bit
      // value.
      if (++n > max_digits) return false;
      v = v << 4 | uint64_t(hex_value(*p));
      ++p;
    }
    if (n == 0) return false;
    out[i] = v;
  }
  while (p < end && is_blank(*p)) ++p;
  return p == end;
}

bool read_small_file(const char* path, size_t cap, std::string* out) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging on a FIFO without a writer, which the regular-file test below then turns away.
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // The checks use the open descriptor, so they describe the file that is read even if the path is
  // replaced meanwhile. A file larger than cap is refused whole, not cut.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || size_t(st.st_size) > cap) {
    ::close(fd);
    return false;
  }
  out->assign(size_t(st.st_size), '\0');
  size_t done = 0;
  while (done < out->size()) {
    const ssize_t n = ::read(fd, out->data() + done, out->size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  ::close(fd);
  out->resize(done);
  return true;
}

constexpr const char kProvenancePrefix[] = "# corvael overlay provenance ";
constexpr const char kResidentText[] = "corvael bios resident shard v1";

}  // namespace

void set_overlay_last_message(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(g_last_message, sizeof g_last_message, format, ap);
  va_end(ap);
}

const char* overlay_last_message() { return g_last_message; }

void set_overlay_refusal(const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  const size_t n = strnlen(text, sizeof g_last_message - 1);
  std::memcpy(g_last_message, text, n);
  g_last_message[n] = 0;
  // Each refusal once on standard error, whole: a lazy load retried at every offer says it again
  // only in the last message.
  static std::set<std::string>* told = new std::set<std::string>;
  // After 256 different texts nothing further is printed, which bounds both the set and the
  // output; the last message is still updated. The text kept here may be longer than the 255
  // characters that fit in that message.
  if (told->size() < 256 && told->insert(text).second) std::fprintf(stderr, "native code: %s\n", text);
}

// Accepts a record whose entry is word-aligned, lies in the first 8 MiB and is addressed through
// KUSEG, KSEG0 or KSEG1 (top three bits 0, 4 or 5), with 1 to 16 disjoint ranges of whole words
// given as KSEG0 addresses. One range must hold the entry's instruction word.
bool check_function_record(const ShardFunctionRecord& f) {
  if (f.present != 1 || f.range_count < 1 || f.range_count > 16) return false;
  const uint32_t top = f.address >> 29;
  if ((f.address & 3) || (f.address & 0x1FFFFFFF) >= 0x800000 || !(top == 0 || top == 4 || top == 5)) return false;
  const uint32_t a = f.address & 0x1FFFFFFF;
  bool inside = false;
  for (uint32_t i = 0; i < f.range_count; ++i) {
    const uint32_t s = f.range_start[i], n = f.range_length[i];
    // The end is computed in 64 bits so that a huge length cannot wrap past the limit. After this
    // line s + n is at most 0x80800000, so the 32-bit sums in the overlap test below are exact.
    if (s < 0x80000000u || s > 0x807FFFFFu || (s & 3) || (n & 3) || n < 4 || uint64_t(s) + n > 0x80800000u) return false;
    for (uint32_t j = 0; j < i; ++j) {
      const uint32_t t = f.range_start[j], m = f.range_length[j];
      if (s < t + m && t < s + n) return false;
    }
    const uint32_t s29 = s & 0x1FFFFFFF;
    // n is at least 4 here, so n - 4 cannot underflow. Example: a range at 0x80010000 of length 8
    // covers the entries 0x10000 and 0x10004, but not 0x10008.
    if (s29 <= a && a <= s29 + n - 4) inside = true;
  }
  return inside;
}

// Fills a local manifest and moves it to out at the very end, so a failed parse leaves out
// untouched; a null out just validates. Lines that start with no known record letter are skipped,
// while a malformed S, P, F or R record fails the whole text.
bool parse_shard_manifest(const char* text, size_t length, ShardManifest* out) {
  ShardManifest m;
  bool seen_s = false, seen_f = false;
  int provenance_lines = 0;
  size_t pos = 0;
  while (pos < length) {
    size_t end = pos;
    while (end < length && text[end] != '\n') ++end;
    const char* line = text + pos;
    const size_t n = end - pos;
    pos = end < length ? end + 1 : end;
    if (n > 159) return false;
    size_t before_cr = n;
    for (size_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      if (c == 0 || c >= 0x80) return false;
      if (c == '\r' && before_cr == n) before_cr = i;
    }
    if (before_cr > 128) return false;
    const char* p = line;
    const char* e = line + n;
    // The provenance line must start in the first column. An unknown value or a second such line
    // sets provenance to -1 without failing the parse; find_duplicate_bundle then matches nothing
    // for that manifest.
    if (n >= sizeof kProvenancePrefix - 1 && std::memcmp(line, kProvenancePrefix, sizeof kProvenancePrefix - 1) == 0) {
      std::string rest(line + sizeof kProvenancePrefix - 1, e);
      if (!rest.empty() && rest.back() == '\r') rest.pop_back();
      ++provenance_lines;
      if (provenance_lines > 1) m.provenance = -1;
      else if (rest == "hosted-v1") m.provenance = 1;
      else if (rest == "orphan-v1") m.provenance = 2;
      else m.provenance = -1;
      continue;
    }
    while (p < e && is_blank(*p)) ++p;
    if (p == e) continue;
    const char kind = *p;
    // The letter has to stand alone: a line "Range" is skipped as plain text, while a lone "R"
    // goes on and fails in read_fields for want of its fields.
    if ((kind != 'S' && kind != 'P' && kind != 'F' && kind != 'R') || (p + 1 < e && !is_blank(p[1]))) continue;
    ++p;
    uint64_t v[2] = {0, 0};
    switch (kind) {
      case 'S': {
        // The segment may be named once and before the first F record, since F addresses are
        // checked against it as they are read; without an S record it stays 0x80000000.
        if (seen_s || seen_f || !read_fields(p, e, 1, 8, v)) return false;
        const uint32_t s = uint32_t(v[0]);
        if (s != 0 && s != 0x80000000u && s != 0xA0000000u) return false;
        m.segment = s;
        seen_s = true;
        break;
      }
      case 'P':
        if (m.has_pair || !read_fields(p, e, 1, 16, v)) return false;
        m.has_pair = true;
        m.pair_id = v[0];
        break;
      case 'F': {
        if (!read_fields(p, e, 2, 8, v)) return false;
        const uint32_t a = uint32_t(v[0]);
        // The top three bits of the address must equal the segment: under 0x80000000 the entry
        // 0x80012340 is taken, and 0xA0012340 fails the manifest.
        if ((a & 0xE0000000u) != m.segment) return false;
        if (m.functions.size() >= kCandidateRowCap) return false;
        ShardFunctionRecord f{};
        f.address = a;
        f.crc32 = uint32_t(v[1]);
        f.present = 1;
        m.functions.push_back(f);
        seen_f = true;
        break;
      }
      case 'R': {
        if (!read_fields(p, e, 2, 8, v)) return false;
        // A well-formed range before the first function belongs to nothing and is dropped; later
        // ones attach to the latest F record, so the order of lines matters.
        if (!seen_f) break;
        ShardFunctionRecord& f = m.functions.back();
        if (v[1] == 0 || f.range_count >= 16) return false;
        f.range_start[f.range_count] = uint32_t(v[0]);
        f.range_length[f.range_count] = uint32_t(v[1]);
        ++f.range_count;
        break;
      }
    }
  }
  if (m.functions.empty()) return false;
  std::vector<uint32_t> seen;
  seen.reserve(m.functions.size());
  for (const ShardFunctionRecord& f : m.functions) {
    if (f.range_count == 0) return false;
    const uint32_t a = f.address & 0x1FFFFFFF;
    bool inside = false;
    for (uint32_t i = 0; i < f.range_count; ++i) {
      const uint32_t s = f.range_start[i];
      if (s & 0x1F800000u) return false;
      const uint64_t s29 = s & 0x1FFFFFFF;
      if (s29 + f.range_length[i] > 0x800000) return false;
      if (s29 <= a && a < s29 + f.range_length[i]) inside = true;
    }
    if (!inside) return false;
    seen.push_back(a);
  }
  // Sorting puts equal physical addresses side by side, so one pass finds two functions with the
  // same entry wherever they stand in the text.
  std::sort(seen.begin(), seen.end());
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return false;
  if (!check_function_record(m.functions.back())) return false;
  if (out) *out = std::move(m);
  return true;
}

bool read_shard_manifest(const char* path, ShardManifest* out) {
  std::string text;
  if (!read_small_file(path, size_t(16) << 20, &text)) return false;
  return parse_shard_manifest(text.data(), text.size(), out);
}

bool resident_sidecar_text(const char* bytes, size_t length) {
  if (length > 255) length = 255;
  const size_t k = sizeof kResidentText - 1;
  // Testing i + k <= length, rather than subtracting k, keeps a sidecar shorter than the text from
  // underflowing: the loop body then does not run.
  for (size_t i = 0; i + k <= length; ++i)
    if (std::memcmp(bytes + i, kResidentText, k) == 0) return true;
  return false;
}

std::string shard_side_path(const std::string& library_path, const char* ending) {
  if (library_path.size() < 3 || library_path.compare(library_path.size() - 3, 3, ".so") != 0) return "";
  return library_path.substr(0, library_path.size() - 3) + ending;
}

bool read_resident_shard_marker(const char* library_path) {
  const std::string side = shard_side_path(library_path, ".resident");
  if (side.empty()) return false;
  const int fd = ::open(side.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  char buf[255];
  ssize_t n = 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 && resident_sidecar_text(buf, size_t(n));
}

// Goes by the name of the folder that holds the library, ignoring case: /c/seg-kseg1/a.so gives
// 0xA0000000. Another folder name, a bare file name or a null path gives 0x80000000, the segment
// of the build folder itself.
uint32_t segment_of_shard_dir(const char* library_path) {
  const std::string p = library_path ? library_path : "";
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return 0x80000000u;
  const size_t prev = slash == 0 ? std::string::npos : p.rfind('/', slash - 1);
  const std::string dir = p.substr(prev == std::string::npos ? 0 : prev + 1, slash - (prev == std::string::npos ? 0 : prev + 1));
  if (strcasecmp(dir.c_str(), "seg-kuseg") == 0) return 0;
  if (strcasecmp(dir.c_str(), "seg-kseg1") == 0) return 0xA0000000u;
  return 0x80000000u;
}

std::vector<ShardMarkerItem> parse_shard_marker(const char* text, size_t length) {
  std::vector<ShardMarkerItem> items;
  size_t pos = 0;
  while (pos < length && items.size() < kCacheIndexCap) {
    size_t end = pos;
    while (end < length && text[end] != '\n') ++end;
    const std::string line(text + pos, end - pos);
    pos = end + 1;
    if (line.size() > 400) continue;
    unsigned long long inode = 0;
    long long size = 0, mtime = 0;
    char name[64];
    int used = 0;
    if (std::sscanf(line.c_str(), "%llu %lld %lld %63s%n", &inode, &size, &mtime, name, &used) != 4) continue;
    // %n stores how many characters were consumed, so a line with anything after the name, even a
    // blank, is ignored.
    if (size_t(used) != line.size() || !parse_shard_file_name(name, nullptr, nullptr)) continue;
    items.push_back(ShardMarkerItem{inode, size, mtime, name});
  }
  return items;
}

// The runtime ABI is part of the name: ABI 34 gives .abi_00000022.ok, so a runtime with another
// ABI does not find this marker and tests the libraries itself.
std::string shard_marker_name() {
  char name[32];
  std::snprintf(name, sizeof name, ".abi_%08x.ok", kShardRuntimeAbi);
  return name;
}

// --- indexes ------------------------------------------------------------------------------

ShardCacheState& shard_cache() {
  static ShardCacheState s;
  return s;
}

void set_shard_cache_location(const char* root, const char* game, uint32_t fingerprint) {
  ShardCacheState& c = shard_cache();
  c.root = root ? std::string(root).substr(0, 511) : "";
  c.game = game ? std::string(game).substr(0, 63) : "";
  c.fingerprint = fingerprint;
  shard_set_trusted_root(c.root.c_str());
}

std::string shard_build_dir_name() {
  char name[64];
  std::snprintf(name, sizeof name, "cg%d_%08x_gc%08x_f%u", kCodegenVersion, kCodegenHash, shard_cache().fingerprint, 0u);
  return name;
}

std::string shard_build_dir(const char* flavour) {
  const ShardCacheState& c = shard_cache();
  const std::string dir = c.root + "/" + c.game + "/" + flavour + "/" + kShardArch + "/" + shard_build_dir_name();
  return dir.size() > kShardPathMax ? "" : dir;
}

void PageItemLists::clear() {
  // One list head per 4 KiB page: 0x800000 >> 12 is 2048 lists. Heads are positions in item and
  // next, so the three vectors have to be reset together.
  first.assign(0x800000 >> 12, -1);
  item.clear();
  next.clear();
}

bool PageItemLists::add_range(uint32_t start, uint32_t length, int32_t item_id, size_t cap) {
  if (first.empty()) clear();
  if (start >= 0x800000 || length == 0) return true;
  // The page of the last byte is used, clamped to the end of the 8 MiB: start 0x1FFC with length 8
  // ends at 0x2003 and touches pages 1 and 2.
  const uint32_t last = (uint64_t(start) + length - 1 >= 0x800000 ? 0x7FFFFF : start + length - 1) >> 12;
  for (uint32_t p = start >> 12; p <= last; ++p) {
    bool listed = false;
    // Several ranges of one item can share a page, so the page's list is searched first; otherwise
    // a walk would visit the item twice.
    for (int32_t k = first[p]; k >= 0 && !listed; k = next[size_t(k)]) listed = item[size_t(k)] == item_id;
    if (listed) continue;
    // Pages handled before the cap stay listed, so after a false result the lists are incomplete,
    // and the callers set an overflow flag.
    if (item.size() >= cap) return false;
    item.push_back(item_id);
    next.push_back(first[p]);
    first[p] = int32_t(item.size() - 1);
  }
  return true;
}

int shard_index_find(const std::string& path) {
  const auto& idx = shard_cache().index;
  for (size_t i = 0; i < idx.size(); ++i)
    if (idx[i].path == path) return int(i);
  return -1;
}

// Dropping the segment bits puts an address into the same bucket in all three segments. The low 16
// bits of the product depend on just the low 16 bits of the address, so 0x80010000 and 0x80020000
// share bucket 0, and a chain walk must compare the address itself.
uint32_t candidate_bucket(uint32_t address) { return ((address & 0x1FFFFFFF) * 0x9E3779B1u) & 0xFFFF; }

bool candidate_entry_bit(uint32_t phys) {
  const auto& bm = shard_cache().entry_bitmap;
  phys &= 0x1FFFFFFF;
  if (phys >= 0x800000 || bm.empty()) return false;
  // A bitmap word covers 128 bytes of RAM and a bit covers 4: address 0x10084 is bit 1 of word
  // 0x201.
  return (bm[phys >> 7] >> ((phys >> 2) & 31)) & 1;
}

void candidate_entry_set(uint32_t address) {
  auto& bm = shard_cache().entry_bitmap;
  const uint32_t phys = address & 0x1FFFFFFF;
  if ((address & 3) || phys >= 0x800000) return;
  if (bm.empty()) bm.assign(0x800000 / 128, 0);
  bm[phys >> 7] |= 1u << ((phys >> 2) & 31);
  ++g_exec_rules_gen;
}

namespace {

struct IndexWalk {
  uint8_t flavour;
  uint32_t segment;
  bool stopped_full;
};

int index_shard_library(const ShardDirEntry& e, void* user) {
  auto* walk = static_cast<IndexWalk*>(user);
  const size_t n = std::strlen(e.name);
  // Accepts two eight-character groups joined by an underscore before ".so" (20 characters), or
  // three such groups (29), judging by length and underscore positions alone; the numbers arrive
  // already parsed in e.
  if (!(n == 20 || n == 29) || e.name[8] != '_' || (n == 29 && e.name[17] != '_')) return 0;
  ShardCacheState& c = shard_cache();
  // A rescan keeps the entry it finds, including its load_failed and suppressed flags, and adds
  // just the new paths.
  if (shard_index_find(e.path) >= 0) return 0;
  if (c.index.size() >= kCacheIndexCap) {
    set_overlay_refusal(
        "*** CACHE INDEX FULL (%d): further DLLs near %s are being IGNORED — their regions will run interpreted. "
        "Raise CACHE_IDX_CAP.",
        int(kCacheIndexCap), e.path);
    walk->stopped_full = true;
    return 1;
  }
  ShardIndexEntry x{};
  x.region_start = e.first;
  x.identity = e.second;
  x.segment = walk->segment;
  x.mtime = e.mtime;
  x.flavour = walk->flavour;
  x.resident = read_resident_shard_marker(e.path) ? 1 : 0;
  // -1 equals no size of the loaded-library list, so the first shard_already_loaded call searches
  // instead of trusting the zeroed answer.
  x.loaded_check_count = -1;
  x.path = e.path;
  c.index.push_back(std::move(x));
  return 0;
}

struct PreflightWalk {
  std::vector<std::string> paths;
  std::vector<std::string> names;
};

int collect_library(const ShardDirEntry& e, void* user) {
  auto* w = static_cast<PreflightWalk*>(user);
  w->paths.emplace_back(e.path);
  w->names.emplace_back(e.name);
  return 0;
}

// Fills the gap with the last entry, so positions change. Candidate rows refer to entries by
// position, which is why the preflight has to run before build_manifest_candidates.
void drop_index_entry(const std::string& path) {
  auto& idx = shard_cache().index;
  const int i = shard_index_find(path);
  if (i < 0) return;
  if (size_t(i) + 1 != idx.size()) idx[size_t(i)] = std::move(idx.back());
  idx.pop_back();
}

bool write_marker(const std::string& dir, const std::string& text) {
  return atomic_write_file(dir + "/" + shard_marker_name(), text.data(), text.size(), nullptr);
}

}  // namespace

// The exports a library must define before it may be opened: the runtime ABI, its
// initialisation, the cycle flush and one function per manifest entry.
std::vector<std::string> shard_required_exports(const ShardManifest& m) {
  std::vector<std::string> names = {"overlay_abi", "overlay_init", "overlay_flush_cycles"};
  for (const ShardFunctionRecord& f : m.functions) {
    char name[20];
    std::snprintf(name, sizeof name, "func_%08X", f.address);
    names.emplace_back(name);
  }
  return names;
}

void preflight_shard_abi(const std::string& dir) {
  remove_dead_temporaries_of(dir + "/" + shard_marker_name());  // a marker a killed process never published
  PreflightWalk walk;
  scan_shard_dir(dir.c_str(), collect_library, &walk);
  if (walk.paths.empty()) return;
  std::string marker_text;
  std::vector<ShardMarkerItem> vouched;
  if (read_small_file((dir + "/" + shard_marker_name()).c_str(), 1 << 20, &marker_text))
    vouched = parse_shard_marker(marker_text.data(), marker_text.size());
  int rejected = 0, kept = 0;
  std::string new_marker;
  bool all_vouched = true;
  for (size_t i = 0; i < walk.paths.size(); ++i) {
    const std::string& path = walk.paths[i];
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    bool ok = false;
    // A library skips the test when name, inode, size and modification time all match a marker
    // line; a change in one of them gets it opened and asked again.
    for (const ShardMarkerItem& v : vouched)
      if (v.name == walk.names[i] && v.inode == uint64_t(st.st_ino) && v.size == int64_t(st.st_size) &&
          v.mtime == int64_t(st.st_mtime))
        ok = true;
    ShardFileId id{uint64_t(st.st_ino), int64_t(st.st_size), int64_t(st.st_mtime)};
    if (!ok) {
      all_vouched = false;
      char err[256] = "";
      ShardManifest m;
      const std::string manifest = shard_side_path(path, ".ranges");
      int fd = -1;
      if (!read_shard_manifest(manifest.c_str(), &m)) std::snprintf(err, sizeof err, "no valid manifest %s", manifest.c_str());
      else fd = shard_open_checked(path.c_str(), shard_required_exports(m), &id, err, sizeof err);
      void* h = fd >= 0 ? shard_dlopen_checked(fd, path.c_str(), err, sizeof err) : nullptr;
      if (!h) {
        set_overlay_refusal("ABI preflight rejecting unloadable %s: %s", path.c_str(), err);
      } else {
        auto abi_fn = reinterpret_cast<uint32_t (*)()>(shard_dlsym(h, "overlay_abi"));
        // A missing export counts as ABI 0, which differs from 34 and is refused. The library is
        // closed before the verdict, as the preflight needs nothing but the number.
        const uint32_t abi = abi_fn ? abi_fn() : 0;
        shard_dlclose(h);
        if (abi == kShardRuntimeAbi) ok = true;
        else set_overlay_refusal("ABI preflight rejecting %s: dll=0x%X runtime=0x%X", path.c_str(), abi, kShardRuntimeAbi);
      }
    }
    if (!ok) {
      ++rejected;
      drop_index_entry(path);
      continue;
    }
    ++kept;
    char line[128];
    std::snprintf(line, sizeof line, "%llu %lld %lld %s\n", (unsigned long long)id.inode, (long long)id.size,
                  (long long)id.mtime, walk.names[i].c_str());
    new_marker += line;
  }
  // The marker is written when nothing was rejected and at least one library had to be tested.
  // After a rejection it stays as it was, so the libraries it does not vouch for are tested again
  // next time.
  if (rejected == 0) {
    if (!all_vouched) write_marker(dir, new_marker);
  } else {
    set_overlay_last_message("abi preflight: rejected %d stale DLL(s), kept %d in %s", rejected, kept, dir.c_str());
  }
}

namespace {

std::vector<std::string> shard_work_files(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  if (!d) return found;
  while (const dirent* e = readdir(d)) {
    if (!shard_work_file_name(e->d_name)) continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back(path);
  }
  closedir(d);
  return found;
}

}  // namespace

int sweep_shard_work_files(const std::string& dir) {
  if (shard_work_files(dir).empty()) return 0;
  // A generator that still runs holds the lock: its files are its own.
  const std::string lock = dir + "/" + kShardWorkLock;
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  int removed = 0;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // The list is read again under the lock, since a generator may have finished or removed its
    // files after the first look.
    for (const std::string& path : shard_work_files(dir))
      if (::unlink(path.c_str()) == 0) ++removed;
    flock(fd, LOCK_UN);
  }
  ::close(fd);
  if (removed)
    std::fprintf(stderr, "native code: removed %d work file(s) of a shard build that did not finish in %s\n", removed,
                 dir.c_str());
  return removed;
}

void scan_shard_cache_dirs(const char* flavour_name, uint8_t flavour) {
  const std::string build = shard_build_dir(flavour_name);
  if (build.empty()) return;
  const std::string dirs[3] = {build, build + "/seg-kuseg", build + "/seg-kseg1"};
  for (const std::string& d : dirs) {
    IndexWalk walk{flavour, 0, false};
    // segment_of_shard_dir looks at the parent folder, so a made-up file name is appended to make
    // d that parent.
    walk.segment = segment_of_shard_dir((d + "/x.so").c_str());
    sweep_shard_work_files(d);
    scan_shard_dir(d.c_str(), index_shard_library, &walk);
    preflight_shard_abi(d);
  }
}

void warn_cache_hash_mismatch(const char* flavour_name) {
  const ShardCacheState& c = shard_cache();
  const std::string arch = c.root + "/" + c.game + "/" + flavour_name + "/" + kShardArch;
  const std::string own = shard_build_dir_name();
  char other[256];
  if (find_other_codegen_shard(arch.c_str(), own.c_str(), other, sizeof other))
    set_overlay_refusal(
        "*** OVERLAY CACHE HASH MISMATCH: this build reads %s/%s but shards exist under %s/%s. The autocompile is "
        "writing to a DIFFERENT codegen/config hash than this runtime reads -> ALL overlays run INTERPRETED (slow). "
        "Fix overlay_autocompile_cmd's --recompiler/--runtime-include to match THIS build's framework.",
        flavour_name, own.c_str(), flavour_name, other);
}

void build_manifest_candidates() {
  ShardCacheState& c = shard_cache();
  c.rows.clear();
  c.buckets.assign(65536, ShardCacheState::Bucket{});
  c.library_newest.assign(c.index.size(), -1);
  c.pages.clear();
  c.entry_bitmap.assign(0x800000 / 128, 0);
  c.overflow = false;
  for (size_t i = 0; i < c.index.size() && !c.overflow; ++i) {
    ShardIndexEntry& e = c.index[i];
    e.accepted = 0;
    e.manifest_functions = 0;
    e.registered = 0;
    const std::string manifest = shard_side_path(e.path, ".ranges");
    if (manifest.empty()) continue;
    ShardManifest m;
    if (!read_shard_manifest(manifest.c_str(), &m)) continue;
    if (m.segment != e.segment) {
      set_overlay_refusal("manifest %s names segment 0x%08X, its directory 0x%08X -- left to the interpreter",
                               manifest.c_str(), m.segment, e.segment);
      continue;
    }
    e.accepted = 1;
    e.manifest_functions = int32_t(m.functions.size());
    e.registered = 0;
    for (const ShardFunctionRecord& f : m.functions) {
      if (f.range_count == 0) continue;
      if (c.rows.size() >= kCandidateRowCap) {
        c.overflow = true;
        break;
      }
      const int32_t row = int32_t(c.rows.size());
      // Page sum 0 and validity 255 mark a row not yet compared with RAM; validate_candidate_row
      // does that on first use. The row links back to the library's previous newest row, so a
      // library's chain is walked from library_newest backwards.
      ManifestCandidate cand{int32_t(i), f, 0, 255, c.library_newest[i], -1};
      ShardCacheState::Bucket& b = c.buckets[candidate_bucket(f.address)];
      cand.prev_of_bucket = b.newest;
      c.rows.push_back(cand);
      if (b.first < 0) b.first = row;
      b.newest = row;
      c.library_newest[i] = row;
      e.registered += 1;
      candidate_entry_set(f.address);
      const uint32_t ram = bus_ram_size();
      for (uint32_t r = 0; r < f.range_count && !c.overflow; ++r) {
        const uint32_t s = f.range_start[r] & 0x1FFFFFFF, n = f.range_length[r];
        // Comparing n with ram - s avoids a sum that could wrap. A range beyond the RAM size is
        // not marked, though it is still listed in pages.
        if (s < ram && n <= ram - s) ram_mark_code_pages(s, n);
        if (!c.pages.add_range(s, n, row, kCandidatePageNodeCap)) c.overflow = true;
      }
    }
  }
  // The bitmap was cleared above, so the entry points of libraries loaded earlier have to be set
  // again.
  shard_loader_mark_entries();
}

void scan_shard_cache() {
  ShardCacheState& c = shard_cache();
  scan_shard_cache_dirs("gcc", 2);
  scan_shard_cache_dirs("tcc", 1);
  // Entries kept from an earlier scan were not indexed again, so the sidecars are read afresh to
  // notice one added or removed since.
  for (ShardIndexEntry& e : c.index) e.resident = read_resident_shard_marker(e.path.c_str()) ? 1 : 0;
  build_manifest_candidates();
  shard_loader_scan_done();
  if (c.index.empty()) {
    warn_cache_hash_mismatch("gcc");
    warn_cache_hash_mismatch("tcc");
  }
  if (env_flag(EnvVar::PSX_OVERLAY_CACHE_INVENTORY)) {
    std::fprintf(stderr, "overlay cache scan: %d shared library file(s) indexed [arch=%s]\n", int(c.index.size()),
                 kShardArch);
    for (size_t i = 0; i < c.index.size(); ++i) {
      const ShardIndexEntry& e = c.index[i];
      const size_t slash = e.path.rfind('/');
      std::fprintf(stderr, "  [%d] %s (region=0x%08X, functions=%d%s)\n", int(i),
                   e.path.c_str() + (slash == std::string::npos ? 0 : slash + 1), e.region_start, e.registered,
                   e.resident ? ", BIOS-resident" : "");
    }
    std::fflush(stderr);
  }
}
