// A match explaining itself: the stall words of the admission loop, the label and counters, the
// peer-silence limit, the diagnostics file of two instances in one folder, and the pad
// continuity after a restore. The match runs on loopback with no peer answering.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "config/env_table.h"
#include "net/knet_session.h"
#include "netplay/netplay_match.h"
#include "netplay/netplay_match_internal.h"
#include "netplay/netplay_status.h"
#include "netplay/netplay_trace.h"
#include "netplay/tvo/input_store.h"
#include "spu_sio/pad.h"
#include "spu_sio/spu.h"
#include "support/test_support.h"

namespace {

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string status() {
  char buf[128];
  uint32_t sim = 99;
  int lead = 99;
  netplay_status_text(buf, sizeof buf, &sim, &lead);
  return buf;
}

class Status : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PSX_NET_SECRET", "test-passphrase", 1);
    setenv("PSX_NET_DIAG", "1", 1);
    unsetenv("PSX_NET_DIAG_HZ");
    ASSERT_EQ(getcwd(cwd_, sizeof cwd_), cwd_);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    netplay_diag_reset_for_tests();
  }
  void TearDown() override {
    netplay_shutdown();
    netplay_diag_reset_for_tests();
    ASSERT_EQ(chdir(cwd_), 0);
  }
  void start(int seats = 2) {
    NetplaySettings s;
    netplay_settings_defaults(&s);
    s.enabled = 1;
    s.seats = seats;
    netplay_copy_text(s.bind, sizeof s.bind, "127.0.0.1:0");
    netplay_copy_text(s.peer, sizeof s.peer, "127.0.0.1:9");
    testing::internal::CaptureStderr();
    const int rc = psx_netplay(&s);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0);
    // No peer agrees on content here; the words below are those of an agreed match.
    g_match.identity_armed = 0;
  }
  corvael_test::TempDir dir_;
  char cwd_[1024];
};

TEST_F(Status, StallWordsOfTheBarriersAndTheContentAgreement) {
  EXPECT_EQ(status(), "inactive");
  char buf[96];
  netplay_link_text(buf, sizeof buf);
  EXPECT_STREQ(buf, "inactive");
  start();
  const std::string S = status();  // the session's own status name
  ASSERT_FALSE(S.empty());
  struct Case {
    int sync_state, applied, acked, guest_memcard;
    std::string word;
  } cases[] = {
      {1, 0, 0, 0, "mc_upload"},        {2, 0, 0, 0, "mc_probe"},
      {3, 0, 0, 0, "mc_xfer"},          {4, 0, 0, 0, "save_coord"},
      {5, 0, 0, 0, "save_probe"},       {6, 0, 0, 0, "save_xfer"},
      {7, 0, 0, 0, "load_probe"},       {8, 0, 0, 0, "load_xfer"},
      {9, 0, 0, 0, "load_apply_done+" + S},
      {10, 1, 1, 0, "load_ready_admit+" + S},
      {10, 1, 0, 0, "load_ready_wait_peer+" + S},
      {10, 0, 0, 0, "load_ready+" + S},
      {0, 0, 0, 1, "mc_guest_wait"},
      {0, 0, 0, 0, S},
  };
  for (const Case& c : cases) {
    g_match.sync_state = c.sync_state;
    g_match.load_applied = c.applied;
    g_match.load_ready_acked = c.acked;
    g_match.guest_memcard = c.guest_memcard;
    g_match.guest_card_settled = !c.guest_memcard;
    EXPECT_EQ(status(), c.word) << "sync_state " << c.sync_state;
  }
  // An armed identity speaks for the match until it is agreed.
  g_match.sync_state = 4;
  g_match.identity_armed = 1;
  EXPECT_EQ(status(), "content_agreement");
  g_match.content_mismatch = 1;
  EXPECT_EQ(status(), "content_mismatch");
  // Cut to the caller's buffer.
  char small[5];
  netplay_status_text(small, sizeof small, nullptr, nullptr);
  EXPECT_STREQ(small, "cont");
  netplay_link_text(buf, sizeof buf);
  EXPECT_EQ(std::string(buf).rfind("ice=idle path=lan local=- remote=- rx=0 recv_drops=0 replayed=0 rx_age_ms=", 0), 0u) << buf;
}

TEST_F(Status, EpisodePhaseNames) {
  const char* names[] = {"rb_live",   "rb_seal",   "rb_baseline", "rb_replay", "rb_verify",
                         "rb_commit", "rb_abort",  "rb_phase_7",  "rb_phase_12"};
  const uint32_t phases[] = {0, 1, 2, 3, 4, 5, 6, 7, 12};
  for (int i = 0; i < 9; ++i) {
    char buf[32];
    netplay_rb_phase_name(phases[i], buf, sizeof buf);
    EXPECT_STREQ(buf, names[i]);
  }
}

TEST_F(Status, LabelAndCountersOfTheLastMatch) {
  start(2);
  char label[24];
  int seats = 0, players = 0;
  EXPECT_EQ(netplay_status_get(label, sizeof label, &seats, &players), 1);
  EXPECT_STREQ(label, "p2p");
  EXPECT_EQ(seats, 2);
  EXPECT_EQ(players, 2);
  netplay_shutdown();
  EXPECT_EQ(netplay_status_get(label, sizeof label, &seats, &players), 0);
  EXPECT_STREQ(label, "p2p");
  start(3);
  EXPECT_EQ(netplay_status_get(label, 5, &seats, nullptr), 1);
  EXPECT_STREQ(label, "host");  // cut to the buffer
  EXPECT_EQ(seats, 3);
}

TEST_F(Status, IntervalLivenessAndTraceSwitchesFromTheirTexts) {
  const struct {
    const char* text;
    uint32_t ms;
  } hz[] = {{"0", 1000}, {"100", 33}, {nullptr, 500}, {"", 500}, {"1", 1000}, {"30", 33}, {"2", 500}, {"7", 142}};
  for (const auto& c : hz) EXPECT_EQ(netplay_diag_interval_ms(c.text), c.ms) << (c.text ? c.text : "(unset)");
  const struct {
    const char* text;
    uint32_t ms;
  } live[] = {{"100", 1500}, {"500", 500}, {"60000", 60000}, {"60001", 1500}, {"", 1500}, {"2000x", 1500}};
  for (const auto& c : live) EXPECT_EQ(netplay_liveness_limit(c.text), c.ms) << c.text;
  EXPECT_EQ(netplay_liveness(), 1500u);  // outside a match
  start();
  EXPECT_EQ(netplay_liveness(), 0u);  // the first ticks never count a peer as silent
  // Past them only the boot waits do; a machine held at the prediction cap counts the silence
  // (a peer that died there ends the match by it).
  knet_session_set_tick(g_match.session, 100);
  for (const auto& [why, ms] : {std::pair<const char*, uint32_t>{"pcap_freeze", 1500}, {"wire_hole", 1500},
                                {"boot_tip_wait", 0}, {"boot_dig0_wait", 0}}) {
    tvo_set_stall_reason(why);
    EXPECT_EQ(netplay_liveness(), ms) << why;
  }
  tvo_set_stall_reason("");
  for (const char* off : {"yes", "11", "", "0"}) {
    setenv("PSX_RB_PAD_LOG", off, 1);
    EXPECT_FALSE(netplay_trace_switch(EnvVar::PSX_RB_PAD_LOG)) << off;
  }
  setenv("PSX_RB_PAD_LOG", "1", 1);
  EXPECT_TRUE(netplay_trace_switch(EnvVar::PSX_RB_PAD_LOG));
  unsetenv("PSX_RB_PAD_LOG");
}

TEST_F(Status, JsonTextsAreEscapedAndNeverCutInsideAPair) {
  char out[300];
  EXPECT_EQ(netplay_json_escape("a\"b\\c\n\x01" "d", out, 278), 8u);
  EXPECT_STREQ(out, "a\\\"b\\\\cd");
  const std::string quote_at_end = std::string(277, 'x') + "\"tail";
  EXPECT_EQ(netplay_json_escape(quote_at_end.c_str(), out, 278), 277u);
  EXPECT_EQ(std::string(out), std::string(277, 'x'));
  const std::string quote_inside = std::string(276, 'x') + "\"tail";
  EXPECT_EQ(netplay_json_escape(quote_inside.c_str(), out, 278), 278u);
  EXPECT_EQ(std::string(out).substr(276), "\\\"");
}

TEST_F(Status, TwoInstancesWriteTwoFilesAndEachMatchStartsItsOwn) {
  start();
  std::snprintf(g_match.lobby_url, sizeof g_match.lobby_url, "wss://lobby.example/\"room\"");
  // Another instance of this seat holds the plain name.
  mkdir("saves", 0755);
  mkdir("saves/netplay", 0755);
  const int other = open("saves/netplay/net_diag-slot0.jsonl", O_RDWR | O_CREAT, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(write(other, "theirs\n", 7), 7);
  testing::internal::CaptureStderr();
  netplay_diag_write();
  netplay_diag_write();  // within the interval: nothing more
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string mine = "saves/netplay/net_diag-slot0-" + std::to_string(getpid()) + ".jsonl";
  EXPECT_EQ(netplay_diag_path(), mine);
  EXPECT_NE(err.find("psx_netplay: diag writing " + mine + " (PSX_NET_DIAG_HZ interval 500ms)"), std::string::npos)
      << err;
  std::vector<std::string> lines = lines_of(mine);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("{\"type\":\"summary\",\"t_ms\":", 0), 0u);
  EXPECT_NE(lines[0].find("\"match\":\"direct_ip\",\"lobby_server\":\"wss://lobby.example/\\\"room\\\"\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("\"transport\":\"lan\",\"bind\":\"127.0.0.1:0\",\"peer\":\"127.0.0.1:9\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"slot\":0,\"transport\":\"lan\",\"ice_state\":\"idle\",\"ice_path\":\"lan\",\"ice_nat\":\"lan\""),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(lines_of("saves/netplay/net_diag-slot0.jsonl"), std::vector<std::string>{"theirs"});
  close(other);

  // The next match takes the free plain name, truncated, summary first.
  netplay_shutdown();
  start();
  testing::internal::CaptureStderr();
  netplay_diag_write();
  testing::internal::GetCapturedStderr();
  EXPECT_STREQ(netplay_diag_path(), "saves/netplay/net_diag-slot0.jsonl");
  lines = lines_of("saves/netplay/net_diag-slot0.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("{\"type\":\"summary\"", 0), 0u);
}

TEST_F(Status, AHeldButtonSurvivesARestore) {
  // No match: a restore changes nothing.
  pad_reset_ports(2);
  pad_set_buttons(0, 0xFFFF);
  netplay_pad_continuity();
  EXPECT_EQ(pad_get_buttons(0), 0xFFFF);
  start();
  PadRecord start_held = netplay_neutral_pad();
  start_held.buttons = 0xFFF7;  // Start
  netplay_stage_local_input(&start_held);
  const struct {
    uint16_t restored, want;
  } cases[] = {{0xFFFF, 0xFFF7}, {0xFFBF, 0xFFB7}, {0xFFF7, 0xFFF7}};
  for (const auto& c : cases) {
    pad_set_buttons(0, c.restored);
    pad_set_buttons(1, 0xFFFF);
    netplay_pad_continuity();
    EXPECT_EQ(pad_get_buttons(0), c.want) << std::hex << c.restored;
    EXPECT_EQ(pad_get_buttons(1), 0xFFFF);  // the peer's port is the peer's
  }
}

// The match's own state load: a state image holds no pad values, so each machine's ports would
// keep what that machine fed them last (its own load tick's inputs, the local player's sample
// merged in), and the guest reads them before the next tick's inputs come. Every seat's port is
// released and centred instead, the same on every machine, whatever was fed or is held.
TEST_F(Status, TheMatchsStateLoadLeavesEverySeatsPortReleasedAndCentred) {
  start();
  PadRecord held = netplay_neutral_pad();
  held.buttons = 0xFFB7;  // Start and Cross
  netplay_stage_local_input(&held);
  g_match.sync_state = 9;  // the load every machine applies
  const struct {
    uint16_t fed0, fed1;
    uint8_t stick;
  } cases[] = {{0xFFFF, 0xFFFF, 0x80}, {0xEFFF, 0x7AFF, 0x20}, {0xFFB7, 0xFFBF, 0xF0}};
  for (const auto& c : cases) {
    pad_set_buttons(0, c.fed0);
    pad_set_buttons(1, c.fed1);
    pad_set_axes(0, c.stick, c.stick, c.stick, c.stick);
    pad_set_axes(1, c.stick, 0x80, 0x80, c.stick);
    netplay_pad_continuity();
    for (uint32_t port : {0u, 1u}) {
      EXPECT_EQ(pad_get_buttons(port), 0xFFFF) << port << " " << std::hex << c.fed0 << " " << c.fed1;
      uint8_t axes[4];
      pad_get_axes(port, axes);
      for (uint8_t a : axes) EXPECT_EQ(a, 0x80) << port;
    }
  }
  // Once the load is through a restore is a rollback's again: the held button is merged.
  g_match.sync_state = 0;
  pad_set_buttons(0, 0xEFFF);
  netplay_pad_continuity();
  EXPECT_EQ(pad_get_buttons(0), 0xEFB7);
}

TEST_F(Status, PadTraceVerdictsTellPulsesDelaysAndDoubleApplies) {
  start();
  PadRecord up = netplay_neutral_pad(), down = netplay_neutral_pad();
  down.buttons = 0xFFF7;
  testing::internal::CaptureStderr();
  netplay_stage_local_input(&down);
  netplay_stage_local_input(&up);
  netplay_stage_local_input(&down);  // released and pressed again in the same tick
  netplay_apply_pad(0, &down);       // the staged press reaches the port
  netplay_apply_pad(0, &up);
  netplay_apply_pad(0, &down);  // the same tick's Start press once more
  const std::string err = testing::internal::GetCapturedStderr();
  for (const char* want : {"corvael: rb pad-trace VERDICT pulse src=stage sim=0 gap_after_up=0 ",
                           "corvael: rb pad-trace VERDICT sample_vs_apply stage_sim=0 sio_sim=0 delta=0 D=2 ",
                           "corvael: rb pad-trace VERDICT dup_sio slot=0 sim=0 apply_n=3 ",
                           "corvael: rb pad-edge sio slot=0 sim=0 buttons=fff7\xE2\x86\x92" "ffff press=0000 release=0008 START\xE2\x86\x91",
                           "tip_hold=0 resim=0 episode=0 D=0"})
    EXPECT_NE(err.find(want), std::string::npos) << want << "\n" << err;
  EXPECT_EQ(err.find("\xC2\xA7"), std::string::npos);  // no section marks in the texts
}

TEST_F(Status, CdWindowFromItsSwitchesAndTheMediaArm) {
  const struct {
    const char* window;
    const char* arm;
    bool on;
    uint32_t first, last, arm_length;
  } cases[] = {
      {nullptr, nullptr, false, 150, 250, 48}, {"", "", false, 150, 250, 48},   {"0-40", nullptr, true, 0, 40, 48},
      {"0", nullptr, false, 150, 250, 48},     {"0-", nullptr, false, 150, 250, 48},
      {"1", "0", true, 150, 250, 48},          {"10-20", "4095", true, 10, 20, 4095},
      {"20-10", "4096", true, 150, 250, 48},   {"10-20x", "7", true, 150, 250, 7},
  };
  for (const auto& c : cases) {
    const NetplayCdBisect b = netplay_cd_bisect_parse(c.window, c.arm);
    EXPECT_EQ(b.on, c.on) << (c.window ? c.window : "(unset)");
    EXPECT_EQ(b.first, c.first);
    EXPECT_EQ(b.last, c.last);
    EXPECT_EQ(b.arm_length, c.arm_length);
  }
  NetplayCdBisect b = netplay_cd_bisect_parse("10-20", "5");
  netplay_cd_bisect_set(&b);
  EXPECT_FALSE(netplay_cd_bisect_window(15));  // outside a match, not armed, window not from 0
  start();
  EXPECT_TRUE(netplay_cd_bisect_window(10));
  EXPECT_TRUE(netplay_cd_bisect_window(20));
  EXPECT_FALSE(netplay_cd_bisect_window(21));
  testing::internal::CaptureStderr();
  netplay_cd_bisect_arm(100, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "corvael: rb CD bisect arm sim=100..104 (media flush_resume)\n");
  EXPECT_TRUE(netplay_cd_bisect_window(104));
  EXPECT_FALSE(netplay_cd_bisect_window(105));
  testing::internal::CaptureStderr();
  netplay_cd_bisect_arm(0xFFFFFFF0u, 100);  // the end saturates
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(netplay_cd_bisect_window(0xFFFFFFFEu));
  netplay_cd_bisect_set(nullptr);
}

TEST_F(Status, NatClassOfAnIcePath) {
  start();
  EXPECT_STREQ(netplay_ice_nat("relay"), "lan");  // without the ICE transport
  g_match.transport_ice = 1;
  const char* cases[][2] = {{"", "pending"},     {"pending", "pending"}, {"failed", "failed"}, {"relay", "turn"},
                            {"srflx", "stun"},   {"prflx", "stun"},      {"host", "host"},     {"tcp", "unknown"}};
  for (const auto& c : cases) EXPECT_STREQ(netplay_ice_nat(c[0]), c[1]) << c[0];
  EXPECT_STREQ(netplay_ice_nat(nullptr), "pending");
  g_match.transport_ice = 0;
}

TEST_F(Status, SpuPartDigestsBehindTheirSwitch) {
  setenv("PSX_RB_SPU_PARTS", "1", 1);
  uint32_t parts[3] = {};
  spu_state_digest(parts);
  char want[96];
  std::snprintf(want, sizeof want, "corvael: rb spu parts sim=64 regs=%08x voices=%08x tail=%08x\n", parts[0], parts[1],
                parts[2]);
  testing::internal::CaptureStderr();
  netplay_trace_spu_parts(64);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, std::string("corvael: rb SPU part digests on (PSX_RB_SPU_PARTS=1 \xE2\x80\x94 regs/voices/tail)\n") + want);
  unsetenv("PSX_RB_SPU_PARTS");
}

}  // namespace
