// Version texts and ranges from manifests and the selection (first line: a version, the rest: a
// range). Comparison must be a consistent order, and the value rules never crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mods/package_values.h"

namespace {

// Splits the input at its first newline, runs both halves through the version, range and value
// parsers, and aborts with the offending texts when a property fails. Comparison results are cut
// to -1, 0 or 1 first, so 3 one way and -1 the other still count as opposite.
int sign(int v) { return (v > 0) - (v < 0); }

void check(bool ok, const char* what, const std::string& a, const std::string& b) {
  if (ok) return;
  std::fprintf(stderr, "%s broken for \"%s\" and \"%s\"\n", what, a.c_str(), b.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace CorvaelV4;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  // With no newline, npos makes this the whole text and leaves b empty.
  const std::string a = text.substr(0, nl);
  const std::string b = nl == std::string::npos ? std::string() : text.substr(nl + 1);

  check(compare_versions(a, a) == 0, "reflexive order", a, a);
  check(sign(compare_versions(a, b)) == -sign(compare_versions(b, a)), "antisymmetric order", a, b);
  (void)version_satisfies_range(a, b);
  // Runs before any validity test, so it must hold even for text that is no version.
  check(version_satisfies_range(a, ">=" + a) && version_satisfies_range(a, "<=" + a), "a version in its own range", a, b);

  const ModVersion v = parse_version(a);
  if (v.valid) {
    for (char c : v.prerelease)
      check(c != '/' && c != '\\' && c != '\0', "label stays one folder name", a, b);
  }
  int64_t n = 0;
  // An accepted integer must print back unchanged, so taking "007" would abort, as 7 prints as
  // "7".
  if (parse_integer_text(b, n)) check(std::to_string(n) == b, "canonical integer", b, b);
  std::vector<uint8_t> bytes;
  (void)parse_hex_bytes(b, bytes);
  if (is_safe_relative_path(b)) check(b[0] != '/' && b.substr(0, 3) != "../" && b != "..", "safe path", b, b);
  (void)is_valid_package_id(a);
  (void)is_sha256_hex(b);
  return 0;
}
