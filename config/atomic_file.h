#pragma once
// Crash-safe publication of a whole file: the data goes to a temporary file beside the target
// (named with the process id and a counter, created exclusively), is written, flushed and
// fsync'ed, and is then renamed over the target. Readers see either the old file or the new
// one, never a cut-short file.
#include <cstddef>
#include <string>

// Returns true when the file was published. On failure the target is untouched, the temporary
// file is removed, and `error` (when non-null) holds the reason naming the path.
bool atomic_write_file(const std::string& path, const void* data, size_t size, std::string* error);
// Fault-injection point for tests: called with the temporary name once the data is complete and
// synced, just before the rename (null in the program).
extern void (*atomic_write_before_rename)(const char* temp_path);
