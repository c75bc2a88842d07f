// Shard library access and the checks made before a shard is opened.
#include "overlay/shard_access.h"

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

// Kept in realpath form because shard_open_checked compares it as text with another realpath
// result.
std::string g_trusted_root;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads exactly eight characters that must already have passed is_hex. OR with 0x20 folds upper
// case to lower, so 'A' (0x41) becomes 'a' (0x61) and yields 10.
uint32_t hex8(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const char c = p[i];
    v = v << 4 | uint32_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

void set_error(char* error, size_t size, const char* text) {
  if (error && size) std::snprintf(error, size, "%s", text);
}

// A folder or file may be trusted: owned by the effective user, no group or other write bit.
bool owned_and_private(const struct stat& st) { return st.st_uid == geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH)); }

}  // namespace

// The path must exist, since realpath resolves it on disk. A result that does not fit with its
// terminator is refused rather than cut short, and out is untouched on every failure.
int canonical_path(const char* path, char* out, size_t size) {
  if (!path || !path[0] || !out || size < 2) return 0;
  char buf[PATH_MAX];
  if (!realpath(path, buf)) return 0;
  const size_t n = std::strlen(buf);
  if (n + 1 > size) return 0;
  std::memcpy(out, buf, n + 1);
  return 1;
}

int parse_shard_file_name(const char* name, uint32_t* first, uint32_t* second) {
  if (!name) return 0;
  const size_t n = std::strlen(name);
  // Two groups make 8 + 1 + 8 + 3 = 20 characters and three make 29, so the length alone fixes the
  // group count and keeps the indexing below inside the name.
  if (n != 20 && n != 29) return 0;
  const size_t groups = n == 20 ? 2 : 3;
  for (size_t g = 0; g < groups; ++g) {
    for (size_t i = 0; i < 8; ++i)
      if (!is_hex(name[g * 9 + i])) return 0;
    if (g + 1 < groups && name[g * 9 + 8] != '_') return 0;
  }
  // The suffix starts at 2 * 9 - 1 = 17 or 3 * 9 - 1 = 26, right after the last group.
  if (std::strcmp(name + groups * 9 - 1, ".so") != 0) return 0;
  if (first) *first = hex8(name);
  if (second) *second = hex8(name + 9);
  return 1;
}

int shard_work_file_name(const char* name) {
  if (!name) return 0;
  const std::string n = name;
  const size_t dot = n.find('.');
  // The stem is checked by giving it a plain ".so" ending and reusing the shard name parser, so
  // both kinds of name follow one rule.
  if (dot == std::string::npos || !parse_shard_file_name((n.substr(0, dot) + ".so").c_str(), nullptr, nullptr))
    return 0;
  const std::string rest = n.substr(dot);
  if (rest == ".so.tmp" || rest == ".so.tmp.log" || rest == ".ranges.tmp") return 1;
  if (rest.compare(0, 7, ".so.gen") != 0) return 0;
  // Counting starts after the seven characters of ".so.gen". For ".so.gen12.cpp" the loop stops at
  // 9, which means two digits and the ending ".cpp".
  size_t at = 7;
  while (at < rest.size() && rest[at] >= '0' && rest[at] <= '9') ++at;
  // One to six digits are accepted.
  if (at == 7 || at - 7 > 6) return 0;
  const std::string ending = rest.substr(at);
  return ending == ".cpp" || ending == ".o" || ending == ".o.log";
}

int scan_shard_dir(const char* dir, ShardDirVisitor visitor, void* user) {
  DIR* d = opendir(dir);
  if (!d) return 0;
  int offered = 0;
  while (struct dirent* e = readdir(d)) {
    uint32_t a, b;
    if (!parse_shard_file_name(e->d_name, &a, &b)) continue;
    char path[kShardPathMax + 2];
    const int n = std::snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    // snprintf returns the full length even when it truncates, so an overlong path is skipped
    // instead of being used cut off.
    if (n < 0 || size_t(n) > kShardPathMax) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a shard's name is not offered.
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Counted before the visitor runs, so the entry that stops the walk is included.
    // find_other_codegen_shard depends on this: its visitor stops at once and the count is still
    // 1.
    ++offered;
    // The entry's strings belong to the directory stream and to this loop pass, so a visitor must
    // copy what it wants to keep.
    if (visitor && visitor(ShardDirEntry{e->d_name, path, a, b, int64_t(st.st_mtime)}, user)) break;
  }
  closedir(d);
  return offered;
}

int find_other_codegen_shard(const char* cache_dir, const char* own_dir, char* out, size_t size) {
  DIR* d = opendir(cache_dir);
  if (!d) return 0;
  int found = 0;
  while (struct dirent* e = readdir(d)) {
    // A null own_dir excludes nothing. The prefix test also drops "." and "..".
    if (std::strncmp(e->d_name, "cg", 2) != 0 || (own_dir && std::strcmp(e->d_name, own_dir) == 0)) continue;
    char sub[kShardPathMax + 2];
    const int n = std::snprintf(sub, sizeof sub, "%s/%s", cache_dir, e->d_name);
    if (n < 0 || size_t(n) > kShardPathMax) continue;
    struct stat st {};
    // stat follows links here, so a linked folder counts, unlike a linked shard file.
    if (stat(sub, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (scan_shard_dir(sub, [](const ShardDirEntry&, void*) { return 1; }, nullptr) > 0) {
      if (out && size) std::snprintf(out, size, "%s", e->d_name);
      found = 1;
      break;
    }
  }
  closedir(d);
  return found;
}

void* shard_dlopen(const char* path, char* error, size_t error_size) {
  // Clears any older error so that the text read after a failure belongs to this dlopen.
  dlerror();
  // RTLD_NOW makes an unresolved symbol fail here instead of at a later call into the shard.
  // RTLD_LOCAL keeps its symbols from satisfying references in libraries loaded afterwards, which
  // matters as shards name functions by guest address.
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    set_error(error, error_size, e ? e : "unknown dlopen error");
  }
  return h;
}

void* shard_dlsym(void* handle, const char* name) { return handle ? dlsym(handle, name) : nullptr; }

// The address is printed as eight upper-case digits, so 0x8001abcd looks up "func_8001ABCD": 13
// characters and a terminator, within the 20 bytes. Null means no handle or no such symbol.
void* shard_func_symbol(void* handle, uint32_t guest_address) {
  char name[20];
  std::snprintf(name, sizeof name, "func_%08X", guest_address);
  return shard_dlsym(handle, name);
}

void shard_dlclose(void* handle) {
  if (handle) dlclose(handle);
}

void shard_set_trusted_root(const char* root) {
  // Cleared first, so a root that cannot be resolved leaves no root set rather than the previous
  // one.
  g_trusted_root.clear();
  char buf[PATH_MAX];
  if (root && root[0] && realpath(root, buf)) g_trusted_root = buf;
}

// --- ELF dynamic symbols ------------------------------------------------------------------

namespace {

template <typename T>
bool read_at(const uint8_t* data, size_t size, uint64_t off, T* out) {
  // Subtracting after the first test avoids the overflow that off + sizeof(T) could have with a
  // huge offset taken from the file. The copy also spares T any alignment demand on the data.
  if (off > size || sizeof(T) > size - off) return false;
  std::memcpy(out, data + off, sizeof(T));
  return true;
}

}  // namespace

// Walks the section headers to the first dynamic symbol table and takes the names from the string
// table its sh_link points to. Names are appended to the vector, and some may already be there
// when a later check returns false. A table with no matching symbols still gives true.
bool elf_dynamic_exports(const uint8_t* data, size_t size, std::vector<std::string>* names) {
  Elf64_Ehdr eh;
  if (!read_at(data, size, 0, &eh)) return false;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_type != ET_DYN || eh.e_machine != EM_X86_64)
    return false;
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shnum > 4096) return false;
  // The product is widened to 64 bits and compared with what remains after e_shoff, so the whole
  // header table is known to lie inside the data.
  if (eh.e_shoff > size || uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr) > size - eh.e_shoff) return false;
  for (uint32_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    if (!read_at(data, size, eh.e_shoff + uint64_t(i) * sizeof(Elf64_Shdr), &sh)) return false;
    if (sh.sh_type != SHT_DYNSYM) continue;
    if (sh.sh_entsize != sizeof(Elf64_Sym) || sh.sh_link >= eh.e_shnum) return false;
    if (sh.sh_offset > size || sh.sh_size > size - sh.sh_offset) return false;
    Elf64_Shdr str;
    if (!read_at(data, size, eh.e_shoff + uint64_t(sh.sh_link) * sizeof(Elf64_Shdr), &str)) return false;
    if (str.sh_type != SHT_STRTAB || str.sh_offset > size || str.sh_size > size - str.sh_offset) return false;
    const char* strings = reinterpret_cast<const char*>(data + str.sh_offset);
    const uint64_t count = sh.sh_size / sizeof(Elf64_Sym);
    // Entry 0 of an ELF symbol table is the reserved null symbol.
    for (uint64_t k = 1; k < count; ++k) {
      Elf64_Sym sym;
      if (!read_at(data, size, sh.sh_offset + k * sizeof(Elf64_Sym), &sym)) return false;
      // An undefined symbol is one the library imports, so it must not count as an export.
      if (sym.st_shndx == SHN_UNDEF || sym.st_name >= str.sh_size) continue;
      const int bind = ELF64_ST_BIND(sym.st_info);
      // Local symbols are left out because dlsym would not find them.
      if (bind != STB_GLOBAL && bind != STB_WEAK) continue;
      const char* s = strings + sym.st_name;
      const size_t max = size_t(str.sh_size - sym.st_name);
      const size_t len = strnlen(s, max);
      if (len == max) continue;  // not terminated inside the table
      if (names) names->emplace_back(s, len);
    }
    return true;
  }
  return false;
}

// --- checked open -------------------------------------------------------------------------

int shard_open_checked(const char* path, const std::vector<std::string>& exports, ShardFileId* id, char* error,
                       size_t error_size) {
  char reason[300];
  const char* slash = std::strrchr(path, '/');
  if (!parse_shard_file_name(slash ? slash + 1 : path, nullptr, nullptr)) {
    set_error(error, error_size, "not a shard file name");
    return -1;
  }
  // O_NOFOLLOW covers just the last path component; the folders are examined below. O_NONBLOCK
  // keeps the open from waiting on a FIFO, which the regular-file test then refuses.
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    std::snprintf(reason, sizeof reason, "cannot open without following links (%s)", std::strerror(errno));
    set_error(error, error_size, reason);
    return -1;
  }
  struct stat st {};
  const char* fault = nullptr;
  // These tests use the open descriptor, so they describe the very file whose bytes are read
  // below, whatever happens to the path meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) fault = "not a regular file";
  else if (st.st_uid != geteuid()) fault = "owned by another user";
  else if (st.st_mode & (S_IWGRP | S_IWOTH)) fault = "writable by group or others";
  // The folders from the file's own up to the cache root must be trusted too.
  if (!fault) {
    std::string dir = path;
    const size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    char canon[PATH_MAX];
    if (!realpath(dir.c_str(), canon)) {
      fault = "its folder cannot be resolved";
    } else {
      struct stat ds {};
      // Uses the folder as it was given, because the resolved form in canon could no longer show
      // that it is a link.
      if (lstat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) fault = "its folder is a link or missing";
      std::string walk = canon;
      // The added slash stops a sibling from matching by prefix: with root "/a/cache",
      // "/a/cache/x" is below it but "/a/cache2" is not.
      const bool under_root =
          !g_trusted_root.empty() && (walk == g_trusted_root || walk.rfind(g_trusted_root + "/", 0) == 0);
      while (!fault) {
        struct stat ws {};
        if (stat(walk.c_str(), &ws) != 0 || !owned_and_private(ws)) fault = "a folder above it is not private";
        // Outside the root this ends after one pass, so the file's own folder alone is tested.
        // Below it the walk climbs one level a pass and ends once the root itself has been tested.
        if (!under_root || walk == g_trusted_root || walk == "/") break;
        walk = walk.substr(0, walk.rfind('/'));
        if (walk.empty()) walk = "/";
      }
    }
  }
  std::vector<uint8_t> bytes;
  if (!fault) {
    constexpr int64_t kMaxShard = int64_t(512) << 20;
    if (st.st_size <= 0 || st.st_size > kMaxShard) fault = "empty or too large";
    else {
      bytes.resize(size_t(st.st_size));
      size_t done = 0;
      // pread may return fewer bytes than asked, so it is repeated from the offset reached. An
      // early end, as when the file shrinks, leaves done short and becomes a fault.
      while (done < bytes.size()) {
        const ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
        if (n <= 0) break;
        done += size_t(n);
      }
      if (done != bytes.size()) fault = "cannot be read";
    }
  }
  std::vector<std::string> names;
  if (!fault && !elf_dynamic_exports(bytes.data(), bytes.size(), &names)) fault = "not an x86-64 ELF shared object";
  if (!fault) {
    std::set<std::string> have(names.begin(), names.end());
    for (const std::string& want : exports) {
      // Handled apart from fault, which points at fixed texts, because this message carries the
      // missing name.
      if (!have.count(want)) {
        std::snprintf(reason, sizeof reason, "does not export %s", want.c_str());
        set_error(error, error_size, reason);
        ::close(fd);
        return -1;
      }
    }
  }
  if (fault) {
    set_error(error, error_size, fault);
    ::close(fd);
    return -1;
  }
  // On success the descriptor stays open and passes to the caller, who hands it to
  // shard_dlopen_checked.
  if (id) *id = ShardFileId{uint64_t(st.st_ino), int64_t(st.st_size), int64_t(st.st_mtime)};
  return fd;
}

void* shard_dlopen_checked(int fd, const char* path, char* error, size_t error_size) {
  // The dynamic loader is handed the path, not the descriptor: it tells libraries apart by their
  // names, and descriptor numbers are reused. The folders up to the cache root were found private,
  // so only this user could swap the file in between; the identity is checked again after.
  struct stat before {};
  // Taken before the load, since the descriptor is closed by the time the path is looked at again.
  const bool have = fstat(fd, &before) == 0;
  void* h = have ? shard_dlopen(path, error, error_size) : nullptr;
  ::close(fd);
  if (!h) return nullptr;
  struct stat after {};
  // The device is compared too, as inode numbers are unique only within one file system.
  if (stat(path, &after) != 0 || after.st_ino != before.st_ino || after.st_dev != before.st_dev) {
    shard_dlclose(h);
    set_error(error, error_size, "the file changed while it was opened");
    return nullptr;
  }
  return h;
}
