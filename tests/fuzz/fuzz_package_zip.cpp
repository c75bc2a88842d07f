// Package archives: installing any archive never crashes, never writes outside the mods root and
// leaves no staging folder behind; an archive it accepts is published whole as
// installed/<id>/<version> and is in the catalog.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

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
  // Central-directory records named manifest.toml: with two, extraction would keep whichever
  // came last, so such an archive is refused.
  int manifests = 0;
  for (size_t at = 0; at + 46 <= size; ++at) {
    if (data[at] != 0x50 || data[at + 1] != 0x4B || data[at + 2] != 0x01 || data[at + 3] != 0x02) continue;
    const size_t n = data[at + 28] | data[at + 29] << 8;
    if (at + 46 + n <= size && std::string(reinterpret_cast<const char*>(data) + at + 46, n) == "manifest.toml")
      ++manifests;
  }
  if (manifests >= 2) check(!ok, "an archive with two manifests was installed");
  if (!ok) {
    check(!error.empty(), "a refusal without a message");
    check(error.find(".staging") == std::string::npos, "a refusal names the staging folder, gone by now");
    check(empty_dir(root / "installed") && m.catalog.empty(), "a refused archive left a package");
    return 0;
  }
  check(m.catalog.count(id) == 1 && m.catalog.at(id).count(version) == 1, "the catalog misses the package");
  check(CorvaelV4::is_installed_version_dir(root, id, version, m.catalog.at(id).at(version).directory),
        "the package folder is not installed/<id>/<version>");
  check(fs::is_regular_file(root / "installed" / id / version / "manifest.toml"), "the manifest is not published");
  // Removing the only version takes the package's folder with it.
  if (m.remove_package_version(id, version, &error))
    check(!fs::exists(root / "installed" / id), "removing the last version left installed/<id>");
  return 0;
}
