// The moderation list on real files: the reading rules, the rewrite after each change, the
// blocked-id text, resending to the lobby server, and the list's place in the user's data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../launcher/launcher_fixture.h"
#include "host/host_ops.h"
#include "launcher_ui/launcher_moderation.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Flattens one row to "id|label|kind" so a single comparison covers all three values; an index
// with no entry gives "-".
std::string entry(int i) {
  char id[40], label[64];
  int kind = 0;
  if (!moderation_entry(i, id, sizeof id, label, sizeof label, &kind)) return "-";
  return std::string(id) + "|" + label + "|" + std::to_string(kind);
}

TEST(Moderation, ReadingRulesAndRewrites) {
  corvael_test::TempDir dir;
  // Three rows survive. "top" comes before any section, the 40-character id is refused, and the
  // row with an empty id is dropped. A line without "=" is kept as an id with an empty label, and
  // "cc2 = Q = R" splits at the first "=" only.
  corvael_test::write_file(dir.path() + "/moderation.ini",
                           "top = skipped\n[ignored]\n  aa1 = Pat  \n# note\nnolabel\n=empty id\n"
                           "0123456789012345678901234567890123456789 = too long\n[Blocked]\nbb = case\n"
                           "[blocked]\ncc2 = Q = R\n");
  read_moderation_list(dir.path().c_str());
  ASSERT_EQ(moderation_count(), 3);
  EXPECT_EQ(entry(0), "aa1|Pat|1");
  EXPECT_EQ(entry(1), "nolabel||1");
  EXPECT_EQ(entry(2), "cc2|Q = R|2");
  EXPECT_FALSE(moderation_is_listed("bb")) << "[Blocked] selects no section";

  moderation_set("cc2", "", 1);  // blocked -> ignored, label kept
  EXPECT_EQ(moderation_kind("cc2"), 1);
  const std::string text = corvael_test::read_text(dir.path() + "/moderation.ini");
  // 60 is the length of the heading line with its newline, so this pins the very start of the
  // file.
  EXPECT_EQ(text.substr(0, 60), "# Players you have chosen not to hear from, or not to meet.\n");
  EXPECT_NE(text.find("\n[ignored]\naa1 = Pat\nnolabel = \ncc2 = Q = R\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n[blocked]\n"), std::string::npos) << "no blocked entries: no section";
  // Kind 0 removes: aa1, nolabel, cc2 becomes cc2, nolabel. An index held across a removal may
  // therefore name another entry.
  moderation_set("aa1", nullptr, 0);  // removing the first moves the last into its place
  EXPECT_EQ(entry(0), "cc2|Q = R|1");
  EXPECT_EQ(moderation_count(), 2);
}

TEST(Moderation, BlockedIdsAndResending) {
  corvael_test::TempDir dir;
  read_moderation_list(dir.path().c_str());
  moderation_set("abc", "A", 2);
  moderation_set("de", "D", 2);
  char small[4];
  // The result is the full length of "abc;de", 6 without the terminator, even when the text is
  // cut. Four bytes hold three characters and the terminator, and a null buffer of size 0 just
  // measures.
  EXPECT_EQ(moderation_blocked_ids(small, sizeof small), 6u);
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(moderation_blocked_ids(nullptr, 0), 6u);

  // The callbacks below capture nothing, so what they share with the test has to be static.
  static int connected = 1, sends = 0;
  static std::string last;
  HostOps host{};
  host.lobby_connected = [](void*) { return connected; };
  host.set_blocks = [](void*, const char* t) {
    ++sends;
    last = t;
    return 0;
  };
  launcher_test::Cwd cwd;
  LauncherHostConfig cfg = launcher_test::host_config();
  auto m = launcher_test::model_of(cfg);
  m->lobby_enabled = 1;
  m->hostops = &host;
  sync_blocked_list(m.get());
  // Same connection and same text, so this second call sends nothing.
  sync_blocked_list(m.get());
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(last, "abc;de");
  connected = 0;
  // This call must run while disconnected: it is how the drop gets noticed, and it sends nothing
  // itself.
  sync_blocked_list(m.get());
  connected = 1;
  sync_blocked_list(m.get());
  EXPECT_EQ(sends, 2) << "a new connection gets the unchanged list once";
}

// The list sits in the user's data folder; an old one beside the program is taken over once,
// and a read-only program folder is never written.
TEST(Moderation, LivesInTheDataFolderAndTakesAnOldCopyOnce) {
  corvael_test::TempDir root;
  const std::string program = root.path() + "/program", data = root.path() + "/data";
  fs::create_directories(program);
  fs::create_directories(data);
  corvael_test::write_file(program + "/moderation.ini", "[blocked]\nold1 = Old\n");
  // Without write permission on the folder, an ordinary user cannot create, rename or delete files
  // in it.
  chmod(program.c_str(), 0555);
  open_moderation_list(data.c_str(), program.c_str());
  EXPECT_TRUE(moderation_is_blocked("old1"));
  moderation_set("new2", "New", 1);
  EXPECT_NE(corvael_test::read_text(data + "/moderation.ini").find("new2 = New"), std::string::npos);
  EXPECT_EQ(corvael_test::read_text(program + "/moderation.ini"), "[blocked]\nold1 = Old\n");
  moderation_set("old1", nullptr, 0);
  // The program folder's copy still lists old1, so its absence after reopening shows that the data
  // folder's file is used alone.
  open_moderation_list(data.c_str(), program.c_str());
  EXPECT_FALSE(moderation_is_listed("old1")) << "the old copy is taken once, not again";
  EXPECT_TRUE(moderation_is_listed("new2"));
  // Write permission has to return before the folder's contents can be deleted. The checks above
  // are EXPECT, which carry on after a failure, so this line is still reached.
  chmod(program.c_str(), 0755);
}

}  // namespace
