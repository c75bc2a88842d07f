// Content preparation: disc fingerprints, the isolation key, derived discs, stock overlay ranges,
// disc files, the content check pipeline and the netplay mod-plan services.
#include "setup/content_check.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "cdrom/disc_image.h"
#include "cdrom/disc_probe.h"
#include "config/atomic_file.h"
#include "config/env_table.h"
#include "config/mod_sites.h"
#include "core/hash.h"
#include "core/start_notes.h"
#include "launcher/launcher_content.h"
#include "modrt/launcher_ops.h"
#include "modrt/mod_runtime.h"
#include "mods/package_files.h"

// Turns a disc path and the player's mod selection into an installed content plan, or a refusal
// with a reason. check_selected_content drives it: the disc is hashed, package content is
// prepared, the manager resolves a plan, and prepare_content verifies that plan and swaps it into
// the shared ModRuntimeState. That state has no lock, so commits from other threads wait in a
// queue until the owning thread calls run_posted_mod_commits. Progress callbacks sit in a
// per-thread slot and can cancel the work. The save-state tag depends on a plan being installed
// first, while the netplay option parser edits the manager's selection from which a later resolve
// works.
extern char** environ;

namespace fs = std::filesystem;
using namespace CorvaelV4;

namespace {

// The cast to unsigned char matters: tolower on a negative char, such as a byte of a UTF-8 name,
// is undefined.
std::string lower_extension(const fs::path& p) {
  std::string e = p.extension().string();
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

std::string digest_hex(const uint8_t (&d)[32]) { return bytes_to_hex(d, 32); }

// Accepts exactly 64 characters and refuses uppercase digits, so an accepted key has a single
// spelling.
bool is_lower_hex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Frees the image on every way out of a scope, a failed open included. Declare it after
// disc_image_init, so that the destructor never meets an uninitialised struct.
struct ImageCloser {
  DiscImage* image;
  ~ImageCloser() { disc_image_destroy(image); }
};

// 0 hashed, 1 cannot open, 2 read error: the launcher's whole-file digest.
int hash_file(const fs::path& path, uint8_t (&out)[32]) { return file_digest(path.c_str(), out); }

// ---- Spans ----
std::vector<PrepSpanRecord>& spans() {
  static std::vector<PrepSpanRecord> records;
  return records;
}

// Records one step of the content check when it closes. The result counts as failed unless mark()
// ran first, so early returns and exceptions need no code of their own. The kind pointer is stored
// as it is and outlives the Span in the records, so pass a string literal.
class Span {
 public:
  explicit Span(const char* kind) : kind_(kind) {}
  ~Span() { close(); }
  void mark() { ok_ = true; }
  void close() {
    // An explicit close followed by the destructor must still leave just one record.
    if (closed_) return;
    closed_ = true;
    spans().push_back({kind_, ok_});
    // Keeps the newest 256 records by dropping the oldest.
    if (spans().size() > 256) spans().erase(spans().begin());
  }

 private:
  const char* kind_;
  bool ok_ = false;
  bool closed_ = false;
};

}  // namespace

// ---- Disc fingerprint and isolation key ----

bool fingerprint_disc_image(const fs::path& image, std::string& fingerprint, std::string& error) {
  // Cleared before any work, so a failure leaves an empty fingerprint. check_selected_content and
  // prepare_import_cache read an empty one as "not hashed yet".
  fingerprint.clear();
  if (image.empty()) return true;
  if (start_notes()) std::printf("corvael: fingerprinting disc image %s...\n", image.string().c_str());
  std::fflush(stdout);
  const DiscPathResolution r = resolve_disc_image_path(image.string());
  // When the resolver gives no path, the caller's own path is used and the open or hash below
  // reports the trouble.
  const fs::path mount = r.image_path.empty() ? image : fs::path(r.image_path);
  uint8_t digest[32];
  // A CHD is a compressed container, so its decoded sectors are hashed rather than the file. Two
  // CHDs that hold the same sectors but are packed differently get the same fingerprint.
  if (lower_extension(mount) == ".chd") {
    DiscImage disc;
    disc_image_init(&disc);
    ImageCloser closer{&disc};
    if (!disc_image_open(&disc, mount.string())) {
      error = "cannot decode image fingerprint: " + mount.string();
      return false;
    }
    Sha256Context ctx;
    sha256_init(&ctx);
    uint8_t raw[2352];
    const uint32_t leadout = disc_image_leadout(&disc);
    // The lead-out is the first sector past the data, so it is the exclusive end. One unreadable
    // sector refuses the whole fingerprint, since a partial digest would name another disc.
    for (uint32_t lba = 0; lba < leadout; ++lba) {
      if (!disc_image_read_raw(&disc, lba, raw)) {
        error = "cannot finish decoding image fingerprint: " + mount.string();
        return false;
      }
      sha256_update(&ctx, raw, sizeof raw);
    }
    sha256_final(&ctx, digest);
  } else {
    const fs::path data = r.data_path.empty() ? image : fs::path(r.data_path);
    const int rc = hash_file(data, digest);
    if (rc == 1) {
      error = "cannot fingerprint image: " + data.string();
      return false;
    }
    if (rc != 0) {
      error = "cannot finish fingerprinting image: " + data.string();
      return false;
    }
  }
  fingerprint = digest_hex(digest);
  return true;
}

// With an empty key and slots 3, 0, ... the text is the version line, an empty line, then
// "3,0,...," with a comma after the last slot too. Changing one byte of this layout changes each
// key hashed from it, and with it the slot names of existing save states.
std::string isolation_text(const std::string& key, const int (&slots)[64]) {
  std::string t = "corvael/fixed-immediates/v1\n" + key + "\n";
  for (int v : slots) t += std::to_string(v) + ",";
  return t;
}

// The key ends up as one of three things: empty, the plan's fingerprint, or a hash that also
// covers the level slots. On a refusal it stays empty, because it is assigned only after the
// checks that can fail.
bool save_state_isolation_tag(std::string& key, std::string* error) {
  key.clear();
  if (error) error->clear();
  auto fail = [&](const char* message) {
    if (error) *error = message;
    return false;
  };
  const ModRuntimeState& s = mod_runtime_state();
  // Inactive mods mean the shared empty key only when there is no mods root at all. With a root
  // set, the same condition is an error, so modded states cannot slip into the shared slots.
  if (!s.mods_active) {
    if (s.manager.root.empty()) return true;
    return fail("Save-state mod catalog is unavailable");
  }
  // prepare_content sets this flag once a plan is in place; before that there is no plan to name
  // the slots after.
  if (!s.plan_installed) return fail("Save-state content plan has not been committed");
  const ModContentPlan& plan = s.active_plan;
  // One isolated package is enough to move the whole plan's save states to slots of their own.
  const bool isolated = std::any_of(plan.packages.begin(), plan.packages.end(),
                                    [](const ModPackage* p) { return p->save_compatibility == "isolated"; });
  if (isolated) {
    if (!plan.ok || !is_lower_hex64(plan.fingerprint) || !require_verified_plan_resources(plan, nullptr))
      return fail("Isolated save states require a verified content plan");
    key = plan.fingerprint;
  }
  // The 64 slot levels join the key so far, which may be empty. A change to a single slot
  // therefore gives a different key even when the plan is the same.
  if (mod_sites_immediate_active()) {
    int slots[64];
    for (int i = 0; i < 64; ++i) slots[i] = mod_level_get(i);
    const std::string text = isolation_text(key, slots);
    key = sha256_hex(text.data(), text.size());
  }
  return true;
}

// ---- Cue sheets and data files ----

fs::path read_cue_source_file(const fs::path& image, std::string& error) {
  if (lower_extension(image) != ".cue") return image;
  std::ifstream in(image);
  if (!in) {
    error = "cannot open disc CUE: " + image.string();
    return {};
  }
  std::string line;
  while (std::getline(in, line)) {
    // A sheet with CRLF line ends leaves the carriage return on the line, where it would become
    // part of an unquoted name at the end of the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line.size() - i < 4) continue;
    std::string word = line.substr(i, 4);
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The keyword matches in either case. For example, file "Game (Track 1).bin" BINARY gives Game
    // (Track 1).bin, blanks kept, while an unquoted name ends at the first blank or tab.
    if (word != "FILE") continue;
    i = line.find_first_not_of(" \t", i + 4);
    if (i == std::string::npos) continue;
    std::string name;
    if (line[i] == '"') {
      const size_t close = line.find('"', i + 1);
      // A line with an unclosed quote is passed over, and the search goes on with the next line
      // instead of failing at once.
      if (close == std::string::npos) continue;
      name = line.substr(i + 1, close - i - 1);
    } else {
      const size_t end = line.find_first_of(" \t", i);
      name = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
    }
    if (name.empty()) continue;
    const fs::path named(name);
    // Relative names are taken from the cue sheet's folder, not the working directory: /d/a.cue
    // naming x/../b.bin gives /d/b.bin.
    return (named.is_absolute() ? named : image.parent_path() / named).lexically_normal();
  }
  error = "disc CUE has no source file: " + image.string();
  return {};
}

fs::path disc_data_file(const fs::path& image, std::string& error) {
  if (lower_extension(image) != ".cue") return image;
  // The cue sheet must be readable at all; the resolver names the file of its first data track.
  if (read_cue_source_file(image, error).empty()) return {};
  const DiscPathResolution r = resolve_disc_image_path(image.string());
  if (r.data_path.empty()) {
    error = "disc CUE has no source file: " + image.string();
    return {};
  }
  return r.data_path;
}

// ---- Derived discs ----

fs::path trusted_xdelta3_path(const fs::path& mods_root) {
  const char* env = env_raw(EnvVar::CORVAEL_XDELTA3);
  // The override is returned without a look at the file; build_derived_disc checks that the chosen
  // path is a regular file before it starts it.
  if (env && *env) return env;
  // "Beside" means in the same parent folder: a root of /data/mods looks for /data/xdelta3.
  const fs::path beside = mods_root.parent_path() / "xdelta3";
  std::error_code ec;
  if (fs::is_regular_file(beside, ec)) return beside;
  return "/usr/bin/xdelta3";
}

namespace {

// Gives nanoseconds since the epoch, so 5 s and 7 ns become 5000000007, or -1 when the file cannot
// be read.
int64_t mtime_ns(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool sync_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Flushes the directory entry, which makes a rename in that folder last through a power loss. It
// is best effort: the caller gets no result.
void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// "<size> <mtime in ns> <sha256>": what the cached disc was when it was last verified.
std::string stamp_text(uint64_t size, int64_t mtime, const std::string& sha) {
  return std::to_string(size) + " " + std::to_string(mtime) + " " + sha + "\n";
}

// Call this after the output has its final name and content, because the stamp records the
// modification time found at that moment.
void write_stamp(const fs::path& output, uint64_t size, const std::string& sha) {
  const std::string stamp = output.string() + ".stamp";
  const std::string text = stamp_text(size, mtime_ns(output), sha);
  remove_dead_temporaries_of(stamp);  // a stamp a killed process never published
  atomic_write_file(stamp, text.data(), text.size(), nullptr);
}

// A cached disc of the right size is used when its stamp still describes it, or when its bytes
// hash to the expected digest (the stamp is then renewed).
bool cached_disc_valid(const fs::path& output, uint64_t size, const std::string& sha) {
  std::ifstream in(output.string() + ".stamp", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The stream state tells here whether the stamp file could be opened. A match on size, time and
  // digest saves reading the whole disc image again.
  if (in && text.str() == stamp_text(size, mtime_ns(output), sha)) return true;
  uint8_t digest[32];
  // Reached when the stamp is absent or no longer matches, for instance after a copy that changed
  // only the modification time. The bytes decide, and a good disc gets a new stamp so the next
  // start is quick again.
  if (hash_file(output, digest) != 0 || digest_hex(digest) != sha) return false;
  write_stamp(output, size, sha);
  return true;
}

bool file_of_size(const fs::path& p, uint64_t size) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && fs::file_size(p, ec) == size && !ec;
}

}  // namespace

// Yields a disc patched from the fingerprinted one, from the cache when possible. disc_path is set
// only on success; an empty disc_path with a true result means the plan needs no derived disc.
bool build_derived_disc(ModRuntimeState& state, const ModContentPlan& plan, fs::path& disc_path, std::string& error) {
  disc_path.clear();
  if (plan.derived_discs.empty()) return true;
  // Only the first entry of the list is built.
  const ModPlanDerivedDisc& d = plan.derived_discs.front();
  std::string patch_fp, why;
  // The patch is checked before the cache is looked at, so a changed patch file refuses even when
  // a finished disc is cached.
  if (!fingerprint_disc_image(d.patch_path, patch_fp, why) || patch_fp != d.patch_sha256) {
    error = d.package + ": derived-disc patch checksum failed";
    return false;
  }
  const fs::path cache = state.manager.root / "cache";
  // The plan's fingerprint names the file, so another plan gets another cache entry.
  const fs::path output = cache / (plan.fingerprint + ".bin");
  if (file_of_size(output, d.output_size) && cached_disc_valid(output, d.output_size, d.output_sha256)) {
    disc_path = output;
    return true;
  }
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) {
    error = "cannot create derived-disc cache: " + ec.message();
    return false;
  }
  const fs::path decoder = trusted_xdelta3_path(state.manager.root);
  if (!fs::is_regular_file(decoder, ec)) {
    error = "this mod needs the trusted xdelta3 decoder, but it is missing: " + decoder.string();
    return false;
  }
  // The decoder needs the real data file as its source, so a cue sheet is resolved to the file of
  // its data track first.
  const fs::path source = disc_data_file(state.fingerprinted_path, error);
  if (source.empty()) return false;
  // The process id keeps two running instances from writing the same temporary. It lies in the
  // cache folder so that the later rename stays within one file system.
  const fs::path temporary = cache / (plan.fingerprint + ".tmp." + std::to_string(getpid()));
  fs::remove(temporary, ec);
  std::printf("corvael: building derived disc for %s...\n", d.package.c_str());
  std::fflush(stdout);

  // The arguments go to the decoder as a list, without a shell, so blanks in paths need no
  // quoting. The -n flag turns off the decoder's own checksum; the size and SHA-256 tests below
  // decide whether the output is accepted.
  const std::string args[] = {decoder.string(), "-f", "-n", "-d", "-s", source.string(), d.patch_path.string(),
                              temporary.string()};
  std::vector<char*> argv;
  // The pointers refer into args, which must stay alive and unchanged until posix_spawn returns.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, decoder.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    fs::remove(temporary, ec);
    error = "cannot start trusted xdelta3 decoder";
    return false;
  }
  int status = 0;
  pid_t waited;
  do {
    // A signal can interrupt the wait while the child still runs, so EINTR means wait again.
    // Giving up there would leave the child writing to a file that is about to be removed.
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fs::remove(temporary, ec);
    error = "trusted xdelta3 decoder failed";
    return false;
  }
  // The size test is cheap and comes first, so a truncated output is refused without hashing it.
  if (!file_of_size(temporary, d.output_size)) {
    fs::remove(temporary, ec);
    error = d.package + ": derived disc has the wrong output size";
    return false;
  }
  uint8_t digest[32];
  if (hash_file(temporary, digest) != 0 || digest_hex(digest) != d.output_sha256) {
    fs::remove(temporary, ec);
    error = d.package + ": derived disc checksum failed";
    return false;
  }
  // The data is flushed before the rename; otherwise a crash could leave the final name on a file
  // whose bytes never reached the disk.
  sync_file(temporary);
  fs::rename(temporary, output, ec);
  if (ec) {
    // The second try first removes whatever stands at the final name. A separate error code keeps
    // the result of that removal out of the decision.
    std::error_code ignore;
    fs::remove(output, ignore);
    ec.clear();
    fs::rename(temporary, output, ec);
  }
  if (ec) {
    std::error_code ignore;
    fs::remove(temporary, ignore);
    error = "cannot publish derived-disc cache: " + ec.message();
    return false;
  }
  sync_dir(cache);
  // The stamp comes last, as it needs the published file. If the process stops before this, the
  // next start merely hashes the cached disc once more.
  write_stamp(output, d.output_size, d.output_sha256);
  std::printf("corvael: cached derived disc %s\n", output.string().c_str());
  std::fflush(stdout);
  disc_path = output;
  return true;
}

// ---- Stock overlay ranges ----

bool read_stock_overlay_range(const fs::path& stock, int32_t kind, uint64_t offset, uint64_t length,
                              std::string& digest, std::string& error) {
  // Offsets count in the unit of the kind: 2352 bytes per sector for raw, 2048 for user data. The
  // digest stays empty on failure, and a length of zero gives the SHA-256 of no bytes.
  digest.clear();
  Sha256Context ctx;
  sha256_init(&ctx);
  const uint64_t unit = kind == kOverlayRangeRaw ? 2352 : 2048;
  if (lower_extension(stock) == ".chd") {
    DiscImage disc;
    disc_image_init(&disc);
    ImageCloser closer{&disc};
    if (!disc_image_open(&disc, stock.string())) {
      error = "cannot open stock CHD range: " + stock.string();
      return false;
    }
    uint8_t sector[2352];
    while (length > 0) {
      const uint64_t lba = offset / unit, at = offset % unit;
      // Compared while still 64 bits wide; after the cast below, a huge offset could wrap round to
      // a valid sector.
      if (lba >= disc_image_leadout(&disc)) {
        error = "overlay expected range exceeds stock CHD";
        return false;
      }
      const bool ok = kind == kOverlayRangeRaw ? disc_image_read_raw(&disc, static_cast<uint32_t>(lba), sector)
                                               : disc_image_read_user(&disc, static_cast<uint32_t>(lba), sector);
      if (!ok) {
        error = "cannot decode stock CHD overlay range";
        return false;
      }
      // Stops at the sector's end. User offset 5000 is sector 2 at byte 904, so the first chunk is
      // at most 1144 bytes and later ones start at byte 0.
      const uint64_t chunk = std::min(unit - at, length);
      sha256_update(&ctx, sector + at, static_cast<size_t>(chunk));
      offset += chunk;
      length -= chunk;
    }
  } else {
    const fs::path file = disc_data_file(stock, error);
    if (file.empty()) return false;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      error = "cannot open stock image range: " + file.string();
      return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (!in || end < 0) {
      error = "cannot size stock image: " + file.string();
      return false;
    }
    const uint64_t file_size = static_cast<uint64_t>(end);
    bool raw = false;
    if (!disc_image_probe_raw_format(file.string(), &raw)) {
      error = "cannot determine stock image sector geometry: " + stock.string();
      return false;
    }
    // A raw offset on a 2048-byte image would hash user bytes in place of the raw sector's.
    if (kind == kOverlayRangeRaw && !raw) {
      error = "cannot read a raw overlay range from a 2048-byte image: " + stock.string();
      return false;
    }
    uint8_t buffer[2352];
    while (length > 0) {
      // These defaults serve the cases where the offset is already a position in the file: raw
      // ranges on a raw image and user ranges on a 2048-byte image.
      uint64_t position = offset, chunk = std::min<uint64_t>(length, 2048);
      if (kind == kOverlayRangeUser && raw) {
        // User data starts 24 bytes into each 2352-byte sector. Offset 5000 becomes 2 * 2352 + 24
        // + 904 = 5632, and the chunk ends after 1144 bytes, before the non-user bytes that
        // follow.
        position = (offset / 2048) * 2352 + 24 + offset % 2048;
        chunk = std::min(length, 2048 - offset % 2048);
      }
      // The position is tested first so that the subtraction cannot go below zero; adding position
      // and chunk instead could overflow.
      if (position > file_size || chunk > file_size - position) {
        error = "overlay expected range exceeds stock image";
        return false;
      }
      in.seekg(static_cast<std::streamoff>(position));
      if (!in.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(chunk))) {
        error = "cannot read stock image overlay range";
        return false;
      }
      sha256_update(&ctx, buffer, static_cast<size_t>(chunk));
      offset += chunk;
      length -= chunk;
    }
  }
  uint8_t d[32];
  sha256_final(&ctx, d);
  digest = digest_hex(d);
  return true;
}

// ---- Disc files ----

bool read_disc_file(const std::string& path, uint64_t max_size, std::vector<uint8_t>& bytes, uint32_t& first_sector,
                    uint64_t& size, std::string* error) {
  bytes.clear();
  first_sector = 0;
  size = 0;
  auto fail = [&](const std::string& reason) {
    if (error) *error = path + ": " + reason;
    bytes.clear();
    return false;
  };
  // Allocation and path errors may throw; they are turned into an ordinary refusal, so bytes is
  // emptied in that case too.
  try {
    const fs::path disc = current_disc_image_path(mod_runtime_state());
    if (disc.empty()) return fail("no disc mounted");
    DiscImage image;
    disc_image_init(&image);
    ImageCloser closer{&image};
    if (!disc_image_open(&image, disc.string())) return fail("cannot open disc");
    uint32_t lba = 0, length = 0;
    bool folder = false;
    if (!disc_find_file(&image, path, &lba, &length, &folder) || folder) return fail("not found on the disc");
    // A max_size of 0 sets no limit of the caller's own. The fixed upper bound also keeps length +
    // 2047 below from overflowing 32 bits.
    if (length < 1 || length > 737280000 || (max_size && length > max_size))
      return fail("unsupported size " + std::to_string(length));
    // Rounds up: 2048 bytes take one sector, 2049 take two.
    const uint32_t sectors = (length + 2047) / 2048;
    bytes.resize(size_t(sectors) * 2048);
    for (uint32_t i = 0; i < sectors; ++i)
      if (!read_patched_disc_sector(&image, lba + i, bytes.data() + size_t(i) * 2048))
        return fail("unreadable sector " + std::to_string(lba + i));
    // Set only after the last sector was read, so both stay 0 on failure. size is the exact file
    // length, while bytes also holds the rest of the last sector.
    first_sector = lba;
    size = length;
    return true;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// ---- The content check ----

PrepareProgressFn& prep_progress_slot() {
  // Each thread has its own slot, so a callback must be set on the thread that runs the check; one
  // set elsewhere is not seen.
  thread_local PrepareProgressFn slot;
  return slot;
}

bool report_prep_progress(const std::string& text, std::string* error, float fraction) {
  const PrepareProgressFn& cb = prep_progress_slot();
  // The callback's result is the cancel switch: false stops the preparation. Without a callback
  // the work goes on.
  if (!cb || cb(fraction, text)) return true;
  if (error) *error = "Preparation canceled.";
  return false;
}

fs::path import_cache_folder() {
  fs::path base;
  if (const char* xdg = env_raw(EnvVar::XDG_CACHE_HOME))
    base = xdg;
  else if (const char* home = env_raw(EnvVar::HOME))
    base = fs::path(home) / ".cache";
  if (base.empty()) {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
  }
  return base / "corvael" / "imports";
}

namespace {

bool fingerprint_into_state(ModRuntimeState& s, const fs::path& disc, std::string& error) {
  Span span("disc_hash");
  if (!disc.empty()) account_named_bytes("startup.disc_hash", 1);
  std::string fp;
  const bool ok = fingerprint_disc_image(disc, fp, error);
  if (ok) span.mark();
  // Path and digest are replaced together and only on success, so a failed hash leaves the earlier
  // pair as it was.
  return ok && ((s.fingerprinted_path = disc), (s.disc_sha256 = fp), true);
}

}  // namespace

bool prepare_import_cache(const fs::path& disc, std::string* error) {
  Span span("prepare_resources");
  ModRuntimeState& s = mod_runtime_state();
  if (!s.mods_active) {
    span.mark();
    return true;
  }
  // The empty-digest test also catches a hash that failed in check_selected_content, which drops
  // the reason. The second try here either succeeds or reports why.
  if (!disc.empty() && (disc != s.fingerprinted_path || s.disc_sha256.empty())) {
    if (!fingerprint_into_state(s, disc, s.last_error)) {
      if (error) *error = s.last_error;
      return false;
    }
  }
  const PrepareProgressFn progress = prep_progress_slot();
  const bool ok = prepare_package_content(s.manager, s.game_id, disc, import_cache_folder(), &s.last_error, progress);
  if (ok)
    span.mark();
  else if (error)
    *error = s.last_error;
  return ok;
}

// Each check that can refuse comes before the swap of the active plan, so a refusal leaves the
// installed plan, its hooks and its sector index in place. After the swap begins there is no
// failing return. Keep new checks above that point.
bool prepare_content(ModRuntimeState& s, ModContentPlan plan, bool persist, bool agreement, std::string* error) {
  auto fail = [&] {
    if (error) *error = s.last_error;
    return false;
  };
  // Kept even when the plan is refused below, unlike active_plan.
  s.prepared_plan = plan;
  for (const ModFeatureActivation& a : plan.activations)
    std::printf("corvael: mod feature %s/%s activated implicitly (required by %s/%s)\n", a.package.c_str(),
                a.feature.c_str(), a.required_by_package.c_str(), a.required_by_feature.c_str());
  if (!plan.ok) {
    std::string joined;
    for (const std::string& e : plan.errors) joined += (joined.empty() ? "" : "\n") + e;
    s.last_error = joined;
    return fail();
  }
  // Resources are verified before the comparison with the host, so agreement is never reached on
  // an unverified plan.
  if (agreement && (!require_verified_plan_resources(plan, &s.last_error) || !check_mod_plan_agreement(&s.last_error)))
    return fail();
  {
    Span span("overlay_verify");
    for (const ModPlanOverlay& o : plan.overlays) {
      // An overlay without an expected digest makes no claim about the stock bytes, so nothing is
      // compared.
      if (o.expected_sha256.empty()) continue;
      std::string digest;
      const bool read = read_stock_overlay_range(s.fingerprinted_path, o.target, o.offset, o.payload.size(), digest,
                                                 s.last_error);
      if (!read || digest != o.expected_sha256) {
        // A failed read keeps its own more exact reason; a digest mismatch has none and gets this
        // text.
        if (s.last_error.empty() || read) s.last_error = o.package + "/" + o.feature + ": stock overlay range checksum failed";
        return fail();
      }
    }
    span.mark();
  }
  fs::path derived;
  {
    Span span("derived_disc");
    if (!build_derived_disc(s, plan, derived, s.last_error)) return fail();
    span.mark();
  }
  // The last point where the user can cancel, placed before the selection is written and the plan
  // replaced.
  if (!report_prep_progress("Content ready", &s.last_error, 1.0f)) return fail();
  if (persist) {
    Span span("save_state");
    // The state only has to be kept when it selects something: a start without mods goes on in a
    // data folder that refuses writes, and says so once.
    if (!s.manager.write_mod_state(&s.last_error)) {
      if (!plan.packages.empty()) return fail();
      std::fprintf(stderr, "corvael: mod state not kept (%s); no mod is selected, so the start goes on\n",
                   s.last_error.c_str());
      s.last_error.clear();
    }
    span.mark();
  }
  // Callbacks, registrations and hooks belong to the outgoing plan and are dropped before
  // active_plan changes, so none of them carries over to the new one.
  s.frame_callback = nullptr;
  s.frame_callback_owner = {};
  reset_plan_registrations();
  s.call_hooks.clear();
  s.entry_hooks.clear();
  s.hook_count = 0;
  // The parameter is moved from here on, so the code below must read the plan through
  // s.active_plan.
  s.active_plan = std::move(plan);
  s.plan_installed = true;
  clear_option_overrides();
  {
    Span span("build_disc_index");
    // The index stores positions in active_plan's patch and overlay lists, not copies. It must be
    // rebuilt whenever that plan changes, or the positions point at the wrong entries.
    s.raw_patch_sectors.clear();
    s.user_patch_sectors.clear();
    s.raw_overlay_sectors.clear();
    s.user_overlay_sectors.clear();
    const ModContentPlan& p = s.active_plan;
    for (uint32_t i = 0; i < p.patches.size(); ++i) {
      // A patch is filed under the sector that holds its address: raw address 4704 goes to sector
      // 2.
      if (p.patches[i].target == kModTargetDiscRaw)
        s.raw_patch_sectors[static_cast<uint32_t>(p.patches[i].address / 2352)].push_back(i);
      else if (p.patches[i].target == kModTargetDiscUser)
        s.user_patch_sectors[static_cast<uint32_t>(p.patches[i].address / 2048)].push_back(i);
    }
    for (uint32_t i = 0; i < p.overlays.size(); ++i) {
      const ModPlanOverlay& o = p.overlays[i];
      const bool raw = o.target == kModTargetDiscRaw;
      const uint64_t unit = raw ? 2352 : 2048;
      // Must come before the next line, where a size of 0 would make size() - 1 wrap round.
      if (o.payload.empty()) continue;
      // An overlay is listed under each sector it touches. User offset 2000 with 100 bytes ends at
      // byte 2099, so it is found under sectors 0 and 1. Entries of one sector keep the plan's
      // order.
      const uint64_t first = o.offset / unit, last = (o.offset + o.payload.size() - 1) / unit;
      for (uint64_t lba = first; lba <= last; ++lba)
        (raw ? s.raw_overlay_sectors : s.user_overlay_sectors)[static_cast<uint32_t>(lba)].push_back(i);
    }
    span.mark();
  }
  s.derived_disc_path = std::move(derived);
  mod_disc_layer_rearm();
  s.boot_patches_done = false;
  s.last_error.clear();
  return true;
}

// launcher_mode chooses between two uses. The launcher saves the selection and skips the host
// agreement; a game start checks the agreement and saves nothing.
bool check_selected_content(const fs::path& disc, std::string* error, bool launcher_mode) {
  Span commit("commit");
  ModRuntimeState& s = mod_runtime_state();
  if (launcher_mode && s.netplay_content_committed) {
    // The match's content is in place already; the player's own selection comes back after it.
    commit.mark();
    return true;
  }
  s.own_view_plan = false;
  if (!s.mods_active) {
    commit.mark();
    return true;
  }
  if (!report_prep_progress("Checking selected content", error, -1.0f)) return false;
  // The launcher reuses the digest while the path is the same, which spares a long read on each
  // commit. A game start hashes again, as the file behind the path may have changed since.
  if (!launcher_mode || disc != s.fingerprinted_path) {
    Span span("disc_hash");
    if (!disc.empty()) account_named_bytes("startup.disc_hash", 1);
    std::string fp, why;
    if (fingerprint_disc_image(disc, fp, why)) span.mark();
    s.fingerprinted_path = disc;
    s.disc_sha256 = fp;
  }
  // Runs before the resolve so that imported package content is ready when the plan is made.
  if (!prepare_import_cache(disc, error)) return false;
  ModContentPlan plan;
  {
    Span span("resolve");
    plan = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256, false);
    if (plan.ok) span.mark();
  }
  const bool ok = prepare_content(s, std::move(plan), launcher_mode, !launcher_mode, error);
  if (ok) commit.mark();
  return ok;
}

bool check_selected_content_with_progress(const fs::path& disc, std::string* error, PrepareProgressFn progress) {
  PrepareProgressFn& slot = prep_progress_slot();
  // The caller's callback is put back on each way out, exceptions included. previous is declared
  // before the guard because the guard's destructor still uses it.
  PrepareProgressFn previous = std::move(slot);
  slot = std::move(progress);
  struct Restore {
    PrepareProgressFn& slot;
    PrepareProgressFn& previous;
    ~Restore() { slot = std::move(previous); }
  } restore{slot, previous};
  return check_selected_content(disc, error, true);
}

namespace {

// The commit body, on the owning thread.
int commit_here(const char* disc_path) {
  Span span("provider_commit");
  PrepareProgressFn& slot = prep_progress_slot();
  PrepareProgressFn previous = std::move(slot);
  // With an empty slot, a commit shows no progress and cannot be cancelled by a callback left on
  // this thread.
  slot = nullptr;
  struct Restore {
    PrepareProgressFn& slot;
    PrepareProgressFn& previous;
    ~Restore() { slot = std::move(previous); }
  } restore{slot, previous};
  std::string error;
  const bool ok = check_selected_content(disc_path ? fs::path(disc_path) : fs::path(), &error, true);
  ModRuntimeState& s = mod_runtime_state();
  if (ok) {
    s.last_error.clear();
    span.mark();
    return 1;
  }
  s.last_error = error;
  return 0;
}

// A commit that another thread asked for, waiting for the owner.
struct PostedCommit {
  std::string path;
  bool has_path = false;
  std::promise<int> done;
};
// Guards only the queue. It is not held while a commit runs.
std::mutex g_posted_mutex;
std::deque<std::shared_ptr<PostedCommit>> g_posted;

}  // namespace

int mod_api_commit(void*, const char* disc_path) {
  if (on_mod_table_thread()) return commit_here(disc_path);
  auto posted = std::make_shared<PostedCommit>();
  posted->has_path = disc_path != nullptr;
  if (disc_path) posted->path = disc_path;
  // The future is taken before the record moves into the queue; afterwards this function no longer
  // holds it, and the owner may already be answering.
  std::future<int> result = posted->done.get_future();
  {
    std::lock_guard<std::mutex> lock(g_posted_mutex);
    g_posted.push_back(std::move(posted));
  }
  return result.get();  // an exception of the commit reaches the asking thread
}

int run_posted_mod_commits() {
  if (!on_mod_table_thread()) return 0;
  int ran = 0;
  // Takes one entry per turn and releases the lock before running it, so other threads can post
  // meanwhile. What they post during the run is handled in the same call.
  for (;;) {
    std::shared_ptr<PostedCommit> next;
    {
      std::lock_guard<std::mutex> lock(g_posted_mutex);
      if (g_posted.empty()) break;
      next = std::move(g_posted.front());
      g_posted.pop_front();
    }
    // An exception goes to the thread that asked, and the loop carries on; otherwise the threads
    // still queued would stay blocked. Refused and throwing commits count in the result too.
    try {
      next->done.set_value(commit_here(next->has_path ? next->path.c_str() : nullptr));
    } catch (...) {
      next->done.set_exception(std::current_exception());
    }
    ++ran;
  }
  return ran;
}

// Counts waiting commits only; one that is running has already left the queue.
size_t posted_mod_commit_count() {
  std::lock_guard<std::mutex> lock(g_posted_mutex);
  return g_posted.size();
}

// ---- Netplay ----

bool parse_netplay_mod_options(ModPackageManager& m, const std::string& package, const std::string& feature,
                               const char* text, std::string* error) {
  if (!text || !*text) return true;
  // Looks at most one byte past the limit, so an oversized text is noticed without scanning all of
  // it.
  const std::string_view all(text, strnlen(text, kNetplayOptionTextLimit + 1));
  const std::string owner = package + "/" + feature;
  if (all.size() > kNetplayOptionTextLimit) {
    if (error) *error = owner + ": netplay mod plan options are too long";
    return false;
  }
  // The items change the selection only when every one is accepted: the selection as it was is
  // put back on any refusal, and on an exception of the setter as well.
  struct Restore {
    ModPackageManager& m;
    decltype(ModPackageManager::selection) saved;
    bool keep = false;
    ~Restore() {
      if (!keep) m.selection = std::move(saved);
    }
  } restore{m, m.selection};
  auto refuse = [&](std::string message) {
    if (error) *error = std::move(message);
    return false;
  };
  // With feature cam, "cam=fov~90+roll~1,hud=x~2" sets fov to 90 and roll to 1 and passes over the
  // hud entry.
  size_t at = 0;
  while (at <= all.size()) {
    const size_t comma = std::min(all.find(',', at), all.size());
    const std::string_view entry = all.substr(at, comma - at);
    at = comma + 1;
    const size_t eq = entry.find('=');
    const std::string_view key = entry.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
    // Entries for other features, and entries without "=" or a value, are ignored rather than
    // refused.
    if (key != feature || value.empty()) {
      if (comma == all.size()) break;
      continue;
    }
    size_t i = 0;
    // A single trailing "+" is accepted because the loop ends there, but "a~1++b~2" contains an
    // empty item and is refused.
    while (i < value.size()) {
      const size_t plus = std::min(value.find('+', i), value.size());
      const std::string_view item = value.substr(i, plus - i);
      i = plus + 1;
      const size_t tilde = item.find('~');
      // The option name must not be empty. An empty value after the tilde is passed on for the
      // setter to judge.
      if (tilde == std::string_view::npos || tilde == 0) return refuse(owner + ": malformed option in netplay mod plan");
      const std::string option(item.substr(0, tilde)), v(item.substr(tilde + 1));
      std::string why;
      if (!m.set_feature_option(package, feature, option, v, &why))
        return refuse(why.empty() ? owner + ": unsupported netplay option " + option : why);
    }
    if (comma == all.size()) break;
  }
  // Reached only when no item was refused; it stops the guard from putting the old selection back.
  restore.keep = true;
  return true;
}

bool check_mod_plan_agreement(std::string* error) {
  const std::string host = get_mod_error_text();
  if (host.empty()) return true;
  const std::string here = get_verified_plan_fingerprint();
  if (!here.empty() && here == host) return true;
  if (error) {
    *error = "this machine resolves the session's mods differently from the host";
    if (!here.empty()) *error += " (host " + host.substr(0, 16) + ", here " + here.substr(0, 16) + ")";
  }
  return false;
}

// Lists a feature when each of its plugins has at least one of the three netplay flags and the
// feature has no patch, overlay or derived disc. One plugin without a flag rules it out, whatever
// the order. The names come out sorted, as the map is ordered by key.
std::vector<std::string> list_plugin_only_features(const ModContentPlan& plan) {
  std::map<std::string, bool> flags;
  for (const ModPlanPlugin& g : plan.plugins) {
    const std::string key = g.package + "/" + g.feature;
    const auto it = flags.find(key);
    if (it == flags.end())
      flags[key] = g.netplay_local_view || g.netplay_input || g.netplay_host_output;
    else if (!(g.netplay_local_view || g.netplay_input))
      it->second = it->second && g.netplay_host_output;
  }
  for (const ModPlanPatch& p : plan.patches) flags[p.package + "/" + p.feature] = false;
  for (const ModPlanOverlay& o : plan.overlays) flags[o.package + "/" + o.feature] = false;
  // A derived disc concerns the whole package, so it is filed under a star in place of a feature
  // name.
  for (const ModPlanDerivedDisc& d : plan.derived_discs) flags[d.package + "/*"] = false;
  std::vector<std::string> out;
  for (const auto& [key, flag] : flags) {
    if (!flag) continue;
    // Looks up that star entry for the feature's package; if it exists, no feature of the package
    // is listed.
    if (flags.count(key.substr(0, key.find('/')) + "/*")) continue;
    out.push_back(key);
  }
  return out;
}
