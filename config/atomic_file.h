#pragma once
// Crash-safe publication of a whole file: the data goes to a temporary file beside the target
// (named with the process id and, in most forms, a counter; created exclusively with the file's
// mode), is written, flushed and fsync'ed, and is then renamed over the target, and the folder is
// synced so that the rename outlives a power loss. Readers see either the old file or the new
// one, never a cut-short file. A process killed mid-write leaves its temporary behind;
// remove_dead_temporaries clears those at the next start.
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string>

// How the temporary beside a target is named. The program's own form carries a prefix no
// player's file has; the two others are the names the memory cards and the resident-content
// packs are documented to use.
enum class TemporaryForm {
  kProgram,    // "<folder>/.corvael-tmp.<name>.<pid>.<n>"
  kCounted,    // "<path>.tmp.<pid>.<n>" (memory cards)
  kPidSuffix,  // "<path>.<pid>.tmp" (resident-content packs): one name, a leftover is truncated
};

struct AtomicWriteOptions {
  mode_t mode = 0644;  // the published file's permissions (0600 for secrets), set at creation
  TemporaryForm form = TemporaryForm::kProgram;
  int tries = 100;              // temporary names tried before the write fails
  size_t longest_name = 0;      // longer temporary names are skipped (0: no limit)
  // The counter in the names (null: the program's shared one). Grows with every name tried.
  std::atomic<unsigned>* counter = nullptr;
  // Called with the temporary name once the data is complete and synced, just before the rename
  // (besides atomic_write_before_rename; a test's fault-injection point).
  void (*before_rename)(const char* temp_path) = nullptr;
};

// One file being published. open() creates the temporary; write() or stream() fill it; commit()
// syncs, renames it over the target and syncs the folder. A file neither committed nor kept is
// removed when the object goes (or on discard()), so every failure leaves the target untouched
// and no temporary behind.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile() { discard(); }

  // False (with `error` naming the temporary) when no temporary name could be created.
  bool open(const std::string& path, const AtomicWriteOptions& options = {}, std::string* error = nullptr);
  // Appends bytes; false once any write failed (commit then fails too).
  bool write(const void* data, size_t size);
  // A buffered stream over the file for writers that print (made on first use; do not close it).
  FILE* stream();
  // Publishes the file: finish() then publish(). False (with the reason in `error`) leaves the
  // target as it was.
  bool commit(std::string* error = nullptr);
  // The two halves, for a writer that reads the finished temporary (temp_path()) before it
  // decides to publish it: finish() flushes, syncs and closes; publish() renames the finished
  // file over the target and syncs the folder.
  bool finish(std::string* error = nullptr);
  bool publish(std::string* error = nullptr);
  // Removes the temporary of a file not committed.
  void discard();
  bool is_open() const { return fd_ >= 0 || finished_; }
  const std::string& temp_path() const { return temp_; }
  const std::string& path() const { return path_; }

 private:
  bool fail(std::string* error, const std::string& what, int code);
  std::string path_, temp_;
  AtomicWriteOptions options_;
  int fd_ = -1;
  FILE* stream_ = nullptr;
  int write_error_ = 0;  // errno of the first failed write
  bool finished_ = false;
};

// Returns true when the file was published. On failure the target is untouched, the temporary
// file is removed, and `error` (when non-null) holds the reason naming the path.
bool atomic_write_file(const std::string& path, const void* data, size_t size, std::string* error);
bool atomic_write_file(const std::string& path, const void* data, size_t size, const AtomicWriteOptions& options,
                       std::string* error);
// Fault-injection point for tests: called with the temporary name once the data is complete and
// synced, just before the rename (null in the program).
extern void (*atomic_write_before_rename)(const char* temp_path);

// Flushes the folder holding `path` to the disk, so that a rename into it outlives a power loss.
void sync_folder_of(const std::string& path);
// Test hook: called with the folder after each sync_folder_of (null in the program).
extern void (*folder_synced)(const char* dir);

// Temporaries of the program's own form are named "<folder>/.corvael-tmp.<name>.<pid>.<n>": the
// prefix is the program's own, so the sweep at start never takes a player's file that merely ends
// like a temporary.
inline constexpr const char* kTemporaryPrefix = ".corvael-tmp.";
// The temporary name for `path` written by process `pid` with counter `counter` (unused by
// kPidSuffix).
std::string temporary_name(const std::string& path, long pid, unsigned counter,
                           TemporaryForm form = TemporaryForm::kProgram);
// Whether `file` (a name without folder) is a temporary of the program's own form: the prefix, a
// non-empty name, then decimal pid and counter. Gives the pid and, when `name` is non-null, the
// name of the target.
bool parse_temporary_name(const std::string& file, long* pid, std::string* name);
// The same for the other two forms ("<name>.tmp.<pid>.<n>", "<name>.<pid>.tmp"); these carry no
// prefix of the program's, so the sweep takes them only for a target it is given.
bool parse_named_temporary(const std::string& file, long* pid, std::string* name);
// Removes the temporaries in `dir` whose writing process is gone: the pid names no running
// process, or it is this process's pid and the file predates this process (a pid handed out
// again). Without `target` the program's own form of any name is looked at; with `target` (a name
// without folder) only that file's temporaries, in every form; a target "*<end>" names every file
// whose name ends in <end>. Regular files only; prints a line
// for each it removes and returns how many. Called at start on the folders the program publishes
// files in.
int remove_dead_temporaries(const std::string& dir, const std::string& target = "");
// The same for the temporaries of the one file `path`, in its folder.
int remove_dead_temporaries_of(const std::string& path);
// Whether the process `pid` that made the file or folder `st` describes is gone: no such process
// runs, or it is this process's pid and the entry predates this process (a pid handed out again).
bool writer_process_gone(long pid, const struct stat& st);
// Where a broken file the player may still repair is set aside: the first free name of
// "<path>.bad", "<path>.bad.1" ... "<path>.bad.99" (a copy kept from an earlier breakage is
// never overwritten). Empty when all hundred are taken.
std::string first_free_bad_name(const std::string& path);
