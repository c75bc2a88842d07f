/*
 * Supplies the test programs with folders, file helpers, child runs, loopback sockets, ISO
 * directory lookups and CRC forging. Two namespace-scope objects put defaults into the environment
 * at start-up, and children inherit them through fork and exec. run_program asks
 * runs_from_build_dir, which compares with build_dir, whether the child needs a TempDir for its
 * data; that folder lives until the run returns. Failures mostly come back as false, an empty
 * value, 0 or -1, while TempDir's constructor throws.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace corvael_test {

namespace {
// Headless runs keep the console's frame rate unless asked otherwise; the tests wait for events,
// not for time, so their runs (children and in-process) go at full speed. A test about pacing
// clears the variable.
struct FastHeadless {
  // The last argument 0 leaves a value that is already set alone, so a caller can start the tests
  // with a PSX_FAST of its own.
  FastHeadless() { setenv("PSX_FAST", "1", 0); }
} fast_headless;
// The tests read the start's diagnostic lines (what each part chose), which a player's start keeps
// to --verbose; a test of the plain start sets CORVAEL_VERBOSE=0 for its run.
struct VerboseStarts {
  VerboseStarts() { setenv("CORVAEL_VERBOSE", "1", 0); }
} verbose_starts;
}  // namespace

// Falls back to the current folder, so a test program started by hand from the build folder also
// finds its files.
std::string build_dir() {
  const char* d = std::getenv("CORVAEL_TEST_BUILD_DIR");
  return d ? d : ".";
}

std::string source_dir() {
  const char* d = std::getenv("CORVAEL_TEST_SOURCE_DIR");
  return d ? d : ".";
}

std::string guest_path(const std::string& file) { return build_dir() + "/tests/guest/" + file; }

// mkdtemp replaces the six X's in place, so it needs a writable, NUL-terminated copy of the
// template.
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvael-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

// The error_code form keeps a failed removal from throwing out of a destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// `out` keeps its old content when the file cannot be opened and is replaced as a whole otherwise.
bool read_file(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    closedir(d);
  }
  // readdir promises no order; sorting lets tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

bool write_file(const std::string& path, const void* data, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(static_cast<const char*>(data), (std::streamsize)size);
  return bool(f);
}

bool write_file(const std::string& path, const std::string& text) {
  return write_file(path, text.data(), text.size());
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A file that cannot be opened gives "", the same as an empty one.
std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The search moves on by the length of `head`, which must therefore not be empty. When neither
// `end` nor a newline follows, both finds give npos and substr stops at the output's end.
std::vector<std::string> texts_after(const std::string& output, const std::string& head, const std::string& end) {
  std::vector<std::string> out;
  for (size_t at = output.find(head); at != std::string::npos; at = output.find(head, at + head.size())) {
    const size_t from = at + head.size();
    out.push_back(output.substr(from, std::min(output.find(end, from), output.find('\n', from)) - from));
  }
  return out;
}

// The volume descriptor is sector 16, so the image needs at least 17 sectors (34,816 bytes). The
// root's sector number is read from its low three bytes, lowest first: 22, 0, 0 gives 22 * 2048 =
// 45056.
size_t iso_root_offset(const std::vector<uint8_t>& iso) {
  if (iso.size() < 17 * 2048) return 0;
  const uint8_t* pvd = &iso[16 * 2048];
  return size_t(pvd[158] | pvd[159] << 8 | pvd[160] << 16) * 2048;
}

// Steps from record to record by each one's length byte; a length below 34, such as the zero
// padding, ends the walk. The name is compared as a prefix, so "A.EXE" also finds "A.EXE;1".
size_t iso_root_record(const std::vector<uint8_t>& iso, const std::string& file) {
  const size_t root = iso_root_offset(iso);
  if (root == 0 || root + 2048 > iso.size()) return 0;
  for (size_t at = root; at < root + 2048 && iso[at] >= 34; at += iso[at])
    if (at + 33 + file.size() <= iso.size() && iso[at + 32] >= file.size() &&
        std::memcmp(&iso[at + 33], file.data(), file.size()) == 0)
      return at;
  return 0;
}

// Runs the CRC over all but the last four bytes, works out backwards which four table entries lead
// to the wanted register, then picks the bytes that select those entries.
void forge_crc32(std::vector<uint8_t>& data, uint32_t target) {
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  const size_t n = data.size() - 4;
  uint32_t reg = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) reg = table[(reg ^ data[i]) & 0xFF] ^ (reg >> 8);
  // Walk back from the wanted final register: each step names the table entry whose top byte
  // matches, which fixes one appended byte.
  uint32_t f = ~target;
  uint8_t idx[4];
  for (int k = 3; k >= 0; --k) {
    for (uint32_t j = 0; j < 256; ++j) {
      if ((table[j] >> 24) == (f >> 24)) {
        idx[k] = (uint8_t)j;
        // Undoes one step. The low byte of the earlier register stays unknown, but four steps need
        // just the top byte each time, and that is still exact at the last one.
        f = (f ^ table[j]) << 8;
        break;
      }
    }
  }
  for (int k = 0; k < 4; ++k) {
    // The CRC step looks up (reg ^ byte) & 0xFF, so this byte makes it land on idx[k] whatever the
    // register holds.
    data[n + k] = (uint8_t)((reg ^ idx[k]) & 0xFF);
    reg = (reg >> 8) ^ table[idx[k]];
  }
}

// Compares the folders themselves, not their spelling. A link in another folder counts as living
// there, and a folder that cannot be looked up gives false.
bool runs_from_build_dir(const std::string& program_path) {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(program_path).parent_path();
  return std::filesystem::equivalent(parent.empty() ? "." : parent, build_dir(), ec) && !ec;
}

ChildRun run_program(const std::string& program_path, const std::vector<std::string>& args, const std::string& until,
                     const std::vector<std::pair<std::string, std::string>>& env, int seconds, const std::string& cwd) {
  ChildRun r;
  // The build's own program would keep its files beside it, in the build folder, where a player's
  // run leaves settings, remembered discs and cards: such a run gets a data folder of its own.
  std::unique_ptr<TempDir> data;
  bool data_given = false;
  for (auto& kv : env) data_given = data_given || kv.first == "CORVAEL_DATA_DIR";
  if (!data_given && runs_from_build_dir(program_path)) data = std::make_unique<TempDir>();
  // Closed on exec: a run started at the same time from another thread must not hold this pipe.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    // The copies made by dup2 do not carry close-on-exec, so standard output and error stay open
    // in the new program.
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    if (data) setenv("CORVAEL_DATA_DIR", data->path().c_str(), 1);
    for (auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    unsetenv("APPIMAGE");
    std::vector<char*> argv;
    std::vector<std::string> words = {program_path};
    words.insert(words.end(), args.begin(), args.end());
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(program_path.c_str(), argv.data());
    _exit(127);
  }
  // The parent must drop its write end, or the read below would not see the end of output when the
  // child exits.
  close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool stopped = false;
  char buf[4096];
  for (;;) {
    // Searches the whole output again after each read, so text split between two reads is still
    // found.
    if (!until.empty() && r.output.find(until) != std::string::npos) {
      kill(pid, SIGKILL);
      stopped = true;
      break;
    }
    const int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      stopped = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.output.append(buf, (size_t)n);
  }
  close(fds[0]);
  // Also reaps a killed child. The status stays -1 when the run was stopped here or ended by a
  // signal.
  int status = 0;
  waitpid(pid, &status, 0);
  if (!stopped && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

// Port 0 is left in the address so that the kernel picks one, and getsockname reads the choice
// back. `port` may be null.
int bind_loopback(int type, uint16_t* port) {
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  if (port) *port = ntohs(a.sin_port);
  return fd;
}

int free_loopback_port() {
  uint16_t port = 0;
  const int fd = bind_loopback(SOCK_STREAM, &port);
  if (fd < 0) return 0;
  close(fd);
  return port;
}

}  // namespace corvael_test
