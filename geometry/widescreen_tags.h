#pragma once
// Sprite tags: packets that the title's 2D drawing functions are about to build, recorded at the
// functions' entry with an anchor value, so that the GPU front end keeps them unwidened or moves
// them with their anchor. Also the [widescreen] option flags the drawing paths read.
// Emulation thread only.
#include <cstdint>

struct CpuContext;

struct SiteTagRecord {
  uint32_t key;  // bus_word_offset of the packet; 0 = empty
  uint32_t frame;
  int32_t anchor, value2, extra;
  int32_t hashed;
  int32_t word_count;
  uint64_t hash;
  int32_t x_range[4];
  float quad_scale;  // a mod's horizontal scale of a tagged quad (0 = none)
};
constexpr int kSiteTagSlots = 4096;

// Compiled code's hook at the entry of a tagged function: records the packet at a0.
void ws_sprite_tag_hook(CpuContext* ctx);
// The mod interface's tag of a packet whose header word is at `header_address`.
SiteTagRecord* ws_tag_site(uint32_t header_address, int32_t anchor, int32_t value2, int32_t extra);
// The mod plug-ins' tags on packets they build (1 when tagged): the packet after the link at
// `address`, with an anchor, a value byte (negative 255, positive 1) or a flag byte.
int ws_tag_packet_value(uint32_t address, int32_t value);
int ws_tag_packet(uint32_t address, int32_t anchor);
int ws_tag_flat_quad(uint32_t address, int32_t anchor);
int ws_tag_packet_flag(uint32_t address, uint32_t flag);
int ws_tag_sprite(uint32_t address, int32_t anchor);
// The current GP0 packet (or its list header word) was tagged within the last 2 frames.
int ws_draw_from_tagged_site();
// The anchor of a tagged current packet (see widescreen_tags.cpp for when there is none).
int ws_site_anchor(int32_t* out);
uint32_t ws_take_match_counters();
// The drawing path's matched packets of the previous frame and those of them a tag covered.
void ws_match_counters(uint32_t* out_matched, uint32_t* out_tagged);
// The mod interface's scale of the flat quad (GP0 0x28-0x2B, 5 words) or Gouraud quad (0x38-0x3B,
// 8 words) after the link at `header_address`: the scale, clamped to 1..64, is kept with the
// packet's tag and returned; 0 when the packet cannot be read, is no such quad, or no widescreen
// mode is on.
float ws_set_quad_scale(uint32_t header_address, float scale);
// The scale a mod gave the current packet (by its list header word and its words); 1 when none.
float ws_current_quad_scale();
// Six counters each: calls, rejected, hit, stale, guard mismatch, last tag and hit frame.
struct WsTagCounters {
  uint64_t calls, rejected, hit, stale, guard_mismatch, last_frames;
};
void ws_tag_stats(WsTagCounters* out_sites, WsTagCounters* out_sprites);
int ws_wide_output_active();

// ---- option flags ------------------------------------------------------------------------------------
void ws_set_hud_corners(int on);
void ws_set_left_hud_range(uint32_t lo, uint32_t hi);
void ws_set_backdrop(int on);
void ws_set_flat_backdrop(int on);
void ws_set_phase_backdrop(int on);
void ws_set_textured_edges(int on, int scale);
void ws_set_tag_rects(int on);
int ws_hud_corners();
int ws_in_left_hud_range(uint32_t address);
int ws_backdrop_widening();
int ws_get_render_option();
int ws_phase_backdrop();
int ws_textured_edges(int* scale);
int ws_tag_rects();

// The drawing path's count of packets it matched (tagged = 1 when a tag covered the packet).
void ws_count_tag_match(int tagged);
// Render passes save and restore the table (with the site records).
void ws_tags_snapshot();
void ws_tags_restore();
void ws_tags_reset();  // tests
