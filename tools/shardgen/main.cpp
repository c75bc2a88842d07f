// corvael_shardgen: the default build command of the overlay autocompile. Reads the captures
// file named by PSX_OVERLAY_CAPTURES, writes shards and manifests into the folder named by
// PSX_OVERLAY_CACHE_DIR (created when missing) and prints the result line. Every path comes
// from the environment, so the command text never carries a file name.
//   PSX_SHARDGEN_CXX (compiler, default g++), PSX_SHARDGEN_OPT (-O1 or -O2), PSX_SHARDGEN_JOBS
//   (units compiled side by side), PSX_SHARDGEN_SOURCE_DIR (keep a copy of each source);
//   for diagnosis: PSX_SHARDGEN_STEPS_ONLY=1 (every word through the interpreter's step) and
//   PSX_SHARDGEN_SLOW_KINDS (a mask of word kinds left to the step).
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/shardgen/shardgen.h"

namespace {

bool make_dirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

int main() {
  const auto t0 = std::chrono::steady_clock::now();
  const char* captures = std::getenv("PSX_OVERLAY_CAPTURES");
  const char* out = std::getenv("PSX_OVERLAY_CACHE_DIR");
  if (!captures || !*captures || !out || !*out) {
    std::fprintf(stderr, "corvael_shardgen: PSX_OVERLAY_CAPTURES and PSX_OVERLAY_CACHE_DIR must name the captures file "
                         "and the shard folder\n");
    return 2;
  }
  if (!make_dirs(out)) {
    std::fprintf(stderr, "corvael_shardgen: cannot create the shard folder %s\n", out);
    return 2;
  }
  shardgen::Toolchain tc;
  if (const char* cc = std::getenv("PSX_SHARDGEN_CXX"); cc && *cc) tc.compiler = cc;
  if (const char* o = std::getenv("PSX_SHARDGEN_OPT"); o && (std::string(o) == "-O1" || std::string(o) == "-O2"))
    tc.optimise = o;
  if (const char* j = std::getenv("PSX_SHARDGEN_JOBS"); j && *j) {
    const long n = std::strtol(j, nullptr, 10);
    if (n >= 1 && n <= 16) tc.jobs = unsigned(n);
  }
  tc.include_dirs = {CORVAEL_SHARDGEN_SOURCE_DIR, CORVAEL_SHARDGEN_GENERATED_DIR};
  shardgen::RunResult r;
  std::string error;
  if (!shardgen::generate_shards(captures, out, tc, &r, &error)) {
    std::fprintf(stderr, "corvael_shardgen: %s\n", error.c_str());
    return 1;
  }
  for (const std::string& m : r.messages) std::printf("corvael_shardgen: %s\n", m.c_str());
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  std::printf("PSX_SHARD_RESULT ok=%u failed=%u skipped=%u ms=%lld\n", r.ok, r.failed, r.skipped, ms);
  return r.failed ? 1 : 0;
}
