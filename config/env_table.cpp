// The environment table and its accessors (see env_table.h).
#include "config/env_table.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

// Holds the table of environment variables and reads each of them by the rules in its row. The
// enum is generated from the same list, so an enum value is the index of its row, while names
// built at run time are searched for by text. An accessor fetches the live value, applies the
// row's kind, default or bounds, and passes an unusable number to one reporting function. That
// function keeps a mutex-guarded set of the names it has already reported.
constexpr EnvEntry kTable[] = {
#define CORVAEL_ENV(name, kind, fallback, lo, hi, section) {#name, EnvKind::kind, fallback, lo, hi, #section},
#include "config/env_vars.inc"
#undef CORVAEL_ENV
};
static_assert(sizeof(kTable) / sizeof(kTable[0]) == size_t(EnvVar::Count), "one entry a name");

std::mutex s_told_mutex;
std::set<std::string> s_told;  // each variable is named once, however many readers it has

bool fallback_on(const EnvEntry& e) { return e.fallback[0] && e.fallback[0] != '0'; }

std::string range_words(const char* what, long long lo, long long hi) {
  // Bounds at the ends of int's range are no bounds a reader needs to hear about; a range wider
  // than int's (a tick, a seed: 0 to 4294967295) states its own.
  const bool low = lo != INT_MIN, high = hi != INT_MAX;
  std::string s = what;
  // Bounds 0 and INT_MAX give "a whole number of at least 0".
  if (low && high) s += " from " + std::to_string(lo) + " to " + std::to_string(hi);
  else if (low) s += " of at least " + std::to_string(lo);
  else if (high) s += " of at most " + std::to_string(hi);
  return s;
}

}  // namespace

const EnvEntry& env_entry(EnvVar v) { return kTable[size_t(v)]; }

const EnvEntry* env_find(const char* name) {
  if (!name) return nullptr;
  // An exact match returns at once. A prefix match is only remembered, since an exact entry may
  // still follow; of several matching prefixes the last one in the table is returned.
  const EnvEntry* family = nullptr;
  for (const EnvEntry& e : kTable) {
    if (std::strcmp(e.name, name) == 0) return &e;
    if (e.kind == EnvKind::Prefix && std::strncmp(e.name, name, std::strlen(e.name)) == 0) family = &e;
  }
  return family;
}

const char* env_raw(EnvVar v) { return std::getenv(kTable[size_t(v)].name); }

const char* env_str(EnvVar v) {
  const char* s = env_raw(v);
  return s && s[0] ? s : nullptr;
}

const char* env_raw_named(const char* name) {
  if (!env_find(name)) {
    env_value_ignored(name ? name : "", "", "a name of the environment table");
    return nullptr;
  }
  return std::getenv(name);
}

bool env_flag_text(EnvKind kind, const char* v, bool fallback) {
  // Set and Not0 are settled before the test for empty text, because for them an empty value
  // differs from an unset one.
  if (kind == EnvKind::Set) return v != nullptr;
  if (kind == EnvKind::Not0) return v ? v[0] != '0' : fallback;
  if (!v || !v[0]) return fallback;
  switch (kind) {
    case EnvKind::Lead1: return v[0] == '1';
    case EnvKind::One: return v[0] == '1' && !v[1];
    case EnvKind::NotZero: return std::strcmp(v, "0") != 0;
    default: return v[0] != '0';
  }
}

bool env_flag(EnvVar v) {
  const EnvEntry& e = kTable[size_t(v)];
  return env_flag_text(e.kind, std::getenv(e.name), fallback_on(e));
}

bool env_int(EnvVar v, long long* out) {
  const EnvEntry& e = kTable[size_t(v)];
  const char* s = std::getenv(e.name);
  if (!s || !s[0]) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // refuse a good number.
  errno = 0;
  const long long n = std::strtoll(s, &end, 10);
  // end == s means no digits were found, and a character left at end means trailing text, as in
  // 12abc.
  if (end != s && !*end && errno != ERANGE && n >= e.lo && n <= e.hi) {
    if (out) *out = n;
    return true;
  }
  env_value_ignored(e.name, s, range_words("a whole number", e.lo, e.hi).c_str());
  return false;
}

long long env_int_or_default(EnvVar v) {
  long long n = 0;
  if (env_int(v, &n)) return n;
  // Unset, empty and refused values all land here. An empty default text gives 0.
  return std::strtoll(kTable[size_t(v)].fallback, nullptr, 10);
}

bool env_num(EnvVar v, double* out) {
  const EnvEntry& e = kTable[size_t(v)];
  const char* s = std::getenv(e.name);
  if (!s || !s[0]) return false;
  char* end = nullptr;
  const double d = std::strtod(s, &end);
  // An overflow such as 1e999 comes back as infinity and is refused by isfinite, as are inf and
  // nan typed out.
  if (end != s && !*end && std::isfinite(d) && d >= double(e.lo) && d <= double(e.hi)) {
    if (out) *out = d;
    return true;
  }
  env_value_ignored(e.name, s, range_words("a number", e.lo, e.hi).c_str());
  return false;
}

void env_value_ignored(const char* name, const char* value, const char* expected) {
  {
    std::lock_guard<std::mutex> lock(s_told_mutex);
    // Only the name is remembered, so a second bad value for the same variable prints nothing.
    if (!s_told.insert(name).second) return;
  }
  std::fprintf(stderr, "corvael: %s=%s ignored: expected %s\n", name, value ? value : "", expected);
}
