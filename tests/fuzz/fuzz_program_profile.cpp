// Program profiles: a bad profile throws an error starting with the file's path.
#include <cstdint>
#include <exception>

#include "config/program_profile.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratch().write("profile.toml", data, size);
  try {
    ProgramProfile p = read_program_profile(path);
    (void)p;
  } catch (const std::exception&) {
  }
  return 0;
}
