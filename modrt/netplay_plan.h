#pragma once
// Helpers of the netplay checks on a mod plan: one key=value item, whether a feature is named in
// the comma-separated feature list of a netplay plan, and the refusal of a plan whose resources
// are not verified. No state.
#include <string>

#include "mods/content_plan.h"

// The key is the text before the first "=", the value the text after it (the whole item and an
// empty value when there is none).
void split_key_value(const std::string& item, std::string& key, std::string& value);
// An empty list names every feature; otherwise an item whose key equals the feature's id byte for
// byte names it. Nothing is trimmed.
bool feature_listed(const char* list, const CorvaelV4::ModFeature& feature);
// Every resource of the plan carries its loaded bytes and a 64-character SHA-256; else the first
// that does not is named in `error`.
bool require_verified_plan_resources(const CorvaelV4::ModContentPlan& plan, std::string* error);
