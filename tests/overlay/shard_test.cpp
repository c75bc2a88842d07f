// The shard cache and loader: manifests, names, the scan with its inventory and ABI preflight,
// the checks made before a shard is opened, pair and duplicate handling, and the host table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <functional>

#include "clock/sched.h"
#include "config/mod_sites.h"
#include "core/bus.h"
#include "core/bios_backend.h"
#include "core/cpu_context.h"
#include "core/dispatch_fallback.h"
#include "core/guest_runner.h"
#include "overlay/native_exec.h"
#include "overlay/overlay_hooks.h"
#include "core/hash.h"
#include "geometry/gte.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen.h"
#include "geometry/widescreen_perspective.h"
#include "geometry/widescreen_tags.h"
#include "overlay/host_table.h"
#include "overlay/shard_access.h"
#include "overlay/shard_cache.h"
#include "overlay/shard_loader.h"
#include "overlay/shard_support.h"
#include "support/test_support.h"

using corvael_test::TempDir;

namespace {

bool exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

std::string line(size_t n, char c = 'x') { return std::string(n, c); }

TEST(ShardManifest, GrammarAndChecks) {
  const std::string f = "F 80100000 0\nR 80100000 8\n";
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  } cases[] = {
      {"one function", f, true},
      {"last line without newline", "F 80100000 0\nR 80100000 8", true},
      {"128 characters and CR", f + "#" + line(127) + "\r\n", true},
      {"130 characters without CR", f + "#" + line(129) + "\n", false},
      {"160 bytes", f + "#" + line(127) + "\r" + line(32, ' ') + "\n", false},
      {"NUL byte", f + std::string("# a\0b\n", 6), false},
      {"high byte", f + "# \xC3\xA9\n", false},
      {"S after F", f + "S 80000000\n", false},
      {"S before F", "S 80000000\n" + f, true},
      {"second P", "P 1\nP 2\n" + f, false},
      {"zero-length R", f + "R 80100010 0\n", false},
      {"R before F ignored", "R 80200000 0\n" + f, true},
      {"17th R", [] {
         std::string t = "F 80100000 0\n";
         for (int i = 0; i < 17; ++i) t += "R 801" + std::to_string(i + 10) + "000 8\n";
         return t;
       }(), false},
      {"kseg0 F under kseg1 segment", "S A0000000\n" + f, false},
      {"kseg1 F under kseg1 segment", "S A0000000\nF A0100000 0\nR 80100000 8\n", true},
      {"segment with bit 29 only", "S 20000000\nF 20100000 0\nR 80100000 8\n", false},
      {"repeated F", f + "F 00100000 0\nR 80100000 8\n", false},
      {"no function", "# nothing\n", false},
      {"function without range", "F 80100000 0\n", false},
      {"address outside its ranges", "F 80100100 0\nR 80100000 8\n", false},
      {"range past 8 MiB", "F 807FFFF8 0\nR 807FFFF8 10\n", false},
      {"range in scratchpad", "F 80100000 0\nR 80100000 8\nR 9F800000 4\n", false},
      {"field of nine digits", "F 080100000 0\nR 80100000 8\n", false},
      {"trailing garbage", "F 80100000 0 zz\nR 80100000 8\n", false},
      {"missing field", "F 80100000\nR 80100000 8\n", false},
      {"other letters ignored", "X 1 2 3\nFoo\n" + f, true},
      {"last function misaligned range", "F 80100000 0\nR 80100002 8\n", false},
  };
  for (const Case& c : cases) {
    ShardManifest m;
    EXPECT_EQ(parse_shard_manifest(c.text.data(), c.text.size(), &m), c.valid) << c.what;
  }
}

TEST(ShardManifest, PairAndProvenance) {
  struct Case {
    std::string head;
    int provenance;
  } cases[] = {{"", 0},
               {"# corvael overlay provenance hosted-v1\n", 1},
               {"# corvael overlay provenance orphan-v1\r\n", 2},
               {"# corvael overlay provenance other\n", -1},
               {"# corvael overlay provenance hosted-v1\n# corvael overlay provenance hosted-v1\n", -1}};
  for (const Case& c : cases) {
    const std::string t = c.head + "P 0123456789ABCDEF\nF 80100000 1A\nR 80100000 8\nR 80100100 4\n";
    ShardManifest m;
    ASSERT_TRUE(parse_shard_manifest(t.data(), t.size(), &m)) << c.head;
    EXPECT_EQ(m.provenance, c.provenance) << c.head;
    EXPECT_TRUE(m.has_pair);
    EXPECT_EQ(m.pair_id, 0x0123456789ABCDEFull);
    ASSERT_EQ(m.functions.size(), 1u);
    EXPECT_EQ(m.functions[0].crc32, 0x1Au);
    EXPECT_EQ(m.functions[0].range_count, 2u);
  }
}

TEST(ShardNames, FileNamesSegmentsAndSidecars) {
  uint32_t a = 0, b = 0;
  EXPECT_TRUE(parse_shard_file_name("0010abCD_FFFF0001.so", &a, &b));
  EXPECT_EQ(a, 0x0010ABCDu);
  EXPECT_EQ(b, 0xFFFF0001u);
  EXPECT_TRUE(parse_shard_file_name("00100000_00000001_deadBEEF.so", &a, &b));
  EXPECT_FALSE(parse_shard_file_name("00100000_000000010.so", &a, &b));  // 21 characters
  EXPECT_FALSE(parse_shard_file_name("00100000-00000001.so", &a, &b));
  EXPECT_FALSE(parse_shard_file_name("00100000_0000000g.so", &a, &b));
  EXPECT_FALSE(parse_shard_file_name("00100000_00000001_0000000g.so", &a, &b));
  EXPECT_FALSE(parse_shard_file_name("00100000_00000001.sa", &a, &b));
  EXPECT_EQ(segment_of_shard_dir("/c/seg-KUSEG/00100000_00000001.so"), 0u);
  EXPECT_EQ(segment_of_shard_dir("/c/seg-kseg1/00100000_00000001.so"), 0xA0000000u);
  EXPECT_EQ(segment_of_shard_dir("/c/cg18_x/00100000_00000001.so"), 0x80000000u);
  EXPECT_EQ(segment_of_shard_dir("00100000_00000001.so"), 0x80000000u);
  EXPECT_TRUE(resident_sidecar_text("xx corvael bios resident shard v1", 33));
  const std::string far = std::string(240, ' ') + "corvael bios resident shard v1";
  EXPECT_FALSE(resident_sidecar_text(far.data(), far.size()));  // beyond the first 255 bytes
  const std::string marker = "12 34 56 00100000_00000001.so\n12 34 x 00100000_00000002.so\n1 2 3 a.so\n";
  const auto items = parse_shard_marker(marker.data(), marker.size());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].inode, 12u);
  EXPECT_EQ(items[0].mtime, 56);
}

TEST(ShardElf, ExportsOfABuiltShardAndRefusalOfDamagedOnes) {
  TempDir dir;
  std::string error;
  TestShard s;
  s.functions = {0x80100000};
  ASSERT_TRUE(build_test_shard(dir.file("a.so"), s, &error)) << error;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(corvael_test::read_file(dir.file("a.so"), bytes));
  std::vector<std::string> names;
  ASSERT_TRUE(elf_dynamic_exports(bytes.data(), bytes.size(), &names));
  for (const char* want : {"overlay_abi", "overlay_init", "overlay_flush_cycles", "func_80100000"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  EXPECT_EQ(std::find(names.begin(), names.end(), "fopen"), names.end());  // imports are not exports
  for (size_t cut : {size_t(0), size_t(16), size_t(64), bytes.size() / 2, bytes.size() - 1}) {
    std::vector<std::string> n;
    EXPECT_FALSE(elf_dynamic_exports(bytes.data(), cut, &n)) << cut;
  }
  const char text[] = "not an ELF file at all, but long enough to hold a header of sixty-four bytes.";
  EXPECT_FALSE(elf_dynamic_exports(reinterpret_cast<const uint8_t*>(text), sizeof text, &names));
}

TEST(ShardAccess, MissingLibraryAndHostTable) {
  char err[256] = "";
  EXPECT_EQ(shard_dlopen("/nonexistent/00100000_00000001.so", err, sizeof err), nullptr);
  EXPECT_NE(std::strlen(err), 0u);
  install_overlay_slots();
  const HostCallbackTable* a = fill_host_callback_table();
  HostCallbackTable copy = *a;
  const HostCallbackTable* b = fill_host_callback_table();
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::memcmp(&copy, b, sizeof copy), 0);
  EXPECT_EQ(b->slot[7], nullptr);
  EXPECT_EQ(b->slot[0], reinterpret_cast<void*>(&host_call_bios));
  EXPECT_EQ(b->slot[9], &native_bail_pending);
  EXPECT_EQ(b->slot[14], reinterpret_cast<void*>(&ws_sprite_tag_hook)) << "compiled tagged functions call it";
  host_request_redispatch(nullptr, 5, 6);
  EXPECT_EQ(g_redispatch_request.count, 1u);
  EXPECT_EQ(g_redispatch_request.second, 6u);
}

// A shard that reaches the host through its table the way generated code does: one wrapper per
// slot, each calling the slot with the entry point's own prototype (P: context, U: uint32_t,
// I: int32_t), or reading and writing the data a data slot points at.
const char kSlotShard[] = R"(#include <stdint.h>
static void* const* table;
uint32_t overlay_abi(void) { return 34u; }
void overlay_init(const void* t) { table = (void* const*)t; }
void overlay_flush_cycles(void) {}
typedef int64_t W;
typedef void* P;
typedef uint32_t U;
typedef int32_t I;
#define T(n, type) ((type)table[n])
W s0(P c, W a, W b, W d) { T(0, void (*)(P, U, U))(c, (U)a, (U)b); return 0; }
W s1(P c, W a, W b, W d) { T(1, void (*)(P))(c); return 0; }
W s2(P c, W a, W b, W d) { T(2, void (*)(P, U))(c, (U)a); return 0; }
W s3(P c, W a, W b, W d) { T(3, void (*)(U))((U)a); return 0; }
W s4(P c, W a, W b, W d) { T(4, void (*)(P, U))(c, (U)a); return 0; }
W s5(P c, W a, W b, W d) { return T(5, int (*)(P, U))(c, (U)a); }
W s6(P c, W a, W b, W d) { T(6, void (*)(P, U, U))(c, (U)a, (U)b); return 0; }
W s8(P c, W a, W b, W d) { T(8, void (*)(void))(); return 0; }
W s9(P c, W a, W b, W d) { U* w = (U*)table[9]; U old = *w; *w = (U)a; return old; }
W s10(P c, W a, W b, W d) { return (W)++*(uint64_t*)table[10]; }
W s11(P c, W a, W b, W d) { return (W)++*(uint64_t*)table[11]; }
W s12(P c, W a, W b, W d) { return T(12, U (*)(U))((U)a); }
W s13(P c, W a, W b, W d) { return T(13, int (*)(void))(); }
W s14(P c, W a, W b, W d) { T(14, void (*)(P))(c); return 0; }
W s15(P c, W a, W b, W d) { return T(15, U (*)(U, int, I))((U)a, (int)b, (I)d); }
W s16(P c, W a, W b, W d) { T(16, void (*)(P, U, U))(c, (U)a, (U)b); return 0; }
W s17(P c, W a, W b, W d) { return T(17, U (*)(P, U, U, U))(c, (U)a, (U)b, 0u); }
W s18(P c, W a, W b, W d) { return T(18, uint16_t (*)(P, U, U, U))(c, (U)a, (U)b, 0u); }
W s19(P c, W a, W b, W d) { return T(19, uint8_t (*)(P, U, U, U))(c, (U)a, (U)b, 0u); }
W s20(P c, W a, W b, W d) { return T(20, U (*)(P, U))(c, (U)a); }
W s21(P c, W a, W b, W d) { T(21, void (*)(P, U))(c, (U)a); return 0; }
W s22(P c, W a, W b, W d) { T(22, void (*)(P, U))(c, (U)a); return 0; }
W s23(P c, W a, W b, W d) { T(23, void (*)(P))(c); return 0; }
W s24(P c, W a, W b, W d) { return T(24, U (*)(U))((U)a); }
W s25(P c, W a, W b, W d) { return T(25, U (*)(U))((U)a); }
W s26(P c, W a, W b, W d) { T(26, void (*)(P))(c); return 0; }
W s27(P c, W a, W b, W d) { T(27, void (*)(P, U))(c, (U)a); return 0; }
W s28(P c, W a, W b, W d) { return T(28, int (*)(P, U, U, int))(c, (U)a, (U)b, (int)d); }
W s29(P c, W a, W b, W d) { return T(29, U (*)(P, U))(c, (U)a); }
W s30(P c, W a, W b, W d) { return T(30, U (*)(P, U))(c, (U)a); }
W s31(P c, W a, W b, W d) { T(31, void (*)(P, U, U))(c, (U)a, (U)b); return 0; }
W s32(P c, W a, W b, W d) { T(32, void (*)(P, U, U))(c, (U)a, (U)b); return 0; }
W s33(P c, W a, W b, W d) { return T(33, U (*)(void))(); }
W s34(P c, W a, W b, W d) { return T(34, U (*)(U))((U)a); }
W s35(P c, W a, W b, W d) { T(35, void (*)(U, U))((U)a, (U)b); return 0; }
W s36(P c, W a, W b, W d) { return T(36, U (*)(U, I))((U)a, (I)b); }
W s37(P c, W a, W b, W d) { return T(37, U (*)(U))((U)a); }
W s38(P c, W a, W b, W d) { return T(38, U (*)(U, I))((U)a, (I)b); }
W s39(P c, W a, W b, W d) { return T(39, U (*)(U, U))((U)a, (U)b); }
W s40(P c, W a, W b, W d) { return T(40, int (*)(int))((int)a); }
W s41(P c, W a, W b, W d) { return T(41, U (*)(U, I))((U)a, (I)b); }
W s42(P c, W a, W b, W d) { return T(42, P (*)(U))((U)a) != 0; }
struct Hooks { void (*on_load)(P, U, U, U); void (*on_store)(P, U, U, U); void (*on_alu)(P, U, U, U, U);
               void (*on_muldiv)(P, U, U, U, U, U); void (*on_cop2_move)(P, U, U, U); };
W s43(P c, W a, W b, W d) { const struct Hooks* h = (const struct Hooks*)table[43];
  h->on_alu(c, (U)a, (U)b, 0u, 0u); return (W)(intptr_t)h; }
W s44(P c, W a, W b, W d) { return T(44, I (*)(I))((I)a); }
W s45(P c, W a, W b, W d) { return T(45, int (*)(P, U))(c, (U)a); }
W s46(P c, W a, W b, W d) { *(U*)table[46] = (U)a; return 0; }
W s47(P c, W a, W b, W d) { return T(47, U (*)(U, U))((U)a, (U)b); }
W s48(P c, W a, W b, W d) { return T(48, int (*)(U, U, U, int))((U)a, (U)b, 0u, (int)d); }
W s49(P c, W a, W b, W d) { return T(49, I (*)(I, I))((I)a, (I)b); }
W s50(P c, W a, W b, W d) { return T(50, int (*)(I, U))((I)a, (U)b); }
W s51(P c, W a, W b, W d) { T(51, void (*)(P, U, U))(c, (U)a, (U)b); return 0; }
W s52(P c, W a, W b, W d) { return T(52, U (*)(P, U, U, U))(c, (U)a, (U)b, (U)d); }
W s53(P c, W a, W b, W d) { return T(53, int (*)(int))((int)a); }
)";

using SlotCall = std::function<int64_t(int64_t a, int64_t b, int64_t d)>;

TEST(HostTable, EverySlotButTheReservedOneIsFilled) {
  install_overlay_slots();
  const HostCallbackTable* t = fill_host_callback_table();
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < kHostCallbackSlots; ++i) {
    if (i == 7) continue;
    EXPECT_NE(t->slot[i], nullptr) << "slot " << i;
  }
}

// Each slot's service seen to act when the shard calls it, on a powered-on machine with a margin
// of 53 guest pixels (so that every widescreen hook gives other than the game's own result).
class HostTableShard : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string c_path = dir.file("slots.c"), so_path = dir.file("00100000_00000001.so");
    ASSERT_TRUE(corvael_test::write_file(c_path, kSlotShard));
    const std::string cmd = "cc -shared -fPIC -O1 -o '" + so_path + "' '" + c_path + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    char err[256] = "";
    lib = shard_dlopen(so_path.c_str(), err, sizeof err);
    ASSERT_NE(lib, nullptr) << err;
    auto init = reinterpret_cast<void (*)(const void*)>(shard_dlsym(lib, "overlay_init"));
    ASSERT_NE(init, nullptr);
    install_overlay_slots();
    init(fill_host_callback_table());
    guest_machine_reset(&ctx);
    ws_sites_reset();
    ws_mode_reset();
    ws_set_margin_override(53);
  }
  void TearDown() override {
    ws_set_margin_override(-1);
    bios_backend_reset();
    shard_dlclose(lib);
  }
  SlotCall through(int slot) {
    using Wrapper = int64_t (*)(void*, int64_t, int64_t, int64_t);
    auto f = reinterpret_cast<Wrapper>(shard_dlsym(lib, ("s" + std::to_string(slot)).c_str()));
    EXPECT_NE(f, nullptr) << slot;
    return [f, this](int64_t a, int64_t b, int64_t d) { return f ? f(&ctx, a, b, d) : -1; };
  }
  TempDir dir;
  void* lib = nullptr;
  CpuContext ctx{};
};

TEST_F(HostTableShard, EachSlotsServiceActsWhenTheShardCallsIt) {
  auto u32 = [](uint32_t v) { return int64_t(v); };
  psx_bios_image desc = {0, 0, 0, 0, 0x80001000, 524288, 1, 0, "", "SLOTTEST", 0};
  BiosBackend backend = {&desc, guest_dispatch_entry, guest_dispatch_call_entry, nullptr, 0, nullptr, 0};
  struct Case {
    int slot;
    const char* what;
    std::function<void(const SlotCall&)> check;
  } cases[] = {
      {0, "a guest function called through the BIOS back end", [&](const SlotCall& call) {
         ASSERT_EQ(bios_backend_select(&backend), 1);
         const uint32_t fn[3] = {0x24820007, 0x03E00008, 0x00000000};  // addiu v0, a0, 7 ; jr ra ; nop
         guest_poke_words(0x80100000, fn, 3);
         ctx.gpr[4] = 5;
         ctx.gpr[31] = 0x80100100;
         call(0x80100000, 0x80100100, 0);
         EXPECT_EQ(ctx.gpr[2], 12u);
       }},
      {1, "an interrupt check with nothing pending", [&](const SlotCall& call) {
         const uint64_t none = get_overlay_irq_check_counters().skip_none;
         call(0, 0, 0);
         EXPECT_EQ(get_overlay_irq_check_counters().skip_none, none + 1);
       }},
      {2, "the same with a resume address", [&](const SlotCall& call) {
         const uint64_t none = get_overlay_irq_check_counters().skip_none;
         call(0x80010000, 0, 0);
         EXPECT_EQ(get_overlay_irq_check_counters().skip_none, none + 1);
       }},
      {3, "cycles charged by native code", [&](const SlotCall& call) {
         const uint64_t t0 = sched_now();
         call(40, 0, 0);
         EXPECT_EQ(sched_now() - t0, 40u);
       }},
      {4, "a COP2 command (NCLIP of three screen points)", [&](const SlotCall& call) {
         gte_write_data(&ctx, 12, 0);
         gte_write_data(&ctx, 13, 10);
         gte_write_data(&ctx, 14, 10u << 16);
         call(0x4A000006, 0, 0);
         EXPECT_EQ(gte_read_data(&ctx, 24), 100u);
       }},
      {5, "the SYSCALL entry (enter critical section)", [&](const SlotCall& call) {
         ctx.gpr[4] = 1;
         ctx.cop0[kCop0Status] = 0x401;
         EXPECT_EQ(call(0, 0, 0), 0);
         EXPECT_EQ(ctx.gpr[2], 1u);
         EXPECT_EQ(ctx.cop0[kCop0Status], 0x400u);
       }},
      {6, "a jump to address 0 ends the run", [&](const SlotCall& call) {
         ctx.pc = 0x80012345;
         call(0, 0, 0);
         EXPECT_EQ(ctx.pc, 0u);
         EXPECT_EXIT(call(0x80777770, 0x777770, 0), testing::ExitedWithCode(1), "FATAL");
       }},
      {8, "the handler escape returns at once outside a handler", [&](const SlotCall& call) {
         ASSERT_EQ(sched_in_interrupt(), 0u);
         call(0, 0, 0);
       }},
      {9, "the bail word", [&](const SlotCall& call) {
         native_bail_pending = 0;
         EXPECT_EQ(call(1, 0, 0), 0);
         EXPECT_EQ(native_bail_pending, 1u);
         native_bail_pending = 0;
       }},
      {10, "the bails started", [&](const SlotCall& call) {
         const uint64_t n = native_bail_first;
         EXPECT_EQ(call(0, 0, 0), int64_t(n + 1));
         EXPECT_EQ(native_bail_first, n + 1);
       }},
      {11, "the bails resolved", [&](const SlotCall& call) {
         const uint64_t n = native_bail_resolved;
         call(0, 0, 0);
         EXPECT_EQ(native_bail_resolved, n + 1);
       }},
      {12, "the x of a stored 2D element", [&](const SlotCall& call) {
         EXPECT_EQ(call(100, 0, 0), u32(ws_hook_screen_x(100)));
       }},
      {13, "the margin", [&](const SlotCall& call) { EXPECT_EQ(call(0, 0, 0), 53); }},
      {14, "a sprite tag at a tagged function's entry", [&](const SlotCall& call) {
         ws_set_mode(16, 9, 0x80100300, 0, 1);  // squash mode with a sprite anchor word
         WsTagCounters before[2], after[2];
         ws_tag_stats(&before[0], &before[1]);
         ctx.gpr[4] = 0x80100200;
         call(0, 0, 0);
         ws_tag_stats(&after[0], &after[1]);
         EXPECT_EQ(after[1].calls, before[1].calls + 1);
         ws_mode_reset();
       }},
      {15, "a backdrop edge", [&](const SlotCall& call) {
         EXPECT_EQ(call(300, 1, 64), u32(ws_signed_x_bound(300, 1, 64)));
       }},
      {16, "a redispatch request", [&](const SlotCall& call) {
         const uint64_t n = g_redispatch_request.count;
         call(5, 6, 0);
         EXPECT_EQ(g_redispatch_request.count, n + 1);
         EXPECT_EQ(g_redispatch_request.second, 6u);
       }},
      {17, "a word load outside RAM", [&](const SlotCall& call) {
         std::memcpy(bus_rom_base() + 0x100, "\x0D\xF0\xFE\xCA", 4);
         EXPECT_EQ(call(0xBFC00100, 2, 0), 0xCAFEF00D);
       }},
      {18, "a halfword load", [&](const SlotCall& call) {
         bus_write32(0x1F800000, 0xBEEF1234);  // scratchpad
         EXPECT_EQ(call(0x1F800002, 2, 0), 0xBEEF);
       }},
      {19, "a byte load", [&](const SlotCall& call) {
         bus_write32(0x1F800004, 0x00A5);
         EXPECT_EQ(call(0x1F800004, 2, 0), 0xA5);
       }},
      {20, "a word load with the I/O wait", [&](const SlotCall& call) {
         std::memcpy(bus_rom_base() + 0x104, "\x78\x56\x34\x12", 4);
         const uint64_t t0 = sched_now();
         EXPECT_EQ(call(0xBFC00104, 0, 0), 0x12345678);
         EXPECT_GT(sched_now(), t0);
       }},
      {21, "an uncached fetch from RAM costs the DRAM access and ends the load delay",
       [&](const SlotCall& call) {
         ctx.ld_index = 1;
         const uint64_t t0 = sched_now();
         call(0xA0010000, 0, 0);
         EXPECT_EQ(sched_now() - t0, 6u);
         EXPECT_EQ(ctx.ld_index, 0u);
       }},
      {22, "a multiply started", [&](const SlotCall& call) {
         call(20, 0, 0);
         EXPECT_EQ(ctx.muldiv_ready_cycle, sched_now() + 20);
       }},
      {23, "HI/LO waited for", [&](const SlotCall& call) {
         ctx.muldiv_ready_cycle = sched_now() + 20;
         call(0, 0, 0);
         EXPECT_EQ(sched_now(), ctx.muldiv_ready_cycle);
       }},
      {24, "MULT latency by the signed operand", [&](const SlotCall& call) {
         EXPECT_EQ(call(0xFFFFFFFF, 0, 0), u32(mult_cost_signed(0xFFFFFFFF)));
         EXPECT_EQ(call(0x7FFFFFFF, 0, 0), u32(mult_cost_signed(0x7FFFFFFF)));
         EXPECT_NE(call(0xFFFFFFFF, 0, 0), call(0x7FFFFFFF, 0, 0));
       }},
      {25, "MULTU latency by the unsigned operand", [&](const SlotCall& call) {
         EXPECT_EQ(call(0xFFFFFFFF, 0, 0), u32(mult_cost_unsigned(0xFFFFFFFF)));
         EXPECT_NE(call(0xFFFFFFFF, 0, 0), call(0x10, 0, 0));
       }},
      {26, "waits until the GTE is ready", [&](const SlotCall& call) {
         ctx.gte_ready_cycle = sched_now() + 25;
         call(0, 0, 0);
         EXPECT_EQ(sched_now(), ctx.gte_ready_cycle);
       }},
      {27, "waits for a GTE read and leaves it pending in the register", [&](const SlotCall& call) {
         ctx.gte_ready_cycle = sched_now() + 9;
         call(7, 0, 0);
         EXPECT_EQ(sched_now(), ctx.gte_ready_cycle);
         EXPECT_EQ(ctx.ld_pending, 7u);
         EXPECT_EQ(ctx.ld_latency, 9u);
       }},
      {28, "no precise slice while the switch is off", [&](const SlotCall& call) {
         EXPECT_EQ(call(0x80010000, 100, 0), precise_slice(&ctx, 0x80010000, 100, 0));
       }},
      {29, "MFC2", [&](const SlotCall& call) {
         gte_write_data(&ctx, 9, 0x1234);  // IR1
         EXPECT_EQ(call(9, 0, 0), 0x1234);
       }},
      {30, "CFC2", [&](const SlotCall& call) {
         gte_write_control(&ctx, 24, 0x00123456);  // OFX
         EXPECT_EQ(call(24, 0, 0), 0x00123456);
       }},
      {31, "MTC2", [&](const SlotCall& call) {
         call(10, 0x0777, 0);  // IR2
         EXPECT_EQ(gte_read_data(&ctx, 10), 0x0777u);
       }},
      {32, "CTC2", [&](const SlotCall& call) {
         call(25, 0x00654321, 0);  // OFY
         EXPECT_EQ(gte_read_control(&ctx, 25), 0x00654321u);
       }},
      {33, "an RFE inside a handler marks it returned", [&](const SlotCall& call) {
         const IrqDeliveryState saved = g_irq_delivery;
         g_irq_delivery.handler_active = 1;
         g_irq_delivery.returned = 0;
         EXPECT_EQ(call(0, 0, 0), 1);
         EXPECT_EQ(g_irq_delivery.returned, 1u);
         g_irq_delivery = saved;
       }},
      {34, "LUI bound scaled to the widened width", [&](const SlotCall& call) {
         EXPECT_EQ(call(320, 0, 0), 426);
       }},
      {35, "SWC2 of a precise screen register copies its record", [&](const SlotCall& call) {
         pgxp_alloc_shadow(1);
         PgxpValue v{};
         v.x16 = 10 << 16;
         v.y16 = 20 << 16;
         v.z = 500;
         v.flags = 3;
         v.value = 0x0014000A;
         v.epoch = pgxp_get_epoch();
         pgxp_set_sxy(2, v);
         PgxpStats before{}, after{};
         pgxp_get_stats(&before);
         call(0x80001000, 14, 0);
         pgxp_get_stats(&after);
         EXPECT_EQ(after.swc2_stores, before.swc2_stores + 1);
         pgxp_alloc_shadow(0);
       }},
      {36, "an SLTI limit moved out by the margin", [&](const SlotCall& call) {
         EXPECT_EQ(call(360, 320, 0), 1);
         EXPECT_EQ(call(373, 320, 0), 0);
       }},
      {37, "a loaded clip limit becomes no limit", [&](const SlotCall& call) {
         EXPECT_EQ(call(5, 0, 0), 0x7FFFFFFF);
       }},
      {38, "a loaded edge moves out by the margin", [&](const SlotCall& call) {
         EXPECT_EQ(call(320, 320, 0), 373);
         EXPECT_EQ(call(0, 320, 0), u32(uint32_t(-53)));
         EXPECT_EQ(call(100, 320, 0), 100);
       }},
      {39, "the forced branch follows the flag", [&](const SlotCall& call) {
         EXPECT_EQ(call(0, 1, 0), 1);
         EXPECT_EQ(call(1, 0, 0), 0);
       }},
      {40, "the terrain angle is widened and counted", [&](const SlotCall& call) {
         const uint64_t calls = ws_terrain_angle_stats().calls;
         EXPECT_EQ(call(1024, 0, 0), 1023);
         EXPECT_EQ(ws_terrain_angle_stats().calls, calls + 1);
       }},
      {41, "a range widened on both sides", [&](const SlotCall& call) {
         EXPECT_EQ(call(uint32_t(-10), 320, 0), 1);
         EXPECT_EQ(call(uint32_t(-60), 320, 0), 0);
         EXPECT_EQ(call(370, 320, 0), 1);
       }},
      {42, "no compiled game function at an address without one", [&](const SlotCall& call) {
         EXPECT_EQ(call(0x80010000, 0, 0), game_lookup_guarded(0x80010000) != nullptr ? 1 : 0);
       }},
      {43, "the precision hooks", [&](const SlotCall& call) {
         EXPECT_EQ(call(0, 0, 0), int64_t(reinterpret_cast<intptr_t>(&pgxp_cpu_hooks)));
       }},
      {44, "an immediate pushed outward", [&](const SlotCall& call) {
         EXPECT_EQ(call(5, 0, 0), 58);
         EXPECT_EQ(call(-5, 0, 0), -58);
         EXPECT_EQ(call(0, 0, 0), 0);
       }},
      {45, "no mod call hook at an address without one", [&](const SlotCall& call) {
         EXPECT_EQ(call(0x80010000, 0, 0), 0);
       }},
      {46, "the last store's PC", [&](const SlotCall& call) {
         call(0x80012344, 0, 0);
         EXPECT_EQ(guest_store_pc, 0x80012344u);
       }},
      {47, "both branch conditions", [&](const SlotCall& call) {
         EXPECT_EQ(call(1, 2, 0), 0);
         EXPECT_EQ(call(3, 2, 0), 1);
       }},
      {48, "an unlisted branch keeps the game's decision", [&](const SlotCall& call) {
         EXPECT_EQ(call(0x80010000, 0x1C400003, 1), 1);
         EXPECT_EQ(call(0x80010000, 0x1C400003, 0), 0);
       }},
      {49, "an extent scaled by (b + M) / b", [&](const SlotCall& call) {
         EXPECT_EQ(call(160, 160, 0), 213);
       }},
      {50, "the NCLIP sign of a plain value", [&](const SlotCall& call) {
         EXPECT_EQ(call(-5, 0, 0), -1);
         EXPECT_EQ(call(7, 0, 0), 1);
       }},
      {51, "no mod instruction hook", [&](const SlotCall& call) {
         const CpuContext before = ctx;
         call(0x80010000, 0x24020001, 0);
         EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0);
       }},
      {52, "the address of a load without a mod address hook", [&](const SlotCall& call) {
         EXPECT_EQ(call(0x80010000, 0x8C820000, 0x80100000), 0x80100000);
       }},
      {53, "the level a mod chose for a group", [&](const SlotCall& call) {
         mod_levels_reset(false);
         mod_levels_open();
         mod_level_set(5, 9);
         mod_levels_close();
         EXPECT_EQ(call(5, 0, 0), 9);
         EXPECT_EQ(call(64, 0, 0), 0);
         mod_levels_reset(false);
       }},
  };
  std::vector<bool> seen(kHostCallbackSlots, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "slot " << c.slot << ": " << c.what);
    seen[size_t(c.slot)] = true;
    c.check(through(c.slot));
  }
  for (int i = 0; i < kHostCallbackSlots; ++i) EXPECT_EQ(seen[size_t(i)], i != 7) << "slot " << i;
}

// A cache tree in a temporary folder with this build's folder name.
class ShardCache : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_reset_all();
    shard_loader_reset();
    shard_cache().index.clear();
    root = dir.file("cache");
    set_shard_cache_location(root.c_str(), "GAME", 0x1234ABCD);
    build = shard_build_dir("gcc");
    ASSERT_EQ(std::system(("mkdir -p '" + build + "/seg-kuseg' '" + build + "/seg-kseg1'").c_str()), 0);
    unsetenv("PSX_OVERLAY_CACHE_INVENTORY");
  }
  // Code in RAM at phys for a function of len bytes; its CRC-32.
  static uint32_t place_code(uint32_t phys, uint32_t len) {
    for (uint32_t i = 0; i < len; ++i) g_mem.ram[phys + i] = uint8_t(i * 7 + phys);
    return crc32_buffer(g_mem.ram + phys, len);
  }
  std::string add(const std::string& folder, const std::string& name, const TestShard& s, const std::string& manifest) {
    const std::string so = folder + "/" + name;
    std::string error;
    EXPECT_TRUE(build_test_shard(so, s, &error)) << error;
    EXPECT_TRUE(corvael_test::write_file(shard_side_path(so, ".ranges"), manifest));
    return so;
  }
  TempDir dir;
  std::string root, build;
};

TEST_F(ShardCache, BuildFolderName) {
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08x", kCodegenHash);
  EXPECT_EQ(build, root + "/GAME/gcc/linux-x64/cg18_" + hash + "_gc1234abcd_f0");
  // The hash follows the generator's version and the contract's ABI.
  EXPECT_NE(codegen_hash(kShardGeneratorVersion + 1, kShardRuntimeAbi), kCodegenHash);
  EXPECT_NE(codegen_hash(kShardGeneratorVersion, kShardRuntimeAbi + 1), kCodegenHash);
}

// The inventory lists the indexed shard; a shard answering ABI 33 leaves the index (its file
// stays, no marker); once every shard passes the marker is written and vouches for the files it
// names only.
TEST_F(ShardCache, InventoryAbiPreflightAndMarker) {
  const uint32_t crc = place_code(0x100000, 8);
  TestShard good;
  good.functions = {0x80100000};
  const std::string m = test_manifest({{0x80100000, crc, {{0x80100000, 8}}}});
  add(build, "00100000_00000001.so", good, m);
  TestShard stale = good;
  stale.abi = 33;
  const std::string bad = add(build, "00200000_00000001.so", stale, m);
  setenv("PSX_OVERLAY_CACHE_INVENTORY", "1", 1);
  testing::internal::CaptureStderr();
  scan_shard_cache();
  const std::string out = testing::internal::GetCapturedStderr();
  // The refusal on standard error, then the inventory.
  EXPECT_EQ(out,
            "native code: ABI preflight rejecting " + bad + ": dll=0x21 runtime=0x22\n"
            "overlay cache scan: 1 shared library file(s) indexed [arch=linux-x64]\n"
            "  [0] 00100000_00000001.so (region=0x00100000, functions=1)\n");
  EXPECT_TRUE(exists(bad));
  EXPECT_FALSE(exists(build + "/" + shard_marker_name()));
  EXPECT_STREQ(overlay_last_message(), ("abi preflight: rejected 1 stale DLL(s), kept 1 in " + build).c_str());
  ASSERT_EQ(std::remove(bad.c_str()), 0);
  scan_shard_cache();
  const std::string marker = corvael_test::read_text(build + "/" + shard_marker_name());
  EXPECT_NE(marker.find(" 00100000_00000001.so\n"), std::string::npos);
  // A later shard is not vouched for by the marker: it is preflighted and refused.
  add(build, "00300000_00000001.so", stale, m);
  unsetenv("PSX_OVERLAY_CACHE_INVENTORY");
  scan_shard_cache();
  EXPECT_EQ(shard_cache().index.size(), 1u);
  EXPECT_NE(std::string(overlay_last_message()).find("rejected 1 stale"), std::string::npos);
}

// A resident shard is loaded right after the scan, whether or not its code is in RAM yet.
TEST_F(ShardCache, ResidentShardsArePreloaded) {
  TestShard s;
  s.functions = {0x80100000};
  const std::string so = add(build, "00100000_00000001.so", s, "F 80100000 0\nR 80100000 8\n");
  ASSERT_TRUE(corvael_test::write_file(shard_side_path(so, ".resident"), std::string("# corvael bios resident shard v1\n")));
  setenv("PSX_OVERLAY_CACHE_INVENTORY", "1", 1);
  testing::internal::CaptureStderr();
  scan_shard_cache();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("functions=1, BIOS-resident)"), std::string::npos);
  preload_resident_shards();
  EXPECT_STREQ(overlay_last_message(), "preloaded 1 exact-guarded BIOS resident shard(s), 1 candidates");
  ASSERT_EQ(loaded_native_entry_count(), 1u);
  EXPECT_EQ(loaded_native_entry(0)->state, 1u);  // RAM does not hold its code
  preload_resident_shards();                     // already loaded: not again
  EXPECT_EQ(loaded_native_entry_count(), 1u);
}

TEST_F(ShardCache, SegmentFoldersAndHashMismatch) {
  TestShard s;
  s.functions = {0x00100000};
  add(build + "/seg-kuseg", "00100000_00000002.so", s, "S 0\nF 00100000 0\nR 80100000 8\n");
  scan_shard_cache();
  ASSERT_EQ(shard_cache().index.size(), 1u);
  EXPECT_EQ(shard_cache().index[0].segment, 0u);
  EXPECT_EQ(shard_cache().index[0].registered, 1);
  EXPECT_TRUE(candidate_entry_bit(0x100000));

  // Only another build's folder holds shards: nothing indexed, and the message says why.
  TempDir other;
  const std::string other_root = other.file("cache");
  set_shard_cache_location(other_root.c_str(), "GAME", 0x1234ABCD);
  shard_cache().index.clear();
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08x", kCodegenHash);
  const std::string foreign = other_root + "/GAME/gcc/linux-x64/cg18_" + hash + "_gc00000000_f0";
  ASSERT_EQ(std::system(("mkdir -p '" + foreign + "'").c_str()), 0);
  ASSERT_TRUE(corvael_test::write_file(foreign + "/00100000_00000001.so", std::string("x")));
  setenv("PSX_OVERLAY_CACHE_INVENTORY", "1", 1);
  testing::internal::CaptureStderr();
  scan_shard_cache();
  const std::string scan_text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(scan_text.find("native code: *** OVERLAY CACHE HASH MISMATCH"), 0u) << scan_text;
  EXPECT_NE(scan_text.find("INTERPRETED (slow). Fix"), std::string::npos) << scan_text;  // whole on standard error
  EXPECT_NE(scan_text.find("\noverlay cache scan: 0 shared library file(s) indexed [arch=linux-x64]\n"), std::string::npos);
  EXPECT_NE(std::string(overlay_last_message())
                .find("*** OVERLAY CACHE HASH MISMATCH: this build reads gcc/cg18_" + std::string(hash) +
                      "_gc1234abcd_f0 but shards exist under gcc/cg18_" + hash + "_gc00000000_f0"),
            std::string::npos);
}

// Shards that another user could have written, or that sit behind a link, are refused before
// they are opened: their constructors never run, by the scan nor by the loader.
TEST_F(ShardCache, UnsafeShardsAreRefusedBeforeTheyAreOpened) {
  const uint32_t crc = place_code(0x100000, 8);
  const std::string m = test_manifest({{0x80100000, crc, {{0x80100000, 8}}}});
  struct Case {
    const char* what;
    std::string name;
    void (*spoil)(const std::string& so, const std::string& dir);
  } cases[] = {
      {"writable by others", "00100000_00000001.so", [](const std::string& so, const std::string&) { chmod(so.c_str(), 0757); }},
      {"writable by the group", "00100000_00000002.so", [](const std::string& so, const std::string&) { chmod(so.c_str(), 0775); }},
      {"owned by another user", "00100000_00000003.so",
       [](const std::string& so, const std::string&) { ASSERT_EQ(chown(so.c_str(), 65534, 65534), 0); }},
      {"behind a link", "00100000_00000004.so",
       [](const std::string& so, const std::string& d) {
         const std::string real = d + "/real.bin";
         ASSERT_EQ(std::rename(so.c_str(), real.c_str()), 0);
         ASSERT_EQ(symlink(real.c_str(), so.c_str()), 0);
       }},
      {"in a folder writable by others", "00100000_00000005.so",
       [](const std::string&, const std::string& d) { chmod(d.c_str(), 0777); }},
      {"not named as a shard", "library.so", [](const std::string&, const std::string&) {}},
  };
  for (const Case& c : cases) {
    if (std::strcmp(c.what, "owned by another user") == 0 && geteuid() != 0) continue;  // chown needs root
    TempDir d;
    const std::string folder = d.file("cg");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    set_shard_cache_location(d.path().c_str(), "GAME", 0);
    TestShard s;
    s.functions = {0x80100000};
    s.constructor_mark = d.file("constructor-ran");
    const std::string so = add(folder, c.name, s, m);
    c.spoil(so, folder);
    EXPECT_EQ(load_shard_library(so.c_str(), nullptr), 0) << c.what;
    EXPECT_NE(std::string(overlay_last_message()).find("before opening it"), std::string::npos) << c.what;
    EXPECT_FALSE(exists(s.constructor_mark)) << c.what;
  }
  // The scan's preflight refuses the same way.
  TestShard s;
  s.functions = {0x80100000};
  s.constructor_mark = dir.file("constructor-ran");
  const std::string so = add(build, "00100000_00000001.so", s, m);
  chmod(so.c_str(), 0666);
  set_shard_cache_location(root.c_str(), "GAME", 0x1234ABCD);
  scan_shard_cache();
  EXPECT_TRUE(shard_cache().index.empty());
  EXPECT_FALSE(exists(s.constructor_mark));
  EXPECT_STREQ(overlay_last_message(), ("abi preflight: rejected 1 stale DLL(s), kept 0 in " + build).c_str());
  chmod(so.c_str(), 0644);
  scan_shard_cache();
  EXPECT_TRUE(exists(s.constructor_mark));  // the sound shard is opened
  EXPECT_EQ(shard_cache().index.size(), 1u);
}

TEST_F(ShardCache, PairChecksDuplicatesAndExports) {
  const uint32_t crc = place_code(0x100000, 8);
  const std::string body = test_manifest({{0x80100000, crc, {{0x80100000, 8}}}});
  TestShard plain;
  plain.functions = {0x80100000};
  TestShard paired = plain;
  paired.export_pair = true;
  paired.pair_id = 0xABCDEF0123ull;
  // "P" in the manifest, no export; an export without "P"; a different identity.
  const std::string a = add(build, "00100000_00000001.so", plain, "P ABCDEF0123\n" + body);
  const std::string b = add(build, "00100000_00000002.so", paired, body);
  const std::string c = add(build, "00100000_00000003.so", paired, "P ABCDEF0124\n" + body);
  for (const std::string& so : {a, b, c}) {
    EXPECT_EQ(load_shard_library(so.c_str(), nullptr), 0) << so;
    EXPECT_NE(std::string(overlay_last_message()).find("DLL/manifest pair mismatch in " + so), std::string::npos);
  }
  // The same bundle twice: registered once, the second load answers -1.
  const std::string d = add(build, "00100000_00000004.so", paired, "P ABCDEF0123\n" + body);
  const std::string e = add(build, "00100000_00000005.so", paired, "P ABCDEF0123\n" + body);
  EXPECT_EQ(load_shard_library(d.c_str(), nullptr), 1);
  EXPECT_EQ(load_shard_library(e.c_str(), nullptr), -1);
  EXPECT_EQ(loaded_native_entry_count(), 1u);
  EXPECT_EQ(duplicate_bundle_count(), 1u);
  const LoadedNativeEntry* entry = loaded_native_entry(0);
  EXPECT_EQ(entry->state, 0u);
  EXPECT_EQ(entry->guest_address, 0x100000u);
  EXPECT_EQ(entry->flavour, 2);
  EXPECT_EQ(overlay_valid_entry_count(), 1);
  // A manifest function without its export refuses the whole library.
  const std::string f =
      add(build, "00100000_00000006.so", plain,
          test_manifest({{0x80100000, crc, {{0x80100000, 8}}}, {0x80100100, 0, {{0x80100100, 4}}}}));
  EXPECT_EQ(load_shard_library(f.c_str(), nullptr), 0);
  EXPECT_NE(std::string(overlay_last_message()).find("missing func_80100100"), std::string::npos);
  // A stale checksum registers the entry as needing revalidation.
  const std::string g = add(build, "00100000_00000007.so", plain, test_manifest({{0x80100000, crc ^ 1, {{0x80100000, 8}}}}));
  ASSERT_EQ(load_shard_library(g.c_str(), nullptr), 1) << overlay_last_message();
  EXPECT_EQ(loaded_native_entry(1)->state, 1u);
  EXPECT_EQ(overlay_valid_entry_count(), 1);
  // A function failing the function check is skipped; the others register.
  TestShard two;
  two.functions = {0x80100004, 0x80100100};
  const std::string h = add(build, "00100000_00000008.so", two,
                            "F 80100004 0\nR 80100002 8\nF 80100100 0\nR 80100100 4\n");
  EXPECT_EQ(load_shard_library(h.c_str(), nullptr), 1);
  EXPECT_EQ(loaded_native_entry(2)->guest_address, 0x100100u);
  EXPECT_EQ(native_entry_first(0x80100004), -1);
  // The later gcc entry heads the chain at the shared address.
  EXPECT_EQ(native_entry_first(0x80100000), 1);
  EXPECT_EQ(loaded_native_entry(1)->chain, 0);
}

TEST_F(ShardCache, InitReceivesTheHostTable) {
  const uint32_t crc = place_code(0x100000, 8);
  TestShard s;
  s.functions = {0x80100000};
  const std::string so = add(build, "00100000_00000001.so", s, test_manifest({{0x80100000, crc, {{0x80100000, 8}}}}));
  ASSERT_EQ(load_shard_library(so.c_str(), nullptr), 1);
  char err[256];
  void* h = shard_dlopen(so.c_str(), err, sizeof err);
  ASSERT_NE(h, nullptr);
  auto table = reinterpret_cast<const void* (*)()>(shard_dlsym(h, "shard_table"));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table(), fill_host_callback_table());
  uint32_t ctx[64] = {};
  loaded_native_entry(0)->fn(reinterpret_cast<CpuContext*>(ctx));
  EXPECT_EQ(ctx[2], 0x80100000u);
  shard_dlclose(h);
}

}  // namespace
