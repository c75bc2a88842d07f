// The built-in demo with the overlay cache on, as a child process of the real program (the demo
// probe, linked in from a temporary folder so that its capture store and shard cache are the
// test's own): its code is captured, translated by our shard generator and compiled in the
// background while it plays (the guest waits for the compile at the frame's end, so the frame at
// which native code arrives is the same on a slow or busy machine), and later frames run natively; a second run from the compiled cache
// runs natively from the start and leaves, after 600 frames, the clock, RAM and VRAM of an interpreted run (also
// with the idle-loop skipper on); a run with the shadow comparison on finds no difference and
// draws what the interpreter draws, and the demo's GPU status wait compared alone takes the
// interpreter's cycles. Starts over one cache the way a player's game.toml asks for it compile
// the demo's code once, and a fault in one entry's native code sets aside that entry alone.
#include <gtest/gtest.h>

#include <elf.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using corvael_test::env;

struct ProbeRun {
  int status = -1;
  std::string out;
  unsigned long long calls = 0;
  long live = 0;
  unsigned long long shadow = 0, skipped = 0, divergences = ~0ull;
  std::string vram, ram;
  unsigned long long clock = 0, idle_skips = 0;
  bool compile_timed_out = false;
  unsigned compile_runs = 0;
};

// `args` go after the program's own (--headless, the boot ROM).
ProbeRun probe(const std::string& dir, const std::string& vars, const std::string& args = "") {
  ProbeRun r;
  const std::string log = dir + "/run.log";
  const std::string command = "cd '" + dir + "' && SDL_VIDEO_DRIVER=dummy SDL_AUDIO_DRIVER=dummy " + vars +
                              " ./demo_probe --headless --bios '" + env("DEMO_BOOT_ROM") + "' " + args + " > '" + log +
                              "' 2>&1";
  const int rc = std::system(command.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = corvael_test::read_text(log);
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex("native calls=([0-9]+) live=(-?[0-9]+)"))) {
    r.calls = std::stoull(m[1]);
    r.live = std::stol(m[2]);
  }
  r.compile_timed_out = r.out.find("compile wait ms=") != std::string::npos &&
                        r.out.find(" timed_out=1") != std::string::npos;
  if (std::regex_search(r.out, m, std::regex("compile wait ms=[0-9]+ runs=([0-9]+)"))) r.compile_runs = unsigned(std::stoul(m[1]));
  if (std::regex_search(r.out, m, std::regex("vram=([0-9a-f]+)"))) r.vram = m[1];
  if (std::regex_search(r.out, m, std::regex("ram crc=([0-9A-F]{8})"))) r.ram = m[1];
  if (std::regex_search(r.out, m, std::regex("clock=([0-9]+) idle skips=([0-9]+)"))) {
    r.clock = std::stoull(m[1]);
    r.idle_skips = std::stoull(m[2]);
  }
  if (std::regex_search(r.out, m, std::regex("shadow calls=([0-9]+) skipped=([0-9]+) divergences=([0-9]+)"))) {
    r.shadow = std::stoull(m[1]);
    r.skipped = std::stoull(m[2]);
    r.divergences = std::stoull(m[3]);
  }
  return r;
}

// The published libraries under a shard cache: each with its modification time, its size and
// the functions its manifest holds (entry address -> guest code CRC).
struct Library {
  int64_t mtime = 0;
  uintmax_t size = 0;
  std::map<uint32_t, uint32_t> functions;
};

std::map<std::string, Library> libraries(const std::string& root) {
  std::map<std::string, Library> out;
  for (const auto& f : std::filesystem::recursive_directory_iterator(root)) {
    if (f.path().extension() != ".so") continue;
    Library& l = out[f.path().string()];
    l.mtime = int64_t(std::filesystem::last_write_time(f.path()).time_since_epoch().count());
    l.size = std::filesystem::file_size(f.path());
    const std::string text = corvael_test::read_text(f.path().string().substr(0, f.path().string().size() - 3) + ".ranges");
    const std::regex record("F ([0-9A-F]{8}) ([0-9A-F]{8})");
    for (std::sregex_iterator it(text.begin(), text.end(), record), end; it != end; ++it)
      l.functions[uint32_t(std::stoul((*it)[1], nullptr, 16))] = uint32_t(std::stoul((*it)[2], nullptr, 16));
  }
  return out;
}

// Writes an illegal instruction (ud2) over the first bytes of a library's exported function, as a
// generator fault would leave it. False when the symbol is not found.
bool plant_illegal_instruction(const std::string& so, const std::string& symbol) {
  std::ifstream in(so, std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (image.size() < sizeof(Elf64_Ehdr)) return false;
  Elf64_Ehdr eh;
  std::memcpy(&eh, image.data(), sizeof eh);
  auto section = [&](size_t i) {
    Elf64_Shdr sh{};
    if (eh.e_shoff + (i + 1) * sizeof sh <= image.size()) std::memcpy(&sh, image.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
    return sh;
  };
  uint64_t address = 0;
  for (size_t i = 0; i < eh.e_shnum && address == 0; ++i) {
    const Elf64_Shdr symbols = section(i);
    if (symbols.sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr names = section(symbols.sh_link);
    for (uint64_t at = symbols.sh_offset; at + sizeof(Elf64_Sym) <= symbols.sh_offset + symbols.sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, image.data() + at, sizeof sym);
      if (names.sh_offset + sym.st_name < image.size() && symbol == image.data() + names.sh_offset + sym.st_name)
        address = sym.st_value;
    }
  }
  for (size_t i = 0; i < eh.e_phnum && address != 0; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, image.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type != PT_LOAD || address < ph.p_vaddr || address + 2 > ph.p_vaddr + ph.p_filesz) continue;
    const uint64_t offset = address - ph.p_vaddr + ph.p_offset;
    image[offset] = char(0x0F);
    image[offset + 1] = char(0x0B);
    return corvael_test::write_file(so, image.data(), image.size());
  }
  return false;
}

// The g++ on PATH, found before the test puts its own in front.
std::string system_compiler() {
  const std::string path = env("PATH");
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find(':', start), path.size());
    const std::string candidate = path.substr(start, end - start) + "/g++";
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "g++";
}

TEST(DemoNative, AutocompiledDemoRunsNativelyAndDrawsWhatTheInterpreterDraws) {
  corvael_test::TempDir dir;
  ASSERT_EQ(symlink(env("DEMO_PROBE").c_str(), dir.file("demo_probe").c_str()), 0);
  // 1. Autocompile while the demo plays; the run ends 60 frames after the first native call. The
  // guest waits for each compile (1,200 s in all at most: a compile takes seconds on an idle machine,
  // but the compiler runs at nice 10, so with every core busy at normal priority it gets a tenth of
  // a core or less).
  const ProbeRun first = probe(
      dir.path(), "PSX_OVERLAY_CACHE=1 PSX_SHARDGEN_OPT=-O1 DEMO_STOP_NATIVE=60 DEMO_STOP_FRAME=30000 DEMO_COMPILE_WAIT=1200");
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_NE(first.out.find("overlay autocompile enabled (gcc)"), std::string::npos) << first.out;
  ASSERT_FALSE(first.compile_timed_out) << "waited 1200 s for the background compile of the demo's code:\n" << first.out;
  EXPECT_GT(first.calls, 0u) << "no native call in 30000 frames with the compiles waited for:\n" << first.out;
  EXPECT_GT(first.live, 0) << first.out;
  // 2. From the compiled cache, native from the start; 3. interpreted.
  const ProbeRun native =
      probe(dir.path(), "PSX_OVERLAY_CACHE=1 PSX_OVERLAY_AUTOCOMPILE_OFF=1 DEMO_STOP_FRAME=600 DEMO_EVENT_RING=1");
  const ProbeRun interp = probe(dir.path(), "DEMO_STOP_FRAME=600 DEMO_EVENT_RING=1");
  ASSERT_EQ(native.status, 0) << native.out;
  ASSERT_EQ(interp.status, 0) << interp.out;
  EXPECT_GT(native.calls, 0u) << native.out;
  EXPECT_GT(native.live, 0) << native.out;
  EXPECT_EQ(interp.calls, 0u);
  // The event ring marks the records written while native code runs (the demo's frame loop runs
  // natively throughout), and none of an interpreted run.
  std::smatch ring;
  ASSERT_TRUE(std::regex_search(native.out, ring, std::regex("event ring tail=([0-9]+) native=([0-9]+)"))) << native.out;
  EXPECT_GT(std::stoul(ring[2]), 0u) << native.out;
  ASSERT_TRUE(std::regex_search(interp.out, ring, std::regex("event ring tail=([0-9]+) native=([0-9]+)"))) << interp.out;
  EXPECT_GT(std::stoul(ring[1]), 0u) << interp.out;
  EXPECT_EQ(std::stoul(ring[2]), 0u) << interp.out;
  // The terminal says whether native code runs: at start, and when the first entry goes live.
  EXPECT_TRUE(std::regex_search(native.out, std::regex("native code: [1-9][0-9]* entries in the cache"))) << native.out;
  EXPECT_TRUE(std::regex_search(native.out, std::regex("native code: [1-9][0-9]* entries live from the cache")))
      << native.out;
  EXPECT_NE(interp.out.find("native code: off (no game.toml: PSX_OVERLAY_CACHE=1 turns the shard cache on)"),
            std::string::npos)
      << interp.out;
  ASSERT_FALSE(interp.vram.empty()) << interp.out;
  ASSERT_FALSE(interp.ram.empty()) << interp.out;
  EXPECT_EQ(native.vram, interp.vram);
  EXPECT_EQ(native.clock, interp.clock);
  EXPECT_EQ(native.ram, interp.ram);
  // The same with the idle-loop skipper on: the loop it skips is kernel code that the demo's
  // native code calls through the interpreter, and it is skipped there as in the interpreted run.
  const ProbeRun native_idle =
      probe(dir.path(), "PSX_IDLE_SKIP=1 PSX_OVERLAY_CACHE=1 PSX_OVERLAY_AUTOCOMPILE_OFF=1 DEMO_STOP_FRAME=600");
  const ProbeRun interp_idle = probe(dir.path(), "PSX_IDLE_SKIP=1 DEMO_STOP_FRAME=600");
  ASSERT_EQ(native_idle.status, 0) << native_idle.out;
  ASSERT_EQ(interp_idle.status, 0) << interp_idle.out;
  EXPECT_GT(native_idle.calls, 0u) << native_idle.out;
  EXPECT_GT(interp_idle.idle_skips, 0u) << interp_idle.out;
  EXPECT_NE(interp_idle.clock, interp.clock) << "the skipper moved no frame of the interpreted run";
  EXPECT_EQ(native_idle.idle_skips, interp_idle.idle_skips);
  EXPECT_EQ(native_idle.clock, interp_idle.clock);
  EXPECT_EQ(native_idle.vram, interp_idle.vram);
  // 4. The shadow comparison over the first 120 frames (a few seconds): functions are run both
  // ways, no run differs, and the guest goes on from the interpreted results. Only the
  // comparisons that compared count (one with an interrupt inside its interpreted half is
  // skipped, its entry left unverified). Verified entries run natively between the samples.
  const ProbeRun shadow =
      probe(dir.path(), "PSX_OVERLAY_CACHE=1 PSX_OVERLAY_AUTOCOMPILE_OFF=1 PSX_OVERLAY_DIFF=1 DEMO_STOP_FRAME=120");
  const ProbeRun interp_short = probe(dir.path(), "DEMO_STOP_FRAME=120");
  ASSERT_EQ(shadow.status, 0) << shadow.out;
  EXPECT_GT(shadow.shadow, shadow.skipped) << shadow.out;
  EXPECT_EQ(shadow.divergences, 0u) << shadow.out;
  EXPECT_GT(shadow.calls, 0u) << shadow.out;
  EXPECT_TRUE(std::regex_search(shadow.out, std::regex("[1-9][0-9]* entries verified"))) << shadow.out;
  EXPECT_EQ(shadow.vram, interp_short.vram);
  EXPECT_EQ(shadow.clock, interp_short.clock);
  EXPECT_EQ(shadow.ram, interp_short.ram);
  // 5. The demo's GPU status wait (0x800100F4) alone, compared at each call: the native half
  // takes as many passes, and as many cycles, as the interpreted one (whose poll fast-forward
  // skips no pass while the comparison records its device reads).
  const ProbeRun wait = probe(dir.path(), "PSX_OVERLAY_CACHE=1 PSX_OVERLAY_AUTOCOMPILE_OFF=1 PSX_OVERLAY_DIFF=1 "
                                          "PSX_OVERLAY_DIFF_ADDR=0x800100F4 DEMO_STOP_FRAME=600");
  ASSERT_EQ(wait.status, 0) << wait.out;
  EXPECT_GT(wait.shadow, 1u) << wait.out;
  EXPECT_EQ(wait.skipped, 0u) << wait.out;
  EXPECT_EQ(wait.divergences, 0u) << wait.out;
  // 6. An entry set aside as the crash handler does it (its library's ".crashed" sidecar names it
  // and its code): the next start counts it out, keeps it interpreted and runs the library's
  // other entries natively, drawing what the interpreter draws.
  std::string manifest;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir.file("cache")))
    if (f.path().extension() == ".ranges") manifest = f.path().string();
  ASSERT_FALSE(manifest.empty());
  std::smatch entry;
  const std::string ranges = corvael_test::read_text(manifest);
  ASSERT_TRUE(std::regex_search(ranges, entry, std::regex("F ([0-9A-Fa-f]{8}) ([0-9A-Fa-f]{8})")));
  ASSERT_TRUE(corvael_test::write_file(manifest.substr(0, manifest.size() - 7) + ".crashed",
                                       "F " + entry[1].str() + " " + entry[2].str() + "\n"));
  const ProbeRun aside = probe(dir.path(), "PSX_OVERLAY_CACHE=1 PSX_OVERLAY_AUTOCOMPILE_OFF=1 DEMO_STOP_FRAME=120");
  ASSERT_EQ(aside.status, 0) << aside.out;
  EXPECT_TRUE(std::regex_search(aside.out, std::regex("native code: [1-9][0-9]* entries in the cache \\([0-9]+ "
                                                          "librar(y|ies); 1 set aside after a crash in their code\\)")))
      << aside.out;
  EXPECT_GT(aside.calls, 0u) << aside.out;  // the library's other entries run natively
  EXPECT_EQ(aside.vram, interp_short.vram);
  EXPECT_EQ(aside.clock, interp_short.clock);
}

// The player's way over real starts: a game.toml that sets overlay_cache (the demo's disc), the
// autocompile with its default passes (-O1 published at once, -O2 over it), and a g++ first on
// PATH that logs each compiler process it runs (the generator's own compiler, so the build key is
// the player's). The guest waits at each frame's end for the capture writer and the compiles, so
// every start captures, compiles and goes native at the same frames.
TEST(DemoNative, RealStartsOverOneCacheCompileOnceAndSetAsideOnlyTheEntryThatFaulted) {
  corvael_test::TempDir dir;
  ASSERT_EQ(symlink(env("DEMO_PROBE").c_str(), dir.file("demo_probe").c_str()), 0);
  ASSERT_TRUE(corvael_test::write_file(dir.file("game.toml"), "[game]\nname = \"Demo\"\nid = \"CORVAEL-DEMO\"\n"
                                                              "[runtime]\noverlay_cache = true\n"));
  const std::string log = dir.file("compilers");
  ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0755), 0);
  ASSERT_TRUE(corvael_test::write_file(dir.file("bin/g++"), "#!/bin/sh\necho \"$*\" >> '" + log + "'\nexec '" +
                                                               system_compiler() + "' \"$@\"\n"));
  ASSERT_EQ(chmod(dir.file("bin/g++").c_str(), 0755), 0);
  const std::string vars = "PATH='" + dir.file("bin") + "':\"$PATH\" DEMO_STOP_FRAME=3000 DEMO_COMPILE_WAIT=1200";
  const std::string args = "--fast --game game.toml --disc '" + env("DEMO_DISC_CUE") + "'";
  const auto compilers = [&] {
    std::vector<std::string> lines;
    std::istringstream in(corvael_test::read_text(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::filesystem::remove(log);
    return lines;
  };
  const auto start = [&](const char* what) {
    ProbeRun r = probe(dir.path(), vars, args);
    EXPECT_FALSE(r.compile_timed_out) << what << ":\n" << r.out;
    return r;
  };

  // 1. The first start captures the demo's code, compiles it and runs it natively.
  const ProbeRun cold = start("the first start");
  ASSERT_EQ(cold.status, 0) << cold.out;
  ASSERT_GT(cold.calls, 0u) << cold.out;
  ASSERT_GT(cold.live, 0) << cold.out;
  const std::vector<std::string> cold_compilers = compilers();
  ASSERT_FALSE(cold_compilers.empty()) << "the generator did not run the g++ on PATH:\n" << cold.out;
  const auto compiled = libraries(dir.file("cache"));
  ASSERT_FALSE(compiled.empty());

  // 2. The second start: its capture publishes start the generator, which starts no compiler (the
  // cache holds every function for the same code and build key) and leaves every library as it
  // was; the start loads them and runs as many entries natively as the first.
  const ProbeRun warm = start("the warm start");
  ASSERT_EQ(warm.status, 0) << warm.out;
  EXPECT_GT(warm.compile_runs, 0u) << "no compile run to check:\n" << warm.out;
  EXPECT_EQ(compilers(), std::vector<std::string>{}) << warm.out;
  const auto after_warm = libraries(dir.file("cache"));
  EXPECT_EQ(after_warm.size(), compiled.size());
  for (const auto& [path, l] : compiled) {
    ASSERT_TRUE(after_warm.count(path)) << path;
    EXPECT_EQ(after_warm.at(path).mtime, l.mtime) << path << " was published again";
  }
  EXPECT_TRUE(std::regex_search(warm.out, std::regex("native code: " + std::to_string(warm.live) +
                                                     " entries live from the cache")))
      << warm.out;
  EXPECT_GT(warm.live, 0);
  EXPECT_GT(warm.calls, 0u);
  EXPECT_EQ(warm.vram, cold.vram);
  EXPECT_EQ(warm.clock, cold.clock);

  // 3. The native code of 0x80010284, which the demo reaches through 0x80010104's native code,
  // faults: the crash line names it, and its library's record sets it aside.
  std::string faulting;
  for (const auto& [path, l] : compiled)
    if (l.functions.count(0x80010284)) faulting = path;
  ASSERT_FALSE(faulting.empty()) << "no library holds 0x80010284";
  ASSERT_TRUE(compiled.at(faulting).functions.count(0x80010104));
  ASSERT_TRUE(plant_illegal_instruction(faulting, "func_80010284"));
  const ProbeRun crash = probe(dir.path(), vars, args);
  EXPECT_NE(crash.status, 0) << crash.out;
  EXPECT_TRUE(std::regex_search(crash.out, std::regex("native code: SIGILL in shard [^\n]*at entry 0x80010284: that "
                                                      "entry is set aside")))
      << crash.out;
  char record[32];
  std::snprintf(record, sizeof record, "F 80010284 %08X\n", compiled.at(faulting).functions.at(0x80010284));
  const std::string base = faulting.substr(0, faulting.size() - 3);
  EXPECT_EQ(corvael_test::read_text(base + ".crashed"), record);
  compilers();

  // 4. The next start, the autocompile on: that entry stays interpreted, the others run natively,
  // and the demo draws what it drew.
  const ProbeRun next = start("the start after the crash");
  ASSERT_EQ(next.status, 0) << next.out;
  EXPECT_NE(next.out.find("native code: entry 0x80010284 of " + faulting + " set aside"), std::string::npos)
      << next.out;
  EXPECT_NE(next.out.find("; 1 set aside after a crash in their code)"), std::string::npos) << next.out;
  // The player hears of it on screen, and the set-aside entry counts in neither the live line nor
  // the last-run report.
  EXPECT_NE(next.out.find("corvael osd: Native code at 0x80010284 crashed; set aside, game goes on\n"),
            std::string::npos)
      << next.out;
  EXPECT_EQ(next.live, warm.live - 1) << next.out;
  EXPECT_NE(next.out.find("native code: " + std::to_string(next.live) + " entries live from the cache"),
            std::string::npos)
      << next.out;
  EXPECT_NE(corvael_test::read_text(dir.file("psx_last_run_report.json"))
                .find("\"valid_count\":" + std::to_string(next.live)),
            std::string::npos);
  EXPECT_GT(next.calls, 0u) << next.out;
  EXPECT_EQ(compilers(), std::vector<std::string>{}) << next.out;
  EXPECT_EQ(next.vram, cold.vram);
  EXPECT_EQ(next.clock, cold.clock);

  // 5. A divergence recorded for 0x80010104 (as the shadow comparison writes it), then the
  // library rebuilt from the same guest code (its published file gone): the start compiles that
  // library alone, both records stay, and both entries stay interpreted at the next start.
  char diverged[64];
  std::snprintf(diverged, sizeof diverged, "D 0000000000000000 80010104 %08X\n",
                compiled.at(faulting).functions.at(0x80010104));
  ASSERT_TRUE(corvael_test::write_file(base + ".diverged", diverged));
  ASSERT_TRUE(std::filesystem::remove(faulting));
  const ProbeRun rebuilt = start("the start that rebuilds");
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.out;
  const std::vector<std::string> rebuild_compilers = compilers();
  EXPECT_FALSE(rebuild_compilers.empty()) << rebuilt.out;
  const std::string name = "/" + std::filesystem::path(faulting).filename().string() + ".";
  for (const std::string& line : rebuild_compilers) EXPECT_NE(line.find(name), std::string::npos) << line;
  const auto after_rebuild = libraries(dir.file("cache"));
  ASSERT_TRUE(after_rebuild.count(faulting));
  // (What it holds follows the captures as they are now, which may have grown a region: every
  // function is one the first start compiled, the two set aside among them.)
  for (const auto& f : after_rebuild.at(faulting).functions) {
    const auto& first = compiled.at(faulting).functions;
    EXPECT_TRUE(first.count(f.first) && first.at(f.first) == f.second) << std::hex << f.first;
  }
  for (uint32_t entry : {0x80010104u, 0x80010284u}) EXPECT_TRUE(after_rebuild.at(faulting).functions.count(entry));
  for (const auto& [path, l] : compiled) {
    if (path == faulting) continue;
    EXPECT_EQ(after_rebuild.at(path).mtime, l.mtime) << path << " was published again";
  }
  EXPECT_EQ(corvael_test::read_text(base + ".diverged"), diverged);
  EXPECT_EQ(corvael_test::read_text(base + ".crashed"), record);
  const ProbeRun later = start("the start after the rebuild");
  ASSERT_EQ(later.status, 0) << later.out;
  EXPECT_NE(later.out.find("native code: entry 0x80010104 of " + faulting + " left to the interpreter"),
            std::string::npos)
      << later.out;
  EXPECT_NE(later.out.find("native code: entry 0x80010284 of " + faulting + " set aside"), std::string::npos)
      << later.out;
  EXPECT_GT(later.calls, 0u) << later.out;
  EXPECT_EQ(compilers(), std::vector<std::string>{}) << later.out;
  EXPECT_EQ(later.vram, cold.vram);
  EXPECT_EQ(later.clock, cold.clock);
}

}  // namespace
