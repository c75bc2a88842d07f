// The built-in demo with the overlay cache on, as a child process of the real program (the demo
// probe, linked in from a temporary folder so that its capture store and shard cache are the
// test's own): its code is captured, translated by our shard generator and compiled in the
// background while it plays (the guest waits for the compile at the frame's end, so the frame at
// which native code arrives is the same on a slow or busy machine), and later frames run natively; a second run from the compiled cache
// runs natively from the start and leaves, after 600 frames, the clock, RAM and VRAM of an interpreted run (also
// with the idle-loop skipper on); a run with the shadow comparison on finds no difference and
// draws what the interpreter draws, and the demo's GPU status wait compared alone takes the
// interpreter's cycles.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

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
};

ProbeRun probe(const std::string& dir, const std::string& vars) {
  ProbeRun r;
  const std::string log = dir + "/run.log";
  const std::string command = "cd '" + dir + "' && SDL_VIDEO_DRIVER=dummy SDL_AUDIO_DRIVER=dummy " + vars +
                              " ./demo_probe --headless --bios '" + env("DEMO_BOOT_ROM") + "' > '" + log + "' 2>&1";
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
  const ProbeRun native = probe(dir.path(), "PSX_OVERLAY_CACHE=1 PSX_OVERLAY_AUTOCOMPILE_OFF=1 DEMO_STOP_FRAME=600");
  const ProbeRun interp = probe(dir.path(), "DEMO_STOP_FRAME=600");
  ASSERT_EQ(native.status, 0) << native.out;
  ASSERT_EQ(interp.status, 0) << interp.out;
  EXPECT_GT(native.calls, 0u) << native.out;
  EXPECT_GT(native.live, 0) << native.out;
  EXPECT_EQ(interp.calls, 0u);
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

}  // namespace
