// corvael-lobbyd's account file ("corvael-lobbyd accounts 1", then one account a line): any bytes
// in the file are loaded; a file read whole gives at most 1,024 accounts and the same accounts when
// read again, and a refused one names the file in its reason.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "tools/lobbyd/lobbyd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LobbydConfig cfg;
  cfg.account_file = fuzz::scratch().write("accounts.txt", data, size);
  Lobbyd server(cfg);
  std::string why;
  if (!server.load_accounts(&why)) {
    if (why.rfind(cfg.account_file + ": ", 0) != 0) __builtin_trap();
    return 0;
  }
  const int accounts = server.status().accounts;
  if (accounts < 0 || accounts > 1024 || !why.empty()) __builtin_trap();
  Lobbyd again(cfg);
  if (!again.load_accounts(&why) || again.status().accounts != accounts) __builtin_trap();
  return 0;
}
