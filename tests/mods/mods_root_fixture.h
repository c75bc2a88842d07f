#pragma once
// A temporary mods root with package versions written as real manifest files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mods/package.h"
#include "support/test_support.h"

namespace mods_test {

// The keys every manifest needs, at format version 9 (feature resources, requirements, sources).
// `top` holds further package-level keys.
inline std::string manifest(const std::string& id, const std::string& version, const std::string& body,
                            int format_version = 9, const std::string& top = "") {
  return "format_version = " + std::to_string(format_version) + "\nid = \"" + id + "\"\nversion = \"" + version +
         "\"\nname = \"" + id + "\"\n" + top + "[[target]]\ngame_id = \"tollivant\"\n" + body;
}
inline std::string feature(const std::string& id, const std::string& extra = "") {
  return "[[feature]]\nid = \"" + id + "\"\nname = \"" + id + " name\"\n" + extra;
}

class ModsRoot {
 public:
  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path path(const std::string& rel) const { return root() / rel; }
  // Writes <where>/<id>/<folder>/manifest.toml ("bundled", "installed" or "packages").
  std::filesystem::path put_package(const std::string& where, const std::string& id, const std::string& folder,
                                    const std::string& text) const {
    const std::filesystem::path dir = root() / where / id / folder;
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(corvael_test::write_file((dir / "manifest.toml").string(), text));
    return dir;
  }
  std::filesystem::path put(const std::string& where, const std::string& id, const std::string& version,
                            const std::string& body, const std::string& top = "") const {
    return put_package(where, id, version, manifest(id, version, body, 9, top));
  }
  void write(const std::string& rel, const std::string& bytes) const {
    std::filesystem::create_directories(path(rel).parent_path());
    ASSERT_TRUE(corvael_test::write_file(path(rel).string(), bytes));
  }
  // A manager on this root with its catalog loaded.
  CorvaelV4::ModPackageManager load() const {
    CorvaelV4::ModPackageManager m(root());
    std::string error;
    EXPECT_TRUE(m.reload_catalog(&error)) << error;
    for (const std::string& p : m.catalog_problems) ADD_FAILURE() << "catalog problem: " << p;
    return m;
  }

 private:
  corvael_test::TempDir dir_;
};

}  // namespace mods_test
