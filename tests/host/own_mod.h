// A mod of the player's own, installed and switched on in a launcher window's data folder: the
// mod author's guide's example (docs/examples/demo-colours), which recolours the demo's cube, so
// a guest that kept it on in a vanilla match would draw another picture than the host.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "mods/package.h"
#include "mods/package_archive.h"
#include "support/test_support.h"
#include "tests/mods/zip_builder.h"

namespace own_mod {

// Installs the example into `data_dir`/mods and switches its feature on: state.toml's text, or
// empty when it could not be made.
inline std::string select_demo_colours(const std::string& data_dir) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(data_dir) / "mods";
  const fs::path folder = fs::path(corvael_test::source_dir()) / "docs/examples/demo-colours";
  mods_test::ZipBuilder zip;
  for (const fs::directory_entry& e : fs::directory_iterator(folder))
    zip.add(e.path().filename().string(), corvael_test::read_text(e.path().string()));
  const std::string archive = (fs::path(data_dir) / "demo-colours.psxmod").string();
  std::string error, id, version;
  if (!corvael_test::write_file(archive, zip.build())) return "";
  CorvaelV4::ModPackageManager m(root);
  if (!m.reload_catalog(&error) || !CorvaelV4::install_package_archive(m, archive, &id, &version, &error)) {
    ADD_FAILURE() << error;
    return "";
  }
  CorvaelV4::ModPackageManager chosen(root);
  if (!chosen.reload_catalog(&error) || !chosen.set_feature_enabled("demo-colours", "colours", true, &error) ||
      !chosen.write_mod_state(&error)) {
    ADD_FAILURE() << error;
    return "";
  }
  return corvael_test::read_text((root / "state.toml").string());
}

}  // namespace own_mod
