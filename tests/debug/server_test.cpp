// The real debug server over loopback: the headless demo started with --debug-port and queried
// like a tool would, and servers in forked children for the cases that need the emulation side
// held still (busy answers, a silent client, the post-mortem mode).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/bus.h"
#include "core/postmortem.h"
#include "debug/server.h"
#include "support/test_support.h"
#include "tests/debug/debug_client.h"
#include "tests/host/demo_support.h"

namespace {

using debug_test::ask;
using debug_test::Clock;
using debug_test::connect_to;
using debug_test::count_of;
using debug_test::number_after;
using debug_test::read_all;
using debug_test::seconds_since;

// The listening sockets of this machine on `port`, as "address:port" in /proc/net/tcp's hex form.
std::vector<std::string> listeners(int port) {
  std::vector<std::string> out;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream s(line);
    std::string slot, local, remote, state;
    s >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) out.push_back(local);
  }
  return out;
}

// ---- the headless demo --------------------------------------------------------------------------

class DebugServerDemo : public testing::Test {
 protected:
  void SetUp() override { launch(corvael_test::build_dir() + "/bios/corvael-boot.bin", {}); }
  // Starts the headless demo on `rom` with the debug server and the given environment switches.
  void launch(const std::string& rom, const std::vector<std::pair<std::string, std::string>>& env) {
    port_ = corvael_test::free_loopback_port();
    const std::string program = corvael_test::build_dir() + "/corvael";
    const std::string port = std::to_string(port_);
    const std::string log = dir_.file("out.txt");
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.path().c_str()) != 0) _exit(99);
      FILE* out = std::freopen(log.c_str(), "w", stdout);
      (void)out;
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      // argv[0] in the temporary folder makes it the data folder (the debug output goes there).
      const std::string argv0 = dir_.file("corvael");
      execl(program.c_str(), argv0.c_str(), "--headless", "--bios", rom.c_str(), "--debug-port", port.c_str(),
            static_cast<char*>(nullptr));
      _exit(98);
    }
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Exit status of the demo, waiting at most 10 s; -1 when it is still running.
  int wait_exit() {
    const auto start = Clock::now();
    while (seconds_since(start) < 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  corvael_test::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(DebugServerDemo, AnswersRequestsAndQuits) {
  ASSERT_EQ(ask(port_, "{\"cmd\":\"ping\"}\n"), kDebugPingAnswer);
  EXPECT_EQ(ask(port_, "{\"cmd\":\"ping\",\"id\":-7}\n"), "{\"id\":-7,\"ok\":true,\"pong\":true,\"io_thread\":true}\n");
  EXPECT_EQ(std::string(kDebugPingAnswer).size(), 48u);

  // 8,192 bytes without a line feed: the first 8,191 are the request (the id loses its last digit).
  std::string long_line = "{\"cmd\":\"nope\",\"pad\":\"";
  const std::string tail = "\",\"id\":12345";
  long_line += std::string(8192 - long_line.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(long_line.size(), 8192u);

  struct Case {
    std::string request, reply;
  } cases[] = {
      {"{\"id\":7,\"cmd\":\"nope\"}\n", "{\"id\":7,\"ok\":false,\"error\":\"unknown command\"}\n"},
      {"{\"id\":5,\"cmd\":\"nope\"}\r\n", "{\"id\":5,\"ok\":false,\"error\":\"unknown command\"}\n"},
      {"{\"id\":6,\"cmd\":\"nope\",\"note\":\"ping\"}\n", "{\"id\":6,\"ok\":false,\"error\":\"unknown command\"}\n"},
      {"\n", ""},
      {long_line, "{\"id\":1234,\"ok\":false,\"error\":\"unknown command\"}\n"},
      {"{\"id\":8,\"cmd\":\"gpu_timeline\",\"from\":10,\"to\":5}\n", "{\"id\":8,\"ok\":false,\"error\":\"to < from\"}\n"},
      {"{\"id\":9,\"cmd\":\"capture_mark\",\"op\":\"x\"}\n",
       "{\"id\":9,\"ok\":false,\"error\":\"op must be status|mark|release\"}\n"},
      {"{\"cmd\":\"event_ring_dump\",\"path\":\"../x.png\"}\n",
       "{\"id\":0,\"ok\":false,\"error\":\"path must be a plain file name in the debug output folder\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(port_, c.request), c.reply) << c.request.substr(0, 80);

  EXPECT_NE(ask(port_, "{\"cmd\":\"phase_profile\",\"window\":100}\n").find("\"window_s\":62,"), std::string::npos);
  // The running demo fills the core's rings: interrupts and DMA in the event ring, frames in
  // the wall-time ring, samples in the cycle profile.
  const std::string events = ask(port_, "{\"cmd\":\"event_ring_tail\",\"n\":4}\n");
  EXPECT_EQ(events.find("\"total\":0,"), std::string::npos) << events;
  EXPECT_NE(events.find("\"kind\":\""), std::string::npos);
  EXPECT_EQ(ask(port_, "{\"cmd\":\"frame_wall_ring\",\"n\":1}\n").find("\"total\":0,"), std::string::npos);
  EXPECT_EQ(ask(port_, "{\"cmd\":\"gcp_ring\"}\n").find("\"total\":0,"), std::string::npos);
  EXPECT_NE(ask(port_, "ping\n").find("\"frame\":"), std::string::npos);  // the emulation thread's ping
  // The demo waits for VBlank interrupts: deliveries, exits and VBlank handler time are counted.
  const std::string irq = ask(port_, "{\"cmd\":\"irq_exc_stats\"}\n");
  EXPECT_EQ(irq.find("\"deliveries\":0,"), std::string::npos) << irq;
  EXPECT_EQ(irq.find("\"vblank\":{\"n\":0,"), std::string::npos) << irq;
  EXPECT_NE(irq.find("\"sw\":{\"n\":"), std::string::npos);
  EXPECT_NE(ask(port_, "{\"id\":11,\"cmd\":\"event_ring_dump\"}\n").find("\"file\":\"event_ring.json\""),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("debug/event_ring.json")));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("x.png")));

  // The demo's own code through the CPU commands: its TTY text, the functions it enters and its
  // BIOS calls (putchar for that text).
  std::string tty;
  for (const auto t0 = Clock::now(); seconds_since(t0) < 20;) {
    tty = ask(port_, "{\"cmd\":\"guest_tty_dump\"}\n");
    if (tty.find("64656d6f3a2073746172740a") != std::string::npos) break;  // "demo: start\n"
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(tty.find("64656d6f3a2073746172740a"), std::string::npos) << tty.substr(0, 200);
  const std::string fc = ask(port_, "{\"cmd\":\"freeze_check\"}\n");
  EXPECT_EQ(fc.find("\"recent_total\":0,"), std::string::npos) << fc;
  EXPECT_NE(fc.find("\"hist\":[{\"func\":\"0x800"), std::string::npos) << fc;
  EXPECT_NE(ask(port_, "{\"cmd\":\"hle_dump\",\"tail\":16384,\"fn\":61}\n").find("\"vec\":\"0xB0\",\"fn\":\"0x3D\""),
            std::string::npos);
  const std::string bios = ask(port_, "{\"cmd\":\"bios_info\"}\n");
  EXPECT_NE(bios.find("\"match\":1}\n\n"), std::string::npos) << bios;

  EXPECT_EQ(ask(port_, "{\"cmd\":\"screenshot\",\"path\":\"shot.png\"}\n"),
            "{\"id\":0,\"ok\":true,\"path\":\"shot.png\",\"width\":320,\"height\":240}\n");
  EXPECT_TRUE(std::filesystem::exists(dir_.file("debug/shot.png")));
  EXPECT_NE(ask(port_, "{\"cmd\":\"present_shot\"}\n").find("\"error\":\"present_shot unavailable (headless,"),
            std::string::npos);
  // The display ring holds the newest frames' pictures (the demo may run 64 frames past the one
  // asked for between the two requests: then ask again).
  std::string got, want;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string ring = ask(port_, "{\"cmd\":\"display_ring_stats\"}\n");
    const size_t newest_at = ring.find("\"newest_frame\":");
    ASSERT_NE(newest_at, std::string::npos) << ring;
    const std::string newest = std::to_string(std::strtoull(ring.c_str() + newest_at + 15, nullptr, 10));
    got = ask(port_, "{\"cmd\":\"display_ring_get\",\"frame\":" + newest + ",\"path\":\"ring.png\"}\n");
    want = "{\"id\":0,\"ok\":true,\"frame\":" + newest + ",\"path\":\"ring.png\",\"width\":320,\"height\":240,\"depth24\":0}\n";
    if (got == want) break;
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("debug/ring.png")));

  // Loopback only.
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port_);
  EXPECT_EQ(listeners(port_), std::vector<std::string>{local});

  EXPECT_EQ(ask(port_, "{\"id\":3,\"cmd\":\"quit\"}\n"), "{\"id\":3,\"ok\":true}\n");
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_NE(corvael_test::read_text(dir_.file("out.txt")).find("corvael: debug server LISTENING on 127.0.0.1:" +
                                                                   std::to_string(port_)),
            std::string::npos);
}

// The demo on a guest ROM of our own that stores known values (debug_stores.c) and polls I_STAT,
// with the read watch on I_STAT and one extra boot range from the environment.
class DebugTraceDemo : public DebugServerDemo {
 protected:
  void SetUp() override {
    launch(corvael_test::build_dir() + "/tests/guest/debug_stores.rom",
           {{"PSX_READ_WATCH", "0x1F801070,0x1F801074"}, {"PSX_WTRACE_BOOT_RANGES", " 79F00-79F10 "}});
  }
  std::string cmd(const std::string& json) { return ask(port_, json + "\n"); }
  // Host frame number once it reached at least `frame` (at most 30 s).
  uint64_t wait_frame(uint64_t frame) {
    const auto start = Clock::now();
    uint64_t now = 0;
    while (seconds_since(start) < 30 && (now = number_after(cmd(R"({"cmd":"frame"})"), "frame")) < frame)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return now;
  }
};

TEST_F(DebugTraceDemo, GuestStoresAndReadsReachTheTraces) {
  const uint64_t first = wait_frame(10);
  ASSERT_GE(first, 10u);
  // A freeze-frame mark ahead of the current frame is not reached yet.
  const uint64_t mark = first + 60;
  EXPECT_NE(cmd(R"({"cmd":"capture_freeze","frame":)" + std::to_string(mark) + "}")
                .find("{\"id\":0,\"ok\":true,\"freeze_frame\":" + std::to_string(mark) + ",\"cur_frame\":"),
            std::string::npos);
  EXPECT_NE(cmd(R"({"cmd":"capture_freeze"})").find("\"frozen\":0}"), std::string::npos);

  // 1, 1, 2, 1 to 0x79EB0: four boot writes, three transitions.
  const std::string summary = cmd(R"({"cmd":"wtrace_boot_summary","addr_lo":"0x79EB0","addr_hi":"0x79EB4"})");
  EXPECT_NE(summary.find(R"("distinct":1,"overflow":false,"entries":[{"addr":"0x00079EB0","writes":4,)"),
            std::string::npos) << summary;
  EXPECT_NE(summary.find(R"("nonzero_writes":4,"min_new":"0x00000001","max_new":"0x00000002","or_new":"0x00000003",)"),
            std::string::npos) << summary;
  EXPECT_NE(summary.find(R"("transitions":["0x00000001","0x00000002","0x00000001"],"transition_count":3})"),
            std::string::npos) << summary;
  const std::string boot = cmd(R"({"cmd":"wtrace_boot_stats"})");
  EXPECT_NE(boot.find(R"("ranges":2,"full":false,"env_ranges":1,"env_error":""})"), std::string::npos) << boot;
  const std::string ranges = cmd(R"({"cmd":"wtrace_ranges"})");
  EXPECT_NE(ranges.find(R"({"id":0,"ok":true,"count":23,"ranges":[{"slot":0,"lo":"0x00079EB0","hi":"0x00079EC0"},)"),
            std::string::npos) << ranges;
  EXPECT_NE(ranges.find(R"({"slot":22,"lo":"0x00079F00","hi":"0x00079F10"}]})"), std::string::npos) << ranges;

  // The main trace has the four stores with the ROM's store pc; the transition ring the three changes.
  const std::string main = cmd(R"({"cmd":"wtrace_dump","addr_lo":"0x79EB0","addr_hi":"0x79EB4","pc_lo":"0xBFC00000"})");
  EXPECT_NE(main.find(R"("pc_lo":"0xBFC00000","pc_hi":"0xFFFFFFFF","entries":[{"seq":0,"addr":"0x00079EB0","old":"0x00000000","new":"0x00000001",)"),
            std::string::npos) << main.substr(0, 400);
  EXPECT_EQ(count_of(main, R"("pc":"0xBFC0)"), 4u);
  EXPECT_NE(main.find(R"("emitted":4})"), std::string::npos);
  const std::string trans = cmd(R"({"cmd":"wtrace_trans_dump","addr_lo":"0x79EB0","addr_hi":"0x79EB4"})");
  EXPECT_EQ(count_of(trans, R"("old":"0x00000000","new":"0x00000001")"), 1u) << trans;
  EXPECT_EQ(count_of(trans, R"("old":"0x00000001","new":"0x00000002")"), 1u);
  EXPECT_EQ(count_of(trans, R"("old":"0x00000002","new":"0x00000001")"), 1u);
  EXPECT_NE(trans.find(R"("emitted":3})"), std::string::npos);
  // The frame counter word at 0x79EB8 is stored every frame: the newest all-writes record of it.
  const std::string all = cmd(R"({"cmd":"wtrace_all_dump","addr_lo":"0x79EB8","addr_hi":"0x79EBC","newest":1,"count":1})");
  EXPECT_NE(all.find(R"("addr":"0x00079EB8")"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("w":4}],"emitted":1})"), std::string::npos) << all;

  // 40 stores to the fixed word: the ring keeps sequences 8 to 39.
  const std::string d44 = cmd(R"({"cmd":"d44_ring"})");
  EXPECT_EQ(d44.rfind(R"({"id":0,"ok":true,"total":40,"entries":[{"seq":8,)", 0), 0u) << d44.substr(0, 200);
  EXPECT_EQ(count_of(d44, "{\"seq\":"), 32u);
  EXPECT_NE(d44.find(R"({"seq":39,"frame":0,"old":"0x00000126","new":"0x00000127",)"), std::string::npos);

  // The I_STAT polls: read trace (a preset range), MMIO log, and the read records of an armed frame.
  const std::string reads = cmd(R"({"cmd":"rtrace_dump","addr":"0x1F801070","newest":1,"count":3})");
  EXPECT_EQ(count_of(reads, R"("addr":"0x1F801070","val":)"), 3u) << reads.substr(0, 300);
  EXPECT_NE(reads.find(R"("emitted":3})"), std::string::npos);
  EXPECT_EQ(cmd(R"({"cmd":"rtrace_dump","addr":"0x9F801070","count":3})").find(R"("entries":[],"emitted":0})") !=
                std::string::npos,
            true);
  EXPECT_EQ(cmd(R"({"cmd":"rtrace_ranges"})"),
            "{\"id\":0,\"ok\":true,\"count\":2,\"ranges\":[\n{\"slot\":0,\"lo\":\"0x1F801800\",\"hi\":\"0x1F801804\"}\n,\n"
            "{\"slot\":1,\"lo\":\"0x1F801070\",\"hi\":\"0x1F801078\"}\n]}\n");
  EXPECT_NE(cmd(R"({"cmd":"mmio_dump","count":1})").find(R"("emitted":1})"), std::string::npos);
  // Armed well ahead: on a loaded machine the request may reach the core a few frames after the
  // frame number was read, and a frame already past records nothing.
  const uint64_t armed = wait_frame(0) + 30;
  EXPECT_NE(cmd(R"({"cmd":"record_frame","frame":)" + std::to_string(armed) + "}")
                .find("\"armed_frame\":" + std::to_string(armed) + ","),
            std::string::npos);
  wait_frame(armed + 2);
  const std::string recorded = cmd(R"({"cmd":"record_frame_dump","kind":3,"count":2})");
  EXPECT_NE(recorded.find("{\"id\":0,\"ok\":true,\"frame\":" + std::to_string(armed) + ",\"total\":"), std::string::npos)
      << recorded;
  EXPECT_EQ(count_of(recorded, R"("kind":"mmior","addr":"0x1F801070")"), 2u) << recorded;
  EXPECT_EQ(recorded.substr(recorded.size() - 4), "]}\n\n");
  EXPECT_NE(cmd(R"({"cmd":"record_reads_dump","count":1})").find(R"("addr":"0x1F801070")"), std::string::npos);

  // Frame ring: every host frame is recorded; a snapshot window copies RAM from the next frame on.
  EXPECT_EQ(cmd(R"({"cmd":"set_snapshot","slot":1,"addr":"0x80079EB0"})"),
            "{\"id\":0,\"ok\":true,\"slot\":1,\"addr\":\"0x80079EB0\"}\n");
  const uint64_t f = wait_frame(wait_frame(0) + 2) - 1;
  const std::string fr = std::to_string(f);
  const std::string rec = cmd(R"({"cmd":"get_frame","frame":)" + fr + "}");
  EXPECT_EQ(rec.rfind("{\"id\":0,\"ok\":true,\"frame\":" + fr + ",\"verify_pass\":-1,\"diff_count\":0,", 0), 0u) << rec;
  EXPECT_NE(rec.find(R"x("last_func":"(no tracking)","gpr":["0x00000000",)x"), std::string::npos);
  EXPECT_EQ(cmd(R"({"cmd":"read_frame_ram","frame":)" + fr + R"(,"addr":"0x80079EB0","len":4})"),
            "{\"id\":0,\"ok\":true,\"frame\":" + fr + ",\"addr\":\"0x80079EB0\",\"len\":4,\"hex\":\"01000000\"}\n");
  EXPECT_EQ(cmd(R"({"cmd":"read_frame_ram","frame":)" + fr + R"(,"addr":"0x80079F2D","len":4})"),
            "{\"id\":0,\"ok\":false,\"error\":\"address not in any snapshot region for this frame\"}\n");
  EXPECT_EQ(cmd(R"({"cmd":"frame_range","start":)" + fr + R"(,"end":)" + fr + "}")
                .rfind("{\"id\":0,\"ok\":true,\"frames\":[{\"frame\":" + fr + ",\"verify\":-1,\"sr\":\"0x", 0),
            0u);
  const std::string history = cmd(R"({"cmd":"history"})");
  EXPECT_GT(number_after(history, "newest"), f - 1);
  EXPECT_NE(history.find(R"("oldest":0,)"), std::string::npos);

  // Guest memory through the bus.
  EXPECT_EQ(cmd(R"({"id":4,"cmd":"write_ram","addr":"0x80100000","val":"0x1FF"})"), "{\"id\":4,\"ok\":true}\n");
  EXPECT_EQ(cmd(R"({"cmd":"read_ram","addr":"0x80100000","len":0})"),
            "{\"id\":0,\"ok\":true,\"addr\":\"0x80100000\",\"len\":1,\"hex\":\"ff\"}\n");
  EXPECT_EQ(cmd(R"({"cmd":"dump_ram","addr":"0x80079EB0","len":-3})"),
            "{\"id\":0,\"ok\":true,\"addr\":\"0x80079EB0\",\"len\":1,\"hex\":\"01\"}\n");
  const std::string words = cmd(R"({"cmd":"mem_words","addr":"0x80100000","count":1000})");
  EXPECT_EQ(words.rfind(R"({"id":0,"ok":true,"addr":"0x80100000","words":["0x000000FF",)", 0), 0u);
  EXPECT_EQ(count_of(words, "\"0x"), 257u);
  const std::string regs = cmd(R"({"cmd":"get_registers"})");
  EXPECT_EQ(count_of(regs, "\"0x"), 32u + 8u) << regs;
  wait_frame(mark + 5);
  const std::string frozen = cmd(R"({"cmd":"capture_freeze"})");
  EXPECT_NE(frozen.find("\"freeze_frame\":" + std::to_string(mark) + ","), std::string::npos) << frozen;
  EXPECT_NE(frozen.find("\"frozen\":1}"), std::string::npos) << frozen;
  EXPECT_EQ(cmd(R"({"id":3,"cmd":"quit"})"), "{\"id\":3,\"ok\":true}\n");
}

TEST(DebugServerOff, NothingStartsWithoutTheOption) {
  corvael_test::TempDir dir;
  const std::string program = corvael_test::build_dir() + "/corvael";
  const std::string rom = corvael_test::build_dir() + "/bios/corvael-boot.bin";
  const std::string log = dir.file("out.txt");
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(99);
    if (!std::freopen(log.c_str(), "w", stdout)) _exit(97);
    setenv("PSX_PARITY_TRACE", "1", 1);  // a trace switch alone starts nothing
    setenv("CORVAEL_DATA_DIR", dir.path().c_str(), 1);
    execl(program.c_str(), program.c_str(), "--headless", "--bios", rom.c_str(), static_cast<char*>(nullptr));
    _exit(98);
  }
  // The start-up lines are flushed before the guest runs; give it a few seconds of running.
  const auto start = Clock::now();
  while (seconds_since(start) < 20 && corvael_test::read_text(log).find("executing from PC") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  const std::string out = corvael_test::read_text(log);
  EXPECT_NE(out.find("executing from PC"), std::string::npos) << out;
  EXPECT_EQ(out.find("debug server"), std::string::npos);
  EXPECT_EQ(out.find("ARMED"), std::string::npos);
}

// A two-disc game (the demo disc in two folders, listed in game.toml): the roster is set at the
// start with disc 1 mounted, and the disc command swaps to disc 2 through the lid.
TEST(DebugServerDiscs, TwoDiscGameSwapsToDiscTwo) {
  corvael_test::TempDir dir;
  const std::string disc = corvael_test::build_dir() + "/disc";
  for (const char* d : {"d1", "d2"}) {
    std::filesystem::create_directories(dir.file(d));
    for (const char* f : {"corvael-demo.cue", "corvael-demo (Track 1).bin", "corvael-demo (Track 2).bin"})
      std::filesystem::copy_file(disc + "/" + f, dir.file(std::string(d) + "/" + f));
  }
  corvael_test::write_file(dir.file("game.toml"),
                           std::string("[game]\nname = \"Two\"\nexe = \"a.exe\"\nload_address = \"0x80010000\"\n"
                                       "text_size = \"4\"\ndiscs = [\"d1/corvael-demo.cue\", \"d2/corvael-demo.cue\"]\n"
                                       "[recompiler]\nseeds = \"s\"\n"));
  const int port = corvael_test::free_loopback_port();
  const std::string program = corvael_test::build_dir() + "/corvael";
  const std::string rom = corvael_test::build_dir() + "/bios/corvael-boot.bin";
  const std::string log = dir.file("out.txt");
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(99);
    if (!std::freopen(log.c_str(), "w", stdout)) _exit(97);
    const std::string p = std::to_string(port);
    setenv("CORVAEL_DATA_DIR", dir.path().c_str(), 1);
    execl(program.c_str(), program.c_str(), "--headless", "--game", "game.toml", "--bios", rom.c_str(), "--debug-port",
          p.c_str(), static_cast<char*>(nullptr));
    _exit(98);
  }
  // The first request waits for the server to listen; it is answered at a safe point of the guest.
  const std::string before = ask(port, "{\"id\":1,\"cmd\":\"disc_select\"}\n");
  EXPECT_NE(before.find("\"count\":2,\"selected\":1,"), std::string::npos) << before;
  EXPECT_NE(before.find("d2/corvael-demo.cue"), std::string::npos) << before;
  const std::string swap = ask(port, "{\"id\":2,\"cmd\":\"disc_select\",\"n\":2}\n");
  EXPECT_NE(swap.find("{\"id\":2,\"ok\":true,\"count\":2,\"selected\":2,"), std::string::npos) << swap;
  // The lid closes by itself about two guest seconds later, with disc 2 in the drive.
  std::string after;
  for (int i = 0; i < 200 && after.find("\"has_disc\":true") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = ask(port, "{\"id\":3,\"cmd\":\"disc_select\"}\n");
  }
  EXPECT_NE(after.find("\"selected\":2,"), std::string::npos) << after;
  EXPECT_NE(after.find("\"has_disc\":true,\"sectors\":" + std::to_string(number_after(before, "sectors")) +
                       ",\"tracks\":2}"),
            std::string::npos)
      << after;
  EXPECT_GT(number_after(before, "sectors"), 0u) << before;
  const std::string tray = ask(port, "{\"cmd\":\"disc_tray_log\"}\n");
  EXPECT_NE(tray.find("\"origin\":\"debug_select\",\"requested\":2,\"from\":1,\"to\":2,\"result\":\"ok\""),
            std::string::npos)
      << tray;
  ask(port, "{\"cmd\":\"quit\"}\n");
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string out = corvael_test::read_text(log);
  EXPECT_NE(out.find("corvael: 2 discs, disc 1 mounted"), std::string::npos) << out;
}

// A translation table beside game.toml replaces the demo's text line: the demo hands "CORVAEL
// DEMO" to its text routine, the interpreter's call reaches the translation hook, and the routine
// draws the translated full-width letters.
TEST(DebugServerTranslation, TranslationReplacesTheDemosTextOnScreen) {
  corvael_test::TempDir dir;
  const std::string disc = corvael_test::build_dir() + "/disc";
  for (const char* f : {"corvael-demo.cue", "corvael-demo (Track 1).bin", "corvael-demo (Track 2).bin"})
    std::filesystem::copy_file(disc + "/" + f, dir.file(f));
  corvael_test::write_file(dir.file("game.toml"),
                           std::string("[game]\nname = \"Demo\"\nexe = \"a.exe\"\nload_address = \"0x80010000\"\n"
                                       "text_size = \"4\"\ndisc = \"corvael-demo.cue\"\n[recompiler]\nseeds = \"s\"\n"));
  std::filesystem::create_directories(dir.file("translations"));
  corvael_test::write_file(dir.file("translations/demo.toml"),
                           std::string("[[entry]]\nsrc_hex = \"434F525641454C2044454D4F\"\nen = \"LOVED CAMERA\"\n"));
  const int port = corvael_test::free_loopback_port();
  const std::string program = corvael_test::build_dir() + "/corvael";
  const std::string rom = corvael_test::build_dir() + "/bios/corvael-boot.bin";
  const std::string log = dir.file("out.txt");
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(99);
    if (!std::freopen(log.c_str(), "w", stdout)) _exit(97);
    unsetenv("PSX_LANG");
    const std::string p = std::to_string(port);
    // argv[0] in the temporary folder makes it the data folder (the screenshot goes there).
    const std::string argv0 = dir.file("corvael");
    execl(program.c_str(), argv0.c_str(), "--headless", "--game", "game.toml", "--bios", rom.c_str(), "--debug-port",
          p.c_str(), static_cast<char*>(nullptr));
    _exit(98);
  }
  // The text is drawn every frame: wait until the hook has replaced it a few times.
  std::string stats;
  for (int i = 0; i < 300 && number_after(stats, "hits") < 3; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stats = ask(port, "{\"cmd\":\"xlate\"}\n");
  }
  EXPECT_NE(stats.find("\"lang\":\"en\",\"apply\":true,\"capture\":false,\"table_entries\":1,"), std::string::npos)
      << stats;
  EXPECT_GE(number_after(stats, "hits"), 3u) << stats;
  EXPECT_NE(ask(port, "{\"cmd\":\"screenshot\",\"path\":\"line.png\"}\n").find("\"width\":320,\"height\":240}"),
            std::string::npos);
  ask(port, "{\"cmd\":\"quit\"}\n");
  waitpid(pid, nullptr, 0);
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  ASSERT_TRUE(demo_png_read(dir.file("debug/line.png"), &rgb, &w, &h)) << corvael_test::read_text(log);
  ASSERT_EQ(w, 320);
  // The demo's font (its glyph rows), read back cell by cell from the line at (112, 208).
  static const char kChars[] = " CORVAELDM";
  static const uint8_t kRows[10][8] = {
      {0, 0, 0, 0, 0, 0, 0, 0},
      {0x3C, 0x66, 0x60, 0x60, 0x60, 0x66, 0x3C, 0x00},
      {0x3C, 0x66, 0x66, 0x66, 0x66, 0x66, 0x3C, 0x00},
      {0x7C, 0x66, 0x66, 0x7C, 0x6C, 0x66, 0x66, 0x00},
      {0x66, 0x66, 0x66, 0x66, 0x66, 0x3C, 0x18, 0x00},
      {0x18, 0x3C, 0x66, 0x66, 0x7E, 0x66, 0x66, 0x00},
      {0x7E, 0x60, 0x60, 0x7C, 0x60, 0x60, 0x7E, 0x00},
      {0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x7E, 0x00},
      {0x78, 0x6C, 0x66, 0x66, 0x66, 0x6C, 0x78, 0x00},
      {0x63, 0x77, 0x7F, 0x6B, 0x63, 0x63, 0x63, 0x00},
  };
  std::string shown;
  for (int cell = 0; cell < 12; ++cell) {
    uint8_t rows[8] = {};
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        if (rgb[(size_t(208 + y) * w + 112 + cell * 8 + x) * 3] > 200) rows[y] |= uint8_t(0x80 >> x);
    char c = '?';
    for (int g = 0; g < 10; ++g)
      if (std::memcmp(rows, kRows[g], 8) == 0) c = kChars[g];
    shown += c;
  }
  EXPECT_EQ(shown, "LOVED CAMERA");
}

// ---- forked servers -----------------------------------------------------------------------------

// Runs a server in a child process: it starts on `port` and then does what `body` says.
template <class Body>
pid_t fork_server(int port, Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) _exit(97);
    debug_server_start(port);
    body();
    _exit(0);
  }
  return pid;
}

void poll_for(double seconds) {
  const auto start = Clock::now();
  while (seconds_since(start) < seconds) {
    debug_server_poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(DebugServerFork, BusyWhileTheEmulationIsHeldAndNoStaleReplies) {
  const int port = corvael_test::free_loopback_port();
  const pid_t pid = fork_server(port, [] {
    std::this_thread::sleep_for(std::chrono::seconds(33));  // no safe point for 33 s
    poll_for(20);
  });
  const auto start = Clock::now();
  EXPECT_EQ(ask(port, "{\"id\":1,\"cmd\":\"nope\"}\n"), kDebugBusyAnswer);
  EXPECT_GE(seconds_since(start), 29.0);
  // The first request is still pending: a second one is answered busy at once.
  const auto second = Clock::now();
  EXPECT_EQ(ask(port, "{\"id\":2,\"cmd\":\"nope\"}\n"), kDebugBusyAnswer);
  EXPECT_LT(seconds_since(second), 5.0);
  EXPECT_EQ(ask(port, "{\"cmd\":\"ping\"}\n"), kDebugPingAnswer);  // the socket thread still answers
  while (seconds_since(start) < 35) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The held request ran meanwhile; its reply goes to nobody, never to this client.
  EXPECT_EQ(ask(port, "{\"id\":3,\"cmd\":\"nope\"}\n"), "{\"id\":3,\"ok\":false,\"error\":\"unknown command\"}\n");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(DebugServerFork, SilentClientsDelayNobodyAndAreDroppedAfterTenSeconds) {
  const int port = corvael_test::free_loopback_port();
  const pid_t pid = fork_server(port, [] { poll_for(40); });
  // Several clients that connect and send nothing.
  int silent[3];
  for (int& fd : silent) {
    fd = connect_to(port, 10);
    ASSERT_GE(fd, 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = Clock::now();
  EXPECT_EQ(ask(port, "{\"cmd\":\"ping\"}\n"), kDebugPingAnswer);
  EXPECT_EQ(ask(port, "{\"id\":4,\"cmd\":\"nope\"}\n"), "{\"id\":4,\"ok\":false,\"error\":\"unknown command\"}\n");
  // Both answers came while the silent clients were still held open (they are let go after 10 s).
  EXPECT_LT(seconds_since(start), 5.0);
  for (const int fd : silent) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a silent client was closed before the others were answered";
  }
  for (const int fd : silent) {
    EXPECT_EQ(read_all(fd), "");  // closed without an answer
    close(fd);
  }
  EXPECT_GT(seconds_since(start), 8.0);
  // A client that leaves before its reply does not stop the server.
  const int leaver = connect_to(port, 5);
  const char line[] = "{\"cmd\":\"parity_dump\"}\n";
  send(leaver, line, sizeof line - 1, MSG_NOSIGNAL);
  close(leaver);
  EXPECT_EQ(ask(port, "{\"cmd\":\"ping\"}\n"), kDebugPingAnswer);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A server with no frame handler and no guest: host stores into a preset write-trace range and
// I_STAT reads fill the traces; the frame ring stays empty.
TEST(DebugServerFork, FrameAndTraceCommandsWithoutFrameRecords) {
  const int port = corvael_test::free_loopback_port();
  const pid_t pid = fork_server(port, [] {
    // The boot range: an address only ever written 0, one written 5 then 0xFF, one written 0xFFFF.
    host_write32(0x80079EB0u, 0);
    host_write32(0x80079EB4u, 5);
    host_write32(0x80079EB4u, 0xFF);
    host_write32(0x80079EBCu, 0xFFFF);
    for (uint32_t i = 0; i < 3000; ++i) host_write32(0x80079DF0u, i);
    for (uint32_t i = 0; i < 250000; ++i) bus_read32(0x1F801070u);
    poll_for(60);
  });
  struct Case {
    std::string request, reply;
  } cases[] = {
      {R"({"cmd":"get_frame","frame":5})", "{\"id\":0,\"ok\":false,\"error\":\"frame not in buffer\"}\n"},
      {R"({"cmd":"get_frame"})", "{\"id\":0,\"ok\":false,\"error\":\"missing frame\"}\n"},
      {R"({"cmd":"frame_range","start":0,"end":2})",
       "{\"id\":0,\"ok\":true,\"frames\":[{\"frame\":0,\"available\":false},{\"frame\":1,\"available\":false},"
       "{\"frame\":2,\"available\":false}]}\n"},
      {R"({"cmd":"frame_timeseries","start":0,"end":2})", "{\"id\":0,\"ok\":true,\"ts\":[null,null,null]}\n"},
      {R"({"cmd":"frame_range","start":10,"end":210})",
       "{\"id\":0,\"ok\":false,\"error\":\"max 200 frames per request\"}\n"},
      {R"({"cmd":"frame_timeseries","start":3})", "{\"id\":0,\"ok\":false,\"error\":\"missing start/end\"}\n"},
      {R"({"cmd":"frame_range","start":-1,"end":2})", "{\"id\":0,\"ok\":false,\"error\":\"missing start/end\"}\n"},
      {R"({"cmd":"set_snapshot","slot":4,"addr":"0x80010000"})",
       "{\"id\":0,\"ok\":false,\"error\":\"invalid slot (0-3)\"}\n"},
      {R"({"cmd":"set_snapshot","slot":0,"addr":4096})", "{\"id\":0,\"ok\":true,\"slot\":0,\"addr\":\"0x00001000\"}\n"},
      {R"({"cmd":"set_snapshot","slot":1,"addr":"4096"})", "{\"id\":0,\"ok\":true,\"slot\":1,\"addr\":\"0x00004096\"}\n"},
      {R"({"cmd":"set_snapshot","slot":1,"addr":0})", "{\"id\":0,\"ok\":true,\"slot\":1,\"addr\":\"0x00000000\"}\n"},
      {R"({"cmd":"get_snapshots"})",
       "{\"id\":0,\"ok\":true,\"snapshots\":[{\"slot\":0,\"addr\":\"0x00001000\",\"active\":1},{\"slot\":1,\"addr\":"
       "\"0x00000000\",\"active\":0},{\"slot\":2,\"addr\":\"0x00000000\",\"active\":0},{\"slot\":3,\"addr\":"
       "\"0x00000000\",\"active\":0}]}\n"},
      {R"({"cmd":"record_frame","frame":-5})", "{\"id\":0,\"ok\":true,\"armed_frame\":-1,\"cur_frame\":0}\n"},
      {R"({"cmd":"read_frame_ram","frame":-1,"addr":"0x1000"})", "{\"id\":0,\"ok\":false,\"error\":\"missing frame\"}\n"},
      {R"({"cmd":"read_frame_ram","frame":0,"addr":"0x1000"})",
       "{\"id\":0,\"ok\":false,\"error\":\"frame not in buffer\"}\n"},
      {R"({"cmd":"history"})", "{\"id\":0,\"ok\":true,\"count\":0,\"oldest\":0,\"newest\":0}\n"},
      {R"({"cmd":"first_failure"})", "{\"id\":0,\"ok\":true,\"frame\":-1,\"message\":\"no failures found\"}\n"},
      {R"({"cmd":"d44_ring"})", "{\"id\":0,\"ok\":true,\"total\":0,\"entries\":[]}\n"},
      {R"({"cmd":"step"})",
       "{\"id\":0,\"ok\":false,\"error\":\"step is removed; query a ring buffer over the window of interest instead "
       "of advancing N frames synchronously\"}\n"},
      {R"({"cmd":"wtrace_del"})", "{\"id\":0,\"ok\":false,\"error\":\"invalid slot\"}\n"},
      {R"({"cmd":"wtrace_disarm","slot":22})", "{\"id\":0,\"ok\":false,\"error\":\"invalid slot\"}\n"},
      {R"({"cmd":"wtrace_arm","hi":"0x10"})", "{\"id\":0,\"ok\":false,\"error\":\"missing lo\"}\n"},
      {R"({"cmd":"wtrace_stats"})",
       "{\"id\":0,\"ok\":true,\"total\":3004,\"capacity\":262144,\"oldest_seq\":0,\"newest_seq\":3003,\"ranges\":22}\n"},
      {R"({"cmd":"wtrace_boot_stats"})",
       "{\"id\":0,\"ok\":true,\"total\":4,\"stored\":4,\"capacity\":262144,\"newest_seq\":3,\"ranges\":1,"
       "\"full\":false,\"env_ranges\":0,\"env_error\":\"\"}\n"},
      {R"({"cmd":"wtrace_boot_summary","addr_lo":"0x80079EB4"})",  // masked: from 0x79EB4
       "{\"id\":0,\"ok\":true,\"total\":4,\"stored\":4,\"distinct\":2,\"overflow\":false,\"entries\":[{\"addr\":"
       "\"0x00079EB4\",\"writes\":2,\"first_seq\":1,\"last_seq\":2,\"first_new\":\"0x00000005\",\"last_new\":"
       "\"0x000000FF\",\"first_pc\":\"0x00000000\",\"last_pc\":\"0x00000000\",\"first_ra\":\"0x00000000\","
       "\"last_ra\":\"0x00000000\",\"first_func\":\"0x00000000\",\"last_func\":\"0x00000000\",\"first_frame\":0,"
       "\"last_frame\":0,\"first_w\":4,\"last_w\":4,\"nonzero_writes\":2,\"min_new\":\"0x00000005\",\"max_new\":"
       "\"0x000000FF\",\"or_new\":\"0x000000FF\",\"has_ff\":true,\"has_ffff\":false,\"first_nonzero_seq\":1,"
       "\"first_nonzero_new\":\"0x00000005\",\"first_nonzero_pc\":\"0x00000000\",\"first_nonzero_frame\":0,"
       "\"transitions\":[\"0x00000005\",\"0x000000FF\"],\"transition_count\":2},{\"addr\":\"0x00079EBC\",\"writes\":1,"
       "\"first_seq\":3,\"last_seq\":3,\"first_new\":\"0x0000FFFF\",\"last_new\":\"0x0000FFFF\",\"first_pc\":"
       "\"0x00000000\",\"last_pc\":\"0x00000000\",\"first_ra\":\"0x00000000\",\"last_ra\":\"0x00000000\","
       "\"first_func\":\"0x00000000\",\"last_func\":\"0x00000000\",\"first_frame\":0,\"last_frame\":0,\"first_w\":4,"
       "\"last_w\":4,\"nonzero_writes\":1,\"min_new\":\"0x0000FFFF\",\"max_new\":\"0x0000FFFF\",\"or_new\":"
       "\"0x0000FFFF\",\"has_ff\":false,\"has_ffff\":true,\"first_nonzero_seq\":3,\"first_nonzero_new\":"
       "\"0x0000FFFF\",\"first_nonzero_pc\":\"0x00000000\",\"first_nonzero_frame\":0,\"transitions\":[\"0x0000FFFF\"],"
       "\"transition_count\":1}]}\n"},
      {R"({"cmd":"rtrace_arm","lo":"0x1F801810"})", "{\"id\":0,\"ok\":false,\"error\":\"missing hi\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(port, c.request + "\n"), c.reply) << c.request;

  // Dump counts are clamped: 5000 gives 2,048 records, 0 gives one; a pc filter drops host stores
  // (pc 0).
  EXPECT_NE(ask(port, R"({"cmd":"wtrace_dump","count":5000})" "\n").find(R"("emitted":2048})"), std::string::npos);
  const std::string one = ask(port, R"({"cmd":"wtrace_dump","count":0,"newest":1})" "\n");
  EXPECT_NE(one.find(R"("entries":[{"seq":3003,"addr":"0x00079DF0","old":"0x00000BB6","new":"0x00000BB7",)"),
            std::string::npos) << one.substr(0, 300);
  EXPECT_NE(one.find(R"("frame":0,"w":4,"dma_ch":-1}],"emitted":1})"), std::string::npos);
  EXPECT_NE(ask(port, R"({"cmd":"wtrace_dump","pc_lo":"0x0"})" "\n").find(R"("pc_lo":"0x00000000","pc_hi":"0xFFFFFFFF","entries":[],"emitted":0})"),
            std::string::npos);

  // The read trace holds 250,000 I_STAT reads: the whole ring asked for stops at the reply limit and
  // says so, instead of a buffer the reply could never carry.
  const std::string reads = ask(port, R"({"cmd":"rtrace_dump","count":262144})" "\n");
  EXPECT_LE(reads.size(), kDebugReplyMax);
  EXPECT_GT(reads.size(), kDebugReplyMax / 2);
  EXPECT_NE(reads.find(R"("total":250000,"available":250000,)"), std::string::npos) << reads.substr(0, 100);
  EXPECT_NE(reads.rfind(",\"truncated\":true}\n"), std::string::npos);
  EXPECT_LT(number_after(reads, "emitted"), 250000u);

  // Eight watch slots; the same address twice takes two; unwatch frees the lower one.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(ask(port, R"({"cmd":"watch","addr":"0x80010000"})" "\n"),
              "{\"id\":0,\"ok\":true,\"slot\":" + std::to_string(i) + ",\"addr\":\"0x80010000\"}\n");
  EXPECT_EQ(ask(port, R"({"cmd":"watch","addr":"0x80010004"})" "\n"),
            "{\"id\":0,\"ok\":false,\"error\":\"all watchpoint slots full (max 8)\"}\n");
  EXPECT_EQ(ask(port, R"({"cmd":"unwatch","addr":"0x80010000"})" "\n"), "{\"id\":0,\"ok\":true}\n");
  EXPECT_EQ(ask(port, R"({"cmd":"watch","addr":"0x80010004"})" "\n"),
            "{\"id\":0,\"ok\":true,\"slot\":0,\"addr\":\"0x80010004\"}\n");
  EXPECT_EQ(ask(port, R"({"cmd":"unwatch","addr":"0x00010000"})" "\n").find("\"ok\":true"), std::string::npos);

  // More addresses than max_addrs: the first ones seen are listed; an address only written 0 has no
  // first-nonzero keys.
  const std::string capped = ask(port, R"({"cmd":"wtrace_boot_summary","max_addrs":1})" "\n");
  EXPECT_NE(capped.find(R"("distinct":1,"overflow":true,"entries":[{"addr":"0x00079EB0","writes":1,)"), std::string::npos)
      << capped;
  EXPECT_NE(capped.find(R"("nonzero_writes":0,"min_new":"0x00000000","max_new":"0x00000000","or_new":"0x00000000","has_ff":false,"has_ffff":false,"transitions":["0x00000000"],"transition_count":1}]})"),
            std::string::npos) << capped;

  // A range whose ends are equal once physical empties the table.
  EXPECT_EQ(ask(port, R"({"cmd":"wtrace_range","lo":"0x80010000","hi":"0x00010000"})" "\n"),
            "{\"id\":0,\"ok\":true,\"lo\":\"0x00010000\",\"hi\":\"0x00010000\"}\n");
  EXPECT_NE(ask(port, R"({"cmd":"wtrace_stats"})" "\n").find("\"ranges\":0}"), std::string::npos);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The freeze dump of a process with the server started: the eight printer keys, empty rings as
// [] and the newest write-trace records when there are some.
TEST(DebugServerFork, FreezeDumpPrintsTheRings) {
  for (const bool stores : {false, true}) {
    corvael_test::TempDir dir;
    const std::string where = dir.path();
    const pid_t pid = fork();
    if (pid == 0) {
      if (!std::freopen("/dev/null", "w", stdout) || chdir(where.c_str()) != 0) _exit(97);
      debug_server_start(corvael_test::free_loopback_port());
      if (stores)
        for (uint32_t i = 1; i <= 3; ++i) host_write32(0x80079DF0u, i);
      write_freeze_dump("test");
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::string text;
    for (const auto& e : std::filesystem::directory_iterator(where))
      if (e.path().filename().string().rfind("psx_freeze_dump_", 0) == 0) text = corvael_test::read_text(e.path());
    ASSERT_FALSE(text.empty());
    for (const char* key : {"sio_pc_trace", "thread_trace", "restore_trace", "fn_entry", "dirty_block", "frame_history"})
      EXPECT_NE(text.find("  \"" + std::string(key) + "\": [],\n"), std::string::npos) << key;
    if (!stores) {
      EXPECT_NE(text.find("  \"wtrace_all\": [],\n  \"wtrace\": [],\n"), std::string::npos);
    } else {
      EXPECT_NE(text.find(R"(  "wtrace_all": [{"seq":0,"addr":"0x00079DF0","new":"0x00000001","pc":"0x00000000",)"),
                std::string::npos);
      EXPECT_NE(text.find(R"({"seq":2,"addr":"0x00079DF0","new":"0x00000003","pc":"0x00000000","ra":"0x00000000","frame":0,"w":4}],)"),
                std::string::npos);
      EXPECT_NE(text.find(R"(  "wtrace": [{"seq":0,"addr":"0x00079DF0","old":"0x00000000","new":"0x00000001",)"),
                std::string::npos);
    }
    EXPECT_NE(text.find("  \"main_stack\": [],\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  }
}

TEST(DebugServerFork, PostMortemServesUntilQuitWhichExitsOne) {
  const int port = corvael_test::free_loopback_port();
  const pid_t pid = fork_server(port, [] {
    if (!std::freopen("/dev/null", "w", stderr)) _exit(97);
    debug_server_post_mortem("test stop");
  });
  EXPECT_EQ(ask(port, "{\"cmd\":\"ping\"}\n"), kDebugPingAnswer);
  EXPECT_EQ(ask(port, "{\"id\":1,\"cmd\":\"parity_ctl\"}\n"), "{\"id\":1,\"ok\":true,\"armed\":0,\"frozen\":0,\"total\":0}\n");
  EXPECT_EQ(ask(port, "{\"id\":2,\"cmd\":\"quit\"}\n"), "{\"id\":2,\"ok\":true}\n");
  int status = 0;
  const auto start = Clock::now();
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (seconds_since(start) > 10) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the post-mortem server did not exit";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace

// ---- device commands on the running demo ----------------------------------------------------------

TEST_F(DebugServerDemo, DeviceCommandsReadStateAndCheckTheirArguments) {
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"{\"id\":4,\"cmd\":\"savestate\",\"slot\":12,\"op\":\"save\"}\n",
       "{\"id\":4,\"ok\":false,\"error\":\"slot 12 out of range (0..11)\"}\n"},
      {"{\"id\":4,\"cmd\":\"savestate\",\"slot\":3,\"op\":\"Save\"}\n",
       "{\"id\":4,\"ok\":false,\"error\":\"op must be save|load\"}\n"},
      {"{\"id\":4,\"cmd\":\"savestate\",\"op\":\"save\"}\n", "{\"id\":4,\"ok\":false,\"error\":\"missing slot\"}\n"},
      {"{\"id\":4,\"cmd\":\"savestate\",\"slot\":0}\n", "{\"id\":4,\"ok\":false,\"error\":\"missing op\"}\n"},
      // The rate is clamped to 4,096; zero or a negative rate leaves it unchanged.
      {"{\"id\":5,\"cmd\":\"cdrom_instant_rate\",\"n\":5000}\n", "{\"id\":5,\"ok\":true,\"instant_max_per_frame\":4096}\n"},
      {"{\"id\":5,\"cmd\":\"cdrom_instant_rate\",\"n\":0}\n", "{\"id\":5,\"ok\":true,\"instant_max_per_frame\":4096}\n"},
      {"{\"id\":5,\"cmd\":\"cdrom_instant_rate\",\"n\":-3}\n", "{\"id\":5,\"ok\":true,\"instant_max_per_frame\":4096}\n"},
      {"{\"id\":5,\"cmd\":\"cdrom_instant_rate\",\"n\":7}\n", "{\"id\":5,\"ok\":true,\"instant_max_per_frame\":7}\n"},
      // Sound RAM reads stop at its end; an address past it gives nothing.
      {"{\"id\":6,\"cmd\":\"spu_ram\",\"addr\":600000}\n", "{\"id\":6,\"ok\":true,\"addr\":\"0x927C0\",\"len\":0,\"hex\":\"\"}\n"},
      // Card checks run in the order slot, offset, length.
      {"{\"id\":7,\"cmd\":\"card_buffer_dump\",\"slot\":2,\"offset\":-1}\n", "{\"id\":7,\"ok\":false,\"error\":\"bad slot\"}\n"},
      {"{\"id\":7,\"cmd\":\"card_buffer_dump\",\"slot\":0,\"offset\":131073,\"len\":0}\n",
       "{\"id\":7,\"ok\":false,\"error\":\"bad offset\"}\n"},
      {"{\"id\":7,\"cmd\":\"card_buffer_dump\",\"slot\":1,\"len\":0}\n", "{\"id\":7,\"ok\":false,\"error\":\"bad len\"}\n"},
      {"{\"id\":7,\"cmd\":\"card_buffer_dump\",\"slot\":1,\"offset\":131072}\n",
       "{\"id\":7,\"ok\":false,\"error\":\"slot empty or read failed\"}\n"},
      {"{\"id\":8,\"cmd\":\"overlay_static_entries\"}\n",
       "{\"id\":8,\"ok\":false,\"error\":\"no static overlay dispatcher linked (GAME_OVERLAY_STATIC_C unset)\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(port_, c.request), c.reply) << c.request;

  const std::string tail = ask(port_, "{\"id\":6,\"cmd\":\"spu_ram\",\"addr\":524280,\"len\":16}\n");
  EXPECT_EQ(tail.rfind("{\"id\":6,\"ok\":true,\"addr\":\"0x7FFF8\",\"len\":8,\"hex\":\"", 0), 0u) << tail;
  EXPECT_EQ(tail.size(), std::string("{\"id\":6,\"ok\":true,\"addr\":\"0x7FFF8\",\"len\":8,\"hex\":\"\"}\n").size() + 16);

  const std::string dma = ask(port_, "{\"id\":8,\"cmd\":\"dma_state\"}\n");
  EXPECT_EQ(count_of(dma, "{\"ch\":"), 7u) << dma;
  EXPECT_NE(dma.find("{\"ch\":6,"), std::string::npos);
  EXPECT_NE(dma.find("\"gpu_ot\":{\"starts\":"), std::string::npos);
  EXPECT_NE(dma.find("\"gpu_ot_cancels\":["), std::string::npos);

  // The demo runs with interrupts on: SR's IEc and IM2 are set and VBlank is unmasked.
  const std::string irq = ask(port_, "{\"id\":10,\"cmd\":\"irq_state\"}\n");
  EXPECT_NE(irq.find("\"IEc\":1,\"IM2\":1,"), std::string::npos) << irq;
  const std::string timers = ask(port_, "{\"id\":10,\"cmd\":\"timers_state\"}\n");
  EXPECT_EQ(count_of(timers, "{\"ch\":"), 3u) << timers;
  EXPECT_NE(timers.find("{\"ch\":2,\"counter\":"), std::string::npos) << timers;

  const std::string net = ask(port_, "{\"id\":9,\"cmd\":\"netplay_status\"}\n");
  EXPECT_NE(net.find("\"active\":0,"), std::string::npos) << net;
  EXPECT_NE(net.find("\"architecture\":\"off\""), std::string::npos) << net;

  // The pause stack holds eight reasons: the ninth push is refused. The paused machine still
  // answers, and popping every reason resumes it.
  for (int i = 1; i <= 9; ++i) {
    const std::string want = i < 9 ? "{\"id\":1,\"ok\":true,\"depth\":" + std::to_string(i) + "}\n"
                                   : std::string("{\"id\":1,\"ok\":false,\"depth\":8}\n");
    EXPECT_EQ(ask(port_, "{\"id\":1,\"cmd\":\"host_pause\",\"on\":1}\n"), want);
  }
  EXPECT_EQ(ask(port_, "{\"id\":1,\"cmd\":\"host_pause\"}\n"), "{\"id\":1,\"ok\":true,\"depth\":8}\n");
  for (int i = 7; i >= 0; --i)
    EXPECT_EQ(ask(port_, "{\"id\":1,\"cmd\":\"host_pause\",\"on\":0}\n"),
              "{\"id\":1,\"ok\":true,\"depth\":" + std::to_string(i) + "}\n");
  const uint64_t frame = number_after(ask(port_, "ping\n"), "frame");
  uint64_t now = frame;
  for (const auto start = Clock::now(); seconds_since(start) < 60 && now <= frame;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = number_after(ask(port_, "ping\n"), "frame");
  }
  EXPECT_GT(now, frame) << "waited 60 s for a frame after the last resume";
}
