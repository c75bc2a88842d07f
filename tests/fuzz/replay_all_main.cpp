// Every harness in one program: replays corpus/<name> of each harness in the table (or of the
// harnesses named after the corpus root) through it, each harness in a child process of its own
// so that one harness's leftovers (devices, files, globals) never reach the next. Every file is
// replayed once; a crash, a sanitizer report or a file that takes longer than 30 seconds (a hang:
// the fuzzer's own limit is 10) fails it, and the file being replayed is named first. The test
// of each harness runs this program on that harness alone; one program compiles and links once
// where one per harness would link 89 times. The children's temporary files go to one folder of
// this run's (their TMPDIR), removed at the end: a child ends with _exit, so a harness's scratch
// folder is never removed by the harness itself.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "replay_all_table.h"

namespace {

namespace fs = std::filesystem;

// The child's work: 0 when every file ran clean, 2 when the corpus cannot be read.
int replay(const FuzzHarness& h, const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  if (ec || files.empty()) {
    std::fprintf(stderr, "replay: %s has no corpus files\n", folder.c_str());
    return 2;
  }
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "replay: cannot read %s\n", f.c_str());
      return 2;
    }
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", f.c_str(), bytes.size());
    alarm(30);  // the default action of SIGALRM ends the process
    h.run(bytes.data(), bytes.size());
    alarm(0);
  }
  std::printf("replay: %s: %zu file(s) ran clean\n", h.name, files.size());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus root> [harness...]\n", argv[0]);
    return 2;
  }
  // Absolute: a harness may change the working folder (its scratch folder) between files.
  std::error_code ec;
  const fs::path root = fs::absolute(argv[1], ec);
  std::vector<const FuzzHarness*> chosen;
  for (int i = 2; i < argc; ++i) {
    const FuzzHarness* found = nullptr;
    for (const FuzzHarness& h : kFuzzHarnesses)
      if (std::strcmp(h.name, argv[i]) == 0) found = &h;
    if (!found) {
      std::fprintf(stderr, "replay: no harness is named %s\n", argv[i]);
      return 2;
    }
    chosen.push_back(found);
  }
  if (chosen.empty())
    for (const FuzzHarness& h : kFuzzHarnesses) chosen.push_back(&h);
  const fuzz::Scratch scratch;  // the children's TMPDIR, removed with this run's end
  std::vector<std::string> failed;
  for (const FuzzHarness* h : chosen) {
    // The child's output (the file names, the harness's and the sanitizers' reports) is shown
    // only when it fails.
    int out[2];
    if (pipe(out) != 0) {
      std::perror("replay: pipe");
      return 2;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("replay: fork");
      return 2;
    }
    if (pid == 0) {
      close(out[0]);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[1]);
      setenv("TMPDIR", scratch.dir().c_str(), 1);
      const int rc = replay(*h, root / h->name);
      std::fflush(nullptr);
      _exit(rc);
    }
    close(out[1]);
    std::string text;
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(out[0], chunk, sizeof chunk);
      if (n > 0) text.append(chunk, size_t(n));
      else if (n == 0 || errno != EINTR) break;
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fprintf(stderr, "replay: harness %s FAILED (%s %d)\n", h->name, WIFEXITED(status) ? "exit" : "signal",
                   WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
      failed.push_back(h->name);
    }
  }
  if (!failed.empty()) {
    std::fprintf(stderr, "replay: %zu of %zu harness(es) failed:", failed.size(), chosen.size());
    for (const std::string& f : failed) std::fprintf(stderr, " %s", f.c_str());
    std::fprintf(stderr, "\n");
    return 1;
  }
  std::printf("replay: all %zu harness(es) ran clean\n", chosen.size());
  return 0;
}
