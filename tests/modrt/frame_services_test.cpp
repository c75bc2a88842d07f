// Frame services, named counters and timing spans of the mod runtime.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/function_entry.h"
#include "mods/content_plan.h"
#include "modrt/frame_services.h"
#include "modrt/mod_runtime.h"

using namespace CorvaelV4;

namespace {

// Written by the selector itself, so a test can tell whether it was called and which plug-in was
// current during that call.
uint32_t g_selector_calls;
const ModPlanPlugin* g_selector_saw;
// Answers disc 2 and confirm 1, both different from the 0 and 0 that a run without a selector
// gives.
uint32_t pick_disc_two(int* confirm) {
  ++g_selector_calls;
  g_selector_saw = mod_runtime_state().current_plugin;
  *confirm = 1;
  return 2;
}

// A valid active plan with one plug-in entry that owns one loaded resource.
void install_plan() {
  ModRuntimeState& s = mod_runtime_state();
  // Comes before the push_back calls, which append: the tests expect the new entry at plugins[0].
  drop_runtime_plan(s, true);
  s.mods_active = true;
  s.active_plan.ok = true;
  ModPlanPlugin entry;
  entry.id = "frame-test";
  entry.package = "pkg";
  entry.feature = "feat";
  s.active_plan.plugins.push_back(entry);
  ModPlanResource r;
  r.package = "pkg";
  r.feature = "feat";
  r.resource = "blob";
  r.data = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3});
  s.active_plan.resources.push_back(r);
  // The second record has the same package, name and bytes and differs in its feature alone, which
  // no plug-in entry of this plan has.
  r.feature = "other";
  s.active_plan.resources.push_back(r);
}

// Also used as a starting state. current_plugin may point into active_plan.plugins, so it is
// cleared before the plan is dropped.
void drop_plan() {
  ModRuntimeState& s = mod_runtime_state();
  s.committing = false;
  s.current_plugin = nullptr;
  forget_mod_disc_selector();
  drop_runtime_plan(s, false);
  s.mods_active = false;
}

}  // namespace

TEST(ModFrameServices, FrameCounterAdvancesWithoutMods) {
  drop_plan();
  // The counter is global and not reset here, so the test checks the difference.
  const uint64_t before = mod_frame_counter;
  run_mod_frame_callbacks();
  run_mod_frame_callbacks();
  EXPECT_EQ(mod_frame_counter, before + 2);
}

// Only a plug-in's apply callback may register a selector; it runs as its owner's code once the
// game was entered, and never before.
TEST(ModFrameServices, DiscSelectorOnlyFromActivation) {
  install_plan();
  ModRuntimeState& s = mod_runtime_state();
  const uint32_t entered = guest_game_entered;
  guest_game_entered = 1;
  // 7 is neither answer, so the 0 checked below must have been written by the call.
  int confirm = 7;
  set_mod_disc_selector(pick_disc_two);
  EXPECT_EQ(run_mod_disc_selector(&confirm), 0u) << "registered outside plug-in activation";
  EXPECT_EQ(confirm, 0);

  // Activation is imitated by two things together: the committing flag and a scope that makes the
  // entry the current plug-in. The call above had neither and registered nothing.
  s.committing = true;
  {
    ModPluginScope scope(&s.active_plan.plugins[0], nullptr);
    set_mod_disc_selector(pick_disc_two);
  }
  s.committing = false;
  g_selector_calls = 0;
  EXPECT_EQ(run_mod_disc_selector(&confirm), 2u);
  EXPECT_EQ(confirm, 1);
  // The scope has closed by now, so the runtime must have kept the owner from registration and
  // made it current again for the call.
  EXPECT_EQ(g_selector_saw, &s.active_plan.plugins[0]);
  EXPECT_EQ(s.current_plugin, nullptr) << "the hook context is restored";
  guest_game_entered = 0;
  EXPECT_EQ(run_mod_disc_selector(&confirm), 0u) << "before the game's entry point";
  // Still 1 from the successful run: with guest_game_entered at 0 the selector was not called.
  EXPECT_EQ(g_selector_calls, 1u);
  EXPECT_EQ(run_mod_disc_selector(nullptr), 0u);
  guest_game_entered = entered;
  drop_plan();
}

TEST(ModFrameServices, PluginResourceOfTheRunningPlugin) {
  install_plan();
  ModRuntimeState& s = mod_runtime_state();
  // Non-null and 9 at the start, so a failed lookup is seen to clear both outputs. The pointer is
  // not read through before a successful lookup replaces it.
  const uint8_t* data = reinterpret_cast<const uint8_t*>(1);
  uint64_t size = 9;
  EXPECT_EQ(get_plugin_resource("blob", &data, &size), 0) << "no plug-in is running";
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  {
    ModPluginScope scope(&s.active_plan.plugins[0], nullptr);
    ASSERT_EQ(get_plugin_resource("blob", &data, &size), 1);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(data[2], 3);
    EXPECT_EQ(get_plugin_resource("", &data, &size), 0);
    EXPECT_EQ(get_plugin_resource("blob", nullptr, &size), 0);
  }
  drop_plan();
}

// 128 names, then the overflow total; a name is found by pointer or by text.
TEST(ModFrameServices, NamedCountersOverflowAndTextMatch) {
  reset_named_bytes();
  static std::vector<std::string> names;
  names.clear();
  // The counter table keeps the caller's pointer, so the strings must not move. Room for 130 lets
  // 129 be added without reallocation.
  names.reserve(130);
  for (int i = 0; i < 129; ++i) names.push_back("counter." + std::to_string(i));
  for (int i = 0; i < 128; ++i) account_named_bytes(names[size_t(i)].c_str(), 1);
  // The 129th name finds no free slot, so its 40 goes to the overflow total.
  account_named_bytes(names[128].c_str(), 40);
  // Same text at another address: counter 3 becomes 1 + 5 = 6 and no slot is taken.
  const std::string copy = names[3];
  account_named_bytes(copy.c_str(), 5);
  account_named_bytes("", 99);
  account_named_bytes(nullptr, 99);

  const char* got[128];
  uint64_t amounts[128], frames[128], overflow = 0;
  // With room for 4 the return value is still the number of names in use, and index 3 is the last
  // one asked for.
  EXPECT_EQ(read_named_counters(got, amounts, frames, 4, &overflow), 128u);
  EXPECT_EQ(overflow, 40u);
  EXPECT_EQ(got[3], names[3].c_str()) << "the first pointer is kept";
  EXPECT_EQ(amounts[3], 6u);
  EXPECT_EQ(frames[3], mod_frame_counter);
  EXPECT_EQ(read_named_counters(got, amounts, frames, 128, nullptr), 128u);
  for (const char* n : got) EXPECT_STRNE(n, "counter.128");
  reset_named_bytes();
}

TEST(ModFrameServices, TimingSpansKeepTheNewest256) {
  reset_mod_timing_spans();
  for (int i = 0; i < 300; ++i) {
    // The temporary string dies at the end of this declaration, so the label must be copied while
    // the span is constructed.
    ModTimingSpan span(kStageResolve, "package", i % 2 ? "feature" : std::string(70, 'x').c_str());
    if (i % 3 == 0) span.mark();
  }
  std::vector<TimingSpan> out(16);
  uint64_t total = 0, overwritten = 0;
  ASSERT_EQ(copy_mod_timing_spans(out.data(), 10, &total, &overwritten), 10u);
  EXPECT_EQ(total, 300u);
  // 300 spans less the 256 kept.
  EXPECT_EQ(overwritten, 44u);
  for (uint32_t i = 0; i < 10; ++i) {
    // The ten newest are i = 290 to 299, with sequences 291 to 300. Only marked spans are ok:
    // out[1] is i = 291, divisible by 3, while out[0] is not.
    EXPECT_EQ(out[i].sequence, 291u + i) << "the ten newest, oldest first";
    EXPECT_EQ(out[i].ok, (290 + i) % 3 == 0 ? 1u : 0u);
  }
  EXPECT_STREQ(out[9].package, "package");
  EXPECT_EQ(out[0].labels_truncated, 1u) << "span 290: a 70-character feature label";
  EXPECT_EQ(std::strlen(out[0].feature), 63u);
  EXPECT_EQ(copy_mod_timing_spans(nullptr, 10, &total, nullptr), 0u);

  reset_mod_timing_spans();
  {
    // Locals are destroyed in reverse order, so the inner span is recorded before its parent and
    // refers to it by scope_id.
    ModTimingSpan outer(kStageCommit);
    ModTimingSpan inner(kStageDiscHash);
  }
  ASSERT_EQ(copy_mod_timing_spans(out.data(), 16, &total, &overwritten), 2u);
  EXPECT_EQ(out[0].stage, uint32_t(kStageDiscHash)) << "the inner span closes first";
  EXPECT_EQ(out[0].parent_id, out[1].scope_id);
  EXPECT_EQ(out[1].parent_id, 0u);
  EXPECT_STREQ(mod_timing_stage_name(kStageProviderNetplayCommit), "provider_netplay_commit");
  EXPECT_STREQ(mod_timing_stage_name(16), "unknown");
}
