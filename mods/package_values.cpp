// Value rules of the package system.
#include "mods/package_values.h"

#include <charconv>
#include <filesystem>

#include "mods/package.h"

namespace CorvaelV4 {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// -1 marks a character that is not a hexadecimal digit; upper and lower case are both taken.
int hex_nibble(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A non-empty run of decimal digits whose value fits a signed 64-bit integer.
bool parse_version_number(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  // Checked first because from_chars would take a leading '-'. Leading zeros pass, so "01" reads
  // as 1.
  for (char c : text)
    if (!is_digit(c)) return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// The pre-release label becomes part of the folder name installed/<id>/<version>.
bool is_label_byte(char c) { return is_ascii_letter(c) || is_digit(c) || c == '.' || c == '-' || c == '_' || c == '+'; }

int sign_of(int c) { return (c > 0) - (c < 0); }

template <typename T>
int three_way(T a, T b) {
  // Compares instead of subtracting, as the difference of two 64-bit values could overflow.
  return (a > b) - (a < b);
}

}  // namespace

bool is_valid_package_id(std::string_view text) {
  if (text.empty() || text.size() > 96) return false;
  // The texts "." and ".." fail here, and the set of bytes below has no path separator, so an id
  // stays a single folder name.
  if (text.front() == '.' || text.back() == '.') return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  // Upper case is refused because sha256_hex writes lower case and digests are compared as plain
  // strings.
  for (char c : text)
    if (!(is_digit(c) || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool parse_hex_bytes(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  // Separators are removed before the digits are paired, so "0A_ff" gives the bytes 0a ff and "1
  // 2" gives the single byte 12.
  std::string digits;
  for (char c : text)
    if (c != '_' && c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') digits += c;
  if (digits.size() % 2 != 0) return false;
  std::vector<uint8_t> bytes;
  bytes.reserve(digits.size() / 2);
  for (size_t i = 0; i < digits.size(); i += 2) {
    const int hi = hex_nibble(digits[i]), lo = hex_nibble(digits[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // Assigned only when all pairs are good, so a failure leaves `out` empty, not half filled.
  out = std::move(bytes);
  return true;
}

// Splits at the first '-', so "1.2.3-beta-2" has the label "beta-2". On failure the parts read so
// far stay set in the result, so a caller must look at `valid` before using them.
ModVersion parse_version(std::string_view text) {
  ModVersion v;
  std::string_view core = text;
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    core = text.substr(0, dash);
    v.prerelease = std::string(text.substr(dash + 1));
  }
  for (char c : v.prerelease)
    if (!is_label_byte(c)) return v;
  const size_t dot1 = core.find('.');
  if (dot1 == std::string_view::npos) return v;
  const size_t dot2 = core.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return v;
  if (!parse_version_number(core.substr(0, dot1), v.major) ||
      !parse_version_number(core.substr(dot1 + 1, dot2 - dot1 - 1), v.minor) ||
      !parse_version_number(core.substr(dot2 + 1), v.patch))  // a third '.' fails here
    return v;
  v.valid = true;
  return v;
}

int compare_versions(std::string_view a, std::string_view b) {
  const ModVersion va = parse_version(a), vb = parse_version(b);
  if (!va.valid || !vb.valid) return sign_of(a.compare(b));
  // Numbers decide here, not text: 1.2.0 orders before 1.10.0 because 2 < 10.
  if (int c = three_way(va.major, vb.major)) return c;
  if (int c = three_way(va.minor, vb.minor)) return c;
  if (int c = three_way(va.patch, vb.patch)) return c;
  // A release follows its pre-releases; labels compare as byte strings (alpha.10 < alpha.9).
  if (va.prerelease.empty() != vb.prerelease.empty()) return va.prerelease.empty() ? 1 : -1;
  return sign_of(va.prerelease.compare(vb.prerelease));
}

bool version_satisfies_range(std::string_view version, std::string_view range) {
  if (range.empty() || range == "*") return true;
  // The two-character operators are tested first; otherwise ">=1.0.0" would be read as ">" with
  // the version "=1.0.0".
  if (range.starts_with(">=")) return compare_versions(version, range.substr(2)) >= 0;
  if (range.starts_with("<=")) return compare_versions(version, range.substr(2)) <= 0;
  if (range.starts_with('>')) return compare_versions(version, range.substr(1)) > 0;
  if (range.starts_with('<')) return compare_versions(version, range.substr(1)) < 0;
  if (range.starts_with('^')) {
    // "^1.2.0" takes 1.2.0 and 1.9.3 but not 2.0.0, nor 1.2.0-beta, which orders before 1.2.0.
    // Both sides must parse, since invalid texts have no major number to compare.
    const ModVersion v = parse_version(version), floor = parse_version(range.substr(1));
    return v.valid && floor.valid && v.major == floor.major && compare_versions(version, range.substr(1)) >= 0;
  }
  return version == range;
}

bool parse_channel(std::string_view text, ModChannel& out) {
  if (text == "stable") out = kModChannelStable;
  else if (text == "experimental") out = kModChannelExperimental;
  else if (text == "developer") out = kModChannelDeveloper;
  else return false;
  return true;
}

const char* channel_name(int32_t channel) {
  if (channel == kModChannelExperimental) return "experimental";
  if (channel == kModChannelDeveloper) return "developer";
  // Any other number reads as stable.
  return "stable";
}

bool parse_integer_text(std::string_view text, int64_t& out) {
  int64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first foreign character, so the end pointer shows whether the whole
  // text was used: "12x" stops after 12 and fails.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
  if (std::to_string(v) != text) return false;  // canonical form only: no "05", "-0", "+5"
  out = v;
  return true;
}

bool option_accepts_value(const ModOption& option, std::string_view value) {
  if (option.type == kModOptionBoolean) return value == "true" || value == "false";
  if (option.type == kModOptionChoice) {
    for (const ModOptionChoice& c : option.choices)
      if (c.value == value) return true;
    return false;
  }
  // Any other option type is handled as an integer. The accepted values are min, min + step and so
  // on: with min 1 and step 3, the value 7 passes because 6 % 3 is 0, and 5 fails. A step of 0 or
  // less is refused before the division.
  int64_t v = 0;
  if (!parse_integer_text(value, v) || v < option.min || v > option.max || option.step <= 0) return false;
  // min <= v, so the unsigned difference is exact even across the whole 64-bit range.
  return (static_cast<uint64_t>(v) - static_cast<uint64_t>(option.min)) % static_cast<uint64_t>(option.step) == 0;
}

bool check_ordered_integer(const ModPackage& package, const ModConstraint& constraint,
                           const ModOptionValueLookup& lookup, std::string* message) {
  if (constraint.kind != kModConstraintOrderedInteger) return false;
  // Messages show the option's label, or its id when the package has no such option for this
  // feature.
  const auto label = [&](const std::string& id) -> std::string {
    for (const ModOption& o : package.options)
      if (o.feature == constraint.feature && o.id == id) return o.label;
    return id;
  };
  // Comparing neighbours is enough to order the whole list. Nondecreasing 3, 3, 5 passes, while 3,
  // 5, 4 fails at the last pair; fewer than two options pass without a lookup.
  for (size_t i = 1; i < constraint.options.size(); ++i) {
    int64_t prev = 0, cur = 0;
    if (!parse_integer_text(lookup(constraint.options[i - 1]), prev) ||
        !parse_integer_text(lookup(constraint.options[i]), cur)) {
      if (message) *message = "constraint references a non-integer value";
      return false;
    }
    const bool up = constraint.direction == kModNondecreasing;
    if (up ? cur < prev : cur > prev) {
      if (message)
        *message = label(constraint.options[i - 1]) +
                   (up ? " must be less than or equal to " : " must be greater than or equal to ") +
                   label(constraint.options[i]);
      return false;
    }
  }
  return true;
}

bool is_safe_relative_path(std::string_view text) {
  if (text.empty() || text.size() > 512) return false;
  if (text.front() == '/' || text.front() == '\\') return false;
  // A POSIX path takes "C:" for an ordinary name, so the drive prefix is tested by hand.
  if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') return false;
  // Normalising first lets inner steps cancel: "a/../b" becomes "b" and passes, "a/../../b"
  // becomes "../b" and fails. A trailing slash leaves an empty last part, so "a/" fails.
  const std::filesystem::path normal = std::filesystem::path(text).lexically_normal();
  for (const std::filesystem::path& part : normal) {
    const std::string& s = part.native();
    if (s.empty() || s == "." || s == "..") return false;
  }
  return true;
}

}  // namespace CorvaelV4
