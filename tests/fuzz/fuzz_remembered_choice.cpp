// The remembered-choice files ("rom.cfg", "disc.cfg", "bios.cfg"): read at launcher start-up.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "launcher/launcher_content.h"

// Writes the input to a scratch file and passes it through both path readers; no result is
// checked, so a crash is what fails the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Scratch& s = fuzz::scratch();
  const std::string path = s.write("rom.cfg", data, size);
  PathLineFile file;
  // Must come before the name is copied in, or it would wipe it.
  std::memset(&file, 0, sizeof file);
  copy_text_bounded(file.name, sizeof file.name, path.c_str());
  read_path_line_file(&file);
  char out[1024];
  read_remembered_path(path.c_str(), out);
  return 0;
}
