#pragma once
// Whole-file reading under the package system's size limit, and bytes and digests as text.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace CorvaelV4 {

// The largest file read_archive_file takes: 256 MiB.
inline constexpr int64_t kArchiveFileLimit = 268435456;

// Reads the whole file in binary mode. Fails with "cannot open <path>", "archive is too large"
// (above the limit, or a size that cannot be taken) or "cannot read <path>", in `error` when given.
bool read_archive_file(const std::filesystem::path& path, std::vector<uint8_t>& out, std::string* error);
// Two lower-case hexadecimal digits per byte, no separators.
std::string bytes_to_hex(const std::vector<uint8_t>& bytes);
std::string bytes_to_hex(const uint8_t* bytes, size_t length);
// The SHA-256 of the buffer as 64 lower-case hexadecimal digits.
std::string sha256_hex(const void* bytes, size_t length);

}  // namespace CorvaelV4
