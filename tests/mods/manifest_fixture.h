#pragma once
// Manifests written into a temporary package folder and read back through the real reader.
#include <gtest/gtest.h>

#include <string>

#include "mods/package.h"
#include "support/test_support.h"

namespace mods_test {

// The four required package keys at a format version.
inline std::string head(int format_version, const std::string& id = "demo") {
  return "format_version = " + std::to_string(format_version) + "\nid = \"" + id +
         "\"\nversion = \"1.0.0\"\nname = \"Demo\"\n";
}
inline const char* kTarget = "[[target]]\ngame_id = \"tollivant\"\n";
// A feature-style package with the features "f" and "g".
inline std::string featured(int format_version, const std::string& body) {
  return head(format_version) + kTarget +
         "[[feature]]\nid = \"f\"\nname = \"F\"\n[[feature]]\nid = \"g\"\nname = \"G\"\n" + body;
}
inline std::string legacy(int format_version, const std::string& body) { return head(format_version) + kTarget + body; }

// An integer option of feature f (min..max, step, default).
inline std::string int_option(const std::string& id, int64_t min, int64_t max, int64_t def, int64_t step = 1,
                              const std::string& feature = "f") {
  return "[[option]]\nfeature = \"" + feature + "\"\nid = \"" + id + "\"\nlabel = \"" + id +
         " label\"\ntype = \"integer\"\nmin = " + std::to_string(min) + "\nmax = " + std::to_string(max) +
         "\nstep = " + std::to_string(step) + "\ndefault = " + std::to_string(def) + "\n";
}

struct Read {
  bool ok = false;
  std::string error;  // without the "path: " prefix when it had one
  bool prefixed = false;
  CorvaelV4::ModPackage pkg;
};

class ManifestDir {
 public:
  std::string path() const { return dir_.file("manifest.toml"); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  void put(const std::string& name, const std::string& bytes) const {
    ASSERT_TRUE(corvael_test::write_file(dir_.file(name), bytes));
  }
  Read read(const std::string& text) const {
    EXPECT_TRUE(corvael_test::write_file(path(), text));
    Read r;
    r.ok = CorvaelV4::ModPackageManager::read_manifest(path(), r.pkg, &r.error);
    const std::string prefix = path() + ": ";
    r.prefixed = r.error.compare(0, prefix.size(), prefix) == 0;
    if (r.prefixed) r.error.erase(0, prefix.size());
    return r;
  }

 private:
  corvael_test::TempDir dir_;
};

// A table row: the manifest and the reader's own message, "" for acceptance, or "*" for an error
// of the TOML library (only the path prefix is checked).
struct Case {
  const char* name;
  std::string text;
  std::string error;
};

inline void run_cases(const ManifestDir& dir, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Read r = dir.read(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << c.name << ": " << r.error;
      continue;
    }
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_TRUE(r.prefixed) << c.name << ": " << r.error;
    if (c.error != "*") {
      EXPECT_EQ(r.error, c.error) << c.name;
    }
  }
}

}  // namespace mods_test
