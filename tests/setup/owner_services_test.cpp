// The owner services of the built-in features and the plug-in option handlers, on a plan
// installed into the runtime record by hand.
#include <gtest/gtest.h>

#include <filesystem>

#include "hdtex/session.h"
#include "modrt/mod_runtime.h"
#include "setup/owner_services.h"
#include "support/test_support.h"

namespace {

using namespace CorvaelV4;

// Every test starts from the same hand-made plan in the process-wide runtime record. gtest builds
// a new fixture for each test, so pack_ is a new folder each time.
class OwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mod_runtime_state() = ModRuntimeState();
    clear_plugin_option_handlers();
    ModRuntimeState& s = mod_runtime_state();
    s.mods_active = true;
    s.active_plan.ok = true;
    // Package "q" repeats the feature and resource id of package "p" with another path, so a
    // lookup that ignored the package could return the wrong one. The path of "ten" is exactly 10
    // characters, for the buffer size test.
    s.active_plan.resources = {{"p", "f", "pack", pack_.path(), "folder", "", nullptr},
                               {"p", "f", "ten", "0123456789", "file", "", nullptr},
                               {"q", "f", "pack", "/elsewhere", "folder", "", nullptr}};
    s.active_plan.plugins = {{"one", "p", "f", false, false, false}, {"two", "p", "f", false, false, false}};
    // Points into the vector, so it must come after the plugins are assigned; assigning or growing
    // the vector later would leave it dangling.
    s.current_plugin = &s.active_plan.plugins[0];
  }
  void TearDown() override {
    mod_runtime_state() = ModRuntimeState();
    clear_plugin_option_handlers();
    // A global hook outside the runtime record, so resetting the record does not clear it. Left
    // set, it would block live options in later tests.
    live_option_netplay_query = nullptr;
  }
  corvael_test::TempDir pack_;
};

TEST_F(OwnerTest, ResourcePathsOfTheRunningFeature) {
  char buf[11];
  // On failure the buffer becomes an empty string, not a cut path.
  EXPECT_EQ(get_owner_resource_path("ten", buf, 10), 0) << "a 10-byte path needs 11 bytes";
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(get_owner_resource_path("ten", buf, 11), 1);
  EXPECT_STREQ(buf, "0123456789");
  EXPECT_EQ(get_owner_resource_path("missing", buf, 11), 0);
  // Without a running plug-in there is no owner to look under, so even the id that was just found
  // fails.
  mod_runtime_state().current_plugin = nullptr;
  EXPECT_EQ(get_owner_resource_path("ten", buf, 11), 0);

  ModResource r;
  r.feature = "f";
  r.id = "pack";
  // Both "folder", as in the plan above, and "directory" mark a texture pack; "file" does not.
  r.format = "directory";
  EXPECT_TRUE(is_texture_pack_resource("f", r));
  r.format = "file";
  EXPECT_FALSE(is_texture_pack_resource("f", r));
}

TEST_F(OwnerTest, OpensTheRunningFeaturesTexturePack) {
  testing::internal::CaptureStdout();
  // The second argument switches replacements and the third dumping, as the printed line shows.
  // The pack folder is empty, hence the zero counts.
  EXPECT_EQ(open_owner_texture_pack("pack", 1, 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "corvael: texture pack '" + pack_.path() + "': 0 replacements, 0 ambiguous, 0 ignored\n"
            "corvael: HD textures: " + pack_.path() + " (replacements on, dumping off)\n");
  ASSERT_NE(hd_current_session(), nullptr);
  EXPECT_EQ(hd_current_session()->root, pack_.path());
  // Only OpenGL draws replacements: on another renderer the line says so.
  set_texture_pack_renderer("software");
  testing::internal::CaptureStdout();
  // Opening still succeeds on this renderer; only the reported state of the replacements differs.
  EXPECT_EQ(open_owner_texture_pack("pack", 1, 1), 1);
  const std::string software = testing::internal::GetCapturedStdout();
  // The renderer name is process-wide, so it is cleared before anything else runs.
  set_texture_pack_renderer(nullptr);
  EXPECT_NE(software.find(" (replacements not shown by the software renderer (OpenGL only), dumping on)\n"),
            std::string::npos)
      << software;
  // resources[0] is "pack" of the running feature. A path of 4096 characters makes the call return
  // 0 and report on stderr instead of stdout.
  mod_runtime_state().active_plan.resources[0].path = std::string(4096, 'x');
  testing::internal::CaptureStderr();
  EXPECT_EQ(open_owner_texture_pack("pack", 1, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "corvael: HD textures require a selected pack folder\n");
}

// Counts the calls of both handlers. It is global because the handlers are plain functions without
// a context argument.
int g_calls = 0;
int accept(const char*, const char*) { return ++g_calls, 1; }
int refuse(const char*, const char*) { return ++g_calls, 0; }

TEST_F(OwnerTest, LiveOptionsGoThroughThePluginsHandlers) {
  ModRuntimeState& s = mod_runtime_state();
  // An override's key is package, feature and option joined by \x1f. The literal is split after
  // the first \x1f because a following "f" would be read as another digit of the hex escape.
  const std::string key = std::string("p\x1f") + "f\x1f" + "speed";
  EXPECT_EQ(set_live_plugin_option("p", "f", "speed", "2"), 0) << "no handler registered";
  EXPECT_EQ(register_plugin_option_handler("one", refuse), 1);
  EXPECT_EQ(register_plugin_option_handler("two", refuse), 1);
  EXPECT_EQ(register_plugin_option_handler("", refuse), 0);

  g_calls = 0;
  // Both handlers are asked and both refuse, so the result is 0.
  EXPECT_EQ(set_live_plugin_option("p", "f", "speed", "2"), 0);
  EXPECT_EQ(g_calls, 2);
  EXPECT_EQ(s.option_overrides.count(key), 0u) << "a refused new key is withdrawn";

  register_plugin_option_handler("two", accept);  // replaces the first handler of "two"
  g_calls = 0;
  // One acceptance is enough: "one" still refuses, "two" accepts, and the value is kept.
  EXPECT_EQ(set_live_plugin_option("p", "f", "speed", "3"), 1);
  EXPECT_EQ(g_calls, 2) << "every plug-in of the feature is offered the value";
  EXPECT_EQ(s.option_overrides.at(key), "3");

  register_plugin_option_handler("two", refuse);
  EXPECT_EQ(set_live_plugin_option("p", "f", "speed", "4"), 0);
  EXPECT_EQ(s.option_overrides.at(key), "3") << "a refused change restores the old override";

  // With an accepting handler in place again, the -1 below can only come from the netplay query,
  // and the override keeps its value of "3".
  register_plugin_option_handler("two", accept);
  live_option_netplay_query = [] { return 1; };
  EXPECT_EQ(set_live_plugin_option("p", "f", "speed", "5"), -1);
  EXPECT_EQ(s.option_overrides.at(key), "3");
}

}  // namespace
