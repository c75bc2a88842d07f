// Datagrams a two-player match sends per played tick, through a relay in this program that counts
// every datagram and byte each way. The link simulator's settings (KNET_SIM_LATENCY_MS,
// KNET_SIM_JITTER_MS, KNET_SIM_LOSS_PCT) apply as in a match. Prints datagrams and bytes per
// played tick per peer, and by message type.
//   knet_datagram_bench [TICKS]
//     two peer sessions of a delay match on loopback, each on a thread of its own that plays 60
//     ticks a second the way the match's frame wait does (poll, advance, wait a millisecond, until
//     the tick is admitted; then the frame runs);
//   knet_datagram_bench --program [PROGRAM] [--peer-program PROGRAM] [--mode delay|rollback]
//                       [--ticks N] [--headless]
//     two copies of the program (default: this build's) in a match on the demo disc, each in a
//     data folder of its own, with the whole traffic of the mode (in a rollback match the state
//     digests and the episode messages too); played ticks are read from the test trace. They run
//     windowed on an Xvfb server of the bench's own, so that the match keeps its 60 ticks a second
//     as a player's does; --headless runs them unpaced, as fast as the machine allows.
//     --peer-program runs another build as the guest (a match between two builds).
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/knet_session.h"
#include "net/knet_socket.h"
#include "tests/support/xvfb_server.h"

namespace {

void local_input(uint32_t tick, KnetInputRecord* r, void*) {
  r->len = 8;
  std::memset(r->data, int(tick & 0xFF), 8);
}
void tick_ready(uint32_t, const KnetInputRecord*, int, void*) {}

KnetSessionConfig config(uint8_t local) {
  KnetSessionConfig c{};
  c.slot_count = 2;
  c.local_slot = local;
  c.delay = 3;
  c.redundancy = 3;
  c.key = 0xBE5C;
  c.magic = kKnetMagic;
  std::memset(c.secret, 0x42, sizeof c.secret);
  c.secret_set = 1;
  return c;
}

int loopback_socket(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  *port = ntohs(a.sin_port);
  return fd;
}

// Relays between the two sides: what arrives at `side[i]` goes out of the other socket to the
// peer that last spoke to that one.
struct Relay {
  int side[2] = {-1, -1};
  uint16_t port[2] = {0, 0};
  sockaddr_in from[2]{};
  bool known[2] = {false, false};
  std::atomic<uint64_t> datagrams[2]{}, bytes[2]{};
  std::atomic<uint64_t> kinds[2][32]{};  // by message type (the u16 at offset 4)
  std::atomic<bool> stop{false};

  void run() {
    pollfd p[2] = {{side[0], POLLIN, 0}, {side[1], POLLIN, 0}};
    char b[2048];
    while (!stop) {
      if (poll(p, 2, 5) <= 0) continue;
      for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 256; ++k) {
          sockaddr_in src{};
          socklen_t sl = sizeof src;
          const ssize_t n = recvfrom(side[i], b, sizeof b, 0, reinterpret_cast<sockaddr*>(&src), &sl);
          if (n <= 0) break;
          from[i] = src;
          known[i] = true;
          datagrams[i] += 1;
          if (n >= 6) kinds[i][(uint8_t(b[4]) | uint8_t(b[5]) << 8) & 31] += 1;
          bytes[i] += uint64_t(n);
          if (known[1 - i])
            sendto(side[1 - i], b, size_t(n), 0, reinterpret_cast<sockaddr*>(&from[1 - i]), sizeof from[1 - i]);
        }
    }
  }
};

uint64_t now_us() {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// One peer: `ticks` played ticks at 60 a second; then it keeps answering until `others` has
// played them too.
void play(KnetSession* s, uint32_t ticks, uint64_t deadline_ms, std::atomic<uint32_t>* played,
          const std::atomic<uint32_t>* others) {
  const uint64_t frame_us = 16667;
  uint64_t next = now_us();
  while ((knet_session_tick(s) < ticks || *others < ticks) && knet_now_ms() < deadline_ms) {
    if (knet_session_tick(s) >= ticks) {
      knet_session_poll(s);
      knet_session_wait(s, 1);
      continue;
    }
    knet_session_poll(s);
    if (knet_session_running(s) && knet_session_advance(s, knet_session_tick(s)) == KNET_OK) {
      knet_session_tick_next(s);
      played->store(knet_session_tick(s));
      // The frame runs: nothing is polled until its end.
      next += frame_us;
      const uint64_t now = now_us();
      if (next > now) std::this_thread::sleep_for(std::chrono::microseconds(next - now));
      else next = now;
      continue;
    }
    knet_session_wait(s, 1);
  }
}

void print_peer(int i, uint64_t dg, uint64_t bytes, const uint64_t* kinds, double n) {
  std::printf("  peer %d: %.2f datagrams and %.0f bytes per played tick (by type:", i, double(dg) / n,
              double(bytes) / n);
  for (int k = 0; k < 32; ++k)
    if (kinds[k]) std::printf(" %d=%.2f", k, double(kinds[k]) / n);
  std::printf(")\n");
}

struct Counts {
  uint64_t dg = 0, bytes = 0, kinds[32] = {};
  void take(const Relay& r, int i) {
    dg = r.datagrams[i];
    bytes = r.bytes[i];
    for (int k = 0; k < 32; ++k) kinds[k] = r.kinds[i][k];
  }
};

// ---- Two copies of the program ----

struct Program {
  pid_t pid = -1;
  int out = -1;
  std::string partial;
  uint32_t sim = 0;  // the highest traced tick
  std::map<uint32_t, std::string> trace;  // tick -> checksums
  bool ended = false;
  std::string dir;

  bool start(const std::string& program, const std::string& data_dir, int slot, uint16_t bind, uint16_t peer,
             const std::string& mode, const std::string& display) {
    dir = data_dir;
    std::filesystem::create_directories(dir);
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      if (chdir(dir.c_str()) != 0) _exit(126);
      setenv("PSX_NETPLAY", "1", 1);
      setenv("PSX_NET_SLOT", std::to_string(slot).c_str(), 1);
      setenv("PSX_NET_SLOTS", "2", 1);
      setenv("PSX_NET_BIND", ("127.0.0.1:" + std::to_string(bind)).c_str(), 1);
      setenv("PSX_NET_PEER", ("127.0.0.1:" + std::to_string(peer)).c_str(), 1);
      setenv("PSX_NET_SECRET", "datagram-bench-passphrase", 1);
      setenv("PSX_NET_TEST_TRACE", "1", 1);
      setenv("PSX_NET_TEST_PADS", "7", 1);
      setenv("PSX_NET_SESSION_ID", "42", 1);
      setenv("PSX_NET_MODE", mode.c_str(), 1);
      setenv("SDL_AUDIO_DRIVER", "dummy", 1);
      if (!display.empty()) {
        setenv("DISPLAY", display.c_str(), 1);
        setenv("SDL_VIDEO_DRIVER", "x11", 1);
      }
      const std::string rom = CORVAEL_BENCH_BOOT_ROM, cue = CORVAEL_BENCH_DEMO_DISC;
      execl(program.c_str(), program.c_str(), display.empty() ? "--headless" : "--no-launcher", "--bios", rom.c_str(),
            "--disc", cue.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    out = fds[0];
    fcntl(out, F_SETFL, O_NONBLOCK);
    return pid > 0;
  }

  void read_some() {
    char buf[8192];
    for (;;) {
      const ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, size_t(n));
    }
    size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      unsigned t = 0;
      char sums[96];
      if (std::sscanf(partial.c_str(), "corvael: netplay test sim=%u %95[^\n]", &t, sums) == 2) {
        if (t > sim) sim = t;
        trace[t] = sums;  // a tick re-run after a rollback prints again: the last line counts
      }
      partial.erase(0, nl + 1);
    }
    int st = 0;
    if (!ended && waitpid(pid, &st, WNOHANG) == pid) ended = true;
  }

  void stop() {
    if (pid > 0 && !ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      ended = true;
    }
    if (out >= 0) close(out);
    out = -1;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// An Xvfb server on a display number it picks itself; stopped with the bench.
struct Xvfb {
  pid_t pid = -1;
  std::string display;
  bool start() {
    pid = corvael_test::xvfb_start("1280x1024x24", display);
    return !display.empty();
  }
  ~Xvfb() { corvael_test::xvfb_stop(pid); }
};

int run_programs(const std::string& program, const std::string& guest, const std::string& mode, uint32_t ticks,
                 bool headless) {
  Xvfb x;
  if (!headless && !x.start()) {
    std::fprintf(stderr, "knet_datagram_bench: no Xvfb server (--headless runs unpaced without one)\n");
    return 1;
  }
  Relay relay;
  for (int i = 0; i < 2; ++i) relay.side[i] = loopback_socket(&relay.port[i]);
  uint16_t own[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const int fd = loopback_socket(&own[i]);  // a free port for each copy
    if (fd >= 0) close(fd);
  }
  if (relay.side[0] < 0 || relay.side[1] < 0 || !own[0] || !own[1]) {
    std::fprintf(stderr, "knet_datagram_bench: no loopback sockets\n");
    return 1;
  }
  std::thread relaying([&] { relay.run(); });
  const std::string base = (std::filesystem::temp_directory_path() /
                            ("knet_datagram_bench." + std::to_string(getpid()))).string();
  Program p[2];
  bool ok = true;
  for (int i = 0; i < 2 && ok; ++i)
    ok = p[i].start(i == 1 && !guest.empty() ? guest : program, base + "/" + std::to_string(i), i, own[i],
                    relay.port[i], mode, x.display);
  // Counting starts at the first traced tick past the boot that both reached, and ends at the
  // first past `ticks` more.
  const uint32_t from = 256, to = from + (ticks + 63) / 64 * 64;
  Counts begin[2], end[2];
  bool begun = false, finished = false;
  const uint64_t deadline = knet_now_ms() + 600000;
  while (ok && !finished && knet_now_ms() < deadline) {
    for (Program& x : p) x.read_some();
    if (p[0].ended || p[1].ended) break;
    const uint32_t low = p[0].sim < p[1].sim ? p[0].sim : p[1].sim;
    if (!begun && low >= from) {
      for (int i = 0; i < 2; ++i) begin[i].take(relay, i);
      begun = true;
    }
    if (begun && low >= to) {
      for (int i = 0; i < 2; ++i) end[i].take(relay, i);
      finished = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (Program& x : p) x.stop();
  relay.stop = true;
  relaying.join();
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  if (!finished) {
    std::fprintf(stderr, "knet_datagram_bench: the match did not reach tick %u (at %u and %u)\n", to, p[0].sim,
                 p[1].sim);
    return 1;
  }
  // The machines stayed equal (the last ticks may still wait for the repair of a prediction).
  int differ = 0;
  for (uint32_t t = 0; t + 64 <= to; t += 64)
    if (!p[0].trace.count(t) || p[0].trace[t] != p[1].trace[t]) {
      if (!differ++) std::fprintf(stderr, "knet_datagram_bench: the machines differ at tick %u\n", t);
    }
  const double n = double(to - from);
  std::printf("knet_datagram_bench: program, %s match, 2 players, %s, ticks %u..%u\n", mode.c_str(),
              headless ? "headless (unpaced)" : "windowed (60 ticks a second)", from, to);
  for (int i = 0; i < 2; ++i) {
    uint64_t kinds[32];
    for (int k = 0; k < 32; ++k) kinds[k] = end[i].kinds[k] - begin[i].kinds[k];
    print_peer(i, end[i].dg - begin[i].dg, end[i].bytes - begin[i].bytes, kinds, n);
  }
  std::printf("  checksums every 64 ticks: %s\n", differ ? "DIFFER" : "equal");
  return differ ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && !std::strcmp(argv[1], "--program")) {
    std::string program = CORVAEL_BENCH_PROGRAM, guest, mode = "rollback";
    uint32_t ticks = 1536;
    bool headless = false;
    for (int i = 2; i < argc; ++i) {
      if (!std::strcmp(argv[i], "--headless")) headless = true;
      else if (!std::strcmp(argv[i], "--peer-program") && i + 1 < argc) guest = argv[++i];
      else
      if (!std::strcmp(argv[i], "--mode") && i + 1 < argc) mode = argv[++i];
      else if (!std::strcmp(argv[i], "--ticks") && i + 1 < argc) ticks = uint32_t(std::atoi(argv[++i]));
      else program = argv[i];
    }
    if (mode != "delay" && mode != "rollback") {
      std::fprintf(stderr, "knet_datagram_bench: --mode is delay or rollback, not '%s'\n", mode.c_str());
      return 2;
    }
    return run_programs(program, guest, mode, ticks < 64 ? 64 : ticks, headless);
  }
  const uint32_t ticks = argc > 1 ? uint32_t(std::atoi(argv[1])) : 1200;
  Relay relay;
  for (int i = 0; i < 2; ++i) relay.side[i] = loopback_socket(&relay.port[i]);
  if (relay.side[0] < 0 || relay.side[1] < 0) {
    std::fprintf(stderr, "knet_datagram_bench: no loopback sockets\n");
    return 1;
  }
  KnetSessionCallbacks cb{local_input, tick_ready, nullptr, nullptr, nullptr};
  KnetSession* s[2];
  for (int i = 0; i < 2; ++i) {
    KnetSessionConfig c = config(uint8_t(i));
    s[i] = knet_session_create(&c, &cb);
    const std::string peer = "127.0.0.1:" + std::to_string(relay.port[i]);
    if (!s[i] || knet_session_open_udp(s[i], "127.0.0.1:0", peer.c_str()) != 0) {
      std::fprintf(stderr, "knet_datagram_bench: peer %d cannot open\n", i);
      return 1;
    }
  }
  std::thread relaying([&] { relay.run(); });
  const uint64_t deadline = knet_now_ms() + 120000;
  std::atomic<uint32_t> played[2]{};
  uint64_t base_dg[2] = {}, base_bytes[2] = {};
  uint32_t base_tick = 0;
  // Counting starts once both run (the handshake is not a played tick).
  std::thread peers[2];
  for (int i = 0; i < 2; ++i) peers[i] = std::thread(play, s[i], ticks, deadline, &played[i], &played[1 - i]);
  while (knet_now_ms() < deadline && (played[0] < 60 || played[1] < 60))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  base_tick = played[0] < played[1] ? played[0].load() : played[1].load();
  uint64_t base_kinds[2][32];
  for (int i = 0; i < 2; ++i) {
    base_dg[i] = relay.datagrams[i], base_bytes[i] = relay.bytes[i];
    for (int k = 0; k < 32; ++k) base_kinds[i][k] = relay.kinds[i][k];
  }
  while (knet_now_ms() < deadline && (played[0] < ticks || played[1] < ticks))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  uint64_t end_dg[2], end_bytes[2], end_kinds[2][32];
  for (int i = 0; i < 2; ++i) {
    end_dg[i] = relay.datagrams[i], end_bytes[i] = relay.bytes[i];
    for (int k = 0; k < 32; ++k) end_kinds[i][k] = relay.kinds[i][k];
  }
  for (auto& t : peers) t.join();
  const uint32_t last = played[0] < played[1] ? played[0].load() : played[1].load();
  relay.stop = true;
  relaying.join();
  const double n = last > base_tick ? double(last - base_tick) : 1.0;
  std::printf("knet_datagram_bench: 2 slots, delay 3, ticks %u..%u%s\n", base_tick, last,
              last >= ticks ? "" : " (NOT finished)");
  for (int i = 0; i < 2; ++i) {
    uint64_t kinds[32];
    for (int k = 0; k < 32; ++k) kinds[k] = end_kinds[i][k] - base_kinds[i][k];
    print_peer(i, end_dg[i] - base_dg[i], end_bytes[i] - base_bytes[i], kinds, n);
  }
  for (KnetSession* x : s) knet_session_free(x);
  return last >= ticks ? 0 : 1;
}
