// The "pfx 1" effect parser (no GL): one table of texts and their errors, what a good text becomes,
// effect files with their shaders beside them, the built-in presets and the bloom strength rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "render_gl/gl_post.h"
#include "support/test_support.h"

namespace {

// A loader that knows "a.glsl" and "b.glsl" and fails otherwise with its own message.
char* fake_loader(const char* name, const char*, char* err, size_t size) {
  // The file name doubles as the shader text, so a test can tell from a pass's shader field which
  // file it took. strdup gives heap memory, so each successful load hands over a fresh copy.
  if (!std::strcmp(name, "a.glsl") || !std::strcmp(name, "b.glsl")) return strdup(name);
  std::snprintf(err, size, "cannot open '%s'", name);
  return nullptr;
}

// Folds both outcomes into one string, "ok" or the error message, so a single table can hold good
// and bad texts. The effect is freed on either path, which means pfx_free must also accept what a
// failed parse leaves behind.
std::string parse_error(const std::string& text) {
  PostEffect fx{};
  char err[256] = "";
  const int ok = pfx_parse(text.c_str(), "t", fake_loader, "", &fx, err, sizeof err);
  // After a good parse the count is compared with itself and passes; only a failure is really
  // checked, and then the count must be 0.
  EXPECT_EQ(fx.pass_count, ok ? fx.pass_count : 0) << "a failure leaves no passes";
  pfx_free(&fx);
  return ok ? "ok" : err;
}

TEST(PfxParse, EachErrorIsOneLineMessage) {
  const std::string head = "pfx 1\npass a\nshader a.glsl\n";
  struct Case {
    std::string text, want;
  } const cases[] = {
      {"pfx 2\n", "line 1: expected 'pfx 1' first"},
      {"# only a comment\n", "line 1: empty preset"},
      {"", "line 0: empty preset"},
      {"\n\n  \n", "line 3: empty preset"},
      {"pfx 1\n", "line 1: no passes"},
      {"pfx 1\nshader a.glsl\n", "line 2: 'shader' outside a pass"},
      {"pfx 1\nbogus\n", "line 2: 'bogus' outside a pass"},
      {head + "bogus 1\n", "line 4: unknown directive 'bogus'"},
      {head + "pass\n", "line 4: pass needs a name"},
      {head + "pass a\n", "line 4: duplicate pass 'a'"},
      {head + "shader\n", "line 4: shader needs an argument"},
      {head + "shader c.glsl\n", "line 4: cannot open 'c.glsl'"},
      {head + "input u_tex\n", "line 4: input <sampler> <source>"},
      {head + "input a source\ninput b source\ninput c source\ninput d source\ninput e source\n",
       "line 8: more than 4 inputs"},
      {head + "input u_tex previous\n", "line 4: the first pass has no previous"},
      {head + "input u_tex later\npass later\nshader b.glsl\n",
       "line 4: unknown input 'later' (source, mask, previous or an earlier pass)"},
      {head + "uniform\n", "line 4: uniform needs a name"},
      {head + "uniform u_x\n", "line 4: uniform 'u_x' needs 1..4 values"},
      {head + "uniform u_x 1.5x\n", "line 4: bad number '1.5x'"},
      {head + "uniform u_x 1 # 2 3\n", "ok"},
      {head + "uniform u0 1\nuniform u1 1\nuniform u2 1\nuniform u3 1\nuniform u4 1\nuniform u5 1\nuniform u6 1\n"
           "uniform u7 1\nuniform u8 1\n",
       "line 12: more than 8 uniforms"},
      {head + "scale 0\n", "line 4: scale must be in (0, 4]"},
      {head + "scale 4.5\n", "line 4: scale must be in (0, 4]"},
      {head + "scale x\n", "line 4: scale must be in (0, 4]"},
      {head + "scale 4\n", "ok"},
      {head + "scale 2.5px\n", "ok"},
      {head + "format rgb\n", "line 4: format must be rgba8 or rgba16f"},
      {head + "filter cubic\n", "line 4: filter must be linear or nearest"},
      {head + "blend add\n", "line 4: blend must be replace or screen"},
      {head + "generated skip\n", "line 4: generated must be reuse or run"},
      {"pfx 1\npass a\n", "pass 'a' has no shader"},
      {head + "blend screen\npass b\nshader b.glsl\n", "pass 'a': only the last pass may blend"},
      {head + "blend screen\n", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.want) << c.text;
  // A seventeenth pass.
  std::string many = "pfx 1\n";
  for (int i = 0; i < 17; ++i) many += "pass p" + std::to_string(i) + "\nshader a.glsl\n";
  EXPECT_EQ(parse_error(many), "line 34: more than 16 passes");
}

TEST(PfxParse, AGoodTextBecomesItsPasses) {
  // Mixes what the parser tolerates: indentation by spaces or tabs, a CRLF ending, blank lines, a
  // trailing comment, surplus words and no final newline. The last pass asks for scale 0.25 and
  // generated reuse, which the checks below expect to be overridden.
  const char* text =
      "  pfx 1   # header\r\n"
      "\n"
      "pass first_pass_with_a_name_longer_than_the_field\n"
      "\tshader a.glsl\n"
      "  input u_tex source_down extra words\n"
      "  input u_mask mask\n"
      "  uniform u_v 1 2 3 4 5\n"
      "  uniform u_v 0.5\n"
      "  scale 0.5\n  format rgba16f\n  filter nearest\n  generated reuse\n"
      "pass last\n  shader b.glsl\n  shader a.glsl\n  input u_a previous\n"
      "  input u_b first_pass_with_a_name_longer_than_the_field\n  input u_c source\n"
      "  scale 0.25\n  generated reuse\n  blend screen";
  PostEffect fx{};
  char err[256] = "";
  ASSERT_EQ(pfx_parse(text, "my effect", fake_loader, "", &fx, err, sizeof err), 1) << err;
  EXPECT_STREQ(fx.name, "my effect");
  ASSERT_EQ(fx.pass_count, 2);
  // Set for the whole effect because one pass, here the first, reads the mask.
  EXPECT_EQ(fx.uses_mask, 1);
  const PostPass& a = fx.passes[0];
  EXPECT_STREQ(a.name, "first_pass_with_a_name_longer_t") << "cut at 31";
  EXPECT_STREQ(a.shader, "a.glsl");
  ASSERT_EQ(a.input_count, 2);
  EXPECT_EQ(a.inputs[0].source, kPfxSourceDown);
  EXPECT_EQ(a.inputs[1].source, kPfxMask);
  ASSERT_EQ(a.uniform_count, 2) << "a second line of the same name is a second entry";
  EXPECT_EQ(a.uniforms[0].count, 4) << "the fifth value is ignored";
  EXPECT_EQ(a.uniforms[0].values[3], 4.0f);
  EXPECT_EQ(a.uniforms[1].values[0], 0.5f);
  EXPECT_EQ(a.scale, 0.5f);
  EXPECT_EQ(a.format, 1);
  EXPECT_EQ(a.filter, 1);
  EXPECT_EQ(a.generated, 1);
  const PostPass& b = fx.passes[1];
  EXPECT_STREQ(b.shader, "a.glsl") << "a later shader line replaces the first";
  ASSERT_EQ(b.input_count, 3);
  // A source that is another pass is stored as that pass's index. 'previous' in pass 1 gives 0,
  // and so does the first pass's full name, although the stored name was cut.
  EXPECT_EQ(b.inputs[0].source, 0);
  EXPECT_EQ(b.inputs[1].source, 0) << "an earlier pass by its (cut) name";
  EXPECT_EQ(b.inputs[2].source, kPfxSource);
  EXPECT_EQ(b.scale, 1.0f) << "the last pass renders at full size";
  EXPECT_EQ(b.generated, 0) << "and runs on generated frames";
  EXPECT_EQ(b.blend, 1);
  const float twice[2] = {7, 8};
  // Setting a uniform replaces its value count as well as its values: the second u_v entry was
  // parsed with one value and now has two.
  EXPECT_EQ(pfx_set_uniform(&fx, "u_v", 2, twice), 2);
  EXPECT_EQ(fx.passes[0].uniforms[1].count, 2);
  EXPECT_EQ(fx.passes[0].uniforms[1].values[1], 8.0f);
  pfx_free(&fx);
  EXPECT_EQ(fx.pass_count, 0);
}

TEST(PfxParse, EffectFilesReadTheirShadersBesideThemAndPresetsParse) {
  corvael_test::TempDir dir;
  ASSERT_TRUE(corvael_test::write_file(dir.file("tint.glsl"), "void main() { o = vec4(1.0); }\n"));
  ASSERT_TRUE(corvael_test::write_file(dir.file("tint.pfx"), "pfx 1\npass tint\nshader tint.glsl\n"));
  // The shader named here is never written, so the effect file itself opens and the failure comes
  // from its third line.
  ASSERT_TRUE(corvael_test::write_file(dir.file("broken.pfx"), "pfx 1\npass tint\nshader missing.glsl\n"));
  PostEffect fx{};
  char err[512] = "";
  ASSERT_EQ(pfx_load(dir.file("tint.pfx").c_str(), &fx, err, sizeof err), 1) << err;
  EXPECT_STREQ(fx.passes[0].shader, "void main() { o = vec4(1.0); }\n");
  EXPECT_EQ(pfx_load(dir.file("broken.pfx").c_str(), &fx, err, sizeof err), 0);
  // The message holds the full path, which shows that the shader was looked up in the effect
  // file's directory. When the effect file itself cannot be opened, as below, there is no text yet
  // and so no line number.
  EXPECT_EQ(std::string(err), "line 3: cannot open '" + dir.file("missing.glsl") + "'");
  EXPECT_EQ(pfx_load(dir.file("none.pfx").c_str(), &fx, err, sizeof err), 0);
  EXPECT_EQ(std::string(err), "cannot open '" + dir.file("none.pfx") + "'");
  struct Preset {
    const char* name;
    int passes, uses_mask;
    float quality;
  } const presets[] = {{"fxaa", 1, 0, 0}, {"fxaa_hq", 1, 0, 1}, {"bloom", 8, 1, -1}};
  // Each round parses into the same fx, and the checks after the loop read what the last one left,
  // so bloom must stay the last entry.
  for (const Preset& p : presets) {
    ASSERT_EQ(pfx_builtin_preset(p.name, &fx, err, sizeof err), 1) << p.name << ": " << err;
    EXPECT_EQ(fx.pass_count, p.passes) << p.name;
    EXPECT_EQ(fx.uses_mask, p.uses_mask) << p.name;
    // The quality is the first uniform of the first pass, 0 for fxaa and 1 for fxaa_hq. Bloom's -1
    // skips the check.
    if (p.quality >= 0) {
      EXPECT_EQ(fx.passes[0].uniforms[0].values[0], p.quality) << p.name;
    }
  }
  // The bloom chain: quarter-size half-float passes reused on generated frames, a screen-blended
  // composite at full size.
  for (int k = 0; k < 7; ++k) {
    EXPECT_EQ(fx.passes[k].scale, 0.25f) << k;
    EXPECT_EQ(fx.passes[k].format, 1) << k;
    EXPECT_EQ(fx.passes[k].generated, 1) << k;
  }
  EXPECT_STREQ(fx.passes[7].name, "composite");
  EXPECT_EQ(fx.passes[7].blend, 1);
  // Index 6 is the seventh pass, the last of the quarter-size ones, so the composite's first input
  // is the end of that chain.
  EXPECT_EQ(fx.passes[7].inputs[0].source, 6);
  const float strength = 1.5f;
  EXPECT_EQ(pfx_set_uniform(&fx, "u_strength", 1, &strength), 1);
  EXPECT_EQ(pfx_builtin_preset("crt", &fx, err, sizeof err), 0);
  EXPECT_STREQ(err, "unknown preset 'crt'");
  // fx held bloom's 8 passes before the failed call, so an unknown name empties the effect instead
  // of keeping the old one.
  EXPECT_EQ(fx.pass_count, 0);
  pfx_free(&fx);
}

// A non-empty environment text wins over the requested strength, and the result is held to 0..2:
// "3" gives 2, and "0.75" turns bloom on even when 0 was requested. Unset or empty text falls back
// to the request, under the same limits, so 9 gives 2. Text that is no number counts as 0 and does
// not fall back.
TEST(PfxParse, BloomStrengthFromTheEnvironmentIsClamped) {
  struct Case {
    const char* env;
    float requested, want;
  } const cases[] = {
      {nullptr, 1.0f, 1.0f}, {"", 1.5f, 1.5f}, {"3", 1.0f, 2.0f}, {"-1", 1.0f, 0.0f},
      {"abc", 1.0f, 0.0f},   {"0.75", 0.0f, 0.75f}, {nullptr, -0.5f, 0.0f}, {nullptr, 9.0f, 2.0f},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pfx_bloom_strength(c.env, c.requested), c.want) << (c.env ? c.env : "(unset)") << " " << c.requested;
}

}  // namespace
