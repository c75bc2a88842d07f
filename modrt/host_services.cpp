// Host services for mod plug-ins.
#include "modrt/host_services.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "clock/sched.h"
#include "config/mod_sites.h"
#include "core/bios_backend.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/write_queue.h"
#include "geometry/display_geometry.h"
#include "geometry/widescreen.h"
#include "clock/dma.h"
#include "geometry/widescreen_tags.h"
#include "gpu/gpu.h"
#include "hdtex/session.h"
#include "modrt/mod_hooks.h"
#include "modrt/mod_neighbours.h"
#include "spu_sio/spu.h"

namespace {

// Gives plug-ins guest calls, memory and device uploads, cached images, tagged packets and display
// helpers. Services that write or call into the guest test mod_guard_active first and then hand
// over to the scheduler, bus, SPU or GPU. Two function-local tables hold shared state: the image
// cache, filled by plug-ins or on demand by a provider, and the registered memory blocks. A packet
// is recognised only inside a registered block; it yields an image index, and with the right tag
// its float parameters too.
constexpr uint32_t kPhysical = 0x1FFFFFFF;
constexpr uint32_t kSpuTransferAddress = 0x1F801DA6;
constexpr uint32_t kSpuControl = 0x1F801DAA;

// [address, address + length) lies in main RAM (checked on the physical address).
bool inside_ram(uint32_t address, uint64_t length) {
  // Addresses from 0xC0000000 up are refused before the mask, which would otherwise fold them onto
  // RAM.
  if (address > 0xBFFFFFFF) return false;
  const uint32_t physical = address & kPhysical;
  const uint32_t size = bus_ram_size();
  // Comparing with the remaining space avoids adding address and length, which could wrap. With
  // 0x200000 bytes of RAM, 0x801FFFFC becomes physical 0x1FFFFC and leaves 4 bytes, so length 4
  // passes and 5 fails.
  return physical < size && length <= size - physical;
}

// ---- Guest calls ----

struct SavedRegisters {
  uint32_t gpr[32];
  uint32_t pc, hi, lo;
};

// Runs a guest function in the middle of whatever the context was doing. Registers 4 to 7 carry
// the arguments and register 31 the return address, as in the MIPS calling convention; the stack
// pointer stays the interrupted code's own. Memory the function writes is not rolled back.
uint32_t call_guest(CpuContext* ctx, uint32_t function, uint32_t ret, uint32_t a0, uint32_t a1, uint32_t a2,
                    uint32_t a3) {
  SavedRegisters saved;
  std::memcpy(saved.gpr, ctx->gpr, sizeof saved.gpr);
  saved.pc = ctx->pc;
  saved.hi = ctx->hi;
  saved.lo = ctx->lo;
  ctx->gpr[31] = ret;
  ctx->gpr[4] = a0;
  ctx->gpr[5] = a1;
  ctx->gpr[6] = a2;
  ctx->gpr[7] = a3;
  // Interrupts are held from before the call until the caller's registers are back, so the hold
  // and release must stay paired on every path through here.
  sched_hold_interrupts();
  bios_backend_call(ctx, function, ret);
  // The result must be read before the next copy overwrites register 2 with the caller's value.
  const uint32_t result = ctx->gpr[2];
  std::memcpy(ctx->gpr, saved.gpr, sizeof saved.gpr);
  ctx->pc = saved.pc;
  ctx->hi = saved.hi;
  ctx->lo = saved.lo;
  sched_release_interrupts();
  return result;
}

// The timing state a watched call may leave behind.
struct SavedTiming {
  uint64_t muldiv_ready, gte_ready;
  uint8_t ld_countdown[sizeof(CpuContext::ld_countdown)];
  uint8_t ld_index, ld_prev, ld_pending;
  uint32_t ld_latency;
  WriteQueue write_queue;
};

// Wraps call_guest in a scheduler watch so that the guest time it takes can be undone. Both outs
// are zeroed first, so a refused call reports no trip and no cycles.
uint32_t call_watched(CpuContext* ctx, uint32_t function, uint32_t ret, uint32_t a0, uint32_t a1, uint32_t a2,
                      uint32_t a3, uint64_t budget, int* tripped, uint64_t* elapsed) {
  if (tripped) *tripped = 0;
  if (elapsed) *elapsed = 0;
  if (!ctx || mod_guard_active()) return 0;
  SavedTiming t;
  t.muldiv_ready = ctx->muldiv_ready_cycle;
  t.gte_ready = ctx->gte_ready_cycle;
  std::memcpy(t.ld_countdown, ctx->ld_countdown, sizeof t.ld_countdown);
  t.ld_index = ctx->ld_index;
  t.ld_prev = ctx->ld_prev;
  t.ld_pending = ctx->ld_pending;
  t.ld_latency = ctx->ld_latency;
  // Load, multiply/divide, GTE and write-queue timing is expressed against the guest clock, so it
  // is saved with the clock and goes back only together with it.
  t.write_queue = g_write_queue;
  SchedSnapshot snap;
  const bool started = sched_watch_cycles_begin(&snap, budget) != 0;
  uint32_t result = 0;
  if (!mod_guard_active()) result = call_guest(ctx, function, ret, a0, a1, a2, a3);
  uint64_t cycles = 0;
  bool restored = true;
  // When no watch was started the function still runs, but nothing is rewound: elapsed reads 0 and
  // tripped 0.
  if (started) {
    // Elapsed cycles are read before the watch ends, because ending it may put the clock back.
    cycles = sched_watch_cycles_elapsed();
    restored = sched_watch_cycles_end(&snap) != 0;
    // If the clock was not restored, the saved timing would belong to an earlier time, so the
    // state the call left is kept and tripped is set.
    if (restored) {
      ctx->muldiv_ready_cycle = t.muldiv_ready;
      ctx->gte_ready_cycle = t.gte_ready;
      std::memcpy(ctx->ld_countdown, t.ld_countdown, sizeof t.ld_countdown);
      ctx->ld_index = t.ld_index;
      ctx->ld_prev = t.ld_prev;
      ctx->ld_pending = t.ld_pending;
      ctx->ld_latency = t.ld_latency;
      g_write_queue = t.write_queue;
    }
  }
  if (tripped) *tripped = restored ? 0 : 1;
  if (elapsed) *elapsed = cycles;
  return result;
}

// ---- Images and blocks ----

struct VramImage {
  // Null marks an empty slot; width and height mean something only when this is set.
  std::unique_ptr<uint16_t[]> pixels;
  uint32_t width = 0, height = 0;
};

struct ImageCache {
  std::vector<VramImage> slots;  // 65536 slots, made at the first store (a run without images keeps none)
  // Bytes of pixels held by all slots, never above kVramImageBudget; that keeps the subtraction in
  // store_vram_image from wrapping.
  uint64_t stored = 0;
  VramImageProvider provider = nullptr;
  // Set while the provider runs, so a lookup made from inside it does not call it again.
  bool providing = false;
};

ImageCache& images() {
  static ImageCache c;
  return c;
}

struct MemoryBlock {
  uint32_t start, length;  // physical
};

struct Blocks {
  MemoryBlock list[kModMemoryBlocks];
  uint32_t count = 0;
};

Blocks& blocks() {
  static Blocks b;
  return b;
}

bool g_blend_hint;

float read_float(uint32_t address) {
  const uint32_t bits = guarded_read32(address);
  float f;
  // Copies the bit pattern, since converting the integer would change the value: 0x3F800000
  // becomes 1.0.
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

// ---- Guest calls ----

uint32_t mod_call_guest_function(CpuContext* ctx, uint32_t function, uint32_t ret, uint32_t a0, uint32_t a1,
                                 uint32_t a2, uint32_t a3) {
  if (!ctx || mod_guard_active()) return 0;
  return call_guest(ctx, function, ret, a0, a1, a2, a3);
}

uint32_t mod_call_guest_function_timed(CpuContext* ctx, uint32_t function, uint32_t ret, uint32_t a0, uint32_t a1,
                                       uint32_t a2, uint32_t a3, uint64_t budget, int* tripped, uint64_t* elapsed) {
  return call_watched(ctx, function, ret, a0, a1, a2, a3, budget, tripped, elapsed);
}

uint32_t mod_call_guest_function_budget(CpuContext* ctx, uint32_t function, uint32_t ret, uint32_t a0, uint32_t a1,
                                        uint32_t a2, uint32_t a3, uint64_t budget, int* tripped) {
  return call_watched(ctx, function, ret, a0, a1, a2, a3, budget, tripped, nullptr);
}

// ---- Memory and uploads ----

int mod_dma_write(uint32_t address, const void* data, uint32_t length, const char* tag) {
  if (mod_guard_active()) return 0;
  // Recorded before the write is attempted, so an entry does not prove that the write was
  // accepted.
  mod_neighbour_record(std::string("dma_host_write ") + (tag ? tag : ""));
  return dma_host_write(address, data, length, tag) ? 1 : 0;
}

// Writes bytes up to a word boundary, then whole words, then the tail. For address 0x80010003 and
// length 6 that is one byte at 0x80010003, one word at 0x80010004 and one byte at 0x80010008. The
// range is checked up front, so a refusal writes nothing.
int mod_write_guest_memory(uint32_t address, const void* data, uint32_t length) {
  if (mod_guard_active() || (!data && length) || !inside_ram(address, length)) return 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint32_t at = address, left = length;
  for (; left && (at & 3); ++at, --left) host_write8(at, *bytes++);
  // Words are put together from bytes because the host buffer may be unaligned; the shifts give
  // the guest's little-endian order on any host.
  for (; left >= 4; at += 4, left -= 4, bytes += 4)
    host_write32(at, uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24);
  for (; left; ++at, --left) host_write8(at, *bytes++);
  return 1;
}

int mod_upload_spu_ram(uint32_t spu_address, uint32_t guest_address, uint32_t length, int stop) {
  if (mod_guard_active() || (spu_address & 7) || spu_address > 0x7FFFF || (guest_address & 3) || (length & 3) ||
      length > 0x80000 || !inside_ram(guest_address, length))
    return 0;
  // The transfer address register counts units of 8 bytes, hence the multiple-of-8 check: 0x1000
  // is written as 0x200.
  spu_write_register(kSpuTransferAddress, spu_address / 8);
  const uint16_t control = spu_get_control();
  // Bits 4 and 5 of the control register select the transfer mode; value 2 is DMA write. The other
  // bits keep what was read, and the mode must be set before the first word is sent.
  spu_write_register(kSpuControl, (control & 0xFFCF) | 0x20);
  for (uint32_t i = 0; i < length; i += 4) spu_dma_write(guarded_read32(guest_address + i));
  // Ends with transfer mode 0 whatever mode was set on entry. With stop zero the SPU stays in DMA
  // write mode, ready for another piece.
  if (stop) spu_write_register(kSpuControl, control & 0xFFCF);
  return 1;
}

// Plays the register writes of a CPU-to-VRAM copy: DMA direction off, cache clear, copy command,
// position, size, then the pixels. All arguments are checked first, because a GPU left in the
// middle of a copy would take later commands as pixels.
bool mod_upload_vram(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t address) {
  if (mod_guard_active() || w < 1 || w > 1024 || h < 1 || h > 512 || x > 1023 || y > 511 || (address & 3)) return false;
  // Two 16-bit pixels share a word and an odd count is rounded up: 3 by 3 is 9 pixels, so 5 words.
  // The source range must hold the padding half-word too.
  const uint32_t words = (w * h + 1) / 2;
  if (!inside_ram(address, uint64_t(words) * 4)) return false;
  gpu_set_gp0_source_addr(address);
  gpu_gp1_write(0x04000000);
  gpu_gp0_write(0x01000000);
  gpu_gp0_write(0xA0000000);
  gpu_gp0_write(y << 16 | x);
  gpu_gp0_write(h << 16 | w);
  for (uint32_t i = 0; i < words; ++i) {
    // Updated for each word so the GPU layer knows the guest address of what it is being given.
    gpu_set_gp0_source_addr(address + i * 4);
    gpu_gp0_write(guarded_read32(address + i * 4));
  }
  // Puts the DMA direction back to CPU-to-GP0 for 31 pixels or more; a smaller copy leaves it off.
  if (w * h >= 31) gpu_gp1_write(0x04000002);
  return true;
}

// ---- SPU mod voices ----

int mod_spu_load_bank(uint32_t bank, const uint8_t* data, uint32_t length) {
  // The guard is tested first, so a refused request never reaches the SPU. The other voice calls
  // that change something follow the same pattern.
  return !mod_guard_active() && spu_mod_load_bank(bank, data, length) ? 1 : 0;
}
int mod_spu_set_voice_bank(uint32_t voice, uint32_t bank) {
  return !mod_guard_active() && spu_mod_set_voice_bank(voice, bank) ? 1 : 0;
}
int mod_spu_key_on(uint32_t voice, uint32_t bank, const uint16_t* regs, uint32_t mode) {
  return !mod_guard_active() && spu_mod_key_on(voice, bank, regs, mode) ? 1 : 0;
}
void mod_spu_key_off(uint32_t mask) {
  if (!mod_guard_active()) spu_mod_key_off(mask);
}
int mod_spu_set_volume(uint32_t voice, int32_t left, int32_t right) {
  return !mod_guard_active() && spu_mod_set_volume(voice, left, right) ? 1 : 0;
}
// Only reads, so it also answers while the guard is active.
uint32_t mod_spu_active_mask() { return spu_mod_active_mask(); }

// ---- Images and packets ----

void set_vram_image_provider(VramImageProvider provider) { images().provider = provider; }

// Copies the pixels into the cache, so the caller may release its buffer afterwards. Index 0 is
// refused because match_mod_gpu_packet_impl uses 0 for no image.
int store_vram_image(uint32_t index, uint32_t w, uint32_t h, const uint16_t* pixels) {
  index &= 0xFFFF;
  if (index == 0 || !pixels || w < 1 || w > 1024 || h < 1 || h > 512) return 0;
  ImageCache& c = images();
  if (c.slots.empty()) c.slots.resize(65536);
  VramImage& slot = c.slots[index];
  const uint64_t bytes = uint64_t(w) * h * 2;
  // Filled slots stay untouched, so pointers given out by get_vram_image hold until the reset.
  // Size is compared before the pixels, which keeps memcmp within the stored buffer.
  if (slot.pixels)
    return slot.width == w && slot.height == h && std::memcmp(slot.pixels.get(), pixels, bytes) == 0 ? 1 : 0;
  // The largest image, 1024 by 512, takes 1 MiB, so 256 of them fill the budget. Nothing is
  // evicted to make room.
  if (kVramImageBudget - c.stored < bytes) return 0;
  slot.pixels = std::make_unique<uint16_t[]>(size_t(w) * h);
  std::memcpy(slot.pixels.get(), pixels, bytes);
  slot.width = w;
  slot.height = h;
  c.stored += bytes;
  return 1;
}

// The cache keeps ownership of the returned pixels. A null result for a nonzero index comes with
// both sizes zero, but a refused argument leaves them unwritten.
const uint16_t* get_vram_image(uint32_t index, uint32_t* w, uint32_t* h) {
  index &= 0xFFFF;
  if (!w || !h || index == 0) return nullptr;
  ImageCache& c = images();
  // A provider that stores nothing is asked again at the next lookup, as misses are not
  // remembered.
  if ((c.slots.empty() || !c.slots[index].pixels) && c.provider && !c.providing) {
    c.providing = true;
    c.provider(index);
    c.providing = false;
  }
  // Tested again after the provider, which may have stored nothing and left the table unmade. The
  // slot reference is taken below for the same reason: the first store resizes the vector.
  if (c.slots.empty()) {
    *w = *h = 0;
    return nullptr;
  }
  const VramImage& slot = c.slots[index];
  *w = slot.pixels ? slot.width : 0;
  *h = slot.pixels ? slot.height : 0;
  return slot.pixels.get();
}

// Reserves guest memory whose packets the two packet readers below will accept. A full table is
// refused before allocating, so no heap memory is taken that cannot be registered.
uint32_t register_mod_memory_block(uint32_t length, uint32_t alignment) {
  install_mod_slots();
  Blocks& b = blocks();
  // 40 bytes hold a link word and the nine words of a triangle; that minimum also keeps the
  // subtraction of 36 in the packet match from wrapping.
  if (mod_guard_active() || b.count == kModMemoryBlocks || length < 40) return 0;
  const uint32_t address = extra_heap_alloc(length, alignment);
  if (address == 0) return 0;
  // Stored as a physical address so a packet is found through any mirror: 0x80200000 and
  // 0xA0200000 both become 0x00200000.
  b.list[b.count++] = {address & kPhysical, length};
  return address;
}

uint32_t match_mod_gpu_packet_impl(uint32_t address, const uint32_t* words, uint32_t count) {
  // The top six bits select commands 0x34 to 0x37, so the semi-transparent and raw-texture bits
  // may have either value.
  if (!words || count != 9 || words[0] >> 26 != 13) return 0;
  const uint32_t physical = address & kPhysical;
  const Blocks& b = blocks();
  for (uint32_t i = 0; i < b.count; ++i) {
    const MemoryBlock& m = b.list[i];
    // All 36 bytes of the packet must lie in the block. The index sits in the top bytes of the
    // second and third colour words, which the GPU does not use: 0x12 in words[6] and 0x34 in
    // words[3] give 0x1234.
    if (m.start <= physical && physical - m.start <= m.length - 36)
      return (words[6] >> 24) << 8 | (words[3] >> 24);
  }
  return 0;
}

// Reads the tag and nine floats that follow the nine packet words. The outs are filled while
// checking, so after a 0 they may hold part of the values and must not be used.
int read_mod_packet_params_impl(uint32_t address, float* a, float* b6) {
  if (!a || !b6) return 0;
  const uint32_t physical = address & kPhysical;
  const Blocks& b = blocks();
  const MemoryBlock* block = nullptr;
  // The block must reach 76 bytes past the packet start: 36 of packet, 4 of tag and 36 of floats.
  // The length test comes first, which keeps the subtraction from wrapping.
  for (uint32_t i = 0; i < b.count && !block; ++i)
    if (b.list[i].length > 79 && b.list[i].start <= physical && physical - b.list[i].start <= b.list[i].length - 76)
      block = &b.list[i];
  if (!block || guarded_read32(address + 36) != kModPacketTag) return 0;
  for (uint32_t i = 0; i < 9; ++i) {
    const float v = read_float(address + 40 + 4 * i);
    // Written as a negated comparison so that NaN, which fails every comparison, is refused along
    // with the infinities.
    if (!(std::fabs(v) <= std::numeric_limits<float>::max())) return 0;
    if (i < 3) {
      if (!(v > 0.0f && v <= 1.0f)) return 0;
      a[i] = v;
    } else {
      if (!(v >= -2048.0f && v <= 2048.0f)) return 0;
      b6[i - 3] = v;
    }
  }
  return 1;
}

void set_mod_blend_hint(int on) { g_blend_hint = on != 0; }

// Mode 2 never takes the hint, nor does a draw whose second argument is nonzero.
int mod_blend_hint_applies(int flag, int second, int mode) {
  return g_blend_hint && flag && second == 0 && (mode == 0 || mode == 1 || mode == 3) ? 1 : 0;
}

void reset_mod_host_services_for_test() {
  ImageCache& c = images();
  // Swapping with an empty vector frees the slots as well as the images; pointers from
  // get_vram_image are dead after this.
  std::vector<VramImage>().swap(c.slots);
  c.stored = 0;
  c.provider = nullptr;
  c.providing = false;
  // Forgets the blocks without giving their guest memory back to the extra heap.
  blocks().count = 0;
  g_blend_hint = false;
}

// ---- Widescreen and display ----

int mod_select_immediate(int group, int level) {
  if (!immediate_variant_window_open() || group < 0 || group >= kModLevelGroups || level < 0 || level > 15) return 0;
  mod_level_set(group, level);
  // The level is read back, so a choice the slot layer did not take is reported as 0.
  return mod_level_get(group) == level ? 1 : 0;
}

int mod_ws_hud_margin() { return ws_hud_margin(); }
int mod_ws_side_offset() { return ws_native_side_offset(); }
int mod_ws_tag_packet_value(uint32_t address, int32_t value) {
  // Noted before the call, so refused tags are listed too.
  mod_neighbour_note("ws_tag_packet_value 0x%lx %ld", long(address), value);
  return ws_tag_packet_value(address, value);
}
int mod_ws_tag_packet(uint32_t address, int32_t anchor) {
  mod_neighbour_note("ws_tag_packet 0x%lx %ld", long(address), anchor);
  return ws_tag_packet(address, anchor);
}
int mod_ws_tag_flat_quad(uint32_t address, int32_t anchor) {
  mod_neighbour_note("ws_tag_flat_quad 0x%lx %ld", long(address), anchor);
  return ws_tag_flat_quad(address, anchor);
}
float mod_ws_set_quad_scale(uint32_t address, float scale) { return ws_set_quad_scale(address, scale); }
int mod_ws_tag_packet_flag(uint32_t address, uint32_t flag) {
  mod_neighbour_note("ws_tag_packet_flag 0x%lx %ld", long(address), long(flag));
  return ws_tag_packet_flag(address, flag);
}
int mod_ws_tag_sprite(uint32_t address, int32_t anchor) {
  mod_neighbour_note("ws_tag_sprite 0x%lx %ld", long(address), anchor);
  return ws_tag_sprite(address, anchor);
}
int mod_ws_set_override_flag(int flag) { return ws_set_override_flag(flag); }

uint32_t mod_display_width() {
  DisplayGeometry g{};
  get_display_geometry(&g);
  return g.width;
}

uint32_t mod_display_height() {
  DisplayGeometry g{};
  get_display_geometry(&g);
  return g.height;
}

// ---- Texture packs ----

bool set_mod_texture_dumping(bool on) {
  HdDiagReport open{};
  hd_diag(&open);
  // A null root and an empty one both count as no session.
  if (!open.root || !*open.root) return false;  // no texture pack session
  hd_set_dump(on ? 1 : 0);
  return true;
}

int reload_mod_texture_pack() {
  // Zeroed so that the print below has a terminated string even if no reason was written.
  char message[512] = {};
  const int ok = hd_reload_pack(message, sizeof message);
  if (!ok) std::fprintf(stderr, "corvael: HD textures: %s\n", message);
  return ok;
}
