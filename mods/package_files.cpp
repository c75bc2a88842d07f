// Whole-file reading and digest text.
#include "mods/package_files.h"

#include <fstream>

#include "core/hash.h"

namespace CorvaelV4 {

namespace {

// Lets a caller report and leave in one statement, as in `return fail(...)`; a null `error` drops
// the text and the result is still false.
bool fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

std::string hex_of(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(length * 2, '0');
  // The high nibble is written first, so the byte 0x0A becomes "0a".
  for (size_t i = 0; i < length; ++i) {
    s[2 * i] = kDigits[bytes[i] >> 4];
    s[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return s;
}

}  // namespace

bool read_archive_file(const std::filesystem::path& path, std::vector<uint8_t>& out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(error, "cannot open " + path.string());
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg gives -1 on failure, so the sign must be tested before the cast to size_t below.
  if (!in || size < 0 || size > kArchiveFileLimit) return fail(error, "archive is too large");
  in.seekg(0, std::ios::beg);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  // An empty file skips the read and succeeds with no bytes; a file that became shorter after it
  // was measured fails here.
  if (!in || (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)))
    return fail(error, "cannot read " + path.string());
  // `out` changes only here, so a failed call leaves the caller's buffer as it was.
  out = std::move(bytes);
  return true;
}

std::string bytes_to_hex(const std::vector<uint8_t>& bytes) { return hex_of(bytes.data(), bytes.size()); }
std::string bytes_to_hex(const uint8_t* bytes, size_t length) { return hex_of(bytes, length); }

std::string sha256_hex(const void* bytes, size_t length) {
  uint8_t digest[32];
  sha256_digest(bytes, length, digest);
  return hex_of(digest, sizeof digest);
}

}  // namespace CorvaelV4
