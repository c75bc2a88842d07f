// A captures file read by the shard generator: its records, the functions found in them and
// the source emitted for them. Whatever the file holds, the generator answers, never reads
// outside a record's bytes and exports one function per translatable entry.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/shardgen/shardgen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<shardgen::CaptureRecord> records;
  std::string error;
  if (!shardgen::parse_captures(std::string(reinterpret_cast<const char*>(data), size), &records, &error)) return 0;
  for (const shardgen::CaptureRecord& r : records) {
    std::vector<shardgen::Function> functions;
    for (size_t i = 0; i < r.entries.size() && i < 8; ++i) {
      shardgen::Function f;
      std::string why;
      if (!shardgen::discover_function(r, r.entries[i], &f, &why)) continue;
      for (auto [start, length] : f.ranges)
        if (start < r.load_addr || start - r.load_addr + length > r.bytes.size()) __builtin_trap();
      functions.push_back(f);
    }
    shardgen::merge_shared_code(r, &functions);
    const std::vector<std::string> src = shardgen::emit_shard_sources(r, functions, 2);
    if (src.empty() || src.size() > 2) __builtin_trap();
    std::string all;
    for (const std::string& u : src) all += u;
    for (const shardgen::Function& f : functions) {
      char name[24];
      std::snprintf(name, sizeof name, "func_%08X(", f.address);
      if (all.find(name) == std::string::npos) __builtin_trap();  // every entry is exported
    }
    (void)shardgen::manifest_text(functions);
  }
  return 0;
}
