// The dump authoring tracker: copies of recent uploads and texture pages (Sources), the VRAM
// rectangles that still hold each upload's data, the palette records that textured draws leave on
// them, and when a Source's dumps are queued.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "hdtex/yaml_pack.h"

namespace {

// Sources live in pack->pending while write or page records refer to them; once none does,
// hd_finalize_sources queues the dump and drops the Source. An upload first invalidates the area
// it overwrites, then captures the new pixels and adds a record. A draw finds the Sources under
// its texture area and adds palette records to them. A copy takes two calls: hd_track_copy notes
// what to recapture and hd_track_copy_done captures it. bytes_in_use and palette_record_count are
// budgets that must follow what pending holds, and the worker's queue state and error text are
// read under its lock.
bool overlaps(const HdRect& a, const HdRect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Shared edges count as inside, so a rectangle contains itself.
bool contains(const HdRect& outer, const HdRect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

// Covers any gap between the two as well: {0, 0, 16, 16} and {32, 0, 16, 16} give {0, 0, 48, 16}.
HdRect bound(const HdRect& a, const HdRect& b) {
  const uint32_t x = std::min(a.x, b.x), y = std::min(a.y, b.y);
  return HdRect{x, y, std::max(a.x + a.width, b.x + b.width) - x, std::max(a.y + a.height, b.y + b.height) - y};
}

void put_message(char* message, size_t capacity, const std::string& text) {
  if (message && capacity) std::snprintf(message, capacity, "%s", text.c_str());
}

// Runs a reporting operation: a thrown failure writes its own text (or the fallback) and gives -1.
template <class F>
int reported(char* message, size_t capacity, const char* fallback, F run) {
  try {
    return run();
  } catch (const std::exception& e) {
    put_message(message, capacity, e.what());
  } catch (...) {
    put_message(message, capacity, fallback);
  }
  return -1;
}

bool vram_ok(const uint16_t* vram, uint64_t length) { return vram && length >= kHdVramHalfwords; }

bool referenced(const ConfigYamlPack* pack, const Source* s) {
  for (const VramWriteRecord& r : pack->write_records)
    if (r.source.get() == s) return true;
  for (const PageRecord& r : pack->page_records)
    if (r.source.get() == s) return true;
  return false;
}

// Removes a pending Source and every record that refers to it.
void discard(ConfigYamlPack* pack, size_t index) {
  // The pointer stays valid through both erasures because pending still holds a reference; the
  // last line of the function gives that up, so nothing may read s after it.
  Source* s = pack->pending[index].get();
  pack->write_records.erase(std::remove_if(pack->write_records.begin(), pack->write_records.end(),
                                           [s](const VramWriteRecord& r) { return r.source.get() == s; }),
                            pack->write_records.end());
  pack->page_records.erase(std::remove_if(pack->page_records.begin(), pack->page_records.end(),
                                          [s](const PageRecord& r) { return r.source.get() == s; }),
                           pack->page_records.end());
  pack->bytes_in_use -= (uint64_t)s->width * s->height * 2;
  // The min keeps the unsigned count from wrapping below zero.
  pack->palette_record_count -= std::min<uint64_t>(s->records.size(), pack->palette_record_count);
  pack->pending.erase(pack->pending.begin() + (ptrdiff_t)index);
}

// Modes above 1 carry no palette; otherwise the palette is a single row of count halfwords at the
// CLUT position.
bool palette_row_overlaps(const PaletteRecord& r, const HdRect& piece) {
  if (r.mode > 1 || r.count == 0) return false;
  return overlaps(HdRect{r.clut_x, r.clut_y, r.count, 1}, piece);
}

void drop_candidate_caches(ConfigYamlPack* pack) {
  pack->hash_memo.clear();
  pack->candidate_lists.clear();
}

// Takes one rectangle that does not wrap. Write records are cut around it, while page records,
// hash memos and candidate lists that touch it are dropped whole. The new list is built aside and
// swapped in at the end, but kept records are moved out of the old one on the way, so after an
// exception the old list is no longer usable.
void invalidate_piece(ConfigYamlPack* pack, const HdRect& piece) {
  std::vector<VramWriteRecord> next;
  next.reserve(pack->write_records.size());
  const uint32_t max_splits = pack->options.max_vram_write_splits;
  for (VramWriteRecord& r : pack->write_records) {
    if (!overlaps(r.rect, piece)) {
      if (next.size() < kHdMaxTracked) next.push_back(std::move(r));
      continue;
    }
    // A record is dropped whole when it has been cut too often, when nothing of it would remain,
    // or when the list may lack room for four cuts. Dropping loses tracking only; the Source stays
    // in pending for hd_finalize_sources.
    if (r.splits >= max_splits || contains(piece, r.rect) || next.size() > kHdMaxTracked - 4) continue;
    const uint32_t ix0 = std::max(r.rect.x, piece.x), ix1 = std::min(r.rect.x + r.rect.width, piece.x + piece.width);
    const uint32_t iy0 = std::max(r.rect.y, piece.y), iy1 = std::min(r.rect.y + r.rect.height, piece.y + piece.height);
    const uint32_t right = r.rect.x + r.rect.width, bottom = r.rect.y + r.rect.height;
    // Top and bottom strips take the full width, left and right ones only the rows between.
    // Cutting {16, 16, 16, 16} out of {0, 0, 64, 64} gives {0, 0, 64, 16}, {0, 32, 64, 32}, {0,
    // 16, 16, 16} and {32, 16, 32, 16}.
    const HdRect cuts[4] = {{r.rect.x, r.rect.y, r.rect.width, iy0 - r.rect.y},
                            {r.rect.x, iy1, r.rect.width, bottom - iy1},
                            {r.rect.x, iy0, ix0 - r.rect.x, iy1 - iy0},
                            {ix1, iy0, right - ix1, iy1 - iy0}};
    // The cuts share the one Source, which keeps its full pixel copy. A piece that reaches an edge
    // of the record makes an empty strip, which is skipped.
    for (const HdRect& c : cuts)
      if (c.width && c.height) next.push_back(VramWriteRecord{r.source, c, r.splits + 1});
  }
  pack->write_records = std::move(next);
  pack->page_records.erase(
      std::remove_if(pack->page_records.begin(), pack->page_records.end(),
                     [&](const PageRecord& p) {
                       const Source& s = *p.source;
                       if (overlaps(HdRect{s.x, s.y, s.width, s.height}, piece)) return true;
                       // A page also goes when a palette one of its draws used is overwritten,
                       // even though its own pixels are intact.
                       for (const PaletteRecord& r : s.records)
                         if (palette_row_overlaps(r, piece)) return true;
                       return false;
                     }),
      pack->page_records.end());
  pack->hash_memo.erase(std::remove_if(pack->hash_memo.begin(), pack->hash_memo.end(),
                                       [&](const RectHashMemo& m) { return overlaps(m.rect, piece); }),
                        pack->hash_memo.end());
  pack->candidate_lists.erase(
      std::remove_if(pack->candidate_lists.begin(), pack->candidate_lists.end(),
                     [&](const PageCandidateList& l) {
                       const uint32_t t = hd_texels_per_halfword(l.key.mode);
                       // The page's width in VRAM columns depends on the mode: at t = 4 it is 256
                       // / 4 = 64. The test of t also guards that division.
                       if (t && overlaps(HdRect{l.key.page_x, l.key.page_y, 256 / t, 256}, piece)) return true;
                       if (l.key.mode <= 1) {
                         const uint32_t n = l.key.mode == 0 ? 16 : 256;
                         if (overlaps(HdRect{l.key.clut_x, l.key.clut_y, n, 1}, piece)) return true;
                       }
                       return false;
                     }),
      pack->candidate_lists.end());
}

}  // namespace

// Copies a VRAM rectangle into a new pending Source, evicting the oldest ones until it fits. The
// caller must add a record for the result before hd_finalize_sources runs again, or the Source
// counts as unreferenced and is dumped and dropped. Null means refused, and Sources may already
// have been evicted by then.
SourceRef hd_capture_source(ConfigYamlPack* pack, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                            const uint16_t* vram, uint8_t kind) {
  if (!pack || !vram || width == 0 || height == 0 || x + width > 1024 || y + height > 512) return nullptr;
  const uint64_t bytes = (uint64_t)width * height * 2;
  // A copy larger than the whole budget could never fit, so it is refused before the loop evicts
  // anything for it.
  if (bytes > pack->max_hash_cache_vram_bytes) {
    pack->dump_error = "upload snapshot exceeds bounded authoring budget";
    return nullptr;
  }
  // Each pass returns or removes one pending Source, so the loop ends.
  for (;;) {
    if (pack->bytes_in_use + bytes <= pack->max_hash_cache_vram_bytes && pack->write_records.size() < kHdMaxTracked &&
        pack->pending.size() < kHdMaxTracked) {
      auto s = std::make_shared<Source>();
      s->x = x;
      s->y = y;
      s->width = width;
      s->height = height;
      s->pixels.resize((size_t)width * height);
      // VRAM rows are 1024 halfwords apart, while the copy is packed at the rectangle's own width.
      for (uint32_t row = 0; row < height; ++row)
        std::memcpy(&s->pixels[(size_t)row * width], vram + (size_t)(y + row) * 1024 + x, (size_t)width * 2);
      s->hash = hd_hash_halfwords(s->pixels.data(), s->pixels.size());
      s->owner = pack;
      s->kind = kind;
      s->used = 0;
      s->dirty = 0;
      pack->bytes_in_use += bytes;
      pack->pending.push_back(s);
      return s;
    }
    if (pack->pending.empty()) return nullptr;
    // New Sources are appended, so the front is the oldest. Its dump has to be queued before
    // discard removes it; if queuing fails, it stays and the capture is refused.
    if (!hd_queue_dump(pack, pack->pending.front().get(), false)) return nullptr;
    discard(pack, 0);
    pack->candidate_lists.clear();
  }
}

void hd_finalize_sources(ConfigYamlPack* pack) {
  if (!pack) return;
  // The index moves only past Sources that stay, because discard shifts the next one into slot i.
  for (size_t i = 0; i < pack->pending.size();) {
    Source* s = pack->pending[i].get();
    if (referenced(pack, s)) {
      ++i;
      continue;
    }
    if (hd_queue_dump(pack, s, false)) {
      discard(pack, i);
      continue;
    }
    // An earlier error text is kept. The Source stays pending, so the next call tries it again.
    if (pack->dump_error.empty()) pack->dump_error = "texture dump could not be finalized";
    ++i;
  }
}

void hd_track_invalidate(ConfigYamlPack* pack, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  if (!pack) return;
  // Sizes are cut to 16 bits before the zero test, so 0x10000 counts as empty.
  width &= 0xFFFF;
  height &= 0xFFFF;
  if (width == 0 || height == 0) return;
  // A rectangle larger than VRAM would overlap itself when wrapped, so all tracking is reset
  // instead.
  if (width > 1024 || height > 512) {
    hd_reset_authoring(pack);
    return;
  }
  x %= 1024;
  y %= 512;
  const uint32_t w1 = std::min(width, 1024 - x), h1 = std::min(height, 512 - y);
  // The rectangle wraps at both VRAM edges. With x = 1000 and width 48, w1 is 24 and the other 24
  // columns start at x = 0; with y = 500 and height 20, h1 is 12 and 8 rows start at y = 0.
  const HdRect pieces[4] = {{x, y, w1, h1}, {0, y, width - w1, h1}, {x, 0, w1, height - h1}, {0, 0, width - w1, height - h1}};
  try {
    for (const HdRect& p : pieces)
      if (p.width && p.height) invalidate_piece(pack, p);
  } catch (...) {
    // The exception may have left write records whose Source was moved out, so all records go. The
    // Sources themselves are still held by pending.
    pack->write_records.clear();
    pack->page_records.clear();
    drop_candidate_caches(pack);
  }
  // Runs once after all pieces, when it is settled which Sources have lost their last record.
  hd_finalize_sources(pack);
}

// vram must already hold the uploaded pixels, because the Source is captured from it. Returns 1
// only when a new write record was added.
int hd_track_upload(ConfigYamlPack* pack, uint16_t x, uint16_t y, uint16_t width, uint16_t height,
                    const uint16_t* vram, uint64_t length) {
  if (!pack) return 0;
  hd_track_invalidate(pack, x, y, width, height);
  // An upload that crosses a VRAM edge still invalidates what it wrapped over, but gets no record.
  if (!vram_ok(vram, length) || !width || !height || x + width > 1024 || y + height > 512) return 0;
  try {
    HdRect rect{x, y, width, height};
    bool merge = false;
    // Joins uploads that arrive in strips. After a 64 x 16 upload at y = 0, one of the same x and
    // width at y = 16 satisfies s.y + s.height == y and the two become one 64 x 32 Source.
    if (!pack->write_records.empty()) {
      const VramWriteRecord& last = pack->write_records.back();
      const Source& s = *last.source;
      const bool vertical = height <= pack->options.max_vram_write_coalesce_height && s.x == x && s.width == width &&
                            s.y + s.height == y;
      const bool horizontal = width <= pack->options.max_vram_write_coalesce_width && s.y == y &&
                              s.height == height && s.x + s.width == x;
      // splits == 0 shows that no later write has cut into the last upload, so VRAM still holds
      // all its pixels and the union can be read afresh. An upload that a draw has used keeps its
      // own Source.
      merge = last.splits == 0 && !s.used && (vertical || horizontal);
      if (merge) {
        // The union must be computed before pop_back, since last and s refer into the record it
        // removes.
        rect = bound(HdRect{s.x, s.y, s.width, s.height}, rect);
        pack->write_records.pop_back();
        // Without its record the earlier strip is normally unreferenced, so this queues and drops
        // it and frees its bytes before the larger capture.
        hd_finalize_sources(pack);
      }
    }
    SourceRef s = hd_capture_source(pack, rect.x, rect.y, rect.width, rect.height, vram, 0);
    if (!s) return 0;
    pack->write_records.push_back(VramWriteRecord{s, rect, 0});
    pack->candidate_lists.clear();
    return 1;
  } catch (...) {
    return 0;
  }
}

// First half of a copy: prepares the records for the destination being overwritten. With copy
// conversion on, a record that wholly contains the destination is set aside for recapture, so a 16
// x 16 copy into a 64 x 64 record leaves one record instead of four cuts.
int hd_track_copy(ConfigYamlPack* pack, uint16_t sx, uint16_t sy, uint16_t dx, uint16_t dy, uint16_t width,
                  uint16_t height, const uint16_t* vram, uint64_t length) {
  if (!pack) return 0;
  (void)length;
  // Drops what an earlier copy left if its second half was not called.
  pack->pending_copies.clear();
  pack->copy_pending = 0;
  const HdRect dst{dx, dy, width, height};
  if (!width || !height || sx + width > 1024 || sy + height > 512 || dx + width > 1024 || dy + height > 512) {
    // An empty copy or one that crosses a VRAM edge only invalidates; copy_pending stays 0, so
    // hd_track_copy_done will do nothing.
    hd_track_invalidate(pack, dx, dy, width, height);
    return 0;
  }
  (void)vram;
  try {
    if (pack->options.convert_copies_to_writes) {
      for (size_t i = 0; i < pack->write_records.size(); ++i) {
        const VramWriteRecord& r = pack->write_records[i];
        if (!overlaps(r.rect, dst)) continue;
        SourceRef keep = r.source;
        // The old pixels are queued for dumping before the record is removed or cut.
        if (!hd_queue_dump(pack, keep.get(), false)) return 0;
        if (contains(r.rect, dst))
          pack->pending_copies.push_back(
              PendingCopy{HdRect{keep->x, keep->y, keep->width, keep->height}, r.rect, r.splits});
      }
      // These records must be gone before the invalidation below, which would otherwise split
      // them.
      pack->write_records.erase(std::remove_if(pack->write_records.begin(), pack->write_records.end(),
                                               [&](const VramWriteRecord& r) { return contains(r.rect, dst); }),
                                pack->write_records.end());
    }
    hd_track_invalidate(pack, dx, dy, width, height);
    // Set even when nothing was set aside, so the second half still reports success.
    pack->copy_pending = 1;
    return 1;
  } catch (...) {
    pack->pending_copies.clear();
    return 0;
  }
}

int hd_track_copy_done(ConfigYamlPack* pack, const uint16_t* vram, uint64_t length) {
  if (!pack || !pack->copy_pending) return 0;
  // Cleared first, so a second call for the same copy returns 0 whatever happens below.
  pack->copy_pending = 0;
  try {
    for (const PendingCopy& c : pack->pending_copies) {
      // The whole Source rectangle is captured again, though the record may cover just a cut of
      // it.
      SourceRef s = vram_ok(vram, length) ? hd_capture_source(pack, c.source_rect.x, c.source_rect.y, c.source_rect.width,
                                                              c.source_rect.height, vram, 0)
                                          : nullptr;
      // The records set aside were already removed, so giving up leaves the remaining areas
      // untracked.
      if (!s) {
        pack->pending_copies.clear();
        return 0;
      }
      // The split count is carried over, so copying into a record does not reset its limit on
      // cuts.
      pack->write_records.push_back(VramWriteRecord{s, c.record_rect, c.splits});
    }
  } catch (...) {
    pack->pending_copies.clear();
    return 0;
  }
  pack->pending_copies.clear();
  pack->candidate_lists.clear();
  return 1;
}

// Queues every pending Source and blocks until the worker has finished. Returns 1 when all went
// well and -1 otherwise; the Sources stay in pending, and removing them is up to the caller.
int hd_flush_dumps(ConfigYamlPack* pack, char* message, size_t capacity) {
  if (!pack) return -1;
  return reported(message, capacity, "texture dump finalization allocation failed", [&] {
    bool all = true;
    // A failure does not stop the loop, so the remaining Sources still get their chance.
    for (const SourceRef& s : pack->pending)
      if (!hd_queue_dump(pack, s.get(), false)) all = false;
    Worker* w = &pack->worker;
    std::unique_lock<std::mutex> g(w->lock);
    // An empty queue is not enough: busy covers a job already taken off the queue but still
    // running.
    w->wake.wait(g, [w] { return w->dump_queue.empty() && !w->busy; });
    if (!w->error_text.empty()) {
      put_message(message, capacity, w->error_text);
      return -1;
    }
    g.unlock();
    if (all) return 1;
    put_message(message, capacity, pack->dump_error);
    return -1;
  });
}

void hd_reset_authoring(ConfigYamlPack* pack) {
  if (!pack) return;
  const int flushed = hd_flush_dumps(pack, nullptr, 0);
  pack->write_records.clear();
  pack->page_records.clear();
  pack->pending_copies.clear();
  pack->copy_pending = 0;
  // After a failed flush the Sources and their budgets stay, so a later call can try them again;
  // having no records, they count as unreferenced.
  if (flushed == 1) {
    pack->pending.clear();
    pack->bytes_in_use = 0;
    pack->palette_record_count = 0;
  }
  drop_candidate_caches(pack);
}

// Copies the tracking state of old into fresh and leaves old unchanged. The new lists are built
// aside and the refusals come before fresh's records are replaced.
int hd_transfer_authoring(ConfigYamlPack* fresh, ConfigYamlPack* old) {
  if (!fresh || !old) return 0;
  if (fresh == old) return 1;
  try {
    std::vector<std::pair<Source*, SourceRef>> clones;
    const bool same_root = fresh->root == old->root;
    uint64_t bytes = 0, records = 0;
    // Gives one clone per old Source, so records that shared a Source still share its clone and
    // its bytes are counted once.
    auto clone_of = [&](const SourceRef& s) {
      for (auto& c : clones)
        if (c.first == s.get()) return c.second;
      auto c = std::make_shared<Source>(*s);
      c->owner = fresh;
      // With another root, a Source that has palette records is marked dirty so that the next
      // checkpoint queues it for the new place.
      if (!same_root && !c->records.empty()) c->dirty = 1;
      bytes += (uint64_t)c->width * c->height * 2;
      records += c->records.size();
      clones.emplace_back(s.get(), c);
      return c;
    };
    std::vector<VramWriteRecord> writes;
    std::vector<PageRecord> pages;
    for (const VramWriteRecord& r : old->write_records) writes.push_back(VramWriteRecord{clone_of(r.source), r.rect, r.splits});
    for (const PageRecord& r : old->page_records)
      pages.push_back(PageRecord{clone_of(r.source), r.mode, r.clut_x, r.clut_y});
    if (fresh->max_hash_cache_vram_bytes < bytes) return 0;
    // fresh's own Sources are about to be cleared, so their dumps must have finished first.
    if (hd_flush_dumps(fresh, nullptr, 0) != 1) return 0;
    fresh->write_records = std::move(writes);
    fresh->page_records = std::move(pages);
    fresh->pending.clear();
    for (auto& c : clones) fresh->pending.push_back(c.second);
    fresh->bytes_in_use = bytes;
    fresh->palette_record_count = records;
    // The history is taken over only when both packs have the same root.
    if (same_root) fresh->history = old->history;
    fresh->pending_copies.clear();
    fresh->copy_pending = 0;
    drop_candidate_caches(fresh);
    return 1;
  } catch (...) {
    return 0;
  }
}

void hd_yaml_pack_free(ConfigYamlPack* pack) {
  if (!pack) return;
  // The flush waits for the worker, so queued dumps finish before the pack is destroyed; its
  // result is not used.
  hd_flush_dumps(pack, nullptr, 0);
  hd_yaml_pack_destroy(pack);
}

// hd_track_draw can return -1 for as long as either text is set, so both are cleared; the worker's
// text needs its lock.
void hd_clear_dump_errors(ConfigYamlPack* pack) {
  if (!pack) return;
  pack->dump_error.clear();
  std::lock_guard<std::mutex> g(pack->worker.lock);
  pack->worker.error_text.clear();
}

// ---- draws ------------------------------------------------------------------------------------

int hd_add_palette_record(ConfigYamlPack* pack, Source* source, uint32_t x, uint32_t y, uint32_t width,
                          uint32_t height, const TextureDrawKey& req, int semi) {
  // Set before any refusal below, so hd_track_upload will not merge this Source even when no
  // record is added.
  source->used = 1;
  // The zeroed palette matters: the memcmp below compares the whole array, including the entries a
  // 16-colour palette leaves unfilled.
  PaletteRecord n{};
  // Positions are stored relative to the Source, so the area must start inside it: x = 330 in a
  // Source at 320 is kept as 10.
  n.x = x - source->x;
  n.y = y - source->y;
  n.width = width;
  n.height = height;
  n.mode = req.mode;
  n.page_x = req.page_x;
  n.page_y = req.page_y;
  n.clut_x = req.clut_x;
  n.clut_y = req.clut_y;
  n.semi_transparent = semi ? 1 : 0;
  if (req.mode <= 1) {
    if (req.clut_x > 1023 || req.clut_x % 16 || req.clut_y > 511) return 0;
    // The palette stops at the right edge of VRAM: 256 entries from clut_x = 1008 are cut to 16.
    const uint32_t count = std::min<uint32_t>(req.mode == 0 ? 16 : 256, 1024u - req.clut_x);
    std::memcpy(n.palette, req.vram + (size_t)req.clut_y * 1024 + req.clut_x, count * 2);
    n.count = (uint16_t)count;
    n.palette_hash = hd_hash_halfwords(n.palette, count);
  }
  // A draw with the same mode, palette contents and, for palette modes, CLUT position widens the
  // existing record instead of adding one.
  for (PaletteRecord& m : source->records) {
    if (m.mode != n.mode || m.palette_hash != n.palette_hash || std::memcmp(m.palette, n.palette, sizeof n.palette) ||
        (n.mode <= 1 && (m.clut_x != n.clut_x || m.clut_y != n.clut_y)))
      continue;
    HdRect r{n.x, n.y, n.width, n.height};
    if (m.width && m.height) r = bound(HdRect{m.x, m.y, m.width, m.height}, r);
    const bool changed = r.x != m.x || r.y != m.y || r.width != m.width || r.height != m.height;
    // The result is 1 when the area grew or when this is the record's first semi-transparent draw;
    // a repeat within the known area gives 0.
    const int result = changed ? 1 : m.semi_transparent ? 0 : n.semi_transparent;
    m.x = r.x, m.y = r.y, m.width = r.width, m.height = r.height;
    m.semi_transparent |= n.semi_transparent;
    // Or-ed in, so a repeated draw does not clear a mark that is still waiting for a checkpoint.
    source->dirty |= (uint8_t)result;
    return result;
  }
  // At the limit, pending Sources with records are queued from the oldest on until one slot is
  // free. The loop depends on hd_queue_dump lowering palette_record_count; if no slot comes free,
  // the record is refused with an error.
  if (pack->palette_record_count >= kHdMaxTracked) {
    for (const SourceRef& s : pack->pending) {
      if (pack->palette_record_count <= kHdMaxTracked - 1) break;
      if (s->records.empty()) continue;
      if (!hd_queue_dump(pack, s.get(), false)) return 0;
    }
    if (pack->palette_record_count >= kHdMaxTracked) {
      pack->dump_error = "palette record budget exhausted";
      return 0;
    }
  }
  source->records.push_back(n);
  ++pack->palette_record_count;
  source->dirty = 1;
  return 1;
}

// Queues only Sources changed since they were last marked clean and, unlike hd_flush_dumps, does
// not wait for the worker.
int hd_dump_checkpoint(ConfigYamlPack* pack, char* message, size_t capacity) {
  if (!pack) return -1;
  return reported(message, capacity, "texture dump checkpoint allocation failed", [&] {
    bool all = true;
    for (const SourceRef& s : pack->pending)
      if (s->dirty && !hd_queue_dump(pack, s.get(), true)) all = false;
    if (all) return 1;
    put_message(message, capacity, pack->dump_error);
    return -1;
  });
}

// Records one textured draw: 1 when it brought something new, 0 when it did not or is not tracked,
// -1 with a message on an error.
int hd_track_draw(ConfigYamlPack* pack, const TextureDrawKey* key, int semi, char* message, size_t capacity) {
  HdRect area;
  if (!pack || !key || !hd_draw_vram_rect(*key, &area)) return 0;
  return reported(message, capacity, "texture dump allocation failed", [&] {
    {
      // A failure on the worker's side shows up here, at the next draw, before anything is
      // recorded.
      std::lock_guard<std::mutex> g(pack->worker.lock);
      if (!pack->worker.error_text.empty()) {
        put_message(message, capacity, pack->worker.error_text);
        return -1;
      }
    }
    // Comes before the mode 2 exit, so uploads drawn in that mode also count as used and are not
    // merged with later strips.
    for (VramWriteRecord& r : pack->write_records)
      if (overlaps(r.rect, area)) r.source->used = 1;
    if (key->mode == 2 && !pack->options.dump_c16_textures) return 0;
    int result = 0;
    if (pack->options.dump_texture_pages) {
      const uint32_t t = hd_texels_per_halfword(key->mode);
      Source* page = nullptr;
      // A page is matched by mode and position and, except in mode 2, by CLUT position too, so one
      // page drawn with two palettes gets two Sources.
      for (const PageRecord& p : pack->page_records)
        if (p.mode == key->mode && p.source->x == key->page_x && p.source->y == key->page_y &&
            (key->mode == 2 || (p.clut_x == key->clut_x && p.clut_y == key->clut_y))) {
          page = p.source.get();
          break;
        }
      if (!page) {
        SourceRef s = hd_capture_source(pack, key->page_x, key->page_y, 256 / t, 256, key->vram, 1);
        if (s) {
          // The record is added straight after the capture, because it is what keeps the new
          // Source referenced.
          pack->page_records.push_back(PageRecord{s, key->mode, key->clut_x, key->clut_y});
          page = s.get();
        }
      }
      if (page) result = hd_add_palette_record(pack, page, area.x, area.y, area.width, area.height, *key, semi);
    } else {
      // Adding a record may dump and remove Sources; walk a copy of the references.
      std::vector<std::pair<SourceRef, HdRect>> hits;
      for (const VramWriteRecord& r : pack->write_records) {
        if (!overlaps(r.rect, area)) continue;
        // Only the part of the draw inside each record counts: an area from x = 300 to 340 over a
        // record from 320 to 384 gives x0 = 320 and a width of 20.
        const uint32_t x0 = std::max(r.rect.x, area.x), y0 = std::max(r.rect.y, area.y);
        const uint32_t x1 = std::min(r.rect.x + r.rect.width, area.x + area.width);
        const uint32_t y1 = std::min(r.rect.y + r.rect.height, area.y + area.height);
        hits.emplace_back(r.source, HdRect{x0, y0, x1 - x0, y1 - y0});
      }
      for (auto& h : hits)
        if (hd_add_palette_record(pack, h.first.get(), h.second.x, h.second.y, h.second.width, h.second.height, *key,
                                  semi) == 1)
          result = 1;
    }
    // Errors from captures and queued dumps collect in dump_error, so a draw can add its record
    // and still return -1.
    if (!pack->dump_error.empty()) {
      put_message(message, capacity, pack->dump_error);
      return -1;
    }
    // The clock is read only on every 256th draw, so a checkpoint falls on the first such draw
    // after the second has passed.
    if ((++pack->draw_counter & 0xFF) == 0) {
      const uint64_t now = hd_monotonic_ns();
      if (now >= pack->next_checkpoint) {
        if (hd_dump_checkpoint(pack, message, capacity) == -1) return -1;
        // The clock is read again so that the time the checkpoint took does not shorten the next
        // interval.
        pack->next_checkpoint = hd_monotonic_ns() + 1000000000ull;
      }
    }
    return result;
  });
}
