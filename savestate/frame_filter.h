// Two in-place filters over frames of 32-bit pixels (bytes 0..2 colour, byte 3 alpha): a half
// blend with the previous frame, and a flash limiter that holds back rapid bright/dark
// alternation. Each keeps its own copy of the last frame; a presenter calls them once per frame.
#pragma once

#include <cstdint>

struct FrameBlend;
struct FlashLimiter;

struct FlashLimiterStats {
  uint64_t frames_analysed;
  uint64_t frames_attenuated;
  uint64_t flashes_detected;
  uint32_t largest_change;
  uint32_t hold_active;
};

FrameBlend* frame_blend_create();
void frame_blend_destroy(FrameBlend* b);
void frame_blend_reset(FrameBlend* b);
int frame_blend_apply(FrameBlend* b, uint32_t* px, int width, int height, int stride);
int frame_blend_with_previous(FrameBlend* b, uint32_t* px, int width, int height, int stride);

FlashLimiter* flash_limiter_create();
void flash_limiter_destroy(FlashLimiter* f);
void flash_limiter_set_threshold(FlashLimiter* f, int value);
int flash_limiter_threshold(const FlashLimiter* f);
void flash_limiter_reset(FlashLimiter* f);
int flash_limiter_apply(FlashLimiter* f, uint32_t* px, int width, int height, int stride);
void flash_limiter_stats(const FlashLimiter* f, FlashLimiterStats* stats);
