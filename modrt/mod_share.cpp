// Mods shared in an online lobby: the host's offer of its enabled features with the digest of
// each package archive, the archive it serves, and the member's install of a fetched archive.
#include "modrt/mod_share.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/hash.h"
#include "lobby/lobby_client.h"
#include "mods/package.h"
#include "mods/package_archive.h"
#include "modrt/launcher_ops.h"
#include "modrt/mod_runtime.h"
#include "setup/content_check.h"

namespace fs = std::filesystem;
using namespace CorvaelV4;

namespace {

// Lets each failing path be one return statement; a null error only loses the text.
bool fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// Appends the low 16 bits, low byte first as ZIP requires, and drops higher bits: 0x031E is
// written as 1E 03.
void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// 1980-01-01 00:00, the earliest DOS date: the same in every archive.
constexpr uint16_t kDosTime = 0, kDosDate = (0 << 9) | (1 << 5) | 1;
// Bit 11 of a ZIP entry's flags: the stored file name is UTF-8. It has to be set in both headers
// of an entry.
constexpr uint16_t kUtf8Names = 0x0800;

// The same characters the lobby's "feats" text allows.
bool feats_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("_~+,-./:=", c) != nullptr;
}
// Empty text passes; one character outside the set, such as a space, fails the whole text.
bool feats_text(const std::string& s) { return std::all_of(s.begin(), s.end(), feats_char); }

// Cuts text that does not fit and still ends it with a null, so a caller for whom a cut would
// matter checks the length first.
void copy(char* out, size_t size, const std::string& text) { std::snprintf(out, size, "%s", text.c_str()); }

}  // namespace

// Grows two buffers side by side: zip takes each file's local header, name and bytes, while
// central takes the matching directory record. The directory and the end record are appended last.
// `out` is written only on success.
bool build_shared_package_archive(const ModPackage& package, std::vector<uint8_t>* out, std::string* error) {
  const std::string who = package.id + " " + package.version;
  std::error_code ec;
  const fs::path top = package.directory;
  if (top.empty() || !fs::is_directory(top, ec)) return fail(error, who + ": package folder is missing");
  std::vector<std::string> names;
  // The error_code forms keep the walk from throwing. An error ends the loop early, and the check
  // of ec after it tells that from a normal end.
  for (fs::recursive_directory_iterator it(top, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    // is_regular_file follows links, so the link test has to exclude them first; otherwise a link
    // would be packed as the file it points to.
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    names.push_back(it->path().lexically_relative(top).generic_string());
    if (names.size() > kZipEntryLimit) return fail(error, who + ": too many files to share");
  }
  if (ec) return fail(error, who + ": cannot list the package folder: " + ec.message());
  // A directory walk has no guaranteed order. Without the sort the same folder could give
  // different bytes, and the digest in an offer would not match the archive served later.
  std::sort(names.begin(), names.end());
  std::vector<uint8_t> zip, central;
  uint32_t count = 0;
  for (const std::string& name : names) {
    std::ifstream in(top / name, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened has its fail state set without end-of-file, which this test
    // catches.
    if (!in.good() && !in.eof()) return fail(error, who + ": cannot read " + name);
    // The name counts twice because both headers carry it, and 128 covers the fixed parts: 30
    // bytes local, 46 central and 22 for the end record, 98 in all. The directory records of
    // earlier files are not in this sum, so the finished size is checked again at the end. The
    // name length field has 16 bits, hence 0xFFFF.
    if (zip.size() + data.size() + 2 * name.size() + 128 > kSharedArchiveLimit || name.size() > 0xFFFF)
      return fail(error, who + ": too large to share from the lobby");
    // The offset is taken before the local header is appended, since the directory record must
    // point at that header's first byte. The size limit keeps it within 32 bits.
    const uint32_t crc = crc32_buffer(data.data(), data.size()), offset = uint32_t(zip.size());
    const uint32_t size = uint32_t(data.size());
    put32(zip, 0x04034b50);
    put16(zip, 20);
    put16(zip, kUtf8Names);
    put16(zip, 0);  // stored
    put16(zip, kDosTime);
    put16(zip, kDosDate);
    put32(zip, crc);
    // Compressed and uncompressed size are equal because the entry is stored.
    put32(zip, size);
    put32(zip, size);
    put16(zip, uint32_t(name.size()));
    put16(zip, 0);
    zip.insert(zip.end(), name.begin(), name.end());
    zip.insert(zip.end(), data.begin(), data.end());
    put32(central, 0x02014b50);
    put16(central, 0x031E);  // made by: Unix, 3.0
    put16(central, 20);
    put16(central, kUtf8Names);
    put16(central, 0);
    put16(central, kDosTime);
    put16(central, kDosDate);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, uint32_t(name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The upper half of the external attributes holds the Unix mode, here a regular file with
    // rw-r--r--. It is the same for each entry, so the permissions on the host's disk do not alter
    // the digest.
    put32(central, 0100644u << 16);
    put32(central, offset);
    central.insert(central.end(), name.begin(), name.end());
    ++count;
  }
  // Both values must be read before the directory is appended, or the offset would point past its
  // start.
  const uint32_t cd_offset = uint32_t(zip.size()), cd_size = uint32_t(central.size());
  zip.insert(zip.end(), central.begin(), central.end());
  put32(zip, 0x06054b50);
  put16(zip, 0);
  put16(zip, 0);
  // The entry count appears twice: entries on this disk and entries in total, equal in a
  // single-part archive.
  put16(zip, count);
  put16(zip, count);
  put32(zip, cd_size);
  put32(zip, cd_offset);
  put16(zip, 0);
  if (zip.size() > kSharedArchiveLimit) return fail(error, who + ": too large to share from the lobby");
  *out = std::move(zip);
  return true;
}

std::string shared_archive_digest(const std::vector<uint8_t>& bytes) {
  uint8_t d[32];
  sha256_digest(bytes.data(), bytes.size(), d);
  char hex[65];
  // Each step writes two digits and a null that the next step overwrites; the last null lands in
  // hex[64], which is why the buffer has 65 characters.
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string(hex, 64);
}

// The fingerprint and count are cleared first and set again only at the very end, so a return
// before that leaves a count of 0 whatever entries were already filled in.
bool offer_enabled_mods(LobbyMatchCaps* caps, std::string* error) {
  if (!caps) return fail(error, "no lobby caps");
  caps->mod_plan_fp[0] = 0;
  caps->mod_count = 0;
  std::memset(caps->mods, 0, sizeof caps->mods);
  ModRuntimeState& s = mod_runtime_state();
  if (!s.mods_active) return true;
  const ModPackageManager& m = s.manager;
  int count = 0;
  for (const auto& [id, entry] : m.selection) {
    const ModPackage* p = m.find_selected_package(id);
    if (!p) continue;
    std::string feats;
    for (const ModFeature& f : p->features) {
      if (!m.is_feature_enabled(id, f.id)) continue;
      std::string item = f.id;
      std::string values;
      for (const ModOption& o : p->options) {
        if (o.feature != f.id) continue;
        const std::string v = m.get_option_value(id, f.id, o.id);
        // Builds the text of one feature: feature hud with options scale at 2 and side at left
        // becomes "hud=scale~2+side~left". A feature without options is its bare id.
        values += (values.empty() ? "" : "+") + o.id + "~" + v;
      }
      if (!values.empty()) item += "=" + values;
      if (!feats_text(item))
        return fail(error, (p->name.empty() ? id : p->name) + ": an option value cannot be offered in a lobby (" + item + ")");
      feats += (feats.empty() ? "" : ",") + item;
    }
    // A selected package with no enabled feature takes no slot and does not count against the
    // limit.
    if (feats.empty()) continue;
    if (count == kLobbyMaxMods) return fail(error, "too many enabled mods for lobby caps");
    // A cut feature text would offer other settings than the host plays with, so text that leaves
    // no room for the null is refused instead of shortened.
    if (feats.size() >= sizeof caps->mods[0].feats)
      return fail(error, (p->name.empty() ? id : p->name) + ": too many enabled features for lobby caps");
    LobbyModEntry& e = caps->mods[count];
    copy(e.id, sizeof e.id, id);
    copy(e.ver, sizeof e.ver, p->version);
    copy(e.name, sizeof e.name, p->name.empty() ? id : p->name);
    copy(e.feats, sizeof e.feats, feats);
    e.builtin = p->origin == kModOriginBundled ? 1 : 0;
    if (!e.builtin) {
      std::vector<uint8_t> archive;
      std::string why;
      // The archive is built here only for its digest and size and is then dropped;
      // shared_package_archive builds it again when it is served.
      if (build_shared_package_archive(*p, &archive, &why)) {
        copy(e.sha256, sizeof e.sha256, shared_archive_digest(archive));
        e.size = uint32_t(archive.size());
      } else {
        // Offered all the same: a member who has it can play; nobody can fetch it.
        std::fprintf(stderr, "corvael: lobby mod %s cannot be shared: %s\n", id.c_str(), why.c_str());
      }
    }
    ++count;
  }
  if (count == 0) return true;
  std::string why;
  if (!prepare_import_cache(s.fingerprinted_path, &why)) {
    std::memset(caps->mods, 0, sizeof caps->mods);
    return fail(error, why);
  }
  const std::string fp = get_verified_plan_fingerprint();
  // A SHA-256 in hexadecimal has 64 characters. get_verified_plan_fingerprint returns empty text
  // when the plan or a resource fails, so this test covers those cases too.
  if (fp.size() != 64) {
    std::memset(caps->mods, 0, sizeof caps->mods);
    return fail(error, "enabled mods did not produce a portable netplay fingerprint");
  }
  copy(caps->mod_plan_fp, sizeof caps->mod_plan_fp, fp);
  caps->mod_count = count;
  return true;
}

bool shared_package_archive(const std::string& id, const std::string& version, std::vector<uint8_t>* out,
                            std::string* error) {
  const ModRuntimeState& s = mod_runtime_state();
  // With mods inactive the pointer stays null, and the request is answered like one for a package
  // that is not installed.
  const ModPackage* p = s.mods_active ? s.manager.find_package_version(id, version) : nullptr;
  if (!p || p->version != version) return fail(error, id + " " + version + " is not installed on the host");
  if (p->origin == kModOriginBundled) return fail(error, id + " " + version + " ships with the program");
  return build_shared_package_archive(*p, out, error);
}

bool install_fetched_package(const fs::path& archive, const std::string& id, const std::string& version,
                             std::string* error, bool* replaced) {
  ModRuntimeState& s = mod_runtime_state();
  if (!s.mods_active) return fail(error, "mods are not available in this run");
  ModPackageManager& m = s.manager;
  std::string why;
  // Only the package version asked for is installed; a copy of it installed here already is
  // replaced whole ("Get again" on a row that is installed).
  const ArchiveReplace same{id, version, "the host's archive"};
  const ModPackage* had = m.find_package_version(id, version);
  // Worked out before the install and the catalog reload, after which `had` may no longer be
  // valid. A bundled copy does not count as replaced.
  const bool replacing = had && had->origin == kModOriginInstalled;
  if (!install_package_archive(m, archive, nullptr, nullptr, &why, &same)) return fail(error, why);
  if (!m.reload_catalog(&why)) return fail(error, why);
  if (replaced) *replaced = replacing;
  // The Mods page's version choice: the selection follows it and the launcher's plan with it.
  ModLauncherOps* ops = get_mod_launcher_ops();
  // Without launcher operations the install still succeeds and the selection step is skipped. If
  // selecting fails, the package is already installed although the result is false.
  if (ops && ops->select_mod_package_version &&
      !ops->select_mod_package_version(nullptr, id.c_str(), version.c_str()))
    return fail(error, ops->mod_api_last_error ? ops->mod_api_last_error(nullptr) : "cannot select " + id);
  return true;
}
