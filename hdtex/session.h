#pragma once
// The texture-pack session: one pack folder tied to the running renderer, the hooks through which
// the renderer reports VRAM changes and textured draws, the replacement lookup of the OpenGL back
// end and the residency chunk of the save-state slots.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "hdtex/hashes_pack.h"
#include "hdtex/yaml_pack.h"

// One RGBA picture made of the game's texels with the decoded replacements painted over them.
struct Composition {
  std::vector<uint64_t> key;
  std::vector<uint8_t> pixels;
  uint32_t width = 0, height = 0;
  uint64_t id = 0;
  uint64_t stamp = 0;
  uint64_t ready_mask = 0;
};

struct TexturePackSession {
  std::string root;
  HashesPack* hashes_pack = nullptr;
  ConfigYamlPack* yaml_pack = nullptr;
  bool replace_on = false;
  bool dump_on = false;
  bool dump_error = false;
  bool copy_pending = false;
  std::vector<std::shared_ptr<Composition>> compositions;
  uint64_t composition_bytes = 0;
  uint64_t use_tick = 0;
  std::string last_error;
  std::deque<std::string> diag_texts;  // the last few texts hd_diag handed out
  std::vector<uint64_t> restage;
  std::unordered_set<uint64_t> stretch_warned;  // texture keys already warned about a stretch
  uint64_t draw_queries = 0, matched_draws = 0, ready_draws = 0, applied_draws = 0, composition_hits = 0,
           composition_builds = 0, composition_pixels = 0, gl_uploads = 0, gl_evictions = 0;

  TexturePackSession() = default;
  TexturePackSession(const TexturePackSession&) = delete;
  TexturePackSession& operator=(const TexturePackSession&) = delete;
  ~TexturePackSession();
};

struct HdDiagReport {
  const char* root;
  uint32_t active, replacements, dump, format;
  uint64_t draw_queries, matched_draws, ready_draws, applied_draws, dumped_textures, replacement_count;
  const char* diagnostic;
  uint64_t pending_dump_sources, composition_hits, composition_builds, composition_pixels, gl_uploads, gl_evictions,
      decoded_images, decode_evictions, decoded_bytes;
};

struct HashesPackStats {
  const char* root;
  const char* replacement_dir;
  uint64_t png_count, replacements, ambiguous, ini_entries, refused;
};

struct YamlPackStats {
  const char* root;
  const char* status;
  uint64_t entries, ambiguous, warnings, dumped, pending_sources, pending_palettes, snapshot_bytes, decoded_images,
      decode_evictions, cache_bytes;
};

// What the OpenGL back end draws a textured primitive with.
struct ReplacementHold;
struct ReplacementView {
  const uint8_t* pixels;
  uint32_t width, height, stride;
  uint64_t texture_key;
  uint64_t generation;
  int32_t origin_u, origin_v, texel_width, texel_height;
  int32_t kind;  // 1 Hashes.ini, 2 config.yaml, 3 config.yaml semi-transparent, 4 composition
  ReplacementHold* hold;
};

// Diagnostic texts kept by a session (older ones are dropped; callers copy what they keep).
constexpr size_t kHdDiagTexts = 8;

// ---- the session ----
int hd_open_pack(const char* path, int replacements, int dumping, char* message, size_t capacity);
int hd_reload_pack(char* message, size_t capacity);
void hd_close_pack();
void hd_set_dump(int on);
void hd_diag(HdDiagReport* report);
void hd_yaml_pack_stats(ConfigYamlPack* pack, YamlPackStats* stats);
void hd_hashes_pack_stats(const HashesPack* pack, HashesPackStats* stats);
int hd_tracking_active();
int hd_dumping_active();
int hd_replace_requested();
void hd_invalidate_if_open();
uint64_t hd_session_generation();
// The open session (tests and the debug server read it); none when closed.
TexturePackSession* hd_current_session();
// Waits until the open session's queued dumps are written; 1, or -1 with the message.
int hd_flush_session_dumps(char* message, size_t capacity);

// ---- renderer hooks ----
void hd_on_draw(uint32_t texpage, uint32_t clut_x, uint32_t clut_y, const int32_t* uv_box, uint32_t window,
                int semi_transparent);
void hd_request_dump(const TextureDrawKey& key, int semi_transparent);
void hd_on_vram_copy(uint32_t sx, uint32_t sy, uint32_t dx, uint32_t dy, uint32_t width, uint32_t height);
void hd_on_vram_copy_done();
void hd_on_vram_fill(int x, int y, int width, int height);
void hd_on_hd_upload(int x, int y, int width, int height);
void hd_on_vram_upload(int x, int y, int width, int height);
void hd_invalidate_all();
void hd_restage_after_savestate();
// The tracking event of the render command ring, replayed in order (kinds 0 fill, 1 upload,
// 2 HD upload, 3 copy with e, f the source, 4 copy done).
void hd_track_event(int kind, int a, int b, int c, int d, int e, int f);
void hd_set_vram(const uint16_t* vram);
void hd_attach_vram(const uint16_t* vram);
// Fills the GPU's texture-replacement slots (gpu/gpu_slots.h) with the hooks above and takes the
// VRAM the renderer attached meanwhile. Called by the host's start-up and by hd_open_pack.
void hd_install_slots();
const uint16_t* hd_vram();
void hd_set_dump_suspended(int on);
// A generated frame is being drawn (1 before its redraw, 0 after): its draws repeat a real frame's,
// so they ask for no dumps and are not counted as applied replacements.
void hd_set_generated_frame(int on);
int hd_generated_frame();
void hd_count_applied_draw();
void hd_count_gl_texture(int evicted);
void hd_release_replacement(ReplacementView* view);

// ---- lookup ----
int hd_lookup_compose(uint32_t texpage, uint32_t clut_x, uint32_t clut_y, const int32_t* uv_box, uint32_t window,
                      int semi_transparent, ReplacementView* view, int probe_gl_cache);
int hd_find_replacement(uint32_t texpage, uint32_t clut_x, uint32_t clut_y, const int32_t* uv_box, uint32_t window,
                        int semi_transparent, ReplacementView* view);
void hd_image_lease_release(ImageLease* lease);
std::shared_ptr<Composition> hd_composition_find(const std::vector<uint64_t>& key, uint64_t ready_mask);
std::shared_ptr<Composition> hd_compose(const TextureDrawKey& key, const PageCandidate* candidates, size_t count,
                                        ConfigYamlPack* pack);
// The draw key of a textured primitive from its GPU state (texture-page word, palette position, UV
// box, texture-window word); false for colour mode 3 or a box outside 0..255 or upside down.
bool hd_gpu_draw_key(uint32_t texpage, uint32_t clut_x, uint32_t clut_y, const int32_t* box, uint32_t window,
                     const uint16_t* vram, TextureDrawKey* out);
// The texture window applied to an inclusive range: the smallest and largest mapped value.
void hd_window_range(int32_t lo, int32_t hi, uint32_t mask, uint32_t offset, int32_t* out_lo, int32_t* out_hi);

// ---- residency chunk ----
int hd_save_chunk(uint8_t** chunk, size_t* size);
int hd_load_chunk(const uint8_t* bytes, size_t size);
uint32_t hd_pack_fingerprint(const HashesPack* pack);
