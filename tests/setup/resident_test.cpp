// Resident content: the pack file byte by byte, the cache folder and pruning, preparation from
// the set-up fixture disc with and without a mod plan, the queries, the reports and the event ring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "config/atomic_file.h"
#include "core/hash.h"
#include "modrt/mod_runtime.h"
#include "mods/package_files.h"
#include "setup/content_check.h"
#include "setup/resident_content.h"
#include "setup_test_util.h"

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller reads it.
void write_all(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
// The top byte is widened to uint32_t before the shift, because shifting a value of 0x80 or more
// by 24 would not fit a signed int.
uint32_t le32(const std::string& s, size_t at) {
  return uint8_t(s[at]) | uint8_t(s[at + 1]) << 8 | uint8_t(s[at + 2]) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
}

// Two files whose sectors are identical and one derived block.
ResidentContent two_files() {
  ResidentContent c;
  ResidentBuilder b;
  b.content = &c;
  // Set by hand because no preparation runs here. Derived blocks are checked against it: with two
  // files, index 1 is accepted and index 2 refused.
  b.file_count = 2;
  const std::vector<uint8_t> sector(2048, 0x5A);
  const uint32_t blob = resident_add_blob(b, sector.data(), 2048);
  EXPECT_EQ(resident_add_blob(b, sector.data(), 2048), blob) << "identical bytes share one blob";
  // The first file uses 2000 of its 2048 stored bytes, the second all of them. Only the first
  // carries the matched flag, so the pack later reports one modified file.
  c.files = {{24, 2000, 2048, 1, blob}, {30, 2048, 2048, 0, blob}};
  const uint8_t tag[16] = {1, 2, 3};
  const uint8_t extra[5] = {9, 8, 7, 6, 5};
  EXPECT_EQ(resident_add_derived(&b, 1, 77, tag, extra, 5), 1);
  EXPECT_EQ(resident_add_derived(&b, 2, 77, tag, extra, 5), 0) << "no such file";
  finalize_resident_content(c);
  return c;
}

// Points the cache at a temporary folder and clears the state that outlives a test, so that no
// test sees another's records or writes to the user's cache.
class ResidentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mod_runtime_state() = ModRuntimeState();
    // The status records and the event ring live for the process: start each test without them.
    resident_status_list().clear();
    resident_events_clear();
    // The key is simply the bytes 0 to 31, each taken from its own position.
    for (uint8_t& k : key_) k = static_cast<uint8_t>(&k - key_);
    setenv("PSX_RESIDENT_CACHE", tmp_.path().c_str(), 1);
  }
  void TearDown() override { mod_runtime_state() = ModRuntimeState(); }
  corvael_test::TempDir tmp_;
  uint8_t key_[32];
  fs::path pack(const std::string& name = "p.pack") const { return fs::path(tmp_.path()) / name; }
};

TEST_F(ResidentTest, PackFileLayoutAndLoad) {
  const ResidentContent c = two_files();
  // The two files share one blob and the derived block is the second.
  ASSERT_EQ(c.blobs.size(), 2u);
  write_resident_pack(pack(), c, key_);
  const std::string bytes = read_all(pack());
  // Files take 20 bytes each, derived blocks 28 and blobs 48: 40 + 28 + 96 = 164 bytes of tables.
  // With a 64-byte header before them and a 32-byte digest after them, the data starts at 260 and
  // the whole file is 2313 bytes.
  const size_t tables = 20 * 2 + 28 * 1 + 48 * 2;
  ASSERT_EQ(bytes.size(), 96 + tables + c.data.size());
  EXPECT_EQ(resident_pack_bytes(c), bytes.size());
  EXPECT_EQ(c.data.size(), 2048u + 5u) << "the derived block starts at 2048, a multiple of 16";
  EXPECT_EQ(bytes.substr(0, 8), "PSXRES01");
  EXPECT_EQ(le32(bytes, 8), 1u);
  uint8_t digest[32];
  // The digest covers the header and the tables, bytes 0 to 227, and is stored right behind them.
  sha256_digest(bytes.data(), 64 + tables, digest);
  EXPECT_EQ(bytes.substr(64 + tables, 32), std::string(reinterpret_cast<char*>(digest), 32));

  const auto loaded = load_resident_pack(pack(), key_, 2);
  ASSERT_TRUE(loaded);
  // Sharing survives the round trip: both files still refer to the same blob.
  EXPECT_EQ(loaded->files[0].blob, loaded->files[1].blob);
  EXPECT_EQ(loaded->modified_count, 1u);
  EXPECT_EQ(loaded->data, c.data);
  EXPECT_EQ(loaded->derived[0].tag[2], 3);

  uint8_t other_key[32];
  std::memcpy(other_key, key_, 32);
  // Only the lowest bit of the last byte differs, so the whole key has to be compared.
  other_key[31] ^= 1;
  EXPECT_FALSE(load_resident_pack(pack(), key_, 3)) << "another file count";
  EXPECT_FALSE(load_resident_pack(pack(), other_key, 2)) << "another key";
  // One flipped bit in each region must be enough to refuse the pack. The last entry lies in the
  // data, behind everything the table digest covers, so the data needs a check of its own.
  struct Flip {
    const char* what;
    size_t at;
  } flips[] = {{"version", 8}, {"blob count", 20}, {"data length", 56}, {"a file record", 64 + 4},
               {"the table digest", 64 + tables}, {"a data byte", 96 + tables + 100}};
  for (const Flip& f : flips) {
    std::string broken = bytes;
    broken[f.at] ^= 0x01;
    write_all(pack("x.pack"), broken);
    EXPECT_FALSE(load_resident_pack(pack("x.pack"), key_, 2)) << f.what;
  }
  // Exactly the header and nothing more: loading must fail without reading tables that are not
  // there.
  write_all(pack("x.pack"), bytes.substr(0, 64));
  EXPECT_FALSE(load_resident_pack(pack("x.pack"), key_, 2)) << "64 bytes";

  // The stored size must be the size rounded up to whole 2048-byte sectors, and the size must not
  // be zero. So 1 in 2048 loads, while 2048 in 4096 has a sector too many.
  struct Stored {
    uint32_t stored, size;
    bool loads;
  } sizes[] = {{2048, 1, true}, {2048, 2048, true}, {4096, 2048, false}, {2048, 0, false}};
  for (const Stored& s : sizes) {
    ResidentContent edited = c;
    edited.files[0].stored_size = s.stored;
    edited.files[0].size = s.size;
    // Written by the real writer, so the digest fits the edited record and a refusal must come
    // from the sizes themselves.
    write_resident_pack(pack("s.pack"), edited, key_);
    EXPECT_EQ(load_resident_pack(pack("s.pack"), key_, 2) != nullptr, s.loads) << s.stored << "/" << s.size;
  }
  for (const auto& e : fs::directory_iterator(tmp_.path()))
    EXPECT_EQ(e.path().extension(), ".pack") << "no temporary file stays: " << e.path();

  // The pack goes through "<pack>.<pid>.tmp"; a leftover of that name is written over.
  static std::string s_temp;
  // The hook sees the temporary name just before the rename. It is a plain function pointer, so
  // the lambda cannot capture and s_temp has to be static.
  atomic_write_before_rename = [](const char* temp) { s_temp = temp; };
  const std::string temp = pack().string() + "." + std::to_string(getpid()) + ".tmp";
  write_all(temp, "a leftover of this process");
  write_resident_pack(pack(), c, key_);
  // The hook is global and would otherwise run in every later atomic write.
  atomic_write_before_rename = nullptr;
  EXPECT_EQ(s_temp, temp);
  EXPECT_FALSE(fs::exists(temp));
  // Equal bytes show that nothing of the leftover remains and that writing the same content twice
  // gives the same file.
  EXPECT_EQ(read_all(pack()), bytes);
}

TEST_F(ResidentTest, CacheFolderAndPruning) {
  // With PSX_RESIDENT_CACHE set, the title is appended directly; the "seamless" level appears only
  // below the default base.
  EXPECT_EQ(resident_cache_dir("t"), fs::path(tmp_.path()) / "t");
  setenv("PSX_RESIDENT_CACHE", "/c", 1);
  EXPECT_EQ(resident_cache_dir("t"), fs::path("/c/t"));
  unsetenv("PSX_RESIDENT_CACHE");
  // The environment belongs to the whole process, so the old values are kept and put back below.
  // had_xdg tells an unset variable from an empty one, which a string alone cannot.
  const std::string home = setup_test::env("HOME"), xdg = setup_test::env("XDG_CACHE_HOME");
  const bool had_xdg = std::getenv("XDG_CACHE_HOME") != nullptr;
  unsetenv("XDG_CACHE_HOME");
  setenv("HOME", "/h", 1);
  EXPECT_EQ(resident_cache_dir("t"), fs::path("/h/.cache/t/seamless"));
  // Set but empty is not the same as unset: HOME is still valid here, yet it is not used as a
  // fallback.
  setenv("XDG_CACHE_HOME", "", 1);
  try {
    resident_cache_dir("t");
    ADD_FAILURE() << "an empty XDG_CACHE_HOME gives no base";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no cache directory");
  }
  setenv("HOME", home.c_str(), 1);
  if (had_xdg) setenv("XDG_CACHE_HOME", xdg.c_str(), 1); else unsetenv("XDG_CACHE_HOME");

  // The pack in use, five older packs of its format, one of another format, one not a pack.
  const fs::file_time_type now = fs::file_time_type::clock::now();
  write_all(pack("fmt-cur.pack"), "x");
  for (int i = 0; i < 5; ++i) {
    write_all(pack("fmt-" + std::to_string(i) + ".pack"), "x");
    // fmt-0 is the oldest at 10 hours and fmt-4 the newest at 6. Explicit times are needed because
    // files written this quickly could carry equal ones.
    fs::last_write_time(pack("fmt-" + std::to_string(i) + ".pack"), now - std::chrono::hours(10 - i));
  }
  write_all(pack("other-0.pack"), "x");
  write_all(pack("fmt-9.txt"), "x");
  // Older than every other pack, so it would be the first to go if pruning looked beyond its own
  // format.
  fs::last_write_time(pack("other-0.pack"), now - std::chrono::hours(100));
  // The pack in use is kept on top of the limit of 3: of the five others, fmt-2, fmt-3 and fmt-4
  // stay and fmt-0 and fmt-1 go.
  prune_resident_packs(pack("fmt-cur.pack"), "fmt", 3);
  for (const char* gone : {"fmt-0.pack", "fmt-1.pack"}) EXPECT_FALSE(fs::exists(pack(gone))) << gone;
  for (const char* kept : {"fmt-cur.pack", "fmt-2.pack", "fmt-3.pack", "fmt-4.pack", "other-0.pack", "fmt-9.txt"})
    EXPECT_TRUE(fs::exists(pack(kept))) << kept;
}

// ---- Preparation from the fixture disc ----

int g_derive_variant = 0;
int derive_first_bytes(ResidentBuilder* b, uint32_t file, const uint8_t* bytes, uint32_t, uint32_t, void*) {
  const uint8_t head[4] = {bytes[0], bytes[1], bytes[2], static_cast<uint8_t>(g_derive_variant)};
  return resident_add_derived(b, file, 5, nullptr, head, 4);
}
int derive_nothing(ResidentBuilder*, uint32_t, const uint8_t*, uint32_t, uint32_t, void*) { return 0; }
// Ignores the index it is called with and always names file 1, which is wrong while file 0 is
// being derived.
int derive_for_other(ResidentBuilder* b, uint32_t, const uint8_t* bytes, uint32_t, uint32_t, void*) {
  return resident_add_derived(b, 1, 5, nullptr, bytes, 1);
}

// Adds a request for two files of the fixture disc. spec_ points at files_, so a test can change a
// file's entry in place and prepare again.
class ResidentPrepTest : public ResidentTest {
 protected:
  void SetUp() override {
    ResidentTest::SetUp();
    mod_runtime_state().fingerprinted_path = setup_test::fixture("disc.cue");
    files_[0] = {"SYSTEM.CNF", 0, nullptr};
    files_[1] = {"DATA/FILE.BIN", 5000, nullptr};
    spec_ = {sizeof(ResidentContentSpec), "t", "fmt", files_, 2, 0, 0, nullptr, nullptr, 0};
  }
  // Without an installed plan, content is prepared but not cached; tests that need a pack on disk
  // call this first.
  void plan_applied() {
    ModRuntimeState& s = mod_runtime_state();
    s.plan_installed = true;
    s.active_plan.ok = true;
    s.active_plan.fingerprint = std::string(64, 'c');
  }
  // The newest record. It needs at least one request that got past validation, since back() on an
  // empty list is undefined.
  const ResidentStatus& status() const { return *resident_status_list().back(); }
  ResidentFileSpec files_[2];
  ResidentContentSpec spec_;
};

TEST_F(ResidentPrepTest, RejectedRequestsTouchNoStatus) {
  reset_named_bytes();
  // The specs hold only pointers, so this string and the arrays below must live until the loop has
  // run.
  const std::string sha63(63, 'a');
  ResidentFileSpec short_sha[1] = {{"SYSTEM.CNF", 0, sha63.c_str()}};
  ResidentFileSpec empty_path[1] = {{"", 0, nullptr}};
  // Each bad spec is a copy of the valid one with a single defect, apart from the one-entry lists
  // that also shorten the count, so each refusal has one cause.
  auto with = [&](auto change) {
    ResidentContentSpec s = spec_;
    change(s);
    return s;
  };
  const ResidentContentSpec bad[] = {
      with([](ResidentContentSpec& s) { s.file_count = 0; }),
      with([](ResidentContentSpec& s) { s.strict = 2; }),
      with([](ResidentContentSpec& s) { s.struct_size = 71; }),
      with([](ResidentContentSpec& s) { s.title = ""; }),
      with([](ResidentContentSpec& s) { s.title = "a.b"; }),
      with([](ResidentContentSpec& s) { s.format = "a b"; }),
      with([&](ResidentContentSpec& s) { s.files = short_sha, s.file_count = 1; }),
      with([&](ResidentContentSpec& s) { s.files = empty_path, s.file_count = 1; }),
  };
  for (const ResidentContentSpec& s : bad) EXPECT_EQ(prepare_resident_content(&s), nullptr);
  EXPECT_EQ(prepare_resident_content(nullptr), nullptr);
  // Eight specs from the list and the null pointer make nine.
  EXPECT_EQ(named_bytes_total("resident.invalid_spec"), 9u);
  EXPECT_TRUE(resident_status_list().empty());
}

TEST_F(ResidentPrepTest, PreparedThenVerifiedWithAPlan) {
  const ResidentContent* c = prepare_resident_content(&spec_);
  ASSERT_NE(c, nullptr) << status().error;
  EXPECT_EQ(status().state, "prepared (uncached: no mod plan)");
  EXPECT_EQ(status().path, "");
  EXPECT_EQ(resident_file_count(c), 2u);
  uint32_t size = 0, stored = 0;
  ASSERT_NE(resident_file_data(c, 1, &size, &stored), nullptr);
  EXPECT_EQ(size, 5000u);
  // 5000 bytes need three sectors, 3 * 2048 = 6144.
  EXPECT_EQ(stored, 6144u);
  EXPECT_EQ(resident_modified_count(c), 2u) << "no digest given: not matched";
  // The file's last sector serves 2048 bytes, not 2049.
  const uint32_t last = resident_file_lba(c, 1) + 2;
  // Starts at an index that no file has, so the check below proves it was written.
  uint32_t which = 9;
  EXPECT_EQ(resident_find_sector(c, last, 2048, &which), resident_file_data(c, 1, nullptr, nullptr) + 4096);
  EXPECT_EQ(which, 1u);
  EXPECT_EQ(resident_find_sector(c, last, 2049, nullptr), nullptr);

  plan_applied();
  spec_.derive = derive_first_bytes;
  ASSERT_NE(prepare_resident_content(&spec_), nullptr) << status().error;
  EXPECT_EQ(status().state, "prepared");
  EXPECT_TRUE(fs::exists(status().path));
  // The same request under the same plan now finds the pack just written, so the state becomes
  // "verified".
  c = prepare_resident_content(&spec_);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(status().state, "verified");
  // The callback adds one block for each of the two files.
  EXPECT_EQ(resident_derived_count(c), 2u);

  // A derive callback that now computes other bytes rebuilds instead of reusing stale blocks.
  reset_named_bytes();
  g_derive_variant = 1;
  c = prepare_resident_content(&spec_);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(status().state, "prepared");
  // The old pack was found and turned down, rather than missed under another name.
  EXPECT_EQ(named_bytes_total("resident.cache_rejected"), 1u);
  uint32_t dsize = 0;
  // Byte 3 holds the variant, so a 1 shows that the block is new and not the one from the old
  // pack.
  EXPECT_EQ(resident_derived_at(c, 0, nullptr, nullptr, nullptr, &dsize)[3], 1);
  EXPECT_EQ(dsize, 4u);
  g_derive_variant = 0;
}

TEST_F(ResidentPrepTest, FilesThatDifferAndDeriveFailures) {
  // Well formed at 64 digits, so the request passes validation and fails only on comparison.
  const std::string wrong(64, 'a');
  files_[1].sha256 = wrong.c_str();
  ASSERT_NE(prepare_resident_content(&spec_), nullptr);
  EXPECT_EQ(resident_file_matched(status().content.get(), 1), 0u);
  // The same mismatch that was only recorded before now fails the whole request.
  spec_.strict = 1;
  EXPECT_EQ(prepare_resident_content(&spec_), nullptr);
  EXPECT_EQ(status().state, "failed");
  EXPECT_EQ(status().error, "DATA/FILE.BIN: differs from the original disc");

  // The right digest of all the stored bytes matches.
  std::vector<uint8_t> bytes;
  uint32_t lba = 0;
  uint64_t size = 0;
  std::string error;
  ASSERT_TRUE(read_disc_file("DATA/FILE.BIN", 0, bytes, lba, size, &error)) << error;
  const std::string right = CorvaelV4::sha256_hex(bytes.data(), bytes.size());
  files_[1].sha256 = right.c_str();
  // strict is still 1 here. SYSTEM.CNF has no digest and still counts as modified, yet the request
  // succeeds: strict refuses only a file whose given digest differs.
  ASSERT_NE(prepare_resident_content(&spec_), nullptr) << status().error;
  EXPECT_EQ(resident_modified_count(status().content.get()), 1u);

  // Both are reset so that the failures below can only come from the derive callback.
  files_[1].sha256 = nullptr;
  spec_.strict = 0;
  spec_.derive = derive_nothing;
  EXPECT_EQ(prepare_resident_content(&spec_), nullptr);
  // Files are derived in order, so the error names the first one.
  EXPECT_EQ(status().error, "SYSTEM.CNF: derive failed");
  spec_.derive = derive_for_other;
  EXPECT_EQ(prepare_resident_content(&spec_), nullptr);
  EXPECT_EQ(status().error, "SYSTEM.CNF: derived blob names another file");
}

TEST_F(ResidentPrepTest, ReportsAndEvents) {
  char buf[512];
  ASSERT_EQ(resident_status_json(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "[]");
  ASSERT_EQ(resident_events_json(buf, sizeof buf, 0, UINT64_MAX, 100), 1);
  EXPECT_STREQ(buf, "{\"total\":0,\"capacity\":8192,\"entries\":[]}");
  // The length without the terminating zero, so a buffer of this size is one byte short.
  const int length = int(std::strlen(buf));
  // Filled with a marker to show that a report that does not fit leaves the start of the buffer
  // alone.
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(resident_events_json(buf, length, 0, UINT64_MAX, 100), 0) << "no room for the terminating zero";
  EXPECT_EQ(buf[0], '#');

  spec_.title = "q\"\x01";
  ASSERT_NE(prepare_resident_content(&spec_), nullptr);
  std::vector<char> big(4096);
  ASSERT_EQ(resident_status_json(big.data(), int(big.size())), 1);
  const std::string report = big.data();
  EXPECT_EQ(report.rfind("[{\"title\":\"q\\\"\\u0001\",\"format\":\"fmt\",", 0), 0u) << report;
  EXPECT_NE(report.find("\"state\":\"prepared (uncached: no mod plan)\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"files\":2,\"modified\":2,\"derived\":0,\"blobs\":2,"), std::string::npos) << report;

  // 8200 events go into 8192 places, so the first 8 are overwritten and the oldest left has seq 8,
  // while the total still counts them all. Even entries have a null operation name, which must be
  // accepted.
  for (int i = 0; i < 8200; ++i) resident_event_push(i % 2 ? "read" : nullptr, i, i, 2048, i % 2);
  std::vector<char> events(1 << 20);
  ASSERT_EQ(resident_events_json(events.data(), int(events.size()), 0, UINT64_MAX, 8192), 1);
  const std::string all = events.data();
  EXPECT_EQ(all.rfind("{\"total\":8200,\"capacity\":8192,\"entries\":[{\"seq\":8,\"frame\":", 0), 0u);
  // A limit of 1 returns the newest event, not the oldest: number 8199, which is odd and therefore
  // a served "read".
  ASSERT_EQ(resident_events_json(events.data(), int(events.size()), 0, UINT64_MAX, 1), 1);
  EXPECT_NE(std::string(events.data()).find("{\"seq\":8199,"), std::string::npos);
  EXPECT_NE(std::string(events.data()).find("\"op\":\"read\",\"file\":8199,\"lba\":8199,\"bytes\":2048,\"served\":1}]}"),
            std::string::npos)
      << events.data();

  // Start equal to end is a valid range of no bytes, so its digest is that of empty input.
  const GuestRange empty[1] = {{0x80000000, 0x80000000}};
  EXPECT_EQ(verify_guest_ram_digest(empty, 1, CorvaelV4::sha256_hex("", 0).c_str()), 1);
  // The digest would fit a range taken as empty, so the 0 shows that an end below the start is
  // refused.
  const GuestRange backwards[1] = {{0x80000010, 0x80000000}};
  EXPECT_EQ(verify_guest_ram_digest(backwards, 1, CorvaelV4::sha256_hex("", 0).c_str()), 0);
}

}  // namespace
