// Package archives: installing any archive never crashes, never writes outside the mods root and
// leaves no staging folder behind; an archive it accepts is published whole as
// installed/<id>/<version> and is in the catalog.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "fuzz_support.h"
#include "mods/package_archive.h"

namespace {

namespace fs = std::filesystem;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "package archive install broke a rule: %s\n", what);
  std::abort();
}

bool empty_dir(const fs::path& p) {
  std::error_code ec;
  return !fs::exists(p, ec) || fs::is_empty(p, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Scratch& s = fuzz::scratch();
  s.clear();
  const fs::path root = fs::path(s.dir()) / "mods" / "root";
  fs::create_directories(root);
  const std::string archive = s.write("in.zip", data, size);

  CorvaelV4::ModPackageManager m(root);
  std::string id, version, error;
  const bool ok = CorvaelV4::install_package_archive(m, archive, &id, &version, &error);
  check(empty_dir(root / ".staging"), "a staging folder is left");
  uint64_t outside = 0;
  for (const auto& e : fs::directory_iterator(s.dir())) outside += e.path().filename() != "in.zip" && e.path().filename() != "mods";
  for (const auto& e : fs::directory_iterator(root.parent_path())) outside += e.path().filename() != "root";
  check(outside == 0, "something was written outside the mods root");
  if (!ok) {
    check(!error.empty(), "a refusal without a message");
    check(empty_dir(root / "installed") && m.catalog.empty(), "a refused archive left a package");
    return 0;
  }
  check(m.catalog.count(id) == 1 && m.catalog.at(id).count(version) == 1, "the catalog misses the package");
  check(CorvaelV4::is_installed_version_dir(root, id, version, m.catalog.at(id).at(version).directory),
        "the package folder is not installed/<id>/<version>");
  check(fs::is_regular_file(root / "installed" / id / version / "manifest.toml"), "the manifest is not published");
  return 0;
}
