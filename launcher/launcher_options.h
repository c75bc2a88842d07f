// The settings rows: toggles, fixed cycles, host-supplied lists and value texts over the model's
// settings record. Formatted texts live in one static buffer per operation, valid until its next
// call. Nothing here notifies anybody except the graphics preset, which calls the host.
//
// IMPORTANT: UI thread only.
#pragma once

// Declares the operations behind the settings rows, most of which take the model by pointer, so
// forward declarations are enough here. A row usually pairs an operation that rewrites one setting
// with a function that turns the stored value into text. Rows that depend on the host do nothing
// when it does not offer them. The reconcile functions replace selections that the host's lists do
// not contain, model_track_custom_preset notices edits made after a preset, and
// launcher_finish_settings copies the final record out.
struct LauncherModel;
struct LauncherSettings;

void model_toggle_frame_interpolation(LauncherModel* m);
void model_toggle_spu_high_quality(LauncherModel* m);
void model_toggle_skip_fmvs(LauncherModel* m);
void model_toggle_perspective_textures(LauncherModel* m);
// From here on the toggles check the model for null and leave the setting alone when the host does
// not offer the row. The four above do neither and need a valid model.
void model_toggle_rewind(LauncherModel* m);
void model_toggle_scanlines(LauncherModel* m);
void model_toggle_vsync(LauncherModel* m);

void model_cycle_audio_rate(LauncherModel* m);
void model_cycle_window_width(LauncherModel* m);
void model_cycle_supersampling(LauncherModel* m);
void model_cycle_antialiasing(LauncherModel* m);
void model_cycle_fmv_filter(LauncherModel* m);
void model_cycle_presentation_target(LauncherModel* m);
void model_cycle_rewind_buffer(LauncherModel* m);
void model_cycle_rewind_interval(LauncherModel* m);
void model_cycle_vsync_mode(LauncherModel* m);

void model_set_vsync_mode(LauncherModel* m, int v);
void model_adjust_volume(LauncherModel* m, int delta);
void model_set_scanline_strength(LauncherModel* m, int v);
int model_scanline_strength(const LauncherModel* m);
void model_set_fullscreen_mode(LauncherModel* m, int v);

const char* model_scaling_filter_name(const LauncherModel* m);
const char* model_window_size_text(const LauncherModel* m);
const char* model_supersampling_text(const LauncherModel* m);
const char* model_antialiasing_name(const LauncherModel* m);
const char* model_fmv_filter_name(const LauncherModel* m);
const char* model_presentation_target_text(const LauncherModel* m);
const char* model_rewind_buffer_text(const LauncherModel* m);
const char* model_rewind_interval_text(const LauncherModel* m);
const char* model_vsync_mode_name(const LauncherModel* m);

void model_cycle_screen_layout(LauncherModel* m);
const char* model_screen_layout_name(const LauncherModel* m);
void model_cycle_language(LauncherModel* m);
// Returns an empty string, never null, when there is no language list or the entry has no name.
const char* model_language_name(const LauncherModel* m);
void model_cycle_texture_filter(LauncherModel* m);
const char* model_texture_filter_name(const LauncherModel* m);
void model_cycle_screen_model(LauncherModel* m);
const char* model_screen_model_name(const LauncherModel* m);
void model_cycle_aspect(LauncherModel* m);
const char* model_aspect_name(const LauncherModel* m);

bool model_renderer_choice_offered(const LauncherModel* m);
int model_renderer_count(const LauncherModel* m);
const char* model_renderer_name(const LauncherModel* m, int i);
const char* model_renderer_name_current(const LauncherModel* m);
void model_set_renderer(LauncherModel* m, int i);
void model_cycle_renderer(LauncherModel* m);
// Call it after the renderer names and count are in the model, because it searches them for a
// replacement.
void model_reconcile_renderer(LauncherModel* m);
void model_set_renderer_by_id(LauncherModel* m, const char* id);
const char* model_renderer_note(const LauncherModel* m);
bool model_render_threads_offered(const LauncherModel* m);
bool model_render_thread_on(const LauncherModel* m);

bool model_internal_resolution_offered(const LauncherModel* m);
int model_internal_resolution_count(const LauncherModel* m);
const char* model_internal_resolution_name(const LauncherModel* m, int i);
// Gives -1 when the row is not offered or the stored value is not in the host's list, so check the
// result before using it as an index.
int model_internal_resolution_index(const LauncherModel* m);
const char* model_internal_resolution_name_current(const LauncherModel* m);
void model_set_internal_resolution(LauncherModel* m, int i);
// Unlike the name functions this can return null, which it does whenever the row is not offered.
const char* model_internal_resolution_note(const LauncherModel* m);
void model_reconcile_internal_resolution(LauncherModel* m);

bool model_quality_presets_offered(const LauncherModel* m);
const char* model_quality_preset_name(int i);
void model_apply_quality_preset(LauncherModel* m, int p);
// Runs the host's detection again and, if the result is offered, overwrites the graphics settings
// with that preset, custom edits included.
void model_redetect_quality_preset(LauncherModel* m);
// Call it after settings may have changed. If no snapshot exists yet, the first call only records
// one, so edits made before that call go unnoticed.
void model_track_custom_preset(LauncherModel* m);

void model_toggle_affine_smoothing(LauncherModel* m);
void model_toggle_frame_blend(LauncherModel* m);
void model_set_run_ahead(LauncherModel* m, int v);
void model_set_shader_preset(LauncherModel* m, const char* path);
void model_clear_shader_preset(LauncherModel* m);

void model_refresh_port_info(LauncherModel* m, int port);
void launcher_finish_settings(const LauncherModel* m, LauncherSettings* out);

// The shared value rules of start-up, restore and the rows.
int launcher_rewind_buffer_valid(int v);    // v when 50, 100, 150 or 200, else 50
int launcher_rewind_interval_valid(int v);  // v when 1, 4, 8, 12, 15 or 30, else 15
