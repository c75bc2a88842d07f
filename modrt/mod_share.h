#pragma once
// Mods shared in an online lobby: the host offers the packages of the features it has enabled
// (each entry with the SHA-256 and size of the archive it would serve), serves that archive, and
// a member installs a fetched archive only after its bytes proved to be the offered ones.
// Main thread only (the mod runtime's owning thread).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct LobbyMatchCaps;
namespace CorvaelV4 {
struct ModPackage;
}

// The largest archive a host serves (and a member accepts).
inline constexpr uint64_t kSharedArchiveLimit = 64ull << 20;

// The package folder as a ZIP archive of stored entries, the same bytes for the same files on
// every run: the regular files under the folder in path order, each with a fixed date. Links and
// other special files are left out. False, with `error` naming the package, past
// kSharedArchiveLimit or 4096 files, or for a file that cannot be read.
bool build_shared_package_archive(const CorvaelV4::ModPackage& package, std::vector<uint8_t>* out,
                                  std::string* error);

// The lower-case hexadecimal SHA-256 of a byte buffer.
std::string shared_archive_digest(const std::vector<uint8_t>& bytes);

// Fills the mod part of the host's lobby caps (fingerprint and list) from the features now
// enabled: one entry per package, its feature text ("feature=option~value+...,feature2"), and for
// an installed package the digest and size of its archive. Without any enabled feature the list
// stays empty (a vanilla room). False with `error` when the enabled mods cannot be offered; the
// caps' mod part is then empty.
bool offer_enabled_mods(LobbyMatchCaps* caps, std::string* error);

// The archive a host serves for an offered package version, built afresh from the folder as it
// is now (so a folder changed since the offer serves bytes that no longer match it). False with
// `error` for a package that is not installed here or is bundled with the program.
bool shared_package_archive(const std::string& id, const std::string& version, std::vector<uint8_t>* out,
                            std::string* error);

// Installs a fetched archive (already checked against its offered digest) and selects it, as the
// Mods page's own install does; a copy of that version installed here is replaced whole (and
// `replaced`, when given, says so). An archive whose manifest names another package or version
// is refused before anything is installed. False with `error`.
bool install_fetched_package(const std::filesystem::path& archive, const std::string& id,
                             const std::string& version, std::string* error, bool* replaced = nullptr);
