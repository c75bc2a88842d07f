// settings.toml: the reader never throws; a file it accepts is written back by the program
// (launcher, menu, disc insert), and what the writer produces must read back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "config/user_settings.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Scratch& s = fuzz::scratch();
  const std::string path = s.write("settings.toml", data, size);
  UserSettings u = read_user_settings(path);
  if (u.parse_failed) return 0;
  const std::string again = s.path("written.toml");
  if (!write_user_settings(again, u)) return 0;
  UserSettings back = read_user_settings(again);
  if (back.parse_failed) {
    std::fprintf(stderr, "settings written from an accepted file do not read back\n");
    std::abort();
  }
  return 0;
}
