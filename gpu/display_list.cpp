// Display-list tables: the scan that walks a guest linked list before DMA channel 2 sends it, the
// checks the walk makes node by node, and the write-sequence word the DMA controller keeps here.
//
// List format (the guest's): a header word (bits 24-31 the words that follow, bits 0-23 the next
// node) and its words, zero or more complete GP0 packets. A node without words is an ordering-
// table slot; the scan counts them to rank packets: -1 before the first empty node, 0 after it,
// one more after each further one. The front-most rank holding draw packets is the HUD layer.
#include "gpu/display_list.h"

#include <algorithm>
#include <cstring>

#include "core/bus.h"
#include "geometry/display_geometry.h"
#include "geometry/hud_group.h"
#include "geometry/widescreen.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/ws_services.h"

// Finds the HUD packets of a display list before it is sent and gives each a group and an anchor.
// gpu_scan_display_list walks the list, hashes every node and collects candidates; select_by_rank
// keeps the front layer and what belongs to it, and join_and_anchor groups the rest. During the
// transfer the check functions compare each node with the scan, and ws_ui_group_record finds the
// item of the packet being drawn. All of them share g_list: any mismatch empties it, and packets
// then find no item until the next scan.
DisplayListTables g_list;

namespace {

// Bounds the walk, since a list that links back into itself has no end.
constexpr uint32_t kNodeGuard = 262145;
// Multiplying by an odd constant maps different palette words to different 32-bit values.
constexpr uint32_t kPaletteMix = 0x9E3779B1u;

// Node lookup by RAM offset: an index sorted by offset, rebuilt when the tables change.
uint16_t s_index[kListNodeMax];
// No table reaches a count of 0xFFFFFFFF, so the first lookup is sure to build the index.
uint32_t s_index_generation = 0xFFFFFFFFu, s_index_count = 0xFFFFFFFFu;
// Scratch marks of select_by_rank, which clears the first n entries before use.
uint8_t s_selected[kUiItemMax];

// The render-pass checkpoint's copy.
DisplayListTables s_saved;
bool s_saved_valid;

void empty_tables() {
  g_list.item_count = 0;
  g_list.node_count = 0;
}

// Throws away a half-read list, so that no packet is placed from incomplete ranks. Both counters
// were already raised at the start of the scan, so an aborted scan moves them by two.
void abort_scan() {
  empty_tables();
  ++g_list.scan_counter;
  ++g_list.generation;
}

struct Box {
  int x0, y0, x1, y1;  // x1, y1 exclusive
};
inline Box box_of(const UiGroupItem& it) { return Box{it.x, it.y, it.x + it.w, it.y + it.h}; }
// Shared edges count as inside.
inline bool contains(const Box& outer, const Box& inner) {
  return outer.x0 <= inner.x0 && outer.y0 <= inner.y0 && outer.x1 >= inner.x1 && outer.y1 >= inner.y1;
}
// Ranges are half-open: 0..10 and 10..20 touch but do not overlap.
inline bool overlap_x(const UiGroupItem& a, const UiGroupItem& b) { return a.x < b.x + b.w && b.x < a.x + a.w; }
// Free lines between two items, 0 when they touch or overlap: one ending at 20 and one starting at
// 24 give 4.
inline int gap_y(const UiGroupItem& a, const UiGroupItem& b) {
  if (a.y + a.h <= b.y) return b.y - (a.y + a.h);
  if (b.y + b.h <= a.y) return a.y - (b.y + b.h);
  return 0;
}

// Values fixed for one scan, except disp_left and disp_right, which change as the walk meets
// draw-area packets. Both edges are inclusive.
struct ScanContext {
  int W;         // picture width of the split-view and extra-column formulas
  int H;         // display height (240 when unknown)
  int origin;    // split-view x origin (0 without split view)
  int disp_width;
  int disp_left, disp_right;  // draw area in force, following E3/E4 packets met in the list
};

// Builds the key that is passed to the grouping: primitive family, texture page and palette where
// present, and a vertical band. Packets that share texture, palette and band get equal keys.
uint32_t item_key(uint32_t op, const uint32_t* p, int y, int h) {
  uint32_t k = 0, family;
  if (op < 0x40) {
    family = 1;
    if (op & 0x04) {
      // The page sits in the second vertex's texture word, which is word 5 when each vertex has
      // its own colour and word 4 otherwise. The palette is in word 2 either way.
      const uint32_t page = (op & 0x10) ? (p[5] >> 16) : (p[4] >> 16);
      k = ((page & 0x1FF) << 11) ^ ((p[2] >> 16) * kPaletteMix);
    }
  } else {
    family = 2;
    k = (p[2] >> 16) * kPaletteMix;
  }
  // Bands are 24 lines high. With y 90 and h 20 the middle is 100, band 4, which adds 32 to the
  // mix. The mask makes bands repeat after 32, and a middle above the screen adds nothing.
  const int mid = y + h / 2;
  if (mid >= 0) k ^= static_cast<uint32_t>(((mid / 24) * 8) & 0xFF);
  // The XOR would give 0 exactly when k equals family; 1 is returned instead, so no item has key
  // 0.
  return k == family ? 1u : (k ^ family);
}

// Classifies one ranked packet; appends an item when it is a HUD candidate.
void classify(const ScanContext& c, uint32_t op, const uint32_t* p, uint32_t n, uint32_t src, int rank) {
  if (g_list.item_count >= kUiItemMax) {
    ++g_list.rejected.cap;
    return;
  }
  int bx0, by0, bx1, by1;
  bool non_rect = false;
  if (op >= 0x20 && op < 0x40) {
    // Words per vertex: the position, plus a colour if Gouraud, plus a texture word if textured. A
    // Gouraud textured quad has stride 3, with positions in words 1, 4, 7 and 10.
    const int stride = 1 + ((op & 0x10) ? 1 : 0) + ((op & 0x04) ? 1 : 0);
    const int nv = (op & 0x08) ? 4 : 3;
    int xs[4], ys[4];
    for (int k = 0; k < nv; ++k) ws_vertex_site_offset(p[1 + k * stride], &xs[k], &ys[k]);
    // Triangles and skewed quads stay candidates, but flagged: select_by_rank keeps them only
    // inside a group of selected rectangles. The not_axis count therefore does not mean that the
    // packet was dropped.
    if (nv == 3) {
      non_rect = true;
    } else if (!is_axis_aligned_quad(xs, ys)) {
      non_rect = true;
      ++g_list.rejected.not_axis;
    }
    bx0 = bx1 = xs[0];
    by0 = by1 = ys[0];
    for (int k = 1; k < nv; ++k) {
      bx0 = std::min(bx0, xs[k]);
      bx1 = std::max(bx1, xs[k]);
      by0 = std::min(by0, ys[k]);
      by1 = std::max(by1, ys[k]);
    }
  } else if (op >= 0x60 && op < 0x80) {
    int x, y, w, h;
    ws_vertex_site_offset(p[1], &x, &y);
    // Codes 1 to 3 are the fixed sizes. Code 0 reads a size word, which follows the texture word
    // when there is one.
    switch ((op >> 3) & 3) {
      case 1: w = h = 1; break;
      case 2: w = h = 8; break;
      case 3: w = h = 16; break;
      default: {
        const uint32_t size = (op & 0x04) ? p[3] : p[2];
        w = static_cast<int>(size & 0x3FF);
        h = static_cast<int>((size >> 16) & 0x1FF);
        if (!(op & 0x04)) {
          w = std::min(w, 1023);
          h = std::min(h, 511);
        }
        break;
      }
    }
    if (w == 0 || h == 0) {
      ++g_list.rejected.degenerate;
      return;
    }
    bx0 = x;
    by0 = y;
    bx1 = x + w;
    by1 = y + h;
  } else {
    ++g_list.rejected.opcode;
    return;
  }
  const int w = bx1 - bx0, h = by1 - by0;
  const int W = c.W, o = c.origin;
  // Filters out full-width bars and large areas, which are backdrops rather than HUD parts. With W
  // 320, H 240 and origin 0, that is a box reaching from x 5 or less to 315 or more, or one wider
  // than 160 and taller than 60.
  if ((bx0 <= o + W / 64 && bx1 >= o + W - W / 64) || (w > W / 2 && h > c.H / 4)) {
    ++g_list.rejected.too_big;
    return;
  }
  UiGroupItem& it = g_list.items[g_list.item_count];
  it = UiGroupItem{};
  it.key = item_key(op, p, by0, h);
  // Stored relative to the view origin, because grouping works within one view; join_and_anchor
  // adds the origin back to the anchor.
  it.x = bx0 - o;
  it.w = w;
  it.scan_y = it.y = by0;
  it.scan_h = it.h = h;
  it.anchor = 0;
  // Each item starts as its own group.
  it.root = static_cast<int32_t>(g_list.item_count);
  it.src = src;
  it.rank = static_cast<uint16_t>(rank);
  it.op = static_cast<uint8_t>(op);
  // Inclusive edges need the +1: 0 to 319 is 320 pixels and fills a 320-wide display.
  it.full_area = (c.disp_right - c.disp_left + 1) >= c.disp_width ? 1 : 0;
  it.non_rect = non_rect ? 1 : 0;
  // ws_ui_group_record caps its hash at 12 words too; the limits must agree or long packets would
  // never match.
  const uint32_t words = n > 12 ? 12 : n;
  it.words = static_cast<int32_t>(n);
  it.hash = gpu_fnv_words(p, words);
  ++g_list.item_count;
}

bool halves_recent() { return ws_left_view_age() <= 8 && ws_right_view_age() <= 8; }

// Keeps the HUD layer in three steps: rectangles of the top rank, then rectangles of the next
// lower rank that back or adjoin them, then top-rank triangles and skewed shapes lying within
// them. If the top rank has no rectangle, nothing can attach and all items are dropped.
void select_by_rank(const ScanContext& c) {
  const uint32_t n = g_list.item_count;
  if (n == 0) return;
  if (g_list.ot_rank == 0xFFFF) {
    g_list.rejected.rank = n;
    g_list.item_count = 0;
    return;
  }
  UiGroupItem* items = g_list.items;
  const int top = g_list.ot_rank;
  std::memset(s_selected, 0, n);
  // Becomes the highest rank below the top that holds a rectangle; -1 means there is none and
  // skips the second step.
  int r2 = -1;
  for (uint32_t i = 0; i < n; ++i) {
    if (items[i].non_rect) continue;
    if (items[i].rank == top) s_selected[i] = 1;
    else if (items[i].rank < top && items[i].rank > r2) r2 = items[i].rank;
  }
  if (r2 >= 0) {
    const int Hq = c.H / 4;
    // Repeats until a pass adds nothing, because an item just taken can bring in its neighbour.
    // Each further pass needs at least one new item, so the loop ends.
    for (bool added = true; added;) {
      added = false;
      for (uint32_t i = 0; i < n; ++i) {
        const UiGroupItem& a = items[i];
        if (s_selected[i] || a.non_rect || a.rank != r2) continue;
        // Untextured quads and variable-size rectangles: these may be of any size if they enclose
        // a selected item, as a panel behind text does.
        const bool panel_op = (a.op >= 0x28 && a.op <= 0x2B) || (a.op >= 0x38 && a.op <= 0x3B) ||
                              (a.op >= 0x60 && a.op <= 0x63);
        // Other items must be small and close: with W 320 and H 240 at most 80 by 60, overlapping
        // in x and no more than 4 lines away.
        const bool small = a.w <= c.W / 4 && a.h <= Hq;
        bool take = false;
        for (uint32_t j = 0; j < n && !take; ++j) {
          if (!s_selected[j] || j == i) continue;
          if (panel_op && contains(box_of(a), box_of(items[j]))) take = true;
          else if (small && overlap_x(a, items[j]) && gap_y(a, items[j]) <= 4) take = true;
        }
        if (take) {
          s_selected[i] = 1;
          ++g_list.rejected.backing_panels;
          added = true;
        }
      }
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    const UiGroupItem& a = items[i];
    // Only rectangles are consulted below, so the outcome does not depend on the order in which
    // these shapes are visited.
    if (s_selected[i] || !a.non_rect || a.rank != top) continue;
    bool any = false;
    Box u{0, 0, 0, 0};
    for (uint32_t j = 0; j < n; ++j) {
      if (!s_selected[j] || items[j].non_rect) continue;
      const Box bj = box_of(items[j]);
      const Box ba = box_of(a);
      const bool overlaps = bj.x0 < ba.x1 && ba.x0 < bj.x1 && bj.y0 < ba.y1 && ba.y0 < bj.y1;
      if (!overlaps) continue;
      if (!any) {
        u = bj;
        any = true;
      } else {
        // The union is a bounding box, so a shape over the gap between two rectangles it overlaps
        // still counts as enclosed.
        u = Box{std::min(u.x0, bj.x0), std::min(u.y0, bj.y0), std::max(u.x1, bj.x1), std::max(u.y1, bj.y1)};
      }
    }
    if (any && contains(u, box_of(a))) {
      s_selected[i] = 1;
      ++g_list.rejected.enclosed_parts;
    }
  }
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (s_selected[i]) {
      // Packs in place; kept can't pass i, so no unread item is overwritten. Roots are item
      // indexes and have to follow the move.
      items[kept] = items[i];
      items[kept].root = static_cast<int32_t>(kept);
      ++kept;
    } else if (g_list.dropped_count < 8) {
      const UiGroupItem& a = items[i];
      g_list.dropped[g_list.dropped_count++] = RankDropped{a.x, a.y, a.w, a.h, a.rank, a.op};
    }
  }
  g_list.rejected.rank = n - kept;
  g_list.item_count = kept;
}

// Tells the grouping whether the screen is crowded: at least 32 kept items and no override. With
// split UI on and both halves drawn recently, the split state must also be configured and not
// match.
int dense_mode() {
  if (g_list.item_count < 32 || g_gpu_ws.auto_ui_dense_override) return 0;
  if (!ws_split_view_active()) return 1;
  if (g_gpu_ws.split_ui && halves_recent()) {
    if (!ws_split_state_configured()) return 0;
    return ws_split_state_matches() ? 0 : 1;
  }
  return 1;
}

// Hands the items to hud_group_anchor in view coordinates, copies back its anchors and roots, then
// derives the vertical anchors and split-screen repeats from each group's bounds. The static work
// arrays make it non-reentrant.
void join_and_anchor(const ScanContext& c) {
  const uint32_t n = g_list.item_count;
  static HudRect views[kUiItemMax];
  for (uint32_t i = 0; i < n; ++i) {
    const UiGroupItem& a = g_list.items[i];
    views[i] = HudRect{static_cast<int32_t>(a.key), a.x, a.w, a.y, a.h, a.anchor, a.root};
  }
  hud_group_anchor(views, static_cast<int>(n), c.W, g_list.dense != 0, ws_auto_ui_anchor() != 0);
  const int origin = ws_split_view_origin_x();
  for (uint32_t i = 0; i < n; ++i) {
    g_list.items[i].anchor = origin + views[i].anchor;
    g_list.items[i].root = views[i].root;
  }
  // Per-group bounds, in one pass (roots are item indexes).
  static int g_lo[kUiItemMax], g_hi[kUiItemMax], g_top[kUiItemMax], g_bottom[kUiItemMax];
  static uint8_t g_all_full[kUiItemMax];
  for (uint32_t i = 0; i < n; ++i) {
    // Start values at the opposite extremes, so the first member sets every bound.
    g_lo[i] = g_top[i] = 0x7FFFFFFF;
    g_hi[i] = g_bottom[i] = static_cast<int>(0x80000000u);
    g_all_full[i] = 1;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const UiGroupItem& a = g_list.items[i];
    // A root outside the table, including a negative one, falls back to the item itself and keeps
    // the array accesses in range.
    const uint32_t r = static_cast<uint32_t>(a.root) < n ? static_cast<uint32_t>(a.root) : i;
    g_lo[r] = std::min(g_lo[r], a.x);
    g_hi[r] = std::max(g_hi[r], a.x + a.w);
    g_top[r] = std::min(g_top[r], a.y);
    g_bottom[r] = std::max(g_bottom[r], a.y + a.h);
    if (!a.full_area) g_all_full[r] = 0;
  }
  // Vertical anchors: a group above the middle of the picture hangs from its top, else its bottom.
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t r = static_cast<uint32_t>(g_list.items[i].root) < n ? static_cast<uint32_t>(g_list.items[i].root) : i;
    // With H 240, a group from 8 to 24 has its middle at 16 and hangs from 8; one from 200 to 230
    // has its middle at 215 and hangs from 230.
    g_list.items[i].v_anchor = (g_top[r] + g_bottom[r]) / 2 < c.H / 2 ? g_top[r] : g_bottom[r];
  }
  // Split-screen repeat flags: a group straddling the middle of the whole picture, drawn with a
  // full-width draw area, is shown on both halves.
  if (!ws_split_enabled() || ws_mode() == 2 || !halves_recent() || !ws_split_state_matches()) return;
  const int W = c.W;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t r = static_cast<uint32_t>(g_list.items[i].root) < n ? static_cast<uint32_t>(g_list.items[i].root) : i;
    // With W 320 and H 240, a group from x 120 to 200 crosses 160, is no wider than 160 and
    // qualifies if it is at most 60 lines high and every member was drawn with the full-width
    // area.
    if (g_lo[r] < W / 2 && g_hi[r] > W / 2 && g_hi[r] - g_lo[r] <= W / 2 && g_bottom[r] - g_top[r] <= c.H / 4 &&
        g_all_full[r]) {
      g_list.items[i].repeat = 1;
      // Replaces the anchor chosen by the grouping with the middle of the view.
      g_list.items[i].anchor = ws_split_view_origin_x() + W / 2;
    }
  }
}

void rebuild_index() {
  // Generation and count together identify the table contents, so the sort runs once per scan
  // rather than once per lookup.
  if (s_index_generation == g_list.generation && s_index_count == g_list.node_count) return;
  for (uint32_t i = 0; i < g_list.node_count; ++i) s_index[i] = static_cast<uint16_t>(i);
  std::sort(s_index, s_index + g_list.node_count,
            [](uint16_t a, uint16_t b) { return g_list.nodes[a].offset < g_list.nodes[b].offset; });
  s_index_generation = g_list.generation;
  s_index_count = g_list.node_count;
}

const ListNodeRecord* find_node(uint32_t off) {
  rebuild_index();
  uint16_t* end = s_index + g_list.node_count;
  uint16_t* it =
      std::lower_bound(s_index, end, off, [](uint16_t i, uint32_t o) { return g_list.nodes[i].offset < o; });
  // lower_bound yields the first offset not below the one sought, which may belong to another
  // node.
  if (it == end || g_list.nodes[*it].offset != off) return nullptr;
  return &g_list.nodes[*it];
}

// Drops the whole scan and counts the reason: 0 a packet changed, 2 a node the scan did not visit,
// 3 a different header, 4 a different word count, 5 different words. With item_count at 0, the
// remaining checks of this list return at once.
void discard(int reason, uint32_t off) {
  ++g_list.generation;
  ++g_list.stale_why[reason];
  ++g_list.stale;
  g_list.stale_addr = off;
  g_list.item_count = 0;
  g_list.node_count = 0;
  g_list.matched_item = 0xFFFF;
  g_list.summary = 0;
}

inline uint32_t list_offset(uint32_t guest_addr) { return bus_word_offset(bus_dma_word_offset(guest_addr)); }

}  // namespace

// ---- Scan ----

void gpu_scan_display_list(uint32_t start) {
  // The tables are cleared before the early return below, so nothing from the previous list
  // survives when the scan is switched off.
  ++g_list.scan_counter;
  g_list.item_count = 0;
  g_list.node_count = 0;
  g_list.ot_rank = 0xFFFF;
  g_list.dense = 0;
  g_list.rejected = DisplayListRejects{};
  g_list.dropped_count = 0;
  g_list.summary = 0;
  ++g_list.generation;
  if (!ws_auto_ui_squash() || !ws_squash_active() || (ws_mode() != 0 && ws_decide() != 0)) return;

  DisplayGeometry geo{};
  get_display_geometry(&geo);
  ScanContext c;
  c.W = ws_split_half_width();
  c.H = geo.height ? static_cast<int>(geo.height) : 240;
  c.origin = ws_split_view_origin_x();
  c.disp_width = geo.width ? static_cast<int>(geo.width) : c.W;
  // The area in force before the list starts; E3 and E4 packets in the list update it.
  c.disp_left = static_cast<int>(g_gpu.draw_area_left);
  c.disp_right = static_cast<int>(g_gpu.draw_area_right);

  int rank = -1;
  uint32_t addr = start & 0xFFFFFF;
  uint32_t packet[12];
  for (uint32_t guard = 0;; ++guard) {
    // Tested before the node is stored, so node_count can't run past the array.
    if (guard >= kNodeGuard || g_list.node_count >= static_cast<uint32_t>(kListNodeMax)) {
      ++g_list.rejected.cap;
      abort_scan();
      return;
    }
    const uint32_t off = bus_dma_word_offset(addr);
    const uint32_t header = bus_read32(off);
    const uint32_t count = header >> 24;
    // The count is an 8-bit field, so 255 entries hold the largest node.
    uint32_t words[255];
    for (uint32_t i = 0; i < count; ++i) words[i] = bus_read32(bus_dma_word_offset(off + 4 + 4 * i));
    ListNodeRecord& node = g_list.nodes[g_list.node_count++];
    // Header, count and hash are what the checks during the transfer compare against.
    node = ListNodeRecord{off, header, count, 0, gpu_fnv_words(words, count)};
    // Two empty nodes before a packet give it rank 1: -1, then 0, then 1.
    if (count == 0) ++rank;

    for (uint32_t i = 0; i < count;) {
      const uint32_t op = words[i] >> 24;
      const int n = gp0_word_count(op);
      // Stops parsing the node at an unknown or cut-off packet, and at image uploads, whose pixel
      // data would otherwise be read as commands. The walk itself goes on with the next node.
      if (n < 1 || i + static_cast<uint32_t>(n) > count || (op >= 0xA0 && op <= 0xBF)) break;
      // Classification reads word 2 even of a two-word rectangle, so the words past the packet's
      // end must be zero rather than left over from the last one.
      std::memset(packet, 0, sizeof packet);
      std::memcpy(packet, &words[i], sizeof(uint32_t) * static_cast<uint32_t>(n > 12 ? 12 : n));
      // Any draw packet raises the top rank, including lines and oversized shapes that classify
      // rejects.
      if (op >= 0x20 && op < 0x80 && rank >= 0 &&
          (g_list.ot_rank == 0xFFFF || rank > static_cast<int>(g_list.ot_rank)))
        g_list.ot_rank = static_cast<uint16_t>(rank);
      // The source address skips the header and the words before the packet: node 0x1000 with i at
      // 4 gives 0x1014. ws_ui_group_record searches for this value.
      if (rank >= 0) classify(c, op, packet, static_cast<uint32_t>(n), bus_dma_word_offset(off + 4 + 4 * i), rank);
      // Applied after classify, so a new edge affects the packets that follow it.
      if (op == 0xE3) c.disp_left = static_cast<int>(packet[0] & 0x3FF);
      if (op == 0xE4) c.disp_right = static_cast<int>(packet[0] & 0x3FF);
      i += static_cast<uint32_t>(n);
    }
    const uint32_t next = header & 0xFFFFFF;
    // The DMA controller ends a list on any next address with bit 23 set; so does the scan.
    if (next & 0x800000) break;
    addr = next;
  }

  select_by_rank(c);
  // Must follow the selection, since the limit of 32 is meant for the items that were kept, and
  // precede the grouping, which reads the flag.
  g_list.dense = static_cast<uint8_t>(dense_mode());
  if (g_list.item_count == 0) return;
  join_and_anchor(c);
  g_list.summary = g_list.item_count;
}

// ---- Checks during the DMA walk ----

int gpu_list_cache_check_addr(uint32_t guest_addr, uint32_t header) {
  // Three results: 0 when there is nothing to check, 1 when the node is as scanned, -1 when it
  // differs and the tables have just been discarded.
  if (g_list.item_count == 0) return 0;
  const uint32_t off = list_offset(guest_addr);
  const ListNodeRecord* node = find_node(off);
  if (node && node->header == header) return 1;
  discard(node ? 3 : 2, off);
  return -1;
}

void gpu_list_cache_check_block(uint32_t guest_addr, uint32_t word_count) {
  if (g_list.item_count == 0) return;
  const uint32_t off = list_offset(guest_addr);
  const ListNodeRecord* node = find_node(off);
  if (!node) {
    discard(2, off);
    return;
  }
  if (node->count != word_count) {
    discard(4, off);
    return;
  }
  // Computes the node's hash straight from guest memory, low byte first and the word count last.
  // It has to give the same value as gpu_fnv_words in the scan, or every block would be taken as
  // changed.
  uint64_t h = kGpuHashStart;
  for (uint32_t i = 0; i < word_count; ++i) {
    const uint32_t w = bus_read32(bus_dma_word_offset(off + 4 + 4 * i));
    for (int b = 0; b < 4; ++b) h = gpu_fnv_step(h, static_cast<uint8_t>(w >> (8 * b)));
  }
  h = (h ^ word_count) * kGpuHashPrime;
  if (h != node->hash) discard(5, off);
}

// ---- Lookup of the current packet ----

const UiGroupItem* ws_ui_group_record() {
  // Cleared before any return, so a failed lookup does not leave the previous packet's match in
  // place.
  g_list.matched_item = 0xFFFF;
  if (g_list.item_count == 0 || !ws_auto_ui_squash() || !ws_squash_active() ||
      g_gpu.gp0_cmd_source_addr == 0xFFFFFFFFu || (ws_mode() != 0 && ws_decide() != 0))
    return nullptr;
  const uint32_t src = bus_dma_word_offset(g_gpu.gp0_cmd_source_addr);
  const uint32_t n = g_gpu.gp0_words_needed > 12 ? 12 : g_gpu.gp0_words_needed;
  for (uint32_t i = 0; i < g_list.item_count; ++i) {
    const UiGroupItem& it = g_list.items[i];
    if (it.src != src) continue;
    // The address alone is not enough, as the guest may have rewritten the packet since the scan.
    // The returned pointer leads into g_list and holds until the next scan or discard.
    if (static_cast<uint32_t>(it.words) == g_gpu.gp0_words_needed && it.hash == gpu_fnv_words(g_gpu.gp0_cmd_buf, n)) {
      ++g_list.candidates;
      g_list.matched_item = static_cast<uint16_t>(i);
      return &it;
    }
    // The packet changed since the prescan: the whole list is stale for this frame.
    discard(0, src);
    // discard leaves these two alone, so they are reset here.
    g_list.ot_rank = 0xFFFF;
    g_list.dense = 0;
    return nullptr;
  }
  return nullptr;
}

// ---- Debug view ----

int ws_auto_ui_json(char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  buf[0] = '\0';
  // Every write keeps room for the closings still due: "]," "\"items\":[" "]" and the terminator.
  constexpr size_t kClose = 16;
  size_t len = 0;
  DisplayGeometry geo{};
  get_display_geometry(&geo);
  int ox = 0, half = 0, wide = 0, pad = 0;
  const bool split = ws_split_view_active() && ws_split_view_geometry(&ox, &half, &wide, &pad) != 0;
  // In split view the width is that of one half; otherwise the display width, or 320 while it is
  // unknown.
  const int disp_w = split ? ws_split_half_width() : (geo.width ? static_cast<int>(geo.width) : 320);
  const DisplayListRejects& r = g_list.rejected;
  const auto* why = g_list.stale_why;
  if (!ws_json_append(buf, size, kClose, &len,
                      "\"active\":%d,\"squash\":%d,\"dense\":%d,\"rank\":%d,\"disp_x\":%d,\"disp_w\":%d,"
                      "\"join_gap\":24,\"rejected\":{\"opcode\":%u,\"not_axis\":%u,\"degenerate\":%u,"
                      "\"too_big\":%u,\"cap\":%u,\"rank\":%u,\"stale\":%llu},\"stale_why\":[%llu,%llu,%llu,%llu,%llu],"
                      "\"stale_addr\":\"0x%08X\",\"backing_panels\":%u,\"enclosed_parts\":%u,\"n\":%u,\"rank_dropped\":[",
                      ws_squash_active() && !(ws_mode() != 0 && ws_decide() != 0) ? 1 : 0, ws_auto_ui_squash(),
                      g_list.dense, g_list.ot_rank == 0xFFFF ? -1 : static_cast<int>(g_list.ot_rank),
                      split ? ws_split_view_origin_x() : 0, disp_w, r.opcode, r.not_axis, r.degenerate, r.too_big, r.cap,
                      r.rank, static_cast<unsigned long long>(g_list.stale), static_cast<unsigned long long>(why[0]),
                      static_cast<unsigned long long>(why[1]), static_cast<unsigned long long>(why[2]),
                      static_cast<unsigned long long>(why[3]), static_cast<unsigned long long>(why[4]),
                      g_list.stale_addr, r.backing_panels, r.enclosed_parts, g_list.item_count))
    return 0;
  for (uint32_t i = 0; i < g_list.dropped_count && i < 8; ++i) {
    const RankDropped& d = g_list.dropped[i];
    // Ends the list early when space runs short, so the closing brackets still fit.
    if (size - len < 120 ||
        !ws_json_append(buf, size, kClose, &len, "%s{\"op\":\"%02x\",\"rank\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d}",
                        i ? "," : "", d.op, d.rank, d.x, d.w, d.y, d.h))
      break;
  }
  ws_json_append(buf, size, 1, &len, "],\"items\":[");
  for (uint32_t i = 0; i < g_list.item_count; ++i) {
    const UiGroupItem& it = g_list.items[i];
    // Same 24-line bands as item_key, so a middle of 100 shows as band 4.
    const int mid = it.y + it.h / 2;
    if (size - len < 220 ||
        !ws_json_append(buf, size, 2, &len,
                        "%s{\"i\":%u,\"op\":\"%02x\",\"key\":\"%08x\",\"root\":%d,\"x\":%d,\"w\":%d,\"y\":%d,"
                        "\"h\":%d,\"band\":%d,\"family\":%d,\"anchor\":%d,\"src\":\"%08x\"}",
                        i ? "," : "", i, it.op, it.key, it.root, it.x, it.w, it.y, it.h, mid < 0 ? 0 : (mid / 24) & 31,
                        it.op < 0x60 ? 1 : 2, it.anchor, it.src))
      break;
  }
  ws_json_append(buf, size, 1, &len, "]");
  return static_cast<int>(len);
}

// ---- Write-sequence word ----

void gpu_write_seq_reset_on_transfer() { g_gpu.write_seq = 0xFFFF; }
void gpu_write_seq_reset_on_dma() { g_gpu.write_seq = 0xFFFF; }
// Counts nodes without words the way the scan ranks them: 0xFFFF stands for -1, and the first
// empty node wraps it to 0.
void gpu_write_seq_advance(uint32_t, uint32_t word_count) {
  if (word_count == 0) g_gpu.write_seq = (g_gpu.write_seq + 1) & 0xFFFF;
}
void gpu_write_seq_set(uint32_t value) { g_gpu.write_seq = value & 0xFFFF; }
uint32_t gpu_write_seq_get() { return g_gpu.write_seq; }

// ---- Render-pass checkpoint ----

void gpu_list_tables_snapshot() {
  s_saved = g_list;
  s_saved_valid = true;
}

void gpu_list_tables_restore() {
  // A snapshot can be restored once; a second restore, or one without a snapshot, leaves the
  // tables as they are.
  if (!s_saved_valid) return;
  g_list = s_saved;
  s_saved_valid = false;
}
