#pragma once
// The demo disc on the boot ROM through the real start-up (host_main), headless, with a game.toml
// that gives the entry address so that the start-up configures save states and rewind.
#include <string>
#include <vector>

#include "host/startup.h"
#include "support/test_support.h"

namespace corvael_test {

inline std::vector<std::string> demo_session_args(const TempDir& dir) {
  write_file(dir.file("game.toml"),
             R"([game]
name = "demo"
exe = "demo.exe"
load_address = "0x80010000"
entry_pc = "0x80010000"
text_size = "0x1000"
stack_base = "0x801FFFF0"

[recompiler]
seeds = "seeds.txt"
)");
  return {dir.file("corvael"), "--headless", "--bios", build_dir() + "/bios/corvael-boot.bin",
          "--game", dir.file("game.toml"), "--disc", build_dir() + "/disc/corvael-demo.cue"};
}

// host_main with the arguments (kept alive by the caller, as main's argv would be).
inline int run_host_main(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return host_main(int(args.size()), argv.data());
}

}  // namespace corvael_test
