// The keys of game.toml that no reader knows: named with their line and the nearest known name,
// so a typo ("plyers", "[runtim]") does not pass in silence. The start goes on.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "config/config_internal.h"
#include "config/edit_distance.h"

namespace cfg {

namespace {

// Keys read only in place of another (`rom` when `exe` is missing, `disc` when `discs` is, the
// table `program` when there is no `game`): known, though the reader did not ask this time.
const std::map<std::string, std::vector<std::string>> kAlternatives = {
    {"", {"game", "program"}},
    {"game", {"exe", "rom", "discs", "disc"}},
    {"program", {"exe", "rom", "discs", "disc"}},
};

std::string nearest(const std::string& key, const std::vector<std::string>& known) {
  std::string best;
  size_t best_distance = std::max<size_t>(2, key.size() / 3) + 1;
  for (const std::string& k : known) {
    const size_t d = edit_distance(key, k);
    if (d < best_distance) {
      best_distance = d;
      best = k;
    }
  }
  return best;
}

struct Walker {
  const KeyLog& log;
  const std::string& path;

  void table(const toml::value& t, const std::string& name) {
    if (!t.is_table() || log.walked.count(&t)) return;
    std::vector<std::string> known;
    for (auto it = log.asked.lower_bound({&t, std::string()}); it != log.asked.end() && it->first == &t; ++it)
      known.push_back(it->second);
    const size_t asked = known.size();
    if (const auto alt = kAlternatives.find(name); alt != kAlternatives.end())
      known.insert(known.end(), alt->second.begin(), alt->second.end());
    for (const std::string& key : ordered_keys_quiet(t)) {
      const toml::value& v = t.as_table().at(key);
      const std::string inner = name.empty() ? key : name + "." + key;
      const auto at = std::find(known.begin(), known.end(), key);
      if (at == known.end()) {
        report(key, v, name, nearest(key, known));
        continue;
      }
      // An alternative the reader did not take this time ([program] beside [game]) is not read.
      if (at - known.begin() >= static_cast<std::ptrdiff_t>(asked)) continue;
      if (v.is_table()) {
        table(v, inner);
      } else if (v.is_array()) {
        for (const toml::value& e : v.as_array())
          if (e.is_table()) table(e, inner);
      }
    }
  }

  void report(const std::string& key, const toml::value& v, const std::string& in, const std::string& near) const {
    const unsigned long line = static_cast<unsigned long>(v.location().line());
    const bool is_table = v.is_table() || (v.is_array() && !v.as_array().empty() && v.as_array().front().is_table());
    std::string what;
    if (is_table)
      what = "unknown table [" + (in.empty() ? key : in + "." + key) + "]";
    else
      what = "unknown key '" + key + "'" + (in.empty() ? std::string(" at the top level") : " in [" + in + "]");
    std::string hint;
    if (!near.empty())
      hint = is_table ? " (did you mean [" + (in.empty() ? near : in + "." + near) + "]?)"
                      : " (did you mean '" + near + "'?)";
    std::fprintf(stderr, "corvael: %s:%lu: %s%s; it is ignored\n", path.c_str(), line, what.c_str(), hint.c_str());
  }

  // The table's keys in file order, without marking the table as walked by a reader.
  static std::vector<std::string> ordered_keys_quiet(const toml::value& t) {
    std::vector<std::pair<std::pair<size_t, size_t>, std::string>> items;
    for (const auto& [k, v] : t.as_table()) {
      const toml::source_location loc = v.location();
      items.push_back({{loc.line(), loc.column()}, k});
    }
    std::sort(items.begin(), items.end());
    std::vector<std::string> out;
    for (auto& item : items) out.push_back(std::move(item.second));
    return out;
  }
};

}  // namespace

void check_player_count(int32_t& players, const toml::value& root, const std::string& path) {
  if (players >= 1 && players <= 4) return;
  unsigned long line = 0;
  for (const char* name : {"game", "program"}) {
    if (!root.is_table() || !root.as_table().count(name)) continue;
    const toml::value& g = root.as_table().at(name);
    if (g.is_table() && g.as_table().count("players")) line = (unsigned long)g.as_table().at("players").location().line();
    break;
  }
  const int32_t used = players < 1 ? 1 : 4;
  std::fprintf(stderr, "corvael: %s:%lu: [game] players = %d is outside 1..4; %d is used\n", path.c_str(), line,
               players, used);
  players = used;
}

void report_unknown_keys(const toml::value& root, const KeyLog& log, const std::string& path) {
  Walker{log, path}.table(root, "");
}

}  // namespace cfg
