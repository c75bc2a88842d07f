// The built-in feature and media-preparer registries, the plug-in audit over real manifest
// folders, and the program's --audit-mod-plugins command.
#include <gtest/gtest.h>

#include "mods/builtin_registry.h"
#include "mods_root_fixture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace CorvaelV4;
using mods_test::feature;
using mods_test::ModsRoot;

// Registers callbacks, hooks and media preparers under feature ids and checks which registration
// is kept and what the lookups return. The first registration for an id or place wins, so the
// fixture empties the feature registry around its tests; otherwise an earlier test could make a
// later registration fail. The audit tests compare that registry with the plug-ins declared in
// manifests on disk, and the command test runs the built program as a child process. `g_calls`
// records which callbacks ran.
int g_calls = 0;
void first() { g_calls += 1; }
// Adds 100 where `first` adds 1, so the total tells which callback ran and how often: 101 means
// one run of each.
void second() { g_calls += 100; }
// Hooks are registered as plain pointers and compared by address. Two separate objects have
// different addresses although both hold 0.
const int kHookA = 0, kHookB = 0;

class Registry : public ::testing::Test {
 protected:
  // Clearing here as well as afterwards also covers entries made before the first test of the
  // fixture.
  void SetUp() override {
    clear_feature_callback_registry();
    g_calls = 0;
  }
  void TearDown() override { clear_feature_callback_registry(); }
};

TEST_F(Registry, CallbacksAreFirstWins) {
  EXPECT_TRUE(register_feature_apply_callback("psx.cd-speed", first));
  // The same id given as a std::string instead of a literal meets the same entry and is refused.
  EXPECT_FALSE(register_feature_apply_callback(std::string("psx.cd-speed"), second));
  run_feature_apply_callback("psx.cd-speed");
  EXPECT_EQ(g_calls, 1);
  // A null id is refused and not read as text.
  EXPECT_FALSE(register_feature_apply_callback(static_cast<const char*>(nullptr), first));
  EXPECT_FALSE(register_feature_apply_callback("Bad Id", first));
  EXPECT_FALSE(register_feature_frame_callback("psx.pgxp", nullptr));
  run_feature_frame_callback("psx.cd-speed");  // no frame callback: nothing
  run_feature_frame_callback("unknown");
  EXPECT_EQ(g_calls, 1);
}

TEST_F(Registry, WhatCountsAsABuiltinAndWhatIsListed) {
  ASSERT_TRUE(register_feature_reset_callback("reset-only", first));
  ASSERT_TRUE(register_feature_after_load_callback("load-only", first));
  ASSERT_TRUE(register_feature_read_hook("insn-only", 0x80001000, 7, &kHookA));
  ASSERT_TRUE(register_feature_entry_hook("entry-only", 0x0F000000, &kHookA));
  ASSERT_TRUE(register_feature_reset_callback("another", second));
  for (const char* id : {"reset-only", "load-only", "insn-only", "entry-only"}) EXPECT_TRUE(has_builtin_feature(id)) << id;
  EXPECT_FALSE(has_builtin_feature("nobody"));
  // The list is sorted and narrower than the check above: "load-only" and "insn-only" count as
  // built in but are not listed.
  EXPECT_EQ(list_builtin_feature_ids(), (std::vector<std::string>{"another", "entry-only", "reset-only"}));
  run_feature_reset_callbacks();
  EXPECT_EQ(g_calls, 101);
}

// The three views differ in the top address bits only, so 0x8F000000 and 0xAF000000 both come down
// to 0x0F000000. A place has one owner across all features, and addresses must be word-aligned and
// inside 0x0F000000..0x0FFFFFFC.
TEST_F(Registry, EntryHooksTakeOnePhysicalAddressThroughAnyView) {
  EXPECT_TRUE(register_feature_entry_hook("a", 0x0F000000, &kHookA));  // KUSEG
  EXPECT_FALSE(register_feature_entry_hook("a", 0x8F000000, &kHookA));  // KSEG0: same place
  EXPECT_FALSE(register_feature_entry_hook("b", 0xAF000000, &kHookB));  // KSEG1, another owner
  EXPECT_TRUE(register_feature_entry_hook("b", 0xAF000004, &kHookB));
  EXPECT_TRUE(register_feature_entry_hook("b", 0x8FFFFFFC, &kHookB));
  EXPECT_FALSE(register_feature_entry_hook("b", 0x0F000002, &kHookB));  // not a word
  EXPECT_FALSE(register_feature_entry_hook("b", 0x0EFFFFFC, &kHookB));  // below the range
  EXPECT_FALSE(register_feature_entry_hook("b", 0xCF000010, &kHookB));  // above KSEG1
  EXPECT_FALSE(register_feature_entry_hook("b", 0x0F000010, nullptr));
  const std::vector<FeatureEntryHook> hooks = copy_feature_entry_hooks("b");
  ASSERT_EQ(hooks.size(), 2u);
  // Registered as 0xAF000004, returned as the physical address.
  EXPECT_EQ(hooks[0].address, 0x0F000004u);
  EXPECT_EQ(hooks[1].address, 0x0FFFFFFCu);
  EXPECT_TRUE(copy_feature_entry_hooks("nobody").empty());
}

TEST_F(Registry, InstructionAndCallHooks) {
  // Instruction words whose opcodes tell them apart: a write hook takes the load and the store but
  // refuses the addition.
  const uint32_t addiu = 0x24420001, lw = 0x8C820000, sw = 0xAC820000;
  EXPECT_FALSE(register_feature_write_hook("w", 0x80001000, addiu, &kHookA));
  EXPECT_TRUE(register_feature_write_hook("w", 0x80001000, lw, &kHookA));
  EXPECT_FALSE(register_feature_write_hook("w", 0xA0001000, lw, &kHookB));  // same word, same place
  // The same place with another instruction word is a separate hook.
  EXPECT_TRUE(register_feature_write_hook("w", 0x00001000, sw, &kHookB));
  EXPECT_FALSE(register_feature_read_hook("w", 0x80001000, 0, &kHookA));  // w already hooks it
  // Another feature may hook a place that "w" already uses; the refusal above applies within one
  // feature.
  EXPECT_TRUE(register_feature_read_hook("r", 0x80001000, addiu, &kHookA));  // any value for a read
  EXPECT_TRUE(register_feature_write_hook("r", 0x80001000, lw, &kHookA));    // after a read hook: taken
  // In turn: not word-aligned, first address past 8 MiB of RAM, the scratchpad, and above KSEG1.
  for (uint32_t bad : {0x80001002u, 0x80800000u, 0x1F800000u, 0xC0000000u})
    EXPECT_FALSE(register_feature_read_hook("r", bad, 0, &kHookA)) << std::hex << bad;
  EXPECT_EQ(copy_feature_instruction_hooks("w").size(), 2u);

  EXPECT_TRUE(register_feature_pre_call_hook("c", 0x80010000, &kHookA));
  // A pre-call hook and a replacement compete for the same function, even when it is named through
  // another view.
  EXPECT_FALSE(register_feature_call_replacement("c", 0xA0010000, &kHookB));
  EXPECT_FALSE(register_feature_pre_call_hook("c", 0, &kHookA));
  EXPECT_TRUE(register_feature_call_replacement("c", 0x80010004, &kHookB));
  const std::vector<FeatureCallHook> calls = copy_feature_call_hooks("c");
  ASSERT_EQ(calls.size(), 2u);
  // Unlike entry hooks, call hooks keep the address as registered, with its view bits.
  EXPECT_EQ(calls[0].address, 0x80010000u);  // kept as given
  EXPECT_EQ(calls[1].replacement, &kHookB);
  EXPECT_EQ(calls[1].pre_call, nullptr);
}

bool prepare_a(const MediaPrepareRequest&, MediaPrepareResult&) { return true; }
bool prepare_b(const MediaPrepareRequest&, MediaPrepareResult&) { return false; }
using PrepareFn = bool (*)(const MediaPrepareRequest&, MediaPrepareResult&);

TEST_F(Registry, MediaPreparersAreFirstWins) {
  EXPECT_TRUE(register_media_preparer("maker", prepare_a, nullptr));  // no second callable: fine
  EXPECT_FALSE(register_media_preparer("maker", prepare_b, prepare_b));
  EXPECT_FALSE(register_media_preparer("other", nullptr, prepare_b));
  EXPECT_FALSE(register_media_preparer("Bad Id", prepare_a, nullptr));
  const MediaPreparer* p = find_media_preparer("maker");
  ASSERT_NE(p, nullptr);
  // `target` gives null when the stored callable has another type, so this must hold before the
  // pointer is followed.
  ASSERT_NE(p->first.target<PrepareFn>(), nullptr);
  EXPECT_EQ(*p->first.target<PrepareFn>(), &prepare_a);
  EXPECT_FALSE(p->second);
  EXPECT_EQ(find_media_preparer("other"), nullptr);
}

// Declares the plug-in under feature "f", so the package body has to define that feature as well.
std::string plugin(const std::string& id) { return "[[plugin]]\nfeature = \"f\"\nid = \"" + id + "\"\n"; }

TEST_F(Registry, AuditReadsManifestsBelowTheFolders) {
  ModsRoot r;
  r.put("bundled", "one", "1.0.0", feature("f") + plugin("psx.pgxp") + plugin("psx.bezel"));
  r.put("installed", "two", "1.0.0", feature("f") + plugin("psx.bezel"));
  r.write("bundled/broken/1.0.0/manifest.toml", "format_version = 1\n");
  // The file name is matched by case: this one adds neither to the count nor to the errors,
  // although its content is no manifest.
  r.write("bundled/capital/1.0.0/Manifest.toml", "not read");
  r.write("plain.txt", "x");
  // One declared and registered, one registered but not declared. "psx.bezel" is the reverse,
  // declared without a registration, and that alone is no error here.
  ASSERT_TRUE(register_feature_apply_callback("psx.pgxp", first));
  ASSERT_TRUE(register_feature_apply_callback("psx.8mb-ram", first));
  ASSERT_TRUE(register_feature_after_load_callback("psx.quiet", first));  // not listed, so not asked for
  const PluginAuditReport rep = load_manifests({r.path("bundled"), r.path("installed"), r.path("plain.txt")});
  EXPECT_EQ(rep.manifest_count, 2u);
  // Sorted and without repeats, though two packages declare "psx.bezel".
  EXPECT_EQ(rep.declared_ids, (std::vector<std::string>{"psx.bezel", "psx.pgxp"}));
  EXPECT_EQ(rep.undeclared_ids, std::vector<std::string>{"psx.8mb-ram"});
  ASSERT_EQ(rep.errors.size(), 2u);
  const std::string broken = r.path("bundled/broken/1.0.0/manifest.toml").string() + ": ";
  // Compares the path prefix only, so the parser is free to word its own message.
  EXPECT_EQ(rep.errors[0].compare(0, broken.size(), broken), 0) << rep.errors[0];
  EXPECT_EQ(rep.errors[1], r.path("plain.txt").string() + ": not a directory");
  EXPECT_TRUE(load_manifests({}).declared_ids.empty());
}

TEST(ModCatalogQuery, SelectedIdsWithoutCatalogEntry) {
  ModsRoot r;
  r.put("installed", "here", "1.0.0", feature("f"));
  ModPackageManager m = r.load();
  // Indexing creates the entry, which is all it takes for an id to count as selected.
  m.selection["here"];
  m.selection["gone"];
  m.selection["also-gone"];
  // A catalog key with nothing behind it counts as no entry, so "empty" is reported too.
  m.catalog["empty"];
  m.selection["empty"];
  EXPECT_EQ(selected_ids_without_catalog_entry(m), (std::vector<std::string>{"also-gone", "empty", "gone"}));
}

TEST(PluginAuditCommand, RefusesAPlainFile) {
  corvael_test::TempDir d;
  ASSERT_TRUE(corvael_test::write_file(d.file("file.txt"), "x"));
  // The program must already be built in the build folder, or the child run cannot succeed in
  // giving this output.
  const std::string program = corvael_test::build_dir() + "/corvael";
  corvael_test::ChildRun run = corvael_test::run_program(program, {"--audit-mod-plugins", d.file("file.txt")}, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find(d.file("file.txt") + ": not a directory"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("FAIL"), std::string::npos) << run.output;

  // Naming no folder is a failure and not an empty success.
  run = corvael_test::run_program(program, {"--audit-mod-plugins"}, "");  // no folder at all
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("mod plugin audit: FAIL"), std::string::npos) << run.output;
}

}  // namespace
