// Memory cards: the serial protocol behind the controller port (read, write and identify commands
// of a 128 KiB card of 1,024 frames of 128 bytes) and the two card images with their files.
// A successful frame write is saved to the card file at once, atomically (temporary file, fsync,
// rename). Emulation thread only.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr uint32_t kCardSize = 131072;
constexpr uint32_t kCardFrameSize = 128;
constexpr uint32_t kCardFrames = 1024;
constexpr uint32_t kCardTrailerMax = 131072;
constexpr uint32_t kCardHeaderMax = 0xF40;  // the longest header of a known card file format
constexpr uint32_t kCardPathMax = 512;

// ---- Protocol ---------------------------------------------------------------------------------

// One card conversation (live) or an interrupted one kept per slot (parked).
struct CardContext {
  int32_t state;  // 0 idle .. 22
  uint8_t command;
  uint16_t address;
  uint8_t address_hi, address_lo;
  uint8_t data[kCardFrameSize];
  int32_t index;
  uint8_t checksum;  // after a write command: the end status
  uint8_t flag;      // 0x08 until a write command has ended on the slot, then 0x00
};

struct CardProtocol {
  CardContext live;
  int32_t slot;  // slot of the current command
  CardContext parked[2];
  int32_t max_state;
  uint32_t acks, cmds, reads, read_done, writes_done;
};
extern CardProtocol g_card;

void card_protocol_reset();
void card_handle_byte(uint8_t byte);
// Whether the live context is inside a command.
int card_in_command();
// Live state back to idle.
void card_reset_state();
// Selection of the pad while a card command runs: keep the live context for its slot.
void card_park();
// Selection that begins with a byte other than 0x01: the slot's parked context becomes live.
void card_restore(int slot);
// Deselect: the live FLAG goes to the parked context of the card slot when the card was the
// device; both parked contexts are emptied except their FLAG bytes.
void card_deselect(int card_was_device);
int card_get_max_state();

// ---- Images and files -------------------------------------------------------------------------

struct MemoryCardSlot {
  uint8_t image[kCardSize];
  char path[kCardPathMax];
  int32_t present;
  int32_t dirty;
  uint8_t* trailer;
  int32_t trailer_length;
  int32_t read_error;
  int32_t decode_failed;
  int32_t last_save_result;  // 0 saved, -1 failed, -2 refused
  // A card file of another tool: its header, kept to write back in front of the image while the
  // card is saved to the file it came from (`header_path`).
  uint8_t header[kCardHeaderMax];
  int32_t header_length;
  int32_t header_kind;  // index into the known header formats; -1 none
  char header_path[kCardPathMax];
  int32_t save_warned;  // the player was told the card cannot be saved (until the next good save)
};
extern MemoryCardSlot g_card_slots[2];

struct MemoryCardPaths {
  const char* card1_path;
  int32_t card1_enabled;
  const char* card2_path;
  int32_t card2_enabled;
};

struct MemoryCardInfo {
  int32_t exists;
  int32_t formatted;
  int32_t used_entries;
  int32_t total_entries;
  uint8_t in_use[15];
  int64_t mtime;
  int64_t file_size;
};

// Trailer callbacks: load answers < 0 when the card cannot be used (and must not be saved over);
// save answers the trailer length written into `out` (above `capacity` refuses the save).
typedef int (*CardTrailerLoadFn)(int slot, const uint8_t* image, const uint8_t* trailer,
                                 int32_t length);
typedef int32_t (*CardTrailerSaveFn)(int slot, const uint8_t* image, uint8_t* out,
                                     uint32_t capacity);

void card_format_blank(uint8_t* image);
void card_load_files(const char* directory, const MemoryCardPaths* paths);
// Reads a card file: a raw image, or one of the known card file formats of other tools (a header
// in front of the image), then a trailer. The image's header frame must be valid ("MC" and its
// checksum byte). Answers -1 (nothing kept) for a file that is not a card; card_read_refusal()
// then tells why.
int card_read_file(int slot, FILE* file);
const char* card_read_refusal();
// The player is told (a line and this toast sink, when set) when a card file is refused at load
// and the card stays unplugged ("Memory card 1 unplugged: <reason>"), and once when a card cannot
// keep what the game writes (a good save ends it).
extern void (*card_notice)(const char* text);
// Saves the image (and trailer) over `path`: a temporary file beside it is written, fsync'ed and
// renamed over it (the folder synced after), so the file holds the old or the new contents, never
// a partial write.
int card_save_atomic(const char* path, const uint8_t* image, const uint8_t* trailer,
                     int32_t trailer_length);
// Fault-injection point for tests: called after the temporary file is complete and closed, just
// before it is renamed over the card file (null in the program).
extern void (*card_save_before_publish)(const char* temp_path);
int card_save_slot(int slot);
void card_flush(int slot);
void card_flush_all();
int card_read_frame(int slot, uint32_t frame, uint8_t* out);
int card_write_frame(int slot, uint32_t frame, const uint8_t* in);
int card_last_save_result(int slot);
int card_is_present(int slot);
int card_get_info(int slot, const char** path, uint16_t* magic, int* present, int* dirty);
uint32_t card_read_bytes(int slot, uint32_t offset, uint32_t length, uint8_t* out);
int card_copy_image(int slot, uint8_t* out);
int card_replace_image(int slot, const uint8_t* in);
int card_relocate(const char* directory);
void card_set_paths(const char* path1, const char* path2);
int card_set_path(int slot, const char* path);
void card_reload_files();
void card_set_trailer_callbacks(CardTrailerLoadFn load, CardTrailerSaveFn save);
int card_trailer_callbacks_set();
int card_probe_file(const char* path, MemoryCardInfo* info);
void card_make_dirs(const char* path);
