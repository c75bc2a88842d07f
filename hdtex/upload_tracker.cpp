// The upload tracker: which parts of VRAM still hold the pixels of each CPU-to-VRAM upload, and
// which single upload covers the whole area a textured draw samples.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "core/hash.h"
#include "hdtex/hashes_pack.h"

namespace {

// A rectangle in VRAM halfwords that crosses no edge, with sx and sy giving its offset inside the
// rectangle it was cut from.
struct Part {
  uint32_t x, y, w, h, sx, sy;
};

// Splits a rectangle at the right and bottom edges of VRAM (empty for a bad size).
int split_edges(uint32_t x, uint32_t y, uint32_t width, uint32_t height, Part out[4]) {
  if (width < 1 || width > 1024 || height < 1 || height > 512) return 0;
  // Positions wrap, sizes do not. For 100x50 at (1000, 500), w1 is 24 and h1 is 12, and the parts
  // are 24x12 at (1000, 500), 76x12 at (0, 500), 24x38 at (1000, 0) and 76x38 at (0, 0), the last
  // with source offset (24, 12).
  x %= 1024;
  y %= 512;
  const uint32_t w1 = std::min(width, 1024 - x), h1 = std::min(height, 512 - y);
  int n = 0;
  out[n++] = {x, y, w1, h1, 0, 0};
  if (width > w1) out[n++] = {0, y, width - w1, h1, w1, 0};
  if (height > h1) out[n++] = {x, 0, w1, height - h1, 0, h1};
  if (width > w1 && height > h1) out[n++] = {0, 0, width - w1, height - h1, w1, h1};
  return n;
}

void grow(HdRect* box, const HdRect& r) {
  if (box->width == 0 || box->height == 0) {
    *box = r;
    return;
  }
  const uint32_t right = std::max(box->x + box->width, r.x + r.width);
  const uint32_t bottom = std::max(box->y + box->height, r.y + r.height);
  box->x = std::min(box->x, r.x);
  box->y = std::min(box->y, r.y);
  box->width = right - box->x;
  box->height = bottom - box->y;
}

bool overlaps(uint32_t ax, uint32_t ay, uint32_t aw, uint32_t ah, uint32_t bx, uint32_t by, uint32_t bw, uint32_t bh) {
  return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

// An upload that wraps gets a box spanning the gap as well: pieces at x 1000 to 1023 and 0 to 75
// give x 0 and width 1024. The box can therefore only rule a record out; the pieces decide.
HdRect piece_box(const std::vector<UploadPiece>& pieces) {
  HdRect b{0, 0, 0, 0};
  for (const UploadPiece& p : pieces) grow(&b, HdRect{p.x, p.y, p.width, p.height});
  return b;
}

// Appends the pieces left of P after taking the rectangle R away, in the fixed order above,
// below, left, right.
void subtract(const UploadPiece& p, uint32_t rx, uint32_t ry, uint32_t rw, uint32_t rh, std::vector<UploadPiece>* out) {
  if (!overlaps(p.x, p.y, p.width, p.height, rx, ry, rw, rh)) {
    out->push_back(p);
    return;
  }
  // Above and below take the full width, left and right just the rows between, so the strips do
  // not overlap. Taking 2x2 at (4, 4) from 10x10 at (0, 0) leaves 10x4 at (0, 0), 10x4 at (0, 6),
  // 4x2 at (0, 4) and 4x2 at (6, 4). The source offset moves along with the corner and still names
  // the same uploaded halfword.
  const uint32_t top = std::max(p.y, ry), bottom = std::min(p.y + p.height, ry + rh);
  const uint32_t left = std::max(p.x, rx), right = std::min(p.x + p.width, rx + rw);
  if (top > p.y) out->push_back({p.x, p.y, p.width, top - p.y, p.source_x, p.source_y});
  if (p.y + p.height > bottom)
    out->push_back({p.x, bottom, p.width, p.y + p.height - bottom, p.source_x, p.source_y + (bottom - p.y)});
  if (left > p.x) out->push_back({p.x, top, left - p.x, bottom - top, p.source_x, p.source_y + (top - p.y)});
  if (p.x + p.width > right)
    out->push_back({right, top, p.x + p.width - right, bottom - top, p.source_x + (right - p.x),
                    p.source_y + (top - p.y)});
}

// Enters the record in each 32x32 cell its box touches, in a grid of 32 columns and 16 rows.
// by_sequence keeps the bare address, so r must already sit in t->records and not in a local.
void index_record(UploadTracker* t, UploadRecord* r) {
  if (r->pieces.empty() || r->box.width == 0 || r->box.height == 0) return;
  t->by_sequence[r->sequence] = r;
  const uint32_t r0 = r->box.y / 32, r1 = std::min<uint32_t>((r->box.y + r->box.height - 1) / 32, 15);
  const uint32_t c0 = r->box.x / 32, c1 = std::min<uint32_t>((r->box.x + r->box.width - 1) / 32, 31);
  for (uint32_t row = r0; row <= r1; ++row)
    for (uint32_t col = c0; col <= c1; ++col) {
      const uint16_t cell = (uint16_t)(row * 32 + col);
      t->grid[cell].push_back(r->sequence);
      r->cells.push_back(cell);
    }
}

// Works from the cell list saved at indexing time, not from the box, so it still finds the old
// entries after the box has been recomputed.
void unlink_record(UploadTracker* t, UploadRecord* r) {
  for (uint16_t cell : r->cells) {
    std::vector<uint64_t>& list = t->grid[cell];
    list.erase(std::remove(list.begin(), list.end(), r->sequence), list.end());
  }
  r->cells.clear();
  t->by_sequence.erase(r->sequence);
}

// Needed whenever records may have moved in memory, since by_sequence holds their addresses. The
// cell lists are emptied first because index_record only appends.
void rebuild_index(UploadTracker* t) {
  for (auto& cell : t->grid) cell.clear();
  t->by_sequence.clear();
  t->box = HdRect{0, 0, 0, 0};
  for (UploadRecord& r : t->records) r.cells.clear();
  for (UploadRecord& r : t->records) {
    index_record(t, &r);
    grow(&t->box, r.box);
  }
}

// Collects the records whose boxes share a cell with the parts, so some may not really overlap
// them. Sorting puts the lowest sequence first and lets duplicates from several cells be removed.
// The result is a copy, so a caller may change the grid while walking it.
std::vector<uint64_t> gather(const UploadTracker* t, const Part* parts, int n) {
  std::vector<uint64_t> seq;
  for (int i = 0; i < n; ++i) {
    const Part& p = parts[i];
    if (!p.w || !p.h) continue;
    const uint32_t r0 = p.y / 32, r1 = std::min<uint32_t>((p.y + p.h - 1) / 32, 15);
    const uint32_t c0 = p.x / 32, c1 = std::min<uint32_t>((p.x + p.w - 1) / 32, 31);
    for (uint32_t row = r0; row <= r1; ++row)
      for (uint32_t col = c0; col <= c1; ++col) {
        const std::vector<uint64_t>& cell = t->grid[row * 32 + col];
        seq.insert(seq.end(), cell.begin(), cell.end());
      }
  }
  std::sort(seq.begin(), seq.end());
  seq.erase(std::unique(seq.begin(), seq.end()), seq.end());
  return seq;
}

// Drops the oldest records until the tracker is within its bounds again.
void enforce_bounds(UploadTracker* t) {
  bool dropped = false;
  while (!t->records.empty() && (t->records.size() > kTrackerMaxRecords || t->piece_count > kTrackerMaxPieces)) {
    // The record leaves the index while its cells and sequence can still be read. Removing the
    // front of a deque keeps the addresses of the others valid, so no rebuild is needed.
    UploadRecord& oldest = t->records.front();
    unlink_record(t, &oldest);
    t->piece_count -= oldest.pieces.size();
    t->records.pop_front();
    dropped = true;
  }
  if (dropped) {
    // The tracker box shrinks to the records that are left.
    t->box = HdRect{0, 0, 0, 0};
    for (const UploadRecord& r : t->records) grow(&t->box, r.box);
  }
}

}  // namespace

uint32_t hd_crc32_halfwords(const uint16_t* halfwords, uint64_t count) {
  if (!halfwords || count == 0) return 0;
  uint32_t crc = 0xFFFFFFFFu;
  uint8_t buf[2048];
  for (uint64_t done = 0; done < count;) {
    const size_t n = (size_t)std::min<uint64_t>(count - done, 1024);
    for (size_t i = 0; i < n; ++i) {
      // The low byte goes first on any host: 0x1234 is fed as 0x34, 0x12.
      buf[2 * i] = (uint8_t)halfwords[done + i];
      buf[2 * i + 1] = (uint8_t)(halfwords[done + i] >> 8);
    }
    crc = crc32_update(crc, buf, 2 * n);
    done += n;
  }
  return ~crc;
}

int hd_tracker_record_upload(UploadTracker* t, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                             const uint16_t* pixels, uint64_t count, uint32_t* hash_out) {
  if (hash_out) *hash_out = 0;
  width &= 0xFFFF;
  height &= 0xFFFF;
  if (!t || !pixels || width < 1 || width > 1024 || height < 1 || height > 512 || count < (uint64_t)width * height)
    return 0;
  const uint32_t hash = hd_crc32_halfwords(pixels, (uint64_t)width * height);
  // Must run before the new record is added, or the upload would cut away its own pieces. Older
  // records lose just the area being overwritten.
  hd_tracker_invalidate(t, x, y, width, height);

  UploadRecord r;
  r.sequence = t->next_sequence++;
  r.upload_hash = hash;
  r.width = (uint16_t)width;
  r.height = (uint16_t)height;
  Part parts[4];
  const int n = split_edges(x, y, width, height, parts);
  for (int i = 0; i < n; ++i) r.pieces.push_back({parts[i].x, parts[i].y, parts[i].w, parts[i].h, parts[i].sx, parts[i].sy});
  r.box = piece_box(r.pieces);
  grow(&t->box, r.box);
  t->piece_count += r.pieces.size();
  t->records.push_back(std::move(r));
  // The new record has the highest sequence, so appending it to its cells keeps every cell in
  // the order a full rebuild would give.
  index_record(t, &t->records.back());
  enforce_bounds(t);
  if (hash_out) *hash_out = hash;
  return 1;
}

void hd_tracker_invalidate(UploadTracker* t, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  width &= 0xFFFF;
  height &= 0xFFFF;
  x &= 0xFFFF;
  y &= 0xFFFF;
  if (!t || width < 1 || width > 1024 || height < 1 || height > 512 || t->box.width == 0 || t->box.height == 0) return;
  // Quick exit for an area that misses all records. It applies only without wrapping, as
  // overlaps() knows nothing of the VRAM edges. t->box may be larger than the records need, but
  // not smaller.
  if (x + width <= 1024 && y + height <= 512 &&
      !overlaps(x, y, width, height, t->box.x, t->box.y, t->box.width, t->box.height))
    return;
  Part parts[4];
  const int n = split_edges(x, y, width, height, parts);
  bool emptied = false;
  for (uint64_t seq : gather(t, parts, n)) {
    auto it = t->by_sequence.find(seq);
    if (it == t->by_sequence.end()) continue;
    UploadRecord* r = it->second;
    bool changed = false;
    for (int i = 0; i < n; ++i) {
      const Part& p = parts[i];
      if (!overlaps(p.x, p.y, p.w, p.h, r->box.x, r->box.y, r->box.width, r->box.height)) continue;
      std::vector<UploadPiece> next;
      for (const UploadPiece& piece : r->pieces) subtract(piece, p.x, p.y, p.w, p.h, &next);
      // One piece can leave up to four, so the total can rise as well as fall.
      t->piece_count += next.size();
      t->piece_count -= r->pieces.size();
      r->pieces = std::move(next);
      changed = true;
    }
    if (!changed) continue;
    r->box = piece_box(r->pieces);
    // The record goes back in under its new box. One with no pieces stays out of the index and
    // waits for the erase below, since erasing it here could invalidate addresses that by_sequence
    // still holds.
    unlink_record(t, r);
    if (!r->pieces.empty()) index_record(t, r);
    else emptied = true;
  }
  if (!emptied) return;
  t->records.erase(std::remove_if(t->records.begin(), t->records.end(),
                                  [](const UploadRecord& r) { return r.pieces.empty(); }),
                   t->records.end());
  rebuild_index(t);
}

// Returns -1 for missing or unusable input, 0 for no match, 1 for a single match and 2 when the
// choice is ambiguous. out is filled only for 1 and is otherwise left reset.
int hd_tracker_lookup_draw(const HashesPack* pack, const TextureDrawKey* key, TrackerMatch* out) {
  if (out) *out = TrackerMatch{};
  if (!pack || !key || key->mode > 2 || !key->vram || key->vram_length < kHdVramHalfwords) return -1;
  const UploadTracker* t = &pack->tracker;
  const uint32_t tx = hd_texels_per_halfword(key->mode);
  uint32_t us[2][2], vs[2][2];
  int nu = 0, nv = 0;
  // A maximum below the minimum means the range wraps at 256: u from 250 to 5 becomes 250 to 255
  // and 0 to 5.
  if (key->u_max >= key->u_min) us[nu++][0] = key->u_min, us[nu - 1][1] = key->u_max;
  else us[nu++][0] = key->u_min, us[nu - 1][1] = 255, us[nu++][0] = 0, us[nu - 1][1] = key->u_max;
  if (key->v_max >= key->v_min) vs[nv++][0] = key->v_min, vs[nv - 1][1] = key->v_max;
  else vs[nv++][0] = key->v_min, vs[nv - 1][1] = 255, vs[nv++][0] = 0, vs[nv - 1][1] = key->v_max;
  // Two u ranges by two v ranges make up to four rectangles, and each can split into four at the
  // VRAM edges, hence 16.
  Part area[16];
  int na = 0;
  for (int v = 0; v < nv; ++v)
    for (int u = 0; u < nu; ++u) {
      const uint32_t ax = key->page_x + us[u][0] / tx, ay = key->page_y + vs[v][0];
      // Both ends are divided before subtracting, so that partly used halfwords count. At 4 texels
      // per halfword, u 10 to 21 touches halfwords 2 to 5, a width of 5 - 2 + 1 = 4, though 12
      // texels alone would suggest 3.
      const uint32_t aw = us[u][1] / tx - us[u][0] / tx + 1, ah = vs[v][1] - vs[v][0] + 1;
      na += split_edges(ax, ay, aw, ah, area + na);
    }
  if (na == 0) return -1;
  const uint32_t pal = key->mode == 2 ? 0 : hd_palette_crc(key->vram, key->clut_x, key->clut_y, key->mode);

  const UploadRecord* match = nullptr;
  const HashesPackEntry* match_entry = nullptr;
  for (uint64_t seq : gather(t, area, na)) {
    auto it = t->by_sequence.find(seq);
    if (it == t->by_sequence.end()) continue;
    const UploadRecord* r = it->second;
    // The upload hash fills the high 32 bits of the key and the palette hash the low 32. With this
    // test first, coverage is worked out only for uploads the pack has an entry for.
    auto e = pack->index.find((uint64_t)r->upload_hash << 32 | pal);
    if (e == pack->index.end()) continue;
    bool covers = true;
    for (int i = 0; i < na && covers; ++i) {
      // Takes the record's pieces out of the area one by one; the area is covered when nothing is
      // left. Pieces of different uploads are not combined.
      std::vector<UploadPiece> left{{area[i].x, area[i].y, area[i].w, area[i].h, 0, 0}}, next;
      for (const UploadPiece& p : r->pieces) {
        next.clear();
        for (const UploadPiece& rem : left) subtract(rem, p.x, p.y, p.width, p.height, &next);
        left.swap(next);
        if (left.empty()) break;
      }
      covers = left.empty();
    }
    if (!covers) continue;
    // The loop goes on after the first match so that a second covering upload with an entry is
    // noticed.
    if (match || e->second.ambiguous) return 2;
    match = r;
    match_entry = &e->second;
  }
  if (!match) return 0;
  if (out) {
    out->upload_hash = match_entry->upload_hash;
    out->palette_hash = match_entry->palette_hash;
    // These pointers borrow from strings in the pack entry, so they hold only while that entry
    // stays alive and unchanged.
    out->image_path = match_entry->file.c_str();
    out->ini_name = match_entry->ini_name.c_str();
    out->sequence = match->sequence;
    out->upload_width = match->width;
    out->upload_height = match->height;
    // Finds the halfword of the draw's first texel and its place in the upload. With page_x 64,
    // u_min 8 and 4 texels per halfword, s is 66; in a piece at x 60 with source_x 0 that gives
    // offset_x 6.
    const uint32_t s = (key->page_x + key->u_min / tx) % 1024, v = (key->page_y + key->v_min) % 512;
    for (const UploadPiece& p : match->pieces)
      if (s >= p.x && s < p.x + p.width && v >= p.y && v < p.y + p.height) {
        out->offset_x = (uint16_t)(s - p.x + p.source_x);
        out->offset_y = (uint16_t)(v - p.y + p.source_y);
        break;
      }
  }
  return 1;
}

int hd_tracker_lookup_params(const HashesPack* pack, uint32_t texpage, uint16_t clut_x, uint16_t clut_y, uint8_t u_min,
                             uint8_t u_max, uint8_t v_min, uint8_t v_max, const uint16_t* vram, uint64_t vram_length,
                             TrackerMatch* out) {
  if (out) *out = TrackerMatch{};
  // Bits 0 to 3 give the page column in steps of 64, bit 4 the row in steps of 256, and bits 7 and
  // 8 the mode. 0x115 gives page (320, 256) and mode 2.
  const uint32_t depth = (texpage >> 7) & 3;
  if (depth == 3) return -1;
  TextureDrawKey k{};
  k.page_x = (uint16_t)((texpage & 0xF) * 64);
  k.page_y = (uint16_t)(((texpage >> 4) & 1) * 256);
  k.mode = (uint8_t)depth;
  k.u_min = u_min;
  k.u_max = u_max;
  k.v_min = v_min;
  k.v_max = v_max;
  k.clut_x = clut_x;
  k.clut_y = clut_y;
  k.vram = vram;
  k.vram_length = vram_length;
  return hd_tracker_lookup_draw(pack, &k, out);
}

// next_sequence is left alone, so numbering goes on from where it was after a reset.
void hd_tracker_reset(UploadTracker* t) {
  if (!t) return;
  t->records.clear();
  for (auto& cell : t->grid) cell.clear();
  t->by_sequence.clear();
  t->box = HdRect{0, 0, 0, 0};
  t->piece_count = 0;
}

size_t hd_tracker_upload_count(const UploadTracker* t) { return t ? t->records.size() : 0; }

uint32_t hd_draw_palette_hash(uint32_t mode, const uint16_t* vram, uint64_t vram_length, uint16_t clut_x,
                              uint16_t clut_y) {
  if (mode > 1 || !vram || vram_length < kHdVramHalfwords) return 0;
  return hd_palette_crc(vram, clut_x, clut_y, mode);
}

// ---- the tracker state carried over reloads and save-state slots ------------------------------

namespace {

// The state is a 24-byte header, then 20 bytes for each record, followed by its pieces at 12 bytes
// each. One record with one piece takes 24 + 20 + 12 = 56 bytes.
constexpr size_t kStateHeader = 24, kStateMax = 8u << 20;

void put16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
void put32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
uint64_t get64(const uint8_t* p) { return (uint64_t)get32(p) | (uint64_t)get32(p + 4) << 32; }

// The source offset is checked against the upload size before being subtracted from it, so the
// unsigned difference cannot wrap. With width 100 and source_x 90, a piece 10 wide passes and one
// 11 wide fails.
bool piece_ok(const UploadPiece& p, uint32_t width, uint32_t height) {
  return p.width && p.height && p.x <= 1023 && p.y <= 511 && p.x + p.width <= 1024 && p.y + p.height <= 512 &&
         p.source_x < width && p.source_y < height && width - p.source_x >= p.width && height - p.source_y >= p.height;
}

// Reads a whole state; nothing is kept unless `out` is given and the state is valid.
bool parse_state(const uint8_t* b, size_t size, std::deque<UploadRecord>* out, uint64_t* next_out, size_t* pieces_out) {
  if (!b || size < kStateHeader || size > kStateMax) return false;
  if (std::memcmp(b, "HDT1", 4) || get16(b + 4) != 1 || get16(b + 6) != 0 || get32(b + 20) != 0) return false;
  const uint64_t next = get64(b + 8);
  const uint32_t count = get32(b + 16);
  if (next == 0 || count > kTrackerMaxRecords) return false;
  std::deque<UploadRecord> records;
  std::unordered_set<uint64_t> seen;
  size_t at = kStateHeader, total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (size - at < 20) return false;
    UploadRecord r;
    r.sequence = get64(b + at);
    r.upload_hash = get32(b + at + 8);
    const int16_t w = (int16_t)get16(b + at + 12), h = (int16_t)get16(b + at + 14);
    const uint32_t n = get32(b + at + 16);
    at += 20;
    if (r.sequence == 0 || w < 1 || w > 1024 || h < 1 || h > 512 || n == 0 || n > kTrackerMaxPieces - total) return false;
    // Dividing the bytes left, rather than multiplying n by 12, rules out an overflow, and the
    // pieces read below are known to be present.
    if ((size - at) / 12 < n) return false;
    r.width = (uint16_t)w;
    r.height = (uint16_t)h;
    for (uint32_t j = 0; j < n; ++j, at += 12) {
      const UploadPiece p{get16(b + at), get16(b + at + 2), get16(b + at + 4), get16(b + at + 6), get16(b + at + 8),
                          get16(b + at + 10)};
      if (!piece_ok(p, r.width, r.height)) return false;
      for (const UploadPiece& q : r.pieces)
        if (overlaps(p.x, p.y, p.width, p.height, q.x, q.y, q.width, q.height)) return false;
      r.pieces.push_back(p);
    }
    total += n;
    // Sequences must be unique, as they key the index, and below next, so that a later upload
    // cannot take one already in use.
    if (!seen.insert(r.sequence).second || r.sequence >= next) return false;
    r.box = piece_box(r.pieces);
    records.push_back(std::move(r));
  }
  if (at != size) return false;
  if (out) *out = std::move(records);
  if (next_out) *next_out = next;
  if (pieces_out) *pieces_out = total;
  return true;
}

}  // namespace

// A null tracker gives an empty state of 24 bytes whose next sequence is 1. The buffer comes from
// malloc, so the caller releases it with free. It is handed over as the last step; a failure in
// between leaves *state null.
int hd_tracker_serialize(const UploadTracker* t, uint8_t** state, size_t* size) {
  if (!state || !size) return 0;
  *state = nullptr;
  try {
    const uint64_t next = t ? t->next_sequence : 1;
    const size_t count = t ? t->records.size() : 0;
    if (next == 0 || count > kTrackerMaxRecords) return 0;
    size_t pieces = 0;
    if (t)
      for (const UploadRecord& r : t->records) {
        if (r.sequence == 0 || r.sequence >= next || r.width < 1 || r.width > 1024 || r.height < 1 || r.height > 512 ||
            r.pieces.empty())
          return 0;
        pieces += r.pieces.size();
        if (pieces > kTrackerMaxPieces) return 0;
        for (const UploadPiece& p : r.pieces)
          if (!piece_ok(p, r.width, r.height)) return 0;
      }
    const size_t total = kStateHeader + 20 * count + 12 * pieces;
    if (total > kStateMax) return 0;
    uint8_t* out = static_cast<uint8_t*>(std::malloc(total));
    if (!out) return 0;
    std::memcpy(out, "HDT1", 4);
    put16(out + 4, 1);
    put16(out + 6, 0);
    put64(out + 8, next);
    put32le(out + 16, (uint32_t)count);
    put32le(out + 20, 0);
    size_t at = kStateHeader;
    if (t)
      for (const UploadRecord& r : t->records) {
        put64(out + at, r.sequence);
        put32le(out + at + 8, r.upload_hash);
        put16(out + at + 12, r.width);
        put16(out + at + 14, r.height);
        put32le(out + at + 16, (uint32_t)r.pieces.size());
        at += 20;
        for (const UploadPiece& p : r.pieces) {
          const uint32_t v[6] = {p.x, p.y, p.width, p.height, p.source_x, p.source_y};
          for (int i = 0; i < 6; ++i) put16(out + at + 2 * i, (uint16_t)v[i]);
          at += 12;
        }
      }
    *state = out;
    *size = total;
    return 1;
  } catch (...) {
    return 0;
  }
}

int hd_tracker_validate(const uint8_t* bytes, size_t size) {
  try {
    return parse_state(bytes, size, nullptr, nullptr, nullptr) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int hd_tracker_restore(UploadTracker* t, const uint8_t* bytes, size_t size) {
  try {
    // Parsing into locals leaves the tracker as it was when the bytes are refused. A valid state
    // with a null tracker still gives 1.
    std::deque<UploadRecord> records;
    uint64_t next = 0;
    size_t pieces = 0;
    if (!parse_state(bytes, size, &records, &next, &pieces)) return 0;
    if (!t) return 1;
    t->records = std::move(records);
    t->next_sequence = next;
    t->piece_count = pieces;
    // The grid, by_sequence and the boxes' union are not part of the state, and the old addresses
    // went with the old records, so they are built anew.
    rebuild_index(t);
    return 1;
  } catch (...) {
    return 0;
  }
}
