// Debug server request lines: the argument, window and range readers on the raw line, the
// start-up environment readers on it, and the whole line through the dispatcher (every command
// runs, writing only into a scratch output folder). A reply or none, never a crash or a hang.
#include <cstdint>
#include <cstring>
#include <string>

#include "debug/debug_internal.h"
#include "debug/request.h"
#include "debug/server.h"
#include "debug/startup_env.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::Scratch s;
  static bool started = [] {
    debug_set_output_dir(s.path("out").c_str());
    return true;
  }();
  (void)started;
  // The socket thread hands over at most 8,191 characters, cut at the first NUL or line feed.
  std::string line(reinterpret_cast<const char*>(data), size < kDebugRequestMax ? size : kDebugRequestMax);
  line = line.substr(0, line.find('\0'));
  line = line.substr(0, line.find('\n'));

  char text[512];
  for (const char* key : {"cmd", "id", "path", "count", "seq_lo", "op", "addr", "lo", ""}) {
    arg_int(line.c_str(), key, -1);
    if (arg_str(line.c_str(), key, text, sizeof text)) {
      char esc[64];
      json_escape_into(esc, sizeof esc, text);
      uint32_t pairs[4][2];
      parse_address_ranges(text, pairs, 4);
      debug_plain_file_name(text);
    }
    arg_str(line.c_str(), key, text, 1);
    uint32_t addr;
    arg_hex(line.c_str(), key, 40, &addr);
  }
  uint64_t lo, hi;
  uint32_t alo, ahi;
  int count;
  parse_ring_window_args(line.c_str(), 12345, &lo, &hi, &alo, &ahi, &count);

  // The start-up switches read the same kind of text; every one of them gets the line.
  static std::string s_env_text;
  s_env_text = line;
  debug_start_env_source([](const char*) { return s_env_text.c_str(); });
  debug_read_start_env();
  debug_rings_start();
  debug_start_env_source(nullptr);

  // "quit" ends the process by design; every other line goes through the dispatcher.
  if (line.find("quit") == std::string::npos) debug_dispatch_line(line.c_str());
  return 0;
}
