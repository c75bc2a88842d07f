// The state image on a machine that ran a real guest program: its layout, the compression rule,
// byte-identical re-saves, the incremental VRAM mirror, and every refusal leaving the machine as it
// was.
#include <zlib.h>

#include "clock/cost.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bus.h"
#include "core/write_queue.h"
#include "gpu/vram_dirty.h"
#include "support/test_support.h"
#include "tests/savestate/state_fixture.h"

namespace {

using namespace state_test;

class StateImage : public Machine {};

TEST_F(StateImage, HeaderAndSectionsInWriterOrder) {
  // The header is nine 32-bit words. Word 7 is the number of section records and must agree with
  // the list of ids below, 23 here.
  const Image im = Image::parse(raw());
  EXPECT_EQ(im.header[0], 0x50535842u);  // "BXSP"
  EXPECT_EQ(im.header[1], 9u);
  EXPECT_EQ(im.header[2], kBios);
  EXPECT_EQ(im.header[3], kEntry);
  EXPECT_EQ(im.header[5], 34u);
  EXPECT_EQ(im.header[6], 18u);
  EXPECT_EQ(im.header[7], 23u);
  // The order is the writer's, not numeric: 14 follows 16, and 20 follows 21. Inserting or moving
  // a section changes this list.
  const std::vector<uint32_t> order = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 14, 18, 21, 20, 22, 23, 24, 27};
  EXPECT_EQ(im.ids(), order);
  for (const Section& s : im.sections) EXPECT_EQ(s.flag, 0u) << "the raw sink compressed section " << s.id;

  // Extra memory in use adds section 17 after the scratchpad; a clock ratio adds 19 before the
  // cache control register.
  ASSERT_NE(exp1_alloc(64, 4), 0u);
  // The ratio is global, so it is put back to 1 right after the image is taken and before any
  // check can fail.
  sched_set_clock_ratio(2);
  const Image more = Image::parse(raw());
  sched_set_clock_ratio(1);
  EXPECT_EQ(more.header[7], 25u);
  EXPECT_EQ(more.ids()[3], 17u);
  // Section 17 at index 3 moves the later ones up by one, so 20 lands at index 19; section 19
  // comes next and pushes 22 to index 21.
  EXPECT_EQ(more.ids()[20], 19u);
  EXPECT_EQ(more.ids().back(), 27u);
}

// Pins the threshold from both sides, with 255 bytes stored as they are and 256 compressed, and
// checks that a raw sink never compresses.
TEST_F(StateImage, PayloadsFromTwoHundredFiftySixBytesAreCompressed) {
  std::vector<uint8_t> payload(256, 0x5A);
  for (uint32_t raw_sink : {0u, 1u}) {
    // The sink starts without a buffer; writing sections allocates one, which the caller releases
    // with free.
    SaveStateSink sink{nullptr, nullptr, 0, 0, int(raw_sink), nullptr, nullptr};
    ASSERT_EQ(savestate_write_section(&sink, 30, payload.data(), 255), 1);
    ASSERT_EQ(savestate_write_section(&sink, 31, payload.data(), 256), 1);
    const uint8_t* p = sink.data;
    EXPECT_EQ(rd32(p + 4), 0u);
    EXPECT_EQ(rd32(p + 8), 255u);
    // A record is a 16-byte header, with the flag at 4 and the stored length at 8, followed by the
    // payload without padding. The second record thus starts at 16 + 255 = 271.
    const uint8_t* second = p + 16 + 255;
    EXPECT_EQ(rd32(second + 4), raw_sink ? 0u : 1u);
    if (!raw_sink) {
      EXPECT_EQ(rd32(second + 16), 256u);  // the uncompressed length leads the stream
      EXPECT_LT(rd32(second + 8), 256u);
    }
    std::free(sink.data);
  }
}

TEST_F(StateImage, ReSavedImageIsByteIdenticalAndMachineMatches) {
  // Compressed and raw images are both kept: the raw one shows that the machine state is equal,
  // the compressed one that saving it again also gives the same stream.
  const std::vector<uint8_t> first = packed();
  const std::vector<uint8_t> before = raw();
  // Scribble over the machine, then load the image back.
  std::memset(bus_ram_base(), 0xEE, 4096);
  // One change each to RAM, a CPU register and the clock, so that a load that skipped any of them
  // would show up in the comparison.
  ctx.gpr[4] = 0xDEADBEEF;
  g_sched.base += 12345;
  ASSERT_EQ(apply(first), 1);
  EXPECT_EQ(packed(), first);
  EXPECT_EQ(raw(), before);
}

TEST_F(StateImage, SecondRawBlobWithoutVramChangeCopiesNoLines) {
  vram_dirty_enable(1);
  // Dropping the mirror forces the next blob to copy all 512 lines. Without it the first count
  // would depend on what earlier tests had saved.
  savestate_reset_vram_mirror();
  raw();
  EXPECT_EQ(savestate_last_vram_rows(), 512u);
  EXPECT_EQ(savestate_last_vram_incremental(), 0);
  raw();
  EXPECT_EQ(savestate_last_vram_rows(), 0u);
  EXPECT_EQ(savestate_last_vram_incremental(), 1);
  // Tracking is global and is switched off again for the tests that follow.
  vram_dirty_enable(0);
}

// A compressed payload for id: the length word, then a zlib stream.
Section compressed(uint32_t id, const std::vector<uint8_t>& data) {
  // n goes in as the capacity, the worst case from compressBound, and comes back as the length
  // really used. The payload is allocated for the former and then cut to the latter.
  uLongf n = compressBound(uLong(data.size()));
  Section s{id, 1, std::vector<uint8_t>(4 + n)};
  wr32(s.payload.data(), uint32_t(data.size()));
  compress2(s.payload.data() + 4, &n, data.data(), uLong(data.size()), 1);
  s.payload.resize(4 + n);
  return s;
}

// One way to spoil a good image, with the refusal it must cause.
struct Refusal {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture. Each works on its own
  // copy, which keeps the cases independent of their order.
  std::vector<uint8_t> (*make)(const std::vector<uint8_t>& good);
  const char* reason;  // the whole reason text, or its start when it ends with '*'
  bool other_build = false;  // a state of another build: the player's line follows the reject line
};

// Each case expects one exact reason, so the table also fixes which check speaks first when
// several would fail. The first image, at 35 bytes, is one byte short of the 36-byte header.
const Refusal kRefusals[] = {
    {"35 bytes", [](const std::vector<uint8_t>& g) { return std::vector<uint8_t>(g.begin(), g.begin() + 35); },
     "missing_or_truncated"},
    {"64 MiB + 1",
     [](const std::vector<uint8_t>& g) {
       std::vector<uint8_t> b(g);
       b.resize((64u << 20) + 1);
       return b;
     },
     "too_large"},
    {"bad magic and version",
     [](const std::vector<uint8_t>& g) {
       std::vector<uint8_t> b(g);
       // Two wrong header words at once: the mismatches are gathered into one comma-separated
       // reason rather than stopping at the first.
       wr32(b.data(), 0x58585858u);
       wr32(b.data() + 4, 3);
       return b;
     },
     "magic=58585858(want 50535842),version=3(want 7..9)"},
    {"foreign ids",
     [](const std::vector<uint8_t>& g) {
       std::vector<uint8_t> b(g);
       wr32(b.data() + 8, 0x11111111u);
       wr32(b.data() + 12, 0x80020000u);
       wr32(b.data() + 20, 33);
       return b;
     },
     "bios=11111111(want 1234ABCD),entry=80020000(want 80010000),abi_tag=33(want 34)", true},
    {"a later build's version",
     [](const std::vector<uint8_t>& g) {
       std::vector<uint8_t> b(g);
       wr32(b.data() + 4, 10);
       return b;
     },
     "version=10(want 7..9)", true},
    {"unknown memory profile",
     [](const std::vector<uint8_t>& g) {
       std::vector<uint8_t> b(g);
       // Flipping a bit guarantees a value different from the good one. The version is spoiled
       // too, and the expected reason shows that the profile is reported alone.
       wr32(b.data() + 32, rd32(b.data() + 32) ^ 0x10u);
       wr32(b.data() + 4, 3);
       return b;
     },
     "enhancement_memory_layout_or_execution_profile"},
    {"version 9 without section 18",
     [](const std::vector<uint8_t>& g) {
       Image im = Image::parse(g);
       im.erase(18);
       return im.bytes();
     },
     "section=18(missing)"},
    {"two sections 18",
     [](const std::vector<uint8_t>& g) {
       Image im = Image::parse(g);
       im.sections.push_back(*im.find(18));
       // Version 8 can do without section 18, but having it twice is still refused.
       im.header[1] = 8;
       return im.bytes();
     },
     "section=18*"},
    {"duplicate RAM section",
     [](const std::vector<uint8_t>& g) {
       Image im = Image::parse(g);
       im.sections.push_back(*im.find(2));
       return im.bytes();
     },
     "section=2(duplicate)"},
    {"section 1 missing",
     [](const std::vector<uint8_t>& g) {
       Image im = Image::parse(g);
       im.erase(1);
       return im.bytes();
     },
     "section=1(missing)"},
    {"stated length beyond 64 MiB",
     [](const std::vector<uint8_t>& g) {
       Image im = Image::parse(g);
       // The good image has no section 25, so this one is not a duplicate. Its stream really holds
       // 64 bytes; only the length word in front of it is raised to 67108865, and that word alone
       // causes the refusal.
       Section s = compressed(25, std::vector<uint8_t>(64, 0));
       wr32(s.payload.data(), (64u << 20) + 1);
       im.sections.push_back(s);
       return im.bytes();
     },
     "section=25(stated length 67108865)"},
    {"stated length not the RAM size",
     [](const std::vector<uint8_t>& g) {
       // Here the length word and the stream agree on 4096 bytes; what is wrong is that RAM has a
       // fixed size.
       Image im = Image::parse(g);
       *im.find(2) = compressed(2, std::vector<uint8_t>(4096, 0));
       return im.bytes();
     },
     "section=2(stated length 4096)"},
    {"truncated zlib stream",
     [](const std::vector<uint8_t>& g) {
       Image im = Image::parse(g);
       // The data has the full sound RAM size, so the stated length passes and the inflate step is
       // reached. A zlib stream ends in a 4-byte checksum, so cutting 6 bytes also removes the end
       // of the compressed data.
       Section s = compressed(10, std::vector<uint8_t>(spu_ram_size(), 7));
       s.payload.resize(s.payload.size() - 6);
       *im.find(10) = s;
       return im.bytes();
     },
     "section=10(inflate failed)"},
    {"record length beyond the image",
     [](const std::vector<uint8_t>& g) {
       std::vector<uint8_t> b(g);
       // 36 skips the file header and 8 leads to the length word of the first record.
       wr32(b.data() + 36 + 8, 0x7FFFFFFFu);
       return b;
     },
     "section=1 length=2147483647(beyond image)"},
    {"record count above the records",
     [](const std::vector<uint8_t>& g) {
       Image im = Image::parse(g);
       // The count claims 24 records where 23 exist, and bytes(false) lets that claim stand.
       // Records are numbered from 0 in the reason, so the missing one is 23.
       im.header[7] += 1;
       return im.bytes(false);
     },
     "truncated_at_section=23"},
    {"unknown flag",
     [](const std::vector<uint8_t>& g) {
       Image im = Image::parse(g);
       // Only 0 (stored) and 1 (compressed) are known flags.
       im.find(3)->flag = 2;
       return im.bytes();
     },
     "section=3(flag 2)"},
    {"drive blob refused by its checker",
     [](const std::vector<uint8_t>& g) {
       Image im = Image::parse(g);
       im.find(11)->payload.resize(100);
       return im.bytes();
     },
     "section=11(payload of 100 bytes refused)"},
    // Values the machine never writes: taken over, the clock would make the next catch-up step
    // the devices through 2^63 cycles, and the walker would step past its node.
    {"clock near 2^63",
     [](const std::vector<uint8_t>& g) {
       Image im = Image::parse(g);
       std::vector<uint8_t>& p = im.find(6)->payload;
       // The clock is 64 bits with the low word first, so 0x80000000 in the high word makes 2^63,
       // printed in decimal in the reason.
       wr32(p.data(), 0);
       wr32(p.data() + 4, 0x80000000u);
       return im.bytes();
     },
     "section=6(clock 9223372036854775808 beyond 2^56 cycles)"},
    {"DMA walker inside a node of no words",
     [](const std::vector<uint8_t>& g) {
       Image im = Image::parse(g);
       std::vector<uint8_t>& p = im.find(12)->payload;
       p[146] = 1;  // running, at a node start, the node's word count 0
       p[147] = 2;
       wr32(p.data() + 162, 0);
       return im.bytes();
     },
     "section=12(the display-list walker is inside a node of no words)"},
};

TEST_F(StateImage, RefusedImagesChangeNothingAndSayWhy) {
  // This image is both the source of every spoiled copy and the yardstick for the machine after
  // each refusal.
  const std::vector<uint8_t> good = raw();
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.name);
    const std::vector<uint8_t> bad = r.make(good);
    // The reason is asked for first, apart from the load; the load must then refuse for the same
    // reason on stderr.
    const std::string reason = reason_of(bad);
    const std::string want = r.reason;
    if (want.back() == '*') EXPECT_EQ(reason.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << reason;
    else EXPECT_EQ(reason, want);
    testing::internal::CaptureStderr();
    EXPECT_EQ(apply(bad), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // The escaped bytes are the UTF-8 form of a long dash. Eight characters of the reason are
    // enough here because its text was compared above.
    const size_t reject = err.find("boot_state: reject \xE2\x80\x94 " + reason.substr(0, 8));
    const size_t player = err.find("corvael: this save state was made by another version of corvael");
    EXPECT_NE(reject, std::string::npos) << err;
    // Checked in both directions: the player's line must appear for a state of another build and
    // must stay away for a damaged one.
    EXPECT_EQ(player != std::string::npos, r.other_build) << err;
    if (r.other_build) {
      EXPECT_GT(player, reject) << "the player's line follows the developer's";
    }
    // The machine is not reset between cases, so this comparison runs after each refusal to show
    // which case changed something.
    EXPECT_EQ(raw(), good);
  }
}

TEST_F(StateImage, ExactlySixtyFourMiBPassesTheSizeCheck) {
  std::vector<uint8_t> big = raw();
  // The added bytes are zeros behind the last counted record and are ignored. One byte more is the
  // "too_large" case of the table.
  big.resize(64u << 20);
  char reason[192];
  EXPECT_EQ(savestate_validate(big.data(), big.size(), kBios, kEntry, reason, sizeof reason), 1) << reason;
}

TEST_F(StateImage, ImageOfTheOtherRamSizeNamesOnlyTheSizes) {
  // Taken before the switch, so the image holds 2 MiB while the machine then runs with 8 MiB.
  const std::vector<uint8_t> small = raw();
  ram_set_8mb_mode(1);
  ram_apply_size_mode();
  std::vector<uint8_t> b(small);
  wr32(b.data() + 4, 3);  // a version mismatch stays unreported
  EXPECT_EQ(reason_of(b), "main_ram=2MiB(want 8MiB)");
  EXPECT_EQ(apply(b), 0);
  // The RAM size is global; both calls are needed to bring back the 2 MiB that the other tests
  // expect.
  ram_8mb_mode_clear();
  ram_apply_size_mode();
}

TEST_F(StateImage, OptionalAndUnknownSectionsLoad) {
  const std::vector<uint8_t> good = raw();
  // Version 8 needs no section 18; 16, 19, 20 and 21 may be missing; an 8-byte section 4 carries
  // no VBlank accumulator; ids 26 (counted once) and 40 (not counted, so twice is fine) are skipped.
  Image im = Image::parse(good);
  im.header[1] = 8;
  for (uint32_t id : {18u, 16u, 20u, 21u}) im.erase(id);
  im.find(4)->payload.resize(8);
  im.sections.push_back(Section{26, 0, {1, 2, 3}});
  im.sections.push_back(Section{40, 0, {}});
  im.sections.push_back(Section{40, 0, {9}});
  // A value other than 0, so that the check after the load can tell a cleared accumulator from one
  // left untouched.
  vblank_set_accumulator(777);
  ASSERT_EQ(apply(im.bytes()), 1);
  EXPECT_EQ(vblank_get_accumulator(), 0u);
  im.sections.push_back(Section{26, 0, {}});
  EXPECT_EQ(reason_of(im.bytes()), "section=26(duplicate)");
}

TEST_F(StateImage, DeviceRefusingItsBlobHalfwayPutsTheMachineBack) {
  const std::vector<uint8_t> before = raw();
  // RAM (applied early) changes, then the GPU refuses a blob of the right size.
  Image im = Image::parse(before);
  // Both fills keep the payload sizes. The size checks therefore pass and the refusal comes only
  // from the GPU, when RAM has already been overwritten.
  std::fill(im.find(2)->payload.begin(), im.find(2)->payload.end(), 0x42);
  std::fill(im.find(7)->payload.begin(), im.find(7)->payload.end(), 0xFF);
  EXPECT_EQ(apply(im.bytes()), 0);
  EXPECT_EQ(raw(), before);
  // A way back asked for only when needed: asked once by the refused image, never by a good one.
  struct Back {
    std::vector<uint8_t> image;
    int asked = 0;
  } back{before};
  // Returns a pointer into the Back object, so that object has to outlive the call. Counting the
  // calls shows whether the way back was fetched at all.
  const SaveStateRescueFn ask = [](void* b, size_t* size) -> const uint8_t* {
    auto* w = static_cast<Back*>(b);
    ++w->asked;
    *size = w->image.size();
    return w->image.data();
  };
  const std::vector<uint8_t> bad = im.bytes();
  // The result is 0 although the way back succeeds: it reports the requested image, not the
  // rescue.
  EXPECT_EQ(savestate_apply_with_rescue_fn(bad.data(), bad.size(), kBios, kEntry, &ctx, ask, &back), 0);
  EXPECT_EQ(back.asked, 1);
  EXPECT_EQ(raw(), before);
  EXPECT_EQ(savestate_apply_with_rescue_fn(before.data(), before.size(), kBios, kEntry, &ctx, ask, &back), 1);
  EXPECT_EQ(back.asked, 1);
}

TEST_F(StateImage, CpuTimingComesBackAsDistancesFromTheLoadedClock) {
  // These fields hold absolute cycle numbers, which would mean nothing under another clock; hence
  // the image keeps how far ahead they lie.
  ctx.gte_ready_cycle = sched_now() + 40;
  ctx.muldiv_ready_cycle = sched_now() + 7;
  ctx.ld_countdown[5] = 2;
  ctx.ld_pending = 5;
  const std::vector<uint8_t> image = raw();
  const uint64_t saved_at = g_sched.base;
  // The clock moves on and the fields are cleared, so the right values can only come from the
  // image. A result of saved_at + 40 also proves that the clock was restored.
  g_sched.base += 100000;
  ctx.gte_ready_cycle = ctx.muldiv_ready_cycle = 0;
  ctx.ld_countdown[5] = 0;
  ASSERT_EQ(apply(image), 1);
  EXPECT_EQ(g_sched.base, saved_at);
  EXPECT_EQ(ctx.gte_ready_cycle, saved_at + 40);
  EXPECT_EQ(ctx.muldiv_ready_cycle, saved_at + 7);
  EXPECT_EQ(ctx.ld_countdown[5], 2);
  EXPECT_EQ(ctx.ld_pending, 5);
  // The load raises this flag so that the next frame clock reset keeps the loaded timing instead
  // of starting afresh.
  EXPECT_EQ(sched_cost_state_loaded, 1u);
  sched_reset_frame_clock(&ctx);  // keeps them, and consumes the flag
  EXPECT_EQ(ctx.gte_ready_cycle, saved_at + 40);
  EXPECT_EQ(sched_cost_state_loaded, 0u);
}

// A RAM store still in the write queue comes back as its word and its distance from the loaded
// clock (section 25, written only then), so that a load after the state waits as it would have;
// a queue that has written its word writes no section, and an image without one empties it.
TEST_F(StateImage, TheWriteQueueComesBackWhileItHoldsAWord) {
  // Folded first because the code below reads g_sched.base directly as the current time.
  sched_fold();
  // A word at offset 0x1234, stored two cycles ago and still waiting to be written.
  g_write_queue = WriteQueue{0x1234, g_sched.base - 2};
  const std::vector<uint8_t> image = raw();
  // Section 25 comes after 27, so its presence shows in the last id.
  EXPECT_EQ(Image::parse(image).ids().back(), 25u);
  const uint64_t saved_at = g_sched.base;
  g_sched.base += 100000;
  write_queue_clear();
  ASSERT_EQ(apply(image), 1);
  EXPECT_EQ(g_write_queue.off, 0x1234u);
  EXPECT_EQ(g_write_queue.stored, saved_at - 2);
  // Stored at saved_at - 2 and read at saved_at + 1, so three cycles have passed and three remain
  // to wait.
  EXPECT_EQ(write_queue_wait(0x1234, saved_at + 1), 3u);
  sched_reset_frame_clock(&ctx);  // keeps it
  EXPECT_EQ(g_write_queue.off, 0x1234u);

  // Exactly kRamWriteCycles old already counts as written: the boundary lies on the drained side,
  // and the image ends with section 27 again.
  g_write_queue.stored = g_sched.base - kRamWriteCycles;
  const std::vector<uint8_t> drained = raw();
  EXPECT_EQ(Image::parse(drained).ids().back(), 27u);
  ASSERT_EQ(apply(drained), 1);
  EXPECT_EQ(g_write_queue.off, kNoQueuedWord);
}

TEST_F(StateImage, FilesAreRefusedByName) {
  corvael_test::TempDir dir;
  const std::string missing = dir.file("none.pst");
  // One capture spans all three calls, so each refusal is looked for by its own path in the same
  // text.
  testing::internal::CaptureStderr();
  EXPECT_EQ(boot_state(missing.c_str(), kBios, kEntry, &ctx), 0);
  const std::string small = dir.file("small.pst");
  // The magic is right but nothing follows it, so the size is what gets reported.
  corvael_test::write_file(small, "BXSP", 4);
  EXPECT_EQ(boot_state(small.c_str(), kBios, kEntry, &ctx), 0);
  std::vector<uint8_t> b = raw();
  // Word 2 of the header is the BIOS id; 1 is printed as eight hex digits in the reason.
  wr32(b.data() + 8, 1);
  const std::string foreign = dir.file("foreign.pst");
  corvael_test::write_file(foreign, b.data(), b.size());
  EXPECT_EQ(boot_state(foreign.c_str(), kBios, kEntry, &ctx), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("boot_state: reject \xE2\x80\x94 missing " + missing), std::string::npos) << err;
  EXPECT_NE(err.find("boot_state: reject \xE2\x80\x94 bad size 4 for " + small), std::string::npos) << err;
  EXPECT_NE(err.find("bios=00000001(want 1234ABCD) (" + foreign + ")"), std::string::npos) << err;
}

}  // namespace
