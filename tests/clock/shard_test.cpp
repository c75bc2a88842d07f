// Data shards: a capture of a small guest routine becomes a shard and a "PDS1" file, a second
// call with the same inputs is replayed, changed inputs are captured again, and a routine that
// touches an I/O register yields no shard.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "clock/data_shard.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "core/hash.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kCode = 0x80100000;
constexpr uint32_t kData = 0x80100100;

constexpr uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return i_type(0xF, 0, rt, imm); }
constexpr uint32_t lw(uint32_t rt, uint32_t rs, int32_t off) { return i_type(0x23, rs, rt, (uint32_t)off); }
constexpr uint32_t sw(uint32_t rt, uint32_t rs, int32_t off) { return i_type(0x2B, rs, rt, (uint32_t)off); }
constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return (rs << 21) | (rt << 16) | (rd << 11) | 0x21; }
constexpr uint32_t jr(uint32_t rs) { return (rs << 21) | 8; }

// v0 = [data] + a0; [data + 4] = v0.
const uint32_t kRoutine[] = {lui(8, 0x8010), lw(2, 8, 0x100), 0, addu(2, 2, 4), sw(2, 8, 0x104),
                             jr(31), 0};

uint32_t ram_word(uint32_t addr) {
  uint32_t w;
  std::memcpy(&w, bus_ram_base() + (addr & 0x1FFFFF), 4);
  return w;
}
void set_word(uint32_t addr, uint32_t v) { guest_poke_words(addr, &v, 1); }

template <typename T>
T take(const std::vector<uint8_t>& b, size_t* at) {
  T v;
  std::memcpy(&v, b.data() + *at, sizeof v);
  *at += sizeof v;
  return v;
}

class Shards : public ::testing::Test {
 protected:
  void SetUp() override {
    guest_machine_reset(&ctx);
    data_shard_reset();
    data_shard_set_enabled(1);
    mkdir((dir.path() + "/game").c_str(), 0755);
    mkdir((dir.path() + "/game/datashards").c_str(), 0755);
    data_shard_set_folder(dir.path().c_str(), "game");
    guest_poke_words(kCode, kRoutine, sizeof kRoutine / 4);
    set_word(kData, 100);
  }
  void TearDown() override { data_shard_reset(); }

  // One call of the routine through the recorder: 1 when it was replayed.
  int call(uint32_t a0) {
    ctx.gpr[4] = a0;
    ctx.gpr[31] = 0;
    ctx.gpr[29] = 0x801FFF00;
    ctx.gpr[2] = 0;
    if (data_shard_enter(&ctx, kCode)) return 1;
    GuestRun r;
    r.entry = kCode;
    guest_run(&ctx, &r);
    data_shard_exit(&ctx);
    return 0;
  }

  corvael_test::TempDir dir;
  CpuContext ctx{};
};

TEST_F(Shards, CaptureWritesAShardFileThatRoundTrips) {
  ASSERT_EQ(call(1), 0);
  EXPECT_EQ(data_shard_capture_active, 0u);
  const DataShard* s = data_shard_find(kCode);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(g_shards.captures_ok, 1u);
  // One read range (the data word) and one write range (the result word).
  ASSERT_EQ(s->read_range_count, 1u);
  EXPECT_EQ(s->read_ranges[0].offset, kData & 0x1FFFFF);
  EXPECT_EQ(s->read_ranges[0].length, 4u);
  ASSERT_EQ(s->write_range_count, 1u);
  EXPECT_EQ(s->write_ranges[0].offset, (kData + 4) & 0x1FFFFF);
  const uint32_t read_value = 100;
  EXPECT_EQ(s->read_crc, crc32_buffer(&read_value, 4));
  EXPECT_EQ(s->exit_regs[1], 101u);  // r2
  EXPECT_GT(s->cycles, 0u);

  char name[64];
  std::snprintf(name, sizeof name, "/game/datashards/%08X_%08X.dss", kCode, s->read_crc);
  std::vector<uint8_t> b;
  ASSERT_TRUE(corvael_test::read_file(dir.path() + name, b)) << name;
  ASSERT_GE(b.size(), 124u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "PDS1");
  size_t at = 4;
  EXPECT_EQ(take<uint32_t>(b, &at), kCode);
  EXPECT_EQ(take<uint64_t>(b, &at), s->cycles);
  const uint32_t R = take<uint32_t>(b, &at), W = take<uint32_t>(b, &at);
  const uint32_t RL = take<uint32_t>(b, &at), WL = take<uint32_t>(b, &at);
  EXPECT_EQ(R, 1u);
  EXPECT_EQ(W, 1u);
  EXPECT_EQ(take<uint32_t>(b, &at), 1u);  // a0
  at = 48;
  uint32_t regs[19];
  for (uint32_t& r : regs) r = take<uint32_t>(b, &at);
  EXPECT_EQ(std::memcmp(regs, s->exit_regs, sizeof regs), 0);
  ASSERT_EQ(at, 124u);
  ASSERT_EQ(b.size(), 124u + 8 * R + RL + 8 * W + WL);
  EXPECT_EQ(take<uint32_t>(b, &at), kData & 0x1FFFFF);
  EXPECT_EQ(take<uint32_t>(b, &at), 4u);
  EXPECT_EQ(take<uint32_t>(b, &at), 100u);
  EXPECT_EQ(take<uint32_t>(b, &at), (kData + 4) & 0x1FFFFF);
  EXPECT_EQ(take<uint32_t>(b, &at), 4u);
  EXPECT_EQ(take<uint32_t>(b, &at), 101u);
}

TEST_F(Shards, SameInputsReplayChangedInputsCaptureAgain) {
  ASSERT_EQ(call(1), 0);
  set_word(kData + 4, 0);
  const uint64_t cycles = data_shard_find(kCode)->cycles;
  ASSERT_EQ(call(1), 1);
  EXPECT_EQ(ram_word(kData + 4), 101u);
  EXPECT_EQ(ctx.gpr[2], 101u);
  EXPECT_EQ(ctx.pc, 0u);
  EXPECT_EQ(g_shards.cycles_credited, cycles);
  // Another argument: no candidate, a new capture.
  EXPECT_EQ(call(2), 0);
  // Other read bytes: the first shard fails verification, a new capture is made, and the newest
  // shard is tried first afterwards while the old one still serves its inputs.
  set_word(kData, 7);
  EXPECT_EQ(call(1), 0);
  EXPECT_EQ(g_shards.verify_failures, 1u);
  EXPECT_EQ(g_shards.shards, 3u);
  set_word(kData, 100);
  EXPECT_EQ(call(1), 1);
  EXPECT_EQ(g_shards.verify_failures, 2u);
}

TEST_F(Shards, RoutineThatReadsIoYieldsNoShard) {
  // The load reads GPUSTAT in place of the data word.
  const uint32_t io[] = {lui(8, 0x1F80), lw(2, 8, 0x1814)};
  guest_poke_words(kCode, io, 2);
  ASSERT_EQ(call(1), 0);
  EXPECT_EQ(data_shard_find(kCode), nullptr);
  EXPECT_EQ(g_shards.captures_poisoned, 1u);
  EXPECT_EQ(g_shards.poison_counts[kShardPoisonMmio], 1u);
  EXPECT_EQ(g_shards.last_poison_key, kCode);
  char json[1024];
  std::string s(json, data_shard_stats_json(json, sizeof json));
  EXPECT_NE(s.find("\"captures_poisoned\":1,"), std::string::npos) << s;
  EXPECT_NE(s.find("\"poison_mmio\":1,"), std::string::npos) << s;
  // The next call is captured again (and poisoned again): nothing was kept.
  EXPECT_EQ(call(1), 0);
  EXPECT_EQ(g_shards.captures_armed, 2u);
}

TEST_F(Shards, PoisonReasons) {
  struct Case {
    const char* what;
    void (*act)(CpuContext*);
    ShardPoisonReason reason;
  } cases[] = {
      {"DMA write", [](CpuContext*) { shard_poison_dma(); }, kShardPoisonDma},
      {"thread switch", [](CpuContext*) { shard_poison_thread(); }, kShardPoisonThread},
      {"more than 4 MiB (8 MiB RAM)",
       [](CpuContext*) {
         ram_set_8mb_mode(1);
         ram_apply_size_mode();
         shard_note_write(0x80000000, 0x400001);
         ram_8mb_mode_clear();
         ram_apply_size_mode();
       },
       kShardPoisonBudget},
      {"re-entry", [](CpuContext* c) { data_shard_enter(c, kCode); }, kShardPoisonStale},
  };
  for (const Case& c : cases) {
    data_shard_reset();
    data_shard_set_enabled(1);
    ctx.gpr[29] = 0x801FFF00;
    ctx.gpr[31] = 0;
    ASSERT_EQ(data_shard_enter(&ctx, kCode), 0) << c.what;
    ASSERT_EQ(data_shard_capture_active, 1u) << c.what;
    c.act(&ctx);
    data_shard_exit(&ctx);
    EXPECT_EQ(g_shards.poison_counts[c.reason], 1u) << c.what;
    EXPECT_EQ(g_shards.shards, 0u) << c.what;
  }
  // A call of another routine during a capture is ignored; ROM reads are not noted.
  data_shard_reset();
  data_shard_set_enabled(1);
  ASSERT_EQ(data_shard_enter(&ctx, kCode), 0);
  EXPECT_EQ(data_shard_enter(&ctx, kCode + 0x40), 0);
  shard_note_read(0xBFC00000, 4);
  EXPECT_EQ(g_shards.poisoned, 0u);
  EXPECT_EQ(g_shards.noted_bytes, 0u);
}

}  // namespace
