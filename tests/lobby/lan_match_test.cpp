// Matches that start from a LAN room: two headless instances of the program, each handed a launch
// record that names the LAN lobby on 127.0.0.1 (TAMSEL_NETPLAY_LAUNCH), meet in it — the host
// hosts it, the guest joins it and gets the room's key in the JOIN answer, the host's PLAY sends
// the START — and play the demo with equal checksums. Records that cannot make a room end with
// their reason and status 1.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tests/netplay/netplay_instance.h"

namespace {

using namespace netplay_test;

std::string tail(const std::string& s) { return s.substr(s.size() > 5000 ? s.size() - 5000 : 0); }

std::unique_ptr<Instance> start_on_lan_record(const std::string& room) {
  auto x = std::make_unique<Instance>();
  const std::string path = x->dir.file("launch.json");
  corvael_test::write_file(path, "{\"handoff_lan\":{" + room + "}}");
  chmod(path.c_str(), 0600);
  // The bundled BIOS beside the program: the launcher starts on it when no BIOS is chosen.
  std::filesystem::create_directory_symlink(corvael_test::build_dir() + "/bios", x->dir.file("bios"));
  const Env env = {{"TAMSEL_NETPLAY_LAUNCH", path},  {"SDL_VIDEO_DRIVER", "offscreen"},
                   {"SDL_AUDIO_DRIVER", "dummy"},    {"PSX_NET_TEST_TRACE", "1"},
                   {"PSX_NET_TEST_PADS", "7"},       {"LSAN_OPTIONS", "detect_leaks=0"}};
  x->start_with(env, {"--launcher", "--headless"}, "", 2);
  return x;
}

template <class Done>
bool wait_until(const std::vector<Instance*>& all, uint64_t bound_ms, Done done) {
  const uint64_t t0 = now_ms();
  for (;;) {
    bool every = true;
    for (Instance* x : all) {
      x->read_some();
      every = every && done(*x);
    }
    if (every) return true;
    if (now_ms() - t0 > bound_ms) return false;
    usleep(20000);
  }
}

class LanMatch : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef CORVAEL_SANITIZED
    GTEST_SKIP() << "needs the program at full speed";
#endif
    port = free_ports(1)[0];
    lobby = "\"lobby\":\"lan:127.0.0.1:" + std::to_string(port) + "\"";
  }
  uint16_t port = 0;
  std::string lobby;
};

TEST_F(LanMatch, HostAndGuestMeetInTheRoomAndPlayTheDemoAlike) {
  // The guest first: it asks again until the host's lobby answers.
  auto g = start_on_lan_record(lobby + ",\"player_name\":\"Gus\"");
  auto h = start_on_lan_record(lobby + ",\"host\":true,\"seats\":2,\"name\":\"Den\",\"player_name\":\"Hana\","
                                       "\"input_delay\":4");
  const uint32_t ticks = 3008;
  ASSERT_TRUE(wait_until({h.get(), g.get()}, 480000, [&](Instance& x) { return x.last_sim() >= ticks || x.status != -2; }))
      << "waited for both to play " << ticks << " ticks\n"
      << tail(h->output) << tail(g->output);
  for (Instance* x : {h.get(), g.get()}) {
    ASSERT_EQ(x->status, -2) << tail(x->output);
    EXPECT_TRUE(x->has("netplay handoff: ")) << tail(x->output);
    EXPECT_TRUE(x->has("corvael: netplay session BIOS = the open-source BIOS (match only")) << tail(x->output);
  }
  EXPECT_TRUE(g->has("corvael: joined the LAN lobby at 127.0.0.1:" + std::to_string(port) + " in seat 2"))
      << tail(g->output);
  EXPECT_TRUE(h->has("psx_netplay: started transport=lan slot=0 ")) << tail(h->output);
  EXPECT_TRUE(g->has("psx_netplay: started transport=lan slot=1 ")) << tail(g->output);
  // The host listens on the lobby's port (the lobby socket is closed first); the guest dials it.
  EXPECT_TRUE(h->has("bind=0.0.0.0:" + std::to_string(port))) << tail(h->output);
  EXPECT_TRUE(g->has("peer=127.0.0.1:" + std::to_string(port))) << tail(g->output);
  // The room's key reached the guest: a launch without it is refused before the match starts.
  EXPECT_FALSE(g->has("carries no match key")) << tail(g->output);
  size_t compared = 0;
  for (uint32_t sim = 0; sim <= ticks; sim += 64) {
    ASSERT_EQ(h->trace.count(sim), 1u) << sim;
    ASSERT_EQ(g->trace.count(sim), 1u) << sim;
    EXPECT_EQ(h->trace[sim], g->trace[sim]) << "sim " << sim;
    ++compared;
  }
  EXPECT_GE(compared, 47u);
  EXPECT_NE(h->trace[0], h->trace[ticks / 64 * 64]) << "the demo ran";
}

// Records that cannot make a room: each instance ends with its reason and status 1.
TEST_F(LanMatch, RoomsThatCannotStartEndWithTheirReason) {
  const std::string at = "the LAN lobby at 127.0.0.1:" + std::to_string(port) + ": ";
  const uint16_t nobody = free_ports(1)[0];
  struct Case {
    const char* name;
    std::string room;
    std::string says;
  };
  const Case cases[] = {
      // (Long enough for the guest with the wrong password to find it up.)
      {"a host left alone", lobby + ",\"host\":true,\"password\":\"pw\",\"wait_s\":30",
       at + "not every seat was taken within 30 s"},
      {"a wrong password", lobby + ",\"password\":\"nope\",\"wait_s\":60", at + "the password is wrong"},
      {"no host", "\"lobby\":\"lan:127.0.0.1:" + std::to_string(nobody) + "\",\"wait_s\":2",
       "the LAN lobby at 127.0.0.1:" + std::to_string(nobody) + ": no answer within 2 s"},
      {"not a LAN lobby", "\"lobby\":\"10.0.0.1:7777\"", "is not \"lan:\" and an address"},
  };
  std::vector<std::unique_ptr<Instance>> runs;
  for (const Case& c : cases) runs.push_back(start_on_lan_record(c.room));
  std::vector<Instance*> all;
  for (auto& r : runs) all.push_back(r.get());
  ASSERT_TRUE(wait_until(all, 120000, [](Instance& x) { return x.status != -2; })) << "waited for every instance to end";
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(runs[i]->status, 1) << tail(runs[i]->output);
    EXPECT_TRUE(runs[i]->has(cases[i].says)) << cases[i].says << "\n" << tail(runs[i]->output);
    EXPECT_FALSE(runs[i]->has("psx_netplay: started")) << tail(runs[i]->output);
  }
}

}  // namespace
