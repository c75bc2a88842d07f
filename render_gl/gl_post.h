#pragma once
// Post-processing effects in the "pfx 1" text format: a chain of full-screen fragment-shader
// passes with their inputs, uniforms, target sizes and formats. This header holds the parsed form,
// the parser (effect files come from users: it never reads past the text, and every error is one
// "line N: ..." message), the three built-in presets and the bloom strength setting.
#include <cstddef>
#include <cstdint>

constexpr int kPfxMaxPasses = 16, kPfxMaxInputs = 4, kPfxMaxUniforms = 8;
// Input sources other than the output of an earlier pass (k >= 0).
constexpr int kPfxSource = -1, kPfxMask = -2, kPfxSourceDown = -3;

struct PostInput {
  char sampler[32];
  int32_t source;
};

struct PostUniform {
  char name[32];
  int32_t count;  // 1..4
  float values[4];
};

struct PostPass {
  char name[32];
  char* shader;     // fragment-shader body (owned)
  float scale;      // target size = picture size * scale
  int32_t format;   // 0 rgba8, 1 rgba16f
  int32_t filter;   // 0 linear, 1 nearest
  int32_t generated;  // 0 run, 1 reuse
  int32_t blend;    // 0 replace, 1 screen
  int32_t input_count, uniform_count;
  PostInput inputs[kPfxMaxInputs];
  PostUniform uniforms[kPfxMaxUniforms];
};

struct PostEffect {
  char name[32];
  int32_t pass_count;
  int32_t uses_mask;
  PostPass passes[kPfxMaxPasses];
};

// A pass's shader source: the body (heap text owned by the caller) or null with the message.
using PfxSourceLoader = char* (*)(const char* name, const char* dir, char* err, size_t err_size);

// Parses `text` into `effect` (freed first). 1 parsed; 0 with the message in err and no passes.
int pfx_parse(const char* text, const char* effect_name, PfxSourceLoader loader, const char* dir, PostEffect* effect,
              char* err, size_t err_size);
// Reads and parses an effect file; its shaders are read relative to the file's folder.
int pfx_load(const char* path, PostEffect* effect, char* err, size_t err_size);
// "bloom", "fxaa" or "fxaa_hq"; another name fails with "unknown preset '%s'".
int pfx_builtin_preset(const char* name, PostEffect* effect, char* err, size_t err_size);
// Sets every uniform called `name` in every pass (count cut to 4). Returns how many were set.
int pfx_set_uniform(PostEffect* effect, const char* name, int count, const float* values);
// Frees the shader texts; no passes are left.
void pfx_free(PostEffect* effect);

// The bloom strength a request becomes: `env` (PSX_BLOOM, when set and not empty) replaces the
// request; anything not >= 0 is 0 (off), anything above 2 is 2.
float pfx_bloom_strength(const char* env, float requested);

// ---- Effects at run time (the GL thread) ----------------------------------------------------------

// Loads effect slot 0 bloom, 1 the user's file, 2 fxaa or 3 fxaa_hq on first use, with one line on
// failure (or, for the user's file, on success). 1 loaded, 0 failed now or before.
int pfx_report(int slot);
// Selects the user's effect file (null or empty: none); PSX_POST_SHADER, once seen, overrides every
// later path.
void post_shader(const char* path);
// 1 while the user's effect is loaded and has not failed.
int get_post_shader();
// Bloom strength 0..2 (0 off); PSX_BLOOM replaces the request.
void set_bloom(float strength);
float get_bloom();
// Runs the active effects over the picture's rectangle (x, y, w, h) of the window; nothing for a
// rectangle of 7 pixels or less either way. fresh_mask: the present drew a new mask source;
// real_frame: 0 for a generated frame.
void gl_run_post_effect(int fresh_mask, int real_frame, int x, int y, int w, int h);
// Bloom diagnostics: a strength in [0, 2] is applied, a threshold above 0 replaces the bloom
// threshold; the report (when given) takes the settings and counters. The two averages and their
// sample counts have no producer and stay 0.
struct BloomDebugReport {
  float strength, threshold;
  uint64_t runs;
  uint64_t average_in, samples_in, average_out, samples_out;
  uint64_t skipped_generated;
};
void bloom_debug(BloomDebugReport* report, float strength, float threshold);
// 1 while a mask of 3D and additive pixels from a present is available; the captures made.
int gl_post_mask_available();
uint64_t gl_post_mask_captures();
// Effects run since the start (tests, benchmarks).
uint64_t gl_post_effect_runs();
// Drops the effects' GL objects with the context (the parsed effects stay).
void gl_post_forget();
