// Package archives: reading the ZIP central directory, extracting into a staging folder,
// publishing the installed version, and removing an installed version.
#include "mods/package_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>
#include <vector>

#include "config/atomic_file.h"
#include "core/hash.h"
#include "mods/package_files.h"
#include "mods/selection_rules.h"

namespace CorvaelV4 {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint32_t kCentralSignature = 0x02014B50;
constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr size_t kEndRecord = 22, kCentralHeader = 46, kLocalHeader = 30;
constexpr size_t kLargestComment = 65535;

bool fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

struct ZipEntry {
  std::string name;   // as written, '\\' turned into '/', no final '/'
  std::string place;  // where it lands below the staging folder (normalised)
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t compressed = 0;
  uint32_t uncompressed = 0;
  uint32_t local = 0;
  bool directory = false;
};

// The central directory, checked entry by entry (sizes, methods, names, the expansion total).
bool read_central_directory(const std::vector<uint8_t>& zip, std::vector<ZipEntry>& entries, std::string* error) {
  const size_t size = zip.size();
  if (size < kEndRecord) return fail(error, "not a ZIP archive");
  const size_t lowest = size > kEndRecord + kLargestComment ? size - kEndRecord - kLargestComment : 0;
  size_t end = SIZE_MAX;
  for (size_t at = size - kEndRecord;; --at) {
    if (rd32(&zip[at]) == kEndSignature) {
      end = at;
      break;
    }
    if (at == lowest) break;
  }
  if (end == SIZE_MAX) return fail(error, "ZIP end record is missing");
  const uint32_t count = rd16(&zip[end + 10]);
  const uint64_t cd_size = rd32(&zip[end + 12]), cd_offset = rd32(&zip[end + 16]);
  if (count > kZipEntryLimit || cd_offset + cd_size > size) return fail(error, "ZIP central directory is invalid");

  uint64_t expanded = 0;
  size_t pos = static_cast<size_t>(cd_offset);
  entries.clear();
  entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (size - pos < kCentralHeader || rd32(&zip[pos]) != kCentralSignature)
      return fail(error, "ZIP entry record is invalid");
    const uint8_t* h = &zip[pos];
    if (rd16(h + 8) & 1) return fail(error, "encrypted ZIP entries are not supported");
    ZipEntry e;
    e.method = rd16(h + 10);
    if (e.method != 0 && e.method != 8) return fail(error, "ZIP compression method is not supported");
    const size_t name_len = rd16(h + 28), tail = name_len + rd16(h + 30) + rd16(h + 32);
    if (size - pos - kCentralHeader < tail) return fail(error, "ZIP entry name is truncated");
    e.crc = rd32(h + 16);
    e.compressed = rd32(h + 20);
    e.uncompressed = rd32(h + 24);
    e.local = rd32(h + 42);
    std::string name(reinterpret_cast<const char*>(h + kCentralHeader), name_len);
    for (char& c : name)
      if (c == '\\') c = '/';
    std::string path = name;
    if (!path.empty() && path.back() == '/') {
      path.pop_back();
      e.directory = true;
    }
    // A NUL would cut the name short on its way to the file system.
    if (!is_safe_relative_path(path) || path.find('\0') != std::string::npos)
      return fail(error, "unsafe ZIP path: " + name);
    e.name = path;
    e.place = fs::path(path).lexically_normal().string();
    if (!e.place.empty() && e.place.back() == '/') e.place.pop_back();
    expanded += e.uncompressed;
    if (expanded > kExpandedArchiveLimit) return fail(error, "expanded archive exceeds the size limit");
    entries.push_back(std::move(e));
    pos += kCentralHeader + tail;
  }
  return true;
}

// Raw deflate into exactly `limit` bytes: a stream that ends short of it, would run past it or
// stops before its final block is refused; bytes after the final block are ignored.
bool inflate_exact(const uint8_t* in, size_t n, uint32_t limit, std::vector<uint8_t>& out) {
  out.assign(limit, 0);
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(n);
  z.next_out = out.data();
  z.avail_out = limit;
  uint8_t spare = 0;
  bool spare_used = false, ended = false;
  for (;;) {
    if (z.avail_out == 0) {
      if (spare_used) break;  // a byte beyond the declared size
      spare_used = true;
      z.next_out = &spare;
      z.avail_out = 1;
    }
    const int r = inflate(&z, Z_NO_FLUSH);
    if (r == Z_STREAM_END) {
      ended = true;
      break;
    }
    if (r != Z_OK) break;  // bad data, or the input ran out
  }
  const bool ok = ended && z.total_out == limit && !(spare_used && z.avail_out == 0);
  inflateEnd(&z);
  return ok;
}

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

// Creates or truncates the file and writes the data, flushed to the disk.
bool write_file_synced(const fs::path& path, const std::vector<uint8_t>& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(w);
  }
  const bool synced = ::fsync(fd) == 0;
  return ::close(fd) == 0 && synced;
}

void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Every folder of the tree, deepest first, then the tree's own folder.
void sync_tree(const fs::path& top) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) sync_dir(*d);
  sync_dir(top);
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool extract_entries(const std::vector<uint8_t>& zip, const std::vector<ZipEntry>& entries, const fs::path& staging,
                     std::string* error) {
  std::vector<uint8_t> data;
  for (const ZipEntry& e : entries) {
    const fs::path target = staging / e.place;
    std::error_code ec;
    if (e.directory) {
      fs::create_directories(target, ec);
      if (ec) return fail(error, "cannot create archive directory: " + ec.message());
      continue;
    }
    if (e.local > zip.size() || zip.size() - e.local < kLocalHeader || rd32(&zip[e.local]) != kLocalSignature)
      return fail(error, "ZIP local entry is invalid");
    const uint64_t start = uint64_t(e.local) + kLocalHeader + rd16(&zip[e.local + 26]) + rd16(&zip[e.local + 28]);
    if (start > zip.size() || zip.size() - start < e.compressed) return fail(error, "ZIP entry payload is invalid");
    const uint8_t* payload = zip.data() + start;
    if (e.method == 8) {
      if (!inflate_exact(payload, e.compressed, e.uncompressed, data))
        return fail(error, "cannot inflate ZIP entry: " + e.name);
    } else {
      if (e.compressed != e.uncompressed) return fail(error, "stored ZIP entry has inconsistent size");
      data.assign(payload, payload + e.compressed);
    }
    if (crc32_buffer(data.data(), data.size()) != e.crc) return fail(error, "ZIP entry checksum failed: " + e.name);
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(error, "cannot create archive parent directory: " + ec.message());
    if (!write_file_synced(target, data)) return fail(error, "cannot extract archive entry: " + e.name);
  }
  return true;
}

// The manifest's own paths still name the staging folder; after the rename they name the
// published one.
void rebase_package(ModPackage& p, const fs::path& from, const fs::path& to) {
  auto rebase = [&](fs::path& path) {
    if (path.empty()) return;
    const fs::path rel = path.lexically_relative(from);
    if (!rel.empty() && *rel.begin() != "..") path = to / rel;
  };
  p.directory = to;
  for (ModOverlay& o : p.overlays) rebase(o.file_path);
  for (ModDerivedDisc& d : p.derived_discs) rebase(d.patch_path);
}

// Renames a folder into place, never over an existing one.
int publish_rename(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: the existence test just before is the best left.
  std::error_code ec;
  if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Swaps two folders in one step (the new copy takes the old one's place; the old one lands
// where the new one was). EINVAL or ENOSYS: the file system cannot.
int exchange_rename(const fs::path& a, const fs::path& b) {
  if (package_install_without_exchange) return EINVAL;
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

// A replacement on a file system that cannot swap moves the old copy aside into
// "<staging>.replaced/copy", after writing where it came from into
// "<staging>.replaced/.corvael-place" ("installed/<id>/<version>"): a kill before the new copy is
// in place leaves what the sweep needs to put the old one back.
constexpr const char* kAsideSuffix = ".replaced";
constexpr const char* kAsidePlace = ".corvael-place";
constexpr const char* kAsideCopy = "copy";
// The set-aside folder is made with its note inside the staging folder (which a sweep removes
// whole), then renamed beside it: it never exists without its note.
constexpr const char* kAsideMaking = ".corvael-aside";

bool make_aside(const fs::path& staging, const fs::path& aside, const std::string& id, const std::string& version) {
  const fs::path making = staging / kAsideMaking;
  const std::string text = "installed/" + id + "/" + version + "\n";
  std::error_code ec;
  const bool ok = fs::create_directory(making, ec) && !ec &&
                  write_file_synced(making / kAsidePlace, std::vector<uint8_t>(text.begin(), text.end()));
  if (ok) sync_dir(making);
  if (ok && publish_rename(making, aside) == 0) return true;
  remove_tree(making);
  return false;
}

void step(PackageInstallStep n) {
  if (package_install_step) package_install_step(n);
}

// The copy first, then the note: a kill in between leaves a note whose copy is gone or partly
// gone, and the sweep, finding the installed version in place, removes the rest.
void remove_aside(const fs::path& aside) {
  remove_tree(aside / kAsideCopy);
  sync_dir(aside);
  step(kInstallAsideCopyRemoved);
  remove_tree(aside);
}

// The installed folder a set-aside copy belongs to, from its note (or, for a copy moved aside by
// an earlier build, which is the folder itself, from its manifest); empty when it cannot be told.
// `copy` is left empty when the folder has neither a note it reads nor a manifest.
fs::path aside_origin(const fs::path& mods_root, const fs::path& aside, fs::path* copy) {
  std::string id, version;
  std::ifstream in(aside / kAsidePlace);
  std::string line;
  const std::string head = "installed/";
  const size_t slash = std::getline(in, line) ? line.find('/', head.size()) : std::string::npos;
  if (line.compare(0, head.size(), head) == 0 && slash != std::string::npos) {
    *copy = aside / kAsideCopy;
    id = line.substr(head.size(), slash - head.size());
    version = line.substr(slash + 1);
  } else {
    // Without a note it reads, a folder with a manifest is taken for the copy itself: it is put
    // back or kept, never removed unread.
    ModPackage pkg;
    if (!ModPackageManager::read_manifest(aside / "manifest.toml", pkg, nullptr)) return {};
    *copy = aside;
    id = pkg.id;
    version = pkg.version;
  }
  const fs::path origin = mods_root / "installed" / id / version;
  return is_installed_version_dir(mods_root, id, version, origin) ? origin : fs::path();
}

// A set-aside copy whose replacement was killed: put back when its version folder is missing
// (the new copy never arrived), else removed (the new copy is in place). Kept, with a line,
// when it cannot be told where it belongs.
bool settle_aside(const fs::path& mods_root, const fs::path& aside, long pid) {
  fs::path copy;
  const fs::path origin = aside_origin(mods_root, aside, &copy);
  std::error_code ec;
  if (copy.empty()) {
    // No note and no manifest: a folder made for a copy that never arrived (an earlier build made
    // it before its note), or what a removal killed part way left of one.
    remove_tree(aside);
    if (fs::symlink_status(aside, ec).type() != fs::file_type::not_found) return false;
    std::fprintf(stderr,
                 "corvael: removed %s, a folder set aside by a replacement that did not finish: it holds no package "
                 "copy and no note of one\n",
                 aside.c_str());
    return true;
  }
  const bool has_copy = fs::symlink_status(copy, ec).type() == fs::file_type::directory;
  if (has_copy && origin.empty()) {
    std::fprintf(stderr, "corvael: kept %s, a package copy set aside by a replacement that did not finish: it does not "
                         "say which installed version it is\n",
                 aside.c_str());
    return false;
  }
  if (has_copy && fs::symlink_status(origin, ec).type() == fs::file_type::not_found) {
    fs::create_directories(origin.parent_path(), ec);
    if (const int code = publish_rename(copy, origin)) {
      std::fprintf(stderr, "corvael: cannot put %s back from %s: %s\n", origin.c_str(), copy.c_str(),
                   os_error(code).c_str());
      return false;
    }
    sync_dir(origin.parent_path());
    std::fprintf(stderr, "corvael: put %s back, the installed copy a replacement by process %ld had moved aside\n",
                 origin.c_str(), pid);
  }
  remove_aside(aside);
  return fs::symlink_status(aside, ec).type() == fs::file_type::not_found;
}

// A staging folder's name: "install-<crc>-<pid>" (the owner's process id), or "install-<crc>"
// as installs made them before they carried one. Gives the pid (0 without one).
bool parse_staging_name(const std::string& name, long* pid) {
  constexpr const char* kTag = "install-";
  if (name.compare(0, std::strlen(kTag), kTag) != 0) return false;
  size_t at = std::strlen(kTag), crc_end = at;
  while (crc_end < name.size() && name[crc_end] >= '0' && name[crc_end] <= '9') ++crc_end;
  if (crc_end == at || crc_end - at > 10) return false;
  *pid = 0;
  if (crc_end == name.size()) return true;
  if (name[crc_end] != '-') return false;
  at = crc_end + 1;
  if (at == name.size() || name.size() - at > 10) return false;
  for (size_t i = at; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  *pid = std::strtol(name.c_str() + at, nullptr, 10);
  return *pid > 0;
}

bool is_single_component(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}

}  // namespace

bool is_installed_version_dir(const fs::path& root, const std::string& id, const std::string& version,
                              const fs::path& dir) {
  if (!is_single_component(id) || !is_single_component(version) || root.empty()) return false;
  const fs::path expected = root / "installed" / id / version;
  if (dir.lexically_normal() != expected.lexically_normal()) return false;
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return false;
  return real == real_root / "installed" / id / version;
}

void (*package_install_step)(int step) = nullptr;
bool package_install_without_exchange = false;

int sweep_install_staging(const fs::path& mods_root) {
  const fs::path staging_root = mods_root / ".staging";
  std::error_code ec;
  fs::directory_iterator it(staging_root, ec), end;
  int removed = 0;
  for (; !ec && it != end; it.increment(ec)) {
    // A copy moved aside for a replacement ("<staging>.replaced", on file systems that cannot
    // swap two folders) may be the only copy of that version: it goes back to its place first.
    std::string name = it->path().filename().string();
    const size_t suffix = std::strlen(kAsideSuffix);
    const bool aside = name.size() > suffix && name.compare(name.size() - suffix, suffix, kAsideSuffix) == 0;
    if (aside) name.resize(name.size() - suffix);
    long pid = 0;
    struct stat st;
    if (!parse_staging_name(name, &pid) || ::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (pid != 0 && !writer_process_gone(pid, st)) continue;
    if (aside) {
      if (settle_aside(mods_root, it->path(), pid)) ++removed;
      continue;
    }
    remove_tree(it->path());
    if (fs::symlink_status(it->path(), ec).type() != fs::file_type::not_found) continue;
    ++removed;
    if (pid)
      std::fprintf(stderr, "corvael: removed %s, an unfinished package install left by process %ld, which is gone\n",
                   it->path().c_str(), pid);
    else
      std::fprintf(stderr, "corvael: removed %s, an unfinished package install\n", it->path().c_str());
  }
  return removed;
}

bool install_package_archive(ModPackageManager& m, const fs::path& archive, std::string* id_out,
                             std::string* version_out, std::string* error, const ArchiveReplace* replace) {
  std::vector<uint8_t> zip;
  if (!read_archive_file(archive, zip, error)) return false;
  std::vector<ZipEntry> entries;
  if (!read_central_directory(zip, entries, error)) return false;
  // Two entries for one file: extraction would keep whichever comes last, a manifest included.
  std::set<std::string> places;
  for (const ZipEntry& e : entries)
    if (!e.directory && !places.insert(e.place).second)
      return fail(error, archive.string() + ": the archive holds " + e.place + " more than once");
  if (!places.count("manifest.toml")) return fail(error, "archive root does not contain manifest.toml");

  const fs::path staging_root = m.root / ".staging";
  std::error_code ec;
  fs::create_directories(staging_root, ec);
  if (ec) return fail(error, "cannot create install staging root: " + ec.message());
  // Folders of installs whose process was killed would otherwise stay for good.
  sweep_install_staging(m.root);
  const fs::path staging = staging_root / ("install-" + std::to_string(crc32_buffer(zip.data(), zip.size())) + "-" +
                                           std::to_string(static_cast<long>(::getpid())));
  if (fs::symlink_status(staging, ec).type() != fs::file_type::not_found)
    return fail(error, "install staging path already exists; remove " + staging.string());
  if (!fs::create_directory(staging, ec) || ec)
    return fail(error, "cannot create staging directory: " + (ec ? ec.message() : os_error(EEXIST)));

  auto abandon = [&](std::string message) {
    remove_tree(staging);
    return fail(error, std::move(message));
  };
  step(kInstallStaged);
  {
    std::string why;
    if (!extract_entries(zip, entries, staging, &why)) return abandon(why);
  }
  step(kInstallExtracted);
  zip.clear();
  zip.shrink_to_fit();

  ModPackage pkg;
  {
    // The manifest is read from the staging folder, which is gone when the author reads the
    // message: its errors name the archive.
    std::string why;
    if (!ModPackageManager::read_manifest(staging / "manifest.toml", pkg, &why)) {
      const std::string from = staging.string() + "/", to = archive.string() + ": ";
      for (size_t at = why.find(from); at != std::string::npos; at = why.find(from, at + to.size()))
        why.replace(at, from.size(), to);
      return abandon(why);
    }
  }
  step(kInstallManifestRead);
  if (!strip_developer_features(pkg))
    return abandon("this package contains only developer-channel features, which are not available in this build");

  if (replace && (pkg.id != replace->id || pkg.version != replace->version))
    return abandon(replace->archive_label + " holds " + pkg.id + " " + pkg.version + ", not " + replace->id + " " +
                   replace->version);
  const fs::path published = m.installed_catalog_dir() / pkg.id / pkg.version;
  if (!is_installed_version_dir(m.root, pkg.id, pkg.version, published))
    return abandon("package path escapes the mods root");
  const bool present = fs::symlink_status(published, ec).type() != fs::file_type::not_found;
  if (present && !replace) return abandon("package version is already installed");
  if (present && fs::symlink_status(published, ec).type() != fs::file_type::directory)
    return abandon(published.string() + " is not a package folder; it was left as it is");
  fs::create_directories(published.parent_path(), ec);
  if (ec) return abandon("cannot create package directory: " + ec.message());
  // The id folder may be a link made since the first look.
  if (!is_installed_version_dir(m.root, pkg.id, pkg.version, published))
    return abandon("package path escapes the mods root");

  sync_tree(staging);
  step(kInstallBeforePublish);
  // The last step is one rename: a new version appears whole, and a replaced one is swapped for
  // the new copy in the same step (the old copy then sits in the staging folder and goes with it).
  int code = present ? exchange_rename(staging, published) : publish_rename(staging, published);
  if (present && (code == EINVAL || code == ENOSYS)) {
    // A file system that cannot swap: the old copy waits beside the staging folder until the new
    // one is in place.
    const fs::path aside = staging.string() + kAsideSuffix, copy = aside / kAsideCopy;
    if (fs::symlink_status(aside, ec).type() != fs::file_type::not_found)
      return abandon("install staging path already exists; remove " + aside.string());
    if (!make_aside(staging, aside, pkg.id, pkg.version))
      return abandon("cannot set up " + aside.string() + " to move the installed copy aside");
    sync_dir(staging);
    sync_dir(staging_root);
    step(kInstallAsideNoted);
    if (const int moved = publish_rename(published, copy)) {
      remove_aside(aside);
      return abandon("cannot move the installed copy aside: " + os_error(moved));
    }
    sync_dir(aside);
    sync_dir(published.parent_path());
    step(kInstallMovedAside);
    code = publish_rename(staging, published);
    if (code && publish_rename(copy, published) != 0)
      return abandon("cannot publish installed package: " + os_error(code) + "; the old copy is kept at " +
                     copy.string());
    if (!code) {
      sync_dir(published.parent_path());
      step(kInstallSwappedIn);
    }
    remove_aside(aside);
  }
  if (code) {
    if (code == EEXIST || code == ENOTEMPTY) return abandon("package version is already installed");
    return abandon("cannot publish installed package: " + os_error(code));
  }
  step(kInstallPublished);
  sync_dir(published.parent_path());
  if (present) remove_tree(staging);
  sync_dir(staging_root);

  rebase_package(pkg, staging, published);
  pkg.origin = kModOriginInstalled;
  const std::string id = pkg.id, version = pkg.version;
  m.catalog[id][version] = std::move(pkg);
  if (id_out) *id_out = id;
  if (version_out) *version_out = version;
  return true;
}

bool ModPackageManager::remove_package_version(const std::string& id, const std::string& version,
                                               std::string* error) {
  static const ModSelection kEmpty;
  std::vector<ModFeatureActivation> activations;
  const ModEffectiveSelection effective = validate_selection(*this, &activations, nullptr, nullptr);
  auto entry_of = [&](const std::string& pid) -> const ModSelection& {
    const auto it = effective.find(pid);
    return it == effective.end() ? kEmpty : it->second;
  };
  const ModSelection& s = entry_of(id);
  const ModPackage* active = find_package_version(id, s.version);
  if (active && active->version == version && any_feature_enabled(*active, s)) {
    for (const ModFeatureActivation& a : activations)
      if (a.package == id)
        return fail(error, "cannot remove a version required by " + a.required_by_package + "/" + a.required_by_feature);
    return fail(error, "cannot remove an active package version");
  }
  for (const auto& [other, versions] : catalog) {
    if (other == id) continue;
    const ModSelection& so = entry_of(other);
    const ModPackage* po = find_package_version(other, so.version);
    if (!po || !any_feature_enabled(*po, so)) continue;
    for (const ModDependency& d : po->dependencies)
      if (d.id == id && version_satisfies_range(version, d.version))
        return fail(error, "cannot remove a version required by " + other);
  }
  const auto pkg_it = catalog.find(id);
  if (pkg_it == catalog.end()) return fail(error, "package version is not installed");
  const auto ver_it = pkg_it->second.find(version);
  if (ver_it == pkg_it->second.end()) return fail(error, "package version is not installed");
  if (ver_it->second.origin == kModOriginBundled)
    return fail(error, "cannot remove a bundled package; it ships with the game");
  if (!is_installed_version_dir(root, id, version, ver_it->second.directory))
    return fail(error, "package path escapes the mods root");
  std::error_code ec;
  fs::remove_all(ver_it->second.directory, ec);
  if (ec) return fail(error, "cannot remove package version: " + ec.message());
  // The package's folder goes with its last version (rmdir leaves a folder that still has one).
  ::rmdir(ver_it->second.directory.parent_path().c_str());
  pkg_it->second.erase(ver_it);
  if (pkg_it->second.empty()) catalog.erase(pkg_it);
  return true;
}

}  // namespace CorvaelV4
