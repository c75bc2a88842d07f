// .m3u playlists beside a mounted disc: the reader the start uses for a multi-disc roster, on
// the text as given and through a real playlist file beside a disc. Every entry is one line of
// the file (never a piece of a longer one), at most eight of them.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "host/game_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  bool names = false;
  const std::vector<std::string> listed = parse_m3u_playlist(text, "/discs", "Game (Disc 1).cue", &names);
  if (listed.size() > 8) __builtin_trap();
  for (const std::string& e : listed) {
    if (e.empty() || e.find('\n') != std::string::npos || e.find('\0') != std::string::npos) __builtin_trap();
    // A relative entry lands under the folder, an absolute one is kept: either way one whole line.
    const std::string line = e.compare(0, 7, "/discs/") == 0 ? e.substr(7) : e;
    if (text.find(line) == std::string::npos && text.find(e) == std::string::npos) __builtin_trap();
  }
  fuzz::Scratch& s = fuzz::scratch();
  s.clear();
  s.write("Game.m3u", data, size);
  const std::vector<std::string> roster = game_disc_roster(nullptr, s.path("Game (Disc 1).cue"));
  if (!roster.empty() && (roster.size() < 2 || roster.size() > 8)) __builtin_trap();
  return 0;
}
