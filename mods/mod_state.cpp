// The user's selection: the rules that decide whether a feature is on and what an option's
// value is, and the state file "state.toml" that keeps the selection between runs.
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "config/atomic_file.h"
#include "mods/package.h"
#include "mods/toml_input.h"

namespace CorvaelV4 {

namespace fs = std::filesystem;

// ---- Rules ------------------------------------------------------------------------------------

bool is_legacy_package(const ModPackage& p) { return p.features.size() == 1 && p.features[0].legacy; }

// The pointer refers into p.features, so it is good only while that package stays alive and its
// feature list is unchanged.
const ModFeature* find_feature(const ModPackage& p, const std::string& feature) {
  for (const ModFeature& f : p.features)
    if (f.id == feature) return &f;
  return nullptr;
}

// Both ids must match, because an option id is looked up within its feature: "speed" of one
// feature does not answer for "speed" of another.
const ModOption* find_option(const ModPackage& p, const std::string& feature, const std::string& option) {
  for (const ModOption& o : p.options)
    if (o.feature == feature && o.id == option) return &o;
  return nullptr;
}

const ModResource* find_resource(const ModPackage& p, const std::string& feature, const std::string& resource) {
  for (const ModResource& r : p.resources)
    if (r.feature == feature && r.id == resource) return &r;
  return nullptr;
}

bool feature_enabled_in(const ModPackage&, const ModSelection& entry, const ModFeature& feature) {
  if (!feature.legacy) {
    const auto it = entry.features.find(feature.id);
    // An entry can exist with its state still kUnset, for instance one that holds only option
    // values. It then falls through to the manifest default just like a missing entry.
    if (it != entry.features.end() && it->second.enabled != ModFeatureState::kUnset)
      return it->second.enabled == ModFeatureState::kOn;
  }
  return feature.default_enabled;
}

bool feature_is_on(const ModSelection& entry, const ModFeature& feature) {
  if (feature.legacy) return entry.enabled;
  // feature_enabled_in ignores its package argument, so one shared empty package fills the slot
  // without building a new one per call.
  static const ModPackage kNone;
  return feature_enabled_in(kNone, entry, feature);
}

bool any_feature_enabled(const ModPackage& p, const ModSelection& entry) {
  for (const ModFeature& f : p.features)
    if (feature_is_on(entry, f)) return true;
  return false;
}

// Looks in the user's selection first, then at the manifest default, and ends with empty text when
// the option is unknown. A stored value is returned as it is, with no check against the option's
// type, range or choices.
std::string option_value_in(const ModPackage& p, const ModSelection& entry, const std::string& feature,
                            const std::string& option) {
  const ModFeature* f = find_feature(p, feature);
  // The legacy feature keeps its values directly in the package entry; other features keep theirs
  // under entry.features. Looking in the wrong map would silently give the default.
  if (f && f->legacy) {
    const auto v = entry.values.find(option);
    if (v != entry.values.end()) return v->second;
  } else if (f) {
    // This iterator hides the namespace alias fs until the end of the block.
    const auto fs = entry.features.find(feature);
    if (fs != entry.features.end()) {
      const auto v = fs->second.values.find(option);
      if (v != fs->second.values.end()) return v->second;
    }
  }
  const ModOption* o = find_option(p, feature, option);
  return o ? o->default_value : std::string();
}

std::string option_value_with_override(const ModPackage& p, const ModSelection& entry, const std::string& feature,
                                       const std::string& option, const std::string* override_feature,
                                       const std::string* override_option, const std::string* override_value) {
  // The override counts only when all three pointers are set and both ids match. This answers what
  // an option would be after a change without touching the selection.
  if (override_feature && override_option && override_value && *override_feature == feature &&
      *override_option == option)
    return *override_value;
  return option_value_in(p, entry, feature, option);
}

// The comparison is by text, so an expected "1" does not match a stored "01". An empty condition
// map holds, and an unknown option matches only an expected empty text.
bool option_conditions_hold(const ModPackage& p, const ModSelection& entry, const std::string& feature,
                            const ModConditions& conditions) {
  for (const auto& [option, expected] : conditions)
    if (option_value_in(p, entry, feature, option) != expected) return false;
  return true;
}

// A package without a selection entry is looked up with an empty version, the same as an entry
// that pins none.
const ModPackage* ModPackageManager::find_selected_package(const std::string& id) const {
  const auto it = selection.find(id);
  return find_package_version(id, it == selection.end() ? std::string() : it->second.version);
}

const ModFeature* ModPackageManager::find_package_feature(const std::string& id, const std::string& feature) const {
  const ModPackage* p = find_selected_package(id);
  return p ? find_feature(*p, feature) : nullptr;
}

bool ModPackageManager::is_feature_enabled(const std::string& id, const std::string& feature) const {
  const ModPackage* p = find_selected_package(id);
  const ModFeature* f = p ? find_feature(*p, feature) : nullptr;
  // An unknown package or feature counts as off; the caller gets no separate error.
  if (!f) return false;
  const auto it = selection.find(id);
  // Both branches yield a temporary ModSelection, a copy when an entry exists. It lives until the
  // call has returned its bool, so nothing is left pointing at it.
  return feature_is_on(it == selection.end() ? ModSelection() : it->second, *f);
}

std::string ModPackageManager::get_option_value(const std::string& id, const std::string& feature,
                                                const std::string& option) const {
  const ModPackage* p = find_selected_package(id);
  // The empty result is the same one an option with an empty value gives, so callers cannot tell
  // the two apart from it.
  if (!p) return {};
  const auto it = selection.find(id);
  return option_value_in(*p, it == selection.end() ? ModSelection() : it->second, feature, option);
}

// ---- Reading ----------------------------------------------------------------------------------

namespace {

// Ends the whole read: the exception travels up to the catch in read_mod_state, which discards
// everything read so far.
[[noreturn]] void state_fail(const char* message) { throw std::runtime_error(message); }

bool has_key(const toml::value& table, const char* key) { return table.as_table().count(key) != 0; }

// A values table: strings as they stand, booleans as "true"/"false", integers in decimal.
std::map<std::string, std::string> read_values(const toml::value& table, const char* not_scalar) {
  std::map<std::string, std::string> out;
  for (const auto& [key, v] : toml::find(table, "values").as_table()) {
    if (v.is_string()) {
      out[key] = v.as_string().str;
    } else if (v.is_boolean()) {
      out[key] = v.as_boolean() ? "true" : "false";
    } else if (v.is_integer()) {
      // Only the number survives, not its spelling: 0x10 in the file becomes "16".
      out[key] = std::to_string(v.as_integer());
    } else {
      // Floats, dates, arrays and nested tables end up here, and one of them rejects the whole
      // file, not just its own key.
      state_fail(not_scalar);
    }
  }
  return out;
}

// Can throw with both maps partly filled, so the caller must pass scratch maps and not the live
// selection.
void read_state_document(const toml::value& root, std::map<std::string, ModSelection>& selection,
                         std::map<std::string, fs::path>& bindings) {
  const int64_t format_version = toml::find<int64_t>(root, "format_version");
  // Version 1 is still read, but its [[feature]] tables are skipped below. The writer produces
  // version 2 only.
  if (format_version != 1 && format_version != 2) state_fail("unsupported state format_version");

  if (has_key(root, "sources")) {
    for (const auto& [key, v] : toml::find(root, "sources").as_table()) {
      if (!is_valid_package_id(key) || !v.is_string()) state_fail("invalid shared source binding");
      bindings[key] = v.as_string().str;
    }
  }
  if (has_key(root, "package")) {
    for (const toml::value& e : toml::find(root, "package").as_array()) {
      (void)e.as_table();
      const std::string id = toml::find<std::string>(e, "id");
      if (!is_valid_package_id(id)) state_fail("invalid state package id");
      ModSelection s;
      const auto& t = e.as_table();
      // The package switch is read leniently: a missing or non-boolean "enabled" means off. The
      // feature switch further down is strict, and a missing or non-boolean one fails the file.
      const auto en = t.find("enabled");
      s.enabled = en != t.end() && en->second.is_boolean() && en->second.as_boolean();
      const auto ver = t.find("version");
      if (ver != t.end() && ver->second.is_string()) s.version = ver->second.as_string().str;
      if (has_key(e, "values")) s.values = read_values(e, "state option values must be scalar");
      // Replaces the whole entry, features included, so a second [[package]] table with the same
      // id wins over the first.
      selection[id] = std::move(s);
    }
  }
  // Has to come after the package loop, whose assignment would wipe any features already stored
  // for that id.
  if (format_version == 2 && has_key(root, "feature")) {
    for (const toml::value& e : toml::find(root, "feature").as_array()) {
      (void)e.as_table();
      const std::string package_id = toml::find<std::string>(e, "package_id");
      const std::string id = toml::find<std::string>(e, "id");
      if (!is_valid_package_id(package_id) || !is_valid_package_id(id)) state_fail("invalid state feature identity");
      ModFeatureSelection f;
      // Every feature read from the file is explicitly on or off; kUnset never comes from here.
      f.enabled = toml::find<bool>(e, "enabled") ? ModFeatureState::kOn : ModFeatureState::kOff;
      if (has_key(e, "values")) f.values = read_values(e, "state feature option values must be scalar");
      if (has_key(e, "resources")) {
        for (const auto& [key, v] : toml::find(e, "resources").as_table()) {
          if (!is_valid_package_id(key)) state_fail("invalid state feature resource id");
          if (!v.is_string()) state_fail("state feature resource paths must be strings");
          f.resources[key] = v.as_string().str;
        }
      }
      // Creates the package entry when the file had no [[package]] table for it, switched off and
      // with an empty version.
      selection[package_id].features[id] = std::move(f);
    }
  }
}

}  // namespace

// The old selection and bindings are dropped first, so both a missing file (true) and a broken one
// (false) leave them empty.
bool ModPackageManager::read_mod_state(std::string* error) {
  selection.clear();
  source_bindings.clear();
  const fs::path file = root / "state.toml";
  std::error_code ec;
  // symlink_status does not follow a link, so a dangling state.toml counts as present and goes on
  // to the parser.
  if (!fs::exists(fs::symlink_status(file, ec))) return true;

  std::map<std::string, ModSelection> read_selection;
  std::map<std::string, fs::path> read_bindings;
  try {
    read_state_document(parse_toml_file(file), read_selection, read_bindings);
  } catch (const std::exception& e) {
    // Nothing of a broken file is applied, and it is set aside so that the next save cannot
    // overwrite what the user may still want to repair.
    std::string message = file.string() + ": " + e.what();
    // A copy kept from an earlier breakage is the user's too: the first free ".bad" name.
    const fs::path bad = first_free_bad_name(file.string());
    // An empty name means none was free. No rename is tried then, and the error code is set by
    // hand so that the message below reports it like a failed rename.
    if (bad.empty()) ec = std::make_error_code(std::errc::file_exists);
    else fs::rename(file, bad, ec);
    if (ec)
      message += " (could not keep it as " + (bad.empty() ? file.string() + ".bad.99" : bad.string()) + ": " +
                 ec.message() + ")";
    else
      message += " (kept as " + bad.string() + ")";
    if (error) *error = std::move(message);
    return false;
  }
  // Reached only when the whole document was accepted, so the members change together or not at
  // all.
  selection = std::move(read_selection);
  source_bindings = std::move(read_bindings);
  return true;
}

// ---- Writing ----------------------------------------------------------------------------------

std::string toml_basic_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the "< 0x20" test
    // below; the unsigned copy keeps it out of the escapes.
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((b < 0x20 && c != '\t') || b == 0x7F) {
      // Other control characters are not allowed bare in a basic string.
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04X", b);
      out += u;
    } else {
      // Tabs and bytes from 0x80 up pass unchanged. Whether those bytes form valid UTF-8 is for
      // write_mod_state to check.
      out += c;
    }
  }
  out += '"';
  return out;
}

// Builds the complete text in memory and writes it with one call at the end, so the failures
// before that leave the existing state file untouched.
bool ModPackageManager::write_mod_state(std::string* error) const {
  auto fail = [&](std::string message) {
    if (error) *error = std::move(message);
    return false;
  };
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail("cannot create mods directory " + root.string() + ": " + ec.message());
  const fs::path file = root / "state.toml";

  // A bare key belongs to the table header above it, so this line must stay ahead of every header.
  std::string out = "format_version = 2\n";
  bool utf8 = true;
  // All ids, values and paths must go through q: besides quoting, it records bad text in the utf8
  // flag, which is tested once before the write.
  auto q = [&](const std::string& text) {
    utf8 = utf8 && is_utf8_text(text);
    return toml_basic_string(text);
  };
  // In TOML a header like [package.values] attaches to the latest [[package]] element, so this
  // must be called right after that element's own keys and before the next element.
  auto values = [&](const char* header, const std::map<std::string, std::string>& map) {
    if (map.empty()) return;
    out += header;
    for (const auto& [k, v] : map) out += q(k) + " = " + q(v) + "\n";
  };
  if (!source_bindings.empty()) {
    out += "\n[sources]\n";
    for (const auto& [k, v] : source_bindings) out += q(k) + " = " + q(v.string()) + "\n";
  }
  for (const auto& [id, s] : selection) {
    out += "\n[[package]]\nid = " + q(id) + "\n";
    // Leaving the key out reads back as an empty version, so an unpinned package stays unpinned.
    if (!s.version.empty()) out += "version = " + q(s.version) + "\n";
    // The package switch and its values belong to legacy packages; they are kept too when the
    // catalog cannot tell (the version is not installed right now), so nothing is lost.
    const ModPackage* p = find_package_version(id, s.version);
    if (!p || is_legacy_package(*p)) {
      out += std::string("enabled = ") + (s.enabled ? "true" : "false") + "\n";
      values("[package.values]\n", s.values);
    }
  }
  for (const auto& [id, s] : selection) {
    const ModPackage* p = find_package_version(id, s.version);
    for (const auto& [fid, f] : s.features) {
      // The file knows only true and false, so an unset state is settled here. With a manifest
      // default of on it is saved as "enabled = true" and comes back as kOn, no longer following
      // the default.
      bool on = f.enabled == ModFeatureState::kOn;
      if (f.enabled == ModFeatureState::kUnset) {
        const ModFeature* feature = p ? find_feature(*p, fid) : nullptr;
        // Without the package or the feature in the catalog there is no default to consult, and
        // the unset state is written as off.
        on = feature && feature->default_enabled;
      }
      out += "\n[[feature]]\npackage_id = " + q(id) + "\nid = " + q(fid) + "\nenabled = " + (on ? "true" : "false") +
             "\n";
      values("[feature.values]\n", f.values);
      values("[feature.resources]\n", f.resources);
    }
  }
  // TOML holds only UTF-8 text: a file with anything else would not read back.
  if (!utf8) return fail("cannot write " + file.string() + ": the selection holds text that is not UTF-8");
  std::string why;
  if (!atomic_write_file(file.string(), out.data(), out.size(), &why)) return fail("cannot publish state: " + why);
  return true;
}

}  // namespace CorvaelV4
