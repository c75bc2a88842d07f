// The OpenGL back end's pure functions: internal-scale sizing against GPU limits and a memory budget,
// its environment values, the letterbox fit, and the effect and shader source loaders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "render_gl/gl_backend.h"
#include "render_gl/gl_helpers.h"
#include "render_gl/gl_present.h"
#include "support/test_support.h"

namespace {

// Gives the four limits the same value, so a table row needs one number; unequal limits have a
// test of their own below.
GlScaleLimits limits_of(int n) { return GlScaleLimits{n, n, n, n}; }

TEST(GlScale, SizingTable) {
  // One row is one call. The three strings are passed as arguments, so the test neither reads nor
  // changes the process environment, and nullptr plays the part of a variable that is not set.
  struct Case {
    const char* what;
    int request;
    int limit;
    const char *max_dim, *budget, *hires;
    // `full` is the largest scale the whole 1024 x 512 VRAM surface may have. When the window is
    // used, VRAM drops to 1x and `effective` equals `window`; otherwise `effective` equals `vram`.
    // Clamp reasons are expected only without the window, since with it the request is still met.
    int vram, effective, window_flag, full, window;
    unsigned reasons;
    const char* message_part;  // "" = no message
  };
  // The texture limit divides by VRAM's 1024 columns: 8192 gives 8x, 4096 gives 4x. The budget
  // rows fit a cost of 4 MiB times the scale squared: 5x needs exactly 100 MiB and 6x needs 144,
  // while under 2048 MiB 22x needs 1936 and 23x would need 2116.
  const Case cases[] = {
      {"limits 8192: the window takes 16x, VRAM stays at 1x", 16, 8192, nullptr, nullptr, nullptr, 1, 16, 1, 8, 16,
       0, "the full-VRAM surface stops at 8x here (GPU max texture 8192, budget 2048 MiB); keeping VRAM at 1x and "
          "the displayed area at 16x"},
      {"the window forbidden: texture limit", 16, 8192, nullptr, nullptr, "0", 8, 8, 0, 8, 16, kGlClampTextureLimit,
       "GL internal scale 16x clamped to 8x (texture limit ; GPU max texture 8192, budget 2048 MiB)"},
      {"100 MiB without the window: memory budget", 8, 16384, nullptr, "100", "0", 5, 5, 0, 5, 8,
       kGlClampMemoryBudget, "clamped to 5x (memory budget ; GPU max texture 16384, budget 100 MiB)"},
      {"100 MiB with the window automatic: window at 8x", 8, 16384, nullptr, "100", nullptr, 1, 8, 1, 5, 8, 0,
       "stops at 5x"},
      {"PSX_GL_MAX_DIM 4096 lowers the limit", 8, 16384, "4096", nullptr, nullptr, 1, 8, 1, 4, 8, 0,
       "GPU max texture 4096"},
      {"PSX_GL_MAX_DIM 0 is ignored", 8, 16384, "0", nullptr, nullptr, 8, 8, 0, 8, 8, 0, ""},
      {"PSX_GL_MAX_DIM negative is ignored", 8, 16384, "-2048", nullptr, nullptr, 8, 8, 0, 8, 8, 0, ""},
      {"budget 0 is no budget", 16, 32768, nullptr, "0", "0", 16, 16, 0, 16, 16, 0, ""},
      {"a budget with letters is the 2 GiB default", 32, 65536, nullptr, "512MB", "0", 22, 22, 0, 22, 32,
       kGlClampMemoryBudget, "budget 2048 MiB"},
      {"a request above 32 stops at the ceiling", 40, 65536, nullptr, "0", nullptr, 32, 32, 0, 32, 32,
       kGlClampCeiling, "clamped to 32x (ceiling ;"},
      {"window forced although everything fits", 4, 16384, nullptr, nullptr, "1", 1, 4, 1, 4, 4, 0, "stops at 4x"},
      {"scale 1 never uses the window", 1, 16384, nullptr, nullptr, "1", 1, 1, 0, 1, 0, 0, ""},
      {"a request of 0 is scale 1", 0, 16384, nullptr, nullptr, nullptr, 1, 1, 0, 1, 0, 0, ""},
      {"no limits at all: only the budget counts", 8, 0, nullptr, nullptr, "0", 8, 8, 0, 8, 8, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const GlScaleChoice r = gl_size_internal_scale(c.request, limits_of(c.limit), c.max_dim, c.budget, c.hires);
    EXPECT_EQ(r.vram_scale, c.vram);
    EXPECT_EQ(r.effective_scale, c.effective);
    EXPECT_EQ(r.hires_window, c.window_flag);
    EXPECT_EQ(r.full_vram_scale, c.full);
    EXPECT_EQ(r.window_scale, c.window);
    EXPECT_EQ(r.reasons, c.reasons);
    // An empty part demands an empty message. A plain substring search would find "" in any text
    // and let an unexpected message pass.
    if (c.message_part[0])
      EXPECT_NE(std::string(r.message).find(c.message_part), std::string::npos) << r.message;
    else
      EXPECT_STREQ(r.message, "");
  }
}

TEST(GlScale, SmallestPositiveLimitWins) {
  // The 0 must be skipped as "no limit" rather than win as the minimum, which leaves 4096 / 1024 =
  // 4x. Budget "0" lifts the memory limit and hires "0" forbids the window, so the texture clamp
  // shows in `vram_scale`.
  const GlScaleChoice r = gl_size_internal_scale(8, GlScaleLimits{16384, 0, 4096, 16384}, nullptr, "0", "0");
  EXPECT_EQ(r.dim_limit, 4096);
  EXPECT_EQ(r.vram_scale, 4);
  // The width alone rejected, the budget fine: texture limit only.
  EXPECT_EQ(r.reasons, kGlClampTextureLimit);
}

TEST(GlScale, EnvironmentValues) {
  EXPECT_EQ(gl_parse_vram_budget(nullptr), 2147483648ull);
  EXPECT_EQ(gl_parse_vram_budget(""), 2147483648ull);
  EXPECT_EQ(gl_parse_vram_budget("512MB"), 2147483648ull);
  EXPECT_EQ(gl_parse_vram_budget("0"), 0ull);
  // The value counts MiB, hence the factor 1048576. "0" above means no budget, unlike an unset or
  // malformed value, which gives 2 GiB.
  EXPECT_EQ(gl_parse_vram_budget("100"), 100ull * 1048576);
  EXPECT_EQ(gl_parse_vram_budget("16777216"), 16777216ull * 1048576);
  // Past 16,777,216 the read stops; a digit left over is the default.
  EXPECT_EQ(gl_parse_vram_budget("167772170"), 2147483648ull);
  EXPECT_EQ(gl_parse_max_dim("4096"), 4096);
  EXPECT_EQ(gl_parse_max_dim("0"), 0);
  EXPECT_EQ(gl_parse_max_dim("-1"), 0);
  // Three results: 1 forces the window, -1 forbids it, 0 leaves the choice automatic. Text after a
  // leading 1 does not matter.
  EXPECT_EQ(gl_parse_hires_window("1yes"), 1);
  EXPECT_EQ(gl_parse_hires_window("0"), -1);
  EXPECT_EQ(gl_parse_hires_window("x"), 0);
  EXPECT_EQ(gl_parse_hires_window(nullptr), 0);
}

TEST(GlPresent, LetterboxFit) {
  // Wider than 4:3, so the height decides: 720 * 4 / 3 = 960 columns, and the 320 left over are
  // split into 160 on each side.
  const GlViewport a = gl_letterbox_fit(1280, 720, 4, 3);
  EXPECT_EQ(a.x, 160);
  EXPECT_EQ(a.y, 0);
  EXPECT_EQ(a.w, 960);
  EXPECT_EQ(a.h, 720);
  // Narrower than 4:3, so the width decides: 640 * 3 / 4 = 480 lines, with 120 above and below.
  const GlViewport b = gl_letterbox_fit(640, 720, 4, 3);
  EXPECT_EQ(b.x, 0);
  EXPECT_EQ(b.y, 120);
  EXPECT_EQ(b.w, 640);
  EXPECT_EQ(b.h, 480);
}

// Runs either loader and turns its C results into strings. A null result and an empty text both
// come back as "", so a refusal is told apart by `err`, which each call overwrites.
std::string load(char* (*loader)(const char*, const char*, char*, size_t), const char* name, const char* dir,
                 std::string* err) {
  // Starts empty so that `err` is defined even if the loader writes nothing. Messages that quote a
  // path must fit in 255 characters to compare equal.
  char buf[256] = "";
  char* text = loader(name, dir, buf, sizeof buf);
  *err = buf;
  std::string out = text ? text : "";
  // The loader's text is heap memory that the caller owns; freeing null after a refusal does
  // nothing.
  std::free(text);
  return out;
}

TEST(PfxSource, BuiltinShadersAndTheirRefusals) {
  std::string err;
  // With the "builtin:" prefix both loaders must return the same embedded text.
  for (auto* loader : {pfx_load_source, pfx_load_builtin_source}) {
    const std::string body = load(loader, "builtin:blur", "", &err);
    EXPECT_EQ(body, pfx_builtin_shader("blur"));
    EXPECT_NE(body.find("u_dir"), std::string::npos);
  }
  // Without the prefix the built-in loader refuses even a name that exists, so it never falls back
  // to a file called "blur".
  EXPECT_EQ(load(pfx_load_builtin_source, "blur", "", &err), "");
  EXPECT_EQ(err, "built-in presets take built-in shaders only: 'blur'");
  EXPECT_EQ(load(pfx_load_source, "builtin:sharpen", "", &err), "");
  EXPECT_EQ(err, "unknown built-in shader 'sharpen'");
  for (const char* name : {"fxaa", "bloom_bright", "blur", "bloom_composite"})
    EXPECT_NE(pfx_builtin_shader(name), nullptr) << name;
}

TEST(PfxSource, FilesRelativeAbsoluteAndTooLarge) {
  corvael_test::TempDir dir;
  // The two files sit on either side of the limit: exactly `kPfxFileMax` bytes still loads, one
  // more is refused.
  ASSERT_TRUE(corvael_test::write_file(dir.file("exact.glsl"), std::string(kPfxFileMax, 'a')));
  ASSERT_TRUE(corvael_test::write_file(dir.file("big.glsl"), std::string(kPfxFileMax + 1, 'a')));
  std::string err;
  EXPECT_EQ(load(pfx_load_source, "exact.glsl", dir.path().c_str(), &err).size(), kPfxFileMax);
  EXPECT_EQ(load(pfx_load_source, "big.glsl", dir.path().c_str(), &err), "");
  // The message quotes the joined path, not the bare name that was passed in.
  EXPECT_EQ(err, "'" + dir.file("big.glsl") + "' too large");
  // A name beginning with '/' ignores the directory; a relative one with no directory is opened
  // as given.
  EXPECT_EQ(load(pfx_load_source, dir.file("exact.glsl").c_str(), "/nonexistent", &err).size(), kPfxFileMax);
  EXPECT_EQ(load(pfx_load_source, "no-such-file.glsl", "", &err), "");
  EXPECT_EQ(err, "cannot open 'no-such-file.glsl'");
  // Error texts are cut to the buffer.
  char small[8];
  // Eight bytes hold seven characters and the terminator, so "cannot open ..." ends after the
  // space.
  EXPECT_EQ(pfx_read_file("no-such-file.glsl", small, sizeof small), nullptr);
  EXPECT_STREQ(small, "cannot ");
}

TEST(PfxSource, FormatErrorKeepsAtMost199Characters) {
  char err[512];
  EXPECT_EQ(pfx_format_error(err, sizeof err, 7, "%s", std::string(300, 'x').c_str()), 0);
  EXPECT_EQ(std::string(err), "line 7: " + std::string(199, 'x'));
}

}  // namespace
