#pragma once
// Perspective adjustments of RTPS/RTPT (field-of-view scale, widescreen X-squash, dome widening of
// far vertices, the dome probe, the camera override) and the NCLIP culling latch.
//
// Emulation thread only. None of this is saved in save states.
#include <cstdint>
#include <filesystem>

// ---- settings ---------------------------------------------------------------------------------------
void gte_set_fov_ratio(int num, int den);       // both 1 when either is not positive
void gte_set_squash_ratio(int num, int den);    // display aspect num:den (16:9 gives 3:4)
void gte_get_squash_ratio(int* num, int* den);
void gte_set_dome_call_sites(const uint32_t* list, int n);  // first 32, masked to 29 bits
void gte_set_far_threshold_on(int on);
void gte_set_far_threshold(int sz);
int gte_get_far_threshold();
void gte_take_depth_stats(int32_t* out_min, int32_t* out_max, uint32_t* out_n, uint32_t* out_far);
void gte_set_dome(int on, int num, int den);
void gte_get_dome(int* num, int* den);
void gte_set_dome_probe(int on, int threshold);
int gte_read_dome_probe(uint32_t* sites, uint32_t* counts, int32_t* maxima, int n);

struct GteCameraRecord {
  int32_t enabled;
  int32_t matrix[9];  // row-major, 4.12
  int32_t offset_x, offset_y, offset_z;
  int32_t projection_on;
  int32_t projection_h;  // 0 = no H scaling
  int32_t focal_x, focal_y;
  int32_t projection_offset_x, projection_offset_y;
};
void gte_save_camera(GteCameraRecord* record);
void gte_restore_camera(const GteCameraRecord* record);
void gte_get_camera_offsets(int32_t out[3]);
void gte_set_camera_offsets(int32_t x, int32_t y, int32_t z);

// [video] fov_scale of the user settings file: 1.0 when absent; 1.0 and one message when invalid.
double read_fov_scale(const std::filesystem::path& path);

// Half-angle `angle` (1/4096 turn) widened for `m` extra pixels beside a 320-wide picture.
int fov_widen_angle(int angle, int m);
// The point P inside the view cone around D with the horizontal extent widened by (m + 160)/160.
int fov_cone_test(int32_t px, int32_t py, int32_t pz, int32_t dx, int32_t dy, int32_t dz, int32_t cos, int32_t m);

// ---- what the GTE calls --------------------------------------------------------------------------------
// Effective projection distance H' of RTPS/RTPT.
uint32_t gte_effective_h(uint32_t h);
// The X term q x IR1 after the squash or dome scale; `sz3` is the vertex's new screen Z. Also
// returns the factor applied as num/den.
int64_t gte_scale_x_term(int64_t q_ir1, uint32_t sz3, int32_t* k_num, int32_t* k_den);
// Translation terms of the transformation sum: TR plus the live camera offsets (each x 0x1000),
// or, with the camera override armed, the sums re-aimed by its matrix. `sum` holds the three sums
// formed with TR alone on entry when armed.
bool gte_camera_armed();
void gte_camera_translation(const int32_t tr[3], int64_t out[3]);
void gte_camera_reaim(int64_t sum[3]);
// The custom projection of the camera record: true and the screen sums when it applies.
bool gte_custom_projection(int32_t ofx, int32_t ofy, int16_t ir1, int16_t ir2, uint32_t sz3, uint32_t h_eff,
                           int64_t* x, int64_t* y);

// Netplay check used by the field-of-view rule (replaceable for tests).
extern int (*gte_netplay_probe)();

// ---- NCLIP precision and the culling latch ---------------------------------------------------------------
// NCLIP's MAC0 from the integer cross product `h` (low 32 bits) of SXY0-2; `sz` holds SZ0-SZ3 and
// `h_reg` the H register.
int32_t gte_nclip_finish(const uint32_t sxy[3], const uint16_t sz[4], uint32_t h_reg, int32_t h);
bool nclip_latched_sign(int32_t value, int* out_sign);
bool nclip_prev_latched_sign(int32_t value, int* out_sign);
int nclip_culling_sign(int32_t value, uint32_t site);
void nclip_get_counters(uint64_t* out_hits, uint64_t* out_fallbacks, uint64_t* out_disagreements);
struct NclipSiteRecord {
  uint32_t site, count, third, fourth, frame;
};
int nclip_read_sites(NclipSiteRecord* out, int n);
int nclip_read_hook_sites(NclipSiteRecord* out, int n);
void nclip_reset_sites();
void nclip_set_exact(int on);
int nclip_get_exact();
// A new screen-vertex frame: both latches become invalid.
void nclip_invalidate_latches();

// Everything here back to start-up values (tests).
void gte_perspective_reset();
