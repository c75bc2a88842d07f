// The settings rows over the model's settings record.
#include "launcher/launcher_options.h"

#include <cstdio>
#include <cstring>

#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"

namespace {

// Both bounds are inclusive and lo must not exceed hi. Callers that pass a count minus one as hi
// therefore return early when the count is zero or less.
int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Returns the position of the first match, or -1. With n at zero or below the list is not read.
// Because the first match wins, a cycle built on this visits its whole list only if the values are
// distinct.
int index_of(int v, const int* list, int n) {
  for (int i = 0; i < n; ++i)
    if (list[i] == v) return i;
  return -1;
}

// The next value of a fixed sequence; a value outside it jumps to `outside`.
int next_in(int v, const int* list, int n, int outside) {
  // A value missing from the list gives -1, which has to be tested before the step: (-1 + 1) % n
  // would be 0 and pick the first entry instead of `outside`. For a listed value the modulo wraps
  // the end, so 200 in kRewindBuffers sits at 3 and (3 + 1) % 4 = 0 leads to 50.
  const int i = index_of(v, list, n);
  return i < 0 ? outside : list[(i + 1) % n];
}

// The order of each table is the order in which its row steps. The callers pass the table lengths
// as plain numbers, so adding or removing an entry means changing the 4 or 6 at every use as well.
const int kRates[] = {32000, 44100, 48000, 32040};
const int kWidths[] = {960, 1280, 1600, 1920};
const int kAntialiasing[] = {0, 2, 4, 8};
// 0 is a real choice here and not a missing value: the row's text shows it as "Display refresh".
const int kTargets[] = {0, 90, 120, 144, 165, 240};
// The validator and the cycle share this table, so the row cannot step to a size that validation
// would replace.
const int kRewindBuffers[] = {50, 100, 150, 200};
const int kRewindIntervals[] = {1, 4, 8, 12, 15, 30};

// Only the low four bits of the mask count, one for each preset 1 to 4. The host callback is part
// of the test because apply_preset calls it without checking.
bool presets_offered(const LauncherModel* m) { return m && (m->preset_mask & 0xF) && m->apply_quality_preset; }

// Callers must have checked the callback and that p is 1 to 4. The order matters: the host
// rewrites the settings first, then the preset number is stored, and the snapshot is taken last. A
// snapshot taken before the callback would make model_track_custom_preset see the preset's own
// changes as the player's and switch to "Custom".
void apply_preset(LauncherModel* m, int p) {
  m->apply_quality_preset(p, &m->settings);
  m->settings.quality_preset = m->settings.quality_preset_base = p;
  m->preset_snapshot = m->settings;
  m->preset_snapshot_valid = 1;
}

}  // namespace

// The cycle and text functions handle a bad value in step: this returns 50, so the row shows 50,
// and the next click goes to 100, the entry after it.
int launcher_rewind_buffer_valid(int v) { return index_of(v, kRewindBuffers, 4) >= 0 ? v : 50; }
// The fallback 15 is what the row shows for an unlisted value, and model_cycle_rewind_interval
// then moves on to 30, the entry that follows 15.
int launcher_rewind_interval_valid(int v) { return index_of(v, kRewindIntervals, 6) >= 0 ? v : 15; }

// ---- toggles -----------------------------------------------------------------------------------

void model_toggle_frame_interpolation(LauncherModel* m) { m->settings.frame_interpolation = !m->settings.frame_interpolation; }
void model_toggle_spu_high_quality(LauncherModel* m) { m->settings.spu_high_quality = !m->settings.spu_high_quality; }
void model_toggle_skip_fmvs(LauncherModel* m) { m->settings.skip_fmvs = !m->settings.skip_fmvs; }
void model_toggle_perspective_textures(LauncherModel* m) {
  m->settings.perspective_textures = !m->settings.perspective_textures;
}
void model_toggle_rewind(LauncherModel* m) {
  if (m && m->offers_rewind) m->settings.rewind_enabled = !m->settings.rewind_enabled;
}
// Switching on with a stored strength of 0 also sets the strength to 50, so that the row does not
// turn on at zero. Switching off leaves the strength alone, and the next switch-on brings it back.
void model_toggle_scanlines(LauncherModel* m) {
  if (!m || !m->offers_scanlines) return;
  m->settings.scanlines_on = !m->settings.scanlines_on;
  if (m->settings.scanlines_on && m->settings.scanline_strength == 0) m->settings.scanline_strength = 50;
}
void model_toggle_vsync(LauncherModel* m) {
  // Mode 2 is off. Anything else, adaptive (3) included, goes to 2, and 2 goes to 1, so switching
  // off and on again turns adaptive into plain on.
  if (m && m->offers_vsync_mode) m->settings.vsync_mode = m->settings.vsync_mode == 2 ? 1 : 2;
}

// ---- cycles ------------------------------------------------------------------------------------

void model_cycle_audio_rate(LauncherModel* m) {
  m->settings.audio_sample_rate = next_in(m->settings.audio_sample_rate, kRates, 4, 32000);
}
// Outside the sequence the width goes to 1280 here, while start-up falls back to 960: the row
// moves an odd width to the common window size, start-up to the smallest one.
void model_cycle_window_width(LauncherModel* m) {
  m->settings.window_width = next_in(m->settings.window_width, kWidths, 4, 1280);
}
// Steps 1, 2, 3, 4 and back to 1. Zero and negative values count as 1x, as they do in the row's
// text, so the next step from them is 2.
void model_cycle_supersampling(LauncherModel* m) {
  const int v = m->settings.supersampling;
  m->settings.supersampling = v <= 0 ? 2 : (v >= 4 ? 1 : v + 1);
}
// An unlisted value such as 1, which the row shows as "On", goes to 0, so one click turns it off.
void model_cycle_antialiasing(LauncherModel* m) {
  m->settings.antialiasing = next_in(m->settings.antialiasing, kAntialiasing, 4, 0);
}
void model_cycle_fmv_filter(LauncherModel* m) {
  if (!m || !m->offers_fmv_filter) return;
  const int v = m->settings.fmv_filter;
  // Since v is 1 to 4, v % 4 + 1 gives 1 to 2 and 4 back to 1. An unset 0 is shown as "Bicubic",
  // the name of 4, and like 4 it moves on to 1.
  m->settings.fmv_filter = v >= 1 && v <= 4 ? v % 4 + 1 : 1;
}
void model_cycle_presentation_target(LauncherModel* m) {
  m->settings.presentation_target_fps = next_in(m->settings.presentation_target_fps, kTargets, 6, 90);
}
void model_cycle_rewind_buffer(LauncherModel* m) {
  if (m && m->offers_rewind) m->settings.rewind_buffer = next_in(m->settings.rewind_buffer, kRewindBuffers, 4, 100);
}
void model_cycle_rewind_interval(LauncherModel* m) {
  if (m && m->offers_rewind)
    m->settings.rewind_interval = next_in(m->settings.rewind_interval, kRewindIntervals, 6, 30);
}
void model_cycle_vsync_mode(LauncherModel* m) {
  if (!m || !m->offers_vsync_mode) return;
  const int v = m->settings.vsync_mode;
  // The steps are on (1), off (2), adaptive (3) and back to on. A value outside this range is
  // shown as "On", so it goes to 2 just as 1 does.
  m->settings.vsync_mode = v >= 1 && v <= 3 ? v % 3 + 1 : 2;
}

// ---- setters -----------------------------------------------------------------------------------

void model_set_vsync_mode(LauncherModel* m, int v) {
  // A mode outside 1 to 3 is ignored, not clamped, so a bad request keeps the present choice.
  if (m && m->offers_vsync_mode && v >= 1 && v <= 3) m->settings.vsync_mode = v;
}
void model_adjust_volume(LauncherModel* m, int delta) {
  // The sum is clamped, not the step: 95 plus 10 stores 100, and stepping down 10 from there gives
  // 90, not 85.
  m->settings.volume = clampi(m->settings.volume + delta, 0, 100);
}
// The lower limit is 1, so this cannot turn the effect off by strength; that is left to
// scanlines_on, which stays untouched here.
void model_set_scanline_strength(LauncherModel* m, int v) {
  if (m && m->offers_scanlines) m->settings.scanline_strength = clampi(v, 1, 100);
}
// Substitutes 50 for a strength outside 1 to 100 without writing it back, so reading the value
// never alters the settings.
int model_scanline_strength(const LauncherModel* m) {
  if (!m) return 50;
  const int v = m->settings.scanline_strength;
  return v >= 1 && v <= 100 ? v : 50;
}
void model_set_fullscreen_mode(LauncherModel* m, int v) {
  if (m) m->settings.fullscreen_mode = clampi(v, 0, 2);
}

// ---- value texts -------------------------------------------------------------------------------

const char* model_scaling_filter_name(const LauncherModel* m) {
  if (!m) return "Nearest";
  // Sharp fractional takes precedence: linear_filter is looked at only when it is off.
  if (m->settings.sharp_fractional) return "Sharp fractional";
  return m->settings.linear_filter ? "Linear" : "Nearest";
}

const char* model_window_size_text(const LauncherModel* m) {
  static char text[32];
  // A width of zero or less is shown as 960, but the stored setting stays as it is.
  const int w = m->settings.window_width > 0 ? m->settings.window_width : 960;
  const int a = m->settings.aspect_choice;
  // Integer division rounds the height down. A width of 1280 gives 960 for 4:3 and (1280 * 9) >> 4
  // = 720 for 16:9, while 1920 at 21:9 gives 17280 / 21 = 822. Choices below 0 count as 4:3 and
  // those above 1 as 21:9, matching the clamp in model_aspect_name.
  const int h = a <= 0 ? (w * 3) >> 2 : (a == 1 ? (w * 9) >> 4 : w * 9 / 21);
  // The two escaped bytes are the UTF-8 form of the multiplication sign. The space after them also
  // ends the second hex escape.
  std::snprintf(text, sizeof text, "%d \xC3\x97 %d", w, h);
  return text;
}

const char* model_supersampling_text(const LauncherModel* m) {
  static char text[8];
  const int v = m->settings.supersampling;
  if (v <= 1) return "1x";
  // Limiting the number to 4 keeps the text in line with the top step of the cycle and well inside
  // the small buffer.
  std::snprintf(text, sizeof text, "%dx", v > 4 ? 4 : v);
  return text;
}

const char* model_antialiasing_name(const LauncherModel* m) {
  switch (m->settings.antialiasing) {
    case 0: return "Off";
    case 2: return "2x";
    case 4: return "4x";
    case 8: return "8x";
    // A value the cycle cannot produce still gets a text, so an odd stored setting does not leave
    // the row blank.
    default: return "On";
  }
}

const char* model_fmv_filter_name(const LauncherModel* m) {
  if (!m) return "Bicubic";
  switch (m->settings.fmv_filter) {
    case 1: return "Nearest";
    case 2: return "Bilinear";
    case 3: return "Sharp";
    default: return "Bicubic";
  }
}

const char* model_presentation_target_text(const LauncherModel* m) {
  static char text[16];
  if (m->settings.presentation_target_fps == 0) return "Display refresh";
  std::snprintf(text, sizeof text, "%d fps", (int)m->settings.presentation_target_fps);
  return text;
}

const char* model_rewind_buffer_text(const LauncherModel* m) {
  static char text[8];
  // The text goes through the validator, so a null model (passed as 0) or an unlisted size shows
  // 50, while the stored value stays unchanged.
  std::snprintf(text, sizeof text, "%d", launcher_rewind_buffer_valid(m ? m->settings.rewind_buffer : 0));
  return text;
}

const char* model_rewind_interval_text(const LauncherModel* m) {
  static char text[8];
  std::snprintf(text, sizeof text, "%d", launcher_rewind_interval_valid(m ? m->settings.rewind_interval : 0));
  return text;
}

const char* model_vsync_mode_name(const LauncherModel* m) {
  if (!m) return "On";
  return m->settings.vsync_mode == 2 ? "Off" : (m->settings.vsync_mode == 3 ? "Adaptive" : "On");
}

// ---- list choices ------------------------------------------------------------------------------

// This host supplies no screen layouts: the cycle changes nothing and the name is "Default".
void model_cycle_screen_layout(LauncherModel*) {}
const char* model_screen_layout_name(const LauncherModel*) { return "Default"; }

void model_cycle_language(LauncherModel* m) {
  // The modulo wraps the last language to the first and brings back an index left over from a
  // longer list: with 3 languages, 7 becomes 8 % 3 = 2. The guard keeps a zero count away from the
  // modulo.
  if (m->language_count > 0) m->settings.language_index = (m->settings.language_index + 1) % m->language_count;
}
const char* model_language_name(const LauncherModel* m) {
  if (!m || !m->language_names || m->language_count <= 0) return "";
  // The index is clamped only for the lookup, so a stored index beyond the list shows the last
  // language. The early return above ensures that the upper bound is not negative.
  const char* n = m->language_names[clampi(m->settings.language_index, 0, m->language_count - 1)];
  return n ? n : "";
}

void model_cycle_texture_filter(LauncherModel* m) {
  if (m->filter_count <= 0) return;
  const int i = index_of(m->settings.texture_filter, m->filter_values, m->filter_count);
  // The setting holds the filter's own value, not its place in the list, hence the search. A value
  // the host does not list becomes the first entry. filter_values must be non-null whenever
  // filter_count is above zero.
  m->settings.texture_filter = m->filter_values[i < 0 ? 0 : (i + 1) % m->filter_count];
}
const char* model_texture_filter_name(const LauncherModel* m) {
  if (m->filter_count <= 0 || !m->filter_names) return "";
  const int i = index_of(m->settings.texture_filter, m->filter_values, m->filter_count);
  const char* n = m->filter_names[i < 0 ? 0 : i];
  return n ? n : "";
}

void model_cycle_screen_model(LauncherModel* m) {
  const int v = m->settings.screen_model;
  // Out-of-range values step as if clamped first: a negative one counts as 0 and goes to 1, and 7
  // counts as 3 and goes to (3 + 1) % 4 = 0.
  m->settings.screen_model = (v < 0 ? 1 : (v > 3 ? 3 : v) + 1) % 4;
}
const char* model_screen_model_name(const LauncherModel* m) {
  static const char* const kNames[4] = {"Raw", "CRT", "Composite", "Aperture grille"};
  return kNames[clampi(m->settings.screen_model, 0, 3)];
}

// This host supplies no aspect list and offers none of the built-in choices here.
void model_cycle_aspect(LauncherModel*) {}
const char* model_aspect_name(const LauncherModel* m) {
  static const char* const kNames[3] = {"4:3 (Native)", "16:9 (Widescreen)", "21:9 (Ultrawide)"};
  return kNames[clampi(m->settings.aspect_choice, 0, 2)];
}

// ---- renderer ----------------------------------------------------------------------------------

bool model_renderer_choice_offered(const LauncherModel* m) { return m && m->offers_renderer_choice; }
int model_renderer_count(const LauncherModel* m) { return m ? m->renderer_count : 0; }
// Null names, a null list and a bad index all give an empty string, so callers can hand the result
// straight to string functions, as model_reconcile_renderer does with strstr.
const char* model_renderer_name(const LauncherModel* m, int i) {
  if (!m || !m->renderer_names || i < 0 || i >= m->renderer_count) return "";
  return m->renderer_names[i] ? m->renderer_names[i] : "";
}
const char* model_renderer_name_current(const LauncherModel* m) {
  if (m->renderer_count <= 0) return "";
  return model_renderer_name(m, clampi(m->settings.renderer_index, 0, m->renderer_count - 1));
}
void model_set_renderer(LauncherModel* m, int i) {
  if (!m || !m->offers_renderer_choice || m->renderer_count <= 0) return;
  m->settings.renderer_index = clampi(i, 0, m->renderer_count - 1);
  // Empties the identifier text so that none from an earlier choice stays beside the new index.
  m->settings.renderer_id_text[0] = 0;
}
void model_cycle_renderer(LauncherModel* m) {
  if (m->renderer_count > 0) m->settings.renderer_index = (m->settings.renderer_index + 1) % m->renderer_count;
}
// Leaves a valid index alone. Otherwise it takes the first renderer whose name contains "OpenGL",
// matching case, and falls back to 0, which is stored before the search for the case that nothing
// matches or the list is empty.
void model_reconcile_renderer(LauncherModel* m) {
  if (!m || !m->offers_renderer_choice) return;
  const int i = m->settings.renderer_index;
  if (i >= 0 && i < m->renderer_count) return;
  m->settings.renderer_index = 0;
  for (int k = 0; k < m->renderer_count; ++k)
    if (std::strstr(model_renderer_name(m, k), "OpenGL")) {
      m->settings.renderer_index = k;
      break;
    }
}
// The host supplies no renderer identifiers and no note.
void model_set_renderer_by_id(LauncherModel*, const char*) {}
const char* model_renderer_note(const LauncherModel*) { return nullptr; }
bool model_render_threads_offered(const LauncherModel* m) {
  // The test is for list position 1, not for a name, so the order of the host's renderer list
  // decides which renderer gets this row.
  return m && m->offers_render_threads && m->settings.renderer_index == 1;
}
// The stored flag survives a change of renderer: it reads as off while the row is not offered and
// takes effect again when it is.
bool model_render_thread_on(const LauncherModel* m) { return model_render_threads_offered(m) && m->settings.render_thread; }

// ---- internal resolution -----------------------------------------------------------------------

bool model_internal_resolution_offered(const LauncherModel* m) {
  return m && m->offers_internal_resolution && m->resolution_names && m->resolution_values && m->resolution_count > 0;
}
int model_internal_resolution_count(const LauncherModel* m) {
  return model_internal_resolution_offered(m) ? m->resolution_count : 0;
}
const char* model_internal_resolution_name(const LauncherModel* m, int i) {
  // The count is 0 for a null model or a row not offered, so the range test ends the expression
  // before m is dereferenced.
  if (i < 0 || i >= model_internal_resolution_count(m) || !m->resolution_names[i]) return "";
  return m->resolution_names[i];
}
int model_internal_resolution_index(const LauncherModel* m) {
  if (!model_internal_resolution_offered(m)) return -1;
  return index_of(m->settings.internal_resolution, m->resolution_values, m->resolution_count);
}
const char* model_internal_resolution_name_current(const LauncherModel* m) {
  // An unlisted resolution gives index -1, which the name function turns into an empty string.
  return model_internal_resolution_name(m, model_internal_resolution_index(m));
}
void model_set_internal_resolution(LauncherModel* m, int i) {
  // The host's value is stored, not the index, so the choice still fits if the list comes back in
  // a different order.
  if (i >= 0 && i < model_internal_resolution_count(m)) m->settings.internal_resolution = m->resolution_values[i];
}
const char* model_internal_resolution_note(const LauncherModel* m) {
  return model_internal_resolution_offered(m) ? m->resolution_note : nullptr;
}
// Must run once the host's lists are in the model. A value that is in the list is kept; any other
// is replaced by the first entry.
void model_reconcile_internal_resolution(LauncherModel* m) {
  if (model_internal_resolution_offered(m) && model_internal_resolution_index(m) < 0)
    m->settings.internal_resolution = m->resolution_values[0];
}

// ---- quality presets ---------------------------------------------------------------------------

bool model_quality_presets_offered(const LauncherModel* m) { return presets_offered(m); }

const char* model_quality_preset_name(int i) {
  static const char* const kNames[6] = {"", "Low", "Medium", "High", "Ultra", "Custom"};
  return i >= 0 && i <= 5 ? kNames[i] : "";
}

void model_apply_quality_preset(LauncherModel* m, int p) {
  // Preset p is bit p - 1 of the mask. With a mask of 5, preset 3 tests 1 << 2 = 4 and is
  // accepted, while preset 2 tests 2 and is refused. The range test comes first so that the shift
  // count stays within 0 to 3.
  if (!presets_offered(m) || p < 1 || p > 4 || !(m->preset_mask & (1 << (p - 1)))) return;
  apply_preset(m, p);
}

void model_redetect_quality_preset(LauncherModel* m) {
  if (!m || !m->preset_mask || !m->apply_quality_preset || !m->detect_quality_preset) return;
  const int p = m->detect_quality_preset();
  if (p < 1 || p > 4) return;
  // The detected preset is recorded even when the mask does not offer it; only applying it depends
  // on the mask.
  m->detected_preset = p;
  if (m->preset_mask & (1 << (p - 1))) apply_preset(m, p);
}

void model_track_custom_preset(LauncherModel* m) {
  // Custom (5) and unset (0) end here. Once a preset has become custom, putting the changed value
  // back does not restore it; a preset has to be applied again.
  if (!presets_offered(m) || m->settings.quality_preset < 1 || m->settings.quality_preset > 4) return;
  // Without a snapshot there is nothing to compare with, so this call only records the present
  // settings as the baseline, and later calls detect changes against it.
  if (!m->preset_snapshot_valid) {
    m->preset_snapshot = m->settings;
    m->preset_snapshot_valid = 1;
    return;
  }
  const LauncherSettings& s = m->settings;
  const LauncherSettings& o = m->preset_snapshot;
  // Only the listed graphics fields count, so changing the volume or the language keeps the
  // preset. A new setting that the presets control has to be added here, or editing it will not
  // switch the row to "Custom".
  const bool changed = s.internal_resolution != o.internal_resolution || s.supersampling != o.supersampling ||
                       s.dynamic_resolution != o.dynamic_resolution ||
                       s.dynamic_resolution_min != o.dynamic_resolution_min || s.render_thread != o.render_thread ||
                       s.present_thread != o.present_thread || s.smooth_motion != o.smooth_motion ||
                       s.antialiasing != o.antialiasing || s.texture_filter != o.texture_filter ||
                       s.fmv_filter != o.fmv_filter || s.precise_geometry != o.precise_geometry ||
                       s.perspective_textures != o.perspective_textures ||
                       s.frame_interpolation != o.frame_interpolation ||
                       s.presentation_target_fps != o.presentation_target_fps;
  if (changed) {
    // The base has to be saved before the next line overwrites the preset number. Going from High,
    // it keeps 3 while quality_preset becomes 5, so the preset that the custom settings started
    // from stays known.
    m->settings.quality_preset_base = m->settings.quality_preset;
    m->settings.quality_preset = 5;
  }
}

// ---- rows behind switches this host leaves off -------------------------------------------------

void model_toggle_affine_smoothing(LauncherModel* m) {
  if (m && m->offers_affine_smoothing) m->settings.affine_smoothing = !m->settings.affine_smoothing;
}
void model_toggle_frame_blend(LauncherModel* m) {
  if (m && m->offers_frame_blend) m->settings.frame_blend = !m->settings.frame_blend;
}
void model_set_run_ahead(LauncherModel* m, int v) {
  if (m && m->offers_run_ahead) m->settings.run_ahead_frames = clampi(v, 0, 4);
}
void model_set_shader_preset(LauncherModel* m, const char* path) {
  // A null path is stored as an empty string, the same state that model_clear_shader_preset
  // leaves.
  if (m && m->offers_shader_presets)
    copy_text_bounded(m->settings.shader_preset_path, sizeof m->settings.shader_preset_path, path ? path : "");
}
void model_clear_shader_preset(LauncherModel* m) {
  if (m && m->offers_shader_presets) m->settings.shader_preset_path[0] = 0;
}

// ---- port information and hand-back -------------------------------------------------------------

// The host supplies no device-information callback: the records stay empty.
void model_refresh_port_info(LauncherModel* m, int port) {
  // The range test keeps the index within ports 0 to 3; any other port is ignored.
  if (m && port >= 0 && port <= 3) m->port_info_valid[port] = 0;
}

void launcher_finish_settings(const LauncherModel* m, LauncherSettings* out) {
  // Copies the whole record, so later changes to the model do not reach the caller's copy. If
  // either pointer is null, nothing is written and *out keeps its contents.
  if (m && out) *out = m->settings;
}
