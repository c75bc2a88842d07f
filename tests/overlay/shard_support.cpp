// Shard libraries built by the tests.
#include "overlay/shard_support.h"

#include <cstdio>
#include <cstdlib>

#include "support/test_support.h"

bool build_test_shard(const std::string& so_path, const TestShard& shard, std::string* error) {
  std::string src = "#include <stdint.h>\n#include <stdio.h>\nstatic const void* table;\n";
  char line[512];
  std::snprintf(line, sizeof line, "uint32_t overlay_abi(void) { return %uu; }\n", shard.abi);
  src += line;
  if (shard.init) src += "void overlay_init(const void* t) { table = t; }\n";
  src += "void overlay_flush_cycles(void) {}\nconst void* shard_table(void) { return table; }\n";
  if (shard.export_pair) {
    std::snprintf(line, sizeof line, "uint64_t overlay_pair_id(void) { return %lluull; }\n",
                  (unsigned long long)shard.pair_id);
    src += line;
  }
  src += shard.prelude;
  for (size_t i = 0; i < shard.functions.size(); ++i) {
    const uint32_t a = shard.functions[i];
    if (i < shard.bodies.size()) {
      std::snprintf(line, sizeof line, "void func_%08X(uint32_t* ctx) { ", a);
      src += line + shard.bodies[i] + " }\n";
      continue;
    }
    std::snprintf(line, sizeof line, "void func_%08X(uint32_t* ctx) { ctx[2] = 0x%08Xu; }\n", a, a);
    src += line;
  }
  if (!shard.constructor_mark.empty())
    src += "__attribute__((constructor)) static void mark(void) { FILE* f = fopen(\"" + shard.constructor_mark +
           "\", \"w\"); if (f) fclose(f); }\n";
  const std::string c_path = so_path + ".c";
  if (!corvael_test::write_file(c_path, src)) {
    *error = "cannot write " + c_path;
    return false;
  }
  const std::string log = so_path + ".log";
  const std::string cmd = "cc -shared -fPIC -O1 -o '" + so_path + "' '" + c_path + "' > '" + log + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  std::remove(c_path.c_str());
  if (rc != 0) {
    *error = corvael_test::read_text(log);
    return false;
  }
  std::remove(log.c_str());
  return true;
}

std::string test_manifest(const std::vector<TestFunction>& functions, const std::string& head) {
  std::string text = head;
  char line[64];
  for (const TestFunction& f : functions) {
    std::snprintf(line, sizeof line, "F %08X %08X\n", f.address, f.crc);
    text += line;
    for (auto [s, n] : f.ranges) {
      std::snprintf(line, sizeof line, "R %08X %X\n", s, n);
      text += line;
    }
  }
  return text;
}
