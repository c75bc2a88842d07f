// The cache control register (FFFE0130h) and the instruction cache's tags in a state image, with
// the cache model on: a state saved with the cache off runs with uncached fetch costs wherever it
// is loaded, and images written before the register was stored load with its reset value.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "clock/cost.h"
#include "core/bus.h"
#include "support/test_support.h"
#include "tests/fuzz/state_machine.h"
#include "tests/savestate/state_fixture.h"

namespace {

using namespace state_test;

constexpr uint32_t kCacheControl = 0xFFFE0130u;
constexpr uint32_t kCacheOff = kBiosCacheControl & ~(1u << 11);

class CacheState : public ::testing::Test {
 protected:
  // A freshly powered machine that ran cpu_timing.exe (the cache control register back at the
  // BIOS value, the timed loop's lines in the cache).
  void power_on_and_time() {
    spu_reset();
    sio_reset();
    cdrom_init("/nonexistent/corvael-test-no-disc.cue");
    GuestRun run;
    std::string error;
    ASSERT_TRUE(guest_run_exe_with_gpu(&ctx, "cpu_timing.exe", &run, &error)) << error;
    ASSERT_EQ(ctx.gpr[2], 0x0ED6u);
    ctx.pc = kEntry;
  }
  // The timed loop again on the machine as it is (the program is loaded afresh, the cache control
  // register left alone): the KSEG0 figure a pass of its first run and the register it found.
  void time_again(uint32_t* per_pass, uint32_t* found) {
    GuestRun run;
    std::string error;
    ASSERT_TRUE(guest_load_exe(&ctx, corvael_test::guest_path("cpu_timing.exe"), &run, &error)) << error;
    guest_run(&ctx, &run);
    ASSERT_EQ(ctx.gpr[2], 0x0ED6u);
    *per_pass = (guest_mailbox(0) - guest_mailbox(3) + 500) / 1000;
    *found = guest_mailbox(5);
  }
  std::vector<uint8_t> raw() {
    uint8_t* p = nullptr;
    size_t n = 0;
    EXPECT_EQ(savestate_save_raw_blob(&ctx, kBios, kEntry, &p, &n), 1);
    std::vector<uint8_t> v(p, p + n);
    std::free(p);
    return v;
  }
  int apply(const std::vector<uint8_t>& b) { return savestate_apply(b.data(), b.size(), kBios, kEntry, &ctx); }

  CpuContext ctx{};
};

TEST_F(CacheState, ASaveWithTheCacheOffLoadsIntoAFreshMachineWithTheCacheOff) {
  ASSERT_TRUE(icache_enabled());
  power_on_and_time();
  std::vector<uint32_t> warm(g_icache.tag, g_icache.tag + 1024);
  ctx.write32(kCacheControl, kCacheOff);  // as a guest store: the tags go aside
  const std::vector<uint8_t> image = raw();
  const Image im = Image::parse(image);
  EXPECT_EQ(im.header[7], 23u);
  EXPECT_EQ(im.ids()[19], 22u);

  power_on_and_time();  // a fresh machine: the cache on
  ASSERT_EQ(g_mem.cache_control, kBiosCacheControl);
  ASSERT_EQ(apply(image), 1);
  EXPECT_EQ(g_mem.cache_control, kCacheOff);
  uint32_t per_pass = 0, found = 0;
  time_again(&per_pass, &found);
  EXPECT_EQ(found, kCacheOff);
  EXPECT_EQ(per_pass, 21u) << "every fetch from RAM uncached";
  // Turned on again, the cache has the lines it had when the state was saved (nothing fills
  // while it is off).
  ctx.write32(kCacheControl, kBiosCacheControl);
  EXPECT_EQ(std::vector<uint32_t>(g_icache.tag, g_icache.tag + 1024), warm);
  ctx.write32(kCacheControl, kCacheOff);

  // The same state saved again is the same image.
  ASSERT_EQ(apply(image), 1);
  EXPECT_EQ(raw(), image);
}

// An image without the register loads with its reset value, whatever the machine had: the loop is
// cached again. The fixture is the state-image fuzz corpus's machine seed, written before the
// register was stored.
TEST_F(CacheState, AnImageWithoutTheRegisterLoadsWithItsResetValue) {
  ASSERT_TRUE(icache_enabled());
  std::vector<uint8_t> old;
  const std::string seed = corvael_test::source_dir() + "/tests/fuzz/corpus/state_image/seed-machine.bin";
  ASSERT_TRUE(corvael_test::read_file(seed, old)) << seed;
  const Image im = Image::parse(old);
  ASSERT_EQ(im.header[7], 19u) << seed << " was written again: it no longer shows an earlier image";
  fuzz_state_machine_power_on(&ctx);
  ctx.write32(kCacheControl, kCacheOff);
  ASSERT_EQ(savestate_apply(old.data(), old.size(), kFuzzStateBios, kFuzzStateEntry, &ctx), 1);
  EXPECT_EQ(g_mem.cache_control, kBiosCacheControl);
  uint32_t per_pass = 0, found = 0;
  time_again(&per_pass, &found);
  EXPECT_EQ(found, kBiosCacheControl);
  EXPECT_EQ(per_pass, 3u);

  // The register is one 32-bit word; any other length is refused before anything changes.
  power_on_and_time();
  Image bad = Image::parse(raw());
  bad.find(22)->payload.push_back(0);
  const std::vector<uint8_t> refused = bad.bytes();
  char reason[256] = "";
  EXPECT_EQ(savestate_check_image(refused.data(), refused.size(), kBios, kEntry, reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "section=22(payload of 5 bytes refused)");
}

// The memory-control registers and the external bus timing they set. A machine that gave the BIOS
// ROM a slower read delay and saved before the write was in force loads into a fresh machine with
// the register reading back as written and the same fetch and load cycles, the old timing still in
// force for the next two fetches.
using MemControlState = CacheState;

constexpr uint32_t kRomDelaySize = 0x1F801010u;
constexpr uint32_t kSlowRom = 0x0013247Fu;  // read delay 8 instead of the BIOS's 4

// The ROM's timing as the machine sees it: three uncached ROM fetches in a row, then the slow-load
// latency of every region and kind.
std::vector<uint64_t> rom_timing(CpuContext* ctx) {
  std::vector<uint64_t> t;
  for (uint32_t k = 0; k < 3; ++k) {
    const uint64_t before = sched_now();
    icache_fetch(ctx, 0xBFC00100u + 4 * k);
    t.push_back(sched_now() - before);
  }
  for (uint32_t r = 0; r < kMemctlRegions; ++r)
    for (uint32_t kind = 0; kind < 4; ++kind) t.push_back(memctl_load_latency(r, kind));
  return t;
}

TEST_F(MemControlState, ASlowerRomDelayAndItsPendingChangeSurviveALoadIntoAFreshMachine) {
  power_on_and_time();
  ctx.write32(kRomDelaySize, kSlowRom);  // as a guest store: in force from the second fetch
  ASSERT_EQ(ctx.read32(kRomDelaySize), kSlowRom);
  const std::vector<uint8_t> image = raw();
  EXPECT_NE(Image::parse(image).find(23), nullptr);
  const std::vector<uint64_t> want = rom_timing(&ctx);
  ASSERT_EQ(want[0], want[1]);
  ASSERT_LT(want[1], want[2]) << "the write is in force after the second fetch";

  power_on_and_time();  // a fresh machine: the BIOS's timing
  ASSERT_EQ(ctx.read32(kRomDelaySize), 0u);
  ASSERT_EQ(apply(image), 1);
  EXPECT_EQ(raw(), image) << "saved again before anything ran, the same image";
  EXPECT_EQ(ctx.read32(kRomDelaySize), kSlowRom);
  EXPECT_EQ(rom_timing(&ctx), want);
}

// An image written before the registers were stored loads with the BIOS's timing (the fixture is
// the fuzz corpus's machine seed); a section of another length or with a state the timing model
// cannot be in is refused by name before anything changes.
TEST_F(MemControlState, AnOlderImageLoadsWithTheBiosTimingAndABadSectionIsRefused) {
  std::vector<uint8_t> old;
  const std::string seed = corvael_test::source_dir() + "/tests/fuzz/corpus/state_image/seed-machine.bin";
  ASSERT_TRUE(corvael_test::read_file(seed, old)) << seed;
  ASSERT_EQ(Image::parse(old).find(23), nullptr) << seed << " was written again: it no longer shows an earlier image";
  fuzz_state_machine_power_on(&ctx);
  ASSERT_EQ(savestate_apply(old.data(), old.size(), kFuzzStateBios, kFuzzStateEntry, &ctx), 1);
  EXPECT_EQ(memctl_load_latency(kMemctlBios, 0), 29u - 3) << "the BIOS's 0013243Fh with COM_DELAY 00031125h";
  EXPECT_EQ(memctl_load_latency(kMemctlExp2, 3), 61u - 4);

  power_on_and_time();
  const Image good = Image::parse(raw());
  struct Case {
    const char* what;
    void (*spoil)(std::vector<uint8_t>&);
    const char* reason;
  };
  const Case cases[] = {
      {"one byte more", [](std::vector<uint8_t>& p) { p.push_back(0); }, "section=23(payload of 149 bytes refused)"},
      {"one byte less", [](std::vector<uint8_t>& p) { p.pop_back(); }, "section=23(payload of 147 bytes refused)"},
      {"three fetches pending", [](std::vector<uint8_t>& p) { p[64 + 40] = 3; },
       "section=23(payload of 148 bytes refused)"},
      {"a tenth register written", [](std::vector<uint8_t>& p) { p[64 + 37] = 2; },
       "section=23(payload of 148 bytes refused)"},
  };
  for (const Case& c : cases) {
    Image bad = good;
    c.spoil(bad.find(23)->payload);
    const std::vector<uint8_t> refused = bad.bytes();
    char reason[256] = "";
    EXPECT_EQ(savestate_check_image(refused.data(), refused.size(), kBios, kEntry, reason, sizeof reason), 0) << c.what;
    EXPECT_STREQ(reason, c.reason) << c.what;
  }
}

// A GPU display list that loops shares the bus with the CPU until channel 2 stops: the sharing
// comes back with a state saved while it holds, an older image (the fuzz corpus's machine seed)
// loads with the bus unshared, and a flag word with other bits is refused by name.
TEST_F(CacheState, TheLoopingListsBusSharingSurvivesALoad) {
  power_on_and_time();
  sched_set_bus_shared(1);
  const std::vector<uint8_t> shared = raw();
  ASSERT_NE(Image::parse(shared).find(24), nullptr);
  sched_set_bus_shared(0);
  ASSERT_EQ(apply(shared), 1);
  EXPECT_EQ(sched_bus_shared(), 1);

  std::vector<uint8_t> old;
  const std::string seed = corvael_test::source_dir() + "/tests/fuzz/corpus/state_image/seed-machine.bin";
  ASSERT_TRUE(corvael_test::read_file(seed, old)) << seed;
  ASSERT_EQ(Image::parse(old).find(24), nullptr) << seed << " was written again: it no longer shows an earlier image";
  fuzz_state_machine_power_on(&ctx);
  sched_set_bus_shared(1);
  ASSERT_EQ(savestate_apply(old.data(), old.size(), kFuzzStateBios, kFuzzStateEntry, &ctx), 1);
  EXPECT_EQ(sched_bus_shared(), 0);

  power_on_and_time();
  Image bad = Image::parse(raw());
  bad.find(24)->payload[0] = 2;
  const std::vector<uint8_t> refused = bad.bytes();
  char reason[256] = "";
  EXPECT_EQ(savestate_check_image(refused.data(), refused.size(), kBios, kEntry, reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "section=24(payload of 4 bytes refused)");
  sched_set_bus_shared(0);
}

// What open-bus reads give back is the word the bus carried last: it comes back with a load, so a
// re-run from a state reads the same upper halves and expansion-3 words as the first run did;
// an older image loads with 0.
TEST_F(CacheState, TheBusLastDataSurvivesALoad) {
  power_on_and_time();
  bus_set_open_data(0x12345678u);
  const std::vector<uint8_t> saved = raw();
  ASSERT_NE(Image::parse(saved).find(27), nullptr);
  bus_set_open_data(0xCAFEF00Du);
  ASSERT_EQ(apply(saved), 1);
  EXPECT_EQ(bus_open_data(), 0x12345678u);
  EXPECT_EQ(bus_read32(0xBFA00000u), 0xFF785678u) << "expansion 3 after the load";

  std::vector<uint8_t> old;
  const std::string seed = corvael_test::source_dir() + "/tests/fuzz/corpus/state_image/seed-machine.bin";
  ASSERT_TRUE(corvael_test::read_file(seed, old)) << seed;
  ASSERT_EQ(Image::parse(old).find(27), nullptr) << seed;
  fuzz_state_machine_power_on(&ctx);
  bus_set_open_data(0xCAFEF00Du);
  ASSERT_EQ(savestate_apply(old.data(), old.size(), kFuzzStateBios, kFuzzStateEntry, &ctx), 1);
  EXPECT_EQ(bus_open_data(), 0u);
}

}  // namespace
