#pragma once
// Guest cycle profile, frame latency stamps, present image ring and GPU timeline. Each writer is
// a constant-time append that returns after one test until the debug server started.
#include <cstdint>

inline constexpr uint32_t kGcpRing = 524288;
inline constexpr uint32_t kLatencySlots = 4096;
inline constexpr uint32_t kPresentImageSlots = 600;
inline constexpr uint32_t kGpuTimelineRing = 32768;

// Host frame step: start of a frame, after pacing (stage 1), around the buffer swap (2 and 3).
void frame_latency_begin();
void frame_latency_mark(int stage);
void frame_latency_restamp_input();
void set_present_backend_name(const char* name);
void set_present_mode(int mode);

// Thumbnails handed over by a present path (120 rows of RGB565).
void present_image_ring_push_rgba(uint32_t key, const uint8_t* rows, int width, int stride, int flip);
void present_image_ring_push_scaled(uint32_t key, const uint32_t* pixels, int width, int height, int stride);
void present_image_ring_set_frozen(int flag);

// GPU timeline (gpu_timeline_record is declared in debug/debug_hooks.h).
void gpu_timeline_set_paused(int flag);
