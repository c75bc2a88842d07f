// corvael_shardgen: the default build command of the overlay autocompile. Reads the captures
// file named by PSX_OVERLAY_CAPTURES, writes shards and manifests into the folder named by
// PSX_OVERLAY_CACHE_DIR (created when missing) and prints the result line. Every path comes
// from the environment, so the command text never carries a file name.
//   PSX_SHARDGEN_CXX (compiler, default g++), PSX_SHARDGEN_OPT (-O1 or -O2; unset: -O1 published
//   first, then -O2 over it), PSX_SHARDGEN_JOBS
//   (units compiled side by side), PSX_SHARDGEN_SOURCE_DIR (keep a copy of each source);
//   for diagnosis: PSX_SHARDGEN_STEPS_ONLY=1 (every word through the interpreter's step) and
//   PSX_SHARDGEN_SLOW_KINDS (a mask of word kinds left to the step).
// Whole-program mode: corvael_shardgen --whole-program EXE OUT_DIR [UNITS] [--bios ROM] translates a
// PS-X EXE into OUT_DIR/dispatch_tables.cpp and OUT_DIR/game_functions_N.cpp (sources compiled into
// the program); with --bios, the kernel of that boot ROM image too (OUT_DIR/bios_functions_N.cpp
// and the BIOS table), which must be one of ours (it carries a kernel layout record). Prints
// "PSX_WHOLE_PROGRAM functions=N skipped=N units=N bios_functions=N bios_skipped=N bios_units=N".
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/env_table.h"
#include "tools/shardgen/shardgen.h"
#include "tools/shardgen/whole_program.h"

namespace {

bool make_dirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool read_input(const char* path, std::vector<uint8_t>* bytes) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::fprintf(stderr, "corvael_shardgen: cannot open %s\n", path);
    return false;
  }
  uint8_t buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0 && bytes->size() <= (9u << 20);) bytes->insert(bytes->end(), buf, buf + n);
  std::fclose(f);
  return true;
}

int whole_program_main(int argc, char** argv) {
  const char* bios = nullptr;
  if (argc >= 6 && std::string(argv[argc - 2]) == "--bios") {
    bios = argv[argc - 1];
    argc -= 2;
  }
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: corvael_shardgen --whole-program EXE OUT_DIR [UNITS] [--bios ROM]\n");
    return 2;
  }
  std::vector<uint8_t> bytes;
  if (!read_input(argv[2], &bytes)) return 2;
  shardgen::ExeImage exe;
  std::string error;
  shardgen::KernelImage kernel;
  if (bios) {
    std::vector<uint8_t> rom;
    if (!read_input(bios, &rom)) return 2;
    if (!shardgen::parse_kernel_layout(rom, &kernel, &error)) {
      std::fprintf(stderr, "corvael_shardgen: %s: %s\n", bios, error.c_str());
      return 2;
    }
  }
  if (!shardgen::parse_psx_exe(bytes, &exe, &error)) {
    std::fprintf(stderr, "corvael_shardgen: %s: %s\n", argv[2], error.c_str());
    return 2;
  }
  if (!make_dirs(argv[3])) {
    std::fprintf(stderr, "corvael_shardgen: cannot create the folder %s\n", argv[3]);
    return 2;
  }
  unsigned units = 4;
  if (argc == 5) {
    const long n = std::strtol(argv[4], nullptr, 10);
    if (n >= 1 && n <= 64) units = unsigned(n);
  }
  shardgen::WholeProgramResult r;
  if (!shardgen::generate_whole_program(exe, argv[3], units, &r, &error, bios ? &kernel : nullptr)) {
    std::fprintf(stderr, "corvael_shardgen: %s\n", error.c_str());
    return 1;
  }
  for (const std::string& m : r.messages) std::printf("corvael_shardgen: %s\n", m.c_str());
  std::printf("PSX_WHOLE_PROGRAM functions=%u skipped=%u units=%u bios_functions=%u bios_skipped=%u bios_units=%u\n",
              r.functions, r.skipped, r.units, r.bios_functions, r.bios_skipped, r.bios_units);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--whole-program") return whole_program_main(argc, argv);
  const auto t0 = std::chrono::steady_clock::now();
  const char* captures = env_raw(EnvVar::PSX_OVERLAY_CAPTURES);
  const char* out = env_raw(EnvVar::PSX_OVERLAY_CACHE_DIR);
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
  if (const char* cc = env_raw(EnvVar::PSX_SHARDGEN_CXX); cc && *cc) tc.compiler = cc;
  // Without a chosen level the shards are built twice: at -O1 first, which a large unit takes
  // a fraction of the time of -O2 for, published at once ("PSX_SHARD_PUBLISHED", on which the
  // program rescans its cache), then at -O2 over the same names, which the next start loads.
  bool two_passes = true;
  if (const char* o = env_raw(EnvVar::PSX_SHARDGEN_OPT); o && (std::string(o) == "-O1" || std::string(o) == "-O2")) {
    tc.optimise = o;
    two_passes = false;
  }
  tc.jobs = unsigned(env_int_or_default(EnvVar::PSX_SHARDGEN_JOBS));
  tc.include_dirs = {CORVAEL_SHARDGEN_SOURCE_DIR, CORVAEL_SHARDGEN_GENERATED_DIR};
  shardgen::install_interrupt_cleanup();
  shardgen::RunResult r;
  std::string error;
  if (two_passes) {
    shardgen::Toolchain quick = tc;
    quick.optimise = "-O1";
    if (!shardgen::generate_shards(captures, out, quick, &r, &error)) {
      std::fprintf(stderr, "corvael_shardgen: %s\n", error.c_str());
      return 1;
    }
    const long long quick_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::printf("PSX_SHARD_PUBLISHED ok=%u failed=%u opt=1 ms=%lld\n", r.ok, r.failed, quick_ms);
    std::fflush(stdout);
    tc.optimise = "-O2";
    shardgen::RunResult full;
    if (r.ok > 0 && shardgen::generate_shards(captures, out, tc, &full, &error) && full.failed == 0) {
      r = full;
    } else {
      // The -O1 shards stay published; the -O2 pass's reasons are told.
      for (const std::string& m : full.messages) std::printf("corvael_shardgen: -O2 pass: %s\n", m.c_str());
      if (!error.empty()) std::printf("corvael_shardgen: -O2 pass: %s\n", error.c_str());
    }
  } else if (!shardgen::generate_shards(captures, out, tc, &r, &error)) {
    std::fprintf(stderr, "corvael_shardgen: %s\n", error.c_str());
    return 1;
  }
  for (const std::string& m : r.messages) std::printf("corvael_shardgen: %s\n", m.c_str());
  if (r.reused)
    std::printf("corvael_shardgen: %u function(s) already compiled for the same code and flags, left as they are\n",
                r.reused);
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  std::printf("PSX_SHARD_RESULT ok=%u failed=%u skipped=%u ms=%lld\n", r.ok, r.failed, r.skipped, ms);
  return r.failed ? 1 : 0;
}
