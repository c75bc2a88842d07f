#pragma once
// Checking a selection against the packages' rules: the constraints between the features of one
// package, and the requirements through which a feature switches on features of other packages
// (the effective selection, computed afresh and never stored).
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mods/package.h"

namespace CorvaelV4 {

// A feature that another package's requirement switched on.
struct ModFeatureActivation {
  std::string package;
  std::string feature;
  std::string required_by_package;
  std::string required_by_feature;
};

struct ModRequirementProblem {
  std::string message;
  std::string code;  // "requirement:<package>/<feature>"
  std::string package;
  std::string feature;
  std::string required_package;
  std::string required_feature;
};

using ModEffectiveSelection = std::map<std::string, ModSelection>;

bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& entry, const ModConstraint& constraint,
                                  std::string* message);
bool runtime_constraint_satisfied_quiet(const ModPackage& package, const ModSelection& entry,
                                        const ModConstraint& constraint);
// The first failing constraint in manifest order gives its feature and its reason.
bool check_package_constraints(const ModPackage& package, const ModSelection& entry, std::string& failing_feature,
                               std::string& message);
// Switches on, in `entry`, every feature that `feature`'s requires_feature constraints name,
// and on down from them. `visiting` holds the features on the current path (ends cycles).
bool enable_required_features(const ModPackage& package, ModSelection& entry, const std::string& feature,
                              std::set<std::string>& visiting, std::string* error);
// Switches off, until nothing changes, every feature whose requires_feature constraint fails.
void disable_unsatisfied_features(const ModPackage& package, ModSelection& entry);

ModEffectiveSelection validate_selection(const ModPackageManager& manager,
                                         std::vector<ModFeatureActivation>* activations,
                                         std::vector<ModRequirementProblem>* problems,
                                         std::vector<std::string>* messages);
void add_requirement_problem(std::vector<ModRequirementProblem>* problems, std::vector<std::string>* messages,
                             const std::string& owner_package, const ModRequirement& requirement,
                             const std::string& reason);
// Whether the feature is off by itself but switched on by another package's requirement.
bool is_feature_implicitly_active(const ModPackageManager& manager, const std::string& package,
                                  const std::string& feature);

}  // namespace CorvaelV4
