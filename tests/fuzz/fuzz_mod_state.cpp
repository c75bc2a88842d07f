// state.toml: the reader never crashes, names the file in every refusal and sets a refused file
// aside; a file it accepts writes back and reads again to the same selection.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "fuzz_support.h"
#include "mods/package.h"

namespace {

void check(bool ok, const char* what, const std::string& detail = "") {
  if (ok) return;
  std::fprintf(stderr, "state file: %s %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Scratch& s = fuzz::scratch();
  s.clear();
  const std::string path = s.write("state.toml", data, size);
  CorvaelV4::ModPackageManager m(s.dir());
  std::string error;
  if (!m.read_mod_state(&error)) {
    check(error.compare(0, path.size() + 2, path + ": ") == 0, "refusal without the file's path:", error);
    check(m.selection.empty() && m.source_bindings.empty(), "refused file applied in part");
    check(!std::filesystem::exists(path) && std::filesystem::exists(s.path("state.toml.bad")),
          "refused file not set aside");
    return 0;
  }
  check(m.write_mod_state(&error), "accepted selection does not save:", error);
  CorvaelV4::ModPackageManager back(s.dir());
  check(back.read_mod_state(&error), "saved selection does not read back:", error);
  // The writer gives every feature an explicit state and drops nothing else.
  for (auto& [id, sel] : m.selection)
    for (auto& [fid, f] : sel.features) check(f.enabled != CorvaelV4::ModFeatureState::kUnset, "unset feature read");
  check(back.selection == m.selection, "selection changed by a save");
  check(back.source_bindings == m.source_bindings, "source bindings changed by a save");
  return 0;
}
