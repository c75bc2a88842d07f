#pragma once
// Installing a package from a ZIP archive into the catalog's "installed" tree, all or nothing:
// the archive is checked entry by entry, extracted into a private staging folder under
// ".staging", every entry's CRC-32 verified, the manifest read, and the folder published as
// installed/<id>/<version> by one rename that never replaces an existing version (unless the
// caller names that one version as the one to replace).
//
// Accepted: one disk, no ZIP64, no encryption, stored or deflated entries, at most 4096 entries,
// an archive of at most 256 MiB whose entries expand to at most 256 MiB in total.
#include <cstdint>
#include <filesystem>
#include <string>

#include "mods/package.h"

namespace CorvaelV4 {

inline constexpr uint32_t kZipEntryLimit = 4096;
inline constexpr uint64_t kExpandedArchiveLimit = 268435456;

// The one installed version an install may replace: the archive must name exactly this package
// and version, else it is refused before anything is published.
struct ArchiveReplace {
  std::string id, version;
  std::string archive_label = "the archive";  // how a refusal names the archive
};

// On success the package folder exists, the catalog holds the new version and the outputs (when
// given) hold its id and version. On failure `error` (when given) holds one message and nothing
// is published. With `replace`, an installed copy of that version is swapped out for the
// archive's (the old folder is moved aside first and put back when the new one cannot be
// published); without it an installed version is refused.
bool install_package_archive(ModPackageManager& manager, const std::filesystem::path& archive, std::string* id_out,
                             std::string* version_out, std::string* error, const ArchiveReplace* replace = nullptr);

// Removes the staging folders under <mods root>/.staging whose install process is gone (killed
// part-way), printing a line for each; returns how many. An old copy a killed replacement had
// moved aside goes back to its version folder when that is missing (else it is removed). Called
// at start (catalog load) and before each install, so a retry of the same archive is never
// blocked.
int sweep_install_staging(const std::filesystem::path& mods_root);

// Test hooks: package_install_step is called between the install's steps (null in the program);
// package_install_without_exchange makes the folder swap fail as on a file system without it
// (FAT, exFAT, many network shares).
enum PackageInstallStep : int {
  kInstallStaged = 1,        // staging folder made
  kInstallExtracted = 2,     // entries extracted
  kInstallManifestRead = 3,  // manifest read
  kInstallBeforePublish = 4, // just before the publishing rename (or swap)
  kInstallPublished = 5,     // just after it
  // A replacement without the swap, between steps 4 and 5:
  kInstallAsideNoted = 6,    // the set-aside folder made, with the note of the old copy's place
  kInstallMovedAside = 7,    // the old copy moved into it
  kInstallSwappedIn = 8,     // the new copy renamed into place, the old one not yet removed
  kInstallAsideCopyRemoved = 9,  // the set-aside copy removed, its note not yet
};
extern void (*package_install_step)(int step);
extern bool package_install_without_exchange;

// Whether `dir` is exactly <root>/installed/<id>/<version>, both as written and with every link
// followed; the guard of every install and removal.
bool is_installed_version_dir(const std::filesystem::path& root, const std::string& id, const std::string& version,
                              const std::filesystem::path& dir);

}  // namespace CorvaelV4
