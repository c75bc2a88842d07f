// corvael-lobbyd: a small lobby server for a group of players (and for the tests): WebSocket
// with JSON text messages, as the lobby client speaks it. Lists by game and version, rooms of
// 2..8 seats with spectator slots from 64, seat moves and seat swaps the occupant agrees to,
// ready and all_ready, match caps, launch to every member, room chat and the game-wide server
// chat through the chat filter, signals only within the sender's room (the server sets
// from_player_id), the chunks of a mod package a member fetches from its room's host, and
// time-limited shared-secret TURN credentials for the members of a match.
// One thread, poll(), bounded tables; every request is checked and a malformed one answered with
// "bad_request".
//
// Accounts (optional, from an account file): a player id, a display handle, a salted PBKDF2 hash
// of the password the operator set with --add-account, and the keys of the devices that signed in
// through the browser page (the SHA-256 of each device secret: the HMAC key of the challenge
// proofs, so the file is owner-only). Passwords are never stored or logged.
#pragma once

#include <cstddef>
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
  // Matches that the host does not relay are launched as ICE matches ("transport":"ice"): the
  // players' programs attach to the room for its signals and connect through STUN or TURN.
  bool ice_launch = false;
  // The account file; empty: a server without accounts (beyond those add_account makes).
  std::string account_file;
  // Limits of one connection. A client whose unsent answers pass out_limit bytes is a reader
  // that does not keep up and is closed; text messages beyond msg_rate a second (bursts up to
  // msg_burst) are refused, and a client that keeps sending far past the rate is closed. A
  // connection that has not finished its upgrade (or its HTTP request) handshake_ms after it
  // was accepted is closed. After the upgrade a connection that sent nothing for a third of
  // idle_ms is pinged, and one that sent nothing (not even the pong) for idle_ms is closed.
  size_t out_limit = 1u << 20;
  int msg_rate = 30;
  int msg_burst = 120;  // a host of 8 opens its ICE links with a burst of signals
  int handshake_ms = 5000;
  int idle_ms = 30000;
};

// What the server counts since it started (GET /status answers them as JSON).
struct LobbydStatus {
  int clients = 0, rooms = 0, accounts = 0;
  uint64_t turn_issued = 0, turn_refused = 0;
  uint64_t slow_readers_dropped = 0, messages_rate_limited = 0, flooders_dropped = 0;
  uint64_t handshake_timeouts = 0, idle_timeouts = 0;
  // Connections refused at accept: the server's table is full, their address has as many
  // connections waiting for their upgrade or sign-in as it may, or as many in all as it may.
  uint64_t connections_refused_full = 0, connections_refused_address_waiting = 0, connections_refused_address_full = 0;
  // Upgrades that found the upgraded connections' share of the table full: an idle connection of
  // the address holding the most gave its place, or the upgrade was refused.
  uint64_t idle_connections_evicted = 0, upgrades_refused_full = 0;
  uint64_t browser_sign_ins = 0, browser_sign_ins_refused = 0;
};

class Lobbyd {
 public:
  // Connections at once: in all, and per source address those that have not finished their
  // upgrade (or, on a server with accounts, signed in or attached a match program) and those in
  // all. A group behind one NAT (a launcher and a match program per player) fits one address.
  static constexpr int kMaxClients = 256;
  static constexpr int kMaxWaitingPerAddress = 8;
  static constexpr int kMaxPerAddress = 32;
  // Places of the table an upgraded connection never takes: a newcomer's upgrade and a request
  // such as GET /status always find one, however many addresses fill the rest.
  static constexpr int kHeldForNewcomers = 32;
  static constexpr int kMaxRooms = 32;
  // The lists a player is sent unasked when rooms change: up to kListPushBurst at once, then one
  // every kListPushGapMs; what changes in between reaches it with the next one.
  static constexpr int kListPushBurst = 8;
  static constexpr int64_t kListPushGapMs = 1000;

  explicit Lobbyd(const LobbydConfig& config);
  ~Lobbyd();
  // Reads the configured account file (a missing file is an empty one); false with the reason
  // naming the file when it cannot be read or a line is malformed.
  bool load_accounts(std::string* why);
  // Listens on the configured address; false when the socket cannot be bound.
  bool start();
  uint16_t port() const { return port_; }
  // One round: waits at most timeout_ms for sockets, then serves what arrived and closes the
  // connections that passed a deadline or a limit.
  void step(int timeout_ms);

  // The message handler without sockets (tests and the fuzz harness): client index, one text.
  int add_client_for_tests(const char* peer_ip);
  void handle(int client, const char* text);
  // What the handler sent to a client since the last call.
  std::vector<std::string> take_sent(int client);
  // The clock (milliseconds) that paces the lists sent unasked.
  void set_clock_for_tests(int64_t (*clock)()) { clock_ = clock; }
  // Accounts of the account paths (/auth/challenge, /auth/session, /auth/handle,
  // /auth/secret/revoke): the player id and the SHA-256 of one device secret (the secret itself is
  // not kept). At most 1024. Not written to the account file.
  bool add_account(const std::string& player_id, const std::string& secret);
  // The account a client's hello proved with its session token ("" when none).
  std::string signed_in_as(int client) const;
  // One HTTP POST of the account paths with a JSON body: the status and the JSON answer.
  int http(const std::string& path, const char* body, std::string* answer);
  // The path reports received, "<player id> <path>" each (telemetry; at most 256 kept).
  const std::vector<std::string>& path_reports() const { return path_reports_; }
  LobbydStatus status() const;
  std::string status_json() const;

  // --add-account: sets the password of an account in the account file (made when missing,
  // owner-only, replaced whole); a new password revokes the account's device keys. Names are
  // 1..32 of A-Z a-z 0-9 _ -; passwords 8..256 bytes. False with the reason.
  static bool set_account_password(const std::string& file, const std::string& name, const std::string& password,
                                   std::string* why);

 private:
  struct Client;
  struct Room;
  struct Account {
    std::string player_id, handle, password_hash;
    std::vector<std::string> keys;  // hex SHA-256 of each device secret, newest last
  };
  struct Nonce {
    std::string player_id, value;
    int64_t expires;
  };
  struct Session {
    std::string token, player_id;
  };
  // A browser sign-in between its start and the launcher's last poll.
  struct BrowserSignIn {
    std::string page_token, poll_code;
    int64_t expires;
    int tries = 0;
    bool denied = false, done = false;
    std::string player_id, secret, session, handle;
  };
  struct HttpAnswer {
    int status = 404;
    std::string type = "application/json", body;
  };

  void send(int client, const std::string& text);
  // Hands the kernel what it takes of a client's queued answers now.
  void flush(int client);
  void error(int client, const char* code);
  // Marks a client for closing; sweep() closes it once no loop walks the client table.
  void drop(int client);
  void sweep();
  void handle_message(int client, const char* text);
  // handle_message's requests, one kind each: the client (ci, c), the room it sits in (r, null
  // for none), the request (doc, m) and its op.
  void on_hello(Client* c, const LobbyJson& doc, const LobbyJsonNode* m);
  void on_list(int ci, Client* c);
  void on_create_or_join(int ci, Client* c, Room* r, const LobbyJson& doc, const LobbyJsonNode* m,
                         const std::string& op);
  void on_create(int ci, Client* c, const LobbyJson& doc, const LobbyJsonNode* m);
  void on_join(int ci, Client* c, const LobbyJson& doc, const LobbyJsonNode* m);
  void on_seat_request(int ci, Client* c, Room* r, const LobbyJson& doc, const LobbyJsonNode* m, const std::string& op);
  void on_seat_answer(int ci, Client* c, Room* r, const LobbyJson& doc, const LobbyJsonNode* m);
  void on_set_ready(int ci, Client* c, Room* r, const LobbyJson& doc, const LobbyJsonNode* m);
  void on_start(int ci, Client* c, Room* r, const LobbyJson& doc, const LobbyJsonNode* m, const std::string& op);
  void on_chat(int ci, Client* c, Room* r, const LobbyJson& doc, const LobbyJsonNode* m);
  void on_server_chat(int ci, Client* c, const LobbyJson& doc, const LobbyJsonNode* m);
  void on_signal(int ci, Client* c, const LobbyJson& doc, const LobbyJsonNode* m);
  void on_attach(int ci, Client* c, Room* r, const LobbyJson& doc, const LobbyJsonNode* m);
  void on_turn_request(int ci, Client* c);
  void on_mod_chunk(int ci, Client* c, Room* r, const LobbyJson& doc, const LobbyJsonNode* m, const std::string& op);
  void room_update(int room);
  std::string room_slots(int room) const;
  std::string lobby_list(int client) const;
  // The rooms as the list shows them (ids, names, seats taken) to a player of `game` (every room
  // for ""): a change sends every client that listed, and sits in no room, a fresh list.
  std::string list_shape(const std::string& game) const;
  void push_lists();
  void leave_room(int client);
  // Whether the client sits in, or is the attached program of, a room whose match runs.
  bool in_running_match(const Client& c) const;
  // The seat table entry of a slot (a player seat or, when the room has them, a spectator
  // slot from 64); null for any other slot.
  int* seat_ref(int room, int slot);
  std::string guest_bind(const Room& r) const;
  void read_socket(int client);
  bool rate_ok(int client);
  // TURN: the refusal code for a request now ("" when it may be answered), the answer itself,
  // and the answers owed to members that asked before their match was set up.
  std::string turn_refusal(int client);
  void send_turn(int client);
  void offer_turn(int room);
  // Whether connection `ci` may finish its upgrade, an idle connection of another address making
  // way for it when the upgraded connections fill their share of the table.
  bool room_for_upgrade(int ci);
  bool accounts_enabled() const { return !config_.account_file.empty() || !accounts_.empty(); }
  // A connection that has proven nothing yet: not upgraded, or on a server with accounts neither
  // signed in nor attached as a match program.
  bool waiting(const Client* c) const;
  // How long an upgraded connection may be silent before it is pinged.
  int64_t ping_ms() const { return config_.idle_ms / 3 > 0 ? config_.idle_ms / 3 : 1; }
  // The seated client a connection speaks for in TURN matters: itself when it holds a seat, the
  // seat's holder when it is that player's attached match program; -1 otherwise.
  int turn_member(int client) const;
  bool save_accounts();
  // Reads the account file again when it changed on disk (--add-account while the server runs).
  void refresh_accounts();
  HttpAnswer serve_http(const std::string& method, const std::string& target, const std::string& host,
                        const std::string& body);
  HttpAnswer browser_page(const std::string& query);
  HttpAnswer browser_callback(const std::string& form);
  const Account* proven(const LobbyJson& doc, const LobbyJsonNode* m, size_t* key_index);

  LobbydConfig config_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::vector<Client*> clients_;
  std::vector<Room*> rooms_;
  uint32_t next_id_ = 1;
  bool sweeping_ = false;
  std::string list_shape_;  // every room's shape when the lists were last looked at
  int64_t (*clock_)();
  std::vector<std::string> path_reports_;
  std::vector<Account> accounts_;
  std::string account_file_stamp_;  // inode, size and change time of the file last read or written
  std::vector<Nonce> nonces_;
  std::vector<Session> sessions_;
  std::vector<BrowserSignIn> sign_ins_;
  std::vector<int64_t> password_checks_;  // times (ms) of the recent password checks, server-wide
  LobbydStatus counts_;
};
