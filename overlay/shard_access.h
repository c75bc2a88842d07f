#pragma once
// Shard library access shared by the cache scan, the loader and the BIOS module loader:
// canonical paths, shard file names, directory walks and the dynamic-loading calls.
//
// Opening a shared library runs its constructors, so a shard is opened only through
// shard_open_checked: the file is opened without following links and must be a regular file of
// the effective user with no group or other write bit, in folders (up to the cache root) that
// are the same; its ELF dynamic symbols must hold every export asked for. Only then is the file
// handed to the dynamic loader (and refused when it is no longer the file that was checked).
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kShardPathMax = 767;

int canonical_path(const char* path, char* out, size_t size);
// 1 for a shard file name ("%08X_%08X.so" or "%08X_%08X_%08X.so", hex digits of either case),
// with the first two numbers; 0 otherwise.
int parse_shard_file_name(const char* name, uint32_t* first, uint32_t* second);

// A shard generator's run holds this file of the folder it writes in locked (shared) while it has
// work files there (the units' sources, objects and logs, the library and manifest under their
// temporary names); a start removes such files only when it can take the lock for itself, so a
// live generator's are never taken.
inline constexpr const char kShardWorkLock[] = ".shardgen.lock";
// 1 for the name of a generator's work file of a shard ("<shard>.so.gen<n>.cpp", ".o" and
// ".o.log", "<shard>.so.tmp" and ".tmp.log", "<shard>.ranges.tmp"; <shard> as a shard file is
// named), else 0.
int shard_work_file_name(const char* name);

struct ShardDirEntry {
  const char* name;
  const char* path;
  uint32_t first;
  uint32_t second;
  int64_t mtime;
};
typedef int (*ShardDirVisitor)(const ShardDirEntry& entry, void* user);
// Offers every regular shard file of dir to the visitor (a nonzero answer stops); the number of
// files offered, 0 when the folder cannot be opened.
int scan_shard_dir(const char* dir, ShardDirVisitor visitor, void* user);
// First sibling folder of own_dir under cache_dir whose name begins "cg" and that holds a shard
// file: its name in out and 1; else 0.
int find_other_codegen_shard(const char* cache_dir, const char* own_dir, char* out, size_t size);

void* shard_dlopen(const char* path, char* error, size_t error_size);
void* shard_dlsym(void* handle, const char* name);
void* shard_func_symbol(void* handle, uint32_t guest_address);
void shard_dlclose(void* handle);

// Identity of a checked file (what an ABI marker vouches for).
struct ShardFileId {
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime = 0;
};

// The folder above which no ownership check is made (the cache root); empty: only the file's
// own folder is checked.
void shard_set_trusted_root(const char* root);

// Opens path for loading when its name is a shard file name, the file and its folders pass the
// ownership checks and its ELF dynamic symbol table defines every name of `exports`. Returns an
// open descriptor (to pass to shard_dlopen_checked) and the file's identity, or -1 with the
// reason in error.
int shard_open_checked(const char* path, const std::vector<std::string>& exports, ShardFileId* id, char* error,
                       size_t error_size);
// dlopen of the checked file at path; null when it is no longer the file the descriptor holds.
// Closes the descriptor.
void* shard_dlopen_checked(int fd, const char* path, char* error, size_t error_size);

// The defined dynamic symbols of an ELF64 little-endian shared object held in memory. False for
// a truncated or foreign file (every read is bounds-checked).
bool elf_dynamic_exports(const uint8_t* data, size_t size, std::vector<std::string>* names);
