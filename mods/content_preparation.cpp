// Package content preparation through the registered media preparers.
#include "mods/content_preparation.h"

#include <stdexcept>

#include "mods/builtin_registry.h"
#include "mods/feature_resources.h"
#include "mods/selection_rules.h"

namespace CorvaelV4 {

namespace {

// Builds the files that enabled features need through registered media preparers and turns them
// into chosen resource paths. prepare_package_content walks the catalog and hands each feature to
// prepare_feature, which gathers the inputs, runs the preparer and checks its outputs. Failures
// and cancellation travel as exceptions to prepare_package_content, which turns them into false
// and an error text. Results collect in a copy of the selection that replaces the manager's one
// only after the last step.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

bool targets_game(const ModPackage& p, const std::string& game_id) {
  for (const ModTarget& t : p.targets)
    if (t.game_id == "*" || t.game_id == game_id) return true;
  return false;
}

void prepare_feature(const ModPackageManager& m, const ModPackage& p, const ModFeature& f,
                     const std::filesystem::path& disc, const std::filesystem::path& cache,
                     const PrepareProgressFn& progress, std::map<std::string, ModSelection>& work) {
  const MediaPreparer* preparer = find_media_preparer(p.prepare);
  if (!preparer) fail(p.name + ": media preparer is not installed");
  if (progress && !progress(-1.0f, "Preparing " + f.name)) fail("Preparation canceled.");
  MediaPrepareRequest request;
  request.package = &p;
  request.feature_id = f.id;
  request.disc_path = disc;
  request.cache_dir = cache;
  request.mods_parent_dir = m.root.parent_path();
  request.progress = progress;
  for (const ModResource& r : p.resources) {
    if (r.feature != f.id || !r.input_only) continue;
    // Inputs are looked up in the manager's own selection, not in `work`, so a path produced
    // earlier in this run is not seen here.
    const std::filesystem::path path = resolve_feature_resource_path(m, p.id, f.id, r.id);
    if (path.empty() && r.required) fail(p.name + ": select " + r.label);
    // An optional input without a path still gets its key, with an empty path.
    request.inputs[r.id] = path;
  }
  MediaPrepareResult result;
  if (!preparer->first || !preparer->first(request, result)) fail(p.name + ": " + result.error);
  for (const auto& [id, path] : result.outputs) {
    // The path is stored without reading the file, so the resource must declare a SHA-256 against
    // which load_verified_resource can check the bytes later.
    const ModResource* r = find_resource(p, f.id, id);
    if (!r || r->input_only || r->sha256.empty()) fail("preparer returned an undeclared or unverified output");
    work[p.id].features[f.id].resources[id] = path;
  }
  for (const ModResource& r : p.resources)
    if (r.feature == f.id && !r.input_only && r.required && !result.outputs.count(r.id))
      fail(p.name + ": preparer omitted " + r.label);
}

}  // namespace

bool prepare_package_content(ModPackageManager& m, const std::string& game_id, const std::filesystem::path& disc,
                             const std::filesystem::path& cache, std::string* error,
                             const PrepareProgressFn& progress) {
  try {
    const ModEffectiveSelection effective = validate_selection(m, nullptr, nullptr, nullptr);
    std::map<std::string, ModSelection> work = m.selection;
    static const ModSelection kEmpty;
    for (const auto& [id, versions] : m.catalog) {
      const ModPackage* p = m.find_selected_package(id);
      if (!p || p->prepare.empty() || !targets_game(*p, game_id)) continue;
      const auto e = effective.find(id);
      const ModSelection& entry = e == effective.end() ? kEmpty : e->second;
      for (const ModFeature& f : p->features)
        if (feature_is_on(entry, f)) prepare_feature(m, *p, f, disc, cache, progress, work);
    }
    // Last point at which a cancel discards the run: the manager's selection stays untouched until
    // the move below.
    if (progress && !progress(-1.0f, "Verifying prepared content")) fail("Preparation canceled.");
    m.selection = std::move(work);
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

}  // namespace CorvaelV4
