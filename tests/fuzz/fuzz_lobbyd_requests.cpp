// Requests to the lobby server from three clients and its account paths: the input is cut at
// newlines; a line's first byte picks a client (or, from '3' on, an account path), so rooms,
// seats, signals, nonces and proofs meet every request. The server has an account, so the first
// two clients sign in first (rooms and seats are the signed-in players'); the third stays a guest.
#include <cstdint>
#include <string>

#include "net/knet_account.h"
#include "net/knet_chat.h"
#include "tools/lobbyd/lobbyd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LobbydConfig cfg;
  cfg.turn_host = "127.0.0.1";
  cfg.turn_secret = "fuzz";
  Lobbyd server(cfg);
  server.add_account("acct", "secret");
  const int clients[3] = {server.add_client_for_tests("127.0.0.1"), server.add_client_for_tests("10.0.0.2"),
                          server.add_client_for_tests(nullptr)};
  for (int k = 0; k < 2; ++k) {
    std::string answer;
    server.http("/auth/challenge", "{\"player_id\":\"acct\"}", &answer);
    const std::string nonce = knet_json_field(answer.c_str(), "nonce", 127);
    server.http("/auth/session",
                ("{\"player_id\":\"acct\",\"nonce\":\"" + nonce + "\",\"proof\":\"" +
                 knet_account_proof("secret", nonce.c_str()) + "\"}").c_str(),
                &answer);
    server.handle(clients[k], ("{\"op\":\"hello\",\"session\":\"" + knet_json_field(answer.c_str(), "session", 1023) +
                               "\"}").c_str());
    server.take_sent(clients[k]);
  }
  if (server.signed_in_as(clients[0]) != "acct") __builtin_trap();
  const std::string in(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at < in.size()) {
    size_t end = in.find('\n', at);
    if (end == std::string::npos) end = in.size();
    const std::string line = in.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    static const char* const kPaths[] = {"/auth/challenge", "/auth/session", "/auth/handle", "/auth/secret/revoke",
                                         "/auth/browser/start", "/other"};
    const unsigned pick = (unsigned char)line[0] % 9;
    if (pick >= 3) {
      std::string answer;
      server.http(kPaths[pick - 3], line.c_str() + 1, &answer);
      continue;
    }
    server.handle(clients[pick], line.c_str() + 1);
    for (int c : clients)
      for (const std::string& s : server.take_sent(c))
        if (s.size() > 0xFFFF) __builtin_trap();
  }
  return 0;
}
