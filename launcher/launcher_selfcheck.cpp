// The setup self-check.
#include "launcher/launcher_selfcheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/bios_setup.h"
#include "launcher/launcher_toolchain.h"

// A null text gives the empty literal, two quotes. Bytes from 0x80 up are copied unchanged, so
// UTF-8 text stays UTF-8.
std::string selfcheck_json_string(const char* text) {
  std::string out = "\"";
  for (const char* p = text ? text : ""; *p; ++p) {
    // Unsigned, because where char is signed a byte such as 0xC3 would be negative and pass the
    // control-character test below.
    const unsigned char c = (unsigned char)*p;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c < 0x20 || c == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += (char)c;
    }
  }
  return out + "\"";
}

bool selfcheck_overlay_cache_configured(const char* game_toml) {
  FILE* f = game_toml ? std::fopen(game_toml, "r") : nullptr;
  if (!f) return false;
  bool result = false;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    // Only the start of the key is compared here; the test for "=" below rejects longer keys such
    // as overlay_cache_dir.
    if (std::strncmp(p, "overlay_cache", 13) != 0) continue;
    p += 13;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '=') continue;
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    // No break: when the key is set more than once, the last assignment decides.
    result = std::strncmp(p, "true", 4) == 0;
  }
  std::fclose(f);
  return result;
}

std::string setup_selfcheck_report(const CodegenProductDescriptor* descriptor, int* exit_status) {
  const CodegenProductDescriptor* d = descriptor ? descriptor : &kCorvaelCodegenDescriptor;
  CodegenHostState& st = codegen_state();
  // Wipes the shared state, including any earlier probe results, so this must not run while
  // something else is using it. The descriptor and then the project root are set next, as the
  // probes below read them.
  std::memset(&st, 0, sizeof st);
  if (!codegen_set_descriptor(d)) {
    if (exit_status) *exit_status = 1;
    return "{\"error\": \"no codegen host config linked\"}\n";
  }
  if (!codegen_find_project_root()) {
    if (exit_status) *exit_status = 1;
    return "{\"error\": \"project root not found\"}\n";
  }
  const bool missing = codegen_sources_missing(nullptr) != 0;
  const bool game = codegen_game_dispatch_present();
  const bool bios = codegen_bios_backends_present();
  char toml[1100];
  // A path that does not fit the buffer counts as "not configured", not as an error.
  const bool overlay = path_join(toml, sizeof toml, st.project_root, "game.toml") &&
                       selfcheck_overlay_cache_configured(toml);
  const bool ready = toolchain_ready() != 0;
  char crc[16];
  std::snprintf(crc, sizeof crc, "0x%08X", kReferenceBiosCrc);
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::string out = "{\n";
  // The value goes in raw: texts must come through selfcheck_json_string, while b() gives bare
  // true or false. The final entry passes last, because JSON allows no trailing comma.
  auto add = [&](const char* key, const std::string& value, bool last = false) {
    out += "  \"" + std::string(key) + "\": " + value + (last ? "\n" : ",\n");
  };
  add("display_name", selfcheck_json_string(st.title[0] ? st.title : "Game"));
  add("project_root", selfcheck_json_string(st.project_root));
  add("expected_bios_stem", selfcheck_json_string("SCPH1001"));
  add("expected_bios_id", selfcheck_json_string("SCPH-1001"));
  add("expected_bios_crc32", selfcheck_json_string(crc));
  add("game_dispatch", selfcheck_json_string(codegen_game_dispatch_relpath()));
  add("game_dispatch_present", b(game));
  add("bios_backends_present", b(bios));
  add("sources_missing", b(missing));
  add("overlay_cache_configured", b(overlay));
  add("toolchain_ready", b(ready));
  add("toolchain_note", selfcheck_json_string(st.toolchain_status_text), true);
  out += "}\n";
  // Only missing sources change the status; with sources present and no usable toolchain it is
  // still 0, and the script has to read toolchain_ready.
  if (exit_status) *exit_status = missing ? 2 : 0;
  return out;
}

void print_setup_selfcheck(int argc, char** argv) {
  bool asked = false;
  for (int i = 1; i < argc && argv && argv[i]; ++i) asked = asked || std::strcmp(argv[i], "--setup-selfcheck") == 0;
  if (!asked) return;
  int status = 1;
  const std::string report = setup_selfcheck_report(nullptr, &status);
  std::fputs(report.c_str(), stdout);
  std::fflush(stdout);
  std::exit(status);
}
