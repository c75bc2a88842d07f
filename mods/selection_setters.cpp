// The setters through which the user's selection changes. Each checks the change against the
// catalog and, for features, against the package's constraints; a refused change leaves the
// selection as it was.
#include <system_error>

#include "mods/package.h"
#include "mods/selection_rules.h"

namespace CorvaelV4 {

namespace fs = std::filesystem;

namespace {

bool refuse(std::string* error, const char* message) {
  if (error) *error = message;
  return false;
}

}  // namespace

bool ModPackageManager::set_package_enabled(const std::string& id, bool enabled, std::string* error) {
  if (catalog.count(id) == 0) return refuse(error, "package is not installed");
  const ModPackage* p = find_selected_package(id);
  if (!p) return refuse(error, "package/version is not installed");
  if (!is_legacy_package(*p)) return refuse(error, "feature-style packages must be enabled per feature");
  selection[id].enabled = enabled;
  return true;
}

bool ModPackageManager::select_package_version(const std::string& id, const std::string& version,
                                               std::string* error) {
  const auto it = catalog.find(id);
  if (version.empty() || it == catalog.end() || it->second.count(version) == 0)
    return refuse(error, "package version is not installed");
  selection[id].version = version;
  return true;
}

bool ModPackageManager::set_package_option(const std::string& id, const std::string& option, const std::string& value,
                                           std::string* error) {
  const ModPackage* p = find_selected_package(id);
  if (!p) return refuse(error, "package/version is not installed");
  if (!is_legacy_package(*p)) return refuse(error, "feature-style package options must name a feature");
  const ModOption* o = find_option(*p, "legacy", option);
  if (!o) return refuse(error, "unknown package option");
  if (!option_accepts_value(*o, value)) return refuse(error, "invalid option value");
  selection[id].values[option] = value;
  return true;
}

bool ModPackageManager::select_feature_resource(const std::string& id, const std::string& feature,
                                                const std::string& resource, const std::string& path,
                                                std::string* error) {
  const ModPackage* p = find_selected_package(id);
  const ModFeature* f = p ? find_feature(*p, feature) : nullptr;
  const ModResource* r = f ? find_resource(*p, feature, resource) : nullptr;
  if (!r || f->legacy) return refuse(error, "unknown feature resource");
  if (path.empty()) return refuse(error, "resource path is empty");
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (r->format == "directory" || r->format == "folder") {
    if (ec || !fs::is_directory(st)) return refuse(error, "selected resource path is not a directory");
  } else if (ec || !fs::is_regular_file(st)) {
    return refuse(error, "selected resource path is not a file");
  }
  if (!r->shared_source.empty()) {
    source_bindings[r->shared_source] = path;
  } else {
    selection[id].features[feature].resources[resource] = path;
  }
  return true;
}

namespace {

// Keeps the working copy when the package's constraints hold with it.
bool commit_feature_change(std::map<std::string, ModSelection>& selection, const ModPackage& p, const std::string& id,
                           const std::string& feature, ModSelection& work, std::string* error) {
  std::string failing, why;
  if (!check_package_constraints(p, work, failing, why)) {
    if (error) *error = id + "/" + (failing.empty() ? feature : failing) + ": " + why;
    return false;
  }
  selection[id] = std::move(work);
  return true;
}

}  // namespace

bool ModPackageManager::set_feature_enabled(const std::string& id, const std::string& feature, bool enabled,
                                            std::string* error) {
  const ModPackage* p = find_selected_package(id);
  const ModFeature* f = p ? find_feature(*p, feature) : nullptr;
  if (!f || f->legacy) return refuse(error, "unknown package feature");
  ModSelection work = selection[id];
  if (enabled) {
    std::set<std::string> visiting;
    if (!enable_required_features(*p, work, feature, visiting, error)) return false;
    work.features[feature].enabled = ModFeatureState::kOn;
  } else {
    work.features[feature].enabled = ModFeatureState::kOff;
    disable_unsatisfied_features(*p, work);
  }
  return commit_feature_change(selection, *p, id, feature, work, error);
}

bool ModPackageManager::set_feature_option(const std::string& id, const std::string& feature,
                                           const std::string& option, const std::string& value, std::string* error) {
  const ModPackage* p = find_selected_package(id);
  const ModFeature* f = p ? find_feature(*p, feature) : nullptr;
  const ModOption* o = f ? find_option(*p, feature, option) : nullptr;
  if (!o || f->legacy) return refuse(error, "unknown feature option");
  if (!option_accepts_value(*o, value)) return refuse(error, "invalid feature option value");
  ModSelection work = selection[id];
  work.features[feature].values[option] = value;
  disable_unsatisfied_features(*p, work);
  return commit_feature_change(selection, *p, id, feature, work, error);
}

}  // namespace CorvaelV4
