// The two texture-pack layouts' text files: "Hashes.ini" (read when a Hashes.ini pack loads)
// and "config.yaml" (options and aliases of a config.yaml pack). The first input byte picks the
// file; the rest is its text. The replacement-name parser runs over every line as well.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "fuzz_support.h"
#include "hdtex/hashes_pack.h"
#include "hdtex/yaml_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::Scratch& s = fuzz::scratch();
  s.clear();
  const uint8_t* text = data + 1;
  const size_t n = size - 1;
  if (data[0] & 1) {
    std::map<uint64_t, std::string> names;
    hd_parse_hashes_ini(s.write("Hashes.ini", text, n), &names);
    // One image makes the folder a pack, so the loader reads the file too.
    static const uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    s.write("1-2.png", png, sizeof png);
    HashesPack* pack = nullptr;
    char err[128];
    if (hd_load_hashes_pack(s.dir().c_str(), &pack, err, sizeof err)) hd_destroy_hashes_pack(pack);
  } else {
    std::error_code ec;
    std::filesystem::create_directories(s.path("replacements/sub"), ec);
    static const uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    s.write("replacements/sub/a.png", png, sizeof png);
    s.write("config.yaml", text, n);
    ConfigYamlPack* pack = nullptr;
    char err[128];
    if (hd_load_yaml_pack(s.dir().c_str(), &pack, err, sizeof err)) hd_yaml_pack_destroy(pack);
  }
  // Every line as a replacement name: what parses must format back and parse again alike.
  std::string all(reinterpret_cast<const char*>(text), n);
  size_t at = 0;
  while (at <= all.size()) {
    const size_t nl = all.find('\n', at);
    const std::string line = all.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    ReplacementKey k;
    if (hd_parse_replacement_name(line.c_str(), &k)) {
      const std::string name = hd_format_name(k);
      ReplacementKey again;
      if (name.empty() || !hd_parse_replacement_name(name.c_str(), &again) || hd_format_name(again) != name)
        __builtin_trap();
    }
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return 0;
}
