// The launcher's network settings file ("saves/netplay/network settings" in the data folder) as
// the netplay page reads it at its first showing; what it read writes back and reads again the
// same.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "launcher/launcher_model.h"
#include "launcher_ui/launcher_netplay.h"

namespace {

struct Fields {
  std::string url, ip, port;
  bool operator==(const Fields&) const = default;
};

Fields read_once(LauncherModel& m, const std::string& dir) {
  m = LauncherModel{};
  std::snprintf(m.data_dir, sizeof m.data_dir, "%s", dir.c_str());
  if (!read_network_settings(&m)) __builtin_trap();
  // Each field ends inside its buffer (a read past one is the sanitizers' to catch).
  if (std::strlen(m.lobby_url_edit) >= sizeof m.lobby_url_edit || std::strlen(m.lan_port_edit) >= sizeof m.lan_port_edit ||
      std::strlen(m.advertised_ip) >= sizeof m.advertised_ip || std::strlen(m.net.preferred_ip) >= sizeof m.net.preferred_ip)
    __builtin_trap();
  return {m.lobby_url_edit, m.advertised_ip, m.lan_port_edit};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Scratch& s = fuzz::scratch();
  s.clear();
  std::filesystem::create_directories(s.path("saves/netplay"));
  s.write("saves/netplay/network settings", data, size);
  static LauncherModel m;
  const Fields first = read_once(m, s.dir());
  if (write_network_settings(&m) != 0) __builtin_trap();
  if (!(read_once(m, s.dir()) == first)) __builtin_trap();
  return 0;
}
