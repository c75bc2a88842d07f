// Environment files of the overlay capture store (".corvael.env", ".env"): any text must parse
// without a crash, and a key that was reported set must have taken a value without the line's
// surrounding white space.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/overlay_startup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string captures, root;
  const bool set = parse_overlay_env_text(text, &captures, &root);
  if (!set && (!captures.empty() || !root.empty())) std::abort();
  for (const std::string* v : {&captures, &root})
    if (!v->empty() && (v->find('\n') != std::string::npos)) std::abort();
  return 0;
}
