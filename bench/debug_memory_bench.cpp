// Peak memory of the headless demo with the debug server off and on: the program itself runs
// twice as a child process for the same host time, the second time with --debug-port (which
// allocates the trace rings and starts the server threads), and the children's peak resident
// set sizes are reported.
//   debug_memory_bench [SECONDS]   (default 5 s per run)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace {


// Peak RSS in KiB of one run of `seconds`, or -1.
long run(int port, int seconds) {
  const std::string program = CORVAEL_PROGRAM_PATH, rom = CORVAEL_BOOT_ROM_PATH;
  const std::string port_text = std::to_string(port);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) _exit(97);
    if (port > 0)
      execl(program.c_str(), program.c_str(), "--headless", "--bios", rom.c_str(), "--debug-port", port_text.c_str(),
            static_cast<char*>(nullptr));
    else
      execl(program.c_str(), program.c_str(), "--headless", "--bios", rom.c_str(), static_cast<char*>(nullptr));
    _exit(98);
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  kill(pid, SIGKILL);
  int status = 0;
  rusage u{};
  if (wait4(pid, &status, 0, &u) != pid) return -1;
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const long off = run(0, seconds > 0 ? seconds : 5);
  const long on = run(corvael_test::free_loopback_port(), seconds > 0 ? seconds : 5);
  if (off < 0 || on < 0) {
    std::fprintf(stderr, "debug_memory_bench: a run failed\n");
    return 1;
  }
  std::printf("debug_memory_bench: headless demo peak RSS, %d s each: server off %.1f MB, server on %.1f MB (+%.1f MB)\n",
              seconds, off / 1024.0, on / 1024.0, (on - off) / 1024.0);
  return 0;
}
