// Texts the lobby service and other players send: HTTP answers and their JSON fields, the secret
// file's line, lobby URLs, chat lines through the filter, and report escaping of arbitrary text.
#include <cstdint>
#include <cstring>
#include <string>

#include "net/knet_account.h"
#include "net/knet_browser.h"
#include "net/knet_chat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::string answer;
  knet_http_split_answer(in.data(), in.size(), &answer, 2047);
  if (answer.size() > 2047) __builtin_trap();
  for (const char* f : {"nonce", "session", "handle", "url", "code", "netplay_secret", "player_id"})
    if (knet_json_field(in.c_str(), f, 127).size() > 127) __builtin_trap();
  const std::string esc = knet_json_escape(in.c_str(), 126);
  if (esc.size() > 126) __builtin_trap();
  std::string id, secret;
  knet_parse_secret_line(in.data(), in.size() < 167 ? in.size() : 167, &id, &secret);
  if (id.size() > 63 || secret.size() > 95) __builtin_trap();
  std::string host;
  uint16_t port;
  knet_split_authority(in.c_str(), &host, &port);
  knet_browser_url_ok(in.c_str());
  char buf[1200];
  const size_t n = in.size() < sizeof buf - 1 ? in.size() : sizeof buf - 1;
  std::memcpy(buf, in.data(), n);
  buf[n] = '\0';
  knet_chat_mask(buf, sizeof buf);
  if (strnlen(buf, sizeof buf) == sizeof buf) __builtin_trap();
  const char* ids[2] = {in.c_str(), "m1"};
  char report[4096];
  const size_t r = knet_chat_report(report, sizeof report, ids, 2, in.c_str(), in.c_str(), nullptr);
  if (r && (r >= sizeof report || report[r] != '\0')) __builtin_trap();
  return 0;
}
