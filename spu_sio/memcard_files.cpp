// Memory-card images and their files: blank cards, loading (with an optional trailer that belongs
// to the mod callbacks), atomic saves, relocation and probing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/atomic_file.h"
#include "spu_sio/memcard.h"

MemoryCardSlot g_card_slots[2];
void (*card_save_before_publish)(const char* temp_path) = nullptr;
void (*card_notice)(const char* text) = nullptr;

namespace {

constexpr int kTempNameTries = 32;
constexpr size_t kTempNameMax = 575;

CardTrailerLoadFn s_load_cb = nullptr;
CardTrailerSaveFn s_save_cb = nullptr;
std::atomic<unsigned> s_temp_counter{1};  // grows with every temporary name tried, for the process life

bool bad_slot(int slot) { return slot != 0 && slot != 1; }

// Holds the end of a sentence that callers print after the file's path. Both slots share it and
// card_read_file empties it at its start, so it describes only the latest file read. It is also
// filled when a card is accepted but its trailer could not be read.
char s_refusal[320];
// The refusal in a few words, for the toast of a card left unplugged.
const char* s_refusal_brief = "";

// Card files of other tools: a header with a signature at the top, then the whole image.
struct CardHeaderFormat {
  const char* signature;
  uint32_t length;
  const char* name;
};
// The order matters: header_kind is an index into this table, and refresh_header takes index 0 for
// the .gme format.
constexpr CardHeaderFormat kHeaderFormats[] = {
    {"123-456-STD", 0xF40, "a .gme card file (header \"123-456-STD\", 3,904 bytes)"},
    {"VgsM", 64, "a .mem card file (header \"VgsM\", 64 bytes)"},
    {"PSV", 256, "a .psx card file (header \"PSV\", 256 bytes)"},
};

// Compares only the signature at the top, and skips a format when fewer bytes than its signature
// were read. The answer is an index into the table, or -1 for a raw image.
int header_kind_of(const uint8_t* top, size_t n) {
  for (size_t k = 0; k < sizeof kHeaderFormats / sizeof kHeaderFormats[0]; ++k) {
    const size_t len = std::strlen(kHeaderFormats[k].signature);
    if (n >= len && std::memcmp(top, kHeaderFormats[k].signature, len) == 0) return (int)k;
  }
  return -1;
}

// Why the image's header frame is not a card's, or null when it is.
const char* header_frame_fault(const uint8_t* image, char* buf, size_t size) {
  if (image[0] != 'M' || image[1] != 'C') {
    std::snprintf(buf, size, "its first frame does not begin with \"MC\" (it begins %02X %02X)", image[0],
                  image[1]);
    return buf;
  }
  uint8_t x = 0;
  // The last byte of the frame is the XOR of the 127 before it. On a blank card only 'M' (0x4D)
  // and 'C' (0x43) are set, so it is 0x0E.
  for (uint32_t i = 0; i < kCardFrameSize - 1; i++) x ^= image[i];
  if (x != image[kCardFrameSize - 1]) {
    std::snprintf(buf, size, "its first frame's checksum byte is %02X, the frame gives %02X",
                  image[kCardFrameSize - 1], x);
    return buf;
  }
  return nullptr;
}

// The .gme header repeats byte 0 and byte 8 of the first sixteen frames; they follow the image.
void refresh_header(MemoryCardSlot& s) {
  // The two tables take up header bytes 0x15 to 0x34, hence the least length of 0x35. For frame 3,
  // image byte 384 goes to header byte 0x18 and image byte 392 to 0x28.
  if (s.header_kind != 0 || s.header_length < 0x35) return;
  for (uint32_t n = 0; n < 16; n++) {
    s.header[0x15 + n] = s.image[n * kCardFrameSize];
    s.header[0x25 + n] = s.image[n * kCardFrameSize + 8];
  }
}

void warn_unsaved(int slot, const char* why) {
  MemoryCardSlot& s = g_card_slots[slot];
  // One warning per run of failed saves: a game that keeps writing would otherwise repeat it for
  // each frame. A good save or a newly read file arms it again.
  if (s.save_warned) return;
  s.save_warned = 1;
  std::fprintf(stderr, "[MemCard] card %d (%s) cannot keep what the game writes: %s\n", slot + 1, s.path, why);
  if (card_notice) {
    char text[96];
    std::snprintf(text, sizeof text, "Memory card %d cannot be saved", slot + 1);
    card_notice(text);
  }
}

// A card the player expects and the game will not see: told over the picture too, or a player in
// a window learns it only when the game finds no card to save on.
void tell_unplugged(int slot, const char* why) {
  if (!card_notice) return;
  char text[96];
  std::snprintf(text, sizeof text, "Memory card %d unplugged: %s", slot + 1, why);
  card_notice(text);
}

// The slot owns its trailer, so this has to run before the pointer is replaced or cleared.
void drop_trailer(MemoryCardSlot& s) {
  std::free(s.trailer);
  s.trailer = nullptr;
  s.trailer_length = 0;
}

// A null path is stored as an empty one, and a path longer than 511 characters is cut to fit.
void set_path_text(char* out, const char* path) { std::snprintf(out, kCardPathMax, "%s", path ? path : ""); }

void set_path(MemoryCardSlot& s, const char* path) { set_path_text(s.path, path); }

void ask_load_callback(int slot, const uint8_t* trailer, int32_t length) {
  MemoryCardSlot& s = g_card_slots[slot];
  // A negative answer sets decode_failed, which makes card_save_slot refuse the card. Without a
  // callback the field keeps the value the caller gave it.
  if (s_load_cb) s.decode_failed = s_load_cb(slot, s.image, trailer, length) < 0 ? 1 : 0;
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
    // card_read_file fills in the image but neither the path nor the presence, so both are set
    // here, only once the file has been accepted.
    if (ok) {
      set_path(s, path);
      s.present = 1;
      if (s.header_length > 0) {
        // card_read_file has cleared header_path. Without this line a save would leave out the
        // header and turn the file into a raw image.
        set_path_text(s.header_path, path);
        std::fprintf(stderr, "[MemCard] card %d: %s is %s; it is read and saved in that format\n", slot + 1,
                     path, kHeaderFormats[s.header_kind].name);
      }
      if (s.read_error)
        std::fprintf(stderr,
                     "[MemCard] card %d: %s %s; the card is used but never written, so nothing of the file is "
                     "lost\n",
                     slot + 1, path, s_refusal);
    } else {
      std::fprintf(stderr, "[MemCard] %s %s; card %d stays unplugged and the file is left as it is\n", path,
                   s_refusal, slot + 1);
      tell_unplugged(slot, s_refusal_brief[0] ? s_refusal_brief : "the file cannot be read");
    }
    return;
  }
  // Kept at once, because the calls that follow can change errno.
  const int err = errno;
  // Only "no such file" leads on to creating a blank card.
  if (err != ENOENT) {
    std::fprintf(stderr,
                 "[MemCard] cannot open %s: %s; card %d stays unplugged and the file is left as "
                 "it is\n",
                 path, std::strerror(err), slot + 1);
    tell_unplugged(slot, err == EACCES || err == EPERM ? "no permission to read the file" : "the file cannot be opened");
    return;
  }
  card_format_blank(s.image);
  // The blank card has to reach the disk before the slot counts as present, so the game never sees
  // a card that has no file. If that fails the image is cleared again.
  if (card_save_atomic(path, s.image, nullptr, 0) != 0) {
    std::fprintf(stderr, "[MemCard] cannot create the blank card %s; card %d stays unplugged\n",
                 path, slot + 1);
    tell_unplugged(slot, "its file cannot be created");
    std::memset(s.image, 0, sizeof s.image);
    return;
  }
  set_path(s, path);
  s.present = 1;
  // A new card has no trailer, so the callback gets a null pointer and length 0; it can still
  // refuse the card.
  ask_load_callback(slot, nullptr, 0);
}

}  // namespace

// Builds the image of an empty formatted card: a header frame, 15 directory entries marked free
// (0xA0), 20 more list frames with nothing in them, and a copy of the header in frame 63. Frames
// 36 to 62 stay zero.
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
  // The checksum byte covers bytes 0 to 126, so it is worked out after the frame's other fields
  // are set. A free directory entry gives 0xA0, because its two 0xFF bytes cancel out.
  for (uint32_t n = 0; n <= 35; n++) {
    uint8_t x = 0;
    for (uint32_t i = 0; i < 127; i++) x ^= frame(n)[i];
    frame(n)[127] = x;
  }
  // The copy has to follow the checksum loop, or frame 63 would lack its checksum byte.
  std::memcpy(frame(63), frame(0), kCardFrameSize);
  // Frames 64 to 1023, 122,880 bytes of save data, are filled with 0xFF.
  std::memset(frame(64), 0xFF, (kCardFrames - 64) * kCardFrameSize);
}

void card_load_files(const char* directory, const MemoryCardPaths* paths) {
  for (MemoryCardSlot& s : g_card_slots) {
    // The trailer is freed before the slot is zeroed, since zeroing loses the only pointer to it.
    // Changes not yet saved are dropped here too, so a caller that wants them flushes first.
    drop_trailer(s);
    std::memset(&s, 0, sizeof s);
  }
  const bool have_dir = directory && directory[0];
  if (have_dir) card_make_dirs(directory);
  for (int slot = 0; slot < 2; slot++) {
    char buf[kCardPathMax];
    const char* path = nullptr;
    const char* given = nullptr;
    // Without a paths structure both cards are enabled and use the default names in the directory.
    int enabled = 1;
    if (paths) {
      given = slot == 0 ? paths->card1_path : paths->card2_path;
      enabled = slot == 0 ? paths->card1_enabled : paths->card2_enabled;
    }
    // A disabled slot stays zeroed: no path and no card present.
    if (!enabled) continue;
    // A path given for the card wins over the directory. Otherwise the directory "saves" gives
    // "saves/card1.mcd" for slot 0.
    if (given && given[0]) {
      path = given;
    } else if (have_dir) {
      std::snprintf(buf, sizeof buf, "%s/card%d.mcd", directory, slot + 1);
      path = buf;
    }
    if (!path) continue;
    // Temporaries of this card that a killed process never published.
    remove_dead_temporaries_of(path);
    load_one(slot, path);
  }
}

// The pointer leads to a shared buffer, so the text has to be used or copied before another card
// file is read.
const char* card_read_refusal() { return s_refusal; }

// Splits a file into optional header, image and optional trailer. The caller opens and closes the
// file and sets the path and the presence. After -1 the image may already hold bytes of the
// refused file, so the slot must not be marked present.
int card_read_file(int slot, FILE* file) {
  if (bad_slot(slot) || !file) return -1;
  MemoryCardSlot& s = g_card_slots[slot];
  drop_trailer(s);
  s.read_error = 0;
  s.decode_failed = 0;
  s.header_length = 0;
  s.header_kind = -1;
  s.header_path[0] = 0;
  s.save_warned = 0;
  s_refusal[0] = 0;
  s_refusal_brief = "";
  // The top of the file: a raw image's first frame, or the header of a known card file format.
  uint8_t top[kCardHeaderMax];
  // One read covers the longest header; whatever of it is not header already belongs to the image.
  // A 64-byte header leaves 3,840 image bytes here and 127,232 to read below. A 3,904-byte header
  // leaves none, and a raw image has all 3,904.
  const size_t got = std::fread(top, 1, sizeof top, file);
  const int kind = header_kind_of(top, got);
  const uint32_t header = kind >= 0 ? kHeaderFormats[kind].length : 0;
  const size_t in_image = got > header ? got - header : 0;
  std::memcpy(s.image, top + header, in_image);
  const size_t rest = kCardSize - in_image;
  const size_t n = std::fread(s.image + in_image, 1, rest, file);
  // Fewer bytes than the image needs means a file cut short; it is refused whatever its contents
  // are.
  if (n != rest) {
    const unsigned long long size = (unsigned long long)(got + n);
    if (kind >= 0)
      std::snprintf(s_refusal, sizeof s_refusal, "is %s cut short: %llu bytes, where the header and the image take %u",
                    kHeaderFormats[kind].name, size, header + kCardSize);
    else
      std::snprintf(s_refusal, sizeof s_refusal, "is %llu bytes, shorter than the %u of a card image", size,
                    kCardSize);
    s_refusal_brief = "the file is cut short";
    return -1;
  }
  char why[160];
  if (const char* fault = header_frame_fault(s.image, why, sizeof why)) {
    if (kind >= 0)
      std::snprintf(s_refusal, sizeof s_refusal, "is %s whose image is not a memory card: %s", kHeaderFormats[kind].name,
                    fault);
    else
      std::snprintf(s_refusal, sizeof s_refusal, "is not a memory-card image: %s", fault);
    s_refusal_brief = "not a memory-card image";
    return -1;
  }
  // The header is kept only after the image behind it has passed the check, so a refused file
  // leaves header_length at 0.
  if (kind >= 0) {
    std::memcpy(s.header, top, header);
    s.header_length = (int32_t)header;
    s.header_kind = kind;
  }
  // The extra byte is there to detect excess: reading 131,073 bytes means the trailer is longer
  // than the limit, without having to know the file's size.
  uint8_t* tail = static_cast<uint8_t*>(std::malloc(kCardTrailerMax + 1));
  if (!tail) {
    s.read_error = 1;
    std::snprintf(s_refusal, sizeof s_refusal, "has bytes after the image that could not be read (out of memory)");
  } else {
    const size_t t = std::fread(tail, 1, kCardTrailerMax + 1, file);
    if (std::ferror(file) || t > kCardTrailerMax) {
      std::free(tail);
      // The image itself is good, so the card stays usable and the function still answers 0.
      // read_error blocks saves, because a save would cut off the bytes that could not be kept.
      s.read_error = 1;
      if (std::ferror(file))
        std::snprintf(s_refusal, sizeof s_refusal, "has bytes after the image that could not be read: %s",
                      std::strerror(errno));
      else
        std::snprintf(s_refusal, sizeof s_refusal,
                      "holds more than %u bytes after the image, more than a mod's trailer may have", kCardTrailerMax);
    } else if (t == 0) {
      std::free(tail);
    } else {
      // The buffer now belongs to the slot, and drop_trailer or a later save releases it.
      s.trailer = tail;
      s.trailer_length = (int32_t)t;
    }
  }
  // When the trailer is missing or could not be read, the callback gets a null pointer and length
  // 0.
  ask_load_callback(slot, s.trailer, s.trailer_length);
  return 0;
}

namespace {
int save_file(const char* path, const uint8_t* header, int32_t header_length, const uint8_t* image,
              const uint8_t* trailer, int32_t trailer_length);
}

int card_save_atomic(const char* path, const uint8_t* image, const uint8_t* trailer,
                     int32_t trailer_length) {
  // Writes no header, so the result is a raw image even when a slot was read from another tool's
  // format.
  return save_file(path, nullptr, 0, image, trailer, trailer_length);
}

namespace {
int save_file(const char* path, const uint8_t* header, int32_t header_length, const uint8_t* image,
              const uint8_t* trailer, int32_t trailer_length) {
  if (!path || !path[0] || !image) return -1;
  AtomicWriteOptions card;
  card.mode = 0600;
  card.form = TemporaryForm::kCounted;
  card.tries = kTempNameTries;
  card.longest_name = kTempNameMax;
  // The counter is shared by all saves of the process, so the two cards do not start from the same
  // temporary number.
  card.counter = &s_temp_counter;
  // The test hook is looked up when the rename is due, so it can be set or removed between saves.
  card.before_rename = [](const char* temp) {
    if (card_save_before_publish) card_save_before_publish(temp);
  };
  AtomicFile file;
  std::string why;
  if (!file.open(path, card, &why)) {
    std::fprintf(stderr, "[MemCard] cannot save %s: no temporary file could be created (%s)\n", path, why.c_str());
    return -1;
  }
  // Header, image and trailer are written in the order card_read_file takes them apart, so a saved
  // file reads back the same.
  if (header_length > 0 && header) file.write(header, (size_t)header_length);
  file.write(image, kCardSize);
  if (trailer_length > 0 && trailer) file.write(trailer, (size_t)trailer_length);
  // The rename is the folder's change: the writer flushes it too, or a power loss can lose the card.
  if (!file.commit(&why)) {
    std::fprintf(stderr, "[MemCard] cannot save %s: %s\n", path, why.c_str());
    return -1;
  }
  return 0;
}
}  // namespace

// Answers 0 for a saved card, -1 for a failure and -2 for a refusal, and stores the same value in
// last_save_result for a valid slot. Only a good save clears dirty, so after the other results the
// next card_flush tries again.
int card_save_slot(int slot) {
  if (bad_slot(slot)) return -1;
  MemoryCardSlot& s = g_card_slots[slot];
  if (s.read_error || s.decode_failed) {
    s.last_save_result = -2;
    warn_unsaved(slot, s.read_error ? "the bytes after its image could not all be read, and a save would lose them"
                                    : "a mod refused this card, and a save would write over what the mod keeps");
    return -2;
  }
  // The header of another tool's format goes back in front of the image in the file it came from.
  const bool with_header = s.header_length > 0 && std::strcmp(s.header_path, s.path) == 0;
  if (with_header) refresh_header(s);
  const uint8_t* header = with_header ? s.header : nullptr;
  const int32_t header_length = with_header ? s.header_length : 0;
  int r;
  if (!s_save_cb) {
    // Without callbacks the trailer read from the file is written back unchanged, so data kept
    // there by a mod survives a run without it.
    r = save_file(s.path, header, header_length, s.image, s.trailer, s.trailer_length);
  } else {
    uint8_t* buf = static_cast<uint8_t*>(std::malloc(kCardTrailerMax));
    if (!buf) {
      s.last_save_result = -1;
      warn_unsaved(slot, "out of memory");
      return -1;
    }
    const int32_t n = s_save_cb(slot, s.image, buf, kCardTrailerMax);
    // The cast lets one comparison refuse both too large and negative lengths: -1 becomes
    // 4,294,967,295, far above 131,072.
    if ((uint32_t)n > kCardTrailerMax) {
      std::free(buf);
      s.last_save_result = -2;
      warn_unsaved(slot, "a mod gave more data to keep after the image than a card file may hold");
      return -2;
    }
    r = save_file(s.path, header, header_length, s.image, buf, n);
    // The new trailer replaces the old one only after the file holds it. If the save fails the
    // buffer is freed and the slot keeps the trailer it had.
    if (r == 0) {
      drop_trailer(s);
      s.trailer = buf;
      s.trailer_length = n;
    } else {
      std::free(buf);
    }
  }
  s.last_save_result = r;
  if (r == 0) {
    s.dirty = 0;
    s.save_warned = 0;
  } else {
    warn_unsaved(slot, "the file could not be written (see the line above); the old file is kept");
  }
  return r;
}

void card_flush(int slot) {
  if (bad_slot(slot)) return;
  MemoryCardSlot& s = g_card_slots[slot];
  // A card without unsaved changes or without a path is skipped, and last_save_result then keeps
  // its earlier value.
  if (s.dirty && s.path[0]) card_save_slot(slot);
}

void card_flush_all() {
  card_flush(0);
  card_flush(1);
}

int card_read_frame(int slot, uint32_t frame, uint8_t* out) {
  // The frame number is checked before it is multiplied, so the copy stays inside the image: the
  // last frame, 1023, starts at byte 130,944.
  if (bad_slot(slot) || !g_card_slots[slot].present || frame >= kCardFrames || !out) return -1;
  std::memcpy(out, g_card_slots[slot].image + frame * kCardFrameSize, kCardFrameSize);
  return 0;
}

// Changes only the image in memory and marks it dirty. The file follows when the caller runs
// card_flush.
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

// Each output may be null when it is not wanted. The path points into the slot itself, so later
// path changes show through it. For a formatted card the magic is 0x434D, "MC" read as a
// little-endian value.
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
  // Cuts the length at the end of the image: offset 131,000 and length 200 give 72 bytes. The
  // offset has been checked first, so the subtraction cannot wrap.
  const uint32_t n = length < kCardSize - offset ? length : kCardSize - offset;
  std::memcpy(out, g_card_slots[slot].image + offset, n);
  return n;
}

int card_copy_image(int slot, uint8_t* out) {
  if (bad_slot(slot) || !out || !g_card_slots[slot].present) return -1;
  std::memcpy(out, g_card_slots[slot].image, kCardSize);
  return 0;
}

// Needs a path but not a present card, so an unplugged slot can be given an image. The old trailer
// belonged to the old contents and is dropped with them.
int card_replace_image(int slot, const uint8_t* in) {
  if (bad_slot(slot) || !in || !g_card_slots[slot].path[0]) return -1;
  MemoryCardSlot& s = g_card_slots[slot];
  std::memcpy(s.image, in, kCardSize);
  drop_trailer(s);
  // Both flags described the previous file. Left set, they would make the save below refuse the
  // new image; the load callback can still refuse it and set decode_failed again.
  s.read_error = 0;
  s.decode_failed = 0;
  ask_load_callback(slot, nullptr, 0);
  s.present = 1;
  s.dirty = 1;
  card_save_slot(slot);
  // The image stays in the slot, present and dirty, even when this answer tells of a failed save.
  return s.last_save_result;
}

int card_relocate(const char* directory) {
  if (!directory || !directory[0]) return -1;
  card_make_dirs(directory);
  for (int slot = 0; slot < 2; slot++) {
    MemoryCardSlot& s = g_card_slots[slot];
    if (!s.present && !s.path[0]) continue;
    // The new path no longer equals header_path, so the save below writes no header of another
    // tool's format.
    std::snprintf(s.path, sizeof s.path, "%s/card%d.mcd", directory, slot + 1);
    s.dirty = 1;
    card_save_slot(slot);
  }
  return 0;
}

// Changes only the stored paths; no file is read or written until a reload or a save. A null or
// empty argument leaves that slot's path as it was.
void card_set_paths(const char* path1, const char* path2) {
  if (path1 && path1[0]) set_path(g_card_slots[0], path1);
  if (path2 && path2[0]) set_path(g_card_slots[1], path2);
}

int card_set_path(int slot, const char* path) {
  if (bad_slot(slot)) return -1;
  MemoryCardSlot& s = g_card_slots[slot];
  // An empty path unplugs the card and forgets its unsaved changes; the file is not touched.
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
  // A separator at the very start means the file lies in the root, so there is no folder to make.
  // For "cards/one.mcd" the folder "cards" is made.
  if (sep && sep != s.path) {
    char parent[kCardPathMax];
    std::snprintf(parent, sizeof parent, "%.*s", (int)(sep - s.path), s.path);
    card_make_dirs(parent);
  }
  return 0;
}

// Reads both files again from the stored paths and drops unsaved changes. Unlike card_load_files
// it creates no blank card: a file that cannot be opened leaves the slot unplugged with its path
// kept, so a later reload can find it.
void card_reload_files() {
  for (int slot = 0; slot < 2; slot++) {
    MemoryCardSlot& s = g_card_slots[slot];
    FILE* f = s.path[0] ? std::fopen(s.path, "rb") : nullptr;
    if (f) {
      s.present = card_read_file(slot, f) == 0 ? 1 : 0;
      s.dirty = 0;
      std::fclose(f);
      // Set again because card_read_file clears it; otherwise the next save would leave out the
      // header.
      if (s.present && s.header_length > 0) set_path_text(s.header_path, s.path);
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
  // The callbacks work only as a pair; if either is null both are removed.
  if (load && save) {
    s_load_cb = load;
    s_save_cb = save;
    for (MemoryCardSlot& s : g_card_slots)
      if (s.present) s.decode_failed = 1;
  } else {
    s_load_cb = nullptr;
    s_save_cb = nullptr;
    // Without callbacks no mod can have refused a card, so the block on saves is lifted.
    for (MemoryCardSlot& s : g_card_slots) s.decode_failed = 0;
  }
}

int card_trailer_callbacks_set() { return s_load_cb && s_save_cb ? 1 : 0; }

// Looks at a file without touching either slot. A missing file is not an error: the answer is 0
// with exists at 0, and -1 is answered only when info is null.
int card_probe_file(const char* path, MemoryCardInfo* info) {
  if (!info) return -1;
  std::memset(info, 0, sizeof *info);
  info->total_entries = 15;
  if (!path || !path[0]) return 0;
  FILE* f = std::fopen(path, "rb");
  if (!f) return 0;
  info->exists = 1;
  // The image of a card file of another tool lies behind its header, as the loader reads it.
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(kCardHeaderMax + kCardSize));
  size_t n = 0;
  if (buf) n = std::fread(buf, 1, kCardHeaderMax + kCardSize, f);
  const int kind = buf ? header_kind_of(buf, n) : -1;
  const size_t at = kind >= 0 ? kHeaderFormats[kind].length : 0;
  const uint8_t* image = buf ? buf + at : nullptr;
  // The whole image has to be there, but only the "MC" mark is tested, not the checksum the loader
  // asks for.
  if (image && n >= at + kCardSize && image[0] == 'M' && image[1] == 'C') {
    info->formatted = 1;
    for (uint32_t e = 1; e <= 15; e++) {
      // The upper four bits tell whether an entry is in use: 0x51 counts, while the 0xA0 of a
      // blank card does not.
      if ((image[e * kCardFrameSize] & 0xF0) == 0x50) {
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
    // Only a fallback: this count covers no more than the 134,976 bytes the buffer can hold,
    // whereas fstat gives the full size with any trailer.
    info->file_size = (int64_t)n;
  }
  std::free(buf);
  std::fclose(f);
  return 0;
}

// Makes every folder on the way. For "a/b/c" the loop makes "a" and "a/b", and the last call makes
// "a/b/c". The results are not looked at, since a folder that already exists also answers with an
// error.
void card_make_dirs(const char* path) {
  if (!path || !path[0]) return;
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.511s", path);
  size_t len = std::strlen(buf);
  while (len > 0 && (buf[len - 1] == '/' || buf[len - 1] == '\\')) buf[--len] = 0;
  if (len == 0) return;
  // Starts at 1 so that the leading slash of an absolute path does not produce an empty name.
  for (size_t i = 1; i < len; i++) {
    if (buf[i] == '/' || buf[i] == '\\') {
      // The separator is kept and put back, because the string is cut at it for the call and
      // either kind may stand there.
      const char c = buf[i];
      buf[i] = 0;
      ::mkdir(buf, 0755);
      buf[i] = c;
    }
  }
  ::mkdir(buf, 0755);
}
