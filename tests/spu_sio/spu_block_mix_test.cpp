// The block mixer (each voice rendered over a whole batch, then the rest of every sample) against
// the sample-by-sample order, on seeded random register programs: keys on and off, pitch,
// envelope and volume changes between batches of every length, loops, ends and loop starts
// crossed inside batches, noise, pitch modulation, the reverb and its writes switched on and off,
// the IRQ address hit by block fetches, capture writes and the reverb, voices playing from the
// capture buffers or the reverb work area, CD input and the extra voice bank. Both orders must
// give the same frames, the same state blob after every step, the same sound RAM, events and
// interrupt.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "clock/sched.h"
#include "clock/timers.h"
#include "spu_sio/spu.h"

namespace {

constexpr uint32_t kSpuBase = 0x1F801C00;

// xorshift32: a program is the same for both orders.
struct Rng {
  uint32_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  uint32_t below(uint32_t n) { return next() % n; }
  bool chance(uint32_t percent) { return below(100) < percent; }
};

struct Record {
  std::vector<int16_t> frames;
  std::vector<std::vector<uint8_t>> states;  // after every step
  std::vector<uint8_t> ram;
  std::vector<SpuEvent> events;
  uint32_t i_stat = 0;
  SpuStats stats{};
};

void wr(uint32_t a, uint32_t v) { spu_write_register(a, v); }

// Sound RAM from 0x1000: random ADPCM blocks whose flags end, loop and mark loop starts now and
// then; the capture buffers and the reverb work area hold whatever the mix writes there.
void fill_samples(Rng& r) {
  wr(0x1F801DA6, 0x1000 / 8);
  for (uint32_t b = 0; b < 2048; b++) {
    static const uint8_t kFlags[] = {0, 0, 0, 0, 0, 0, 4, 1, 3, 2, 6, 7};
    const uint16_t header = uint16_t(r.below(16) | (r.below(6) << 4));
    wr(0x1F801DA8, header | (uint16_t(kFlags[r.below(sizeof kFlags)]) << 8));
    for (int i = 0; i < 7; i++) wr(0x1F801DA8, r.next() & 0xFFFF);
  }
}

// Sample starts that several voices share, so that one IRQ address is met by several voices in
// one batch.
uint32_t s_pool[8];

// A start address: mostly sample data, sometimes the capture buffers or the reverb work area, or
// just below the work area or the top of sound RAM, from where a voice walks into the work area
// or wraps into the capture buffers inside a batch.
uint32_t start_unit(Rng& r) {
  switch (r.below(200)) {
    case 0: return r.below(0x1000) / 8;
    case 1: return (0x7E000 + r.below(0x2000)) / 8;
    case 2: return (0x7DF00 + 16 * r.below(16)) / 8;
    case 3: return (0x7FF00 + 16 * r.below(16)) / 8;
    default: return r.chance(50) ? s_pool[r.below(8)] : (0x1000 + 16 * r.below(2048)) / 8;
  }
}

uint16_t volume(Rng& r) {
  if (r.chance(25)) return uint16_t(0x8000 | (r.next() & 0x7F7F));  // sweeping
  return uint16_t(r.next() & 0x7FFF);
}

void random_write(Rng& r) {
  const uint32_t v = r.below(24);
  const uint32_t voice = kSpuBase + 16 * v;
  switch (r.below(200)) {
    case 0: wr(voice + 0x0, volume(r)); break;
    case 1: wr(voice + 0x2, volume(r)); break;
    case 2: wr(voice + 0x4, r.chance(10) ? 0x4000 + r.below(0xC000) : r.below(0x3000)); break;
    case 3: wr(voice + 0x6, start_unit(r)); break;
    case 4: wr(voice + 0x8, r.next() & 0xFFFF); break;
    case 5: wr(voice + 0xA, r.next() & 0xFFFF); break;
    case 6: wr(voice + 0xE, start_unit(r)); break;
    case 7:
      wr(0x1F801D88, r.next() & 0xFFFF);
      wr(0x1F801D8A, r.next() & 0xFF);
      break;
    case 8:
      wr(0x1F801D8C, r.next() & r.next() & 0xFFFF);
      wr(0x1F801D8E, r.next() & r.next() & 0xFF);
      break;
    case 9:
      wr(0x1F801D90, r.next() & 0xFFFF);
      wr(0x1F801D92, r.next() & 0xFF);
      break;
    case 10:
      wr(0x1F801D94, r.next() & r.next() & 0xFFFF);
      wr(0x1F801D96, r.next() & r.next() & 0xFF);
      break;
    case 11:
      wr(0x1F801D98, r.next() & 0xFFFF);
      wr(0x1F801D9A, r.next() & 0xFF);
      break;
    case 12: {
      // Enabled, with CD audio, CD reverb, the IRQ check and reverb writes at random; any noise
      // clock.
      const uint16_t bits = uint16_t(r.next() & (0x01 | 0x04 | 0x40 | 0x80 | 0x3F00));
      wr(0x1F801DAA, 0x8000 | bits);
      break;
    }
    case 13: {
      const uint32_t where = r.below(6);
      const uint32_t a = where == 0   ? r.below(0x1000)
                         : where == 1 ? 0x1000 + r.below(0x8000)
                         : where == 2 ? 0x7E000 + r.below(0x2000)
                                      : s_pool[r.below(8)] * 8 + 16 * r.below(6);
      wr(0x1F801DA4, a / 8);
      break;
    }
    case 14: wr(0x1F801DC0 + 2 * r.below(32), r.next() & 0xFFFF); break;
    default: {
      int16_t cd[2 * 300];
      for (auto& x : cd) x = int16_t(r.next());
      spu_push_cd_audio(cd, int32_t(1 + r.below(300)));
      break;
    }
  }
}

// Every field that either order could get wrong, compared.
void expect_same(const Record& a, const Record& b, const std::string& what) {
  ASSERT_EQ(a.frames.size(), b.frames.size()) << what;
  size_t first = 0;
  while (first < a.frames.size() && a.frames[first] == b.frames[first]) ++first;
  EXPECT_EQ(first, a.frames.size()) << what << ": frames differ from frame " << first / 2;
  ASSERT_EQ(a.states.size(), b.states.size()) << what;
  for (size_t s = 0; s < a.states.size(); s++)
    ASSERT_EQ(a.states[s], b.states[s]) << what << ": the state differs after step " << s;
  EXPECT_EQ(a.ram, b.ram) << what;
  ASSERT_EQ(a.events.size(), b.events.size()) << what;
  for (size_t e = 0; e < a.events.size(); e++)
    ASSERT_EQ(std::memcmp(&a.events[e], &b.events[e], sizeof(SpuEvent)), 0)
        << what << ": event " << e << " (kind " << int(a.events[e].kind) << " voice " << int(a.events[e].v)
        << " against kind " << int(b.events[e].kind) << " voice " << int(b.events[e].v) << ")";
  EXPECT_EQ(a.i_stat, b.i_stat) << what;
  EXPECT_EQ(a.stats.render_frames, b.stats.render_frames) << what;
  EXPECT_EQ(a.stats.nonzero_frames, b.stats.nonzero_frames) << what;
  EXPECT_EQ(a.stats.peak, b.stats.peak) << what;
}

// Fills in the end of a record: sound RAM, events, interrupt and statistics.
void finish_record(Record& rec) {
  rec.ram.assign(spu_get_ram(), spu_get_ram() + spu_ram_size());
  rec.events.resize(static_cast<size_t>(spu_event_count()));
  rec.events.resize(spu_copy_events(rec.events.data(), uint32_t(rec.events.size())));
  rec.i_stat = g_irq.i_stat;
  spu_get_stats(&rec.stats);
}

void mix_samples(Record& rec, uint32_t samples) {
  static int16_t drain[2 * kSpuOutputRingFrames];
  g_sched.base += uint64_t(samples) * kSpuCyclesPerSample;
  spu_mix_to_now();
  const uint32_t n = spu_read_output(drain, kSpuOutputRingFrames);
  rec.frames.insert(rec.frames.end(), drain, drain + 2 * n);
  std::vector<uint8_t> state(spu_state_size());
  spu_save_state(state.data());
  rec.states.push_back(std::move(state));
}

void reset_all(bool by_sample) {
  spu_set_mix_by_sample(by_sample);
  sched_clock_reset();
  g_irq.i_stat = 0;
  g_irq.i_mask = 0;
  spu_reset();
  spu_mix_to_now();
}

Record run_program(uint32_t seed, bool by_sample, bool extra_bank) {
  reset_all(by_sample);
  Rng r{seed};
  fill_samples(r);
  for (uint32_t& u : s_pool) u = (0x1000 + 16 * r.below(2048)) / 8;
  // A small reverb work area at the top, so the voices that start there walk through it.
  wr(0x1F801DA2, (0x80000 - 0x2000) / 8);
  for (uint32_t i = 0; i < 32; i++) wr(0x1F801DC0 + 2 * i, (i < 2 || (i >= 10 && i < 30)) ? r.below(0x400) : r.next());
  wr(0x1F801D84, 0x3000);
  wr(0x1F801D86, 0xD000);
  wr(0x1F801D80, 0x3FFF);
  wr(0x1F801D82, 0x8000 | 0x45);
  wr(0x1F801DB0, 0x4000);
  wr(0x1F801DB2, 0x2000);
  wr(0x1F801DAA, 0x8000 | 0x80 | 0x05);
  for (uint32_t v = 0; v < 24; v++) {
    const uint32_t voice = kSpuBase + 16 * v;
    wr(voice + 0x0, volume(r));
    wr(voice + 0x2, volume(r));
    wr(voice + 0x4, 0x200 + r.below(0x2000));
    wr(voice + 0x6, start_unit(r));
    wr(voice + 0x8, r.next() & 0xFFFF);
    wr(voice + 0xA, r.next() & 0xFFFF);
  }
  wr(0x1F801D88, 0xFFFF);
  wr(0x1F801D8A, 0x00FF);
  if (extra_bank) {
    std::vector<uint8_t> bank(16 * 64);
    for (size_t i = 0; i < bank.size(); i++) bank[i] = uint8_t(r.next());
    for (size_t b = 0; b < 64; b++) bank[16 * b + 1] = b == 63 ? 3 : 0;
    spu_mod_load_bank(1, bank.data(), uint32_t(bank.size()));
  }

  Record rec;
  for (int step = 0; step < 120; step++) {
    const uint32_t writes = r.below(4);
    for (uint32_t w = 0; w < writes; w++) random_write(r);
    if (extra_bank && r.chance(20)) {
      const uint16_t regs[8] = {volume(r), volume(r), uint16_t(r.below(0x3000)), 0, uint16_t(r.next()),
                                uint16_t(r.next()), 0, 0};
      spu_mod_key_on(r.below(24), 1, regs, r.below(4));
    }
    // From one sample to a few batches; short ones go sample by sample in either order.
    mix_samples(rec, r.chance(30) ? 1 + r.below(20) : 1 + r.below(5000));
    // The IRQ check is acknowledged now and then so that it can fire again.
    if (r.chance(50)) {
      const uint16_t c = spu_get_control();
      wr(0x1F801DAA, c & ~0x40u);
      wr(0x1F801DAA, r.chance(50) ? c | 0x40 : c);
    }
  }
  finish_record(rec);
  spu_set_mix_by_sample(false);
  return rec;
}

int count_kind(const std::vector<SpuEvent>& e, uint8_t kind) {
  int n = 0;
  for (const SpuEvent& x : e) n += x.kind == kind;
  return n;
}

TEST(SpuBlockMix, RandomProgramsMixAlikeInBothOrders) {
  int irqs = 0, ends = 0, loops = 0;
  uint64_t blocks0, blocks1, given_up0, given_up1, given_up = 0;
  for (const uint32_t seed : {1u, 7u, 1234u, 99991u, 0xC0FFEEu, 0x5EED5u}) {
    for (const bool extra : {false, true}) {
      const Record a = run_program(seed, true, extra);
      spu_mix_order_counts(&blocks0, nullptr, &given_up0);
      const Record b = run_program(seed, false, extra);
      spu_mix_order_counts(&blocks1, nullptr, &given_up1);
      // Most batches long enough for a block pass take it (120 steps, a third of them short).
      EXPECT_GT(blocks1 - blocks0, 40u) << seed;
      given_up += given_up1 - given_up0;
      const std::string what = "seed " + std::to_string(seed) + (extra ? " with the extra bank" : "");
      expect_same(a, b, what);
      EXPECT_GT(a.stats.nonzero_frames, 0u) << what;
      irqs += count_kind(a.events, kSpuEvIrq);
      ends += count_kind(a.events, kSpuEvEndStop);
      loops += count_kind(a.events, kSpuEvEndLoop);
    }
  }
  // The programs reach what they are meant to compare.
  EXPECT_GT(irqs, 20);
  EXPECT_GT(ends, 100);
  EXPECT_GT(loops, 100);
  EXPECT_GT(given_up, 5u);
}

}  // namespace

// Blocks of ADPCM at `addr`: `count` blocks of random nibbles with the given flags per block.
void upload(uint32_t addr, const std::vector<uint8_t>& flags, Rng& r) {
  wr(0x1F801DA6, addr / 8);
  for (const uint8_t f : flags) {
    wr(0x1F801DA8, 0x0008 | (uint32_t(f) << 8));  // shift 8, no filter
    for (int i = 0; i < 7; i++) wr(0x1F801DA8, r.next() & 0xFFFF);
  }
}

void voice(uint32_t v, uint32_t start, uint16_t pitch) {
  const uint32_t base = kSpuBase + 16 * v;
  wr(base + 0x0, 0x3FFF);
  wr(base + 0x2, 0x2000);
  wr(base + 0x4, pitch);
  wr(base + 0x6, start / 8);
  wr(base + 0x8, 0x00FF);  // fastest attack, sustain at full level
  wr(base + 0xA, 0x1FC0);
  wr(base + 0xE, start / 8);
}

// Cases made to meet what random programs reach seldom, each mixed in both orders.
TEST(SpuBlockMix, IrqOrderAndBlocksWrittenEarlierInTheBatch) {
  struct Case {
    const char* what;
    void (*setup)();
    std::vector<uint32_t> batches;
    bool gives_up;  // the block pass meets a block the batch wrote and starts over by sample
  } cases[] = {
      // Voice 10 meets the IRQ block at sample 28, voice 3 at sample 56, and voice 7 logs an end
      // at every block, one of them between: the interrupt's place among the events is voice 10's.
      {"IRQ met by a later voice first",
       [] {
         Rng r{5};
         upload(0x1000, {4, 0, 0, 0, 0, 0, 0, 3}, r);
         upload(0x2000, {7}, r);
         voice(10, 0x1010, 0x1000);
         voice(3, 0x1000, 0x1000);
         voice(7, 0x2000, 0x1400);  // fetches at samples 23, 45, 68 ...
         wr(0x1F801DA4, 0x1020 / 8);
         wr(0x1F801DAA, 0x8000 | 0x40);
         wr(0x1F801D88, (1u << 10) | (1u << 3) | (1u << 7));
       },
       {200, 300},
       false},
      // A voice walks out of sample data into a reverb work area that the batch writes (its third
      // block, fetched at sample 56, is the first of the area).
      {"walking into the written work area",
       [] {
         Rng r{6};
         upload(0x7DFE0, {0, 0, 0, 0, 0, 0, 0, 0}, r);
         voice(0, 0x7DFE0, 0x1000);
         wr(0x1F801DA2, 0x7E000 / 8);
         for (uint32_t i = 0; i < 32; i++) wr(0x1F801DC0 + 2 * i, i >= 30 ? 0x7000 : i == 2 ? 0x4000 : 0);
         wr(0x1F801D98, 1);
         wr(0x1F801DAA, 0x8000 | 0x80);
         wr(0x1F801D88, 1);
       },
       {60},
       true},
      // Wrapping from the top of sound RAM into the CD-left capture buffer at sample 56: with the
      // batch's first capture position at 0x390 the 56 samples before stop just short of offset
      // 0, with 0x392 the last of them writes it.
      {"capture written just before the fetch",
       [] {
         Rng r{7};
         upload(0x0, std::vector<uint8_t>(256, 0), r);
         upload(0x7FFE0, {0, 0}, r);
         wr(0x1F801DAA, 0x8000);
         g_sched.base += uint64_t(0x390 / 2) * kSpuCyclesPerSample;
         spu_mix_to_now();
         voice(0, 0x7FFE0, 0x1000);
         wr(0x1F801D88, 1);
       },
       {60},
       false},
      {"capture written at the fetch's sample",
       [] {
         Rng r{7};
         upload(0x0, std::vector<uint8_t>(256, 0), r);
         upload(0x7FFE0, {0, 0}, r);
         wr(0x1F801DAA, 0x8000);
         g_sched.base += uint64_t(0x392 / 2) * kSpuCyclesPerSample;
         spu_mix_to_now();
         voice(0, 0x7FFE0, 0x1000);
         wr(0x1F801D88, 1);
       },
       {60},
       true},
  };
  for (const Case& c : cases) {
    Record rec[2];
    uint64_t given_up[2];
    for (int order = 0; order < 2; order++) {
      reset_all(order == 0);
      c.setup();
      spu_mix_order_counts(nullptr, nullptr, &given_up[0]);
      for (const uint32_t n : c.batches) mix_samples(rec[order], n);
      spu_mix_order_counts(nullptr, nullptr, &given_up[1]);
      finish_record(rec[order]);
    }
    EXPECT_EQ(given_up[1] - given_up[0], c.gives_up ? 1u : 0u) << c.what;
    spu_set_mix_by_sample(false);
    expect_same(rec[0], rec[1], c.what);
  }
}
