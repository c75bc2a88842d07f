// Netplay plan helpers.
#include "modrt/netplay_plan.h"

#include <cstring>

using namespace CorvaelV4;

// Splits one list item at its first "=", matches features by the key alone, and checks a plan's
// resources one by one, stopping at the first failure.
void split_key_value(const std::string& item, std::string& key, std::string& value) {
  const size_t eq = item.find('=');
  if (eq == std::string::npos) {
    key = item;
    value.clear();
    return;
  }
  key = item.substr(0, eq);
  value = item.substr(eq + 1);
}

bool feature_listed(const char* list, const ModFeature& feature) {
  if (!list || !*list) return true;
  const char* item = list;
  for (;;) {
    const char* comma = std::strchr(item, ',');
    const std::string piece = comma ? std::string(item, size_t(comma - item)) : std::string(item);
    std::string key, value;
    split_key_value(piece, key, value);
    // The value plays no part: for the id "b", the list "a,b=1" matches at its second piece, while
    // "a, b" does not, because the space stays in the key.
    if (key == feature.id) return true;
    if (!comma) return false;
    item = comma + 1;
  }
}

bool require_verified_plan_resources(const ModContentPlan& plan, std::string* error) {
  for (const ModPlanResource& r : plan.resources) {
    if (r.sha256.size() == 64 && r.data) continue;
    if (error)
      *error = r.package + "/" + r.feature + ": netplay requires a verified size and SHA-256 for resource " + r.resource;
    return false;
  }
  return true;
}
