// What a run of the generator need not compile again: the functions that published shards of the
// folder already hold, built from the same guest code by the same toolchain. Each manifest the
// generator writes carries its toolchain's build key in a comment line; a shard counts once its
// library is at least as new as its manifest (the manifest is published first, so a run stopped
// between the two renames leaves a newer manifest beside an older library, which counts for nothing).
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "tools/shardgen/shardgen.h"
#include "tools/shardgen/shardgen_internal.h"

namespace shardgen {

namespace {

uint64_t fnv1a64(uint64_t h, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

uint64_t fnv1a64(uint64_t h, const std::string& s) {
  h = fnv1a64(h, s.data(), s.size());
  return fnv1a64(h, "\n", 1);
}

std::string read_file(const std::string& path, bool* found) {
  std::ifstream in(path, std::ios::binary);
  *found = bool(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The runtime headers a unit includes (the roots the emitted head names, then every project
// header they include by a quoted name found under the include folders), hashed in a fixed order:
// the units inline the interpreter's steps from them, so a change there changes the code.
uint64_t header_hash(uint64_t h, const std::vector<std::string>& include_dirs) {
  std::vector<std::string> work = {"core/interp_exec.h", "core/interp_block.h", "clock/safe_point_quiet.h"};
  std::set<std::string> seen(work.begin(), work.end());
  for (size_t k = 0; k < work.size() && k < 4096; ++k) {
    std::string text;
    bool found = false;
    for (const std::string& dir : include_dirs) {
      text = read_file(dir + "/" + work[k], &found);
      if (found) break;
    }
    h = fnv1a64(h, work[k]);
    h = fnv1a64(h, found ? text : std::string("(missing)"));
    for (size_t at = text.find("#include \""); at != std::string::npos; at = text.find("#include \"", at + 1)) {
      const size_t open = at + 10, close = text.find('"', open);
      if (close == std::string::npos) break;
      const std::string name = text.substr(open, close - open);
      if (seen.insert(name).second) work.push_back(name);
    }
  }
  return h;
}

bool newer_or_same(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec > b.st_mtim.tv_sec
                                              : a.st_mtim.tv_nsec >= b.st_mtim.tv_nsec;
}

}  // namespace

uint64_t build_key(const Toolchain& tc, bool keep_sources) {
  uint64_t h = 0xCBF29CE484222325ull;
  h = fnv1a64(h, std::to_string(kGeneratorVersion));
  h = fnv1a64(h, tc.compiler);
  h = fnv1a64(h, tc.optimise);
  h = fnv1a64(h, keep_sources ? "-g" : "");
  for (const std::string& d : tc.include_dirs) h = fnv1a64(h, d);
  return header_hash(h, tc.include_dirs);
}

namespace detail {

std::string build_key_line(uint64_t key) {
  char line[48];
  std::snprintf(line, sizeof line, "# corvael shard build %016llX\n", (unsigned long long)key);
  return line;
}

bool same_function(const Function& a, const Function& b) {
  return a.address == b.address && a.crc == b.crc && a.ranges == b.ranges;
}

PublishedShards read_published_shards(const std::string& out_dir, const std::vector<uint64_t>& accepted) {
  PublishedShards out;
  DIR* d = opendir(out_dir.c_str());
  if (!d) return out;
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) names.push_back(name);
  }
  closedir(d);
  for (const std::string& name : names) {
    const std::string so = out_dir + "/" + name, manifest = so.substr(0, so.size() - 3) + ".ranges";
    struct stat so_st{}, m_st{};
    if (lstat(so.c_str(), &so_st) != 0 || !S_ISREG(so_st.st_mode) || lstat(manifest.c_str(), &m_st) != 0 ||
        !S_ISREG(m_st.st_mode))
      continue;
    bool found = false;
    const std::string text = read_file(manifest, &found);
    std::vector<Function>& held = out.by_name[name];
    bool keyed = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      unsigned long long key = 0;
      unsigned a = 0, b = 0;
      if (std::sscanf(line.c_str(), "# corvael shard build %16llx", &key) == 1) {
        for (uint64_t k : accepted) keyed |= k == key;
      } else if (std::sscanf(line.c_str(), "F %8x %8x", &a, &b) == 2) {
        held.push_back(Function{});
        held.back().address = a;
        held.back().crc = b;
      } else if (std::sscanf(line.c_str(), "R %8x %8x", &a, &b) == 2 && !held.empty()) {
        held.back().ranges.push_back({a, b});
      }
    }
    if (!keyed || !newer_or_same(so_st, m_st)) continue;
    for (const Function& f : held) out.compiled.push_back(f);
  }
  return out;
}

bool PublishedShards::holds(const Function& f) const {
  for (const Function& c : compiled)
    if (same_function(c, f)) return true;
  return false;
}

std::string PublishedShards::name_for(const std::string& first, const std::vector<Function>& functions) const {
  // The record's own name, unless a shard there holds functions this one does not (it would lose
  // them): then the first name of the long form that is free or whose shard this one supersedes
  // (an -O2 build over the -O1 shard of the same functions takes its name).
  auto free_or_superseded = [&](const std::string& name) {
    const auto it = by_name.find(name);
    if (it == by_name.end()) return true;
    for (const Function& h : it->second) {
      bool kept = false;
      for (const Function& f : functions) kept |= f.address == h.address && f.crc == h.crc;
      if (!kept) return false;
    }
    return true;
  };
  const std::string base = first.substr(0, first.size() - 3);
  if (free_or_superseded(first)) return first;
  for (uint32_t n = 1;; ++n) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "_%08X.so", n);
    const std::string name = base + tail;
    if (free_or_superseded(name)) return name;
  }
}

}  // namespace detail

}  // namespace shardgen
