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

uint32_t rd16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t rd32(const uint8_t* p) { return rd16(p) | rd16(p + 2) << 16; }

int manifests_in_directory(const uint8_t* data, size_t size) {
  if (size < 22) return 0;
  const size_t lowest = size > 65557 ? size - 65557 : 0;
  size_t end = size - 22 + 1;
  do {
    --end;
  } while (end > lowest && rd32(data + end) != 0x06054B50);
  if (rd32(data + end) != 0x06054B50) return 0;
  const uint32_t count = rd16(data + end + 10), dir_size = rd32(data + end + 12), offset = rd32(data + end + 16);
  if (uint64_t(offset) + dir_size > size) return 0;
  int manifests = 0;
  size_t at = offset;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 46 > size || rd32(data + at) != 0x02014B50) break;
    const size_t n = rd16(data + at + 28), extra = rd16(data + at + 30), comment = rd16(data + at + 32);
    if (at + 46 + n + extra + comment > size) break;
    std::string name(reinterpret_cast<const char*>(data) + at + 46, n);
    for (char& c : name)
      if (c == '\\') c = '/';
    manifests += name == "manifest.toml";
    at += 46 + n + extra + comment;
  }
  return manifests;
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
  // Central-directory records named manifest.toml, found the way the installer reads the
  // directory (the end record nearest the end, then exactly its entry count of headers from its
  // offset): with two, extraction would keep whichever came last, so such an archive is refused.
  // Stray copies of a directory elsewhere in the file are not the directory.
  const int manifests = manifests_in_directory(data, size);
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
