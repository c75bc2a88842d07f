// Sprite tags and the widescreen option flags (see widescreen_tags.h).
#include "geometry/widescreen_tags.h"
#include "geometry/geom_pass_internal.h"

#include <cstring>

#include "core/bus.h"
#include "core/cpu_context.h"
#include "geometry/widescreen_frame.h"
#include "geometry/widescreen_mode.h"
#include "gpu/gpu_state.h"

namespace {

// Keeps a 4096-slot hash table of packet tags and matches it against the GP0 packet being drawn.
// The sprite hook records the address in a0 without looking at the packet, while ws_tag_site and
// ws_set_quad_scale read a finished packet and store its word count and hash too. On the drawing
// side current_tag looks the packet up by source address, and ws_draw_from_tagged_site and
// ws_site_anchor answer from it. A tag holds for its own frame and the two after it. Table,
// counters and option flags share g_tags.
struct TagState {
  SiteTagRecord slots[kSiteTagSlots];
  WsTagCounters sites, sprites;
  uint32_t matches, tagged_matches, prev_matches, prev_tagged_matches;
  int hud_corners, backdrop, flat_backdrop, phase_backdrop, textured_edges, textured_scale, tag_rects;
  uint32_t left_lo, left_hi;
};

TagState g_tags;
SiteTagRecord g_saved_slots[kSiteTagSlots];

// Drops the two low bits and lets the next twelve pick the slot: key 0x5000 gives 0x1400, masked
// to 0x400. Keys 0x4000 apart share a home, hence the eight-slot probe. The mask needs
// kSiteTagSlots to stay a power of two.
uint32_t home(uint32_t key) { return (key >> 2) & (kSiteTagSlots - 1); }

// Picks the record to write for a key: its own or an empty slot first, then an expired one, and as
// a last resort the home slot, even if that tag is still live. The caller must fill in key and
// frame, because the slot may still hold another packet's tag.
SiteTagRecord* slot_for(uint32_t key, uint32_t f) {
  const uint32_t h = home(key);
  for (uint32_t i = 0; i < 8; ++i) {
    SiteTagRecord& r = g_tags.slots[(h + i) & (kSiteTagSlots - 1)];
    if (r.key == 0 || r.key == key) return &r;
  }
  // There is no early exit, so the last expired slot of the window wins. The home slot is left out
  // because it is the fallback anyway.
  SiteTagRecord* old = nullptr;
  for (uint32_t i = 1; i < 8; ++i) {
    SiteTagRecord& r = g_tags.slots[(h + i) & (kSiteTagSlots - 1)];
    if (f - r.frame > 2) old = &r;
  }
  return old ? old : &g_tags.slots[h];
}

// Key 0 marks an empty slot, so it can't be looked up. The unsigned frame difference stays right
// when the counter wraps, and a record from a later frame gives a huge difference and counts as
// expired.
const SiteTagRecord* find(uint32_t key, uint32_t f) {
  if (!key) return nullptr;
  const uint32_t h = home(key);
  for (uint32_t i = 0; i < 8; ++i) {
    const SiteTagRecord& r = g_tags.slots[(h + i) & (kSiteTagSlots - 1)];
    if (r.key == key && f - r.frame <= 2) return &r;
  }
  return nullptr;
}

// The record that covers the current packet: its list header word first, then the packet.
const SiteTagRecord* current_tag() {
  // A source of 0xFFFFFFFF means the packet has no known address, so no tag can apply to it.
  const uint32_t src = g_gpu.gp0_cmd_source_addr;
  if (ws_mode() == 0 || src == 0xFFFFFFFFu) return nullptr;
  const uint32_t f = ws_frame();
  const uint32_t n = g_gpu.gp0_words_needed;
  for (int pass = 0; pass < 2; ++pass) {
    const SiteTagRecord* r = find(ws_packet_key(pass == 0 ? src - 4 : src), f);
    if (!r) continue;
    // A record without a hash comes from the sprite hook and matches by address alone.
    if (!r->hashed) return r;
    // A hashed tag is keyed by its list header, so it covers just the packet directly behind that
    // header. Length and hash must still agree, which drops the tag once the guest reuses the
    // memory for other words.
    if (pass == 0 && ws_mode() == 1 && n >= 1 && n <= 12 && (uint32_t)r->word_count == n &&
        r->hash == ws_packet_hash(g_gpu.gp0_cmd_buf, n))
      return r;
  }
  return nullptr;
}

}  // namespace

void ws_sprite_tag_hook(CpuContext* ctx) {
  if (!ctx || ws_mode() == 0 || ws_sprite_anchor_addr() == 0) return;
  ++g_tags.sprites.calls;
  const uint32_t key = ws_packet_key(ctx->gpr[4]);
  if (!key) {
    ++g_tags.sprites.rejected;
    return;
  }
  const uint32_t f = ws_frame();
  // The anchor is the low half of the word, sign-extended: 0xFFF0 becomes -16.
  const int32_t anchor = (int16_t)(ctx->read32(ws_sprite_anchor_addr()) & 0xFFFF);
  SiteTagRecord* r = slot_for(key, f);
  *r = SiteTagRecord{};
  r->key = key;
  r->frame = f;
  r->anchor = anchor;
  ws_note_sprite_tag_frame();
  g_tags.sprites.last_frames = f;
}

// Tags the packet as it stands now, so its words must be final: a later change breaks the hash
// match. The returned pointer leads into the table itself, and a later tag may take over the slot.
SiteTagRecord* ws_tag_site(uint32_t header_address, int32_t anchor, int32_t value2, int32_t extra) {
  ++g_tags.sites.calls;
  uint32_t words[12], n = 0;
  // For 0xFFFFFFFC the packet address, header plus 4, would wrap round to 0.
  if (ws_mode() == 0 || (header_address & 3) || header_address == 0xFFFFFFFCu ||
      !read_gpu_packet_words(header_address + 4, words, &n)) {
    ++g_tags.sites.rejected;
    return nullptr;
  }
  const uint32_t key = ws_packet_key(header_address);
  if (!key) {
    ++g_tags.sites.rejected;
    return nullptr;
  }
  const uint32_t f = ws_frame();
  SiteTagRecord* r = slot_for(key, f);
  *r = SiteTagRecord{key, f, anchor, value2, extra, 1, (int32_t)n, ws_packet_hash(words, n), {0, 0, 0, 0}, 0.0f};
  g_tags.sites.last_frames = f;
  return r;
}

int ws_draw_from_tagged_site() { return current_tag() ? 1 : 0; }

void ws_count_tag_match(int tagged) {
  ++g_tags.matches;
  if (tagged) ++g_tags.tagged_matches;
}

// Returns 0 and leaves out untouched when squashing is off, when ws_decide() is nonzero, or when a
// site record covers the packet; site records thus take precedence over tags.
int ws_site_anchor(int32_t* out) {
  if (!ws_squash_active() || ws_decide()) return 0;
  int side = 0;
  if (g_gpu.gp0_cmd_source_addr == 0xFFFFFFFFu || ws_site_record(&side)) return 0;
  const SiteTagRecord* r = current_tag();
  if (!r) return 0;
  if (out) *out = r->anchor;
  return 1;
}

// Closes a counting period: the running counts move to the previous pair that ws_match_counters
// reports, then restart at zero. A second call in the same frame would overwrite that pair with
// the few matches counted since.
uint32_t ws_take_match_counters() {
  const uint32_t n = g_tags.tagged_matches;
  g_tags.prev_matches = g_tags.matches;
  g_tags.prev_tagged_matches = g_tags.tagged_matches;
  g_tags.matches = g_tags.tagged_matches = 0;
  return n;
}

void ws_match_counters(uint32_t* out_matched, uint32_t* out_tagged) {
  if (out_matched) *out_matched = g_tags.prev_matches;
  if (out_tagged) *out_tagged = g_tags.prev_tagged_matches;
}

// Attaches a scale to a quad. Call it after ws_tag_site for the same packet, since that function
// rewrites the whole record and sets the scale back to 0.
float ws_set_quad_scale(uint32_t header_address, float scale) {
  ++g_tags.sites.calls;
  uint32_t words[12], n = 0;
  const uint32_t key = ws_packet_key(header_address);
  const bool read = ws_mode() != 0 && !(header_address & 3) && header_address != 0xFFFFFFFCu && key &&
                    read_gpu_packet_words(header_address + 4, words, &n);
  const uint32_t op = read ? words[0] >> 24 : 0;
  // Masking with 0xFC ignores the two low opcode bits. A flat quad has one colour and four
  // vertices, 5 words; a Gouraud quad has four of each, 8 words.
  if (!read || !((n == 5 && (op & 0xFC) == 0x28) || (n == 8 && (op & 0xFC) == 0x38))) {
    ++g_tags.sites.rejected;
    return 0.0f;
  }
  // The negated comparison also sends NaN to 1. So 0.5 gives 1, 3 stays 3 and 100 gives 64.
  const float s = !(scale >= 1.0f) ? 1.0f : scale > 64.0f ? 64.0f : scale;
  const uint32_t f = ws_frame();
  const uint64_t hash = ws_packet_hash(words, n);
  SiteTagRecord* r = slot_for(key, f);
  // A tag of the same packet this frame keeps its anchor and values; the scale joins them.
  if (!(r->key == key && r->frame == f && r->hashed && r->hash == hash))
    *r = SiteTagRecord{key, f, 0, 0, 0, 1, (int32_t)n, hash, {0, 0, 0, 0}, 0.0f};
  r->quad_scale = s;
  g_tags.sites.last_frames = f;
  return s;
}

float ws_current_quad_scale() {
  const uint32_t src = g_gpu.gp0_cmd_source_addr;
  if (ws_mode() == 0 || src == 0xFFFFFFFFu) return 1.0f;
  // Looks under the header word only, where ws_set_quad_scale stores its records.
  const SiteTagRecord* r = find(ws_packet_key(src - 4), ws_frame());
  const uint32_t n = g_gpu.gp0_words_needed;
  // Sprite-hook records have scale 0 and drop out here. The length is compared before hashing, so
  // the hash runs over no more words than the tag recorded.
  if (!r || !(r->quad_scale > 0.0f) || (uint32_t)r->word_count != n || r->hash != ws_packet_hash(g_gpu.gp0_cmd_buf, n))
    return 1.0f;
  return r->quad_scale;
}

void ws_tag_stats(WsTagCounters* out_sites, WsTagCounters* out_sprites) {
  // Hit, stale and mismatch counts come from the site records and replace those fields in the copy
  // handed out, not in g_tags.
  const SiteRecordStats s = ws_site_record_stats();
  if (out_sites) {
    *out_sites = g_tags.sites;
    out_sites->hit = s.hit;
    out_sites->stale = s.stale;
    out_sites->guard_mismatch = s.guard_mismatch;
  }
  if (out_sprites) *out_sprites = g_tags.sprites;
}

// No operation of this build records wide sprites.
int ws_wide_output_active() { return 0; }

void ws_set_hud_corners(int on) { g_tags.hud_corners = on != 0; }
// Masking to 29 bits makes 0x80100000 and 0xA0100000 the same bound, 0x00100000. The upper bound
// is exclusive, so the zeroed state after a reset is an empty range that matches nothing.
void ws_set_left_hud_range(uint32_t lo, uint32_t hi) {
  g_tags.left_lo = lo & 0x1FFFFFFFu;
  g_tags.left_hi = hi & 0x1FFFFFFFu;
}
void ws_set_backdrop(int on) { g_tags.backdrop = on != 0; }
void ws_set_flat_backdrop(int on) { g_tags.flat_backdrop = on != 0; }
void ws_set_phase_backdrop(int on) { g_tags.phase_backdrop = on != 0; }
void ws_set_textured_edges(int on, int scale) {
  g_tags.textured_edges = on != 0;
  g_tags.textured_scale = scale;
}
void ws_set_tag_rects(int on) { g_tags.tag_rects = on != 0; }
int ws_hud_corners() { return g_tags.hud_corners; }
int ws_in_left_hud_range(uint32_t address) {
  const uint32_t a = address & 0x1FFFFFFFu;
  return a >= g_tags.left_lo && a < g_tags.left_hi;
}
int ws_backdrop_widening() { return g_tags.backdrop; }
// Reports the flag that ws_set_flat_backdrop stores.
int ws_get_render_option() { return g_tags.flat_backdrop; }
int ws_phase_backdrop() { return g_tags.phase_backdrop; }
int ws_textured_edges(int* scale) {
  if (scale) *scale = g_tags.textured_scale;
  return g_tags.textured_edges;
}
int ws_tag_rects() { return g_tags.tag_rects; }

// Covers the slots alone: counters and option flags keep running across a restore. The pass save
// further down copies the whole state into a separate buffer, so the two don't overwrite each
// other.
void ws_tags_snapshot() { std::memcpy(g_saved_slots, g_tags.slots, sizeof g_saved_slots); }
void ws_tags_restore() { std::memcpy(g_tags.slots, g_saved_slots, sizeof g_saved_slots); }
void ws_tags_reset() {
  std::memset(&g_tags, 0, sizeof g_tags);
  std::memset(g_saved_slots, 0, sizeof g_saved_slots);
}

namespace {
TagState g_tags_pass;
}  // namespace

void ws_tags_pass_save() { g_tags_pass = g_tags; }
// Needs an earlier ws_tags_pass_save: the copy starts out zeroed, and restoring it would clear
// tags, counters and flags.
void ws_tags_pass_restore() { g_tags = g_tags_pass; }

// The plug-ins' tags go into the widescreen tag table: the packet after the link at `address` is
// tagged with the anchor (and the value or flag byte); 0 when the packet cannot be tagged (no
// widescreen mode, an unreadable or misaligned link).
int ws_tag_packet_value(uint32_t address, int32_t value) {
  // Reduces the value to its sign, stored in value2: -5 becomes 255, 7 becomes 1 and 0 stays 0.
  // The anchor is 0.
  return ws_tag_site(address, 0, value < 0 ? 255 : value > 0 ? 1 : 0, 0) ? 1 : 0;
}
int ws_tag_packet(uint32_t address, int32_t anchor) {
  return ws_tag_site(address, anchor, 0, 0) ? 1 : 0;
}
// Stores the same record as ws_tag_packet; the opcode is not checked to be a quad.
int ws_tag_flat_quad(uint32_t address, int32_t anchor) {
  return ws_tag_site(address, anchor, 0, 0) ? 1 : 0;
}
// The low byte goes into extra, so 0x1FF is kept as 0xFF.
int ws_tag_packet_flag(uint32_t address, uint32_t flag) {
  return ws_tag_site(address, 0, 0, int32_t(flag & 0xFF)) ? 1 : 0;
}
int ws_tag_sprite(uint32_t address, int32_t anchor) {
  return ws_tag_site(address, anchor, 0, 0) ? 1 : 0;
}
