// Graphics quality presets and the start-up recommendation (see the header).
#include "framegen/quality_recommend.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "config/game_config.h"
#include "config/runtime_options.h"
#include "config/user_settings.h"

namespace {
// Position is the level number used by preset_parse and preset_name, so moving an entry would make
// a stored text such as "high" mean another level.
const char* const kKeys[5] = {"low", "medium", "high", "ultra", "custom"};
// The order must follow QualitySnapshotKey, because quality_snapshot_index returns the position
// here as an index into v.
const char* const kSnapshotKeys[kQsCount] = {
    "texture_filtering", "fmv_filter", "antialiasing", "dynamic_resolution", "dynamic_resolution_min",
    "frame_generation", "render_thread", "present_thread", "geometry_correction", "perspective_texturing",
    "frame_interpolation", "frame_interpolation_fps"};

// Compared as integers; the other eight as on/off.
bool integer_valued(int i) {
  return i == kQsTextureFiltering || i == kQsFmvFilter || i == kQsDynamicResolutionMin ||
         i == kQsFrameInterpolationFps;
}

// On/off keys are equal for two different nonzero values: antialiasing 1 against 2 is no
// difference here, while frame_interpolation_fps 60 against 120 is.
bool differs(int i, const QualitySnapshot& a, const QualitySnapshot& b) {
  if (integer_valued(i)) return a.v[i] != b.v[i];
  return (a.v[i] != 0) != (b.v[i] != 0);
}

int stored_level(bool set, const std::string& text) { return set ? preset_parse(text.c_str()) : -1; }

void copy_quality_keys(UserSettings* dst, const UserSettings& src) {
  dst->quality_preset_set = src.quality_preset_set;
  dst->quality_preset = src.quality_preset;
  dst->quality_base_set = src.quality_base_set;
  dst->quality_base = src.quality_base;
  dst->quality_hardware_set = src.quality_hardware_set;
  dst->quality_hardware = src.quality_hardware;
  dst->quality_detected_set = src.quality_detected_set;
  dst->quality_detected = src.quality_detected;
}

void copy_governed(UserSettings* dst, const UserSettings& src, const std::vector<std::string>& keys) {
  for (const std::string& k : keys) quality_copy_key(dst, src, k);
}
}  // namespace

const char* preset_name(int level) { return level >= 0 && level <= 4 ? kKeys[level] : nullptr; }

int preset_parse(const char* text) {
  if (!text || !*text) return -1;
  for (int i = 0; i < 5; ++i)
    if (!strcasecmp(text, kKeys[i])) return i;
  return -1;
}

// Unknown names and "custom" are dropped, since a mask has bits for levels 0 to 3 alone. {"low",
// "HIGH", "custom"} gives 1 | 4 = 5; a repeated name sets the same bit again.
uint32_t preset_allowed_mask(const std::vector<std::string>& names) {
  uint32_t mask = 0;
  for (const std::string& n : names) {
    const int l = preset_parse(n.c_str());
    if (l >= 0 && l <= 3) mask |= 1u << l;
  }
  return mask;
}

int preset_nearest_allowed(int level, uint32_t mask) {
  // By distance, the lower level first at equal distance (High falls to Ultra before Low).
  static const int kOrder[4][4] = {{0, 1, 2, 3}, {1, 0, 2, 3}, {2, 1, 3, 0}, {3, 2, 1, 0}};
  if (!(mask & 0xF)) return -1;
  // Levels below 0 are read as Low, and levels from 3 up, Custom included, as Ultra. With mask 9
  // (Low and Ultra) level 2 walks 2, 1, 3 and settles on 3.
  const int row = level <= 0 ? 0 : (level >= 3 ? 3 : level);
  for (int l : kOrder[row])
    if (mask >> l & 1) return l;
  return -1;
}

// A kept stored choice comes first, then detection, or the stored level when headless; a
// command-line level replaces the result. With an empty mask *out is a default choice with preset
// -1, on which quality_choice_store and quality_merge_for_save do nothing.
void recommend_quality(QualityChoice* out, uint32_t mask, const UserSettings& stored, const char* command_line_preset,
                       bool redetect, QualityRendererProbe probe_renderer, HostProbe probe, bool headless) {
  QualityChoice c;
  if (!(mask & 0xF)) {
    *out = c;
    return;
  }
  char fp[17];
  // Taken before the OpenGL renderer is copied into the probe, so a start that skips the renderer
  // probe still gets a value comparable with the stored one.
  probe_fingerprint(&probe, fp);
  c.fingerprint = fp;

  bool keep = false;
  const int l = stored_level(stored.quality_preset_set, stored.quality_preset);
  if (stored.quality_preset_set && !redetect && l != -1) {
    const bool match = stored.quality_hardware_set && stored.quality_hardware == c.fingerprint;
    // A stored level 0 to 3 is kept just while the stored fingerprint matches this host. Custom is
    // kept on changed hardware too, and hardware_changed then tells the caller.
    if (match || l == 4) {
      keep = true;
      c.hardware_changed = !match;
    }
  }
  bool detected_ran = false;
  if (keep) {
    if (l == 4) {
      // The base for Custom comes from the stored base, then the stored detection, then Ultra, and
      // the mask is applied last. A stored "medium" with mask 12 (High and Ultra) walks 1, 0, 2
      // and gives High.
      int from = 3;
      const int b = stored_level(stored.quality_base_set, stored.quality_base);
      if (b >= 0 && b <= 3) {
        from = b;
      } else if (stored.quality_detected_set) {
        const int d = preset_parse(stored.quality_detected.c_str());
        from = (d < 0 || d > 3) ? 3 : d;
      }
      c.preset = 4;
      c.base = preset_nearest_allowed(from, mask);
    } else {
      c.preset = c.base = preset_nearest_allowed(l, mask);
      // Saving is asked for when the mask moved the level: stored Ultra with mask 3 becomes
      // Medium.
      c.save_choice = c.preset != l;
    }
  } else if (!headless) {
    char renderer[128] = "";
    // The renderer has to be in the probe before probe_recommendation gets it. When no name is
    // obtained, detection still runs on the rest of the probe, but save_choice stays false.
    if (probe_renderer && probe_renderer(renderer, sizeof renderer) && renderer[0]) {
      copy_trimmed(probe.gl_renderer, sizeof probe.gl_renderer, renderer);
      c.renderer_probed = c.save_choice = true;
    }
    char text[256];
    c.detected = probe_recommendation(&probe, text, sizeof text);
    c.detection_text = text;
    c.detected_now = detected_ran = true;
    c.preset = c.base = preset_nearest_allowed(c.detected, mask);
  } else {
    c.no_detection = true;
    // The stored level is used here even though its fingerprint didn't match or redetection was
    // asked for; without a stored level 0 to 3 the preset stays -1.
    if (l >= 0 && l <= 3) c.preset = c.base = preset_nearest_allowed(l, mask);
  }
  if (!detected_ran && stored.quality_detected_set) c.detected = preset_parse(stored.quality_detected.c_str());
  char summary[512];
  probe_summary(&probe, summary, sizeof summary);
  c.summary = summary;

  const int cli = preset_parse(command_line_preset);
  // "custom" or an unknown text is ignored. A level 0 to 3 goes through the mask like the others,
  // while fingerprint, detection and summary from above stay in the choice.
  if (cli >= 0 && cli <= 3) {
    c.preset = c.base = preset_nearest_allowed(cli, mask);
    c.save_choice = false;
    c.from_command_line = true;
  }
  *out = c;
}

void quality_choice_store(UserSettings* s, const QualityChoice& c) {
  if (c.preset < 0) return;
  if (const char* n = preset_name(c.preset)) {
    s->quality_preset = n;
    s->quality_preset_set = true;
  }
  if (c.base >= 0 && c.base <= 3) {
    s->quality_base = kKeys[c.base];
    s->quality_base_set = true;
  }
  // A stored fingerprint is replaced only when detection ran now. A Custom kept on different
  // hardware is therefore marked hardware_changed again on later starts until a detection is
  // stored.
  if (!c.fingerprint.empty() && (c.detected_now || !s->quality_hardware_set)) {
    s->quality_hardware = c.fingerprint;
    s->quality_hardware_set = true;
  }
  if (c.detected >= 0 && c.detected <= 3) {
    s->quality_detected = kKeys[c.detected];
    s->quality_detected_set = true;
  }
}

int quality_snapshot_index(const std::string& key) {
  for (int i = 0; i < kQsCount; ++i)
    if (key == kSnapshotKeys[i]) return i;
  return -1;
}

QualitySnapshot snapshot_quality_settings(const RuntimeOptions& live, bool override_dynres, int dynres,
                                          bool override_min, int dynres_min) {
  QualitySnapshot s;
  s.v[kQsTextureFiltering] = live.texture_filtering;
  s.v[kQsFmvFilter] = live.fmv_filter < 4 ? live.fmv_filter + 1 : 1;
  // Off is 0 and on is at least 1, so mode 0 with antialiasing on can't be mistaken for off.
  s.v[kQsAntialiasing] = live.antialiasing ? std::max(1, int(live.antialiasing_mode)) : 0;
  s.v[kQsDynamicResolution] = override_dynres ? (dynres != 0) : live.dynamic_resolution;
  s.v[kQsDynamicResolutionMin] = override_min ? dynres_min : live.dynamic_resolution_min;
  s.v[kQsFrameGeneration] = live.frame_generation;
  s.v[kQsRenderThread] = live.render_thread;
  s.v[kQsPresentThread] = live.present_thread;
  s.v[kQsGeometryCorrection] = live.geometry_correction;
  s.v[kQsPerspectiveTexturing] = live.perspective_texturing;
  s.v[kQsFrameInterpolation] = live.frame_interpolation;
  s.v[kQsFrameInterpolationFps] = live.frame_interpolation_fps;
  return s;
}

bool quality_key_differs(const std::string& key, const QualitySnapshot& a, const QualitySnapshot& b) {
  const int i = quality_snapshot_index(key);
  return i >= 0 && differs(i, a, b);
}

// One listed key with a changed value is enough for true. Listed keys without a test here, such as
// geometry_correction, have no influence, and an empty list gives false.
bool quality_runtime_differs(const RuntimeOptions& a, const RuntimeOptions& b, const std::vector<std::string>& keys) {
  for (const std::string& k : keys) {
    if (k == "fmv_filter" && a.fmv_filter != b.fmv_filter) return true;
    if (k == "antialiasing" && (a.antialiasing != b.antialiasing || a.antialiasing_mode != b.antialiasing_mode))
      return true;
    if (k == "render_thread" && a.render_thread != b.render_thread) return true;
    if (k == "present_thread" && a.present_thread != b.present_thread) return true;
    if (k == "frame_generation" && a.frame_generation != b.frame_generation) return true;
    if (k == "texture_filtering" && a.texture_filtering != b.texture_filtering) return true;
    if (k == "dynamic_resolution" && a.dynamic_resolution != b.dynamic_resolution) return true;
    if ((k == "internal_resolution" || k == "supersampling") &&
        (a.internal_resolution != b.internal_resolution || a.supersampling != b.supersampling))
      return true;
  }
  return false;
}

void quality_change_build(QualityChange* out, const QualitySnapshot& now, const QualitySnapshot& was) {
  out->snapshot = now;
  out->mask = 0;
  // Raw values are compared, not through differs: antialiasing going from mode 1 to mode 2 sets
  // bit 2 (mask 4), although quality_key_differs calls the two equal.
  for (int i = 0; i < kQsCount; ++i)
    if (now.v[i] != was.v[i]) out->mask |= 1u << i;
  out->valid = true;
}

void quality_change_apply(QualitySnapshot* out, const QualityChange& change, const QualitySnapshot& base) {
  *out = base;
  if (!change.valid) return;
  for (int i = 0; i < kQsCount; ++i)
    if (change.mask >> i & 1) out->v[i] = change.snapshot.v[i];
}

void quality_copy_key(UserSettings* d, const UserSettings& s, const std::string& key) {
#define COPY(field)              \
  do {                           \
    d->field = s.field;          \
    d->field##_set = s.field##_set; \
  } while (0)
  // Both resolution keys move together whichever one is named, so dst can't end up with one from
  // src and the other its own.
  if (key == "internal_resolution" || key == "supersampling") {
    COPY(internal_resolution);
    COPY(supersampling);
  } else if (key == "texture_filtering") {
    COPY(texture_filtering);
  } else if (key == "fmv_filter") {
    COPY(fmv_filter);
  } else if (key == "antialiasing") {
    COPY(antialiasing);
  } else if (key == "dynamic_resolution") {
    COPY(dynamic_resolution);
  } else if (key == "dynamic_resolution_min") {
    COPY(dynamic_resolution_min);
  } else if (key == "frame_generation") {
    COPY(frame_generation);
  } else if (key == "render_thread") {
    COPY(render_thread);
  } else if (key == "present_thread") {
    COPY(present_thread);
  } else if (key == "geometry_correction") {
    COPY(geometry_correction);
  } else if (key == "perspective_texturing") {
    COPY(perspective_texturing);
  } else if (key == "frame_interpolation") {
    COPY(frame_interpolation);
  } else if (key == "frame_interpolation_fps") {
    COPY(frame_interpolation_fps);
  }
#undef COPY
}

void quality_clear_keys(UserSettings* s, const std::vector<std::string>& keys) {
  // Only the presence flags go; the values stay as they were.
  UserSettings out = *s;
  for (const std::string& k : keys) {
    if (k == "internal_resolution" || k == "supersampling") {
      out.internal_resolution_set = out.supersampling_set = false;
    } else if (k == "texture_filtering") {
      out.texture_filtering_set = false;
    } else if (k == "fmv_filter") {
      out.fmv_filter_set = false;
    } else if (k == "antialiasing") {
      out.antialiasing_set = false;
    } else if (k == "dynamic_resolution") {
      out.dynamic_resolution_set = false;
    } else if (k == "dynamic_resolution_min") {
      out.dynamic_resolution_min_set = false;
    } else if (k == "frame_generation") {
      out.frame_generation_set = false;
    } else if (k == "render_thread") {
      out.render_thread_set = false;
    } else if (k == "present_thread") {
      out.present_thread_set = false;
    } else if (k == "geometry_correction") {
      out.geometry_correction_set = false;
    } else if (k == "perspective_texturing") {
      out.perspective_texturing_set = false;
    } else if (k == "frame_interpolation") {
      out.frame_interpolation_set = false;
    } else if (k == "frame_interpolation_fps") {
      out.frame_interpolation_fps_set = false;
    }
  }
  *s = out;
}

// The governed keys go back to their on-disk state unless the settings are Custom; then to_save
// keeps its own values for them. *c is updated with a pick or an edit, so a later save starts from
// the new preset.
bool quality_merge_for_save(UserSettings* to_save, const UserSettings& on_disk, QualityChoice* c, int kind,
                            int new_level, const std::vector<std::string>& keys) {
  if (c->preset == -1) return false;
  if (c->from_command_line) {
    copy_governed(to_save, on_disk, keys);
    copy_quality_keys(to_save, on_disk);
    return false;
  }
  if (kind == 2 && new_level >= 0 && new_level <= 3) {
    const bool changed = c->preset != new_level;
    c->preset = c->base = new_level;
    copy_governed(to_save, on_disk, keys);
    copy_quality_keys(to_save, on_disk);
    quality_choice_store(to_save, *c);
    return changed;
  }
  // An edited value turns a preset into Custom while c->base stays, which records the preset it
  // grew from. Later saves while Custom come through here too and return false.
  if (kind == 1 || c->preset == 4) {
    const bool changed = kind == 1 && c->preset != 4;
    c->preset = 4;
    copy_quality_keys(to_save, on_disk);
    quality_choice_store(to_save, *c);
    return changed;
  }
  copy_governed(to_save, on_disk, keys);
  copy_quality_keys(to_save, on_disk);
  if (c->save_choice) quality_choice_store(to_save, *c);
  return false;
}

std::vector<std::string> quality_governed_keys(const std::vector<GameQualityPreset>& bundles) {
  std::vector<std::string> out;
  for (const GameQualityPreset& b : bundles)
    for (const std::string& k : b.keys)
      if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  return out;
}

namespace psxq {
// Rows count from 1: 1 to 4 are levels 0 to 3 and 5 is Custom; base_row has the same offset. Other
// selected rows leave the default result, kind 0.
void classify_launcher(LauncherClass* r, int selected_row, int base_row, const QualitySnapshot& current, int active,
                       int remembered, const Rows& rows,
                       const std::function<bool(int, QualitySnapshot*)>& fill_preset) {
  *r = LauncherClass{};
  if (selected_row < 1 || selected_row > 5) return;
  if (selected_row <= 4) {
    if (selected_row - 1 != active) {
      r->kind = 2;
      r->level = selected_row - 1;
    }
    return;
  }
  const int p = base_row - 1;
  QualitySnapshot preset;
  // Without a base bundle to compare with, the Custom row is taken at its word and turns a preset
  // into Custom; settings already Custom are left alone.
  if (p < 0 || p > 3 || !fill_preset || !fill_preset(p, &preset)) {
    if (active != 4) r->kind = 1;
    return;
  }
  auto custom = [&] {
    r->base_changed = p != remembered;
    r->remember = true;
    r->remembered_base = p;
  };
  if (active == 4) {
    custom();
    if (r->base_changed) r->kind = 1;
    return;
  }
  for (const std::string& row : rows) {
    if (quality_snapshot_index(row) < 0) continue;
    if (quality_key_differs(row, current, preset)) {
      r->kind = 1;
      custom();
      return;
    }
  }
  // No compared row departs from the base preset, so the pick amounts to that preset: active 2
  // with base_row 2 gives p = 1 and a switch to level 1.
  if (p != active) {
    r->kind = 2;
    r->level = p;
  }
}
}  // namespace psxq
