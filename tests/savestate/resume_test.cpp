// The demo disc on the boot ROM through the real start-up (host_main, headless, with a game.toml
// that gives the entry address, so the start-up configures save states): saved to slot 0
// at frame 300, run on for 200 frames, loaded from slot 0 and run on for 200 frames again. Both
// continuations must reach the same machine: registers, cycle count, RAM, VRAM, sound RAM and
// every device's state.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "clock/dma.h"
#include "clock/mdec.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/run_loop.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "host/frame_callback.h"
#include "host/startup.h"
#include "savestate/savestate_services.h"
#include "savestate/slots.h"
#include "spu_sio/sio.h"
#include "spu_sio/spu.h"
#include "support/test_support.h"
#include "demo_session.h"

namespace {


uint64_t fnv(uint64_t h, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

template <class SizeFn, class SaveFn>
uint64_t blob_digest(SizeFn size, SaveFn save) {
  std::vector<uint8_t> b(size());
  save(b.data());
  return fnv(0xCBF29CE484222325ull, b.data(), b.size());
}

// Each area of the machine digested on its own, so that a mismatch names the area.
struct Digest {
  uint64_t cpu, cycle, ram, vram, spu_ram, gpu, dma, sio, cdrom, mdec, timers, irq;
  bool operator==(const Digest&) const = default;
};

Digest take_digest() {
  Digest d{};
  const CpuContext* ctx = current_cpu_context();
  const uint64_t seed = 0xCBF29CE484222325ull;
  d.cpu = fnv(seed, ctx, 524);
  d.cycle = sched_now();
  d.ram = fnv(seed, bus_ram_base(), bus_ram_size());
  d.vram = fnv(seed, get_vram_shadow(), 1024 * 512 * 2);
  d.spu_ram = fnv(seed, spu_get_ram(), spu_ram_size());
  d.gpu = blob_digest(gpu_state_size, gpu_state_write);
  d.dma = blob_digest(dma_state_size, dma_save_state);
  d.sio = blob_digest(sio_state_size, sio_save_state);
  d.cdrom = blob_digest(cdrom_state_size, cdrom_state_save);
  d.mdec = blob_digest(mdec_state_size, mdec_save_state);
  uint16_t c[3], t[3];
  uint32_t m[3], p[3], r[3];
  timer_get_state(c, m, t, p, r);
  d.timers = fnv(fnv(fnv(fnv(fnv(seed, c, 6), m, 12), t, 6), p, 12), r, 12);
  const uint32_t irq[3] = {g_irq.i_stat, g_irq.i_mask, vblank_get_accumulator()};
  d.irq = fnv(seed, irq, sizeof irq);
  return d;
}

struct Script {
  std::string root;
  int frame = 0;
  int after_load = 0;  // frames since the load, 0 before it
  bool fresh = false;  // a new session that loads slot 0 at start (PSX_LOAD_SLOT)
  bool saved = false, loaded = false;
  Digest continued{}, resumed{};
  std::string save_toast, load_toast;
} g_script;

void script_hook() {
  Script& s = g_script;
  ++s.frame;
  if (s.fresh) {
    if (savestate_take_load_ok()) s.loaded = true;
    if (s.loaded && ++s.after_load == 200) {
      s.resumed = take_digest();
      request_exit();
    }
    if (s.frame > 1000) request_exit();
    return;
  }
  if (s.frame == 300) {
    ASSERT_EQ(request_save_slot(0), 1);
  }
  if (s.frame > 300 && !s.saved && savestate_slot_exists(0)) {
    s.saved = true;
    s.save_toast = osd_last_toast();
  }
  if (s.frame == 500) {
    s.continued = take_digest();
    ASSERT_EQ(request_load_slot(0), 1);
    return;
  }
  if (savestate_take_load_ok()) {
    s.loaded = true;
    s.load_toast = osd_last_toast();
  }
  if (s.loaded && ++s.after_load == 200) {
    s.resumed = take_digest();
    request_exit();
  }
  if (s.frame > 1000) request_exit();  // a load that never came
}

TEST(SaveStateResume, DemoContinuesIdenticallyAfterSaveAndLoad) {
  corvael_test::TempDir dir;
  g_script = Script{};
  g_script.root = dir.path();
  host_register_frame_hook(script_hook);
  std::vector<std::string> args = corvael_test::demo_session_args(dir);
  ASSERT_EQ(corvael_test::run_host_main(args), 0);

  ASSERT_TRUE(g_script.saved) << "slot 0 was never written";
  ASSERT_TRUE(g_script.loaded) << "slot 0 was never loaded";
  EXPECT_EQ(g_script.save_toast, "Saved slot 1");
  EXPECT_EQ(g_script.load_toast, "Loaded slot 1");
  const Digest& a = g_script.continued;
  const Digest& b = g_script.resumed;
  EXPECT_EQ(a.cpu, b.cpu);
  EXPECT_EQ(a.cycle, b.cycle);
  EXPECT_EQ(a.ram, b.ram);
  EXPECT_EQ(a.vram, b.vram);
  EXPECT_EQ(a.spu_ram, b.spu_ram);
  EXPECT_EQ(a.gpu, b.gpu);
  EXPECT_EQ(a.dma, b.dma);
  EXPECT_EQ(a.sio, b.sio);
  EXPECT_EQ(a.cdrom, b.cdrom);
  EXPECT_EQ(a.mdec, b.mdec);
  EXPECT_EQ(a.timers, b.timers);
  EXPECT_EQ(a.irq, b.irq);

  // The slot's files: the image under its BIOS kind's folder (which kind this boot ROM counts as
  // depends on whether the start-up recognises it as the built-in image) and its 49,164-byte
  // thumbnail.
  const std::string folder = savestate_get_dir();
  EXPECT_TRUE(folder == g_script.root + "/openbios" || folder == g_script.root + "/scph1001") << folder;
  const std::string game = savestate_get_game_identity();
  ASSERT_EQ(game.size(), 17u) << game;
  const std::string base = folder + "/state_80010000_" + game + "_slot00.";
  struct stat st;
  ASSERT_EQ(stat((base + "thumb").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 49164);
  ASSERT_EQ(stat((base + "pst").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 36);

  // A new session that loads the slot as it starts reaches the same machine 200 frames on.
  const Digest continued = g_script.continued;
  g_script = Script{};
  g_script.fresh = true;
  setenv("PSX_LOAD_SLOT", "0", 1);
  const int status = corvael_test::run_host_main(args);
  unsetenv("PSX_LOAD_SLOT");
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(g_script.loaded) << "PSX_LOAD_SLOT=0 did not load the slot";
  EXPECT_TRUE(g_script.resumed == continued) << "a fresh session resumed to another machine";
}

// The slots a session's first frames see: bit n for slot n listed (the F7 menu's question).
struct Listing {
  uint32_t listed = 0;
  bool done = false;
} g_listing;

void listing_hook() {
  if (g_listing.done) return;
  for (int slot = 0; slot < kSaveSlots; ++slot)
    if (savestate_slot_time(slot, nullptr)) g_listing.listed |= 1u << slot;
  g_listing.done = true;
  request_exit();
}

// Saves slot 0 at frame 300 and ends the run once it is written.
void save_hook() {
  static int frame;
  if (++frame == 300) request_save_slot(0);
  if (frame > 300 && (savestate_slot_exists(0) || frame > 1000)) {
    frame = 0;
    request_exit();
  }
}

// A PS-X EXE of another game that starts at the demo's entry address: its text is not the demo's.
void write_other_exe(const std::string& path) {
  std::vector<uint8_t> exe(0x800 + 0x2000, 0);
  std::memcpy(exe.data(), "PS-X EXE", 8);
  auto put = [&](size_t at, uint32_t v) { std::memcpy(exe.data() + at, &v, 4); };
  put(0x10, 0x80010000u);
  put(0x18, 0x80010000u);
  put(0x1C, 0x2000u);
  for (size_t i = 0x800; i < exe.size(); i += 4) put(i, 0x24080000u | uint32_t(i));
  corvael_test::write_file(path, exe.data(), exe.size());
}

// Two games start at the same entry address: the demo's save and a file the demo saved under the
// names used before the game's token was in them. The other game lists none of them; the demo
// lists both and loads the old-named one; nothing was renamed or removed.
TEST(SaveStateResume, SlotsBelongToTheirGame) {
  corvael_test::TempDir dir;
  host_register_frame_hook(save_hook);
  std::vector<std::string> args = corvael_test::demo_session_args(dir);
  ASSERT_EQ(corvael_test::run_host_main(args), 0);
  ASSERT_TRUE(savestate_slot_exists(0)) << "slot 0 was never written";
  const std::string folder = savestate_get_dir(), game = savestate_get_game_identity();
  const std::string own = folder + "/state_80010000_" + game + "_slot00.pst";
  const std::string old_name = folder + "/state_80010000_slot04.pst";
  ASSERT_TRUE(std::filesystem::exists(own)) << own;
  std::filesystem::copy_file(own, old_name);

  // The other game: its own executable beside its game.toml, the same entry.
  corvael_test::TempDir other;
  write_other_exe(other.file("other.exe"));
  std::string toml = corvael_test::read_text(dir.file("game.toml"));
  toml.replace(toml.find("\"demo.exe\""), 10, "\"" + other.file("other.exe") + "\"");
  corvael_test::write_file(dir.file("other.toml"), toml.data(), toml.size());
  std::vector<std::string> other_args = args;
  for (std::string& a : other_args)
    if (a == dir.file("game.toml")) a = dir.file("other.toml");
  g_listing = Listing{};
  host_register_frame_hook(listing_hook);
  ASSERT_EQ(corvael_test::run_host_main(other_args), 0);
  ASSERT_TRUE(g_listing.done);
  EXPECT_NE(std::string(savestate_get_game_identity()), game);
  EXPECT_EQ(g_listing.listed, 0u) << "the other game lists the demo's slots";

  // The demo again: both listed, and the old-named slot loads as it starts.
  g_listing = Listing{};
  ASSERT_EQ(corvael_test::run_host_main(args), 0);
  EXPECT_EQ(g_listing.listed, (1u << 0) | (1u << 4));
  g_script = Script{};
  g_script.fresh = true;
  host_register_frame_hook(script_hook);
  setenv("PSX_LOAD_SLOT", "4", 1);
  const int status = corvael_test::run_host_main(args);
  unsetenv("PSX_LOAD_SLOT");
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(g_script.loaded) << "the old-named slot of the same game did not load";
  EXPECT_TRUE(std::filesystem::exists(own));
  EXPECT_TRUE(std::filesystem::exists(old_name));
  EXPECT_FALSE(std::filesystem::exists(folder + "/state_80010000_" + game + "_slot04.pst"));
}

// A second revision of the demo: its program with every "or rd, rs, $zero" written as the "addu
// rd, rs, $zero" that does the same (so it runs as the demo does), on a disc of its own. Most of
// its words are the demo's, as with two revisions of one game or a patched copy.
std::string build_revision_disc(const corvael_test::TempDir& dir) {
  std::vector<uint8_t> exe;
  if (!corvael_test::read_file(corvael_test::build_dir() + "/assets/demo/corvael_demo.exe", exe) || exe.size() < 0x800)
    return "";
  int changed = 0;
  for (size_t at = 0x800; at + 4 <= exe.size(); at += 4) {
    uint32_t w;
    std::memcpy(&w, exe.data() + at, 4);
    if ((w >> 26) != 0 || (w & 0x3F) != 0x25 || ((w >> 16) & 31) != 0) continue;
    w = (w & ~0x3Fu) | 0x21u;
    std::memcpy(exe.data() + at, &w, 4);
    ++changed;
  }
  if (changed < 16) return "";
  const std::string root = dir.file("revision_root"), cue = dir.file("revision/revision.cue");
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(dir.file("revision"));
  std::filesystem::copy_file(corvael_test::build_dir() + "/assets/demo/disc_root/SYSTEM.CNF", root + "/SYSTEM.CNF");
  corvael_test::write_file(root + "/DEMO.EXE", exe.data(), exe.size());
  const std::string command = "'" + corvael_test::build_dir() + "/tools/mkdisc' --cue '" + cue + "' --root '" + root +
                              "' --volume-id CORVAEL_DEMO --audio-sectors 300 > /dev/null 2>&1";
  return std::system(command.c_str()) == 0 ? cue : "";
}

// Two revisions of one program that start at one entry address: each lists and loads its own
// saves, also the ones named as before the game's token was in the names, and never the other's,
// old-named or new; the start names the other revision's old-named file it leaves alone.
TEST(SaveStateResume, TwoRevisionsOfOneProgramKeepToTheirOwnSaves) {
  corvael_test::TempDir dir;
  const std::string revision = build_revision_disc(dir);
  ASSERT_FALSE(revision.empty()) << "the second revision's disc";
  std::vector<std::string> first = corvael_test::demo_session_args(dir), second = first;
  second.back() = revision;
  // Each saves slot 0, then that file is copied to the name without the game's token: the
  // demo's as slot 4, the revision's as slot 5.
  std::string folder, own[2];
  for (int r = 0; r < 2; ++r) {
    host_register_frame_hook(save_hook);
    ASSERT_EQ(corvael_test::run_host_main(r ? second : first), 0);
    folder = savestate_get_dir();
    own[r] = std::string(savestate_get_game_identity());
    const std::string saved = folder + "/state_80010000_" + own[r] + "_slot00.pst";
    ASSERT_TRUE(std::filesystem::exists(saved)) << saved;
    std::filesystem::copy_file(saved, folder + (r ? "/state_80010000_slot05.pst" : "/state_80010000_slot04.pst"));
  }
  ASSERT_NE(own[0], own[1]) << "the revisions are two games";
  for (int r = 0; r < 2; ++r) {
    SCOPED_TRACE(r ? "the revision" : "the demo");
    g_listing = Listing{};
    host_register_frame_hook(listing_hook);
    testing::internal::CaptureStdout();
    const int status = corvael_test::run_host_main(r ? second : first);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, 0);
    EXPECT_EQ(g_listing.listed, (1u << 0) | (1u << (r ? 5 : 4))) << out;
    const std::string other = r ? "state_80010000_slot04.pst" : "state_80010000_slot05.pst";
    EXPECT_NE(out.find("corvael: savestate " + other + " in " + folder + " is not listed"), std::string::npos) << out;
    // Its own old-named slot loads as it starts; the other's does not.
    for (const char* slot : {r ? "5" : "4", r ? "4" : "5"}) {
      g_script = Script{};
      g_script.fresh = true;
      host_register_frame_hook(script_hook);
      setenv("PSX_LOAD_SLOT", slot, 1);
      ASSERT_EQ(corvael_test::run_host_main(r ? second : first), 0);
      unsetenv("PSX_LOAD_SLOT");
      EXPECT_EQ(g_script.loaded, slot == std::string(r ? "5" : "4")) << "slot " << slot;
    }
  }
  for (const char* name : {"/state_80010000_slot04.pst", "/state_80010000_slot05.pst"})
    EXPECT_TRUE(std::filesystem::exists(folder + name)) << "a refused file stays where it is: " << name;
}

}  // namespace
