// Neutral quality recommender (see the header).
#include "framegen/quality_recommend.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "config/user_settings.h"

namespace {
const char* const kNames[5] = {"low", "medium", "high", "ultra", "custom"};

int nearest_available(uint32_t available, int want) {
  for (int d = 0; d < 4; ++d) {
    if (want - d >= 0 && (available >> (want - d) & 1)) return want - d;
    if (want + d <= 3 && (available >> (want + d) & 1)) return want + d;
  }
  return -1;
}

bool usable(uint32_t available, int level) { return level >= 0 && level <= 3 && (available >> level & 1); }
}  // namespace

const char* preset_name(int level) { return level >= 0 && level <= 4 ? kNames[level] : nullptr; }

int parse_preset_name(const char* text) {
  if (!text) return -1;
  for (int i = 0; i < 5; ++i)
    if (!std::strcmp(text, kNames[i])) return i;
  return -1;
}

void probe_host_system(QualityProbe* out) {
  *out = QualityProbe{};
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) break;
    out->summary = line.substr(line.find_first_not_of(" \t", colon + 1) == std::string::npos
                                   ? line.size()
                                   : line.find_first_not_of(" \t", colon + 1));
    out->fingerprint = "cpu:" + out->summary;
    break;
  }
}

void recommend_quality(QualityDecision* out, uint32_t available, const UserSettings& settings,
                       const char* forced_name, bool redetect, bool (*gl_probe)(), const QualityProbe& probe,
                       bool headless) {
  QualityDecision d;
  d.fingerprint = probe.fingerprint;
  d.summary = probe.summary.empty() ? "host not identified" : probe.summary;
  const int stored = settings.quality_preset_set ? parse_preset_name(settings.quality_preset.c_str()) : -1;
  const int stored_base = settings.quality_base_set ? parse_preset_name(settings.quality_base.c_str()) : -1;
  d.detected = settings.quality_detected_set ? parse_preset_name(settings.quality_detected.c_str()) : -1;
  if (d.detected > 3) d.detected = -1;
  const int forced = forced_name ? parse_preset_name(forced_name) : -1;
  if (usable(available, forced)) {
    d.preset = d.base = forced;
    d.forced = true;
  } else if (stored == 4 && usable(available, stored_base) && !redetect) {
    d.preset = 4;
    d.base = stored_base;
  } else if (usable(available, stored) && !redetect) {
    d.preset = d.base = stored;
  } else if (headless) {
    d.headless = true;
  } else {
    d.detected = nearest_available(available, 1);
    d.preset = d.base = d.detected;
    d.detected_now = true;
    d.gl_probed = gl_probe && gl_probe();
    d.save = d.gl_probed;
    d.reason = "no host rules in this build";
  }
  *out = d;
}

void store_quality_decision(UserSettings* s, const QualityDecision& d) {
  if (d.preset < 0) return;
  if (const char* n = preset_name(d.preset)) {
    s->quality_preset = n;
    s->quality_preset_set = true;
  }
  if (d.base >= 0 && d.base <= 3) {
    s->quality_base = kNames[d.base];
    s->quality_base_set = true;
  }
  if (!d.fingerprint.empty() && (d.detected_now || !s->quality_hardware_set)) {
    s->quality_hardware = d.fingerprint;
    s->quality_hardware_set = true;
  }
  if (d.detected >= 0 && d.detected <= 3) {
    s->quality_detected = kNames[d.detected];
    s->quality_detected_set = true;
  }
}
