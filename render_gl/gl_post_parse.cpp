// The "pfx 1" effect format: the parser, effect files, the built-in presets and the bloom strength.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render_gl/gl_helpers.h"
#include "render_gl/gl_post.h"

namespace {

// Turns effect text into a PostEffect, reading line by line and word by word. pfx_load and
// pfx_builtin_preset both end in pfx_parse, which clears the target, runs a Parser over the text
// and frees everything again if that fails. Shader bodies come from a loader callback and belong
// to the effect until pfx_free. Errors travel as a return of 0 with a message in the caller's
// buffer. Carriage returns count as blanks, so files with Windows line ends parse the same way.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The next word of the line [*at, end) cut to cap - 1 characters, or false at the line's end or
// at a comment.
bool next_word(const char** at, const char* end, char* out, size_t cap) {
  const char* p = *at;
  while (p < end && is_blank(*p)) ++p;
  // Cleared before the end test, so callers that ignore the result see an empty word, which then
  // matches no keyword.
  out[0] = 0;
  // A # also ends a word it touches, so "0.5#half" yields 0.5.
  if (p >= end || *p == '#') {
    *at = end;
    return false;
  }
  const char* start = p;
  while (p < end && !is_blank(*p) && *p != '#') ++p;
  size_t n = size_t(p - start);
  // Only the copy is cut; the position still moves past the whole word, so the rest of a long word
  // is not taken for the next one.
  if (n > cap - 1) n = cap - 1;
  std::memcpy(out, start, n);
  out[n] = 0;
  *at = p;
  return true;
}

void copy_cut(char* out, size_t cap, const char* text) {
  std::snprintf(out, cap, "%s", text ? text : "");
}

// A number in full ("1.5", not "1.5x").
bool full_number(const char* word, float* out) {
  char* end = nullptr;
  const float v = std::strtof(word, &end);
  // Rejects both a word with no number and one with characters left over.
  if (end == word || *end) return false;
  *out = v;
  return true;
}

// The leading number of a word; 0 when it does not start with one.
float leading_number(const char* word) {
  char* end = nullptr;
  const float v = std::strtof(word, &end);
  return end == word ? 0.0f : v;
}

// A word that must be one of two: 0 for the first, 1 for the second, -1 otherwise.
int one_of(const char* word, const char* first, const char* second) {
  if (!std::strcmp(word, first)) return 0;
  if (!std::strcmp(word, second)) return 1;
  return -1;
}

// State of one parse. It borrows all its pointers, and a failure may leave the effect half filled,
// which is why pfx_parse frees it afterwards.
struct Parser {
  PostEffect* fx;
  PfxSourceLoader loader;
  const char* dir;
  char* err;
  size_t err_size;
  int line = 0;

  __attribute__((format(printf, 2, 3))) int fail(const char* format, ...) {
    // The text is formatted here first and passed on as an argument, so a % sign in a user's word
    // is not read as a format.
    char message[200];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    return pfx_format_error(err, err_size, line, "%s", message);
  }

  // The pass has to be an element of fx->passes, since its index comes from the pointer
  // difference. Keywords are tested before pass names, so a pass called "mask" cannot be reached
  // by name.
  int input_source(const PostPass& pass, const char* word, int32_t* source) {
    const int index = int(&pass - fx->passes);
    if (!std::strcmp(word, "source")) *source = kPfxSource;
    else if (!std::strcmp(word, "source_down")) *source = kPfxSourceDown;
    else if (!std::strcmp(word, "mask")) *source = kPfxMask, fx->uses_mask = 1;
    else if (!std::strcmp(word, "previous")) {
      if (index == 0) return fail("the first pass has no previous");
      *source = index - 1;
    } else {
      // Searching only below the current index means a pass cannot read itself or a later one, so
      // running the passes in order is enough.
      for (int k = 0; k < index; ++k)
        if (!std::strcmp(fx->passes[k].name, word)) {
          *source = k;
          return 1;
        }
      return fail("unknown input '%s' (source, mask, previous or an earlier pass)", word);
    }
    return 1;
  }

  // One directive of a pass; `at` points after the directive word.
  int directive(PostPass& pass, const char* name, const char* at, const char* end) {
    char a[32], b[32];
    if (!std::strcmp(name, "shader")) {
      char arg[512];
      if (!next_word(&at, end, arg, sizeof arg)) return fail("shader needs an argument");
      char message[200] = "";
      char* body = loader ? loader(arg, dir, message, sizeof message) : nullptr;
      if (!body) return fail("%s", message);
      // A repeated shader line replaces the earlier body, which must be freed because the pass
      // owns it.
      std::free(pass.shader);
      pass.shader = body;
    } else if (!std::strcmp(name, "input")) {
      if (!next_word(&at, end, a, sizeof a) || !next_word(&at, end, b, sizeof b))
        return fail("input <sampler> <source>");
      if (pass.input_count >= kPfxMaxInputs) return fail("more than %d inputs", kPfxMaxInputs);
      PostInput& in = pass.inputs[pass.input_count];
      // The count goes up only after the source resolves, so a failed input is not counted.
      if (!input_source(pass, b, &in.source)) return 0;
      copy_cut(in.sampler, sizeof in.sampler, a);
      ++pass.input_count;
    } else if (!std::strcmp(name, "uniform")) {
      if (!next_word(&at, end, a, sizeof a)) return fail("uniform needs a name");
      // Built in a local copy and added once complete, so a bad value leaves the pass's list as it
      // was.
      PostUniform u{};
      copy_cut(u.name, sizeof u.name, a);
      char value[32];
      while (u.count < 4 && next_word(&at, end, value, sizeof value)) {
        if (!full_number(value, &u.values[u.count])) return fail("bad number '%s'", value);
        ++u.count;
      }
      if (u.count == 0) return fail("uniform '%s' needs 1..4 values", u.name);
      if (pass.uniform_count >= kPfxMaxUniforms)
        return fail("more than %d uniforms", kPfxMaxUniforms);
      pass.uniforms[pass.uniform_count++] = u;
    } else if (!std::strcmp(name, "scale")) {
      const float s = next_word(&at, end, a, sizeof a) ? leading_number(a) : 0.0f;
      // Written as a negated range so that NaN fails too, as does a missing word, which became 0
      // above.
      if (!(s > 0.0f && s <= 4.0f)) return fail("scale must be in (0, 4]");
      pass.scale = s;
    } else if (!std::strcmp(name, "format")) {
      next_word(&at, end, a, sizeof a);
      // A missing or unknown word stores -1 here, but the parse then fails and the effect is
      // cleared. The three choices below work the same way.
      if ((pass.format = one_of(a, "rgba8", "rgba16f")) < 0) return fail("format must be rgba8 or rgba16f");
    } else if (!std::strcmp(name, "filter")) {
      next_word(&at, end, a, sizeof a);
      if ((pass.filter = one_of(a, "linear", "nearest")) < 0) return fail("filter must be linear or nearest");
    } else if (!std::strcmp(name, "blend")) {
      next_word(&at, end, a, sizeof a);
      if ((pass.blend = one_of(a, "replace", "screen")) < 0) return fail("blend must be replace or screen");
    } else if (!std::strcmp(name, "generated")) {
      next_word(&at, end, a, sizeof a);
      if ((pass.generated = one_of(a, "run", "reuse")) < 0) return fail("generated must be reuse or run");
    } else {
      return fail("unknown directive '%s'", name);
    }
    return 1;
  }

  int new_pass(const char* at, const char* end) {
    char name[32];
    if (!next_word(&at, end, name, sizeof name)) return fail("pass needs a name");
    // Names are compared after the cut to 31 characters, so two long names that differ only later
    // count as duplicates.
    for (int k = 0; k < fx->pass_count; ++k)
      if (!std::strcmp(fx->passes[k].name, name)) return fail("duplicate pass '%s'", name);
    if (fx->pass_count >= kPfxMaxPasses)
      return fail("more than %d passes", kPfxMaxPasses);
    PostPass& p = fx->passes[fx->pass_count++];
    // Overwriting the slot drops its shader pointer without freeing it, which relies on pfx_parse
    // having emptied the effect first.
    p = PostPass{};
    p.scale = 1.0f;
    copy_cut(p.name, sizeof p.name, name);
    return 1;
  }

  // The first line with a word must be the header; after that, each line either opens a pass or
  // belongs to the latest one. Checks that need the complete chain wait until the text ends.
  int run(const char* text) {
    bool header = false;
    const char* t = text;
    while (*t) {
      const char* end = t;
      while (*end && *end != '\n') ++end;
      // Counted before blank and comment lines are skipped, so messages match the line numbers in
      // an editor.
      ++line;
      const char* at = t;
      // Steps over the newline but stays on the final zero, so a last line without a newline still
      // ends the loop.
      t = *end ? end + 1 : end;
      char word[32];
      if (!next_word(&at, end, word, sizeof word)) continue;
      if (!header) {
        char version[16];
        if (std::strcmp(word, "pfx") || !next_word(&at, end, version, sizeof version) || std::strcmp(version, "1"))
          return fail("expected 'pfx 1' first");
        header = true;
        continue;
      }
      if (!std::strcmp(word, "pass")) {
        if (!new_pass(at, end)) return 0;
        continue;
      }
      if (fx->pass_count == 0) return fail("'%s' outside a pass", word);
      if (!directive(fx->passes[fx->pass_count - 1], word, at, end)) return 0;
    }
    if (!header) return fail("empty preset");
    if (fx->pass_count == 0) return fail("no passes");
    for (int k = 0; k < fx->pass_count; ++k) {
      PostPass& p = fx->passes[k];
      // These errors concern a whole pass, so they are written directly, without a line number.
      if (!p.shader) {
        if (err && err_size) std::snprintf(err, err_size, "pass '%s' has no shader", p.name);
        return 0;
      }
      if (p.blend && k != fx->pass_count - 1) {
        if (err && err_size) std::snprintf(err, err_size, "pass '%s': only the last pass may blend", p.name);
        return 0;
      }
    }
    // The last pass draws into the window at full size, also on generated frames.
    PostPass& last = fx->passes[fx->pass_count - 1];
    // Overrides whatever the text asked for.
    last.scale = 1.0f;
    last.generated = 0;
    return 1;
  }
};

const char kFxaaPreset[] = "pfx 1\npass fxaa\n  shader builtin:fxaa\n  input u_tex source\n  uniform u_quality 0\n";
const char kFxaaHqPreset[] = "pfx 1\npass fxaa\n  shader builtin:fxaa\n  input u_tex source\n  uniform u_quality 1\n";
// Order matters: each "previous" means the pass just above, so the glow runs from bright through
// the six blurs into composite, which has to stay last because it blends.
const char kBloomPreset[] =
    "pfx 1\n"
    "# Bloom: the bright parts of 3D and additive primitives (the mask), taken from the picture\n"
    "# scaled to a quarter, blurred three times each way at quarter size in half-float, and\n"
    "# added over the picture with a screen blend where the mask is set.\n"
    "# Generated frames reuse the real frame's glow and run only the composite.\n"
    "# u_thr and u_strength follow the bloom settings.\n"
    "pass bright\n  shader builtin:bloom_bright\n  input u_tex source_down\n  input u_mask mask\n"
    "  scale 0.25\n  format rgba16f\n  uniform u_thr 0.55\n  generated reuse\n"
    "pass h1\n  shader builtin:blur\n  input u_tex previous\n  scale 0.25\n  format rgba16f\n  generated reuse\n"
    "  uniform u_dir 1 0\n"
    "pass v1\n  shader builtin:blur\n  input u_tex previous\n  scale 0.25\n  format rgba16f\n  generated reuse\n"
    "  uniform u_dir 0 1\n"
    "pass h2\n  shader builtin:blur\n  input u_tex previous\n  scale 0.25\n  format rgba16f\n  generated reuse\n"
    "  uniform u_dir 2 0\n"
    "pass v2\n  shader builtin:blur\n  input u_tex previous\n  scale 0.25\n  format rgba16f\n  generated reuse\n"
    "  uniform u_dir 0 2\n"
    "pass h3\n  shader builtin:blur\n  input u_tex previous\n  scale 0.25\n  format rgba16f\n  generated reuse\n"
    "  uniform u_dir 3 0\n"
    "pass v3\n  shader builtin:blur\n  input u_tex previous\n  scale 0.25\n  format rgba16f\n  generated reuse\n"
    "  uniform u_dir 0 3\n"
    "pass composite\n  shader builtin:bloom_composite\n  input u_bloom previous\n  input u_mask mask\n"
    "  blend screen\n  uniform u_strength 1.0\n";

}  // namespace

// Walks every slot, not just the counted ones, so each shader pointer must be null or owned. An
// effect therefore has to be zeroed before its first use; freeing it twice does no harm.
void pfx_free(PostEffect* effect) {
  if (!effect) return;
  for (PostPass& p : effect->passes) {
    std::free(p.shader);
    p.shader = nullptr;
  }
  effect->pass_count = 0;
  effect->uses_mask = 0;
}

int pfx_parse(const char* text, const char* effect_name, PfxSourceLoader loader, const char* dir, PostEffect* effect,
              char* err, size_t err_size) {
  if (err && err_size) err[0] = 0;
  if (!effect) return 0;
  // Must come before the reset below, which would otherwise lose the old shader texts.
  pfx_free(effect);
  *effect = PostEffect{};
  copy_cut(effect->name, sizeof effect->name, effect_name);
  Parser p{effect, loader, dir, err, err_size};
  // Null text is parsed as empty and fails with "empty preset".
  if (p.run(text ? text : "")) return 1;
  pfx_free(effect);
  return 0;
}

int pfx_load(const char* path, PostEffect* effect, char* err, size_t err_size) {
  char* text = pfx_read_file(path ? path : "", err, err_size);
  if (!text) {
    if (effect) pfx_free(effect);
    return 0;
  }
  // The folder is the part before the last slash: "fx/glow.txt" gives "fx". It stays empty when
  // there is no slash or the folder does not fit.
  char dir[1024] = "";
  if (const char* slash = std::strrchr(path, '/')) {
    const size_t n = size_t(slash - path);
    if (n < sizeof dir) {
      std::memcpy(dir, path, n);
      dir[n] = 0;
    }
  }
  // The text can be freed right after parsing, because names and numbers are copied into the
  // effect and the shader bodies are separate.
  const int ok = pfx_parse(text, path, pfx_load_source, dir, effect, err, err_size);
  std::free(text);
  return ok;
}

int pfx_builtin_preset(const char* name, PostEffect* effect, char* err, size_t err_size) {
  const char* text = !name ? nullptr
                     : !std::strcmp(name, "bloom") ? kBloomPreset
                     : !std::strcmp(name, "fxaa") ? kFxaaPreset
                     : !std::strcmp(name, "fxaa_hq") ? kFxaaHqPreset
                                                     : nullptr;
  if (!text) {
    if (err && err_size) std::snprintf(err, err_size, "unknown preset '%s'", name ? name : "");
    // An unknown name also empties the effect, so a failed call does not leave the earlier preset
    // in place.
    if (effect) pfx_free(effect);
    return 0;
  }
  return pfx_parse(text, name, pfx_load_builtin_source, "", effect, err, err_size);
}

// Replaces the count as well as the values, so a uniform can change its number of components;
// values beyond the new count keep their old contents. A return of 0 also covers bad arguments.
int pfx_set_uniform(PostEffect* effect, const char* name, int count, const float* values) {
  if (!effect || !name || !values || count < 1) return 0;
  if (count > 4) count = 4;
  int set = 0;
  for (int k = 0; k < effect->pass_count; ++k) {
    PostPass& p = effect->passes[k];
    for (int i = 0; i < p.uniform_count; ++i) {
      PostUniform& u = p.uniforms[i];
      if (std::strcmp(u.name, name)) continue;
      u.count = count;
      std::memcpy(u.values, values, sizeof(float) * size_t(count));
      ++set;
    }
  }
  return set;
}

float pfx_bloom_strength(const char* env, float requested) {
  float v = requested;
  if (env && *env) {
    char* end = nullptr;
    v = std::strtof(env, &end);
    if (end == env) v = -1.0f;  // not a number: off
  }
  // The negated test also turns NaN into 0. An environment text of "3" ends as 2, and "abc" as 0
  // whatever was requested.
  if (!(v >= 0.0f)) return 0.0f;
  return v > 2.0f ? 2.0f : v;
}
