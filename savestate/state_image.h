// The machine state image: a 36-byte header and numbered sections, one for each kind of machine
// state (CPU registers, memories, devices, timing). Devices supply their own section blobs; this
// file frames them, decides what may be loaded and applies an image in two passes (every section
// is checked before anything of the machine changes).
//
// Everything runs on the emulation thread at a safe point. Results are 1 (success) or 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/savestate_slots.h"

struct CpuContext;

constexpr uint32_t kStateMagic = 0x50535842u;  // "BXSP"
constexpr uint32_t kStateVersion = 9;
constexpr uint32_t kStateVersionMin = 7;
constexpr uint32_t kStateAbiTag = 34;
constexpr uint32_t kStateCodegenVersion = 18;
constexpr uint32_t kStateHeaderSize = 36;
constexpr uint32_t kStateRecordSize = 16;
constexpr uint64_t kStateMaxImage = 64ull << 20;    // whole image, and any one section
constexpr uint32_t kStateCompressMin = 256;        // smaller payloads stay raw
constexpr uint32_t kStateMaxSections = 256;

// Section ids.
enum : uint32_t {
  kSecCpu = 1,
  kSecRam = 2,
  kSecScratch = 3,
  kSecIrq = 4,
  kSecTimers = 5,
  kSecClock = 6,
  kSecGpu = 7,
  kSecVram = 8,
  kSecSpu = 9,
  kSecSpuRam = 10,
  kSecCdrom = 11,
  kSecDma = 12,
  kSecSio = 13,
  kSecRamPages = 14,
  kSecMdec = 15,
  kSecIcache = 16,
  kSecExtraMem = 17,
  kSecGameEntry = 18,
  kSecClockRatio = 19,
  kSecCpuTiming = 20,
  kSecCdRing = 21,
  // The cache control register (FFFE0130h), u32. An image without it (one written before the
  // register was stored) loads with the register at its reset value, kBiosCacheControl.
  kSecCacheControl = 22,
  // The memory-control registers 1F801000h-1F80103Fh (16 u32, as a guest reads them back), then the
  // external bus timing they set (MemctlTimingState, clock/cost.h: 9 u32 registers as last written,
  // their written mask, the fetches left before they are in force, the 9 registers and mask the
  // timing in force was computed from), 148 bytes. An image without it loads with the registers as
  // the machine had them and the BIOS's timing for every region this machine never set.
  kSecMemControl = 23,
  // Bus sharing, u32 flags: bit 0, a GPU display list that loops holds the bus with the CPU (every
  // guest cycle takes about twice as long until channel 2 stops). An image without it loads with
  // the bus unshared.
  kSecBusShare = 24,
  // The CPU's write queue (core/write_queue.h) while it still holds a RAM store's word: the RAM
  // offset the store wrote at and the cycles since its charge, u32 each. Written only then; an
  // image without it loads with the queue empty.
  kSecWriteQueue = 25,
  // The word the data bus last carried to or from I/O (core/bus.h, bus_open_data), u32: what
  // open-bus reads give back. An image without it loads with 0.
  kSecBusData = 27,
};

struct SaveStateHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t bios;
  uint32_t entry;
  uint32_t codegen_hash;
  uint32_t abi_tag;
  uint32_t codegen_version;
  uint32_t section_count;
  uint32_t profile_tag;
};
static_assert(sizeof(SaveStateHeader) == kStateHeaderSize);

// Where savestate_write puts bytes: a file, or a heap buffer grown by doubling.
struct SaveStateSink {
  FILE* file;
  uint8_t* data;
  size_t size;
  size_t capacity;
  int raw;  // 1: never compress
  // When set, every byte goes here instead (raw images only); a 0 answer fails the write.
  int (*put)(void* put_ctx, const void* bytes, size_t length);
  void* put_ctx;
};

int savestate_sink_append(SaveStateSink* sink, const void* bytes, size_t length);
int savestate_write_section(SaveStateSink* sink, uint32_t id, const void* data, uint64_t length);
// Asks an owner for its blob size, lets it fill a buffer and writes the section.
int savestate_write_blob_section(SaveStateSink* sink, uint32_t id, uint32_t (*size_fn)(),
                                 void (*save_fn)(uint8_t*));

// The profile tag this run expects.
uint32_t savestate_profile_tag();

int savestate_write(SaveStateSink* sink, CpuContext* ctx, uint32_t bios, uint32_t entry);
// The compressed image, published whole (temporary name beside the path, flushed to disk, renamed
// over it): a failed or interrupted write leaves any earlier file whole.
int savestate_save_file(CpuContext* ctx, uint32_t bios, uint32_t entry, const char* path);
int savestate_save_blob(CpuContext* ctx, uint32_t bios, uint32_t entry, uint8_t** out, size_t* out_size);
int savestate_save_raw_blob(CpuContext* ctx, uint32_t bios, uint32_t entry, uint8_t** out, size_t* out_size);
// The raw image handed to `put` piece by piece as it is written (no buffer of its own); its size.
int savestate_save_raw_to(CpuContext* ctx, uint32_t bios, uint32_t entry,
                          int (*put)(void* put_ctx, const void* bytes, size_t length), void* put_ctx,
                          size_t* out_size);

// Every mismatch of the header against this run, joined by ",", into reason (may be null).
int savestate_validate(const uint8_t* image, size_t size, uint32_t bios, uint32_t entry, char* reason,
                       size_t capacity);
void savestate_reason_append(char* reason, size_t capacity, const char* text);
// Validates and applies an image held in memory (it stays the caller's). Nothing changes when the
// image is refused; should a device refuse its blob halfway through, the machine is put back as
// it was (from rescue when given, else from a raw image taken first).
int savestate_apply(const uint8_t* image, size_t size, uint32_t bios, uint32_t entry, CpuContext* ctx);
int savestate_apply_with_rescue(const uint8_t* image, size_t size, uint32_t bios, uint32_t entry,
                                CpuContext* ctx, const uint8_t* rescue, size_t rescue_size);
// The same with the way back made only when a device refuses its blob: `rescue` is asked for it
// then (after the image is done with), and answers null when it has none.
using SaveStateRescueFn = const uint8_t* (*)(void* rescue_ctx, size_t* size);
int savestate_apply_with_rescue_fn(const uint8_t* image, size_t size, uint32_t bios, uint32_t entry,
                                   CpuContext* ctx, SaveStateRescueFn rescue, void* rescue_ctx);
// Checks everything savestate_apply checks before it changes anything; reason as validate, plus
// the first section problem ("section=%u ...").
int savestate_check_image(const uint8_t* image, size_t size, uint32_t bios, uint32_t entry, char* reason,
                          size_t capacity);
// The payload of section `id` of an image (inflated when it was compressed), in a malloc'd copy;
// 0 when the image does not frame or lacks the section. Nothing of the machine is read or changed.
int savestate_image_section(const uint8_t* image, size_t size, uint32_t id, uint8_t** out, size_t* out_size);
// Reads a state file whole and applies it; every refusal names the file.
int boot_state(const char* path, uint32_t bios, uint32_t entry, CpuContext* ctx);
// boot_state with the caller's image of the running machine as the way back.
int savestate_boot_file_with_rescue(const char* path, uint32_t bios, uint32_t entry, CpuContext* ctx,
                                    const uint8_t* rescue, size_t rescue_size);

void savestate_defer_save(const char* path, uint32_t bios, uint32_t entry);
void savestate_run_deferred_save_impl(CpuContext* ctx);

void savestate_reset_vram_mirror();
uint32_t savestate_last_vram_rows();
int savestate_last_vram_incremental();

// Reads a whole file of 1 byte to max_size into a new malloc'd buffer; 0 with *why set otherwise
// ("missing", "too_large", "empty", "read_error").
int savestate_read_file(const char* path, size_t max_size, uint8_t** out, size_t* out_size, const char** why);
