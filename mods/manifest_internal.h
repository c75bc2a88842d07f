#pragma once
// Shared by the sections of the manifest reader. Every broken rule throws; read_manifest catches
// at its entry point and puts the manifest path in front of the text.
//
// Three ways of reading a key:
//   required  - present with the stated TOML type, else the TOML library's own error;
//   optional  - absent gives the default, present must have the type (library error);
//   lenient   - absent or of another type gives the default, silently.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <toml.hpp>

#include "mods/package.h"

namespace CorvaelV4 {

[[noreturn]] void manifest_fail(const std::string& message);

bool manifest_has(const toml::value& table, const char* key);
std::string required_string(const toml::value& table, const char* key);
int64_t required_integer(const toml::value& table, const char* key);
bool required_boolean(const toml::value& table, const char* key);
std::string optional_string(const toml::value& table, const char* key, const char* fallback = "");
std::string lenient_string(const toml::value& table, const char* key, const char* fallback = "");
int64_t lenient_integer(const toml::value& table, const char* key, int64_t fallback);
bool lenient_boolean(const toml::value& table, const char* key, bool fallback);
// The array under a present key (library error when it is not one).
const toml::array& entry_array(const toml::value& table, const char* key);
// Fails with prefix + the first key (in byte order) that is not in `known`.
void refuse_unknown_keys(const toml::value& table, std::initializer_list<const char*> known, const std::string& prefix);

// Unsigned difference of b over a (a <= b) is a multiple of step (step >= 1).
inline bool on_step(int64_t a, int64_t b, int64_t step) {
  return (static_cast<uint64_t>(b) - static_cast<uint64_t>(a)) % static_cast<uint64_t>(step) == 0;
}

// The package being read and what the sections look up in it.
struct ManifestRead {
  ModPackage& pkg;
  const toml::value& root;
  bool feature_style = false;

  bool has_feature(const std::string& id) const;
  const ModOption* find_option(const std::string& feature, const std::string& id) const;
  const ModOption* find_integer_option(const std::string& feature, const std::string& id) const;
  // The owning feature of an entry: its `feature` key in a feature-style package, else "legacy".
  std::string entry_feature(const toml::value& entry) const;
};

// Reads the conditions of an entry (when_option/when_value and the `when` table) into `out` and
// checks each against the options of `feature`; `kind` ("patch", ...) opens the messages.
void evaluate_condition(const toml::value& entry, const std::vector<ModOption>& options, const std::string& feature,
                        ModConditions& out, const std::string& kind);

void read_manifest_resources(ManifestRead& r);
void read_manifest_constraints(ManifestRead& r);
void read_manifest_requirements(ManifestRead& r);
void read_manifest_patches(ManifestRead& r);
void read_manifest_overlays(ManifestRead& r);
void read_manifest_plugins(ManifestRead& r);
void read_manifest_derived_discs(ManifestRead& r);

}  // namespace CorvaelV4
