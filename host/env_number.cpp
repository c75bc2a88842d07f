#include "host/env_number.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

bool env_integer(EnvVar var, long min, long max, long* out) {
  const char* v = env_raw(var);
  if (!v || !v[0]) return false;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  if (end != v && !*end && errno != ERANGE && n >= min && n <= max) {
    if (out) *out = n;
    return true;
  }
  // Bounds at the ends of int's range are no bounds a reader needs to hear about.
  const bool low = min > INT_MIN, high = max < INT_MAX;
  std::string expected = "a whole number";
  if (low && high) expected += " from " + std::to_string(min) + " to " + std::to_string(max);
  else if (low) expected += " of at least " + std::to_string(min);
  else if (high) expected += " of at most " + std::to_string(max);
  env_value_ignored(env_entry(var).name, v, expected.c_str());
  return false;
}

long env_integer_or(EnvVar var, long min, long max, long fallback) {
  long n = 0;
  return env_integer(var, min, max, &n) ? n : fallback;
}
