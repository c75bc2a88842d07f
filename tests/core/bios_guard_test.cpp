// The checks that decide whether compiled code may run: kernel bless (translated kernel functions
// in low RAM still equal their ROM source), the game-text guard, must_interpret and the
// dispatcher's routing of the kernel and shell windows. The build ships no translated code, so
// each test installs a BIOS back end with a kernel function table and, where the dispatcher is
// involved, dispatch tables with hand-written host functions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/bios_backend.h"
#include "core/bios_image.h"
#include "core_fixture.h"

namespace {

// Guest instructions used as function bodies.
constexpr uint32_t li_v0(uint32_t imm) { return 0x24020000u | (imm & 0xFFFF); }  // addiu v0,zero
constexpr uint32_t kJrRa = 0x03E00008;
constexpr uint32_t kNop = 0;

void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Translated stand-ins: they answer 99 in v0 and return through r31, so a caller can tell them
// from the guest code (which answers a small number) that the interpreter runs instead.
int fn_compiled(CpuContext* ctx) {
  ctx->gpr[2] = 99;
  ctx->pc = 0;
  return 0;
}

// Kernel window: RAM [0x400, 0x10000) copied from ROM offset 0x20000.
constexpr uint32_t kWinLo = 0x400, kWinHi = 0x10000, kRomOff = 0x20000;
constexpr uint32_t rom_of(uint32_t ram) { return kRomOff + (ram - kWinLo); }

class KernelBlessTest : public CoreFixture {
 protected:
  // Sorted by entry; 0x300 lies below the window, 0x600's entry is inside its code range.
  KernelFunctionEntry funcs[4] = {{0x300, 0x300, 0x320},
                                  {0x500, 0x500, 0x520},
                                  {0x600, 0x5F0, 0x610},
                                  {0x700, 0x700, 0x740}};
  KernelPatchRange patches[1] = {{0x510, 0x518}};
  psx_bios_image desc{};
  BiosBackend backend{};

  void SetUp() override {
    CoreFixture::SetUp();
    unsetenv("PSX_KERNEL_BLESS");
    unsetenv("PSX_KERNEL_PATCH_RANGES");
    desc.kbless_ram_lo = kWinLo;
    desc.kbless_ram_hi = kWinHi;
    desc.kbless_rom_off = kRomOff;
    desc.image_id = "TESTKERNEL";
    backend = BiosBackend{&desc, nullptr, nullptr, funcs, 4, patches, 1};
    // Kernel code in ROM, copied into RAM as the BIOS does at boot.
    uint8_t* rom = bus_rom_base();
    for (uint32_t a = kWinLo; a < 0x800; a += 4) put32(rom + rom_of(a), 0x10000000u + a);
    put32(rom + rom_of(0x500), li_v0(7));
    put32(rom + rom_of(0x504), kJrRa);
    put32(rom + rom_of(0x508), kNop);
    std::memcpy(bus_ram_base() + kWinLo, rom + rom_of(kWinLo), 0x800 - kWinLo);
    ASSERT_EQ(bios_backend_select(&backend), 1);
    guest_dispatch_hook = nullptr;
    kernel_bless_reset();
  }
  void TearDown() override {
    // The tables a test installed live in its body: take them out before anything else reads
    // them (the back-end reset binds the kernel from whatever tables are installed).
    dispatch_tables_install(nullptr);
    unsetenv("PSX_KERNEL_BLESS");
    unsetenv("PSX_KERNEL_PATCH_RANGES");
    kernel_bless_reset();
    bios_backend_reset();
    guest_dispatch_hook = nullptr;
    CoreFixture::TearDown();
  }
  static KernelBlessStats stats() {
    KernelBlessStats s{};
    kernel_bless_stats(&s);
    return s;
  }
};

TEST_F(KernelBlessTest, VerdictIsCachedAndAStoreResetsOnlyTheFunctionsItHits) {
  EXPECT_EQ(kernel_bless_check(0x500), 1);
  EXPECT_EQ(kernel_bless_check(0x500), 1);
  EXPECT_EQ(kernel_bless_check(0x600), 1);
  EXPECT_EQ(kernel_bless_check(0x700), 1);
  KernelBlessStats s = stats();
  EXPECT_EQ(s.entries, 4u);
  EXPECT_EQ(s.verifies, 3u);  // the second call for 0x500 is answered from its verdict
  EXPECT_EQ(s.native_hits, 4u);
  EXPECT_EQ(s.clean, 3u);
  EXPECT_EQ(s.patch_ranges, 1u);

  // Refused without a verdict: below the window, not an entry address, beyond the window.
  EXPECT_EQ(kernel_bless_check(0x300), 0);
  EXPECT_EQ(kernel_bless_check(0x504), 0);
  EXPECT_EQ(kernel_bless_check(0x5F0), 0);  // start of 0x600's code, but not its entry
  EXPECT_EQ(kernel_bless_check(0x10000), 0);
  EXPECT_EQ(stats().verifies, 3u);

  // A store of an unchanged word inside 0x5F0..0x610 clears that verdict only; the next check
  // compares again and still finds the ROM bytes.
  mem_write32(0x80000600, mem_read32(0x80000600));
  s = stats();
  EXPECT_EQ(s.invalidations, 1u);
  EXPECT_EQ(s.clean, 2u);
  EXPECT_EQ(kernel_bless_check(0x600), 1);
  EXPECT_EQ(stats().verifies, 4u);

  // A changed byte outside the patch ranges: refused from then on, without comparing again.
  mem_write8(0x80000601, 0xEE);
  EXPECT_EQ(kernel_bless_check(0x600), 0);
  EXPECT_EQ(kernel_bless_check(0x600), 0);
  s = stats();
  EXPECT_EQ(s.verifies, 5u);
  EXPECT_EQ(s.mismatch, 1u);
  EXPECT_EQ(s.clean, 2u);  // 0x500 and 0x700 keep their verdicts
  EXPECT_EQ(kernel_bless_check(0x500), 1);
  EXPECT_EQ(stats().verifies, 5u);

  // Writing the ROM byte back is another store: the function is compared again and runs.
  mem_write8(0x80000601, bus_rom_base()[rom_of(0x601)]);
  EXPECT_EQ(kernel_bless_check(0x600), 1);
  EXPECT_EQ(stats().invalidations, 3u);
}

TEST_F(KernelBlessTest, PatchRangesAreSkippedUnlessSwitchedOff) {
  mem_write32(0x80000510, 0xDEADBEEF);  // inside the patch range [0x510, 0x518)
  mem_write8(0x80000517, 0x5A);
  EXPECT_EQ(kernel_bless_check(0x500), 1);
  EXPECT_EQ(stats().patch_skips, 1u);
  EXPECT_EQ(kernel_patch_range_ends_at(0x518), 1);
  EXPECT_EQ(kernel_patch_range_ends_at(0x510), 0);
  mem_write8(0x80000518, 0x5A);  // first byte past the range
  EXPECT_EQ(kernel_bless_check(0x500), 0);

  setenv("PSX_KERNEL_PATCH_RANGES", "0", 1);
  kernel_bless_reset();
  mem_write8(0x80000518, bus_rom_base()[rom_of(0x518)]);
  EXPECT_EQ(kernel_bless_check(0x500), 0);  // the patched words now count
  EXPECT_EQ(stats().patch_ranges, 0u);
  EXPECT_EQ(kernel_patch_range_ends_at(0x518), 0);
}

TEST(KernelRangeCompare, WalksThePatchList) {
  // Direct use, on buffers of our own: window at 0x1000, source at ROM offset 0x100.
  static uint8_t ram[0x1100], rom[0x300];
  for (uint32_t i = 0; i < sizeof rom; ++i) rom[i] = (uint8_t)(i * 13 + 1);
  std::memcpy(ram + 0x1000, rom + 0x100, 0x100);
  const KernelPatchRange two[] = {{0x1010, 0x1020}, {0x1040, 0x1048}};
  uint64_t skips = 0;
  EXPECT_EQ(kernel_range_matches_rom(two, 2, ram, rom, 0x1000, 0x100, 0x1000, 0x1080, &skips), 0);
  EXPECT_EQ(skips, 2u);
  ram[0x1015] ^= 1;  // inside the first patch
  ram[0x1047] ^= 1;  // last byte of the second
  EXPECT_EQ(kernel_range_matches_rom(two, 2, ram, rom, 0x1000, 0x100, 0x1000, 0x1080, nullptr), 0);
  ram[0x1048] ^= 1;  // just past it
  EXPECT_EQ(kernel_range_matches_rom(two, 2, ram, rom, 0x1000, 0x100, 0x1000, 0x1080, nullptr), 1);
  // A range that ends inside a patch never looks beyond it; an empty range matches.
  EXPECT_EQ(kernel_range_matches_rom(two, 2, ram, rom, 0x1000, 0x100, 0x1000, 0x1044, nullptr), 0);
  EXPECT_EQ(kernel_range_matches_rom(two, 2, ram, rom, 0x1000, 0x100, 0x1050, 0x1050, nullptr), 0);
  ram[0x1001] ^= 1;  // before the first patch
  EXPECT_EQ(kernel_range_matches_rom(two, 2, ram, rom, 0x1000, 0x100, 0x1000, 0x1012, nullptr), 1);
  EXPECT_EQ(kernel_range_matches_rom(two, 2, ram, rom, 0x1000, 0x100, 0x1010, 0x1020, nullptr), 0);
}

TEST_F(KernelBlessTest, WritesByOtherAgentsOverTheWindowClearEveryVerdict) {
  // The dispatch tables are the build's empty ones: the bless window alone decides.
  struct Case {
    const char* what;
    void (*write)();
    bool clears;
  };
  const Case cases[] = {
      {"ram_mark_dirty over the window", [] { ram_mark_dirty(0xFFF0, 0x20); }, true},
      {"ram_mark_dirty above the window", [] { ram_mark_dirty(0x10000, 0x100); }, false},
      {"invalidate_range over the window", [] { kernel_bless_invalidate_range(0x3F0, 0x11); },
       true},
      {"invalidate_range just below it", [] { kernel_bless_invalidate_range(0x300, 0x100); },
       false},
      {"invalidate_range of length 0", [] { kernel_bless_invalidate_range(0x500, 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel_bless_reset();
    ASSERT_EQ(kernel_bless_check(0x500), 1);
    ASSERT_EQ(kernel_bless_check(0x700), 1);
    c.write();
    const KernelBlessStats s = stats();
    EXPECT_EQ(s.clean, c.clears ? 0u : 2u);
    EXPECT_EQ(s.invalidations, c.clears ? 2u : 0u);
    EXPECT_EQ(kernel_bless_check(0x500), 1);  // compared again (RAM unchanged)
    EXPECT_EQ(stats().verifies, c.clears ? 3u : 2u);
  }

  // A device write that changes kernel code: the function is refused after the next compare.
  kernel_bless_reset();
  ASSERT_EQ(kernel_bless_check(0x700), 1);
  bus_ram_base()[0x720] ^= 0xFF;
  ram_mark_dirty(0x720, 1);
  EXPECT_EQ(kernel_bless_check(0x700), 0);
}

TEST_F(KernelBlessTest, SwitchedOffOrWithoutAWindowEverythingIsRefused) {
  setenv("PSX_KERNEL_BLESS", "0", 1);
  kernel_bless_reset();
  EXPECT_EQ(kernel_bless_check(0x500), 0);
  EXPECT_EQ(kernel_bless_active, 0u);
  unsetenv("PSX_KERNEL_BLESS");

  desc.kbless_ram_hi = desc.kbless_ram_lo;  // zero-length window
  ASSERT_EQ(bios_backend_select(&backend), 1);
  kernel_bless_reset();
  EXPECT_EQ(kernel_bless_check(0x500), 0);
  EXPECT_EQ(stats().verifies, 0u);
}

TEST_F(KernelBlessTest, WindowBeyondTheRomStops) {
  desc.kbless_rom_off = 0x7F000;  // 0x7F000 + 0xFC00 passes the end of the 512 KiB ROM
  ASSERT_EQ(bios_backend_select(&backend), 1);
  kernel_bless_reset();
  EXPECT_EXIT(kernel_bless_check(0x500), testing::ExitedWithCode(1),
              "FATAL: psx_bios_image kbless window \\[0x7F000,\\+0xFC00\\) exceeds the "
              "524288-byte ROM");
}

// The dispatcher asks kernel bless before it calls a translated kernel function; a refusal
// sends the call to the interpreter, which runs the bytes now in RAM.
TEST_F(KernelBlessTest, DispatcherRunsARefusedKernelFunctionInTheInterpreter) {
  BiosTableEntry bios[1] = {{0x500, 0, fn_compiled}};
  DispatchTables t = generated_dispatch_tables;
  t.bios = bios;
  t.bios_count = 1;
  t.kernel_lo = kWinLo;
  t.kernel_hi = kWinHi - 1;
  dispatch_tables_install(&t);
  ctx.gpr[29] = 0x801FFF00;

  auto call = [&] {
    ctx.gpr[2] = 0;
    ctx.gpr[31] = 0x80000F00;
    guest_dispatch_call_entry(&ctx, 0x80000500, 0x80000F00);
    return ctx.gpr[2];
  };
  EXPECT_EQ(call(), 99u);  // clean: the host function
  const uint64_t hits = bios_table_hits;
  mem_write32(0x80000500, li_v0(8));  // the game patches the kernel function
  EXPECT_EQ(call(), 8u);
  EXPECT_EQ(bios_table_hits, hits);
  EXPECT_EQ(stats().mismatch, 1u);
  mem_write32(0x80000500, li_v0(7));  // restored to the ROM bytes
  EXPECT_EQ(call(), 99u);
}

// A generated kernel (the whole-program generator's translation of a boot ROM) runs only on the
// built-in back end with that very image loaded: another image (by CRC-32) or the user image's
// back end sends its functions to the interpreter, and the image coming back brings them back.
TEST_F(KernelBlessTest, GeneratedKernelRunsOnlyOnTheImageItWasMadeFrom) {
  constexpr uint32_t kCrc = 0x1234ABCD;
  const GeneratedKernel kernel{kCrc, kWinLo, kWinHi, kRomOff, funcs + 1, 3};
  BiosTableEntry bios[1] = {{0x500, 0, fn_compiled}};
  DispatchTables t = generated_dispatch_tables;
  t.bios = bios;
  t.bios_count = 1;
  t.kernel_lo = kWinLo;
  t.kernel_hi = kWinHi - 1;
  t.kernel = &kernel;
  dispatch_tables_install(&t);
  ctx.gpr[29] = 0x801FFF00;
  auto call = [&] {
    ctx.gpr[2] = 0;
    ctx.gpr[31] = 0x80000F00;
    guest_dispatch_call_entry(&ctx, 0x80000500, 0x80000F00);
    return ctx.gpr[2];
  };
  // The fixture's own back end (a compiled module's place) never binds the generated kernel.
  EXPECT_EQ(bios_builtin_kernel_bound(), 0);
  ASSERT_EQ(bios_backend_select(bios_backend_builtin()), 1);
  struct Step {
    const BiosBackend* backend;
    uint32_t crc;
    int bound;
    uint32_t v0;
  } steps[] = {
      {bios_backend_builtin(), kCrc, 1, 99},            // our image
      {bios_backend_builtin(), kCrc ^ 1, 0, 7},         // another image on the built-in back end
      {bios_backend_builtin(), kCrc, 1, 99},            // ours again
      {bios_backend_user_image(), kCrc, 0, 7},          // the user image's back end, even with our CRC
      {bios_backend_builtin(), kCrc, 1, 99},
  };
  for (const Step& st : steps) {
    ASSERT_EQ(bios_backend_select(st.backend), 1);
    bios_builtin_note_image(st.crc, 0, "");
    EXPECT_EQ(bios_builtin_kernel_bound(), st.bound) << std::hex << st.crc;
    EXPECT_EQ(call(), st.v0) << std::hex << st.crc;
  }
  // Bound, the window and the functions are the generated kernel's: a store still unblesses.
  mem_write32(0x80000500, li_v0(8));
  EXPECT_EQ(call(), 8u);
  dispatch_tables_install(nullptr);
  EXPECT_EQ(bios_builtin_kernel_bound(), 0);
}

// ---- shell window -----------------------------------------------------------------------------

// Shell code in RAM [0x30000, 0x44000) whose translation is filed under its ROM address.
constexpr uint32_t kShellRom = 0x1FC40000;

class ShellWindowTest : public CoreFixture {
 protected:
  BiosTableEntry bios[1] = {{kShellRom, 0, fn_compiled}};
  DispatchTables t{};
  std::vector<uint8_t> image;

  void SetUp() override {
    CoreFixture::SetUp();
    t = generated_dispatch_tables;
    t.bios = bios;
    t.bios_count = 1;
    t.shell_lo = 0x30000;
    t.shell_hi = 0x43FFF;
    t.shell_rom_delta = kShellRom - 0x30000;
    t.game_text_lo = 1;  // no game text
    t.game_text_hi = 0;
    dispatch_tables_install(&t);
    guest_dispatch_hook = nullptr;
    guest_game_entered = 0;
    mem_write32(0x80030000, li_v0(7));
    mem_write32(0x80030004, kJrRa);
    mem_write32(0x80030008, kNop);
    ctx.gpr[29] = 0x801FFF00;
  }
  void TearDown() override {
    guest_game_entered = 0;
    g_text_image = TextImageRecord{};
    dispatch_tables_install(nullptr);
    CoreFixture::TearDown();
  }
  uint32_t call() {
    ctx.gpr[2] = 0;
    ctx.gpr[31] = 0x80000F00;
    guest_dispatch_call_entry(&ctx, 0x80030000, 0x80000F00);
    return ctx.gpr[2];
  }
};

TEST_F(ShellWindowTest, ShellRunsCompiledUntilTheGameIsEntered) {
  // The game's loader put its code over the shell (a device write): before the game is
  // entered, dirty bits do not take the shell window away from the BIOS's compiled code.
  ram_mark_dirty(0x30000, 12);
  EXPECT_EQ(call(), 99u);
  guest_game_entered = 1;  // from now on the window holds the game's code
  EXPECT_EQ(call(), 7u);
}

TEST_F(ShellWindowTest, GameTextOverTheShellGoesToTheFallbackWhileItsPageIsValid) {
  image.assign(bus_ram_base() + 0x30000, bus_ram_base() + 0x31000);
  text_image_set(0x30000, image.data(), (uint32_t)image.size());
  t.game_text_lo = 0x30000;
  t.game_text_hi = 0x30FFF;
  g_mem.text_image_lo = 0x30000;
  EXPECT_EQ(call(), 7u);  // valid game text: not the BIOS shell's translation
  // The game text diverges from its image: the page is no longer valid, the shell's compiled
  // code answers again.
  mem_write32(0x80030000, li_v0(5));
  EXPECT_EQ(call(), 99u);
  EXPECT_EQ(text_guard_failures(), 1u);
}

// ---- must_interpret ---------------------------------------------------------------------------

class CodeRulesTest : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    unsetenv("PSX_FORCE_INTERP");
    unsetenv("PSX_SHELLWIN_INTERP");
    bios_image_switches_reset();
    g_mem.text_image_lo = 0x20000;
    g_mem.overlay_region_floor = 0x98000;
  }
  void TearDown() override {
    unsetenv("PSX_FORCE_INTERP");
    unsetenv("PSX_SHELLWIN_INTERP");
    bios_image_switches_reset();
    g_text_image = TextImageRecord{};
    CoreFixture::TearDown();
  }
  static void switches(const char* force, const char* shellwin) {
    if (force) setenv("PSX_FORCE_INTERP", force, 1);
    else unsetenv("PSX_FORCE_INTERP");
    if (shellwin) setenv("PSX_SHELLWIN_INTERP", shellwin, 1);
    else unsetenv("PSX_SHELLWIN_INTERP");
    bios_image_switches_reset();
  }
};

TEST_F(CodeRulesTest, MustInterpretRules) {
  ram_mark_dirty(0x3000, 4);   // a kernel page written by a device
  ram_mark_dirty(0x70000, 4);  // a game page likewise
  ram_mark_dirty(0xA0000, 4);  // overlay space
  struct Case {
    const char* force;
    const char* shellwin;
    uint32_t addr;
    int expect;
  };
  const Case cases[] = {
      {nullptr, nullptr, 0x80001000, 0},  // clean kernel page
      {nullptr, nullptr, 0x80003000, 1},  // dirty kernel page
      {nullptr, nullptr, 0x80010000, 1},  // between 64 KiB and the game text
      {nullptr, nullptr, 0x8001FFFC, 1},
      {nullptr, nullptr, 0x80020000, 0},  // game text
      {nullptr, nullptr, 0x80060000, 0},
      {nullptr, nullptr, 0x80070000, 1},  // dirty game page
      {nullptr, nullptr, 0x80097FFC, 0},
      {nullptr, nullptr, 0x80098000, 1},  // overlay space, clean
      {nullptr, nullptr, 0x800A0000, 1},
      {nullptr, nullptr, 0x80260000, 0},  // 2 MiB mirror of 0x60000
      {nullptr, nullptr, 0x00260000, 0},
      {nullptr, nullptr, 0xA0270000, 1},  // mirror of a dirty page
      {nullptr, nullptr, 0xBFC00000, 0},  // ROM
      {nullptr, nullptr, 0x1F800000, 0},  // scratchpad
      {nullptr, "1", 0x80040000, 1},      // shell window
      {nullptr, "1", 0x8005AFFC, 1},
      {nullptr, "1", 0x80060000, 0},
      {nullptr, "1", 0x8005B000, 0},
      {nullptr, "1", 0x8002FFFC, 0},
      {nullptr, "0", 0x80040000, 0},
      {nullptr, "", 0x80040000, 0},
      {"1", nullptr, 0x80060000, 1},  // forced: all RAM above 64 KiB
      {"1", nullptr, 0x80010000, 1},
      {"1", nullptr, 0x80001000, 0},  // the kernel keeps its dirty bit
      {"1", nullptr, 0x80003000, 1},
      {"1", nullptr, 0xBFC00000, 0},
      {"0", nullptr, 0x80060000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.addr << " force=" << (c.force ? c.force : "-")
                                    << " shellwin=" << (c.shellwin ? c.shellwin : "-"));
    switches(c.force, c.shellwin);
    EXPECT_EQ(must_interpret(c.addr), c.expect);
  }
}

// ---- game-text guard --------------------------------------------------------------------------

// Text image over RAM [0x20000, 0x23000), armed with a copy of what the executable put there.
class TextGuardTest : public CodeRulesTest {
 protected:
  std::vector<uint8_t> image;

  void SetUp() override {
    CodeRulesTest::SetUp();
    uint8_t* ram = bus_ram_base();
    for (uint32_t a = 0x20000; a < 0x23000; ++a) ram[a] = (uint8_t)(a * 31 + (a >> 8));
    image.assign(ram + 0x20000, ram + 0x23000);
    text_image_set(0x20000, image.data(), (uint32_t)image.size());
    ASSERT_EQ(text_image_present(), 1);
  }
  static uint32_t diverged_word() { return text_diverged_bitmap_word(0x20 >> 5); }
};

TEST_F(TextGuardTest, PageVerdicts) {
  EXPECT_EQ(game_text_page_valid(0x20100), 1);  // clean page
  EXPECT_EQ(game_text_page_valid(0x80000), 1);  // outside the image: must_interpret decides
  EXPECT_EQ(game_text_page_valid(0x98000), 0);
  EXPECT_EQ(game_text_page_valid(0x10000), 0);
  EXPECT_EQ(text_guard_failures(), 0u);  // only refusals inside the image count

  // Page 0x21: a store changes code at 0x21000; pc 0x21000 compares 256 bytes and refuses.
  mem_write32(0x80021000, 0x12345678);
  EXPECT_NE(text_modified_bitmap_word(1) & (1u << 1), 0u);
  EXPECT_EQ(game_text_page_valid(0x21000), 0);
  EXPECT_NE(diverged_word() & (1u << 1), 0u);
  // The same page at a pc whose bytes still match: refused at once, it is marked diverged.
  EXPECT_EQ(game_text_page_valid(0x21800), 0);
  EXPECT_EQ(text_guard_failures(), 2u);

  // Page 0x22: written and restored before the first check: valid (the bytes are compared).
  mem_write32(0x80022000, 0);
  mem_write32(0x80022000, image[0x2000] | image[0x2001] << 8 | image[0x2002] << 16 |
                              (uint32_t)image[0x2003] << 24);
  EXPECT_EQ(game_text_page_valid(0x22000), 1);
  // A change within the 256 bytes looked at; restoring it later is too late.
  mem_write8(0x800220FF, image[0x20FF] ^ 1);
  EXPECT_EQ(game_text_page_valid(0x22000), 0);
  mem_write8(0x800220FF, image[0x20FF]);
  EXPECT_EQ(game_text_page_valid(0x22000), 0);
  // New text written into RAM and image alike clears the page's mark.
  mem_write8(0x800220FF, 0xAB);
  const uint8_t ab = 0xAB;
  text_image_update(0x800220FF, &ab, 1);
  EXPECT_EQ(image[0x20FF], 0xAB);
  EXPECT_EQ(diverged_word() & (1u << 2), 0u);
  EXPECT_EQ(game_text_page_valid(0x22000), 1);

  // A change past the 256 bytes from pc is not seen by this check.
  mem_write8(0x80020100, image[0x100] ^ 1);
  EXPECT_EQ(game_text_page_valid(0x20000), 1);

  // Forced interpretation refuses everything above 64 KiB.
  switches("1", nullptr);
  EXPECT_EQ(game_text_page_valid(0x20000), 0);
  EXPECT_EQ(game_text_page_valid(0x80000), 0);
}

TEST_F(TextGuardTest, GuardRanges) {
  auto one = [](uint32_t addr, uint32_t len) { return text_guard_matches(addr, len); };
  EXPECT_EQ(one(0x80020000, 0x3000), 1);  // the whole image, untouched
  EXPECT_EQ(one(0xA0020010, 16), 1);      // any segment
  EXPECT_EQ(text_guard_failures(), 0u);

  // Bounds: each refusal counts.
  struct Bad {
    uint32_t addr, len;
  };
  const Bad bad[] = {{0x80020000, 0},          {0x8001FFFC, 8}, {0x80022FF0, 0x11},
                     {0x80023000, 4},          {0x80022FFF, 0xFFFFFFFF}};
  for (const Bad& b : bad) EXPECT_EQ(one(b.addr, b.len), 0) << std::hex << b.addr << "+" << b.len;
  EXPECT_EQ(text_guard_failures(), 5u);
  EXPECT_EQ(text_guard_matches(nullptr, 1), 0);
  const GuardPair ok[] = {{0x80020000, 4}};
  EXPECT_EQ(text_guard_matches(ok, 0), 0);

  // Bytes changed behind the bus's back on a trusted page are not looked at; once the page is
  // marked dirty the bytes are compared.
  bus_ram_base()[0x20404] ^= 0x80;
  EXPECT_EQ(one(0x80020400, 8), 1);
  ram_mark_dirty(0x20404, 1);
  EXPECT_EQ(one(0x80020400, 8), 0);
  uint64_t n = 0;
  TextGuardMismatch m{};
  ASSERT_EQ(text_guard_last_mismatch(&n, &m), 1);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(m.range_start, 0x20400u);
  EXPECT_EQ(m.range_len, 8u);
  EXPECT_EQ(m.addr, 0x20404u);
  EXPECT_EQ(m.ram_byte, (uint8_t)(image[0x404] ^ 0x80));
  EXPECT_EQ(m.image_byte, image[0x404]);
  EXPECT_EQ(one(0x80020408, 8), 1);  // same page, equal bytes: passes after comparing

  // A CPU store marks its page modified; a range on it passes only while its bytes match.
  mem_write32(0x80021100, 0);
  EXPECT_EQ(one(0x80021000, 0x100), 1);
  EXPECT_EQ(one(0x80021000, 0x104), 0);
  // Several ranges: one failing fails the whole check, counted once.
  const uint64_t f0 = text_guard_failures();
  const GuardPair two[] = {{0x80020000, 0x100}, {0x80021100, 4}};
  EXPECT_EQ(text_guard_matches(two, 2), 0);
  EXPECT_EQ(text_guard_failures(), f0 + 1);

  // Pages that must be interpreted are never trusted: under the shell-window switch a byte
  // changed behind the bus's back in 0x30000-0x5AFFF is found.
  std::vector<uint8_t> shell(bus_ram_base() + 0x30000, bus_ram_base() + 0x31000);
  text_image_set(0x30000, shell.data(), (uint32_t)shell.size());
  bus_ram_base()[0x30010] ^= 1;
  EXPECT_EQ(one(0x80030000, 0x20), 1);
  switches(nullptr, "1");
  EXPECT_EQ(one(0x80030000, 0x20), 0);
  // Forced interpretation refuses every range.
  switches("1", nullptr);
  EXPECT_EQ(one(0x80030020, 0x20), 0);
}

TEST_F(TextGuardTest, GameLookupRefusesAFunctionWhoseCodeChanged) {
  static const GameTableEntry game[] = {{0x80021000, 0, 0, 2, fn_compiled}};
  static const GuardPair guards[] = {{0x80021000, 0x40}, {0x80022000, 0x10}};
  static uint16_t index[1] = {1};
  DispatchTables t = generated_dispatch_tables;
  t.game = game;
  t.game_count = 1;
  t.guards = guards;
  t.guard_count = 2;
  t.game_index = index;
  t.game_index_lo = 0x21000;
  t.game_index_hi = 0x21000;
  t.game_text_lo = 0x20000;
  t.game_text_hi = 0x22FFF;
  dispatch_tables_install(&t);
  EXPECT_EQ(game_lookup_guarded(0x80021000), &fn_compiled);
  mem_write8(0x8002200F, image[0x200F] ^ 0x10);  // last byte of the second guarded range
  EXPECT_EQ(game_lookup_guarded(0x80021000), nullptr);
  EXPECT_EQ(game_guard_check(0x80021000), 0);
  mem_write8(0x8002200F, image[0x200F]);
  EXPECT_EQ(game_lookup_guarded(0x80021000), &fn_compiled);
  dispatch_tables_install(nullptr);
}

TEST_F(TextGuardTest, RescanRebuildsTheModifiedPagesFromRam) {
  bus_ram_base()[0x21FFF] ^= 1;  // as a state load leaves RAM
  mem_write32(0x80020000, 0);    // marked by the store, but restored below without one
  std::memcpy(bus_ram_base() + 0x20000, image.data(), 4);
  EXPECT_EQ(game_text_page_valid(0x21F00), 1);  // not seen: page 0x21 is not marked
  text_image_rescan();
  EXPECT_EQ(text_modified_bitmap_word(1), 1u << 1);
  EXPECT_EQ(text_pages_modified_count(), 1u);
  EXPECT_EQ(game_text_page_valid(0x21F00), 0);
}

}  // namespace
