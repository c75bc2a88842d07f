// The texture-pack session and the renderer hooks that keep its two trackers in line with VRAM.
#include "hdtex/session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>

#include "gpu/gpu_slots.h"

namespace fs = std::filesystem;

// The OpenGL back end's services; absent from builds without it.
void clear_hd_texture_cache() __attribute__((weak));
void set_hd_texture_mode(int on) __attribute__((weak));
void gl_sync_named(const char* reason) __attribute__((weak));

namespace {

struct SessionOwner {
  std::unique_ptr<TexturePackSession> session;
} g_owner;

const uint16_t* g_vram = nullptr;
bool g_dump_suspended = false;
bool g_generated_frame = false;  // render thread
// Rises on each successful open and on each close. A failed open leaves it alone, so an unchanged
// value means the same session is still in place.
uint64_t g_generation = 0;
const char kEmpty[] = "";

// Cuts the text to fit and always terminates it. The "%s" matters because paths and exception
// texts may hold percent signs. A null or zero-sized buffer is skipped.
void put(char* buf, size_t cap, const std::string& text) {
  if (buf && cap) std::snprintf(buf, cap, "%s", text.c_str());
}

// A weak function that nothing defines has a null address, so this test turns the call into a
// no-op in builds without the OpenGL back end. The two wrappers below do the same.
void renderer_clear() {
  if (clear_hd_texture_cache) clear_hd_texture_cache();
}
void renderer_mode(int on) {
  if (set_hd_texture_mode) set_hd_texture_mode(on);
}
void renderer_sync(const char* reason) {
  if (gl_sync_named) gl_sync_named(reason);
}

// The error_code overload reports failures without throwing. A file that exists but whose
// attributes cannot be read has type unknown, and so counts as present.
bool present(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return st.type() != fs::file_type::none && st.type() != fs::file_type::not_found;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Sixteen bits per field, x lowest: x 320, y 256, w 64, h 32 gives 0x0020004001000140.
// hd_restage_after_savestate unpacks the same layout, so the two must change together.
uint64_t pack_rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  return (uint64_t)x | (uint64_t)y << 16 | (uint64_t)w << 32 | (uint64_t)h << 48;
}

// Reads a rectangle of VRAM with wrapping at both edges.
bool read_wrapped(uint32_t x, uint32_t y, uint32_t w, uint32_t h, std::vector<uint16_t>* out) {
  // Running out of memory is reported as false, and each caller chooses its fallback: forget all
  // tracking, or skip the one rectangle. Callers also check g_vram first, since it is read here
  // without a test.
  try {
    out->resize((size_t)w * h);
  } catch (...) {
    return false;
  }
  // With x 1020 and w 8, each row takes columns 1020 to 1023 and then 0 to 3. A negative
  // coordinate cast to unsigned works too, because 1024 and 512 divide 2^32: -4 becomes column
  // 1020.
  for (uint32_t i = 0; i < h; ++i)
    for (uint32_t j = 0; j < w; ++j) (*out)[(size_t)i * w + j] = g_vram[(size_t)((y + i) % 512) * 1024 + (x + j) % 1024];
  return true;
}

// Only the hashes pack is tested: it is optional, while hd_open_pack installs a session only after
// hd_load_yaml_pack has succeeded.
void invalidate_both(TexturePackSession* s, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  if (s->hashes_pack) hd_tracker_invalidate(&s->hashes_pack->tracker, x, y, w, h);
  hd_track_invalidate(s->yaml_pack, x, y, w, h);
}

}  // namespace

// The records still pending are dumped before the pack goes, so that nothing a draw recorded is
// lost when a session closes or the program ends.
TexturePackSession::~TexturePackSession() {
  // Either pointer can be null here, because hd_open_pack also drops a half-loaded session through
  // this destructor when a later step fails.
  if (hashes_pack) hd_destroy_hashes_pack(hashes_pack);
  if (yaml_pack) hd_yaml_pack_free(yaml_pack);
}

TexturePackSession* hd_current_session() { return g_owner.session.get(); }
uint64_t hd_session_generation() { return g_generation; }

void hd_hashes_pack_stats(const HashesPack* pack, HashesPackStats* st) {
  if (!st) return;
  *st = HashesPackStats{};
  if (!pack) return;
  // These pointers borrow the pack's own strings, so they last no longer than the pack and its
  // strings do.
  st->root = pack->root.c_str();
  st->replacement_dir = pack->replacement_dir.c_str();
  st->png_count = pack->png_count;
  st->replacements = hd_hashes_pack_replacements(pack);
  st->ambiguous = pack->ambiguous_count;
  st->ini_entries = pack->ini_count;
  st->refused = pack->refused_count;
}

void hd_yaml_pack_stats(ConfigYamlPack* pack, YamlPackStats* st) {
  if (!st) return;
  *st = YamlPackStats{};
  if (!pack) return;
  std::string status = pack->warnings;
  if (!pack->dump_error.empty()) status += "; " + pack->dump_error;
  {
    // The decode counters and error text are read under the worker's lock. The block ends the lock
    // before the rest of the pack is read.
    std::lock_guard<std::mutex> g(pack->worker.lock);
    st->decoded_images = pack->worker.decoded_count;
    st->decode_evictions = pack->worker.eviction_count;
    st->cache_bytes = pack->worker.cache_bytes;
    if (!pack->worker.error_text.empty()) status += "; " + pack->worker.error_text;
  }
  // The text is stored in the pack so that st->status outlives this call. The next call for the
  // same pack replaces it, which makes a pointer handed out earlier unusable.
  pack->status = status;
  st->root = pack->root.c_str();
  st->status = pack->status.c_str();
  st->entries = pack->entries.size();
  st->ambiguous = pack->ambiguous_count;
  st->warnings = pack->warning_count;
  st->dumped = pack->dumped_textures;
  // Sources without records or of another kind are left out. Two sources holding 3 and 1 records
  // count as 2 pending sources and 4 pending palettes.
  for (const SourceRef& s : pack->pending)
    if (s->kind == 0 && !s->records.empty()) {
      ++st->pending_sources;
      st->pending_palettes += s->records.size();
    }
  st->snapshot_bytes = pack->bytes_in_use;
}

void hd_install_slots() {
  GpuSlots& s = g_gpu_slots;
  s.hd_tracking_active = hd_tracking_active;
  s.hd_dumping_active = hd_dumping_active;
  s.hd_on_draw = hd_on_draw;
  s.hd_track_event = hd_track_event;
  s.hd_attach_vram = hd_attach_vram;
  // A VRAM pointer already set here wins; the slot's value is taken only when there is none yet.
  if (!g_vram) g_vram = s.vram;
}

// Builds the new session beside the old one and swaps them only after every step that can fail.
// Any return of 0 therefore leaves the old session open, while `fresh` frees whatever had been
// loaded. Returns 1 on success, including when an empty path with both switches off closes the
// session.
int hd_open_pack(const char* path, int replacements, int dumping, char* message, size_t capacity) {
  hd_install_slots();
  if (message && capacity) message[0] = 0;
  if (!path || !*path) {
    if (replacements || dumping) {
      put(message, capacity, "Select an external texture-pack directory.");
      return 0;
    }
    hd_close_pack();
    return 1;
  }
  std::unique_ptr<TexturePackSession> fresh;
  TexturePackSession* old = g_owner.session.get();
  try {
    fresh = std::make_unique<TexturePackSession>();
    fresh->root = path;
    fresh->replace_on = replacements != 0;
    fresh->dump_on = dumping != 0;
    const fs::path p(path);
    // The Hashes.ini file may lie in the folder or its parent, and the folder's name alone is
    // enough too. In these cases a failed load is an error the caller sees.
    const bool hashes = present(p / "Hashes.ini") || present(p.parent_path() / "Hashes.ini") ||
                        ends_with(p.filename().string(), "-texture-replacements");
    if (hashes) {
      if (!hd_load_hashes_pack(path, &fresh->hashes_pack, message, capacity)) return 0;
    } else {
      // Without those signs the hashes loader is still tried, but its failure only means that the
      // folder is used as a config.yaml pack. Its message goes to a scratch buffer so that it does
      // not reach the caller.
      char ignored[256];
      if (!hd_load_hashes_pack(path, &fresh->hashes_pack, ignored, sizeof ignored)) fresh->hashes_pack = nullptr;
    }
    if (!fresh->hashes_pack) {
      // When the path itself is the "replacements" folder, the parent is the base, so
      // "pack/replacements" gets "pack/dumps" beside it and no second "replacements" inside. A
      // failure to create either folder throws and is caught below.
      const fs::path base = p.filename() == "replacements" ? p.parent_path() : p;
      fs::create_directories(base / "replacements");
      fs::create_directories(base / "dumps");
    }
    if (!hd_load_yaml_pack(path, &fresh->yaml_pack, message, capacity)) return 0;
    if (old) {
      renderer_clear();
      char flush[256] = "";
      // Queued dumps are written while the old session can still be kept: if the flush fails, it
      // stays open and holds the error for hd_diag.
      if (hd_flush_dumps(old->yaml_pack, flush, sizeof flush) != 1) {
        old->last_error = flush;
        put(message, capacity, flush);
        return 0;
      }
      // The old session tracked VRAM with both switches off too, so a new session of the same
      // root always takes its tracking over.
      if (old->root == fresh->root) {
        if (!hd_transfer_authoring(fresh->yaml_pack, old->yaml_pack)) {
          put(message, capacity, "Could not preserve texture-upload tracking during reload.");
          return 0;
        }
        if (old->hashes_pack && fresh->hashes_pack) {
          uint8_t* state = nullptr;
          size_t size = 0;
          if (!hd_tracker_serialize(&old->hashes_pack->tracker, &state, &size)) {
            put(message, capacity, "Could not save texture-upload tracking during reload.");
            return 0;
          }
          const int ok = hd_tracker_restore(&fresh->hashes_pack->tracker, state, size);
          // The serialized state is malloc memory owned by this function. It is freed before the
          // result is looked at, so both outcomes release it.
          std::free(state);
          if (!ok) {
            put(message, capacity, "Could not restore texture-upload tracking during reload.");
            return 0;
          }
          // The remembered upload rectangles go along with the tracker state, or a save state
          // loaded after the reload would have nothing to re-record.
          fresh->restage = old->restage;
        }
      }
    }
  } catch (const std::exception& e) {
    put(message, capacity, e.what());
    return 0;
  }
  // From here on nothing returns failure. The renderer's cache is cleared while the old session
  // still exists, and the generation rises once the new one is in place.
  renderer_mode(fresh->replace_on || fresh->dump_on ? 1 : 0);
  renderer_clear();
  g_owner.session = std::move(fresh);  // the old session is destroyed here
  ++g_generation;
  TexturePackSession* s = g_owner.session.get();
  YamlPackStats ys;
  hd_yaml_pack_stats(s->yaml_pack, &ys);
  // The config.yaml figures are the default; with a hashes pack its own figures replace them and
  // are not added.
  size_t count = ys.entries, ambiguous = ys.ambiguous, ignored = ys.warnings;
  if (s->hashes_pack) {
    HashesPackStats hs;
    hd_hashes_pack_stats(s->hashes_pack, &hs);
    count = hs.replacements;
    ambiguous = hs.ambiguous;
    ignored = hs.refused;
  }
  std::printf("corvael: texture pack '%s': %zu replacements, %zu ambiguous, %zu ignored\n", s->root.c_str(), count,
              ambiguous, ignored);
  std::fflush(stdout);
  if (ys.status && *ys.status) std::fprintf(stderr, "corvael: texture pack: %s\n", ys.status);
  return 1;
}

int hd_reload_pack(char* message, size_t capacity) {
  TexturePackSession* s = g_owner.session.get();
  if (!s) {
    put(message, capacity, "No texture-pack session is active.");
    return 0;
  }
  // A copy is needed because hd_open_pack destroys the current session, and s->root with it,
  // before it has finished using the path.
  const std::string root = s->root;
  return hd_open_pack(root.c_str(), s->replace_on, s->dump_on, message, capacity);
}

void hd_close_pack() {
  renderer_mode(0);
  renderer_clear();
  g_owner.session.reset();
  ++g_generation;
}

void hd_set_dump(int on) {
  TexturePackSession* s = g_owner.session.get();
  if (!s || s->dump_on == (on != 0)) return;
  renderer_sync("hd_set_dump");
  int mode;
  if (on) {
    // A failure written before (a full disk, say) is forgotten: dumping starts afresh.
    hd_clear_dump_errors(s->yaml_pack);
    mode = 1;
  } else {
    char flush[256] = "";
    // If the last dumps cannot be written, dump_on stays set but dump_error blocks new requests,
    // and hd_diag reports dumping as off together with the error text.
    if (hd_flush_dumps(s->yaml_pack, flush, sizeof flush) != 1) {
      s->last_error = flush;
      s->dump_error = true;
      return;
    }
    // Replacement and dumping share the one renderer mode, so ending dumping turns it off only if
    // replacement is off too.
    mode = s->replace_on ? 1 : 0;
  }
  renderer_mode(mode);
  s->dump_on = on != 0;
  s->dump_error = false;
}

void hd_diag(HdDiagReport* r) {
  if (!r) return;
  *r = HdDiagReport{};
  // Both strings are set before the session is looked up, so a caller can print them even when no
  // session is open.
  r->root = kEmpty;
  r->diagnostic = kEmpty;
  TexturePackSession* s = g_owner.session.get();
  if (!s) return;
  renderer_sync("hd_diag");
  r->root = s->root.c_str();
  r->active = s->replace_on || s->dump_on;
  r->replacements = s->replace_on;
  r->dump = s->dump_on && !s->dump_error;
  r->format = s->hashes_pack ? 1 : 2;
  r->draw_queries = s->draw_queries;
  r->matched_draws = s->matched_draws;
  r->ready_draws = s->ready_draws;
  r->applied_draws = s->applied_draws;
  r->composition_hits = s->composition_hits;
  r->composition_builds = s->composition_builds;
  r->composition_pixels = s->composition_pixels;
  r->gl_uploads = s->gl_uploads;
  r->gl_evictions = s->gl_evictions;
  YamlPackStats ys;
  hd_yaml_pack_stats(s->yaml_pack, &ys);
  r->dumped_textures = ys.dumped;
  r->pending_dump_sources = ys.pending_sources;
  r->decoded_images = ys.decoded_images;
  r->decode_evictions = ys.decode_evictions;
  r->decoded_bytes = ys.cache_bytes;
  r->replacement_count = s->hashes_pack ? hd_hashes_pack_replacements(s->hashes_pack) : ys.entries;
  std::string text = ys.status ? ys.status : "";
  if (!s->last_error.empty()) {
    if (!text.empty()) text += "; ";
    text += s->last_error;
  }
  // The report points into this deque. Adding or removing at its ends does not move the other
  // strings, so an earlier pointer stays good until its own text is dropped; with 8 kept, the
  // ninth new text drops the first. Repeating the latest text adds nothing, so steady polling
  // pushes none out.
  if (s->diag_texts.empty() || s->diag_texts.back() != text) {
    s->diag_texts.push_back(text);
    while (s->diag_texts.size() > kHdDiagTexts) s->diag_texts.pop_front();
  }
  r->diagnostic = s->diag_texts.back().c_str();
}

// VRAM is tracked for as long as a session is open, both switches off included: either switch
// can come on again at run time, and must find the textures uploaded meanwhile.
int hd_tracking_active() { return g_owner.session ? 1 : 0; }
int hd_dumping_active() {
  const TexturePackSession* s = g_owner.session.get();
  return s && s->dump_on ? 1 : 0;
}
int hd_replace_requested() {
  const TexturePackSession* s = g_owner.session.get();
  return s && s->replace_on ? 1 : 0;
}
void hd_invalidate_if_open() {
  if (g_owner.session) hd_invalidate_all();
}

int hd_flush_session_dumps(char* message, size_t capacity) {
  TexturePackSession* s = g_owner.session.get();
  // Without a session there is nothing to write, which counts as success.
  if (!s) return 1;
  return hd_flush_dumps(s->yaml_pack, message, capacity);
}

// ---- hooks ----

void hd_set_vram(const uint16_t* vram) { g_vram = vram; }
// Unlike hd_set_vram, this also forgets everything tracked, because the records described the
// contents of the memory attached before.
void hd_attach_vram(const uint16_t* vram) {
  g_vram = vram;
  if (g_owner.session) hd_invalidate_all();
}
const uint16_t* hd_vram() { return g_vram; }
void hd_set_dump_suspended(int on) { g_dump_suspended = on != 0; }
void hd_set_generated_frame(int on) { g_generated_frame = on != 0; }
int hd_generated_frame() { return g_generated_frame ? 1 : 0; }
void hd_count_applied_draw() {
  if (g_owner.session && !g_generated_frame) ++g_owner.session->applied_draws;
}
void hd_count_gl_texture(int evicted) {
  if (!g_owner.session) return;
  if (evicted) ++g_owner.session->gl_evictions;
  else ++g_owner.session->gl_uploads;
}

void hd_window_range(int32_t lo, int32_t hi, uint32_t mask, uint32_t offset, int32_t* out_lo, int32_t* out_hi) {
  int32_t a = 255, b = 0;
  // Every value is mapped because the result does not follow the order of the input: with mask 1
  // and offset 0, the range 6 to 9 maps to 6, 7, 0, 1, so the answer is 0 to 7, which the two ends
  // alone would not give. An empty range leaves 255 and 0.
  for (int32_t u = lo; u <= hi; ++u) {
    const int32_t m = (int32_t)(((uint32_t)u & ~(mask * 8)) | ((offset & mask) * 8));
    a = m < a ? m : a;
    b = m > b ? m : b;
  }
  *out_lo = a;
  *out_hi = b;
}

bool hd_gpu_draw_key(uint32_t texpage, uint32_t clut_x, uint32_t clut_y, const int32_t* box, uint32_t window,
                     const uint16_t* vram, TextureDrawKey* out) {
  const uint32_t mode = (texpage >> 7) & 3;
  if (!vram || !box || mode == 3) return false;
  // The box is u min, v min, u max, v max, both ends inclusive. The limit of 255 also lets the
  // mapped values fit the key's 8-bit fields.
  if (box[0] < 0 || box[0] > box[2] || box[2] > 255 || box[1] < 0 || box[1] > box[3] || box[3] > 255) return false;
  int32_t u0, u1, v0, v1;
  // The window word holds four 5-bit fields: u mask, v mask, u offset, v offset. The word 0x403
  // has u mask 3 and u offset 1, so u 0 to 31 becomes 8 to 15 while v is unchanged.
  hd_window_range(box[0], box[2], window & 31, (window >> 10) & 31, &u0, &u1);
  hd_window_range(box[1], box[3], (window >> 5) & 31, (window >> 15) & 31, &v0, &v1);
  TextureDrawKey& k = *out;
  k = TextureDrawKey{};
  // The texpage word 0x95 gives page x 5 * 64 = 320, page y 256 from bit 4, and mode 1 from bits 7
  // and 8.
  k.page_x = (uint16_t)((texpage & 15) * 64);
  k.page_y = (texpage & 16) ? 256 : 0;
  k.mode = (uint8_t)mode;
  k.u_min = (uint8_t)u0, k.u_max = (uint8_t)u1, k.v_min = (uint8_t)v0, k.v_max = (uint8_t)v1;
  k.clut_x = (uint16_t)clut_x;
  k.clut_y = (uint16_t)clut_y;
  k.vram = vram;
  k.vram_length = kHdVramHalfwords;
  return true;
}

void hd_on_draw(uint32_t texpage, uint32_t clut_x, uint32_t clut_y, const int32_t* box, uint32_t window, int semi) {
  TexturePackSession* s = g_owner.session.get();
  if (!s || !s->dump_on || s->dump_error) return;
  TextureDrawKey k;
  if (!hd_gpu_draw_key(texpage, clut_x, clut_y, box, window, g_vram, &k)) return;
  ++s->draw_queries;
  hd_request_dump(k, semi);
}

void hd_request_dump(const TextureDrawKey& key, int semi) {
  TexturePackSession* s = g_owner.session.get();
  if (!s || !s->dump_on || s->dump_error || g_dump_suspended || g_generated_frame) return;
  char message[256] = "";
  // One failure latches dump_error, so later draws return early and do not fail again one by one.
  // The message is kept for hd_diag.
  if (hd_track_draw(s->yaml_pack, &key, semi, message, sizeof message) < 0) {
    s->dump_error = true;
    s->last_error = message;
  }
}

void hd_on_vram_fill(int x, int y, int w, int h) {
  TexturePackSession* s = g_owner.session.get();
  if (!s || w <= 0 || h <= 0) return;
  if (w > 1024 || h > 512) {
    hd_invalidate_all();
    return;
  }
  // Only the origin is reduced: x 1030 becomes 6 and x -4 becomes 1020. The rectangle may still
  // run past an edge when it is handed to the trackers.
  invalidate_both(s, (uint32_t)x & 1023, (uint32_t)y & 511, (uint32_t)w, (uint32_t)h);
}

// Handled like a fill: the area's records are dropped and its new contents are not recorded.
void hd_on_hd_upload(int x, int y, int w, int h) { hd_on_vram_fill(x, y, w, h); }

void hd_on_vram_upload(int x, int y, int w, int h) {
  TexturePackSession* s = g_owner.session.get();
  if (!s || !g_vram || w < 1 || w > 1024 || h < 1 || h > 512) return;
  if (w == 1024 && h == 512) {
    hd_invalidate_all();
    return;
  }
  std::vector<uint16_t> copy;
  if (!read_wrapped((uint32_t)x, (uint32_t)y, (uint32_t)w, (uint32_t)h, &copy)) {
    // Without the copy the upload cannot be hashed, so all tracking is dropped; keeping it would
    // leave records of texels that have just been overwritten.
    hd_invalidate_all();
    return;
  }
  const uint32_t ux = (uint32_t)x & 1023, uy = (uint32_t)y & 511;
  uint32_t hash = 0;
  if (s->hashes_pack) hd_tracker_record_upload(&s->hashes_pack->tracker, ux, uy, w, h, copy.data(), copy.size(), &hash);
  hd_track_upload(s->yaml_pack, (uint16_t)ux, (uint16_t)uy, (uint16_t)w, (uint16_t)h, g_vram, kHdVramHalfwords);
  // Only uploads whose hash the pack knows are remembered for restaging, as others could not match
  // a replacement later.
  if (!s->hashes_pack || !hd_pack_has_upload_hash(s->hashes_pack, hash)) return;
  const uint64_t v = pack_rect(ux, uy, w, h);
  // The same rectangle is kept once, at its first position, however often it is uploaded.
  for (uint64_t e : s->restage)
    if (e == v) return;
  s->restage.push_back(v);
  auto area = [](uint64_t e) { return ((e >> 32) & 0xFFFF) * ((e >> 48) & 0xFFFF); };
  uint64_t total = 0;
  for (uint64_t e : s->restage) total += area(e);
  // The oldest rectangles go first until at most 256 remain and their areas sum to at most 524288
  // halfwords, which is 1024 * 512, one whole VRAM. The newest entry is always kept.
  while (s->restage.size() > 1 && (s->restage.size() > 256 || total > 524288)) {
    total -= area(s->restage.front());
    s->restage.erase(s->restage.begin());
  }
}

void hd_on_vram_copy(uint32_t sx, uint32_t sy, uint32_t dx, uint32_t dy, uint32_t w, uint32_t h) {
  TexturePackSession* s = g_owner.session.get();
  if (!s || !g_vram) return;
  s->copy_pending = false;
  if (w < 1 || w > 1024 || h < 1 || h > 512) {
    hd_invalidate_all();
    return;
  }
  // Only the destination is invalidated, since a copy leaves its source as it was unless the two
  // overlap.
  if (s->hashes_pack) hd_tracker_invalidate(&s->hashes_pack->tracker, dx & 1023, dy & 511, w, h);
  // A positive result means that the copy needs a second step once VRAM holds the copied texels;
  // copy_pending makes hd_on_vram_copy_done take it. A full invalidation in between clears the
  // flag and so cancels that step.
  if (hd_track_copy(s->yaml_pack, (uint16_t)(sx & 1023), (uint16_t)(sy & 511), (uint16_t)(dx & 1023),
                    (uint16_t)(dy & 511), (uint16_t)w, (uint16_t)h, g_vram, kHdVramHalfwords) > 0)
    s->copy_pending = true;
}

void hd_on_vram_copy_done() {
  TexturePackSession* s = g_owner.session.get();
  if (!s || !s->copy_pending) return;
  s->copy_pending = false;
  if (hd_track_copy_done(s->yaml_pack, g_vram, kHdVramHalfwords) < 0) hd_invalidate_all();
}

void hd_track_event(int kind, int a, int b, int c, int d, int e, int f) {
  switch (kind) {
    case 1: hd_on_vram_upload(a, b, c, d); break;
    case 2: hd_on_hd_upload(a, b, c, d); break;
    // The event carries the destination first and the source last, while hd_on_vram_copy takes the
    // source first, hence the changed order.
    case 3: hd_on_vram_copy((uint32_t)e, (uint32_t)f, (uint32_t)a, (uint32_t)b, (uint32_t)c, (uint32_t)d); break;
    case 4: hd_on_vram_copy_done(); break;
    default: hd_on_vram_fill(a, b, c, d); break;
  }
}

// Drops all that was derived from VRAM contents: the renderer's cache, the compositions with their
// byte count, and both trackers. The restage list is kept on purpose, because
// hd_restage_after_savestate calls this and then walks that list.
void hd_invalidate_all() {
  TexturePackSession* s = g_owner.session.get();
  if (!s) return;
  renderer_clear();
  s->compositions.clear();
  s->composition_bytes = 0;
  s->copy_pending = false;
  if (s->hashes_pack) hd_tracker_reset(&s->hashes_pack->tracker);
  hd_reset_authoring(s->yaml_pack);
}

void hd_restage_after_savestate() {
  TexturePackSession* s = g_owner.session.get();
  if (!s) return;
  hd_invalidate_all();
  if (!s->hashes_pack || !g_vram) return;
  for (uint64_t e : s->restage) {
    const uint32_t x = e & 0xFFFF, y = (e >> 16) & 0xFFFF, w = (e >> 32) & 0xFFFF, h = (e >> 48) & 0xFFFF;
    std::vector<uint16_t> copy;
    if (!read_wrapped(x, y, w, h, &copy)) continue;
    // VRAM may now hold something else at a remembered place, so its current contents are hashed
    // again and recorded only if the pack knows them. A rectangle that no longer matches is passed
    // over but stays listed for the next load.
    const uint32_t hash = hd_crc32_halfwords(copy.data(), copy.size());
    if (hd_pack_has_upload_hash(s->hashes_pack, hash))
      hd_tracker_record_upload(&s->hashes_pack->tracker, x, y, w, h, copy.data(), copy.size(), nullptr);
  }
}

// ---- residency chunk ----

uint32_t hd_pack_fingerprint(const HashesPack* pack) { return pack ? pack->fingerprint : 0; }

namespace {
void le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
uint32_t rd32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
}  // namespace

// Writes a 16-byte header and then the tracker state. The header is the "PHDR" tag, the number 2,
// a CRC of all VRAM and the pack fingerprint, each number little-endian on any host. On success
// the caller owns the malloc buffer; on failure the outputs given are null and 0.
int hd_save_chunk(uint8_t** chunk, size_t* size) {
  if (chunk) *chunk = nullptr;
  if (size) *size = 0;
  TexturePackSession* s = g_owner.session.get();
  if (!chunk || !size || !s || !s->hashes_pack || !g_vram) return 0;
  uint8_t* state = nullptr;
  size_t n = 0;
  if (!hd_tracker_serialize(&s->hashes_pack->tracker, &state, &n)) return 0;
  uint8_t* out = static_cast<uint8_t*>(std::malloc(16 + n));
  if (!out) {
    std::free(state);
    return 0;
  }
  std::memcpy(out, "PHDR", 4);
  le32(out + 4, 2);
  le32(out + 8, hd_crc32_halfwords(g_vram, kHdVramHalfwords));
  le32(out + 12, hd_pack_fingerprint(s->hashes_pack));
  std::memcpy(out + 16, state, n);
  std::free(state);
  *chunk = out;
  *size = 16 + n;
  return 1;
}

int hd_load_chunk(const uint8_t* bytes, size_t size) {
  TexturePackSession* s = g_owner.session.get();
  if (!bytes || size < 16 || !s || !s->hashes_pack || !g_vram) return 0;
  if (std::memcmp(bytes, "PHDR", 4) || rd32(bytes + 4) != 2) return 0;
  if (rd32(bytes + 12) != hd_pack_fingerprint(s->hashes_pack)) return 0;
  // The CRC is compared with VRAM as it is now, so the saved VRAM must be back in place before
  // this call. Otherwise the chunk is refused.
  if (rd32(bytes + 8) != hd_crc32_halfwords(g_vram, kHdVramHalfwords)) return 0;
  // The state is validated before the restore, so a chunk refused by any check here leaves the
  // current tracker as it was.
  if (!hd_tracker_validate(bytes + 16, size - 16)) return 0;
  return hd_tracker_restore(&s->hashes_pack->tracker, bytes + 16, size - 16);
}
