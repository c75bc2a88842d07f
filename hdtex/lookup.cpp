// The replacement lookup of textured draws: the page candidates of the config.yaml layout, the
// compositions of several candidates, and the view handed to the OpenGL back end.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "hdtex/session.h"

// Weak, so the program links without a definition; the address is then null and has to be tested
// before the call.
int gl_hd_cache_lookup(uint64_t key1, uint64_t key2, int* width, int* height) __attribute__((weak));

// Owns whatever a ReplacementView's pixels point into. A lookup fills at most one member, and none
// when the GL cache already has the image.
struct ReplacementHold {
  ImageLease hashes;
  ImageLease yaml;
  std::shared_ptr<Composition> composition;
};

namespace {

// Work limits for one candidate search. The byte limit of 4 MiB equals four full copies of VRAM;
// passing a limit abandons the search instead of returning a partial list.
constexpr uint64_t kMaxExamined = 4096, kMaxHashes = 4096, kMaxHashedBytes = 0x400000;
// kMaxCandidates must not pass 64: hd_compose keeps one bit per candidate in a 64-bit mask, and
// hd_lookup_compose has an array of 64.
constexpr size_t kMaxGathered = 255, kMaxCandidates = 64, kMaxLists = 256;
constexpr size_t kMaxCompositions = 256;
constexpr uint64_t kMaxCompositionBytes = 64ull << 20;

// Edges are half-open, so rectangles that merely touch do not intersect.
bool intersects(const HdRect& a, const HdRect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

bool palette_ok(const ReplacementKey& k, const TextureDrawKey& d) {
  if (d.mode == 2) return k.palette_hash == 0;
  if (k.palette_max < k.palette_min || (d.mode == 0 && k.palette_max > 15)) return false;
  if (d.clut_x > 1023 || d.clut_x % 16 || d.clut_y > 511) return false;
  const bool full = k.palette_min == 0 && k.palette_max == (d.mode == 0 ? 15 : 255);
  uint32_t count;
  if (full) {
    // A full palette that runs past the right edge of VRAM is hashed up to the edge: a P8 palette
    // at clut_x 896 has 1024 - 896 = 128 entries left.
    count = std::min<uint32_t>(d.mode == 0 ? 16 : 256, 1024u - d.clut_x);
  } else {
    if ((uint32_t)d.clut_x + k.palette_max > 1023) return false;
    count = (uint32_t)k.palette_max - k.palette_min + 1;
  }
  return hd_hash_halfwords(d.vram + (size_t)d.clut_y * 1024 + d.clut_x, count) == k.palette_hash;
}

// Compares the VRAM pointer, not its contents, so a stored list holds good only while VRAM and the
// write records stay as they were.
bool same_draw(const TextureDrawKey& a, const TextureDrawKey& b) {
  return a.page_x == b.page_x && a.page_y == b.page_y && a.mode == b.mode && a.u_min == b.u_min &&
         a.u_max == b.u_max && a.v_min == b.v_min && a.v_max == b.v_max && a.clut_x == b.clut_x &&
         a.clut_y == b.clut_y && a.vram == b.vram;
}

// Leaves out entry_index and semi_transparent on purpose of the merge below: two entries that
// differ in just these count as one candidate.
bool same_candidate(const PageCandidate& a, const PageCandidate& b) {
  return a.key.kind == b.key.kind && a.key.mode == b.key.mode && a.key.texture_hash == b.key.texture_hash &&
         a.key.palette_hash == b.key.palette_hash && a.key.palette_min == b.key.palette_min &&
         a.key.palette_max == b.key.palette_max && a.entry_left == b.entry_left && a.entry_top == b.entry_top &&
         a.entry_width == b.entry_width && a.entry_height == b.entry_height && a.visible_left == b.visible_left &&
         a.visible_top == b.visible_top && a.visible_width == b.visible_width && a.visible_height == b.visible_height;
}

// The list is copied out for result 1 alone; other results leave count at the 0 set by the caller.
// Too little room gives -1 rather than a shortened list.
int answer(const std::vector<PageCandidate>& list, int result, PageCandidate* out, size_t capacity, size_t* count) {
  if (result != 1) return result;
  if (capacity < list.size()) return -1;
  std::copy(list.begin(), list.end(), out);
  *count = list.size();
  return 1;
}

void release_hold(ReplacementHold* h) {
  if (!h) return;
  hd_decode_release(&h->hashes);
  hd_image_lease_release(&h->yaml);
  h->composition.reset();
  delete h;
}

}  // namespace

// Returns 1 with a sorted list, 0 for no match, 2 when a matching entry is ambiguous and -1 for
// bad arguments or an exceeded limit. Candidates come from tracked uploads and from hashed page
// areas, then duplicates are merged and the outcome is remembered for the next identical draw.
int hd_page_candidates(ConfigYamlPack* pack, const TextureDrawKey* key, int semi, PageCandidate* out, size_t capacity,
                       size_t* count) {
  if (!count) return -1;
  *count = 0;
  if (!pack || !key || (!out && capacity)) return -1;
  HdRect draw;
  if (!hd_draw_vram_rect(*key, &draw)) return 0;
  const uint8_t st = semi ? 1 : 0;
  // Results 0, 2 and -1 are remembered too, so a draw without a replacement does not repeat the
  // search.
  for (const PageCandidateList& l : pack->candidate_lists)
    if (l.semi_transparent == st && same_draw(l.key, *key)) return answer(l.candidates, l.result, out, capacity, count);

  const int32_t t = (int32_t)hd_texels_per_halfword(key->mode);
  const int32_t px = key->page_x, py = key->page_y;
  std::vector<PageCandidate> found;
  uint64_t examined = 0, hashes = 0, hashed_bytes = 0;
  bool over = false;
  auto gather = [&](const PageCandidate& c) {
    if (found.size() >= kMaxGathered) {
      over = true;
      return;
    }
    found.push_back(c);
  };

  // r.rect is the area this record covers and may differ from the source's own rectangle, so
  // positions come from the source while visibility is cut to r.rect.
  for (const VramWriteRecord& r : pack->write_records) {
    if (over) break;
    if (!intersects(r.rect, draw)) continue;
    Source& s = *r.source;
    s.used = 1;
    auto it = pack->texupload[key->mode].find(s.hash);
    if (it == pack->texupload[key->mode].end()) continue;
    for (uint64_t i : it->second) {
      if (++examined > kMaxExamined) {
        over = true;
        break;
      }
      const ReplacementEntry& e = pack->entries[i];
      const ReplacementKey& k = e.key;
      // Equal hashes do not prove equal shapes: a 64 x 32 and a 32 x 64 upload with the same
      // halfwords hash alike.
      if (k.source_width != s.width || k.source_height != s.height) continue;
      const HdRect er{s.x + k.x / (uint32_t)t, s.y + k.y, k.width / (uint32_t)t, k.height};
      if (!intersects(er, draw)) continue;
      if (found.size() >= kMaxGathered) {
        over = true;
        break;
      }
      if (!palette_ok(k, *key)) continue;
      // Position in texels from the page's corner, signed because an upload may begin left of or
      // above the page. In P4 with k.x 0, a source at 640 seen from page 704 gives (640 - 704) * 4
      // = -256.
      const int32_t left = k.x + ((int32_t)s.x - px) * t, top = k.y + (int32_t)s.y - py;
      // The visible part is the overlap of three areas: the entry, the draw's texel range and the
      // record's rectangle. The right and bottom limits are exclusive, hence the + 1 on u_max and
      // v_max.
      const int32_t vl = std::max({left, (int32_t)key->u_min, ((int32_t)r.rect.x - px) * t});
      const int32_t vr = std::min({left + (int32_t)k.width, (int32_t)key->u_max + 1,
                                   ((int32_t)(r.rect.x + r.rect.width) - px) * t});
      const int32_t vt = std::max({top, (int32_t)key->v_min, (int32_t)r.rect.y - py});
      const int32_t vb = std::min({top + (int32_t)k.height, (int32_t)key->v_max + 1,
                                   (int32_t)(r.rect.y + r.rect.height) - py});
      // The earlier tests compared pairs of areas in halfwords, so the common part of all three
      // can still be empty. The stored index is i + 1, and the path points into the pack's entry,
      // which has to outlive the candidate.
      if (vl < vr && vt < vb)
        gather(PageCandidate{k, i + 1, e.path.c_str(), left, top, k.width, k.height, vl, vt, (uint16_t)(vr - vl),
                             (uint16_t)(vb - vt)});
    }
  }
  for (const auto& kv : pack->texpage[key->mode]) {
    if (over) break;
    const TexpageGroup& g = kv.second;
    // The group's rectangle is in texels from the page's corner; here it becomes VRAM halfwords.
    const HdRect gr{(uint32_t)px + g.rect.x / (uint32_t)t, (uint32_t)py + g.rect.y, g.rect.width / (uint32_t)t,
                    g.rect.height};
    if (!intersects(gr, draw)) continue;
    uint64_t hash = 0;
    bool memo = false;
    for (const RectHashMemo& m : pack->hash_memo)
      if (m.vram == key->vram && m.rect.x == gr.x && m.rect.y == gr.y && m.rect.width == gr.width &&
          m.rect.height == gr.height) {
        hash = m.hash;
        memo = true;
        break;
      }
    if (!memo) {
      // Only areas missing from the memo use up the budget. A full P4 page is 64 x 256 x 2 =
      // 32,768 bytes, so 128 of them fit and the next one ends the search.
      hashed_bytes += (uint64_t)gr.width * gr.height * 2;
      if (++hashes > kMaxHashes || hashed_bytes > kMaxHashedBytes) {
        over = true;
        break;
      }
      hash = hd_hash_rect(key->vram, key->vram_length, (uint16_t)gr.x, (uint16_t)gr.y, (uint16_t)gr.width,
                          (uint16_t)gr.height);
      // A limit of 0 turns the memo off; otherwise the oldest hash makes room for the new one.
      if (pack->max_hash_cache_entries) {
        if (pack->hash_memo.size() >= pack->max_hash_cache_entries) pack->hash_memo.pop_front();
        pack->hash_memo.push_back(RectHashMemo{gr, hash, key->vram});
      }
    }
    auto it = g.by_hash.find(hash);
    if (it == g.by_hash.end()) continue;
    for (uint64_t i : it->second) {
      if (++examined > kMaxExamined || found.size() >= kMaxGathered) {
        over = true;
        break;
      }
      const ReplacementEntry& e = pack->entries[i];
      const ReplacementKey& k = e.key;
      if (!palette_ok(k, *key)) continue;
      const int32_t gx = (int32_t)g.rect.x, gy = (int32_t)g.rect.y;
      // Cuts the entry to the draw and to the area whose hash matched, since texels outside that
      // area were not compared.
      const int32_t vl = std::max({gx, (int32_t)key->u_min, t * (gx / t)});
      const int32_t vr = std::min({gx + (int32_t)k.width, (int32_t)key->u_max + 1,
                                   t * (gx / t + (int32_t)g.rect.width / t)});
      const int32_t vt = std::max(gy, (int32_t)key->v_min);
      const int32_t vb = std::min({gy + (int32_t)k.height, gy + (int32_t)g.rect.height, (int32_t)key->v_max + 1});
      if (vl < vr && vt < vb)
        gather(PageCandidate{k, i + 1, e.path.c_str(), gx, gy, k.width, k.height, vl, vt, (uint16_t)(vr - vl),
                             (uint16_t)(vb - vt)});
    }
  }

  int result;
  std::vector<PageCandidate> kept;
  // A search cut short may lack candidates, so nothing found so far is used. The warning appears
  // once per pack, while -1 is returned each time.
  if (over) {
    if (!pack->budget_reported) {
      hd_pack_warn(pack, "page candidate geometry/hash budget exceeded");
      pack->budget_reported = 1;
    }
    result = -1;
  } else {
    // Of two equal candidates the one whose semi_transparent flag suits this draw wins, otherwise
    // the first found stays. A lone candidate with the other flag is still kept.
    for (const PageCandidate& c : found) {
      auto same = std::find_if(kept.begin(), kept.end(), [&](const PageCandidate& k) { return same_candidate(k, c); });
      if (same == kept.end()) kept.push_back(c);
      else if (c.key.semi_transparent == st && same->key.semi_transparent != st) *same = c;
    }
    if (kept.empty()) {
      result = 0;
    } else if (kept.size() > kMaxCandidates) {
      result = -1;
    } else {
      result = 1;
      // One ambiguous candidate spoils the whole result, and hd_lookup_compose then leaves the
      // draw without a replacement.
      for (const PageCandidate& c : kept)
        if (pack->entries[c.entry_index - 1].ambiguous) result = 2;
    }
    if (result != 1) kept.clear();
    // This is also the painting order in hd_compose: page entries and large areas come first so
    // that smaller ones land on top of them. The last comparisons settle ties by index and
    // position, not by search order.
    std::stable_sort(kept.begin(), kept.end(), [](const PageCandidate& a, const PageCandidate& b) {
      if (a.key.kind != b.key.kind) return a.key.kind > b.key.kind;  // texpage first
      const uint32_t aa = (uint32_t)a.entry_width * a.entry_height, ba = (uint32_t)b.entry_width * b.entry_height;
      if (aa != ba) return aa > ba;
      if (a.entry_index != b.entry_index) return a.entry_index < b.entry_index;
      if (a.visible_top != b.visible_top) return a.visible_top < b.visible_top;
      return a.visible_left < b.visible_left;
    });
  }
  if (pack->candidate_lists.size() > kMaxLists - 1) pack->candidate_lists.pop_front();
  pack->candidate_lists.push_back(PageCandidateList{*key, st, result, kept});
  return answer(kept, result, out, capacity, count);
}

// ---- compositions ----

std::shared_ptr<Composition> hd_composition_find(const std::vector<uint64_t>& key, uint64_t mask) {
  TexturePackSession* s = hd_current_session();
  if (!s) return nullptr;
  // The mask must match as well as the key, because a composition built while some images were
  // absent shows original texels in their place. Renewing the stamp on a hit protects it from
  // early eviction.
  for (const auto& c : s->compositions)
    if (c->ready_mask == mask && c->key == key) {
      ++s->composition_hits;
      c->stamp = ++s->use_tick;
      return c;
    }
  return nullptr;
}

namespace {

uint64_t g_composition_ids = 0;

// Widens 5 bits to 8 with rounding: 16 gives (16 * 255 + 15) / 31 = 132 and 31 gives 255. Halfword
// 0 is fully transparent, while 0x8000 is black with alpha 128.
void colour_texel(uint16_t c, uint8_t* out) {
  out[0] = (uint8_t)(((c & 31) * 255 + 15) / 31);
  out[1] = (uint8_t)((((c >> 5) & 31) * 255 + 15) / 31);
  out[2] = (uint8_t)((((c >> 10) & 31) * 255 + 15) / 31);
  out[3] = c == 0 ? 0 : (c & 0x8000) ? 128 : 255;
}

// 0 transparent, 128 semi-transparent, 255 opaque.
int texel_class(const uint8_t* p, bool semi) {
  // In semi-transparent images, alpha below 243 counts as semi-transparent unless all four
  // channels are zero, and pure black with alpha 243 or more counts as transparent. Other images
  // have a single cut at alpha 128.
  if (semi) {
    if (!p[0] && !p[1] && !p[2] && !p[3]) return 0;
    if (p[3] < 243) return 128;
    return p[0] || p[1] || p[2] ? 255 : 0;
  }
  return p[3] >= 128 ? 255 : 0;
}

}  // namespace

// Builds one image for the whole draw: original texels scaled up, with the ready candidates
// painted over them. Returns null when no candidate image is ready or the result would be too
// large. The session keeps finished compositions for later draws.
std::shared_ptr<Composition> hd_compose(const TextureDrawKey& d, const PageCandidate* cands, size_t n,
                                        ConfigYamlPack* pack) {
  TexturePackSession* s = hd_current_session();
  if (!s || !pack || !d.vram || n == 0 || n > 64) return nullptr;
  const uint32_t t = hd_texels_per_halfword(d.mode);
  const uint32_t tex_w = (uint32_t)d.u_max - d.u_min + 1, tex_h = (uint32_t)d.v_max - d.v_min + 1;
  uint16_t palette[256] = {};
  const uint32_t pal_n = d.mode == 0 ? 16 : d.mode == 1 ? 256 : 0;
  for (uint32_t i = 0; i < pal_n; ++i) palette[i] = d.vram[(size_t)(d.clut_y & 511) * 1024 + ((d.clut_x + i) & 1023)];
  // The key holds what determines the pixels: ten values for the draw, its contents and the
  // filter, then ten per candidate, so two candidates make 30. Hashing the texels and palette
  // means changed VRAM leads to a new composition. A new input that affects the pixels has to be
  // added here.
  std::vector<uint64_t> key = {d.page_x, d.page_y, d.mode, d.u_min, d.v_min, d.u_max, d.v_max};
  HdRect area;
  key.push_back(hd_draw_vram_rect(d, &area) ? hd_hash_rect(d.vram, d.vram_length, (uint16_t)area.x, (uint16_t)area.y,
                                                           (uint16_t)area.width, (uint16_t)area.height)
                                            : 0);
  key.push_back(hd_hash_halfwords(palette, pal_n));
  key.push_back(pack->options.replacement_scale_linear_filter ? 1 : 0);
  for (size_t i = 0; i < n; ++i) {
    const PageCandidate& c = cands[i];
    for (uint64_t v : {(uint64_t)c.entry_index, (uint64_t)(int64_t)c.entry_left, (uint64_t)(int64_t)c.entry_top,
                       (uint64_t)c.entry_width, (uint64_t)c.entry_height, (uint64_t)(int64_t)c.visible_left,
                       (uint64_t)(int64_t)c.visible_top, (uint64_t)c.visible_width, (uint64_t)c.visible_height,
                       (uint64_t)c.key.semi_transparent})
      key.push_back(v);
  }
  // Shifting a 64-bit value by 64 is undefined, so a full set of 64 gets its own case.
  const uint64_t all = n == 64 ? ~0ull : (1ull << n) - 1;
  // A complete composition is found here before any image is requested or leased.
  if (auto hit = hd_composition_find(key, all)) return hit;

  std::vector<ImageLease> leases(n);
  auto release = [&] {
    for (ImageLease& l : leases) hd_image_lease_release(&l);
  };
  // Bit i is set when image i is ready now; with 0 and 2 of three ready the mask is 5. The others
  // have been requested, so a later draw can get a larger mask and a fuller composition.
  uint64_t mask = 0;
  double sx = 1.0, sy = 1.0;
  for (size_t i = 0; i < n; ++i) {
    hd_request_worker_job(pack, cands[i].entry_index);
    if (hd_worker_image_get(pack, cands[i].entry_index, &leases[i]) == 1) {
      mask |= 1ull << i;
      // The sharpest image sets the scale on each axis, never below 1. A 256-pixel image for a
      // 64-texel entry gives 4, so a draw 100 texels wide becomes 400 pixels wide.
      sx = std::max(sx, (double)leases[i].width / cands[i].entry_width);
      sy = std::max(sy, (double)leases[i].height / cands[i].entry_height);
    }
  }
  // A draw refused by hd_draw_vram_rect still gets this far with hash 0, so the bounds are tested
  // again before VRAM is read below.
  if (!mask || d.page_x + d.u_max / t > 1023 || d.page_y + d.v_max > 511) {
    release();
    return nullptr;
  }
  if (auto hit = hd_composition_find(key, mask)) {
    release();
    return hit;
  }
  const uint64_t W = (uint64_t)std::ceil(sx * tex_w), H = (uint64_t)std::ceil(sy * tex_h);
  // Both sides and the total are limited: 4096 x 4096 takes exactly 64 MiB and still passes.
  if (W > 8192 || H > 8192 || W * H * 4 > kMaxCompositionBytes) {
    release();
    return nullptr;
  }
  // Evicts the least recently used until count and bytes both have room. Erasing drops the
  // session's reference alone; a view that still holds the composition keeps its pixels alive.
  while (!s->compositions.empty() &&
         (s->compositions.size() > kMaxCompositions - 1 || s->composition_bytes + W * H * 4 > kMaxCompositionBytes)) {
    auto oldest = std::min_element(s->compositions.begin(), s->compositions.end(),
                                   [](const auto& a, const auto& b) { return a->stamp < b->stamp; });
    s->composition_bytes -= (*oldest)->pixels.size();
    s->compositions.erase(oldest);
  }
  auto c = std::make_shared<Composition>();
  c->key = std::move(key);
  c->ready_mask = mask;
  c->width = (uint32_t)W;
  c->height = (uint32_t)H;
  c->pixels.assign(W * H * 4, 0);
  ++s->composition_builds;
  s->composition_pixels += W * H;
  for (uint64_t r = 0; r < H; ++r)
    for (uint64_t col = 0; col < W; ++col) {
      // Picks the texel under the output pixel's centre in whole numbers. With 4 texels over 8
      // pixels, column 2 gives 5 * 4 / 16 = 1 and column 7 gives 15 * 4 / 16 = 3, so the result
      // stays below tex_w.
      const uint32_t u = d.u_min + (uint32_t)((2 * col + 1) * tex_w / (2 * W));
      const uint32_t v = d.v_min + (uint32_t)((2 * r + 1) * tex_h / (2 * H));
      const uint16_t h = d.vram[(size_t)(d.page_y + v) * 1024 + d.page_x + u / t];
      // The leftmost texel sits in the lowest bits: for halfword 0x4321 in P4, u % 4 = 2 selects
      // index 3.
      const uint16_t colour = d.mode == 0 ? palette[(h >> ((u % 4) * 4)) & 15]
                              : d.mode == 1 ? palette[(h >> ((u % 2) * 8)) & 255]
                                            : h;
      colour_texel(colour, &c->pixels[(r * W + col) * 4]);
    }
  const bool linear = pack->options.replacement_scale_linear_filter != 0;
  // Later candidates overwrite earlier ones. One that is not ready is skipped, so whatever lies
  // below it stays visible.
  for (size_t i = 0; i < n; ++i) {
    if (!(mask >> i & 1)) continue;
    const PageCandidate& cd = cands[i];
    const ImageLease& img = leases[i];
    const bool semi = cd.key.semi_transparent != 0;
    auto clampi = [](int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; };
    // Rounds the visible area outwards to whole pixels; the centre test inside the loop then drops
    // border pixels that do not belong to it.
    const int64_t x0 = clampi((int64_t)std::floor((double)(cd.visible_left - d.u_min) * W / tex_w), 0, (int64_t)W);
    const int64_t x1 =
        clampi((int64_t)std::ceil((double)(cd.visible_left + cd.visible_width - d.u_min) * W / tex_w), 0, (int64_t)W);
    const int64_t y0 = clampi((int64_t)std::floor((double)(cd.visible_top - d.v_min) * H / tex_h), 0, (int64_t)H);
    const int64_t y1 =
        clampi((int64_t)std::ceil((double)(cd.visible_top + cd.visible_height - d.v_min) * H / tex_h), 0, (int64_t)H);
    auto at = [&](int64_t x, int64_t y) {
      return img.pixels + (size_t)clampi(y, 0, img.height - 1) * img.stride + (size_t)clampi(x, 0, img.width - 1) * 4;
    };
    for (int64_t y = y0; y < y1; ++y)
      for (int64_t x = x0; x < x1; ++x) {
        const double u = (x + 0.5) * tex_w / W + d.u_min, v = (y + 0.5) * tex_h / H + d.v_min;
        if (u < cd.visible_left || u >= cd.visible_left + cd.visible_width || v < cd.visible_top ||
            v >= cd.visible_top + cd.visible_height)
          continue;
        // Measured from the entry's corner, not from the visible part, so a partly hidden entry
        // shows the right section. With entry_left -256, width 512 and a 1,024-pixel image, u 0
        // maps to 256 * 1024 / 512 = 512.
        const double ix = (u - cd.entry_left) * img.width / cd.entry_width;
        const double iy = (v - cd.entry_top) * img.height / cd.entry_height;
        const uint8_t* near = at((int64_t)std::floor(ix), (int64_t)std::floor(iy));
        // The nearest pixel alone decides the class, and its alpha is written as 0, 128 or 255
        // even when the colour is filtered.
        const int cls = texel_class(near, semi);
        uint8_t* o = &c->pixels[((size_t)y * W + (size_t)x) * 4];
        // A transparent pixel erases what was painted before, including the original texel,
        // instead of letting it show through.
        if (cls == 0) {
          o[0] = o[1] = o[2] = o[3] = 0;
          continue;
        }
        o[3] = (uint8_t)cls;
        o[0] = near[0], o[1] = near[1], o[2] = near[2];
        if (!linear) continue;
        // Pixel centres lie at half positions: ix 2.25 becomes 1.75, which blends pixels 1 and 2
        // with weights 0.25 and 0.75.
        const double bx = ix - 0.5, by = iy - 0.5;
        const int64_t fx0 = (int64_t)std::floor(bx), fy0 = (int64_t)std::floor(by);
        const double fx = bx - fx0, fy = by - fy0;
        const uint8_t* q[4] = {at(fx0, fy0), at(fx0 + 1, fy0), at(fx0, fy0 + 1), at(fx0 + 1, fy0 + 1)};
        const double wts[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
        double sum = 0, acc[3] = {0, 0, 0};
        for (int k = 0; k < 4; ++k) {
          // Neighbours of another class are left out so that their colour does not bleed over the
          // edge, and dividing by sum makes up for their weight. The nearest pixel is one of the
          // four and weighs at least about 0.25.
          if (texel_class(q[k], semi) != cls) continue;
          sum += wts[k];
          for (int ch = 0; ch < 3; ++ch) acc[ch] += wts[k] * q[k][ch];
        }
        if (sum > 0)
          for (int ch = 0; ch < 3; ++ch) o[ch] = (uint8_t)std::clamp(acc[ch] / sum + 0.5, 0.0, 255.0);
      }
  }
  // The top bit keeps these ids apart from the entry indices that hd_lookup_compose stores in the
  // same texture_key field.
  c->id = (g_composition_ids++) | (1ull << 63);
  c->stamp = ++s->use_tick;
  s->compositions.push_back(c);
  s->composition_bytes += c->pixels.size();
  release();
  return c;
}

// ---- the lookup ----

void hd_image_lease_release(ImageLease* lease) {
  if (lease) *lease = ImageLease{};
}

// Ends the life of the pixels the view pointed to, so they must no longer be read afterwards.
void hd_release_replacement(ReplacementView* view) {
  if (!view) return;
  release_hold(view->hold);
  *view = ReplacementView{};
}

// A replacement is drawn scaled by a whole factor, the same on both axes; any other size is
// stretched over the texture. The pack's author hears of it once per texture.
static void warn_if_stretched(TexturePackSession* s, const ReplacementView& v, const char* file) {
  const uint32_t tw = (uint32_t)v.texel_width, th = (uint32_t)v.texel_height;
  if (v.texel_width <= 0 || v.texel_height <= 0 || v.width == 0 || v.height == 0) return;
  // A 256 x 128 image for 64 x 32 texels is 4 times as large on both axes and passes; 256 x 64
  // would be 4 and 2 and is reported.
  if (v.width % tw == 0 && v.height % th == 0 && v.width / tw == v.height / th) return;
  if (!s->stretch_warned.insert(v.texture_key).second) return;
  std::fprintf(stderr,
               "corvael: texture pack: %s is %ux%u for a %ux%u texture, not a whole multiple of it; it is "
               "stretched to fit\n",
               file && file[0] ? file : "a replacement", v.width, v.height, tw, th);
}

// On 1 the view owns a hold that the caller gives back through hd_release_replacement; on 0 the
// view is empty. The Hashes.ini pack is used when present, otherwise the config.yaml pack. With
// probe set, an image already in the GL cache is reported by size, without pixels.
int hd_lookup_compose(uint32_t texpage, uint32_t clut_x, uint32_t clut_y, const int32_t* box, uint32_t window,
                      int semi, ReplacementView* view, int probe) {
  if (!view) return 0;
  *view = ReplacementView{};
  TexturePackSession* s = hd_current_session();
  if (!s) return 0;
  ++s->draw_queries;
  TextureDrawKey k;
  if (!hd_gpu_draw_key(texpage, clut_x, clut_y, box, window, hd_vram(), &k)) return 0;
  const uint32_t mode = k.mode;
  const int32_t u0 = k.u_min, u1 = k.u_max, v0 = k.v_min, v1 = k.v_max;
  // Comes before the replace_on test, so dumps are requested even while replacement is switched
  // off.
  hd_request_dump(k, semi);
  if (!s->replace_on) return 0;
  ReplacementHold* hold = new (std::nothrow) ReplacementHold();
  if (!hold) return 0;
  try {
    const int32_t t = (int32_t)hd_texels_per_halfword(mode);
    if (s->hashes_pack) {
      TrackerMatch m;
      if (hd_tracker_lookup_draw(s->hashes_pack, &k, &m) != 1) {
        release_hold(hold);
        return 0;
      }
      // Counts a match even if its image is not ready yet; ready_draws counts the draws that
      // received one.
      ++s->matched_draws;
      // The request comes first and the image is then taken if ready. Until then the draw goes
      // without a replacement, and a later one asks again.
      hd_request_decode(s->hashes_pack, m.upload_hash, m.palette_hash);
      if (hd_decode_get(s->hashes_pack, m.upload_hash, m.palette_hash, &hold->hashes) != 1) {
        release_hold(hold);
        return 0;
      }
      view->pixels = hold->hashes.pixels;
      view->width = hold->hashes.width;
      view->height = hold->hashes.height;
      view->stride = hold->hashes.stride;
      view->texel_width = t * m.upload_width;
      view->texel_height = m.upload_height;
      // Finds the upload's left edge in page texels: u0 is rounded down to its halfword, then the
      // offset in halfwords is taken off. In P4, u0 10 with offset_x 3 gives 10 - 2 - 12 = -4.
      view->origin_u = u0 - (u0 % t) - t * m.offset_x;
      view->origin_v = v0 - m.offset_y;
      view->texture_key = (uint64_t)m.upload_hash << 32 | m.palette_hash;
      view->kind = 1;
      TrackerMatch entry;
      hd_hashes_pack_find(s->hashes_pack, m.upload_hash, m.palette_hash, &entry);
      warn_if_stretched(s, *view, entry.image_path);
    } else {
      PageCandidate cands[64];
      size_t n = 0;
      if (hd_page_candidates(s->yaml_pack, &k, semi, cands, 64, &n) != 1 || n == 0) {
        release_hold(hold);
        return 0;
      }
      ++s->matched_draws;
      const PageCandidate& c = cands[0];
      // A single candidate that covers every sampled texel can be used as it is. With a gap or
      // several candidates a composition is needed to fill in original texels.
      if (n == 1 && c.visible_left <= u0 && c.visible_top <= v0 && u1 < c.visible_left + c.visible_width &&
          v1 < c.visible_top + c.visible_height) {
        int w = 0, h = 0;
        if (probe && gl_hd_cache_lookup && gl_hd_cache_lookup(c.entry_index, hd_session_generation(), &w, &h)) {
          view->width = (uint32_t)w;
          view->height = (uint32_t)h;
          view->stride = (uint32_t)w * 4;
        } else {
          hd_request_worker_job(s->yaml_pack, c.entry_index);
          if (hd_worker_image_get(s->yaml_pack, c.entry_index, &hold->yaml) != 1) {
            release_hold(hold);
            return 0;
          }
          view->pixels = hold->yaml.pixels;
          view->width = hold->yaml.width;
          view->height = hold->yaml.height;
          view->stride = hold->yaml.stride;
        }
        view->origin_u = c.entry_left;
        view->origin_v = c.entry_top;
        view->texel_width = c.key.width;
        view->texel_height = c.key.height;
        view->texture_key = c.entry_index;
        view->kind = c.key.semi_transparent ? 3 : 2;
        warn_if_stretched(s, *view, c.image_path);
      } else {
        hold->composition = hd_compose(k, cands, n, s->yaml_pack);
        if (!hold->composition) {
          release_hold(hold);
          return 0;
        }
        const Composition& comp = *hold->composition;
        // The pixels stay valid through the hold's shared pointer even if the session evicts this
        // composition meanwhile.
        view->pixels = comp.pixels.data();
        view->width = comp.width;
        view->height = comp.height;
        view->stride = comp.width * 4;
        // A composition spans just the sampled range, so its origin is the draw's first texel
        // rather than an entry's corner.
        view->origin_u = u0;
        view->origin_v = v0;
        view->texel_width = u1 - u0 + 1;
        view->texel_height = v1 - v0 + 1;
        view->texture_key = comp.id;
        view->kind = 4;
      }
    }
  } catch (...) {
    // An exception such as a failed allocation costs this draw its replacement and nothing more;
    // the view may be half filled by then and is cleared.
    release_hold(hold);
    *view = ReplacementView{};
    return 0;
  }
  view->generation = hd_session_generation();
  // From here on the view owns the hold.
  view->hold = hold;
  ++s->ready_draws;
  return 1;
}

// Always probes the GL cache, so callers must be ready for a successful view that carries a size
// and key but no pixels.
int hd_find_replacement(uint32_t texpage, uint32_t clut_x, uint32_t clut_y, const int32_t* box, uint32_t window,
                        int semi, ReplacementView* view) {
  return hd_lookup_compose(texpage, clut_x, clut_y, box, window, semi, view, 1);
}
