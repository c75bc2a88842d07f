// Debug commands over the GPU front end's traces.
#include <cstring>
#include <filesystem>
#include <string>

#include "debug/debug_internal.h"
#include "debug/request.h"
#include "debug/server.h"
#include "gpu/gpu_introspect.h"

// "ws_census": switches the primitive trace ("action" on|off) or writes the frames start..end of
// it as CSV. The file goes into the debug output folder: "out" must be a plain file name there;
// anything else (a path, "..") is refused with a reply naming it, and nothing is written.
DEBUG_HANDLER(ws_census) {
  char action[16] = {};
  if (arg_str(line, "action", action, sizeof action) && (!std::strcmp(action, "on") || !std::strcmp(action, "off"))) {
    const int on = action[1] == 'n';
    gpu_set_prim_trace(on);
    reply_printf("{\"id\":%d,\"ok\":true,\"on\":%d,\"seq\":%llu}", id, on,
                 (unsigned long long)gpu_prim_trace_count());
    return;
  }
  const int32_t start = arg_int(line, "start", -1), end = arg_int(line, "end", -1);
  if (start < 0 || end < 0) return reply_error(id, "missing start/end (or action on|off)");
  char out[256];
  if (!arg_str(line, "out", out, sizeof out)) std::strcpy(out, "psx_census.csv");
  char named[600];
  json_escape_into(named, sizeof named, out);
  if (!debug_plain_file_name(out)) {
    reply_printf("{\"id\":%d,\"ok\":false,\"error\":\"census dump: refused path \\\"%s\\\": %s\"}", id, named,
                 kDebugBadPathError);
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(debug_output_dir(), ec);
  const std::string path = std::string(debug_output_dir()) + "/" + out;
  const long rows = gpu_write_prim_trace_csv(uint32_t(start), uint32_t(end), path.c_str());
  if (rows < 0) return reply_error(id, "census dump: cannot open file");
  char shown[1400];
  json_escape_into(shown, sizeof shown, path.c_str());
  reply_printf("{\"id\":%d,\"ok\":true,\"rows\":%ld,\"path\":\"%s\",\"seq\":%llu}", id, rows, shown,
               (unsigned long long)gpu_prim_trace_count());
}
