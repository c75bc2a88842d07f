#pragma once
// Value rules of the package system: identifiers, SHA-256 texts, hexadecimal byte texts, versions
// and version ranges, release channels, the integer rule, option values, the ordered-integer
// check and safe package-relative paths. Pure functions over texts and records: no state, no
// files.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace CorvaelV4 {

struct ModPackage;
struct ModOption;
struct ModConstraint;

// Release channel of a package or a feature.
enum ModChannel : int32_t {
  kModChannelStable = 0,
  kModChannelExperimental = 1,
  kModChannelDeveloper = 2,
};

struct ModVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  std::string prerelease;  // text after the first '-', empty when none
  bool valid = false;
};

// 1 to 96 bytes of a-z, 0-9, '-', '.', '_', neither starting nor ending with '.'.
bool is_valid_package_id(std::string_view text);
// Exactly 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view text);
// Hexadecimal byte text, '_' and white space ignored. `out` is cleared first; an empty text
// succeeds with no bytes.
bool parse_hex_bytes(std::string_view text, std::vector<uint8_t>& out);

// MAJOR.MINOR.PATCH with an optional '-' and pre-release label. The label names the folder a
// version is installed in, so it is held to ASCII letters, digits, '.', '-', '_' and '+'.
ModVersion parse_version(std::string_view text);
// Negative, 0 or positive as a orders before, equal to or after b. Texts that are not both valid
// versions compare as byte strings.
int compare_versions(std::string_view a, std::string_view b);
// Ranges: empty or "*", ">=", "<=", ">", "<", "^" (same major, not older), or the exact text.
bool version_satisfies_range(std::string_view version, std::string_view range);

bool parse_channel(std::string_view text, ModChannel& out);
const char* channel_name(int32_t channel);

// The integer rule: the whole text is the canonical base-10 form of a signed 64-bit value.
bool parse_integer_text(std::string_view text, int64_t& out);

bool option_accepts_value(const ModOption& option, std::string_view value);

// Looks up the current value text of an option of the constraint's feature, by option id.
using ModOptionValueLookup = std::function<std::string(const std::string& option_id)>;
// Checks an ordered_integer constraint over the values `lookup` gives. On a broken order or a
// non-integer value the reason goes to `message` (when given) and the result is false.
bool check_ordered_integer(const ModPackage& package, const ModConstraint& constraint,
                           const ModOptionValueLookup& lookup, std::string* message);

// A path from a manifest or an archive that stays inside the package directory: 1 to 512 bytes,
// not absolute, no drive prefix, and after lexical normalisation no empty, "." or ".." part.
bool is_safe_relative_path(std::string_view text);

}  // namespace CorvaelV4
