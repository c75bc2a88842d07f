// The active plan's main_exe patches written into guest RAM at the boot trigger and after a state
// load, behind their expected-byte guards, on the real bus. The plans come from installed ZIP
// packages committed through content preparation; two cases no manifest can express (a patch
// outside main RAM, two patches on one byte) use plans built by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "modrt/mod_hooks.h"
#include "modrt/mod_runtime.h"
#include "tests/modrt/modrt_fixture.h"

namespace {

using modrt_test::feature;
using modrt_test::manifest;

constexpr uint32_t kTrigger = 0x80010000;
constexpr uint32_t kPatch = 0x80012000;

std::string patch_manifest(const std::string& expected, const std::string& replace) {
  return manifest("swap", "1.0.0",
                  feature("main") + "[[patch]]\nfeature = \"main\"\ntarget = \"main_exe\"\naddress = 0x80012000\n" +
                      "expected = \"" + expected + "\"\nreplace = \"" + replace + "\"\n");
}

uint32_t ram_word(uint32_t address) {
  uint32_t w;
  std::memcpy(&w, bus_ram_base() + (address & 0x1FFFFF), 4);
  return w;
}
void put_word(uint32_t address, uint32_t value) { guest_poke_words(address, &value, 1); }

struct Output {
  std::string out, err;
};
template <typename F>
Output capture(F&& f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  Output o;
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

class PlanApply : public ::testing::Test {
 protected:
  void SetUp() override {
    guest_machine_reset(&ctx_);
    put_word(kPatch, 0x44332211);  // the stock bytes 11 22 33 44
  }
  void TearDown() override { mod_runtime_state().own_view_plan = false; }
  void commit(const std::string& manifest_text) {
    mods_.install_zip(manifest_text);
    mods_.select({{"swap", "main"}});
    mods_.boot_and_commit("tollivant", kTrigger);
    rebuild_mod_hooks();
  }
  const std::string& fp() const { return mod_runtime_state().active_plan.fingerprint; }
  modrt_test::ModsDir mods_;
  CpuContext ctx_{};
};

TEST_F(PlanApply, TriggerWritesThePatchOnceBehindItsGuard) {
  commit(patch_manifest("11223344", "AABBCCDD"));
  ASSERT_EQ(mod_boot_trigger_armed, 1u);
  apply_mod_plan_at_boot(0x80010004);  // another function: nothing
  EXPECT_EQ(ram_word(kPatch), 0x44332211u);
  const Output o = capture([] { apply_mod_plan_at_boot(kTrigger | 0x20000000); });  // KSEG1 view of the trigger
  EXPECT_EQ(o.out, "corvael: applied mod plan " + fp() + "\n");
  EXPECT_EQ(ram_word(kPatch), 0xDDCCBBAAu);
  EXPECT_EQ(mod_boot_trigger_armed, 0u);
  put_word(kPatch, 0x44332211);
  apply_mod_plan_at_boot(kTrigger);
  EXPECT_EQ(ram_word(kPatch), 0x44332211u) << "the trigger applies once per boot";
}

TEST_F(PlanApply, OneWrongGuardByteBootsUnmodified) {
  commit(patch_manifest("11223345", "AABBCCDD"));
  const Output o = capture([] { apply_mod_plan_at_boot(kTrigger); });
  EXPECT_EQ(o.err, "corvael: mod plan " + fp() +
                       " rejected at 0x80012003 (expected-byte guard failed; booting unmodified)\n");
  EXPECT_EQ(ram_word(kPatch), 0x44332211u);
  EXPECT_EQ(mod_boot_trigger_armed, 0u);
}

TEST_F(PlanApply, DiscOnlyPlanReportsAndWritesNothing) {
  commit(manifest("swap", "1.0.0",
                  feature("main") + "[[patch]]\nfeature = \"main\"\ntarget = \"disc_user\"\noffset = 100\n"
                                    "expected = \"00\"\nreplace = \"01\"\n"));
  const Output o = capture([] { apply_mod_plan_at_boot(kTrigger); });
  EXPECT_EQ(o.out, "corvael: applied mod plan " + fp() + "\n");
  EXPECT_EQ(ram_word(kPatch), 0x44332211u);
}

TEST_F(PlanApply, ReapplyChecksEveryLoadAgainstStockOrPatchedBytes) {
  commit(patch_manifest("11223344", "AABBCCDD"));
  const std::string reapplied = "corvael: reapplied mod plan " + fp() + " after savestate restore\n";
  const std::string refused = "corvael: mod plan " + fp() + " rejected after savestate restore at 0x80012000 "
                              "(expected-byte guard failed)\n";
  // A state saved after patching, loaded in a run that never reached the trigger.
  put_word(kPatch, 0xDDCCBBAA);
  Output o = capture([] { reapply_mod_plan_after_load(); });
  EXPECT_EQ(o.out, reapplied);
  EXPECT_EQ(mod_boot_trigger_armed, 0u) << "the boot application counts as done";
  // A state with other code there is refused, also now that the patch was written in this run.
  put_word(kPatch, 0x0BADC0DE);
  o = capture([] { reapply_mod_plan_after_load(); });
  EXPECT_EQ(o.err, refused);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(ram_word(kPatch), 0x0BADC0DEu);
  // A state of the stock game is patched.
  put_word(kPatch, 0x44332211);
  o = capture([] { reapply_mod_plan_after_load(); });
  EXPECT_EQ(o.out, reapplied);
  EXPECT_EQ(ram_word(kPatch), 0xDDCCBBAAu);
  // Own-view netplay: nothing at all.
  put_word(kPatch, 0x44332211);
  mod_runtime_state().own_view_plan = true;
  o = capture([] { reapply_mod_plan_after_load(); });
  EXPECT_EQ(o.out + o.err, "");
  EXPECT_EQ(ram_word(kPatch), 0x44332211u);
}

TEST_F(PlanApply, VanillaClearingLeavesAnEmptyPlan) {
  commit(patch_manifest("11223344", "AABBCCDD"));
  const Output o = capture([] { EXPECT_EQ(clear_mods_for_netplay(), 1); });
  EXPECT_EQ(o.out, "corvael: mods cleared for netplay (vanilla session)\n");
  EXPECT_FALSE(mod_runtime_state().active_plan.ok);
  EXPECT_TRUE(mod_runtime_state().plan_installed);
  const Output trigger = capture([] { apply_mod_plan_at_boot(kTrigger); });
  EXPECT_EQ(trigger.out + trigger.err, "");
  EXPECT_EQ(ram_word(kPatch), 0x44332211u);
  EXPECT_EQ(mod_boot_trigger_armed, 0u);
}

// Plans of built-in resolvers are not bounded by the manifest reader: the runtime itself refuses
// patches outside main RAM (here the interrupt status register) without reading or writing there.
TEST_F(PlanApply, PatchOutsideMainRamRejectsThePlan) {
  commit(patch_manifest("11223344", "AABBCCDD"));
  CorvaelV4::ModPlanPatch io;
  io.address = 0x1F801070;
  io.guard = {0, 0};
  io.replacement = {0xFF, 0xFF};
  mod_runtime_state().active_plan.patches.push_back(io);
  const Output o = capture([] { apply_mod_plan_at_boot(kTrigger); });
  EXPECT_EQ(o.err, "corvael: mod plan " + fp() +
                       " rejected at 0x1F801070 (patch outside main RAM; booting unmodified)\n");
  EXPECT_EQ(ram_word(kPatch), 0x44332211u) << "nothing of the plan is written";
  const Output r = capture([] { reapply_mod_plan_after_load(); });
  EXPECT_NE(r.err.find("rejected after savestate restore at 0x1F801070 (patch outside main RAM)"), std::string::npos);
}

// Two patches write the same byte: the after-load map holds the first one's.
TEST_F(PlanApply, OverlappingPatchesKeepTheFirstByteForTheLoadGuard) {
  commit(patch_manifest("11223344", "AABBCCDD"));
  CorvaelV4::ModPlanPatch second;
  second.address = kPatch;
  second.guard = {0x11};
  second.replacement = {0xEE};
  mod_runtime_state().active_plan.patches.push_back(second);
  put_word(kPatch, 0xDDCCBBEE);  // the second patch's byte at kPatch
  Output o = capture([] { reapply_mod_plan_after_load(); });
  EXPECT_NE(o.err.find("rejected after savestate restore at 0x80012000"), std::string::npos);
  put_word(kPatch, 0xDDCCBBAA);
  o = capture([] { reapply_mod_plan_after_load(); });
  EXPECT_NE(o.out.find("reapplied"), std::string::npos);
  EXPECT_EQ(ram_word(kPatch), 0xDDCCBBEEu) << "both written in plan order";
}

}  // namespace
