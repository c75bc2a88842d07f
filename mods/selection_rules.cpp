// Constraints inside a package and requirements between packages.
#include "mods/selection_rules.h"

#include <tuple>

namespace CorvaelV4 {

namespace {

const ModSelection kEmptyEntry;

bool constraint_check(const ModPackage& p, const ModSelection& entry, const ModConstraint& c, std::string* message) {
  const ModFeature* owner = find_feature(p, c.feature);
  if (!owner || !feature_is_on(entry, *owner)) return true;
  auto fail = [&](std::string why) {
    if (message) *message = std::move(why);
    return false;
  };
  if (c.kind == kModConstraintRequiresFeature) {
    const ModFeature* target = find_feature(p, c.requires_feature);
    const std::string label = target && !target->name.empty() ? target->name : c.requires_feature;
    if (!target || !feature_is_on(entry, *target)) return fail("requires " + label + " to be enabled");
    if (c.requires_option.empty()) return true;
    if (option_value_in(p, entry, c.requires_feature, c.requires_option) == c.requires_value) return true;
    const ModOption* o = find_option(p, c.requires_feature, c.requires_option);
    const std::string option_label = o && !o->label.empty() ? o->label : c.requires_option;
    return fail("requires " + label + " " + option_label + " = " + c.requires_value);
  }
  if (c.kind == kModConstraintOrderedInteger) {
    if (c.options.size() < 2) return true;
    return check_ordered_integer(
        p, c, [&](const std::string& option) { return option_value_in(p, entry, c.feature, option); }, message);
  }
  return fail("unsupported constraint kind");
}

void set_state(ModSelection& entry, const std::string& feature, ModFeatureState state) {
  entry.features[feature].enabled = state;
}

}  // namespace

bool runtime_constraint_satisfied(const ModPackage& p, const ModSelection& entry, const ModConstraint& c,
                                  std::string* message) {
  return constraint_check(p, entry, c, message);
}

bool runtime_constraint_satisfied_quiet(const ModPackage& p, const ModSelection& entry, const ModConstraint& c) {
  return constraint_check(p, entry, c, nullptr);
}

bool check_package_constraints(const ModPackage& p, const ModSelection& entry, std::string& failing_feature,
                               std::string& message) {
  for (const ModConstraint& c : p.constraints) {
    std::string why;
    if (!runtime_constraint_satisfied(p, entry, c, &why)) {
      failing_feature = c.feature;
      message = std::move(why);
      return false;
    }
  }
  return true;
}

bool enable_required_features(const ModPackage& p, ModSelection& entry, const std::string& feature,
                              std::set<std::string>& visiting, std::string* error) {
  if (!visiting.insert(feature).second) return true;
  bool ok = true;
  for (const ModConstraint& c : p.constraints) {
    if (c.kind != kModConstraintRequiresFeature || c.feature != feature) continue;
    const ModFeature* target = find_feature(p, c.requires_feature);
    if (!target || target->legacy) {
      if (error) *error = feature + ": has an invalid feature requirement";
      ok = false;
      break;
    }
    set_state(entry, c.requires_feature, ModFeatureState::kOn);
    if (!c.requires_option.empty()) entry.features[c.requires_feature].values[c.requires_option] = c.requires_value;
    if (!enable_required_features(p, entry, c.requires_feature, visiting, error)) {
      ok = false;
      break;
    }
  }
  visiting.erase(feature);
  return ok;
}

void disable_unsatisfied_features(const ModPackage& p, ModSelection& entry) {
  for (bool changed = true; changed;) {
    changed = false;
    for (const ModConstraint& c : p.constraints) {
      if (c.kind != kModConstraintRequiresFeature) continue;
      const ModFeature* owner = find_feature(p, c.feature);
      if (!owner || owner->legacy || !feature_is_on(entry, *owner)) continue;
      if (runtime_constraint_satisfied_quiet(p, entry, c)) continue;
      set_state(entry, c.feature, ModFeatureState::kOff);
      changed = true;
    }
  }
}

void add_requirement_problem(std::vector<ModRequirementProblem>* problems, std::vector<std::string>* messages,
                             const std::string& owner_package, const ModRequirement& r, const std::string& reason) {
  ModRequirementProblem x;
  x.code = "requirement:" + r.package + "/" + r.requires_feature;
  x.message = owner_package + "/" + r.feature + " requires " + r.package + "/" + r.requires_feature + ", but " + reason;
  x.package = owner_package;
  x.feature = r.feature;
  x.required_package = r.package;
  x.required_feature = r.requires_feature;
  if (messages) messages->push_back(x.message);
  if (problems) problems->push_back(std::move(x));
}

ModEffectiveSelection validate_selection(const ModPackageManager& m, std::vector<ModFeatureActivation>* activations,
                                         std::vector<ModRequirementProblem>* problems,
                                         std::vector<std::string>* messages) {
  ModEffectiveSelection effective = m.selection;
  if (m.catalog.empty()) return effective;
  std::set<std::tuple<std::string, std::string, std::string, std::string>> handled;
  auto entry_of = [&](const std::string& id) -> const ModSelection& {
    const auto it = effective.find(id);
    return it == effective.end() ? kEmptyEntry : it->second;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& catalog_entry : m.catalog) {
      const std::string& id = catalog_entry.first;  // named, not bound: lambdas below capture it
      const ModPackage* owner = m.find_package_version(id, entry_of(id).version);
      if (!owner) continue;
      for (const ModRequirement& r : owner->requirements) {
        const ModSelection& owner_entry = entry_of(id);
        const ModFeature* owning = find_feature(*owner, r.feature);
        if (!owning || !feature_is_on(owner_entry, *owning)) continue;
        if (!option_conditions_hold(*owner, owner_entry, r.feature, r.conditions)) continue;
        if (!handled.emplace(id, r.feature, r.package, r.requires_feature).second) continue;
        auto report = [&](const std::string& reason) { add_requirement_problem(problems, messages, id, r, reason); };

        const auto cat = m.catalog.find(r.package);
        if (cat == m.catalog.end() || cat->second.empty()) {
          report("package " + r.package + " is not in this build's mod catalog");
          continue;
        }
        const ModSelection required_entry = entry_of(r.package);
        const ModPackage* required = m.find_package_version(r.package, required_entry.version);
        if (!required) {
          report("the selected version of " + r.package + " is not installed");
          continue;
        }
        if (!version_satisfies_range(required->version, r.version)) {
          report(r.package + " " + required->version + " does not satisfy " + r.version);
          continue;
        }
        const ModFeature* target = find_feature(*required, r.requires_feature);
        if (!target || target->legacy) {
          report(r.package + " " + required->version + " has no feature " + r.requires_feature);
          continue;
        }
        if (feature_is_on(required_entry, *target)) continue;
        ModSelection copy = required_entry;
        set_state(copy, r.requires_feature, ModFeatureState::kOn);
        std::set<std::string> visiting;
        std::string why;
        if (!enable_required_features(*required, copy, r.requires_feature, visiting, &why)) {
          report(why);
          continue;
        }
        effective[r.package] = std::move(copy);
        if (activations) activations->push_back({r.package, r.requires_feature, id, r.feature});
        changed = true;
      }
    }
  }
  return effective;
}

bool is_feature_implicitly_active(const ModPackageManager& m, const std::string& package, const std::string& feature) {
  if (m.is_feature_enabled(package, feature)) return false;
  std::vector<ModFeatureActivation> activations;
  validate_selection(m, &activations, nullptr, nullptr);
  for (const ModFeatureActivation& a : activations)
    if (a.package == package && a.feature == feature) return true;
  return false;
}

}  // namespace CorvaelV4
