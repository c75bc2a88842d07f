// corvael-lobbyd: a small lobby server for a group of players (and for the tests): WebSocket
// with JSON text messages, as the lobby client speaks it. Lists by game and version, rooms of
// 2..8 seats with spectator slots from 64, seat moves and seat swaps the occupant agrees to,
// ready and all_ready, match caps, launch to every member, room chat and the game-wide server chat through the chat filter, signals only within
// the sender's room (the server sets from_player_id), and time-limited shared-secret TURN
// credentials. One thread, poll(), bounded tables; every request is checked and a malformed one
// answered with "bad_request".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class LobbyJson;
struct LobbyJsonNode;

struct LobbydConfig {
  std::string bind = "127.0.0.1";
  uint16_t port = 8765;
  std::string turn_host;    // empty: no TURN credentials are issued
  uint16_t turn_port = 3478;
  std::string turn_secret;  // the TURN server's shared secret (never logged)
  uint32_t turn_ttl = 3600;
};

class Lobbyd {
 public:
  static constexpr int kMaxClients = 64;
  static constexpr int kMaxRooms = 32;

  explicit Lobbyd(const LobbydConfig& config);
  ~Lobbyd();
  // Listens on the configured address; false when the socket cannot be bound.
  bool start();
  uint16_t port() const { return port_; }
  // One round: waits at most timeout_ms for sockets, then serves what arrived.
  void step(int timeout_ms);

  // The message handler without sockets (tests and the fuzz harness): client index, one text.
  int add_client_for_tests(const char* peer_ip);
  void handle(int client, const char* text);
  // What the handler sent to a client since the last call.
  std::vector<std::string> take_sent(int client);
  // Accounts of the account paths (/auth/challenge, /auth/session, /auth/handle,
  // /auth/secret/revoke): the player id and the SHA-256 of its secret (the secret itself is not
  // kept). At most 1024.
  bool add_account(const std::string& player_id, const std::string& secret);
  // The account a client's hello proved with its session token ("" when none).
  std::string signed_in_as(int client) const;
  // One HTTP request of the account paths: the status and the JSON answer.
  int http(const std::string& path, const char* body, std::string* answer);
  // The path reports received, "<player id> <path>" each (telemetry; at most 256 kept).
  const std::vector<std::string>& path_reports() const { return path_reports_; }

 private:
  struct Client;
  struct Room;
  void send(int client, const std::string& text);
  void error(int client, const char* code);
  void drop(int client);
  void room_update(int room);
  std::string room_slots(int room) const;
  std::string lobby_list(int client) const;
  void leave_room(int client);
  // The seat table entry of a slot (a player seat or, when the room has them, a spectator
  // slot from 64); null for any other slot.
  int* seat_ref(int room, int slot);
  std::string guest_bind(const Room& r) const;
  void read_socket(int client);

  LobbydConfig config_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::vector<Client*> clients_;
  std::vector<Room*> rooms_;
  uint32_t next_id_ = 1;
  std::vector<std::string> path_reports_;
  struct Account {
    std::string player_id, key, handle;
  };
  struct Nonce {
    std::string player_id, value;
    int64_t expires;
  };
  struct Session {
    std::string token, player_id;
  };
  std::vector<Account> accounts_;
  std::vector<Nonce> nonces_;
  std::vector<Session> sessions_;
  const Account* proven(const LobbyJson& doc, const LobbyJsonNode* m);
};
