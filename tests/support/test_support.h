#pragma once
// Helpers shared by the test programs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvael_test {

// Folder of the build tree and of the source tree, from the environment CTest sets.
std::string build_dir();
std::string source_dir();
// Path of a guest program built by tests/guest (e.g. "guest_hello.exe").
std::string guest_path(const std::string& file);

// A fresh empty folder under the system's temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

bool read_file(const std::string& path, std::vector<uint8_t>& out);
// The names in a folder (without "." entries and hidden ones), sorted; empty when it cannot be read.
std::vector<std::string> list_dir(const std::string& dir);
bool write_file(const std::string& path, const void* data, size_t size);
bool write_file(const std::string& path, const std::string& text);
std::string read_text(const std::string& path);
// For each `head` in a program's output, in order: the text after it up to `end` or the line's end,
// whichever comes first ("tvo: delay committed " and " (" give "2 → 4" of each such line).
std::vector<std::string> texts_after(const std::string& output, const std::string& head, const std::string& end);
// An environment variable's value, or "" when it is not set.
std::string env(const char* name);
// A run of a program as a child process.
struct ChildRun {
  std::string output;  // standard output and standard error, interleaved as written
  int status = -1;     // exit status, or -1 when the child was stopped after the wanted line
};

// Runs the program with argv[0] = program_path (a link to the built program, so that its data
// folder is the link's folder) until it exits or `until` has been written, then stops it; `seconds`
// at most. `env` is set in the child, APPIMAGE is cleared; a non-empty `cwd` is its working folder.
// The program named in the build folder itself gets a fresh data folder (CORVAEL_DATA_DIR) unless
// `env` names one: nothing a player's run left beside the build reaches a test.
ChildRun run_program(const std::string& program_path, const std::vector<std::string>& args, const std::string& until,
                     const std::vector<std::pair<std::string, std::string>>& env = {}, int seconds = 30,
                     const std::string& cwd = "");

// Whether a program named by this path would keep its data in the build folder.
bool runs_from_build_dir(const std::string& program_path);
// A loopback TCP port nobody listens on right now (the kernel's pick for a throw-away socket).
int free_loopback_port();
// A socket of the given type (SOCK_DGRAM, SOCK_STREAM, flags or-ed in) bound to 127.0.0.1 on a port
// the kernel picks; *port receives it. -1 when the socket cannot be made or bound.
int bind_loopback(int type, uint16_t* port);
// Sets the last four bytes of data (at least four long) so that its CRC-32 becomes target.
void forge_crc32(std::vector<uint8_t>& data, uint32_t target);
// In a plain 2048-byte-sector ISO9660 image: the byte offset of the root directory, and of the
// first record in its first sector that names `file` (0 when none does).
size_t iso_root_offset(const std::vector<uint8_t>& iso);
size_t iso_root_record(const std::vector<uint8_t>& iso, const std::string& file);

}  // namespace corvael_test
