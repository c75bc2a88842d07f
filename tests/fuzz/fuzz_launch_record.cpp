// The launch record of an outside launcher's hand-off query: read from a file, its strings looked
// up, the query answered and the answer published beside it. A record may name a disc; only names
// inside the scratch folder (no folder part) are followed, so the harness never probes devices or
// files elsewhere on the machine.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "lobby/lobby_client.h"
#include "netplay/handoff_json.h"
#include "setup/handoff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A record's seat and room may name endpoints: no probe may go anywhere.
  static const bool offline = (lobby_set_probes_allowed(0), true);
  (void)offline;
  fuzz::Scratch& s = fuzz::scratch();
  static bool in_scratch = chdir(s.dir().c_str()) == 0;
  if (!in_scratch) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  char disc[1024];
  if (lobby_json_get_string(text.c_str(), "handoff_disc", disc, sizeof disc) &&
      (std::strchr(disc, '/') || !std::strcmp(disc, "..")))
    return 0;
  s.clear();
  const std::string path = s.write("rec.json", data, size);
  answer_handoff_query(path.c_str(), nullptr, "");
  lobby_handoff_reset();
  return 0;
}
