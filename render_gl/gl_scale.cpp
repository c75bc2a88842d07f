// Sizing the internal scale within the GPU's dimension limit and the memory budget.
#include <cstdio>
#include <initializer_list>

#include "render_gl/gl_backend.h"

namespace {
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kDefaultBudget = 2048 * kMiB;
constexpr int kMaxScale = 32;
}  // namespace

// Takes a decimal count of MiB and returns bytes: "512" gives 536870912. Null, empty or malformed
// text gives the default, while "0" returns 0, which the sizing below treats as no memory limit.
uint64_t gl_parse_vram_budget(const char* text) {
  if (!text || !text[0]) return kDefaultBudget;
  uint64_t value = 0;
  const char* p = text;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + uint64_t(*p - '0');
    ++p;
    // Stopping here keeps the value under 2^28, so the multiplication by kMiB fits in 64 bits.
    if (value > 16777216) break;
  }
  if (*p) return kDefaultBudget;  // a non-digit, or a digit after the early stop
  return value * kMiB;
}

// Returns 0, meaning no extra cap, for null, empty, negative or non-numeric text and for trailing
// characters.
int gl_parse_max_dim(const char* text) {
  if (!text || !text[0]) return 0;
  long v = 0;
  const char* p = text;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    if (v > 1 << 30) return 0;
  }
  if (*p || negative) return 0;
  return int(v);
}

// Three-way result: 1 forces the window mode wherever a window scale above 1 fits, -1 forbids it,
// 0 leaves the choice to the sizing. Only the first character counts.
int gl_parse_hires_window(const char* text) {
  if (!text) return 0;
  if (text[0] == '1') return 1;
  if (text[0] == '0') return -1;
  return 0;
}

GlScaleChoice gl_size_internal_scale(int requested, const GlScaleLimits& limits, const char* max_dim_text,
                                     const char* budget_text, const char* hires_text) {
  GlScaleChoice c{};
  int limit = 0;
  // The smallest positive limit wins; zero or negative entries count as unknown, and a final 0
  // means unlimited.
  for (const int v : {limits.max_texture, limits.max_renderbuffer, limits.max_viewport_w, limits.max_viewport_h})
    if (v > 0 && (limit == 0 || v < limit)) limit = v;
  const int max_dim = gl_parse_max_dim(max_dim_text);
  if (max_dim > 0 && (limit == 0 || limit > max_dim)) limit = max_dim;
  const uint64_t budget = gl_parse_vram_budget(budget_text);
  c.dim_limit = limit;
  c.budget = budget;
  c.vram_scale = c.effective_scale = c.full_vram_scale = 1;
  // The limit and budget are already filled in here, so a 1x result still reports them.
  if (requested <= 1) return c;

  unsigned reasons = requested > kMaxScale ? kGlClampCeiling : 0u;
  const int top = requested > kMaxScale ? kMaxScale : requested;
  int s = 1;
  // Searches downwards for the largest scale whose 1024 * n width and 4 MiB * n * n fit. With a
  // limit of 16384 and 2048 MiB, a request for 20 stops at 16.
  for (int n = top; n > 1; --n) {
    const bool wide_ok = limit == 0 || 1024 * n <= limit;
    const bool budget_ok = budget == 0 || uint64_t(n) * uint64_t(n) * 4 * kMiB <= budget;
    if (wide_ok && budget_ok) {
      s = n;
      break;
    }
    // Reasons accumulate over every rejected step, so both flags can be set.
    if (!wide_ok) reasons |= kGlClampTextureLimit;
    if (!budget_ok) reasons |= kGlClampMemoryBudget;
  }
  c.full_vram_scale = s;

  const int hires = gl_parse_hires_window(hires_text);
  int w = 0;
  for (int n = top; n > 1; --n) {
    const bool dims_ok = limit == 0 || (limit >= 512 * n && limit >= 320 * n);
    // 320 columns x 512 lines of colour and depth-stencil: 1.25 MiB per scale step squared.
    const bool budget_ok = budget == 0 || uint64_t(n) * uint64_t(n) * 5 * kMiB <= budget * 4;
    if (dims_ok && budget_ok) {
      w = n;
      break;
    }
  }
  // Stays 0 when no scale above 1 fits, which rules out the window mode below.
  c.window_scale = w;
  const unsigned long long budget_mib = (unsigned long long)(budget / kMiB);
  // Unless forced, the window is used only when it beats the full surface: in the example above,
  // 20 against 16.
  if (w > 0 && hires >= 0 && (s < w || hires > 0)) {
    std::snprintf(c.message, sizeof c.message,
                  "corvael: GL internal scale %dx: the full-VRAM surface stops at %dx here (GPU max texture %d, "
                  "budget %llu MiB); keeping VRAM at 1x and the displayed area at %dx (high-resolution window)\n",
                  requested, s, limit, budget_mib, w);
    c.hires_window = 1;
    c.effective_scale = w;
    c.vram_scale = 1;
    c.reasons = requested > w ? kGlClampTextureLimit : 0u;
    return c;
  }
  c.vram_scale = c.effective_scale = s;
  c.reasons = reasons;
  if (requested != s)
    std::snprintf(c.message, sizeof c.message,
                  "corvael: GL internal scale %dx clamped to %dx (%s%s%s; GPU max texture %d, budget %llu MiB)\n",
                  requested, s, (reasons & kGlClampTextureLimit) ? "texture limit " : "",
                  (reasons & kGlClampMemoryBudget) ? "memory budget " : "",
                  (reasons & kGlClampCeiling) ? "ceiling " : "",
                  limit, budget_mib);
  return c;
}
