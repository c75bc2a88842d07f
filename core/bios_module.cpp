// Compiled BIOS modules: loading, the cache layout, the toolchain search and the one-time build.
#include "core/bios_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clock/sched.h"
#include "config/env_table.h"
#include "core/bios_backend.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/dispatch_diag.h"
#include "core/dispatch_fallback.h"
#include "core/fatal.h"
#include "core/function_entry.h"
#include "core/hash.h"
#include "core/mod_slots.h"
#include "core/overlay_slots.h"

// Turns a user's BIOS dump into a registered native back end. bios_module_build identifies the
// dump by CRC-32 and size, returns a back end already registered for it, else tries the cached
// module, and only then, if allowed, finds the toolchain, runs the build script as a child process
// and loads the result. Cached and new modules both go through bios_module_load, which checks the
// file and its tags, hands the host tables to init and registers the back end. Failures come back
// as null with a text in the caller's err buffer; build output reaches the user through one shared
// progress callback.
extern char** environ;
extern uint32_t g_guest_frame;  // core/function_entry.cpp

namespace {

constexpr size_t kPathMax = 1400;  // a module path has at most 1,399 characters

// Null means nobody listens and reports are dropped; otherwise it gets s_progress_user as its
// first argument.
BiosModuleProgressFn s_progress;
void* s_progress_user;
char s_last_log[512];

// Official images known to the module build, by CRC-32 of the 524,288-byte dump.
struct BiosProfile {
  uint32_t crc;
  // Part of the module's file name and passed to the script as --stem, so a changed stem no longer
  // finds modules cached under the old one.
  const char* stem;
  const char* name;
};
// An image missing from this table cannot be built: bios_module_build stops when it gets no stem
// for it.
const BiosProfile kProfiles[] = {
    {0x37157331, "SCPH1001", "SCPH-1001"},
    {0xFF3EEB8C, "SCPH5500", "SCPH-5500"},
    {0x8D8CB7E4, "SCPH5501", "SCPH-5501"},
    {0xD786F0B9, "SCPH5552", "SCPH-5552"},
};

const BiosProfile* profile_of(uint32_t crc, uint32_t size) {
  if (size != kBiosImageSize) return nullptr;
  for (const BiosProfile& p : kProfiles)
    if (p.crc == crc) return &p;
  return nullptr;
}

// Does nothing for a null or zero-sized buffer, so callers may pass no err at all; a longer text
// is cut but still terminated.
void set_err(char* err, size_t n, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void set_err(char* err, size_t n, const char* fmt, ...) {
  if (!err || n == 0) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(err, n, fmt, ap);
  va_end(ap);
}

// stat follows symbolic links, so a link to a regular file counts here, which suits compilers that
// are installed as links. bios_module_load uses lstat instead and refuses a link.
bool regular_file(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// A negative fraction means the step has no known position; build_line sends -1.0 for lines it
// does not recognise.
void progress(const char* text, double fraction) {
  if (s_progress) s_progress(s_progress_user, text, fraction);
}

// Accepts 1 to 8,388,608 bytes. The extra fgetc tells a file of exactly that size from a longer
// one, which fails instead of being cut, since the CRC of a cut image would identify nothing.
int read_image(const char* path, std::vector<uint8_t>* out) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return 0;
  out->resize(8u << 20);
  const size_t got = std::fread(out->data(), 1, out->size(), f);
  const bool more = std::fgetc(f) != EOF;
  std::fclose(f);
  if (got == 0 || more) return 0;
  out->resize(got);
  return 1;
}

bool find_compiler_on_path() {
  const char* path = env_raw(EnvVar::PATH);
  if (!path) return false;
  static const char* const kNames[] = {"gcc", "cc", "clang"};
  const char* p = path;
  while (*p) {
    const char* e = std::strchr(p, ':');
    const size_t len = e ? (size_t)(e - p) : std::strlen(p);
    // Empty entries are skipped. The length limit keeps the candidate whole: 1,023 characters, a
    // slash, "clang" and the terminator take 1,030 of the 1,100 bytes.
    if (len > 0 && len < 1024) {
      for (const char* name : kNames) {
        char cand[1100];
        std::snprintf(cand, sizeof cand, "%.*s/%s", (int)len, p, name);
        // access alone also succeeds for a directory with search permission, so the file type is
        // tested too.
        if (::access(cand, X_OK) == 0 && regular_file(cand)) return true;
      }
    }
    if (!e) break;
    p = e + 1;
  }
  return false;
}

// Text form of the argument list: every part in double quotes, separated by blanks.
bool command_text(const std::vector<const char*>& argv, char* out, size_t cap) {
  // The text is for the log only: run_build passes the argument vector itself, with no shell
  // between, so quotes inside an argument are not escaped here.
  size_t len = 0;
  for (size_t i = 0; i < argv.size(); ++i) {
    const int w = std::snprintf(out + len, cap - len, "%s\"%s\"", i ? " " : "", argv[i]);
    if (w < 0 || (size_t)w >= cap - len) return false;
    len += (size_t)w;
  }
  return true;
}

// One output line of the build script: copied to standard output, then reported as progress.
void build_line(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  const char* s = line;
  while (*s == ' ' || *s == '\t') ++s;
  // Such lines still reach standard output above; they only stay out of the progress report.
  if (!*s || std::strstr(s, "opcode 0x2F")) return;
  char text[200];
  std::snprintf(text, sizeof text, "%s", s);
  size_t n = std::strlen(text);
  while (n && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = 0;
  // The prefixes below are tested on the uncut line. "compile: x" reports a fixed sentence at 0.3,
  // while an unknown line is shown as it stands, up to 199 characters.
  auto starts = [&](const char* p) { return std::strncmp(s, p, std::strlen(p)) == 0; };
  if (starts("dump:")) progress(text, 0.05);
  else if (starts("emit:")) progress("Recompiling your BIOS image\xE2\x80\xA6", 0.15);
  else if (starts("compile:"))
    progress("Compiling the BIOS backend (this is the long step)\xE2\x80\xA6", 0.3);
  else if (starts("self-check:")) progress("Checking the built backend\xE2\x80\xA6", 0.9);
  else if (starts("PSX_BIOS_MODULE_PUBLISHED")) progress("BIOS backend ready.", 1.0);
  else progress(text, -1.0);
}

// Runs the build script with its output read line by line; the exit code, or -1.
int run_build(const std::vector<const char*>& argv) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 puts on descriptor 1
  // does not inherit the flag, so the child's standard output stays open; its standard error is
  // not redirected.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawn does not search PATH, so argv[0] must be the interpreter's path, as
  // bios_module_toolchain_find supplies it.
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, args.data(), environ);
  // The parent's write end has to be closed before the read loop: while it is open, read would
  // wait forever instead of reporting the end of output.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return -1;
  }
  char chunk[1024];
  // Kept across reads, because a line may be split between two 1,024-byte chunks.
  std::vector<char> line;
  for (;;) {
    const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (chunk[i] == '\n') {
        line.push_back(0);
        build_line(line.data());
        line.clear();
      } else {
        line.push_back(chunk[i]);
      }
    }
  }
  // The last line may lack a newline and is reported all the same.
  if (!line.empty()) {
    line.push_back(0);
    build_line(line.data());
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit code and counts as -1, which the caller treats like any
  // other nonzero result.
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// out (kPathMax bytes) = a + b; false when it does not fit.
bool path_join(char* out, const char* a, const char* b) {
  const size_t la = std::strlen(a), lb = std::strlen(b);
  // Leaves room for the terminator: 1,399 characters fit, 1,400 do not. The second copy takes the
  // terminator along.
  if (la + lb >= kPathMax) return false;
  std::memcpy(out, a, la);
  std::memcpy(out + la, b, lb + 1);
  return true;
}

// Cuts the path at each separator in turn and creates that prefix: "/a/b/c.so" makes "/a" and
// "/a/b" but not the last part. Starting at index 1 keeps a leading slash from giving an empty
// name, and a directory that already exists is no failure.
bool make_parent_dirs(const char* path) {
  char buf[kPathMax];
  std::snprintf(buf, sizeof buf, "%s", path);
  for (size_t i = 1; buf[i]; ++i) {
    if (buf[i] != '/' && buf[i] != '\\') continue;
    const char c = buf[i];
    buf[i] = 0;
    if (::mkdir(buf, 0755) != 0 && errno != EEXIST) return false;
    buf[i] = c;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
void bios_module_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(s_last_log, sizeof s_last_log, fmt, ap);
  va_end(ap);
  std::printf("psx_bios_module: %s\n", s_last_log);
  std::fflush(stdout);
}

// The callback runs inside bios_module_build, on the thread that called it, so a slow one holds up
// the reading of build output.
void bios_module_set_progress(BiosModuleProgressFn fn, void* user) {
  s_progress = fn;
  s_progress_user = user;
}

const char* bios_profile_name(uint32_t crc, uint32_t size) {
  const BiosProfile* p = profile_of(crc, size);
  return p ? p->name : nullptr;
}
const char* bios_profile_stem(uint32_t crc, uint32_t size) {
  const BiosProfile* p = profile_of(crc, size);
  return p ? p->stem : nullptr;
}

// For root "/data" and the first profile the result is
// "/data/cache/bios/linux-x64/bm2_115b1739_f0/SCPH1001_37157331.so". The ABI, generator hash and
// flavor are part of the directory, so a host with other values looks elsewhere and does not pick
// up modules built for this one. On failure out is left untouched.
bool bios_module_cache_path(char* out, size_t size, const char* root, const char* stem,
                            uint32_t crc) {
  if (!out || !root || !stem) return false;
  char buf[kPathMax + 64];
  const int n = std::snprintf(buf, sizeof buf, "%s/cache/bios/%s/bm%d_%08x_f%d/%s_%08X.so", root,
                              kBiosModuleArch, (int)kBiosModuleAbi, kBiosModuleCodegenHash,
                              kBiosModuleFlavor, stem, crc);
  if (n < 0 || (size_t)n >= kPathMax || (size_t)n >= size) return false;
  std::memcpy(out, buf, (size_t)n + 1);
  return true;
}

void bios_module_fill_host_table(BiosModuleHostTable* t) {
  // reserved and the two bios_dispatch_trace entries are not assigned below and stay zero.
  std::memset(t, 0, sizeof *t);
  t->size = sizeof *t;
  t->guest_overflow_fatal = guest_overflow_fatal;
  t->guest_break_fatal = guest_break_fatal;
  t->guest_address_error_fatal = guest_address_error_fatal;
  t->sched_return_from_handler = sched_return_from_handler;
  t->dispatch_target = dispatch_target;
  t->must_interpret = must_interpret;
  t->game_text_page_valid = game_text_page_valid;
  t->kernel_bless_check = kernel_bless_check;
  t->game_text_contains = game_text_contains;
  t->guest_game_entered = game_entry_check;
  t->function_entry_hook = function_entry_hook;
  t->segment_miss_record = segment_miss_record;
  // The entries from here to mod_entry_hooks_enabled are addresses of live host variables, not
  // copies, so host and module see each other's changes at once.
  t->dispatch_hook_slot = &guest_dispatch_hook;
  t->dispatch_depth = &guest_dispatch_depth;
  t->bios_table_hits = &bios_table_hits;
  t->current_function_pc = &current_function_pc;
  t->mismatch_abandoned = &dispatch_mismatch_abandoned;
  t->ram_mask = &g_mem.ram_mask;
  t->guest_frame = &g_guest_frame;
  t->mod_entry_hooks_enabled = &entry_hook_count;
  t->run_mod_entry_hooks = run_mod_entry_hooks;
}

const BiosBackend* bios_module_load(const char* path, char* err, size_t n) {
  struct stat st;
  if (!path || ::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    set_err(err, n, "module file missing");
    return nullptr;
  }
  // Native code from a writable cache: only the user's own file, not writable by others.
  if (st.st_uid != ::geteuid() || (st.st_mode & S_IWOTH)) {
    set_err(err, n, "module file %s is not owned by the user or is writable by others", path);
    return nullptr;
  }
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of guest code; RTLD_LOCAL
  // keeps the export names, which are the same in each module, out of the global scope.
  void* lib = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = ::dlerror();
    set_err(err, n, "%s", e ? e : "unknown dlopen error");
    return nullptr;
  }
  typedef uint32_t (*U32Fn)();
  typedef int (*InitFn)(const void*, const BiosModuleHostTable*);
  typedef const BiosBackend* (*BackendFn)();
  U32Fn abi = (U32Fn)::dlsym(lib, "psx_bios_module_abi");
  U32Fn hash = (U32Fn)::dlsym(lib, "psx_bios_module_codegen_hash");
  InitFn init = (InitFn)::dlsym(lib, "psx_bios_module_init");
  BackendFn backend = (BackendFn)::dlsym(lib, "psx_bios_module_backend");
  const BiosBackend* b = nullptr;
  // The order matters: both tags are compared before init receives the tables, because a module
  // built for another ABI would read the table fields at the wrong places.
  if (!abi || !hash || !init || !backend) {
    set_err(err, n, "not a BIOS module (exports missing)");
  } else if (abi() != kBiosModuleAbi) {
    set_err(err, n, "ABI tag %08x != host %08x", abi(), kBiosModuleAbi);
  } else if (hash() != kBiosModuleCodegenHash) {
    set_err(err, n, "codegen hash %08x != host %08x", hash(), kBiosModuleCodegenHash);
  } else {
    // The module reaches host services through the same table as the overlay shards.
    static BiosModuleHostTable table;
    // The table is static so that its address stays valid if the module keeps the pointer after
    // init returns.
    bios_module_fill_host_table(&table);
    const HostCallbackTable* host = fill_host_callback_table();
    if (!host) {
      set_err(err, n, "no host callback table (native code is not set up)");
    } else if (!init(host, &table)) {
      set_err(err, n, "module init refused the callback tables");
    } else {
      b = backend();
      // Later code reads descriptor without a null test, such as the registry scan in
      // bios_module_build, so an incomplete back end must not be registered.
      if (!b || !b->descriptor || !b->dispatch || !b->dispatch_call) {
        set_err(err, n, "module descriptor incomplete");
        b = nullptr;
      } else if (!bios_backend_register(b)) {
        set_err(err, n, "backend registry full");
        b = nullptr;
      }
    }
  }
  if (!b) {
    ::dlclose(lib);
    return nullptr;
  }
  // The library handle is left open on success: the registered back end was supplied by the
  // library and its functions lie there.
  bios_module_log("loaded %s (%s, CRC %08X)", path, b->descriptor->image_id ? b->descriptor->image_id : "?",
                  b->descriptor->crc32);
  return b;
}

// Tests only that a module file exists at the expected path. It opens nothing, so 1 does not
// promise that bios_module_load will accept the file.
int bios_module_cached(const char* bios_path, const char* root) {
  std::vector<uint8_t> img;
  if (!bios_path || !root || !read_image(bios_path, &img)) return 0;
  const uint32_t crc = crc32_buffer(img.data(), img.size());
  const char* stem = bios_profile_stem(crc, (uint32_t)img.size());
  char path[kPathMax];
  if (!stem || !bios_module_cache_path(path, sizeof path, root, stem, crc)) return 0;
  return regular_file(path) ? 1 : 0;
}

int bios_module_toolchain_find(const char* root, BiosModuleToolchain* tc) {
  if (!root || !tc) return 0;
  std::memset(tc, 0, sizeof *tc);
  if (!path_join(tc->dir, root, "/overlay_toolchain") ||
      !path_join(tc->python, tc->dir, "/python/bin/python3") ||
      !path_join(tc->script, tc->dir, "/bios_module_build.py") ||
      !path_join(tc->translator, tc->dir, "/corvael-bios") ||
      !path_join(tc->tcc, tc->dir, "/tcc/tcc"))
    return 0;
  // These three are required; tcc is optional. On a 0 result tc may already be partly filled.
  if (!regular_file(tc->python) || !regular_file(tc->script) || !regular_file(tc->translator))
    return 0;
  tc->has_tcc = regular_file(tc->tcc) ? 1 : 0;
  char cfile[kPathMax + 16];
  std::snprintf(cfile, sizeof cfile, "%s/compiler.txt", tc->dir);
  if (std::FILE* f = std::fopen(cfile, "r")) {
    char line[kPathMax];
    if (std::fgets(line, sizeof line, f)) {
      size_t len = std::strlen(line);
      while (len && (line[len - 1] == '\n' || line[len - 1] == '\r' || line[len - 1] == ' ' ||
                     line[len - 1] == '\t'))
        line[--len] = 0;
      // Only the first line counts, without trailing blanks and line ends: "/opt/cc/gcc \r\n"
      // gives "/opt/cc/gcc". A path that names no regular file is ignored and the PATH search
      // decides.
      if (len && regular_file(line)) std::snprintf(tc->compiler, sizeof tc->compiler, "%s", line);
    }
    std::fclose(f);
  }
  // has_gcc with an empty compiler field means a compiler was found on PATH; bios_module_build
  // then passes no --gcc path.
  tc->has_gcc = (tc->compiler[0] || find_compiler_on_path()) ? 1 : 0;
  return tc->has_gcc || tc->has_tcc;
}

int bios_module_toolchain_ready(const char* root) {
  BiosModuleToolchain tc;
  return bios_backend_first_bundled() && bios_module_toolchain_find(root, &tc);
}

const BiosBackend* bios_module_build(const char* bios_path, const char* root, int allow,
                                     char* err, size_t n) {
  if (!bios_backend_first_bundled()) {
    set_err(err, n, "no bundled backend (setup host)");
    return nullptr;
  }
  std::vector<uint8_t> img;
  if (!bios_path || !read_image(bios_path, &img)) {
    set_err(err, n, "cannot read the BIOS file");
    return nullptr;
  }
  const uint32_t size = (uint32_t)img.size();
  const uint32_t crc = crc32_buffer(img.data(), img.size());
  const char* stem = bios_profile_stem(crc, size);
  if (!stem) {
    set_err(err, n, "no shipped profile matches this image (size/CRC)");
    return nullptr;
  }
  // A registered back end for this very image.
  for (uint32_t i = 0; i < bios_backend_count(); ++i) {
    const BiosBackend* b = bios_backend_at(i);
    if (b && b->descriptor->crc32 == crc && b->descriptor->size == kBiosImageSize) return b;
  }
  char path[kPathMax];
  if (!root || !bios_module_cache_path(path, sizeof path, root, stem, crc)) {
    set_err(err, n, "cache path too long");
    return nullptr;
  }
  if (regular_file(path)) {
    char why[512];
    if (const BiosBackend* b = bios_module_load(path, why, sizeof why)) return b;
    // The rejected file is removed before allow is looked at, so a call that may not build still
    // deletes it and then answers "not built yet".
    bios_module_log("cached module %s rejected: %s (rebuilding)", path, why);
    ::unlink(path);
  }
  if (!allow) {
    set_err(err, n, "not built yet");
    return nullptr;
  }
  BiosModuleToolchain tc;
  if (!bios_module_toolchain_find(root, &tc)) {
    set_err(err, n, "no overlay toolchain beside the executable (or no compiler)");
    return nullptr;
  }
  make_parent_dirs(path);
  const char* compiler = tc.has_gcc ? "gcc" : "tcc";
  // Holds pointers only, into tc, path and the caller's strings, all of which outlive run_build
  // because it waits for the child.
  std::vector<const char*> argv = {tc.python, tc.script, "--dump", bios_path, "--toolchain", tc.dir,
                                   "--stem", stem, "--out", path, "--flavor", "0", "--arch-abi",
                                   kBiosModuleArch, "--compiler", compiler};
  if (!tc.has_gcc) {
    argv.push_back("--tcc");
    argv.push_back(tc.tcc);
  } else if (tc.compiler[0]) {
    argv.push_back("--gcc");
    argv.push_back(tc.compiler);
  }
  static char text[6144];
  if (!command_text(argv, text, sizeof text)) {
    set_err(err, n, "build command too long");
    return nullptr;
  }
  bios_module_log("building %s backend from %s with %s (one-time; this can take a while)", stem,
                  bios_path, compiler);
  progress("Starting the BIOS build\xE2\x80\xA6", 0.02);
  std::printf("psx_bios_module: %s\n", text);
  std::fflush(stdout);
  const int code = run_build(argv);
  if (code != 0) {
    set_err(err, n, "bios_module_build.py exited %d (see log above)", code);
    return nullptr;
  }
  // Exit code 0 is not enough; the module must also exist at the path given with --out.
  if (!regular_file(path)) {
    set_err(err, n, "builder reported success but wrote no module");
    return nullptr;
  }
  char why[512];
  // A new module passes the same checks as a cached one. If it fails, the file stays, and the next
  // call rejects it, deletes it and builds again.
  if (const BiosBackend* b = bios_module_load(path, why, sizeof why)) return b;
  set_err(err, n, "freshly built module rejected: %s", why);
  return nullptr;
}
