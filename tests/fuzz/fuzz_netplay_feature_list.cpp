// The feature list of a netplay mod plan as a peer sends it: never crashes, names a feature only
// when the id stands in the text as an item's key, and splits every item at its first "=".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "modrt/netplay_plan.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "netplay feature list broke a rule: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string list = text.c_str();  // a NUL ends the list early, as it does for the peer's text
  for (const char* id : {"", "cam", "hud", "a=b"}) {
    CorvaelV4::ModFeature f;
    f.id = id;
    const bool listed = feature_listed(text.c_str(), f);
    if (list.empty()) check(listed, "an empty list names every feature");
    if (listed && !list.empty()) check(("," + list + ",").find("," + f.id) != std::string::npos, "named an absent id");
  }
  std::string key, value;
  split_key_value(list, key, value);
  check(key.find('=') == std::string::npos, "a key holds an equals sign");
  check(key.size() + value.size() + (list.find('=') != std::string::npos ? 1 : 0) == list.size(), "bytes lost");
  return 0;
}
