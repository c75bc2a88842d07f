#pragma once
// Graphics quality presets as the host start-up uses them: the level names, the recommender's
// decision record, and storing a decision in the settings record. This build carries a neutral
// recommender without host-probe rules: a valid PSX_QUALITY forces its level for the run, a stored
// choice is kept, and a first run picks "medium" (or the nearest level the game offers), saved only
// once the GL probe confirmed a working OpenGL device.
#include <cstdint>
#include <string>

struct UserSettings;

// "low", "medium", "high", "ultra", "custom" for 0..4; null otherwise.
const char* preset_name(int level);
// The level of a name (whole text), -1 for anything else.
int parse_preset_name(const char* text);

struct QualityDecision {
  int32_t preset = -1;    // negative: none
  int32_t base = -1;      // the level whose values apply (custom: the level it came from)
  int32_t detected = -1;
  bool detected_now = false;
  bool save = false;
  bool forced = false;    // PSX_QUALITY chose the level
  bool new_hardware = false;
  bool headless = false;  // no window, so no detection
  bool gl_probed = false;
  std::string fingerprint, summary, reason;
};

struct QualityProbe {
  std::string fingerprint;
  std::string summary;
};
// CPU facts for the decision ("/proc/cpuinfo" model name; empty when unreadable).
void probe_host_system(QualityProbe* out);

// available: bit n set when level n (0..3) has a preset. forced_name: PSX_QUALITY or null.
// gl_probe: runs the hidden-window GL probe, true when a renderer answered (null: no probe).
void recommend_quality(QualityDecision* out, uint32_t available, const UserSettings& settings,
                       const char* forced_name, bool redetect, bool (*gl_probe)(), const QualityProbe& probe,
                       bool headless);
// quality_preset = the preset's name (nothing at all for -1); quality_base when base is 0..3;
// quality_hardware = the fingerprint when not empty and (detected now or not yet stored);
// quality_detected when detected is 0..3. Each with its present flag.
void store_quality_decision(UserSettings* settings, const QualityDecision& decision);
