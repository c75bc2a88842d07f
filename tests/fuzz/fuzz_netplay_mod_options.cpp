// The netplay mod-plan option text a peer sends: the parser never crashes, takes the text whole
// or not at all, and every value it keeps is one the option accepts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mods/package.h"
#include "setup/content_check.h"

namespace {

using namespace CorvaelV4;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "netplay option text broke a rule: %s\n", what);
  std::abort();
}

// Builds a catalog holding one package with a choice, an integer from 0 to 9, and an option left
// at the default type. Nothing is selected, and the ids must match those the entry point passes to
// the parser.
ModPackageManager make_manager() {
  ModPackage p;
  p.id = "p";
  p.version = "1.0.0";
  ModFeature speed;
  speed.id = "speed";
  speed.default_enabled = true;
  p.features = {speed};
  ModOption mode;
  mode.feature = "speed";
  mode.id = "mode";
  mode.type = kModOptionChoice;
  mode.default_value = "slow";
  mode.choices = {{"slow", "S"}, {"fast", "F"}};
  ModOption level;
  level.feature = "speed";
  level.id = "level";
  level.type = kModOptionInteger;
  level.min = 0;
  level.max = 9;
  level.default_value = "1";
  ModOption on;
  on.feature = "speed";
  on.id = "on";
  on.default_value = "false";
  p.options = {mode, level, on};
  ModPackageManager m;
  m.catalog["p"]["1.0.0"] = p;
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ModPackageManager base = make_manager();
  // Each input works on its own copy, so selections cannot carry over and base stays untouched as
  // the reference for the refusal check.
  ModPackageManager m = base;
  const std::string text(reinterpret_cast<const char*>(data), size);  // a NUL ends the text early
  std::string error;
  const bool ok = parse_netplay_mod_options(m, "p", "speed", text.c_str(), &error);
  if (!ok) {
    check(!error.empty(), "a refusal without a message");
    // Comparing the whole selection catches a parser that stores early items and then refuses a
    // later one.
    check(m.selection == base.selection, "a refused text changed the selection");
    return 0;
  }
  // at() throws if the package has gone from the catalog, where operator[] would quietly insert an
  // empty one.
  const ModPackage& p = m.catalog.at("p").at("1.0.0");
  for (const auto& [id, entry] : m.selection)
    for (const auto& [feature, fs] : entry.features)
      for (const auto& [option, value] : fs.values) {
        // A value stored under an unknown feature or option gives null here, and the check fails
        // before the pointer is dereferenced.
        const ModOption* o = find_option(p, feature, option);
        check(o && option_accepts_value(*o, value), "a kept value the option refuses");
      }
  return 0;
}
