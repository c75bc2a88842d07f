// Text translation command: the translation layer's report (statistics, reload, VRAM patches,
// glyph labels, strings still to translate) as the value of "xlate".
#include <cstring>
#include <memory>
#include <new>

#include "debug/debug_internal.h"
#include "debug/json_fields.h"
#include "debug/request.h"
#include "debug/server.h"
#include "modrt/xlate.h"

DEBUG_HANDLER(xlate) {
  char sub[32];
  if (!arg_str(line, "sub", sub, sizeof sub)) std::strcpy(sub, "stats");
  // The report is cut at the buffer's end when it does not fit.
  constexpr int kSize = 1 << 20;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kSize]);
  if (!buffer) return reply_error(id, "oom");
  int n = xlate_debug_command(sub, buffer.get(), kSize);
  if (n < 0) n = 0;
  if (n >= kSize) n = kSize - 1;
  buffer[size_t(n)] = 0;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).json("xlate", buffer.get()).raw("}"));
}
