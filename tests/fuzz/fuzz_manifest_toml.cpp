// manifest.toml: the reader never crashes and reports every refusal after the file's path; a
// manifest it accepts keeps the promises the rest of the package system leans on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"
#include "mods/package.h"

namespace {

// The files the crafted seeds point at: an overlay payload and a derived disc's patch asset.
const char kPayload[] = "corvael overlay payload\n";

// Aborting makes libFuzzer stop and keep the input that broke the rule, while a plain return would
// let the run go on.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "accepted manifest breaks a rule: %s\n", what);
  std::abort();
}

// Runs only on a package that read_manifest accepted, so a failure here means the reader let a bad
// value through, not that the input was malformed.
void check_package(const CorvaelV4::ModPackage& p) {
  using namespace CorvaelV4;
  check(p.format_version >= 1 && p.format_version <= 10, "format_version");
  check(is_valid_package_id(p.id) && parse_version(p.version).valid && !p.name.empty(), "package keys");
  check(!p.targets.empty() && !p.features.empty(), "targets and features");
  for (const ModOption& o : p.options) check(option_accepts_value(o, o.default_value), "option default");
  for (const ModPatch& x : p.patches) {
    check(!x.expected.empty() && x.offset >= 0, "patch guard");
    const int64_t end = x.offset + static_cast<int64_t>(x.expected.size());
    if (x.target == kModTargetMainExe) {
      // Dropping the top three bits turns a guest address into a physical one: 0x80010000 and
      // 0xA0010000 both give 0x10000. The next check limits those bits to 0, 4 or 5 and holds the
      // whole guard, not just its start, within 8 MiB: four bytes at 0x807FFFFC end exactly on the
      // limit and pass, five fail.
      const int64_t phys = x.offset & 0x1FFFFFFF;
      check(end <= (int64_t(1) << 32) && (x.offset >> 29 == 0 || x.offset >> 29 == 4 || x.offset >> 29 == 5) &&
                phys + static_cast<int64_t>(x.expected.size()) <= (8 << 20),
            "main_exe patch inside guest RAM");
    }
    for (const ModPatchField& f : x.fields)
      check(f.offset >= 0 && f.offset < static_cast<int64_t>(x.expected.size()), "field inside its guard");
  }
  for (const ModOverlay& o : p.overlays) check(o.length > 0 && is_sha256_hex(o.sha256), "overlay identity");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Scratch& s = fuzz::scratch();
  // A static initializer runs once per process, so both files are written before the first
  // manifest is read and then reused. That holds because this target does not clear the scratch
  // folder between inputs.
  static const bool assets = [&] {
    s.write("payload.bin", reinterpret_cast<const uint8_t*>(kPayload), sizeof kPayload - 1);
    s.write("patch.vcdiff", reinterpret_cast<const uint8_t*>("VCD"), 3);
    return true;
  }();
  (void)assets;
  const std::string path = s.write("manifest.toml", data, size);
  CorvaelV4::ModPackage p;
  std::string error;
  // The two extra characters are the colon and space after the path. An error shorter than that
  // prefix, even an empty one, compares unequal and aborts too.
  if (CorvaelV4::ModPackageManager::read_manifest(path, p, &error)) {
    check_package(p);
  } else if (error.compare(0, path.size() + 2, path + ": ") != 0) {
    std::fprintf(stderr, "refusal without the manifest path: %s\n", error.c_str());
    std::abort();
  }
  return 0;
}
