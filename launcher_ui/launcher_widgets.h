// The small drawing helpers every launcher page shares. They draw with Dear ImGui inside the page
// loop, take colours and metrics from LauncherTheme, and pass every text through ui_text.
//
// IMPORTANT: UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

struct LauncherTheme;
struct LauncherModel;
struct ModLauncherOps;
struct TamselLauncherCModFeature;
struct TamselLauncherCModOption;
struct TamselLauncherCModChoice;

// The theme of the running page loop (set when it starts); helpers without a theme argument read it.
extern const LauncherTheme* current_launcher_theme;

// ---- the item hook (tests record each frame's items through it; null in the program) ----------

struct LauncherItemRecord {
  const char* window;
  const char* label;
  uint32_t id;
  float x0, y0, x1, y1;
  bool disabled;
};
extern void (*launcher_item_hook)(const LauncherItemRecord& item);
// Called once per frame after the frame is drawn, before it is rendered.
extern void (*launcher_frame_hook)(LauncherModel* model, int frame);
// Reports the last submitted Dear ImGui item under `label` to the hook, when one is set.
void launcher_note_item(const char* label);
// The same for an entry of a row's open list, as "<row>=<entry>" (the automation script's
// `press:Fullscreen=Borderless`).
void launcher_note_entry(const char* row, const char* entry);

// ---- widgets -----------------------------------------------------------------------------------

void read_only_field(const char* label, char* buffer, size_t size, const LauncherTheme& theme);
void label_then_right_align(const char* label, const LauncherTheme& theme, float width);
void inline_label(const char* label, const LauncherTheme& theme);
void section_title(const char* text);
void draw_verdict_mark(bool ok, const LauncherTheme& theme);
// The reason of the last item as its tooltip while it is hovered, also while it is disabled
// (wrapped at `wrap` screen units when above 0); reported to the item hook as "tip:<text>".
void hover_reason(const char* text, float wrap = 0);
bool choice_card(const LauncherTheme& theme, const char* id, const char* title, const char* description,
                 bool selected, float width);
bool primary_action_button(const char* id, const char* label, bool enabled, bool play_icon, float w, float h);

// ---- texts -------------------------------------------------------------------------------------

// The text, or "…" and its shortest fitting tail, in the current font (out: at most 320 bytes used).
void fit_text_with_ellipsis(const char* text, char* out, size_t size, float max_width);
// The same rule with a width measure of the caller's (tests measure without a font).
void fit_text_with_measure(const char* text, char* out, size_t size, float max_width,
                           float (*measure)(const char* begin, const char* end));
bool contains_ignore_case(const char* text, const char* needle);
void binding_label(int code, char* out, size_t size);
void hotkey_binding_label(const LauncherModel* m, int code, char out[112]);
void shortcut_chord_hint(const LauncherModel* m, const LauncherTheme& theme);

// ---- mod option rows ---------------------------------------------------------------------------

int draw_mod_option(LauncherModel* m, const TamselLauncherCModFeature& owner, const TamselLauncherCModOption& option);
bool mod_option_text_field(const TamselLauncherCModOption& option, char out[128]);
// A choice option's combo: the label of the choice holding the current value (that choice's value
// when its label is empty, the current value when none holds it) as preview; true with the picked
// value in out. `choice` fills the index-th choice, false when there is none.
bool mod_option_choice_field(const TamselLauncherCModOption& option,
                             const std::function<bool(int, TamselLauncherCModChoice*)>& choice, char out[128]);
bool mod_option_integer_field(const TamselLauncherCModOption& option, char out[128]);
// The committed value of an integer option: clamped to [minimum, maximum], then snapped down to
// minimum + k * step (a step below 1 counts as 1).
int64_t mod_option_integer_commit(int64_t value, int64_t minimum, int64_t maximum, int64_t step);
// The parsed value text, or the minimum for text that is not a whole decimal number.
int64_t mod_option_integer_parse(const char* text, int64_t minimum);
void report_mod_error(LauncherModel* m);

bool mod_feature_hidden(const ModLauncherOps* table, const TamselLauncherCModFeature* feature);
bool mod_feature_listed(const ModLauncherOps* table, const TamselLauncherCModFeature* feature);
bool mod_package_visible(const ModLauncherOps* table, const char* package_id);
int mod_listed_feature_count(const ModLauncherOps* table);
bool player1_gamepad_ready(const LauncherModel* m);
