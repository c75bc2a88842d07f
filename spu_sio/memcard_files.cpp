// Memory-card images and their files: blank cards, loading (with an optional trailer that belongs
// to the mod callbacks), atomic saves, relocation and probing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/atomic_file.h"
#include "spu_sio/memcard.h"

MemoryCardSlot g_card_slots[2];
void (*card_save_before_publish)(const char* temp_path) = nullptr;

namespace {

constexpr int kTempNameTries = 32;
constexpr size_t kTempNameMax = 575;

CardTrailerLoadFn s_load_cb = nullptr;
CardTrailerSaveFn s_save_cb = nullptr;
unsigned s_temp_counter = 1;  // grows with every temporary name tried, for the process life

bool bad_slot(int slot) { return slot != 0 && slot != 1; }

void drop_trailer(MemoryCardSlot& s) {
  std::free(s.trailer);
  s.trailer = nullptr;
  s.trailer_length = 0;
}

void set_path(MemoryCardSlot& s, const char* path) {
  std::snprintf(s.path, sizeof s.path, "%s", path ? path : "");
}

void ask_load_callback(int slot, const uint8_t* trailer, int32_t length) {
  MemoryCardSlot& s = g_card_slots[slot];
  if (s_load_cb) s.decode_failed = s_load_cb(slot, s.image, trailer, length) < 0 ? 1 : 0;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= (size_t)w;
  }
  return true;
}

// Loads one configured card: an existing file is read, a missing one is created blank. Any other
// failure to open the file (permissions, too many open files, I/O errors) leaves the file alone
// and the card unplugged, so a transient error never replaces a player's saves with a blank card.
void load_one(int slot, const char* path) {
  MemoryCardSlot& s = g_card_slots[slot];
  FILE* f = std::fopen(path, "rb");
  if (f) {
    const bool ok = card_read_file(slot, f) == 0;
    std::fclose(f);
    if (ok) {
      set_path(s, path);
      s.present = 1;
    } else {
      std::fprintf(stderr,
                   "[MemCard] %s is shorter than %u bytes; card %d stays unplugged and the file "
                   "is left as it is\n",
                   path, kCardSize, slot + 1);
    }
    return;
  }
  const int err = errno;
  if (err != ENOENT) {
    std::fprintf(stderr,
                 "[MemCard] cannot open %s: %s; card %d stays unplugged and the file is left as "
                 "it is\n",
                 path, std::strerror(err), slot + 1);
    return;
  }
  card_format_blank(s.image);
  if (card_save_atomic(path, s.image, nullptr, 0) != 0) {
    std::fprintf(stderr, "[MemCard] cannot create the blank card %s; card %d stays unplugged\n",
                 path, slot + 1);
    std::memset(s.image, 0, sizeof s.image);
    return;
  }
  set_path(s, path);
  s.present = 1;
  ask_load_callback(slot, nullptr, 0);
}

}  // namespace

void card_format_blank(uint8_t* image) {
  std::memset(image, 0, kCardSize);
  auto frame = [&](uint32_t n) { return image + n * kCardFrameSize; };
  frame(0)[0] = 'M';
  frame(0)[1] = 'C';
  for (uint32_t n = 1; n <= 15; n++) {
    frame(n)[0] = 0xA0;
    frame(n)[8] = frame(n)[9] = 0xFF;
  }
  for (uint32_t n = 16; n <= 35; n++) {
    std::memset(frame(n), 0xFF, 4);
    frame(n)[8] = frame(n)[9] = 0xFF;
  }
  for (uint32_t n = 0; n <= 35; n++) {
    uint8_t x = 0;
    for (uint32_t i = 0; i < 127; i++) x ^= frame(n)[i];
    frame(n)[127] = x;
  }
  std::memcpy(frame(63), frame(0), kCardFrameSize);
  std::memset(frame(64), 0xFF, (kCardFrames - 64) * kCardFrameSize);
}

void card_load_files(const char* directory, const MemoryCardPaths* paths) {
  for (MemoryCardSlot& s : g_card_slots) {
    drop_trailer(s);
    std::memset(&s, 0, sizeof s);
  }
  const bool have_dir = directory && directory[0];
  if (have_dir) card_make_dirs(directory);
  for (int slot = 0; slot < 2; slot++) {
    char buf[kCardPathMax];
    const char* path = nullptr;
    const char* given = nullptr;
    int enabled = 1;
    if (paths) {
      given = slot == 0 ? paths->card1_path : paths->card2_path;
      enabled = slot == 0 ? paths->card1_enabled : paths->card2_enabled;
    }
    if (!enabled) continue;
    if (given && given[0]) {
      path = given;
    } else if (have_dir) {
      std::snprintf(buf, sizeof buf, "%s/card%d.mcd", directory, slot + 1);
      path = buf;
    }
    if (!path) continue;
    // Temporaries of this card that a killed process never published.
    const char* slash = std::strrchr(path, '/');
    remove_dead_temporaries(slash ? std::string(path, size_t(slash - path)) : std::string("."),
                            slash ? slash + 1 : path);
    load_one(slot, path);
  }
}

int card_read_file(int slot, FILE* file) {
  if (bad_slot(slot) || !file) return -1;
  MemoryCardSlot& s = g_card_slots[slot];
  drop_trailer(s);
  s.read_error = 0;
  s.decode_failed = 0;
  if (std::fread(s.image, 1, kCardSize, file) != kCardSize) return -1;
  uint8_t* tail = static_cast<uint8_t*>(std::malloc(kCardTrailerMax + 1));
  if (!tail) {
    s.read_error = 1;
  } else {
    const size_t n = std::fread(tail, 1, kCardTrailerMax + 1, file);
    if (std::ferror(file) || n > kCardTrailerMax) {
      std::free(tail);
      s.read_error = 1;
    } else if (n == 0) {
      std::free(tail);
    } else {
      s.trailer = tail;
      s.trailer_length = (int32_t)n;
    }
  }
  ask_load_callback(slot, s.trailer, s.trailer_length);
  return 0;
}

int card_save_atomic(const char* path, const uint8_t* image, const uint8_t* trailer,
                     int32_t trailer_length) {
  if (!path || !path[0] || !image) return -1;
  std::string name;
  const char* tmp = "";
  int fd = -1;
  for (int attempt = 0; attempt < kTempNameTries && fd < 0; attempt++) {
    name = temporary_name(path, (long)getpid(), s_temp_counter++);
    if (name.size() > kTempNameMax) continue;
    tmp = name.c_str();
    fd = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    std::fprintf(stderr, "[MemCard] cannot save %s: no temporary file could be created\n", path);
    return -1;
  }
  bool ok = write_all(fd, image, kCardSize);
  if (ok && trailer_length > 0 && trailer) ok = write_all(fd, trailer, (size_t)trailer_length);
  if (ok) ok = ::fsync(fd) == 0;
  if (!ok) {
    std::fprintf(stderr, "[MemCard] cannot save %s: writing %s failed: %s\n", path, tmp,
                 std::strerror(errno));
    ::close(fd);
    ::unlink(tmp);
    return -1;
  }
  if (::close(fd) != 0) {
    std::fprintf(stderr, "[MemCard] cannot save %s: closing %s failed: %s\n", path, tmp,
                 std::strerror(errno));
    ::unlink(tmp);
    return -1;
  }
  if (card_save_before_publish) card_save_before_publish(tmp);
  if (::rename(tmp, path) != 0) {
    std::fprintf(stderr, "[MemCard] cannot save %s: %s\n", path, std::strerror(errno));
    ::unlink(tmp);
    return -1;
  }
  return 0;
}

int card_save_slot(int slot) {
  if (bad_slot(slot)) return -1;
  MemoryCardSlot& s = g_card_slots[slot];
  if (s.read_error || s.decode_failed) {
    s.last_save_result = -2;
    return -2;
  }
  int r;
  if (!s_save_cb) {
    r = card_save_atomic(s.path, s.image, s.trailer, s.trailer_length);
  } else {
    uint8_t* buf = static_cast<uint8_t*>(std::malloc(kCardTrailerMax));
    if (!buf) {
      s.last_save_result = -1;
      return -1;
    }
    const int32_t n = s_save_cb(slot, s.image, buf, kCardTrailerMax);
    if ((uint32_t)n > kCardTrailerMax) {
      std::free(buf);
      s.last_save_result = -2;
      return -2;
    }
    r = card_save_atomic(s.path, s.image, buf, n);
    if (r == 0) {
      drop_trailer(s);
      s.trailer = buf;
      s.trailer_length = n;
    } else {
      std::free(buf);
    }
  }
  s.last_save_result = r;
  if (r == 0) s.dirty = 0;
  return r;
}

void card_flush(int slot) {
  if (bad_slot(slot)) return;
  MemoryCardSlot& s = g_card_slots[slot];
  if (s.dirty && s.path[0]) card_save_slot(slot);
}

void card_flush_all() {
  card_flush(0);
  card_flush(1);
}

int card_read_frame(int slot, uint32_t frame, uint8_t* out) {
  if (bad_slot(slot) || !g_card_slots[slot].present || frame >= kCardFrames || !out) return -1;
  std::memcpy(out, g_card_slots[slot].image + frame * kCardFrameSize, kCardFrameSize);
  return 0;
}

int card_write_frame(int slot, uint32_t frame, const uint8_t* in) {
  if (bad_slot(slot) || !g_card_slots[slot].present || frame >= kCardFrames || !in) return -1;
  std::memcpy(g_card_slots[slot].image + frame * kCardFrameSize, in, kCardFrameSize);
  g_card_slots[slot].dirty = 1;
  return 0;
}

int card_last_save_result(int slot) {
  return bad_slot(slot) ? -1 : g_card_slots[slot].last_save_result;
}

int card_is_present(int slot) { return bad_slot(slot) ? 0 : g_card_slots[slot].present; }

int card_get_info(int slot, const char** path, uint16_t* magic, int* present, int* dirty) {
  if (bad_slot(slot)) return -1;
  const MemoryCardSlot& s = g_card_slots[slot];
  if (path) *path = s.path;
  if (magic) *magic = (uint16_t)(s.image[0] | (s.image[1] << 8));
  if (present) *present = s.present;
  if (dirty) *dirty = s.dirty;
  return 0;
}

uint32_t card_read_bytes(int slot, uint32_t offset, uint32_t length, uint8_t* out) {
  if (bad_slot(slot) || !g_card_slots[slot].present || !out || length == 0 || offset >= kCardSize)
    return 0;
  const uint32_t n = length < kCardSize - offset ? length : kCardSize - offset;
  std::memcpy(out, g_card_slots[slot].image + offset, n);
  return n;
}

int card_copy_image(int slot, uint8_t* out) {
  if (bad_slot(slot) || !out || !g_card_slots[slot].present) return -1;
  std::memcpy(out, g_card_slots[slot].image, kCardSize);
  return 0;
}

int card_replace_image(int slot, const uint8_t* in) {
  if (bad_slot(slot) || !in || !g_card_slots[slot].path[0]) return -1;
  MemoryCardSlot& s = g_card_slots[slot];
  std::memcpy(s.image, in, kCardSize);
  drop_trailer(s);
  s.read_error = 0;
  s.decode_failed = 0;
  ask_load_callback(slot, nullptr, 0);
  s.present = 1;
  s.dirty = 1;
  card_save_slot(slot);
  return s.last_save_result;
}

int card_relocate(const char* directory) {
  if (!directory || !directory[0]) return -1;
  card_make_dirs(directory);
  for (int slot = 0; slot < 2; slot++) {
    MemoryCardSlot& s = g_card_slots[slot];
    if (!s.present && !s.path[0]) continue;
    std::snprintf(s.path, sizeof s.path, "%s/card%d.mcd", directory, slot + 1);
    s.dirty = 1;
    card_save_slot(slot);
  }
  return 0;
}

void card_set_paths(const char* path1, const char* path2) {
  if (path1 && path1[0]) set_path(g_card_slots[0], path1);
  if (path2 && path2[0]) set_path(g_card_slots[1], path2);
}

int card_set_path(int slot, const char* path) {
  if (bad_slot(slot)) return -1;
  MemoryCardSlot& s = g_card_slots[slot];
  if (!path || !path[0]) {
    s.path[0] = 0;
    s.present = 0;
    s.dirty = 0;
    return 0;
  }
  set_path(s, path);
  const char* a = std::strrchr(s.path, '/');
  const char* b = std::strrchr(s.path, '\\');
  const char* sep = a > b ? a : b;
  if (sep && sep != s.path) {
    char parent[kCardPathMax];
    std::snprintf(parent, sizeof parent, "%.*s", (int)(sep - s.path), s.path);
    card_make_dirs(parent);
  }
  return 0;
}

void card_reload_files() {
  for (int slot = 0; slot < 2; slot++) {
    MemoryCardSlot& s = g_card_slots[slot];
    FILE* f = s.path[0] ? std::fopen(s.path, "rb") : nullptr;
    if (f) {
      s.present = card_read_file(slot, f) == 0 ? 1 : 0;
      s.dirty = 0;
      std::fclose(f);
    } else {
      drop_trailer(s);
      s.present = 0;
      s.dirty = 0;
      s.read_error = 0;
      s.decode_failed = 0;
    }
  }
}

void card_set_trailer_callbacks(CardTrailerLoadFn load, CardTrailerSaveFn save) {
  if (load && save) {
    s_load_cb = load;
    s_save_cb = save;
    for (MemoryCardSlot& s : g_card_slots)
      if (s.present) s.decode_failed = 1;
  } else {
    s_load_cb = nullptr;
    s_save_cb = nullptr;
    for (MemoryCardSlot& s : g_card_slots) s.decode_failed = 0;
  }
}

int card_trailer_callbacks_set() { return s_load_cb && s_save_cb ? 1 : 0; }

int card_probe_file(const char* path, MemoryCardInfo* info) {
  if (!info) return -1;
  std::memset(info, 0, sizeof *info);
  info->total_entries = 15;
  if (!path || !path[0]) return 0;
  FILE* f = std::fopen(path, "rb");
  if (!f) return 0;
  info->exists = 1;
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(kCardSize));
  size_t n = 0;
  if (buf) n = std::fread(buf, 1, kCardSize, f);
  if (buf && n == kCardSize && buf[0] == 'M' && buf[1] == 'C') {
    info->formatted = 1;
    for (uint32_t e = 1; e <= 15; e++) {
      if ((buf[e * kCardFrameSize] & 0xF0) == 0x50) {
        info->in_use[e - 1] = 1;
        ++info->used_entries;
      }
    }
  }
  struct stat st;
  if (::fstat(fileno(f), &st) == 0) {
    info->mtime = (int64_t)st.st_mtime;
    info->file_size = (int64_t)st.st_size;
  } else {
    info->file_size = (int64_t)n;
  }
  std::free(buf);
  std::fclose(f);
  return 0;
}

void card_make_dirs(const char* path) {
  if (!path || !path[0]) return;
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.511s", path);
  size_t len = std::strlen(buf);
  while (len > 0 && (buf[len - 1] == '/' || buf[len - 1] == '\\')) buf[--len] = 0;
  if (len == 0) return;
  for (size_t i = 1; i < len; i++) {
    if (buf[i] == '/' || buf[i] == '\\') {
      const char c = buf[i];
      buf[i] = 0;
      ::mkdir(buf, 0755);
      buf[i] = c;
    }
  }
  ::mkdir(buf, 0755);
}
