#pragma once
// Crash-safe publication of a whole file: the data goes to a temporary file beside the target
// (named with the process id and a counter, created exclusively), is written, flushed and
// fsync'ed, and is then renamed over the target. Readers see either the old file or the new
// one, never a cut-short file. A process killed mid-write leaves its temporary behind;
// remove_dead_temporaries clears those at the next start.
#include <sys/stat.h>

#include <cstddef>
#include <string>

// Returns true when the file was published. On failure the target is untouched, the temporary
// file is removed, and `error` (when non-null) holds the reason naming the path.
bool atomic_write_file(const std::string& path, const void* data, size_t size, std::string* error);
// Fault-injection point for tests: called with the temporary name once the data is complete and
// synced, just before the rename (null in the program).
extern void (*atomic_write_before_rename)(const char* temp_path);

// Flushes the folder holding `path` to the disk, so that a rename into it outlives a power loss.
void sync_folder_of(const std::string& path);
// Test hook: called with the folder after each sync_folder_of (null in the program).
extern void (*folder_synced)(const char* dir);

// Temporaries are named "<folder>/.corvael-tmp.<name>.<pid>.<n>": the prefix is the program's
// own, so the sweep at start never takes a player's file that merely ends like a temporary.
inline constexpr const char* kTemporaryPrefix = ".corvael-tmp.";
// The temporary name for `path` written by process `pid` with counter `counter`.
std::string temporary_name(const std::string& path, long pid, unsigned counter);
// Whether `file` (a name without folder) is a temporary as temporary_name makes them (the
// settings, option and state writers here and the memory-card writer): the prefix, a non-empty
// name, then decimal pid and counter. Gives the pid and, when `name` is non-null, the name of
// the target.
bool parse_temporary_name(const std::string& file, long* pid, std::string* name);
// Removes the temporaries in `dir` whose writing process is gone: the pid names no running
// process, or it is this process's pid and the file predates this process (a pid handed out
// again). With `target` (a name without folder) only that file's temporaries are looked at.
// Regular files only; prints a line for each it removes and returns how many. Called at start on
// the folders the program publishes files in.
int remove_dead_temporaries(const std::string& dir, const std::string& target = "");
// Whether the process `pid` that made the file or folder `st` describes is gone: no such process
// runs, or it is this process's pid and the entry predates this process (a pid handed out again).
bool writer_process_gone(long pid, const struct stat& st);
// Where a broken file the player may still repair is set aside: the first free name of
// "<path>.bad", "<path>.bad.1" ... "<path>.bad.99" (a copy kept from an earlier breakage is
// never overwritten). Empty when all hundred are taken.
std::string first_free_bad_name(const std::string& path);
