// The package catalog: the versions below "bundled" and "installed", the one-time move of the
// older "packages" folder, and version lookup.
#include <cstdio>
#include <set>
#include <system_error>
#include <unistd.h>

#include "mods/package.h"

namespace CorvaelV4 {

namespace fs = std::filesystem;

namespace {

bool is_dir_following(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec);
}

bool exists_any(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Moves one old version directory to `target`. A rename that cannot be done (another file
// system) becomes a copy into a hidden sibling of the target that is renamed into place only
// when complete, so a cut-short copy is never taken for a migrated version later.
bool move_version(const fs::path& from, const fs::path& target) {
  std::error_code ec;
  fs::rename(from, target, ec);
  if (!ec) return true;
  const fs::path partial =
      target.parent_path() / ("." + target.filename().string() + ".migrating." + std::to_string(getpid()));
  remove_tree(partial);
  fs::copy(from, partial, fs::copy_options::recursive, ec);
  if (!ec) fs::rename(partial, target, ec);
  if (ec) {
    remove_tree(partial);
    return false;
  }
  remove_tree(from);
  return true;
}

}  // namespace

void ModPackageManager::reset_to_root(const fs::path& root_path) {
  root = root_path;
  generated_resource_defaults.clear();
  catalog.clear();
  selection.clear();
  source_bindings.clear();
}

bool ModPackageManager::reload_catalog(std::string* error) {
  catalog.clear();
  catalog_problems.clear();
  migrate_catalog();
  if (!scan_package_root(root / "bundled", false, error)) return false;
  return scan_package_root(root / "installed", true, error);
}

void ModPackageManager::migrate_catalog() {
  const fs::path old_root = root / "packages";
  std::error_code ec;
  if (!fs::exists(old_root, ec) || ec) return;
  const fs::path bundled = root / "bundled";
  const fs::path installed = root / "installed";
  uint64_t failures = 0;
  bool listing_failed = false;

  fs::directory_iterator packages(old_root, ec);
  if (ec) listing_failed = true;
  for (; !ec && packages != fs::directory_iterator(); packages.increment(ec)) {
    if (!is_dir_following(*packages)) continue;
    const std::string id = packages->path().filename().string();
    std::error_code vec;
    fs::directory_iterator versions(packages->path(), vec);
    for (; !vec && versions != fs::directory_iterator(); versions.increment(vec)) {
      if (!is_dir_following(*versions)) continue;
      const std::string version = versions->path().filename().string();
      const fs::path old_dir = versions->path();
      if (exists_any(bundled / id / version) || exists_any(installed / id / version)) {
        remove_tree(old_dir);
        continue;
      }
      const fs::path target = installed / id / version;
      std::error_code mec;
      fs::create_directories(target.parent_path(), mec);
      if (mec || !move_version(old_dir, target)) ++failures;
    }
    if (vec) listing_failed = true;
  }
  if (ec) listing_failed = true;

  if (failures == 0 && !listing_failed) {
    remove_tree(old_root);
    return;
  }
  catalog_problems.push_back(old_root.string() + ": could not migrate " + std::to_string(failures) +
                             " package version(s) to " + installed.string() + "; the old catalog was left in place");
}

bool ModPackageManager::scan_package_root(const fs::path& dir, bool installed, std::string* error) {
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  if (ec || !fs::exists(st)) return true;

  auto failed = [&](const std::error_code& why) {
    if (error) *error = "cannot scan packages: " + why.message();
    return false;
  };
  fs::directory_iterator packages(dir, ec);
  if (ec) return failed(ec);
  for (; packages != fs::directory_iterator(); packages.increment(ec)) {
    if (ec) return failed(ec);
    if (!is_dir_following(*packages)) continue;
    fs::directory_iterator versions(packages->path(), ec);
    if (ec) return failed(ec);
    for (; versions != fs::directory_iterator(); versions.increment(ec)) {
      if (ec) return failed(ec);
      if (!is_dir_following(*versions)) continue;
      const fs::path manifest = versions->path() / "manifest.toml";
      if (!fs::exists(manifest)) continue;  // a refused status raises to the caller
      ModPackage pkg;
      std::string why;
      if (!read_manifest(manifest, pkg, &why)) {
        // The reader already starts its message with the manifest's path.
        const std::string prefix = manifest.string() + ": ";
        catalog_problems.push_back(why.compare(0, prefix.size(), prefix) == 0 ? why : prefix + why);
        continue;
      }
      if (pkg.id != packages->path().filename().string() || pkg.version != versions->path().filename().string()) {
        catalog_problems.push_back(manifest.string() + ": package path does not match manifest id/version");
        continue;
      }
      if (!strip_developer_features(pkg)) continue;
      pkg.origin = installed ? kModOriginInstalled : kModOriginBundled;
      const std::string id = pkg.id, version = pkg.version;
      catalog[id][version] = std::move(pkg);
    }
    if (ec) return failed(ec);
  }
  if (ec) return failed(ec);
  return true;
}

bool strip_developer_features(ModPackage& p) {
  std::set<std::string> dev;
  for (const ModFeature& f : p.features)
    if (f.channel == kModChannelDeveloper) dev.insert(f.id);
  if (dev.empty()) return !p.features.empty();
  auto drop = [&](auto& list, auto owner) {
    std::erase_if(list, [&](const auto& r) { return dev.count(owner(r)) != 0; });
  };
  drop(p.features, [](const ModFeature& f) { return f.id; });
  auto by_feature = [](const auto& r) { return r.feature; };
  drop(p.options, by_feature);
  drop(p.constraints, by_feature);
  drop(p.requirements, by_feature);
  drop(p.patches, by_feature);
  drop(p.overlays, by_feature);
  drop(p.plugins, by_feature);
  drop(p.resources, by_feature);
  return !p.features.empty();
}

const ModPackage* ModPackageManager::find_package_version(const std::string& id, const std::string& version) const {
  const auto it = catalog.find(id);
  if (it == catalog.end() || it->second.empty()) return nullptr;
  if (!version.empty()) {
    const auto v = it->second.find(version);
    return v == it->second.end() ? nullptr : &v->second;
  }
  const ModPackage* best = nullptr;
  for (const auto& [text, pkg] : it->second)
    if (!best || compare_versions(text, best->version) > 0) best = &pkg;
  return best;
}

}  // namespace CorvaelV4
