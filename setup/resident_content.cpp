// Resident content: the pack file, preparation, queries, the status report and the event ring.
#include "setup/resident_content.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "clock/sched.h"
#include "config/atomic_file.h"
#include "config/env_table.h"
#include "core/function_entry.h"
#include "core/hash.h"
#include "modrt/mod_runtime.h"
#include "mods/package_files.h"
#include "setup/content_check.h"

namespace fs = std::filesystem;

namespace {

// Builds whole disc files and the blocks derived from them into one in-memory content, and caches
// it as a digest-checked pack file. prepare_resident_content drives this: it hashes the request
// and the mod plan into a key, tries the pack of that key, and otherwise reads the disc, runs the
// derive callback and writes a new pack. Files and derived records refer to blobs by index, and a
// blob is a span of one data vector, so the queries return pointers into that vector. Each title
// and format has one status record that owns its content. The event ring is separate, fed by
// resident_event_push and read by resident_events_json.
constexpr char kMagic[8] = {'P', 'S', 'X', 'R', 'E', 'S', '0', '1'};
constexpr uint32_t kDefaultMaxFile = 737280000;

// Numbers are stored low byte first whatever the host's order: 0x01020304 becomes 04 03 02 01.
// get32 and get64 must mirror this.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t get64(const uint8_t* p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; }

// Bytes per record on disk: a file is five 32-bit numbers (20), a derived record is 4 + 4 + 16 + 4
// (28), a blob is 8 + 4 + 4 of zeros + 32 (48). The parameters are 64-bit so that counts near 2^32
// from an untested header cannot wrap. A change of layout must be made here, in the writer and in
// the loader together.
uint64_t table_bytes(uint64_t files, uint64_t derived, uint64_t blobs) { return 20 * files + 28 * derived + 48 * blobs; }

std::string hex(const uint8_t* bytes, size_t n) { return CorvaelV4::bytes_to_hex(bytes, n); }

bool read_exact(std::ifstream& in, uint8_t* out, uint64_t n) {
  return n == 0 || static_cast<bool>(in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n)));
}

}  // namespace

// ---- Pack file ----

void finalize_resident_content(ResidentContent& c) {
  // Must run after the last file is added, since neither the order nor the count is stored in the
  // pack; the build and the load both end with it. Files with first sectors 300, 100, 200 give the
  // order 1, 2, 0.
  c.order.resize(c.files.size());
  for (uint32_t i = 0; i < c.order.size(); ++i) c.order[i] = i;
  // resident_find_sector does a binary search over this order. Files with the same first sector
  // stay in request order, and the search then lands on the last of them.
  std::stable_sort(c.order.begin(), c.order.end(),
                   [&](uint32_t a, uint32_t b) { return c.files[a].lba < c.files[b].lba; });
  // A file requested without a digest has matched 0 too, so it is counted here.
  c.modified_count = static_cast<uint32_t>(
      std::count_if(c.files.begin(), c.files.end(), [](const ResidentFileRecord& f) { return f.matched == 0; }));
}

fs::path resident_cache_dir(const std::string& title) {
  const char* direct = env_raw(EnvVar::PSX_RESIDENT_CACHE);
  if (direct && *direct) return fs::path(direct) / title;
  fs::path base;
  if (const char* xdg = env_raw(EnvVar::XDG_CACHE_HOME))
    base = xdg;
  else if (const char* home = env_raw(EnvVar::HOME))
    base = fs::path(home) / ".cache";
  // prepare_resident_content catches this and goes on with a content that is held only in memory.
  if (base.empty()) throw std::runtime_error("no cache directory");
  return base / title / "seamless";
}

// The fixed 96 bytes are the 64-byte header and the 32-byte digest that follows the tables. One
// file of one sector without derived records takes 96 + 20 + 48 + 2048 = 2212 bytes.
uint64_t resident_pack_bytes(const ResidentContent& c) {
  return 96 + table_bytes(c.files.size(), c.derived.size(), c.blobs.size()) + c.data.size();
}

// Tests run from cheap to costly: file size, header, table digest, record ranges, then the digest
// of every blob. The layout is header, tables, table digest, data. A null result makes the caller
// rebuild from the disc, so a damaged or outdated pack costs time but does not fail the
// preparation.
std::unique_ptr<ResidentContent> load_resident_pack(const fs::path& path, const uint8_t key[32],
                                                    uint32_t expected_files) {
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  if (ec || size < 64 || size > kResidentLoadLimit) return nullptr;
  std::ifstream in(path, std::ios::binary);
  uint8_t head[64];
  if (!in || !read_exact(in, head, sizeof head)) return nullptr;
  // The header holds the magic at 0, the version at 8, the three counts at 12, 16 and 20, the key
  // at 24 and the data length at 56. The full 32-byte key is compared because the file name
  // carries only its first 16 bytes.
  if (std::memcmp(head, kMagic, 8) != 0 || get32(head + 8) != 1 || get32(head + 12) != expected_files ||
      std::memcmp(head + 24, key, 32) != 0)
    return nullptr;
  const uint64_t files = get32(head + 12), derived = get32(head + 16), blobs = get32(head + 20);
  const uint64_t length = get64(head + 56);
  const uint64_t tables = table_bytes(files, derived, blobs);
  // Every count is checked against the real file size before anything is allocated.
  if (size < 96 + tables || size - 96 - tables != length) return nullptr;
  std::vector<uint8_t> t(tables + 32);
  if (!read_exact(in, t.data(), t.size())) return nullptr;
  Sha256Context ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, head, sizeof head);
  // The digest covers the header and the tables but not the data, which the blob digests inside
  // the tables cover in turn. So the whole pack is checked, except for the unchecked reading of
  // the digests themselves, which must simply agree.
  sha256_update(&ctx, t.data(), tables);
  uint8_t digest[32];
  sha256_final(&ctx, digest);
  if (std::memcmp(digest, t.data() + tables, 32) != 0) return nullptr;

  auto c = std::make_unique<ResidentContent>();
  const uint8_t* p = t.data();
  c->files.resize(files);
  for (ResidentFileRecord& f : c->files) {
    f = {get32(p), get32(p + 4), get32(p + 8), get32(p + 12), get32(p + 16)};
    p += 20;
  }
  c->derived.resize(derived);
  for (ResidentDerivedRecord& d : c->derived) {
    d.file = get32(p);
    d.kind = get32(p + 4);
    std::memcpy(d.tag, p + 8, 16);
    d.blob = get32(p + 24);
    p += 28;
  }
  c->blobs.resize(blobs);
  for (ResidentBlobRecord& b : c->blobs) {
    b.offset = get64(p);
    b.size = get32(p + 8);
    std::memcpy(b.digest, p + 16, 32);
    p += 48;
    // The offset is tested first so that the subtraction cannot wrap. An empty blob may sit
    // exactly at the end of the data.
    if (b.offset > length || length - b.offset < b.size) return nullptr;
  }
  for (const ResidentFileRecord& f : c->files) {
    // The stored size must be the size rounded up to the next whole sector: 3000 goes with 4096,
    // 2048 with 2048, and 2048 with 4096 is refused because the difference is 2048. These tests
    // let the queries index blobs without checking again.
    if (f.blob >= blobs || f.stored_size != c->blobs[f.blob].size || f.stored_size % 2048 != 0 ||
        f.stored_size < f.size || f.stored_size - f.size > 2047)
      return nullptr;
  }
  for (const ResidentDerivedRecord& d : c->derived)
    if (d.blob >= blobs || d.file >= files) return nullptr;
  c->data.resize(length);
  if (!read_exact(in, c->data.data(), length)) return nullptr;
  for (const ResidentBlobRecord& b : c->blobs) {
    sha256_digest(c->data.data() + b.offset, b.size, digest);
    if (std::memcmp(digest, b.digest, 32) != 0) return nullptr;
  }
  finalize_resident_content(*c);
  return c;
}

// Header and tables are gathered in memory first because their digest has to stand before the
// data. The field order must match the offsets that load_resident_pack reads.
void write_resident_pack(const fs::path& path, const ResidentContent& c, const uint8_t key[32]) {
  fs::create_directories(path.parent_path());  // throws with the system's text
  std::vector<uint8_t> head(kMagic, kMagic + 8);
  put32(head, 1);
  put32(head, static_cast<uint32_t>(c.files.size()));
  put32(head, static_cast<uint32_t>(c.derived.size()));
  put32(head, static_cast<uint32_t>(c.blobs.size()));
  head.insert(head.end(), key, key + 32);
  put64(head, c.data.size());
  for (const ResidentFileRecord& f : c.files)
    for (uint32_t v : {f.lba, f.size, f.stored_size, f.matched, f.blob}) put32(head, v);
  for (const ResidentDerivedRecord& d : c.derived) {
    put32(head, d.file);
    put32(head, d.kind);
    head.insert(head.end(), d.tag, d.tag + 16);
    put32(head, d.blob);
  }
  for (const ResidentBlobRecord& b : c.blobs) {
    put64(head, b.offset);
    put32(head, b.size);
    // Fills the record to 48 bytes; the loader skips these four bytes.
    put32(head, 0);
    head.insert(head.end(), b.digest, b.digest + 32);
  }
  uint8_t digest[32];
  sha256_digest(head.data(), head.size(), digest);
  head.insert(head.end(), digest, digest + 32);

  // The temporary is "<pack>.<pid>.tmp"; a leftover of a killed writer is swept when the pack is
  // next prepared.
  AtomicWriteOptions pack;
  pack.form = TemporaryForm::kPidSuffix;
  AtomicFile file;
  // The pack gets its final name only in publish, after all bytes are written and finish has
  // succeeded, so a failed write does not leave a partial file under the name that the loader
  // opens.
  const bool written = file.open(path.string(), pack) && file.write(head.data(), head.size()) &&
                       file.write(c.data.data(), c.data.size()) && file.finish();
  if (!written) throw std::runtime_error("cannot write " + temporary_name(path.string(), getpid(), 0, pack.form));
  std::string why;
  if (!file.publish(&why)) throw std::runtime_error(why);
}

// The pack in use is left out of the count, so with a keep of 3 up to four remain. With five
// others found, the two oldest go. Errors in removing are ignored, as an extra pack does no harm
// to the preparation.
void prune_resident_packs(const fs::path& path, const std::string& format, uint32_t keep) {
  const std::string prefix = format + "-";
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (p == path || !p.filename().string().starts_with(prefix) || p.extension() != ".pack") continue;
    std::error_code tec;
    fs::file_time_type t = fs::last_write_time(p, tec);
    // A pack whose time cannot be read ranks as the oldest and is removed first.
    if (tec) t = fs::file_time_type::min();
    found.emplace_back(t, p);
  }
  if (found.size() <= keep) return;
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = keep; i < found.size(); ++i) {
    std::error_code rec;
    fs::remove(found[i].second, rec);
  }
}

// ---- Preparation ----

std::vector<std::unique_ptr<ResidentStatus>>& resident_status_list() {
  // The records are held by pointer so that they keep their address when the list grows.
  static std::vector<std::unique_ptr<ResidentStatus>> list;
  return list;
}

// Equal bytes are stored once, whether they come from files or from derived blocks, so several
// records may share an index. The size limit is tested before the content is changed. Growing the
// data can move it, so pointers into it must not be kept across this call.
uint32_t resident_add_blob(ResidentBuilder& b, const uint8_t* bytes, uint32_t length) {
  uint8_t d[32];
  sha256_digest(bytes, length, d);
  std::vector<uint8_t> digest(d, d + 32);
  const auto hit = b.by_digest.find(digest);
  if (hit != b.by_digest.end()) return hit->second;
  ResidentContent& c = *b.content;
  // Rounds up to a multiple of 16: with 2050 bytes present the blob starts at 2064, and the resize
  // below fills the gap with zeros.
  const uint64_t offset = (c.data.size() + 15) & ~uint64_t(15);
  if (offset + length > kResidentLoadLimit) throw std::runtime_error("pack size limit");
  c.data.resize(offset);
  c.data.insert(c.data.end(), bytes, bytes + length);
  ResidentBlobRecord r;
  r.offset = offset;
  r.size = length;
  std::memcpy(r.digest, d, 32);
  const uint32_t index = static_cast<uint32_t>(c.blobs.size());
  c.blobs.push_back(r);
  b.by_digest.emplace(std::move(digest), index);
  return index;
}

// Called from inside a derive callback. A failed blob is turned into the text in error and a
// result of 0; when the callback then returns 0 as well, build_resident_content reports that text
// in place of its general one.
int resident_add_derived(ResidentBuilder* b, uint32_t file, uint32_t kind, const uint8_t* tag, const uint8_t* bytes,
                         uint32_t length) {
  if (!b || file >= b->file_count || (!bytes && length != 0)) return 0;
  static const uint8_t kNone = 0;
  uint32_t blob = 0;
  try {
    blob = resident_add_blob(*b, bytes ? bytes : &kNone, length);
  } catch (const std::exception& e) {
    b->error = e.what();
    return 0;
  }
  ResidentDerivedRecord d;
  d.file = file;
  d.kind = kind;
  if (tag) std::memcpy(d.tag, tag, 16);
  d.blob = blob;
  b->content->derived.push_back(d);
  return 1;
}

namespace {

bool valid_spec(const ResidentContentSpec* s) {
  // A larger struct_size is accepted, a smaller one is not, because the fields up to keep are
  // read.
  if (!s || s->struct_size < sizeof(ResidentContentSpec) || !s->title || !*s->title || !s->format || !*s->format ||
      !s->files || s->file_count == 0 || s->strict > 1)
    return false;
  for (const char* c = s->format; *c; ++c)
    if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '_' && *c != '-' && *c != '.') return false;
  // The title becomes a directory name, so separators and dots are refused. The format becomes
  // part of the file name and may contain dots.
  if (std::strpbrk(s->title, "./:\\")) return false;
  for (uint32_t i = 0; i < s->file_count; ++i) {
    const ResidentFileSpec& f = s->files[i];
    if (!f.path || !*f.path || (f.sha256 && std::strlen(f.sha256) != 64)) return false;
  }
  return true;
}

// The terminating zero is hashed as a separator, so that "ab" then "c" gives another key than "a"
// then "bc".
void key_part(Sha256Context& ctx, const std::string& text) { sha256_update(&ctx, text.c_str(), text.size() + 1); }

// Runs the derive callback over the files of a loaded pack and compares what it adds with the
// pack's derived records: a changed callback must not pass stale blocks as verified.
bool derived_still_match(const ResidentContentSpec& s, const ResidentContent& loaded) {
  ResidentContent scratch;
  ResidentBuilder b;
  b.content = &scratch;
  b.file_count = s.file_count;
  for (uint32_t i = 0; i < loaded.files.size(); ++i) {
    const ResidentFileRecord& f = loaded.files[i];
    const uint8_t* bytes = loaded.data.data() + loaded.blobs[f.blob].offset;
    const size_t before = scratch.derived.size();
    // The callback adds to the scratch content, so the loaded data does not move and its bytes
    // stay valid during the call. The callback must give the same records in the same order for
    // the same input, or the pack is rebuilt at every preparation.
    if (!s.derive(&b, i, bytes, f.stored_size, f.matched, s.user_data)) return false;
    for (size_t k = before; k < scratch.derived.size(); ++k)
      if (scratch.derived[k].file != i) return false;
  }
  if (scratch.derived.size() != loaded.derived.size()) return false;
  for (size_t k = 0; k < scratch.derived.size(); ++k) {
    const ResidentDerivedRecord &a = scratch.derived[k], &p = loaded.derived[k];
    // Blocks are compared by digest and not by blob index, because the scratch content holds no
    // file blobs: the first derived block can be blob 0 there and blob 1 in the pack.
    if (a.file != p.file || a.kind != p.kind || std::memcmp(a.tag, p.tag, 16) != 0 ||
        std::memcmp(scratch.blobs[a.blob].digest, loaded.blobs[p.blob].digest, 32) != 0)
      return false;
  }
  return true;
}

}  // namespace

// Reads the files in request order, so a file's index is its place in the request. Any failure
// sets error and drops the partial content.
std::unique_ptr<ResidentContent> build_resident_content(const ResidentContentSpec& s, std::string& error) {
  auto c = std::make_unique<ResidentContent>();
  ResidentBuilder b;
  b.content = c.get();
  b.file_count = s.file_count;
  const uint32_t limit = s.max_file_bytes ? s.max_file_bytes : kDefaultMaxFile;
  for (uint32_t i = 0; i < s.file_count; ++i) {
    const ResidentFileSpec& f = s.files[i];
    std::vector<uint8_t> bytes;
    uint32_t lba = 0;
    uint64_t size = 0;
    if (!read_disc_file(f.path, limit, bytes, lba, size, &error)) return nullptr;
    uint32_t matched = 0;
    // A different size settles the mismatch without hashing. The expected size is looked at only
    // when a digest is given.
    if (f.sha256 && (f.expected_size == 0 || f.expected_size == size)) {
      uint8_t d[32];
      sha256_digest(bytes.data(), bytes.size(), d);
      matched = hex(d, 32) == f.sha256;
    }
    if (f.sha256 && !matched && s.strict) {
      error = std::string(f.path) + ": differs from the original disc";
      return nullptr;
    }
    const uint32_t blob = resident_add_blob(b, bytes.data(), static_cast<uint32_t>(bytes.size()));
    c->files.push_back({lba, static_cast<uint32_t>(size), static_cast<uint32_t>(bytes.size()), matched, blob});
    if (s.derive) {
      const size_t before = c->derived.size();
      // The callback gets the local buffer and not the content's copy, since each block it adds
      // may move the content's data.
      if (!s.derive(&b, i, bytes.data(), static_cast<uint32_t>(bytes.size()), matched, s.user_data)) {
        error = !b.error.empty() ? b.error : std::string(f.path) + ": derive failed";
        return nullptr;
      }
      // Checks just the records this call added: a callback running for file 2 may not add a block
      // for file 1.
      for (size_t k = before; k < c->derived.size(); ++k) {
        if (c->derived[k].file != i) {
          error = std::string(f.path) + ": derived blob names another file";
          return nullptr;
        }
      }
    }
  }
  finalize_resident_content(*c);
  return c;
}

// Reuses the status record of the title and format, so the result stays valid until the next
// preparation of that pair. Null means a refused request or a failure; a failure is described in
// the record, a refused request is only counted.
const ResidentContent* prepare_resident_content(const ResidentContentSpec* spec) {
  if (!valid_spec(spec)) {
    account_named_bytes("resident.invalid_spec", 1);
    return nullptr;
  }
  const ResidentContentSpec& s = *spec;
  auto& list = resident_status_list();
  ResidentStatus* st = nullptr;
  for (auto& r : list)
    if (r->title == s.title && r->format == s.format) st = r.get();
  if (!st) {
    list.push_back(std::make_unique<ResidentStatus>());
    st = list.back().get();
    st->title = s.title;
    st->format = s.format;
  }
  // Frees the earlier content before the new one is ready, so pointers obtained from it end here
  // even if this call fails.
  st->content.reset();
  st->error.clear();
  st->path.clear();
  const auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count() /
           1000000.0;
  };
  const uint32_t keep = s.keep ? s.keep : 3;
  try {
    uint8_t key[32];
    {
      Sha256Context ctx;
      sha256_init(&ctx);
      key_part(ctx, "PSXRES01");
      key_part(ctx, active_plan_digest());
      key_part(ctx, s.title);
      key_part(ctx, s.format);
      // These are hashed as given: a limit of 0 and the same limit written out make different
      // keys. The derive callback is not part of the key, which is why derived_still_match has to
      // run on a loaded pack.
      key_part(ctx, std::to_string(s.strict) + "/" + std::to_string(s.max_file_bytes));
      for (uint32_t i = 0; i < s.file_count; ++i) {
        key_part(ctx, s.files[i].path);
        key_part(ctx, std::to_string(s.files[i].expected_size));
        key_part(ctx, s.files[i].sha256 ? s.files[i].sha256 : "");
      }
      sha256_final(&ctx, key);
    }
    // Without a plan digest the key could not tell one mod plan from another, so the pack is
    // neither read nor written.
    bool cacheable = !active_plan_digest().empty();
    std::string note;
    fs::path pack;
    if (cacheable) {
      try {
        pack = resident_cache_dir(s.title) / (std::string(s.format) + "-" + hex(key, 16) + ".pack");
        st->path = pack.string();
      } catch (const std::exception& e) {
        note = e.what();
        cacheable = false;
      }
    }
    if (cacheable) {
      remove_dead_temporaries(pack.parent_path().string(), "*.pack");  // packs a killed process never finished
      std::unique_ptr<ResidentContent> loaded = load_resident_pack(pack, key, s.file_count);
      bool agree = loaded != nullptr;
      for (uint32_t i = 0; agree && i < s.file_count; ++i) {
        uint32_t lba = 0, size = 0;
        // The pack also has to agree with the mounted disc on the first sector and size of every
        // file.
        agree = mod_disc_find_file(s.files[i].path, &lba, &size) && lba == loaded->files[i].lba &&
                size == loaded->files[i].size;
      }
      if (agree && s.derive) agree = derived_still_match(s, *loaded);
      if (agree) {
        st->state = "verified";
        std::error_code ec;
        // Marks the pack as just used, so that pruning goes by last use and not by creation. A
        // failure here is ignored.
        fs::last_write_time(pack, fs::file_time_type::clock::now(), ec);
        prune_resident_packs(pack, s.format, keep);
        account_named_bytes("resident.verified", 1);
        st->content = std::move(loaded);
        st->ms = elapsed();
        return st->content.get();
      }
      std::error_code ec;
      // Counts only a pack that is present but was refused; a missing one is the normal first run.
      if (fs::symlink_status(pack, ec).type() != fs::file_type::not_found && !ec)
        account_named_bytes("resident.cache_rejected", 1);
    }
    std::unique_ptr<ResidentContent> built = build_resident_content(s, st->error);
    if (!built) throw std::runtime_error(st->error);
    if (cacheable) {
      // A pack past the load limit would be refused by every later preparation and written anew.
      if (resident_pack_bytes(*built) > kResidentLoadLimit) {
        note = "pack exceeds the 2 GiB load limit";
      } else {
        try {
          write_resident_pack(pack, *built, key);
          prune_resident_packs(pack, s.format, keep);
        } catch (const std::exception& e) {
          // A cache that cannot be written does not fail the preparation; the note ends up in the
          // state text.
          note = e.what();
        }
      }
      st->state = "prepared";
    } else {
      st->state = "prepared (uncached: no mod plan)";
    }
    // Replaces the state set above, including the one about a missing plan when it was the cache
    // directory that could not be found.
    if (!note.empty()) {
      st->state = "prepared (memory only: " + note + ")";
      account_named_bytes("resident.cache_write_failed", 1);
    }
    account_named_bytes("resident.prepared", 1);
    st->content = std::move(built);
    st->ms = elapsed();
    return st->content.get();
  } catch (const std::exception& e) {
    st->content.reset();
    st->state = "failed";
    // Keeps the more exact text that the build may have left in the record.
    if (st->error.empty()) st->error = e.what();
    account_named_bytes("resident.prepare_failed", 1);
    st->ms = elapsed();
    return nullptr;
  }
}

// ---- Queries ----

uint32_t resident_file_count(const ResidentContent* c) { return c ? static_cast<uint32_t>(c->files.size()) : 0; }

const uint8_t* resident_file_data(const ResidentContent* c, uint32_t index, uint32_t* size, uint32_t* stored_size) {
  if (!c || index >= c->files.size()) return nullptr;
  const ResidentFileRecord& f = c->files[index];
  if (size) *size = f.size;
  if (stored_size) *stored_size = f.stored_size;
  return c->data.data() + c->blobs[f.blob].offset;
}

uint32_t resident_file_lba(const ResidentContent* c, uint32_t index) {
  return c && index < c->files.size() ? c->files[index].lba : 0;
}

uint32_t resident_file_matched(const ResidentContent* c, uint32_t index) {
  return c && index < c->files.size() ? c->files[index].matched : 0;
}

uint32_t resident_modified_count(const ResidentContent* c) { return c ? c->modified_count : 0; }

const uint8_t* resident_find_sector(const ResidentContent* c, uint32_t lba, uint32_t length, uint32_t* file) {
  if (!c || c->files.empty()) return nullptr;
  // Finds the first file that starts after the sector; the one before it is the only candidate. A
  // read that runs on into the next file is refused, even if the two are adjacent.
  const auto after = std::upper_bound(c->order.begin(), c->order.end(), lba,
                                      [&](uint32_t sector, uint32_t i) { return sector < c->files[i].lba; });
  if (after == c->order.begin()) return nullptr;
  const uint32_t index = *(after - 1);
  const ResidentFileRecord& f = c->files[index];
  // Widened to 64 bits before multiplying, as a distant sector would overflow. For a file at
  // sector 100 with 4096 stored bytes, sector 101 gives offset 2048: a length of 2048 fits and
  // 2049 does not.
  const uint64_t offset = uint64_t(lba - f.lba) * 2048;
  if (offset > f.stored_size || f.stored_size - offset < length) return nullptr;
  if (file) *file = index;
  return c->data.data() + c->blobs[f.blob].offset + offset;
}

uint32_t resident_derived_count(const ResidentContent* c) { return c ? static_cast<uint32_t>(c->derived.size()) : 0; }

const uint8_t* resident_derived_at(const ResidentContent* c, uint32_t index, uint32_t* file, uint32_t* kind,
                                   uint8_t* tag, uint32_t* size) {
  if (!c || index >= c->derived.size()) return nullptr;
  const ResidentDerivedRecord& d = c->derived[index];
  if (file) *file = d.file;
  if (kind) *kind = d.kind;
  // The caller's buffer must have room for 16 bytes.
  if (tag) std::memcpy(tag, d.tag, 16);
  if (size) *size = c->blobs[d.blob].size;
  return c->data.data() + c->blobs[d.blob].offset;
}

// ---- Guest memory test ----

int verify_guest_ram_digest(const GuestRange* ranges, uint32_t count, const char* expected) {
  // The ranges are hashed in the given order as one stream, so two touching ranges give the same
  // digest as one joined range. An empty range adds nothing, a reversed one fails the test.
  if (!count || !expected || !ranges) return 0;
  Sha256Context ctx;
  sha256_init(&ctx);
  uint8_t chunk[256];
  for (uint32_t r = 0; r < count; ++r) {
    if (ranges[r].end < ranges[r].begin) return 0;
    uint64_t at = ranges[r].begin;
    while (at < ranges[r].end) {
      // Reads in pieces of up to 256 bytes: a range of 600 is hashed as 256, 256 and 88.
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(sizeof chunk, ranges[r].end - at));
      for (uint32_t i = 0; i < n; ++i) chunk[i] = guarded_read8(static_cast<uint32_t>(at + i));
      sha256_update(&ctx, chunk, n);
      at += n;
    }
  }
  uint8_t d[32];
  sha256_final(&ctx, d);
  return hex(d, 32) == expected ? 1 : 0;
}

// ---- Reports ----

void append_json_string(std::string& t, const char* text) {
  t += '"';
  for (const char* p = text; p && *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      t += '\\';
      t += static_cast<char>(c);
    } else if (c < 0x20) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      t += u;
    } else {
      t += static_cast<char>(c);
    }
  }
  t += '"';
}

namespace {

int copy_out(const std::string& text, char* buffer, int size) {
  // The terminating zero must fit as well: the text "[]" needs a buffer of 3.
  if (!buffer || size <= 0 || text.size() + 1 > static_cast<size_t>(size)) return 0;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 1;
}

struct ResidentEvent {
  uint64_t seq;
  uint64_t frame;
  uint64_t cycle;
  // Only the pointer is stored, so the text must outlive the entry; a string literal does.
  const char* op;
  int32_t file;
  uint32_t lba;
  uint32_t bytes;
  uint32_t served;
};

ResidentEvent g_events[kResidentEventRing];
uint64_t g_event_total = 0;

}  // namespace

int resident_status_json(char* buffer, int size) {
  std::string t = "[";
  bool first = true;
  for (const auto& r : resident_status_list()) {
    if (!first) t += ",";
    first = false;
    t += "{\"title\":";
    append_json_string(t, r->title.c_str());
    t += ",\"format\":";
    append_json_string(t, r->format.c_str());
    t += ",\"state\":";
    append_json_string(t, r->state.c_str());
    t += ",\"error\":";
    append_json_string(t, r->error.c_str());
    t += ",\"path\":";
    append_json_string(t, r->path.c_str());
    const ResidentContent* c = r->content.get();
    char tail[256];
    std::snprintf(tail, sizeof tail, ",\"files\":%u,\"modified\":%u,\"derived\":%u,\"blobs\":%u,\"bytes\":%llu,\"ms\":%.1f}",
                  resident_file_count(c), resident_modified_count(c), resident_derived_count(c),
                  c ? static_cast<uint32_t>(c->blobs.size()) : 0u,
                  static_cast<unsigned long long>(c ? c->data.size() : 0), r->ms);
    t += tail;
  }
  t += "]";
  return copy_out(t, buffer, size);
}

int resident_event_push(const char* op, int32_t file, uint32_t lba, uint32_t bytes, uint32_t served) {
  const uint64_t seq = g_event_total;
  // The running number picks the slot, so event 8192 overwrites event 0 once the ring is full.
  g_events[seq % kResidentEventRing] = {seq, guest_frame_counter(), sched_now(), op && *op ? op : "?", file, lba, bytes,
                                        served ? 1u : 0u};
  ++g_event_total;
  return served ? 1 : 0;
}

// The old entries stay in the array but are out of reach, since the report reads no more slots
// than the total allows. Numbering starts again at 0.
void resident_events_clear() { g_event_total = 0; }

int resident_events_json(char* buffer, int size, uint64_t frame_lo, uint64_t frame_hi, uint32_t count) {
  const uint64_t total = g_event_total;
  const uint64_t n = std::min<uint64_t>(total, kResidentEventRing);
  std::vector<const ResidentEvent*> picked;
  // Walks from the newest event back, so the count limits the result to the latest events within
  // the frame bounds, both included. With ten events and a count of 3 it picks 9, 8 and 7.
  for (uint64_t k = 0; k < n && picked.size() < count; ++k) {
    const ResidentEvent& e = g_events[(total - 1 - k) % kResidentEventRing];
    if (e.frame >= frame_lo && e.frame <= frame_hi) picked.push_back(&e);
  }
  char head[96];
  std::snprintf(head, sizeof head, "{\"total\":%llu,\"capacity\":%u,\"entries\":[", static_cast<unsigned long long>(total),
                kResidentEventRing);
  std::string t = head;
  // Runs backwards so that the output is oldest first: 7, 8, 9. Index 0 is written last and gets
  // no comma.
  for (size_t i = picked.size(); i-- > 0;) {
    const ResidentEvent& e = *picked[i];
    t += "{\"seq\":" + std::to_string(e.seq) + ",\"frame\":" + std::to_string(e.frame) +
         ",\"cycle\":" + std::to_string(e.cycle) + ",\"op\":";
    append_json_string(t, e.op);
    char tail[128];
    std::snprintf(tail, sizeof tail, ",\"file\":%d,\"lba\":%u,\"bytes\":%u,\"served\":%u}%s", e.file, e.lba, e.bytes,
                  e.served, i ? "," : "");
    t += tail;
  }
  t += "]}";
  return copy_out(t, buffer, size);
}
