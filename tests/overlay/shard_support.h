// Shard libraries built by the tests: small C files compiled with the system compiler into a
// temporary cache tree, with their manifests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TestShard {
  uint32_t abi = 34;
  bool export_pair = false;
  uint64_t pair_id = 0;
  std::vector<uint32_t> functions;  // func_%08X exports; each stores its address in GPR 2
  std::vector<std::string> bodies;  // C bodies over `uint32_t* ctx` in place of that (same order)
  std::string prelude;              // C text placed before the functions (helpers the bodies call)
  std::string constructor_mark;     // a constructor creates this file when set
  bool init = true;
};

// Compiles the shard to so_path; false with the compiler's output on failure.
bool build_test_shard(const std::string& so_path, const TestShard& shard, std::string* error);

struct TestFunction {
  uint32_t address;
  uint32_t crc;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
};
// Manifest text: an optional "S" and "P" record, then "F" and "R" records.
std::string test_manifest(const std::vector<TestFunction>& functions, const std::string& head = "");
