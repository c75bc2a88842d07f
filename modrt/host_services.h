#pragma once
// Host services offered to mod plug-ins: calling guest functions, writing guest memory, uploads
// to SPU RAM and VRAM, the extra SPU voices of mods, decoded images the OpenGL renderer can draw
// in place of VRAM texels, guest memory blocks for the tagged packets that carry such draws, and
// the widescreen layer's tags. Every service that could change the machine is refused while a
// guarded hook of an own-view netplay session runs (mod_guard_active).
//
// IMPORTANT: main thread only.
#include <cstdint>

#include "core/mod_slots.h"

struct CpuContext;

// ---- Guest calls (the result is r2; 0 when refused) ----
uint32_t mod_call_guest_function(CpuContext* ctx, uint32_t function, uint32_t return_address, uint32_t a0,
                                 uint32_t a1, uint32_t a2, uint32_t a3);
// Inside a guest-cycle watchdog of `budget` cycles: *tripped when the clock could not be put back.
uint32_t mod_call_guest_function_timed(CpuContext* ctx, uint32_t function, uint32_t return_address, uint32_t a0,
                                       uint32_t a1, uint32_t a2, uint32_t a3, uint64_t budget, int* tripped,
                                       uint64_t* elapsed);
uint32_t mod_call_guest_function_budget(CpuContext* ctx, uint32_t function, uint32_t return_address, uint32_t a0,
                                        uint32_t a1, uint32_t a2, uint32_t a3, uint64_t budget, int* tripped);

// ---- Memory and uploads (1 done, 0 refused) ----
int mod_dma_write(uint32_t address, const void* data, uint32_t length, const char* tag);
int mod_write_guest_memory(uint32_t address, const void* data, uint32_t length);
int mod_upload_spu_ram(uint32_t spu_address, uint32_t guest_address, uint32_t length, int stop);
bool mod_upload_vram(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t guest_address);

// ---- SPU mod voices ----
int mod_spu_load_bank(uint32_t bank, const uint8_t* data, uint32_t length);
int mod_spu_set_voice_bank(uint32_t voice, uint32_t bank);
int mod_spu_key_on(uint32_t voice, uint32_t bank, const uint16_t* regs, uint32_t mode);
void mod_spu_key_off(uint32_t mask);
int mod_spu_set_volume(uint32_t voice, int32_t left, int32_t right);
uint32_t mod_spu_active_mask();

// ---- Images and packets ----
inline constexpr uint64_t kVramImageBudget = 0x10000000;  // 256 MiB of stored pixels
inline constexpr uint32_t kModMemoryBlocks = 16;
inline constexpr uint32_t kModPacketTag = 0x48545031;
// Asked for an image index whose slot is empty; expected to call store_vram_image.
using VramImageProvider = void (*)(uint32_t index);
void set_vram_image_provider(VramImageProvider provider);
// A filled slot is never replaced: 1 only when the same image is stored again.
int store_vram_image(uint32_t index, uint32_t width, uint32_t height, const uint16_t* pixels);
const uint16_t* get_vram_image(uint32_t index, uint32_t* width, uint32_t* height);
// Zeroed guest memory in the extra heap for tagged packets; the guest address or 0.
uint32_t register_mod_memory_block(uint32_t length, uint32_t alignment);
// The image index a Gouraud-shaded textured triangle packet inside a mod block carries, else 0
// (match_mod_gpu_packet for the GPU).
uint32_t match_mod_gpu_packet_impl(uint32_t address, const uint32_t* words, uint32_t count);
// The packet's three per-draw values (0, 1] and six vertex values [-2048, 2048]; 1 when all pass
// (read_mod_packet_params for the GPU).
int read_mod_packet_params_impl(uint32_t address, float* a3, float* b6);
void set_mod_blend_hint(int on);
int mod_blend_hint_applies(int flag, int second, int mode);
// Empties the image cache and the block table (tests).
void reset_mod_host_services_for_test();

// ---- Instruction immediates ----
// Chooses level 0-15 of mod-immediate group 0-63 ([[mod_immediate.sites]] of game.toml): 1 when
// taken; 0 outside the immediate-variant window (while plug-ins apply), out of range, or refused.
int mod_select_immediate(int group, int level);

// ---- Widescreen and display ----

int mod_ws_hud_margin();
int mod_ws_side_offset();
int mod_ws_tag_packet_value(uint32_t address, int32_t value);
int mod_ws_tag_packet(uint32_t address, int32_t anchor);
int mod_ws_tag_flat_quad(uint32_t address, int32_t anchor);
// The scale (1..64) of the flat or Gouraud quad after the link at `address`; 0 when refused.
float mod_ws_set_quad_scale(uint32_t address, float scale);
int mod_ws_tag_packet_flag(uint32_t address, uint32_t flag);
int mod_ws_tag_sprite(uint32_t address, int32_t anchor);
int mod_ws_set_override_flag(int flag);
uint32_t mod_display_width();
uint32_t mod_display_height();

// ---- Texture packs ----
bool set_mod_texture_dumping(bool on);
int reload_mod_texture_pack();
