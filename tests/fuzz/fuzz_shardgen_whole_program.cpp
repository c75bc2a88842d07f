// A boot executable read by the shard generator's whole-program mode: the header checks, the
// functions found from its entry point and the dispatch tables written for them. Whatever the
// file holds, the generator answers, never reads outside the text and names every function it
// found in the tables.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/shardgen/whole_program.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::vector<uint8_t> file(data, data + size);
  shardgen::ExeImage exe;
  std::string error;
  if (!shardgen::parse_psx_exe(file, &exe, &error)) {
    if (error.empty()) __builtin_trap();  // a refusal always says why
    return 0;
  }
  if (exe.text.size() + 2048 > size) __builtin_trap();
  shardgen::WholeProgramResult result;
  const std::vector<shardgen::Function> functions = shardgen::whole_program_functions(exe, &result);
  for (const shardgen::Function& f : functions)
    for (auto [start, length] : f.ranges)
      if (start < exe.load_addr || start - exe.load_addr + length > exe.text.size()) __builtin_trap();
  const std::string tables = shardgen::dispatch_tables_source(exe, functions);
  for (const shardgen::Function& f : functions) {
    char name[24];
    std::snprintf(name, sizeof name, "game_%08X},", f.address);
    if (tables.find(name) == std::string::npos) __builtin_trap();
  }
  return 0;
}
