// State digests on a real machine (every device powered on, the SPU tone program run on it): each
// part against a CRC this test computes from the same state, the PC rule of post and baseline
// digests, the title hook, the SPU registers-only switch and the controller-port layout check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/hash.h"
#include "geometry/gte.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "netplay/netplay_profile.h"
#include "netplay/rb_digest.h"
#include "netplay/rb_host.h"
#include "savestate/state_fixture.h"
#include "spu_sio/sio.h"
#include "spu_sio/spu.h"

namespace {

uint32_t crc_of_words(std::vector<uint32_t> v) { return crc32_buffer(v.data(), v.size() * 4); }

template <class SizeFn, class SaveFn>
std::vector<uint8_t> blob(SizeFn size, SaveFn save) {
  std::vector<uint8_t> b(size());
  save(b.data());
  return b;
}

class Digests : public state_test::Machine {
 protected:
  void TearDown() override {
    unsetenv("PSX_RB_SPU_DIG_REGS_ONLY");
    rb_digest_reset_switch_for_tests();
    rb_digest_set_sio_layout(nullptr);
    netplay_profile_reset_for_tests();
    state_test::Machine::TearDown();
  }
};

TEST_F(Digests, PartsAreCrcsOfTheirStateAndCoreCombinesFive) {
  RbDigestParts p;
  rb_digest_parts(&ctx, &p);
  // cpu: registers, PC, HI, LO, SR, CAUSE, EPC, GTE data and control, in that order.
  std::vector<uint32_t> cpu(ctx.gpr, ctx.gpr + 32);
  cpu.insert(cpu.end(), {ctx.pc, ctx.hi, ctx.lo, ctx.cop0[12], ctx.cop0[13], ctx.cop0[14]});
  cpu.insert(cpu.end(), ctx.gte_data, ctx.gte_data + 31);
  cpu.push_back(gte_leading_count(ctx.gte_data[30]));  // register 31 as the console reads it
  cpu.insert(cpu.end(), ctx.gte_ctrl, ctx.gte_ctrl + 32);
  EXPECT_EQ(p.cpu, crc_of_words(cpu));
  EXPECT_EQ(p.ram, crc32_buffer(bus_ram_base(), bus_ram_size()));
  std::vector<uint32_t> dirty;
  for (uint32_t i = 0; i < ram_dirty_bitmap_words(); ++i) dirty.push_back(ram_dirty_bitmap_word(i));
  EXPECT_EQ(p.dirty, crc_of_words(dirty));
  EXPECT_EQ(p.title, 0u);
  EXPECT_EQ(p.core, crc_of_words({p.cpu, p.clk, p.tim, p.ram, p.dirty}));
  EXPECT_EQ(rb_digest(&ctx), p.core);
  EXPECT_EQ(rb_digest_with_cd(&ctx), crc_of_words({p.core, rb_digest_cd()}));

  // The devices' blobs, the trailing 12 GPU bytes left out of av.
  std::vector<uint8_t> gpu = blob(gpu_state_size, gpu_state_write);
  ASSERT_GE(gpu.size(), 12u);
  std::fill(gpu.end() - 12, gpu.end(), 0);
  gpu.insert(gpu.end(), reinterpret_cast<const uint8_t*>(get_vram_shadow()),
             reinterpret_cast<const uint8_t*>(get_vram_shadow()) + 1024 * 512 * 2);
  EXPECT_EQ(rb_digest_av(), crc32_buffer(gpu.data(), gpu.size()));
  const std::vector<uint8_t> spu_regs = blob(spu_state_size, spu_save_state);
  std::vector<uint8_t> spu(4);
  const uint32_t regs_crc = crc32_buffer(spu_regs.data(), spu_regs.size());
  std::memcpy(spu.data(), &regs_crc, 4);
  spu.insert(spu.end(), spu_get_ram(), spu_get_ram() + spu_ram_size());
  const uint32_t spu_crc = crc32_buffer(spu.data(), spu.size());
  EXPECT_EQ(rb_digest_spu(), spu_crc);
  const std::vector<uint8_t> mdec = blob(mdec_state_size, mdec_save_state);
  EXPECT_EQ(rb_digest_mdec(), crc32_buffer(mdec.data(), mdec.size()));
  EXPECT_EQ(rb_digest_aux(), crc_of_words({spu_crc, rb_digest_mdec()}));
  EXPECT_EQ(rb_digest_ext(),
            crc_of_words({rb_digest_aux(), rb_digest_cd(), rb_digest_spad(), rb_digest_dma(), rb_digest_sio()}));
  // Repeated digests of the same state agree (the shared buffers are reused, not stale).
  EXPECT_EQ(rb_digest_av(), crc32_buffer(gpu.data(), gpu.size()));
  EXPECT_EQ(rb_digest_spu(), spu_crc);
}

// A frame's digests of one state share one read of RAM: inside the scope a change the clock did
// not see (a state load) counts only once the load forgets the memo; outside it every digest reads.
TEST_F(Digests, TheRamMemoHoldsWithinAFrameAndALoadForgetsIt) {
  const uint32_t before = rb_digest(&ctx);
  rb_digest_memo_begin();
  EXPECT_EQ(rb_digest(&ctx), before);
  bus_ram_base()[0x1000] ^= 0x5A;
  EXPECT_EQ(rb_digest(&ctx), before) << "the memo stands for the frame's state";
  rb_digest_memo_forget();
  const uint32_t loaded = rb_digest(&ctx);
  EXPECT_NE(loaded, before);
  rb_digest_memo_end();
  bus_ram_base()[0x1000] ^= 0x5A;
  EXPECT_EQ(rb_digest(&ctx), before) << "outside the scope RAM is read every time";
}

// The digests' fast CRC is crc32_update's, for every length and alignment and any running value.
TEST(DigestCrc, TheFoldedCrcEqualsTheTableCrc) {
  std::vector<uint8_t> data(4096 + 64);
  uint32_t x = 12345;
  for (uint8_t& b : data) b = uint8_t((x = x * 1103515245u + 12345u) >> 16);
  for (size_t offset : {0u, 1u, 7u, 16u})
    for (size_t length : {0u, 1u, 15u, 63u, 64u, 65u, 79u, 80u, 127u, 128u, 129u, 1000u, 4096u})
      for (uint32_t crc : {0xFFFFFFFFu, 0u, 0x12345678u})
        EXPECT_EQ(rb_crc32_update(crc, data.data() + offset, length), crc32_update(crc, data.data() + offset, length))
            << "offset " << offset << " length " << length << " crc " << crc;
}

TEST_F(Digests, NullContextGivesZero) {
  RbDigestParts p;
  std::memset(&p, 0xAB, sizeof p);
  rb_digest_parts(nullptr, &p);
  EXPECT_EQ(p.cpu | p.clk | p.tim | p.ram | p.dirty | p.title | p.core, 0u);
  EXPECT_EQ(rb_digest(nullptr), 0u);
  EXPECT_EQ(rb_digest_with_cd(nullptr), 0u);
}

TEST_F(Digests, StatesDifferingOnlyInPcShareThePostDigest) {
  CpuContext other = ctx;
  other.pc = ctx.pc + 4;
  EXPECT_NE(rb_digest(&ctx), rb_digest(&other)) << "the baseline digest covers the PC";
  CpuContext a, b;
  rb_ctx_copy_zero_pc(&a, &ctx);
  rb_ctx_copy_zero_pc(&b, &other);
  EXPECT_EQ(rb_digest(&a), rb_digest(&b));
  // A stored LZCR word that lags behind LZCS is not machine state (loading gives the derived one).
  CpuContext lagging = ctx;
  lagging.gte_data[31] ^= 0x3F;
  EXPECT_EQ(rb_digest(&lagging), rb_digest(&ctx));
  other.gpr[5] ^= 1;
  rb_ctx_copy_zero_pc(&b, &other);
  EXPECT_NE(rb_digest(&a), rb_digest(&b)) << "a register still counts";
}

uint32_t s_hook_value = 0x5EED1234u;
uint32_t title_hook() { return s_hook_value; }

TEST_F(Digests, TitleHookIsTheSixthValue) {
  static const TitleNetplayProfile profile = {"sim", "digest test", 1, 1, 0, 0, nullptr, title_hook, 0,
                                              nullptr, nullptr, nullptr, nullptr};
  ASSERT_TRUE(register_title_netplay_profile(&profile));
  RbDigestParts p;
  rb_digest_parts(&ctx, &p);
  EXPECT_EQ(p.title, 0u) << "a profile that is not active adds nothing";
  netplay_profile_set_active(1);
  rb_digest_parts(&ctx, &p);
  EXPECT_EQ(p.title, s_hook_value);
  EXPECT_EQ(p.core, crc_of_words({p.cpu, p.clk, p.tim, p.ram, p.dirty, s_hook_value}));
}

TEST_F(Digests, SpuRegistersOnlySwitch) {
  struct Case {
    const char* value;
    bool on;
  };
  const uint32_t spu = rb_digest_spu(), aux = rb_digest_aux(), ext = rb_digest_ext();
  const uint32_t core = rb_digest(&ctx), av = rb_digest_av();
  for (const Case& c : {Case{"1", true}, Case{"1x", false}, Case{"2", false}, Case{"", false}}) {
    setenv("PSX_RB_SPU_DIG_REGS_ONLY", c.value, 1);
    rb_digest_reset_switch_for_tests();
    testing::internal::CaptureStderr();
    const uint32_t s = rb_digest_spu();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rb_spu_digest_regs_only(), c.on) << c.value;
    EXPECT_EQ(err.find("corvael: rb SPU digest REGS-ONLY") != std::string::npos, c.on) << c.value;
    EXPECT_EQ(s != spu, c.on) << c.value;
    EXPECT_EQ(rb_digest_aux() != aux, c.on) << c.value;
    EXPECT_EQ(rb_digest_ext() != ext, c.on) << c.value;
    EXPECT_EQ(rb_digest(&ctx), core) << c.value;
    EXPECT_EQ(rb_digest_av(), av) << c.value;
  }
}

uint32_t s_layout[5];
void test_layout(uint32_t out[5]) { std::memcpy(out, s_layout, sizeof s_layout); }

TEST_F(Digests, SioLayoutDecidesWhatTheDigestCovers) {
  const std::vector<uint8_t> b = blob(sio_state_size, sio_save_state);
  const uint32_t n = uint32_t(b.size());
  uint32_t own[5];
  sio_state_describe(own);
  ASSERT_EQ(own[4], n);
  // The port's own layout: the trailing timing section stays out of `sio`.
  EXPECT_EQ(rb_digest_sio(), crc32_buffer(b.data(), own[3]));
  SioDigestParts parts;
  rb_digest_sio_parts(&parts);
  uint32_t start = 0;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(parts.section[i], crc32_buffer(b.data() + start, own[i] - start)) << i;
    start = own[i];
  }
  // A layout that does not describe the blob: the whole blob, and no sections.
  struct Case {
    const char* name;
    uint32_t layout[5];
  };
  const Case cases[] = {
      {"total too large", {10, 46, own[2], own[3], n + 1}},
      {"total too small", {10, 46, own[2], own[3], n - 1}},
  };
  for (const Case& c : cases) {
    std::memcpy(s_layout, c.layout, sizeof s_layout);
    rb_digest_set_sio_layout(test_layout);
    EXPECT_EQ(rb_digest_sio(), crc32_buffer(b.data(), n)) << c.name;
    rb_digest_sio_parts(&parts);
    for (uint32_t v : parts.section) EXPECT_EQ(v, 0u) << c.name;
  }
  // Boundaries out of order: no sections either.
  const uint32_t disorder[5] = {46, 10, own[2], own[3], n};
  std::memcpy(s_layout, disorder, sizeof s_layout);
  rb_digest_sio_parts(&parts);
  for (uint32_t v : parts.section) EXPECT_EQ(v, 0u);
}

}  // namespace
