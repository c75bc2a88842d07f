#pragma once
// Graphics quality presets: the level names, the start-up choice (stored choice, hardware
// recognition, detection from the host probe, PSX_QUALITY), the four settings keys that record
// it, the comparison of live values with a preset's bundle (a changed governed value makes the
// settings Custom) and the merge of governed keys when settings are saved. Main thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "framegen/host_probe.h"

struct UserSettings;
struct RuntimeOptions;
struct GameQualityPreset;

// Levels: 0 low, 1 medium, 2 high, 3 ultra, 4 custom; -1 none. Masks: bit n = level n (0..3).
const char* preset_name(int level);           // "low" .. "custom"; null outside 0..4
int preset_parse(const char* text);           // case-insensitive whole text; -1 otherwise
uint32_t preset_allowed_mask(const std::vector<std::string>& names);
int preset_nearest_allowed(int level, uint32_t mask);

struct QualityChoice {
  int32_t preset = -1;
  int32_t base = -1;
  int32_t detected = -1;
  bool detected_now = false;
  bool save_choice = false;
  bool from_command_line = false;
  bool hardware_changed = false;
  bool no_detection = false;
  bool renderer_probed = false;
  std::string fingerprint, summary, detection_text;
};

// Fills a 128-byte buffer with the OpenGL renderer; false when there is none.
using QualityRendererProbe = bool (*)(char* dst, size_t len);

void recommend_quality(QualityChoice* out, uint32_t mask, const UserSettings& stored,
                       const char* command_line_preset, bool redetect, QualityRendererProbe probe_renderer,
                       HostProbe probe, bool headless);
void quality_choice_store(UserSettings* settings, const QualityChoice& choice);

// The comparable quality state, in this order.
enum QualitySnapshotKey {
  kQsTextureFiltering, kQsFmvFilter, kQsAntialiasing, kQsDynamicResolution, kQsDynamicResolutionMin,
  kQsFrameGeneration, kQsRenderThread, kQsPresentThread, kQsGeometryCorrection, kQsPerspectiveTexturing,
  kQsFrameInterpolation, kQsFrameInterpolationFps, kQsCount
};
struct QualitySnapshot {
  int32_t v[kQsCount] = {};
};
struct QualityChange {
  QualitySnapshot snapshot;
  uint32_t mask = 0;
  bool valid = false;
};

// The index of a settings key among the snapshot values (-1 for keys outside the twelve).
int quality_snapshot_index(const std::string& key);

QualitySnapshot snapshot_quality_settings(const RuntimeOptions& live, bool override_dynres, int dynres,
                                          bool override_min, int dynres_min);
bool quality_key_differs(const std::string& key, const QualitySnapshot& a, const QualitySnapshot& b);
bool quality_runtime_differs(const RuntimeOptions& a, const RuntimeOptions& b, const std::vector<std::string>& keys);
void quality_change_build(QualityChange* out, const QualitySnapshot& now, const QualitySnapshot& was);
void quality_change_apply(QualitySnapshot* out, const QualityChange& change, const QualitySnapshot& base);

void quality_copy_key(UserSettings* dst, const UserSettings& src, const std::string& key);
void quality_clear_keys(UserSettings* settings, const std::vector<std::string>& keys);
// Prepares settings about to be written while presets are in use; true when the saved preset
// changed. kind: 0 nothing picked, 1 a governed value was changed, 2 preset new_level was picked.
bool quality_merge_for_save(UserSettings* to_save, const UserSettings& on_disk, QualityChoice* choice, int kind,
                            int new_level, const std::vector<std::string>& keys);
// The union of the keys the bundles name, first-seen order.
std::vector<std::string> quality_governed_keys(const std::vector<GameQualityPreset>& bundles);

namespace psxq {
using Rows = std::vector<std::string>;
struct LauncherClass {
  int32_t kind = 0;  // 0 nothing, 1 the settings are Custom, 2 switch to `level`
  int32_t level = -1;
  bool remember = false;
  int32_t remembered_base = -1;
  bool base_changed = false;
};
void classify_launcher(LauncherClass* result, int selected_row, int base_row, const QualitySnapshot& current,
                       int active, int remembered, const Rows& rows,
                       const std::function<bool(int, QualitySnapshot*)>& fill_preset);
}  // namespace psxq
