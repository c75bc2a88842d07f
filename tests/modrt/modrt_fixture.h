#pragma once
// A mods directory with real package files (manifest folders or ZIP archives installed through
// the package manager), a selection written to its state.toml, the boot-time load and a commit
// through content preparation, as the program does them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mods/package.h"
#include "mods/package_archive.h"
#include "mods/zip_builder.h"
#include "modrt/boot_selection.h"
#include "modrt/mod_runtime.h"
#include "setup/content_check.h"
#include "support/test_support.h"

namespace modrt_test {

// A manifest of format 9 targeting every game ("*"), with one feature per id in `features`.
inline std::string manifest(const std::string& id, const std::string& version, const std::string& body,
                            const std::string& target = "*") {
  return "format_version = 9\nid = \"" + id + "\"\nversion = \"" + version + "\"\nname = \"" + id +
         "\"\n[[target]]\ngame_id = \"" + target + "\"\n" + body;
}
inline std::string feature(const std::string& id) { return "[[feature]]\nid = \"" + id + "\"\nname = \"" + id + "\"\n"; }
inline std::string plugin(const std::string& feature, const std::string& id, const std::string& netplay = "") {
  return "[[plugin]]\nfeature = \"" + feature + "\"\nid = \"" + id + "\"\n" +
         (netplay.empty() ? "" : "netplay = \"" + netplay + "\"\n");
}

class ModsDir {
 public:
  std::filesystem::path root() const { return std::filesystem::path(dir_.path()) / "mods"; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // Builds a ZIP with manifest.toml (and further files) at its top and installs it.
  void install_zip(const std::string& manifest_text, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    mods_test::ZipBuilder zip;
    zip.add("manifest.toml", manifest_text);
    for (const auto& [name, data] : extra) zip.add(name, data);
    const std::string archive = file("package-" + std::to_string(++zips_) + ".zip");
    ASSERT_TRUE(corvael_test::write_file(archive, zip.build()));
    CorvaelV4::ModPackageManager m(root());
    std::string error, id, version;
    ASSERT_TRUE(m.reload_catalog(&error)) << error;
    ASSERT_TRUE(CorvaelV4::install_package_archive(m, archive, &id, &version, &error)) << error;
  }
  // Switches features on (package id, feature id) and writes state.toml.
  void select(const std::vector<std::pair<std::string, std::string>>& features,
              const std::vector<std::vector<std::string>>& options = {}) {
    CorvaelV4::ModPackageManager m(root());
    std::string error;
    ASSERT_TRUE(m.reload_catalog(&error)) << error;
    for (const auto& [package, feat] : features) ASSERT_TRUE(m.set_feature_enabled(package, feat, true, &error)) << error;
    for (const std::vector<std::string>& o : options)
      ASSERT_TRUE(m.set_feature_option(o[0], o[1], o[2], o[3], &error)) << error;
    ASSERT_TRUE(m.write_mod_state(&error)) << error;
  }
  // The boot-time load and a commit through content preparation with no disc.
  void boot_and_commit(const std::string& game_id = "tollivant", uint32_t trigger = 0x80010000) {
    std::string error;
    ASSERT_TRUE(load_mod_selection_at_boot(root(), game_id, trigger, "", &error)) << error;
    ASSERT_TRUE(check_selected_content("", &error, true)) << error;
    ASSERT_TRUE(mod_runtime_state().active_plan.ok);
  }

 private:
  corvael_test::TempDir dir_;
  int zips_ = 0;
};

}  // namespace modrt_test
