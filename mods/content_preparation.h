#pragma once
// Package content preparation: packages that declare a media preparer get the files their
// features need built from the user's own inputs (a disc, a donor file) before the selection is
// resolved; the produced files become the chosen paths of the package's verified resources.
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "mods/package.h"

namespace CorvaelV4 {

// Fraction (-1 for a step without one) and text; false cancels.
using PrepareProgressFn = std::function<bool(float, const std::string&)>;

struct MediaPrepareRequest {
  const ModPackage* package = nullptr;
  std::string feature_id;
  std::filesystem::path disc_path;
  std::filesystem::path cache_dir;  // may not exist yet
  std::filesystem::path mods_parent_dir;
  std::map<std::string, std::filesystem::path> inputs;  // resource id -> path (may be empty)
  PrepareProgressFn progress;
};

struct MediaPrepareResult {
  std::map<std::string, std::string> outputs;  // resource id -> produced file
  std::string error;
};

// Runs the preparer of every enabled feature of every targeting package that declares one. The
// manager's selection takes the produced paths only when every step succeeded.
bool prepare_package_content(ModPackageManager& manager, const std::string& game_id,
                             const std::filesystem::path& disc_path, const std::filesystem::path& cache_dir,
                             std::string* error, const PrepareProgressFn& progress);

}  // namespace CorvaelV4
