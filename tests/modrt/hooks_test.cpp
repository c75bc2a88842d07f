// Plug-in hooks of a committed plan run from guest code: a small program in RAM calls a hooked
// function, enters a function only a plug-in implements, and loads through an instruction with an
// address hook, on the real dispatcher, interpreter and bus. The plug-ins come from installed
// packages selected in state.toml and committed as the program does it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "mods/builtin_registry.h"
#include "modrt/mod_hooks.h"
#include "modrt/mod_runtime.h"
#include "tests/modrt/modrt_fixture.h"

namespace {

using modrt_test::feature;
using modrt_test::manifest;
using modrt_test::plugin;

constexpr uint32_t kCode = 0x80100000;
constexpr uint32_t kFunc = kCode + 0x100;
// Shares its top four address bits with kCode, which a jal needs, since the instruction cannot
// change them.
constexpr uint32_t kPluginFunc = 0x8F000100;  // physical 0x0F000100
// Word 9 of main in poke_program, where kLoadWord stands. Moving instructions there means changing
// this offset too.
constexpr uint32_t kLoadPc = kCode + 0x24;
constexpr uint32_t kMailbox = 0x801F0000;

// The MIPS immediate format: op from bit 26, rs from 21, rt from 16. The mask keeps a negative
// value in its field, so -16 becomes 0xFFF0 and does not spill into the registers.
constexpr uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
// The helpers take the target or stored register first, then the base: lw(9, 8, 16) loads r9 from
// r8 + 16 and encodes as 0x8D090010.
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, int32_t imm) { return i_type(9, rs, rt, uint32_t(imm)); }
constexpr uint32_t lw(uint32_t rt, uint32_t rs, int32_t off) { return i_type(0x23, rs, rt, uint32_t(off)); }
constexpr uint32_t sw(uint32_t rt, uint32_t rs, int32_t off) { return i_type(0x2B, rs, rt, uint32_t(off)); }
constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return i_type(0xF, 0, rt, imm); }
// Holds address bits 2 to 27 only; the CPU takes the upper four from the address of the delay
// slot.
constexpr uint32_t jal(uint32_t target) { return (3u << 26) | ((target >> 2) & 0x3FFFFFF); }
constexpr uint32_t jr(uint32_t rs) { return rs << 21 | 8; }
constexpr uint32_t kLoadWord = lw(9, 8, 16);

// mailbox[0] = v0 after calling kFunc (7 when it ran), mailbox[1] = v0 after entering
// kPluginFunc (0 unless a hook set it), mailbox[2] = the word loaded at kLoadPc from mailbox + 16.
void poke_program() {
  // r31 is saved on the stack because both calls overwrite it. The word after each jump is its
  // delay slot: addiu(2, 0, 0) clears v0 just before kPluginFunc is entered, so the 7 of the first
  // call cannot pass for a hook's result. The 0 after kLoadWord is the load delay, after which r9
  // may be read.
  const uint32_t main[] = {addiu(29, 29, -16), sw(31, 29, 0), jal(kFunc), 0, lui(8, kMailbox >> 16), sw(2, 8, 0),
                           jal(kPluginFunc), addiu(2, 0, 0), sw(2, 8, 4), kLoadWord, 0, sw(9, 8, 8),
                           lw(31, 29, 0), addiu(29, 29, 16), jr(31), 0};
  static_assert(sizeof main / 4 == 16);
  guest_poke_words(kCode, main, 16);
  const uint32_t func[] = {addiu(2, 0, 7), jr(31), 0};
  guest_poke_words(kFunc, func, 3);
  // Words 0 to 3 are cleared on each run, so no old result survives. Words 4 and 5, at +16 and
  // +20, are what the hooked load can read.
  const uint32_t data[] = {0, 0, 0, 0, 0x1111, 0x2222};
  guest_poke_words(kMailbox, data, 6);
}

std::vector<std::string> g_log;
// The hooks are plain function pointers without user data, so tests steer them through these
// globals. SetUp puts them back before each test.
std::string g_skip_plugin;  // the plug-in whose pre-hook asks to skip
int g_replacement_result = 0;
uint32_t g_address_delta = 0;

// The tag tells which function ran and the id which plug-in was current, so an entry such as
// "a:test.hooks-a" shows that the hook ran as its owner.
void prehook(const char* tag, CpuContext* ctx) {
  const std::string& id = mod_runtime_state().current_plugin->id;
  g_log.push_back(tag + id);
  // A guarded pre-hook of an own-view session runs on a copy, outside the call-hook depth.
  EXPECT_EQ(mod_hook_running() || mod_guard_active(), 1);
  // A skip needs the hook's context: null is refused with 0, the context passed in is accepted
  // with 1.
  if (id == g_skip_plugin) {
    EXPECT_EQ(request_mod_hook_skip(nullptr), 0);
    EXPECT_EQ(request_mod_hook_skip(ctx), 1);
  }
}
void prehook_a(CpuContext* ctx, uint32_t) { prehook("a:", ctx); }
void prehook_b(CpuContext* ctx, uint32_t) { prehook("b:", ctx); }
// A result of 1 claims the call as done, with 99 as its v0. A result of 0 leaves the registers
// alone for the guest function.
int replacement_b(CpuContext* ctx, uint32_t) {
  g_log.push_back("replacement");
  if (g_replacement_result) ctx->gpr[2] = 99;
  return g_replacement_result;
}
void entry_hook(CpuContext* ctx, uint32_t address) {
  g_log.push_back("entry");
  EXPECT_EQ(address, kPluginFunc);
  ctx->gpr[2] = 0x55;
}
// Returns the address that the load should use, so a delta of 0 leaves the access unchanged.
uint32_t address_hook(CpuContext*, uint32_t pc, uint32_t word, uint32_t address) {
  EXPECT_EQ(pc, kLoadPc);
  EXPECT_EQ(word, kLoadWord);
  return address + g_address_delta;
}
// Receives its owner as an argument. A null owner is logged as "?", which fails the tests' count
// instead of crashing here.
void instruction_hook(CpuContext* ctx, uint32_t pc, const CorvaelV4::ModPlanPlugin* owner) {
  g_log.push_back("insn:" + (owner ? owner->id : std::string("?")));
  EXPECT_EQ(pc, kLoadPc);
  ctx->gpr[0] = 5;     // put back to 0 by the runtime
  ctx->pc = 0x12345678;  // against the contract: the runtime restores the next PC
}

// Registrations outlive a test, and a repeated one can be refused, as RegistrationRules shows for
// the address hook. So SetUp calls this each time but the body runs once per process. It returns
// void because the ASSERT macros need that.
void register_once() {
  static bool done = false;
  if (done) return;
  done = true;
  // Plug-in code compiled into the program: an apply callback makes the id a known plug-in.
  for (const char* id : {"test.hooks-a", "test.hooks-b"})
    ASSERT_TRUE(CorvaelV4::register_feature_apply_callback(id, [] {}));
  ASSERT_EQ(register_mod_call_prehook("test.hooks-a", kFunc, prehook_a), 1);
  // kFunc | 0x20000000 is 0xA0100100, the uncached view of 0x80100100, so both pre-hooks meet at
  // one function.
  ASSERT_EQ(register_mod_call_prehook("test.hooks-b", kFunc | 0x20000000, prehook_b), 1) << "KSEG1 view, same key";
  ASSERT_EQ(register_mod_call_replacement("test.hooks-b", kFunc, replacement_b), 0) << "one call hook per address";
  // An address of its own, which the guest program does not call;
  // ReplacementDecidesWhetherTheFunctionRuns invokes it directly.
  ASSERT_EQ(register_mod_call_replacement("test.hooks-b", kFunc + 0x40, replacement_b), 1);
  ASSERT_EQ(register_mod_entry_hook("test.hooks-a", kPluginFunc, entry_hook), 1);
  ASSERT_EQ(register_mod_address_hook("test.hooks-a", kLoadPc, kLoadWord, address_hook), 1);
  // Shares kLoadPc with the address hook of the other plug-in, so one load exercises both kinds.
  ASSERT_EQ(register_mod_instruction_hook("test.hooks-b", kLoadPc, kLoadWord, instruction_hook), 1);
}

class ModHooks : public ::testing::Test {
 protected:
  // The order matters: hooks are registered, packages installed and selected, the plan committed,
  // and the hook tables then rebuilt from that plan. Only hooks-b is given host_output, which
  // OwnViewSessionRunsOnlyGuardedPrehooks depends on.
  void SetUp() override {
    register_once();
    mods_.install_zip(manifest("hooks-a", "1.0.0", feature("main") + plugin("main", "test.hooks-a")));
    mods_.install_zip(manifest("hooks-b", "1.0.0", feature("main") + plugin("main", "test.hooks-b", "host_output")));
    mods_.select({{"hooks-a", "main"}, {"hooks-b", "main"}});
    mods_.boot_and_commit();
    rebuild_mod_hooks();
    g_log.clear();
    g_skip_plugin.clear();
    g_replacement_result = 0;
    g_address_delta = 0;
  }
  // own_view_plan is global state. Left set, it would keep the next test's ordinary hooks from
  // running.
  void TearDown() override {
    mod_runtime_state().own_view_plan = false;
    clear_mod_hook_tables();
  }
  // Without `enter_plugin_function` the call of kPluginFunc is left out (no hook serves it then).
  void run(bool enter_plugin_function = true) {
    guest_machine_reset(&ctx_);
    // Set after the reset. main stores r31 16 bytes lower, at 0x801FFEF0, well clear of the
    // mailbox.
    ctx_.gpr[29] = 0x801FFF00;
    poke_program();
    if (!enter_plugin_function) {
      const uint32_t nop = 0;
      // Offset 0x18 is word 6 of main, the second jal. The addiu after it still clears v0, so
      // mailbox[1] becomes 0.
      guest_poke_words(kCode + 0x18, &nop, 1);
    }
    GuestRun r;
    r.entry = kCode;
    guest_run(&ctx_, &r);
  }
  modrt_test::ModsDir mods_;
  CpuContext ctx_{};
};

TEST_F(ModHooks, CallHooksRunInPlanOrderAndASkipEndsTheWalk) {
  const auto& plugins = mod_runtime_state().active_plan.plugins;
  ASSERT_EQ(plugins.size(), 2u);
  ASSERT_NE(call_hook_total, 0u);
  run();
  // Plan order decides, whatever the ids.
  const std::string first = plugins[0].id == "test.hooks-a" ? "a" : "b";
  const std::string second = first == "a" ? "b" : "a";
  // At least two, not exactly two: the entry and instruction hooks log later in the same run.
  ASSERT_GE(g_log.size(), 2u);
  EXPECT_EQ(g_log[0], first + ":" + plugins[0].id);
  EXPECT_EQ(g_log[1], second + ":" + plugins[1].id);
  EXPECT_EQ(guest_mailbox(0), 7u) << "no hook performed the call: the function ran";

  g_log.clear();
  // The first plug-in of the plan asks for the skip, so the second one's absence from the log
  // shows that the walk stopped.
  g_skip_plugin = plugins[0].id;
  run();
  // The first run left 0x55 in v0, so this 0 also relies on the machine reset in run() clearing
  // the registers.
  EXPECT_EQ(guest_mailbox(0), 0u) << "skipped: the function did not run, the caller went on at r31";
  EXPECT_EQ(std::count(g_log.begin(), g_log.end(), second + ":" + plugins[1].id), 0) << "the skip ended the walk";
  EXPECT_EQ(std::count(g_log.begin(), g_log.end(), first + ":" + plugins[0].id), 1);
  EXPECT_EQ(mod_runtime_state().current_plugin, nullptr) << "hook context restored";
  EXPECT_EQ(mod_hook_running(), 0);
}

TEST_F(ModHooks, EntryHookReturnsToTheCaller) {
  ASSERT_EQ(entry_hook_count, 1u);
  run();
  EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "entry"), 1);
  EXPECT_EQ(guest_mailbox(1), 0x55u) << "the plug-in's function returned through r31";
  // The load comes after the plug-in call, so the original word here shows that the guest went on
  // past it.
  EXPECT_EQ(guest_mailbox(2), 0x1111u);
}

TEST_F(ModHooks, AddressHookResultsKeepTheAccessAlignment) {
  // The load reads mailbox + 16. A delta of 4 moves it to +20 and gives 0x2222. A delta of 2 gives
  // 0x801F0012, no word address, so the runtime keeps the original address, loads 0x1111 and
  // counts one refusal.
  const struct {
    uint32_t delta;
    uint32_t loaded;
    uint64_t refused;
  } cases[] = {{0, 0x1111, 0}, {4, 0x2222, 0}, {2, 0x1111, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delta);
    g_address_delta = c.delta;
    g_log.clear();
    // The counter adds up over runs, so each case compares against its value beforehand.
    const uint64_t before = named_bytes_total("mod.memory_address.bad_alignment");
    run();
    // The store of this word follows the hooked load, so it also shows that the pc written by
    // instruction_hook did not divert the guest.
    EXPECT_EQ(guest_mailbox(2), c.loaded);
    EXPECT_EQ(named_bytes_total("mod.memory_address.bad_alignment") - before, c.refused);
    // The instruction hook ran first, as its owner, and could not steer the guest.
    EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "insn:test.hooks-b"), 1);
    EXPECT_EQ(guest_mailbox(0), 7u);
  }
}

TEST_F(ModHooks, OwnViewSessionRunsOnlyGuardedPrehooks) {
  mod_runtime_state().own_view_plan = true;
  run(false);
  // The entry hook is in the committed plan, yet a direct call reports that nothing was performed,
  // and the log below has no "entry".
  EXPECT_EQ(run_mod_entry_hooks(&ctx_, kPluginFunc), 0);
  // Only hooks-b has host_output: its pre-hook runs, on a copy whose writes go nowhere.
  EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "b:test.hooks-b"), 1);
  EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "a:test.hooks-a"), 0);
  EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "entry"), 0);
  EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "insn:test.hooks-b"), 0);
  EXPECT_EQ(guest_mailbox(0), 7u);
}

// Tries both ways of writing, through the context and through the guarded function, on mailbox
// word 3, which main does not use. The extra heap hands out nothing either, with 0 as its answer.
void guarded_writer(CpuContext* ctx, uint32_t) {
  EXPECT_EQ(mod_guard_active(), 1);
  EXPECT_EQ(request_mod_hook_skip(ctx), 0) << "no skip from a guarded copy";
  ctx->write32(kMailbox + 12, 0xBAD);
  guarded_write32(kMailbox + 12, 0xBAD);
  EXPECT_EQ(ctx->read32(kMailbox + 16), 0x1111u) << "reads are peeks";
  EXPECT_EQ(guarded_extra_heap_alloc(16, 4), 0u);
}

TEST_F(ModHooks, GuardedHookWritesNeverReachRam) {
  ASSERT_TRUE(CorvaelV4::register_feature_apply_callback("test.guarded", [] {}));
  ASSERT_EQ(register_mod_call_prehook("test.guarded", kFunc + 0x80, guarded_writer), 1);
  mods_.install_zip(manifest("guarded", "1.0.0", feature("main") + plugin("main", "test.guarded", "host_output")));
  // select names all three plug-ins for a second commit after the one in SetUp, and the hook
  // tables are rebuilt so that they include the new plug-in.
  mods_.select({{"hooks-a", "main"}, {"hooks-b", "main"}, {"guarded", "main"}});
  mods_.boot_and_commit();
  rebuild_mod_hooks();
  mod_runtime_state().own_view_plan = true;
  guest_machine_reset(&ctx_);
  // The program is not run here. It is placed for its data: 0x1111 for the hook to read and a 0 in
  // word 3 for the check after it.
  poke_program();
  ctx_.gpr[31] = kCode;
  // 0 means the call was not performed: a guarded pre-hook cannot take it over.
  EXPECT_EQ(run_mod_call_hooks(&ctx_, kFunc + 0x80), 0);
  EXPECT_EQ(guest_mailbox(3), 0u);
  EXPECT_EQ(mod_guard_active(), 0);
}

TEST_F(ModHooks, ReplacementDecidesWhetherTheFunctionRuns) {
  // No guest code runs in this test. r31 is the return address that a performed call must go to.
  ctx_.gpr[31] = 0x80001234;
  ctx_.pc = 0;
  EXPECT_EQ(run_mod_call_hooks(&ctx_, kFunc + 0x40), 0) << "a replacement returning 0 lets the guest run";
  EXPECT_EQ(ctx_.pc, 0u);
  g_replacement_result = 1;
  EXPECT_EQ(run_mod_call_hooks(&ctx_, kFunc + 0x40), 1);
  // When the replacement performs the call, the runtime moves pc to r31, as the function's own jr
  // would have done.
  EXPECT_EQ(ctx_.pc, 0x80001234u);
  EXPECT_EQ(ctx_.gpr[2], 99u);
}

TEST_F(ModHooks, RegistrationRules) {
  ModEntryHook e = entry_hook;
  ModAddressHook a = address_hook;
  ModInstructionHook i = instruction_hook;
  EXPECT_EQ(register_mod_entry_hook("test.hooks-b", kPluginFunc, e), 0) << "one owner per address";
  EXPECT_EQ(register_mod_entry_hook("test.hooks-b", 0x80010000, e), 0) << "outside the plug-in window";
  EXPECT_EQ(register_mod_entry_hook("test.hooks-b", 0x8F000102, e), 0) << "misaligned";
  // The address is aligned, inside the window and not taken, so the id alone causes the refusal.
  EXPECT_EQ(register_mod_entry_hook("Bad Id", 0x8F000200, e), 0);
  EXPECT_EQ(register_mod_address_hook("test.hooks-b", kLoadPc, addiu(1, 0, 1), a), 0) << "not a load or store";
  EXPECT_EQ(register_mod_address_hook("test.hooks-a", kLoadPc, kLoadWord, a), 0) << "same pc and word";
  EXPECT_EQ(register_mod_instruction_hook("test.hooks-b", kCode + 2, kLoadWord, i), 0) << "misaligned";
  // 0x80800000 is physical 0x800000, the first address past 8 MiB.
  EXPECT_EQ(register_mod_instruction_hook("test.hooks-b", 0x80800000, kLoadWord, i), 0) << "above 8 MiB";
  EXPECT_EQ(register_mod_instruction_hook("test.hooks-b", kLoadPc, kLoadWord, i), 0) << "a memory hook at that pc";
  EXPECT_EQ(register_mod_call_prehook("test.hooks-b", 0, prehook_b), 0);
  EXPECT_EQ(register_mod_call_prehook("test.hooks-b", kFunc, nullptr), 0);
}

int g_filter_runs = 0;
// Counts the run and returns 1, so the call is reported as performed.
int filter_replacement(CpuContext*, uint32_t) { return ++g_filter_runs, 1; }

// Offline, the game filter hooks run only with PSX_GAME_FILTER_OFFLINE_PROBE set to exactly "1".
TEST(ModFilterHooks, OfflineProbeNeedsExactlyOne) {
  // The count of 1 below needs tables free of call hooks from other tests.
  clear_all_mod_hook_tables_for_test();
  ASSERT_EQ(register_game_filter_replacement(0x80020000, filter_replacement), 1);
  ASSERT_EQ(register_game_filter_replacement(0x80020000, filter_replacement), 1) << "identical entry kept once";
  EXPECT_EQ(call_hook_total, 1u);
  CpuContext ctx{};
  ctx.gpr[31] = 0x80001000;
  // "1 " and "true" look like consent but must not enable the hooks; only the exact text does.
  for (const char* value : {"1 ", "true", "1"}) {
    SCOPED_TRACE(value);
    setenv("PSX_GAME_FILTER_OFFLINE_PROBE", value, 1);
    // Follows setenv so that the answer for one value is not carried over to the next.
    reset_game_filter_probe_for_test();
    g_filter_runs = 0;
    // The uncached view of 0x80020000, under which the hook was registered; both lead to the same
    // entry.
    const int performed = run_mod_call_hooks(&ctx, 0xA0020000);
    EXPECT_EQ(performed, std::string(value) == "1" ? 1 : 0);
    EXPECT_EQ(g_filter_runs, performed);
  }
  // The variable goes before the probe is reset, so later tests do not see the last value, "1".
  unsetenv("PSX_GAME_FILTER_OFFLINE_PROBE");
  reset_game_filter_probe_for_test();
  clear_all_mod_hook_tables_for_test();
  EXPECT_EQ(call_hook_total, 0u);
}

}  // namespace
