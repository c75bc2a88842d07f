// What the code generator's children hand back: their output lines (progress objects and plain
// text, read line by line as the job reads them), and the project files the setup reads (the
// game configuration's disc set, game.toml's overlay-cache line, the toolchain version text).
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "launcher/launcher_child.h"
#include "launcher/launcher_codegen.h"
#include "launcher/launcher_selfcheck.h"
#include "launcher/launcher_toolchain.h"

namespace {

void sink(void* user, const char* text, float) {
  if (text) *static_cast<size_t*>(user) += std::strlen(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string last_line, last_error;
  size_t seen = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    codegen_handle_progress_line(line.c_str(), sink, &seen, &last_line, &last_error);
    start = end + 1;
  }
  char value[480];
  progress_string(text.c_str(), "message", value, 479);
  progress_number(text.c_str(), "pct");
  toolchain_version_passes(text.c_str(), "1.0.14");
  toolchain_version_passes("1.0.14", text.c_str());

  fuzz::Scratch& s = fuzz::scratch();
  const std::string path = s.write("game.toml", data, size);
  selfcheck_overlay_cache_configured(path.c_str());
  CodegenHostState& st = codegen_state();
  std::memset(&st, 0, sizeof st);
  std::snprintf(st.project_root, sizeof st.project_root, "%s", "/nonexistent-root");
  std::snprintf(st.config_path, sizeof st.config_path, "%s", path.c_str());
  codegen_read_disc_set();
  selfcheck_json_string(text.c_str());
  return 0;
}
