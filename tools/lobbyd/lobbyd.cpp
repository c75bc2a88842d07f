// corvael-lobbyd's request handler: the client table (queueing answers, closing and sweeping),
// rooms and their seats, the lobby list, and `handle_message`, which answers every request of the
// lobby client. TURN credentials and accounts are in lobbyd_accounts.cpp, the HTTP and WebSocket
// front (sockets, the browser sign-in) in lobbyd_front.cpp.
#include "tools/lobbyd/lobbyd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "lobby/lobby_json.h"
#include "net/knet_chat.h"

#include "tools/lobbyd/lobbyd_internal.h"

namespace {

// Signals kept for a match program that has not attached yet: per player, and for how long.
constexpr int kHeldSignals = 64;
constexpr int64_t kHeldSignalMs = 60000;
// A mod package chunk in Base64: 32 KiB of data at most (the client's kLobbyModChunk).
constexpr size_t kModChunkText = 4 * ((32768 + 2) / 3);
const char* flag(bool v) { return v ? "true" : "false"; }

// Wraps text in one unmasked, final WebSocket text frame. Below 126 bytes the length takes one
// byte; otherwise 126 is followed by two bytes, high one first: 300 bytes gives 126, 1, 44. There
// is no form for more than 65,535 bytes, which send() turns away beforehand.
std::string frame(const std::string& text) {
  std::string f;
  f += (char)0x81;
  if (text.size() < 126) {
    f += (char)text.size();
  } else {
    f += (char)126;
    f += (char)(text.size() >> 8);
    f += (char)(text.size() & 0xFF);
  }
  return f + text;
}

// The tag of the attach proof; the match program computes the same (lobby/lobby_match_channel.cpp).
const std::string kAttachTag = "corvael-match-attach-v1";

}  // namespace

// The endpoint of the first seated member other than the host (seats can be exchanged, so the
// host need not sit in the first).
std::string Lobbyd::guest_bind(const Room& r) const {
  // Seats hold indices into clients_, with -1 for a free seat, since 0 is a valid client.
  for (int i = 0; i < r.max_slots; ++i)
    if (r.seats[i] >= 0 && r.seats[i] != r.host) return clients_[r.seats[i]]->bind;
  return "";
}

// push_lists takes its time from clock_, while the age of held signals is measured with now_ms()
// directly.
Lobbyd::Lobbyd(const LobbydConfig& config) : config_(config), clock_(now_ms) {}

// Frees the clients and rooms without leave_room, so nobody is sent a closing message.
Lobbyd::~Lobbyd() {
  for (Client* c : clients_) {
    if (c && c->fd >= 0) close(c->fd);
    delete c;
  }
  for (Room* r : rooms_) delete r;
  if (listen_fd_ >= 0) close(listen_fd_);
}

// On failure the socket stays in listen_fd_ and the destructor closes it.
bool Lobbyd::start() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  const int one = 1;
  // Lets a restarted server bind its port while connections of the previous run are still winding
  // down.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(config_.port);
  if (inet_pton(AF_INET, config_.bind.c_str(), &a.sin_addr) != 1 || bind(listen_fd_, (sockaddr*)&a, sizeof a) != 0 ||
      listen(listen_fd_, kMaxClients) != 0)
    return false;
  socklen_t len = sizeof a;
  // With a configured port of 0 the kernel picks one; port_ then holds the real number.
  getsockname(listen_fd_, (sockaddr*)&a, &len);
  port_ = ntohs(a.sin_port);
  return true;
}

// Makes a client without a connection: it counts as upgraded, and send() collects its answers
// unframed in `sent` for take_sent. The welcome is the first of them. The returned index is the
// one handle() expects.
int Lobbyd::add_client_for_tests(const char* peer_ip) {
  if ((int)clients_.size() >= kMaxClients) return -1;
  Client* c = new Client();
  c->test = true;
  c->upgraded = true;
  c->peer_ip = peer_ip ? peer_ip : "127.0.0.1";
  c->player_id = "p" + std::to_string(next_id_++);
  c->tokens = config_.msg_burst;
  c->tokens_ms = now_ms();
  clients_.push_back(c);
  const int i = (int)clients_.size() - 1;
  send(i, "{\"op\":\"welcome\",\"player_id\":" + q(c->player_id) + "}");
  return i;
}

// The swap empties the queue, so each answer is handed out once. An unknown or already freed
// client gives an empty list.
std::vector<std::string> Lobbyd::take_sent(int client) {
  std::vector<std::string> out;
  if (client < 0 || client >= (int)clients_.size() || !clients_[client]) return out;
  out.swap(clients_[client]->sent);
  return out;
}

// Queues a text frame. A client that lets its answers pile up past the limit is marked for
// closing here; the caller may be walking the client table, so nothing is freed.
void Lobbyd::send(int client, const std::string& text) {
  // A text above 65,535 bytes is discarded without an error to anyone, because frame() cannot
  // express its length. Messages that embed client data therefore depend on the size limits set
  // where that data is accepted.
  if (client < 0 || client >= (int)clients_.size() || !clients_[client] || text.size() > 0xFFFF) return;
  Client* c = clients_[client];
  if (c->dead) return;
  if (c->test) {
    c->sent.push_back(text);
    return;
  }
  // Past the limit, what the kernel takes now goes first: only a client whose socket takes no
  // more is a slow reader.
  if (c->out.size() + text.size() + 4 > config_.out_limit) flush(client);
  // flush() marks the client when its socket fails; nothing may be queued for it after that.
  if (c->dead) return;
  // The 4 is the largest header frame() writes: two fixed bytes and two of length.
  if (c->out.size() + text.size() + 4 > config_.out_limit) {
    ++counts_.slow_readers_dropped;
    return drop(client);
  }
  c->out += frame(text);
}

// Makes one attempt without blocking and keeps whatever the kernel did not take at the front of
// `out`, so a frame can go out in pieces but stays in order. The index must name a client that
// still exists.
void Lobbyd::flush(int client) {
  Client* c = clients_[client];
  if (c->test || c->dead || c->out.empty()) return;
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // could end the whole server.
  const ssize_t n = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) c->out.erase(0, (size_t)n);
  else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) drop(client);
}

// Looks at both links a client can have: the room it sits in and the room its match program
// attached to. Either is -1 when unused.
bool Lobbyd::in_running_match(const Client& c) const {
  for (const int room : {c.room, c.match_room}) {
    if (room >= 0 && room < (int)rooms_.size() && rooms_[room] && rooms_[room]->started) return true;
  }
  return false;
}

void Lobbyd::error(int client, const char* code) { send(client, std::string("{\"op\":\"error\",\"code\":") + q(code) + "}"); }

// Marks the client and frees nothing, so pointers and loops over clients_ further up the call
// stack stay valid. sweep() does the closing and freeing.
void Lobbyd::drop(int client) {
  if (client >= 0 && client < (int)clients_.size() && clients_[client]) clients_[client]->dead = true;
}

// Closes the marked clients. Leaving a room tells the others, which can mark more (a slow
// reader among them), so this repeats until none is marked; each round frees at least one.
void Lobbyd::sweep() {
  // A nested call returns at once; the running loop goes round again and finds what was marked
  // meanwhile.
  if (sweeping_) return;
  sweeping_ = true;
  for (bool again = true; again;) {
    again = false;
    for (int i = 0; i < (int)clients_.size(); ++i) {
      Client* c = clients_[i];
      if (!c || !c->dead) continue;
      // Must come before the delete: the room's seats hold this index, and the messages about
      // leaving read the clients behind those seats.
      leave_room(i);
      // leave_room settles seat questions inside a room that goes on; this also clears those left
      // over when the whole room closed.
      for (Client* o : clients_)
        if (o && o->swap_with == i) o->swap_with = -1;
      if (c->fd >= 0) close(c->fd);
      delete c;
      // The entry becomes null and the table is not packed, because rooms, seats and swap_with
      // refer to clients by position.
      clients_[i] = nullptr;
      again = true;
    }
  }
  sweeping_ = false;
}

// Starts from a copy of the running totals and adds the current numbers to the copy, so counts_
// itself stays unchanged. Clients marked for closing are left out even before sweep() frees them.
LobbydStatus Lobbyd::status() const {
  LobbydStatus s = counts_;
  for (const Client* c : clients_) s.clients += c && !c->dead;
  for (const Room* r : rooms_) s.rooms += r != nullptr;
  s.accounts = (int)accounts_.size();
  return s;
}

std::string Lobbyd::status_json() const {
  const LobbydStatus s = status();
  const auto n = [](uint64_t v) { return std::to_string(v); };
  return "{\"clients\":" + n(s.clients) + ",\"rooms\":" + n(s.rooms) + ",\"accounts\":" + n(s.accounts) +
         ",\"turn_issued\":" + n(s.turn_issued) + ",\"turn_refused\":" + n(s.turn_refused) +
         ",\"slow_readers_dropped\":" + n(s.slow_readers_dropped) + ",\"messages_rate_limited\":" +
         n(s.messages_rate_limited) + ",\"flooders_dropped\":" + n(s.flooders_dropped) + ",\"handshake_timeouts\":" +
         n(s.handshake_timeouts) + ",\"idle_timeouts\":" + n(s.idle_timeouts) + ",\"connections_refused_full\":" +
         n(s.connections_refused_full) + ",\"connections_refused_address_waiting\":" +
         n(s.connections_refused_address_waiting) + ",\"connections_refused_address_full\":" +
         n(s.connections_refused_address_full) + ",\"idle_connections_evicted\":" + n(s.idle_connections_evicted) +
         ",\"upgrades_refused_full\":" + n(s.upgrades_refused_full) +
         ",\"browser_sign_ins\":" + n(s.browser_sign_ins) + ",\"browser_sign_ins_refused\":" +
         n(s.browser_sign_ins_refused) + "}";
}
// Builds a fragment without outer braces, `"slots":[...],"spectators":[...]`, which the created,
// joined, lobby_update and launch messages embed. Free seats are left out, so a reader must go by
// "slot" and not by position. Spectators are numbered from 64, as in seat_ref.
std::string Lobbyd::room_slots(int room) const {
  const Room* r = rooms_[room];
  std::string s = "\"slots\":[";
  bool first = true;
  for (int i = 0; i < r->max_slots; ++i) {
    const int ci = r->seats[i];
    if (ci < 0) continue;
    const Client* c = clients_[ci];
    s += std::string(first ? "" : ",") + "{\"slot\":" + std::to_string(i) + ",\"player_id\":" + q(c->player_id) +
         ",\"display_name\":" + q(c->display_name) + ",\"ready\":" + flag(c->ready);
    // The offers and mod_state are JSON objects kept as source text by on_set_ready, so they go in
    // unquoted; the path is a plain string and needs q().
    if (!c->bios_offer.empty()) s += ",\"bios_offer\":" + c->bios_offer;
    if (!c->memcard_offer.empty()) s += ",\"memcard_offer\":" + c->memcard_offer;
    if (!c->mod_state.empty()) s += ",\"mod_state\":" + c->mod_state;
    if (!c->path.empty()) s += ",\"path\":" + q(c->path);
    s += "}";
    first = false;
  }
  s += "],\"spectators\":[";
  first = true;
  for (int i = 0; i < 4; ++i) {
    const int ci = r->spectators[i];
    if (ci < 0) continue;
    s += std::string(first ? "" : ",") + "{\"slot\":" + std::to_string(64 + i) + ",\"player_id\":" +
         q(clients_[ci]->player_id) + ",\"display_name\":" + q(clients_[ci]->display_name) + "}";
    first = false;
  }
  return s + "]";
}

// Sends the room's complete state to its members, so a client can replace what it had. all_ready
// needs at least two seated members: one ready host alone gives false. Spectators do not count.
// The host must still be in clients_, as its entry is read here.
void Lobbyd::room_update(int room) {
  const Room* r = rooms_[room];
  int seated = 0, ready = 0;
  for (int i = 0; i < r->max_slots; ++i)
    if (r->seats[i] >= 0) {
      ++seated;
      ready += clients_[r->seats[i]]->ready;
    }
  const std::string guest = guest_bind(*r);
  const std::string text = "{\"op\":\"lobby_update\",\"lobby_id\":" + q(r->id) + ",\"host_player_id\":" +
                           q(clients_[r->host]->player_id) + ",\"host_endpoint\":" + q(r->host_endpoint) +
                           ",\"guest_endpoint\":" + q(guest) + ",\"player_count\":" + std::to_string(seated) +
                           ",\"max_slots\":" + std::to_string(r->max_slots) + ",\"session_id\":" +
                           std::to_string(r->session_id) + ",\"all_ready\":" + flag(seated > 1 && ready == seated) +
                           ",\"allow_spectators\":" + flag(r->allow_spectators) + ",\"spectator_slot_base\":64," +
                           room_slots(room) + (r->caps.empty() ? "" : ",\"match_caps\":" + r->caps) + "}";
  for (int i = 0; i < (int)clients_.size(); ++i)
    if (clients_[i] && clients_[i]->room == room) send(i, text);
}

// The players part names clients of every game, as long as they have a display name. The rooms
// part is narrowed to the asker's game, and a client that gave no game sees all rooms. Of a
// password just its presence is told.
std::string Lobbyd::lobby_list(int client) const {
  const Client* me = clients_[client];
  std::string s = "{\"op\":\"lobby_list\",\"players\":[";
  bool first = true;
  for (const Client* c : clients_) {
    if (!c || c->display_name.empty()) continue;
    const Room* in = c->room >= 0 ? rooms_[c->room] : nullptr;
    s += std::string(first ? "" : ",") + "{\"display_name\":" + q(c->display_name) + ",\"game_name\":" +
         q(c->game_name) + ",\"hosting\":" + flag(in && in->host >= 0 && clients_[in->host] == c) +
         ",\"lobby_id\":" + q(in ? in->id : "") + ",\"lobby_name\":" + q(in ? in->name : "") +
         ",\"tag\":" + q(c->player_id) + ",\"account\":" + q(c->account) + "}";
    first = false;
  }
  s += "],\"lobbies\":[";
  first = true;
  for (const Room* r : rooms_) {
    if (!r || (!me->game_name.empty() && r->game != me->game_name)) continue;
    int seated = 0;
    for (int i = 0; i < r->max_slots; ++i) seated += r->seats[i] >= 0;
    s += std::string(first ? "" : ",") + "{\"lobby_id\":" + q(r->id) + ",\"name\":" + q(r->name) +
         ",\"game_name\":" + q(r->game) + ",\"game_version\":" + q(r->version) + ",\"player_count\":" +
         std::to_string(seated) + ",\"max_slots\":" + std::to_string(r->max_slots) + ",\"has_password\":" +
         flag(!r->password.empty()) + ",\"host_endpoint\":" + q(r->host_endpoint) + "}";
    first = false;
  }
  return s + "]}";
}

// Joins what a list shows of its rooms into one text, so that comparing two texts tells whether a
// list is out of date. A room with one of two seats taken and a password contributes "1/2p". The
// filter must stay the same as in lobby_list, and a room field that can change and is shown there
// belongs here too. Player names are not part of it, so a new name alone pushes no list.
std::string Lobbyd::list_shape(const std::string& game) const {
  std::string shape;
  for (const Room* r : rooms_) {
    if (!r || (!game.empty() && r->game != game)) continue;
    int seated = 0;
    for (int i = 0; i < r->max_slots; ++i) seated += r->seats[i] >= 0;
    shape += r->id + '\n' + r->name + '\n' + r->game + '\n' + std::to_string(seated) + '/' +
             std::to_string(r->max_slots) + (r->password.empty() ? "" : "p") + '\n' + r->host_endpoint + '\n';
  }
  return shape;
}

// Sends new room lists to clients that have asked for one before. The shape over all games tells
// whether something changed; each client's own view then decides whether that concerns it.
// list_due remembers a list still owed, so a client that is skipped now is looked at again on
// later calls without a further change.
void Lobbyd::push_lists() {
  std::string all = list_shape("");
  const bool changed = all != list_shape_;
  list_shape_ = std::move(all);
  const int64_t now = clock_();
  std::vector<std::pair<std::string, std::string>> views;  // each game's shape, made once here
  for (int i = 0; i < (int)clients_.size(); ++i) {
    Client* c = clients_[i];
    // A player sitting in a room is not looking at the list (and its rows' pings would compete
    // with the room's own links): what changed meanwhile reaches it when it leaves.
    if (!c || c->dead || !c->listed || (!changed && !c->list_due)) continue;
    // Set before the room check, so that a player sitting in a room still has the list owed on
    // leaving.
    c->list_due = true;
    if (c->room >= 0) continue;
    // Looked up anew for each client: emplace_back can move the entries, and a pointer kept from
    // an earlier round would then be invalid.
    const std::string* view = nullptr;
    for (const auto& v : views)
      if (v.first == c->game_name) view = &v.second;
    if (!view) view = &views.emplace_back(c->game_name, list_shape(c->game_name)).second;
    // The change was in another game, or was undone before this client's turn came.
    if (*view == c->list_seen) {
      c->list_due = false;
      continue;
    }
    // A flood of room changes becomes a few lists: the one owed waits for the pace (step()
    // looks again).
    c->list_tokens = std::min<double>(kListPushBurst, c->list_tokens + (double)(now - c->list_tokens_ms) / kListPushGapMs);
    c->list_tokens_ms = now;
    // Tokens grow by one per kListPushGapMs up to kListPushBurst, fractions included: half a gap
    // adds 0.5. With less than one, list_due stays set and the growth so far is kept, so a later
    // call sends the list.
    if (c->list_tokens < 1) continue;
    c->list_tokens -= 1;
    c->list_due = false;
    c->list_seen = *view;
    send(i, lobby_list(i));
  }
}

// Takes a client out of its room. When the host goes the room closes for everyone; otherwise the
// seat is freed and the others get an update. Room pointers held by a caller may be invalid
// afterwards. Does nothing for a client without a room, match programs included.
void Lobbyd::leave_room(int client) {
  Client* c = clients_[client];
  if (!c || c->room < 0) return;
  const int room = c->room;
  Room* r = rooms_[room];
  // Cleared first, so the leaver itself gets neither the lobby_closed nor the update sent below.
  c->room = -1;
  c->ready = false;
  c->mod_state.clear();
  // Paths are reported between the room's two members: a leave makes every one of them stale.
  c->path.clear();
  for (Client* other : clients_)
    if (other && other->room == room) other->path.clear();
  if (r->host == client) {
    // Match programs hold the room's index too. on_create reuses a freed entry, so an index left
    // behind would tie them to somebody else's room.
    for (Client* o : clients_)
      if (o && o->match_room == room) o->match_room = -1;
    for (int i = 0; i < (int)clients_.size(); ++i)
      if (clients_[i] && clients_[i]->room == room) {
        clients_[i]->room = -1;
        clients_[i]->ready = false;
        send(i, "{\"op\":\"lobby_closed\"}");
      }
    delete r;
    // Leaves the entry free for on_create; the positions of the other rooms do not move.
    rooms_[room] = nullptr;
    return;
  }
  for (int& s : r->seats)
    if (s == client) s = -1;
  for (int& s : r->spectators)
    if (s == client) s = -1;
  // A seat question to or from the leaver ends unanswered: the asker hears a refusal.
  for (int i = 0; i < (int)clients_.size(); ++i)
    if (clients_[i] && clients_[i]->room == room && clients_[i]->swap_with == client) {
      clients_[i]->swap_with = -1;
      send(i, "{\"op\":\"seat_swap_result\",\"accept\":false}");
    }
  c->swap_with = -1;
  room_update(room);
}

// Turns a slot number from the wire into the place that stores its occupant: 0 to max_slots - 1
// are seats, 64 to 67 are spectator places if the room allows them, so 65 is spectators[1]. Null
// for other numbers. The pointer leads into the Room and ends with it.
int* Lobbyd::seat_ref(int room, int slot) {
  Room* r = rooms_[room];
  if (slot >= 0 && slot < r->max_slots) return &r->seats[slot];
  if (r->allow_spectators && slot >= 64 && slot < 68) return &r->spectators[slot - 64];
  return nullptr;
}

// The order matters. The first sweep removes clients marked by the request, so the lists no longer
// show their rooms. Pushing lists can mark slow readers in turn, which the second sweep closes.
void Lobbyd::handle(int client, const char* text) {
  handle_message(client, text);
  sweep();
  push_lists();
  sweep();
}

// Checks the client and the JSON once, then passes the request on by its "op". Nothing in here
// frees a client, so `c` stays valid throughout; `r` does not survive a leave_room by the host.
void Lobbyd::handle_message(int ci, const char* text) {
  if (ci < 0 || ci >= (int)clients_.size() || !clients_[ci] || clients_[ci]->dead) return;
  Client* c = clients_[ci];
  LobbyJson doc;
  if (!text || !doc.parse(text) || doc.root()->type != kJsonObject) return error(ci, "bad_request");
  const LobbyJsonNode* m = doc.root();
  const std::string op = field(doc, m, "op", 31);
  Room* r = c->room >= 0 ? rooms_[c->room] : nullptr;
  if (op == "hello") return on_hello(c, doc, m);
  if (op == "list") return on_list(ci, c);
  if (op == "create" || op == "join") return on_create_or_join(ci, c, r, doc, m, op);
  // Seats: a move into a free seat is the member's own; a taken seat is asked of its occupant,
  // and only the occupant's "yes" exchanges the two.
  if (op == "seat_move" || op == "seat_swap_request") return on_seat_request(ci, c, r, doc, m, op);
  if (op == "seat_swap_answer") return on_seat_answer(ci, c, r, doc, m);
  if (op == "leave") {
    // Leaving without being in a room is ignored, with no answer.
    if (!r) return;
    // `r` may be deleted by this call and is not used after it.
    leave_room(ci);
    return send(ci, "{\"op\":\"left\"}");
  }
  if (op == "set_ready") return on_set_ready(ci, c, r, doc, m);
  if (op == "set_match_caps" || op == "start") return on_start(ci, c, r, doc, m, op);
  if (op == "chat") return on_chat(ci, c, r, doc, m);
  // The game-wide chat: every client of the sender's game hears it, the sender too.
  if (op == "server_chat") return on_server_chat(ci, c, doc, m);
  if (op == "signal") return on_signal(ci, c, doc, m);
  if (op == "attach") return on_attach(ci, c, r, doc, m);
  if (op == "get_turn_credentials") return on_turn_request(ci, c);
  if (op == "set_host_endpoint") {
    if (!r || r->host != ci) return error(ci, "not_host");
    const std::string e = field(doc, m, "host_endpoint", 63);
    if (e.empty()) return error(ci, "bad_request");
    // The endpoint is part of list_shape, so the push after this request also brings it to clients
    // looking at the list.
    r->host_endpoint = e;
    send(ci, "{\"op\":\"host_endpoint_ok\"}");
    return room_update(c->room);
  }
  if (op == "path_report") {
    const std::string path = field(doc, m, "path", 15);
    if (path != "direct" && path != "relay" && path != "fail") return error(ci, "bad_request");
    // At most 256 reports are kept waiting and further ones are discarded. Recording comes before
    // the comparison below, so a repeated path is recorded as well.
    if (path_reports_.size() < 256) path_reports_.push_back(c->player_id + " " + path);
    // The room shows each member's path beside its latency; only a change is announced.
    if (path == c->path) return;
    c->path = path;
    if (r) room_update(c->room);
    return;
  }
  // A member fetches an offered mod package from the room's host, one chunk a request: the
  // request goes to the host only, an answer only from the host to a member of the same room.
  // The server rebuilds both from checked fields and names the sender itself.
  if (op == "mod_fetch" || op == "mod_data") return on_mod_chunk(ci, c, r, doc, m, op);
  // These two are accepted without an answer. The line must stay above the prefix test, which
  // would answer automatch_rtt with an error.
  if (op == "set_blocks" || op == "automatch_rtt") return;
  if (op.rfind("automatch_", 0) == 0) return error(ci, "automatch_off");
  error(ci, "bad_request");
}

// Takes the client's name, game and sign-in, and sends no answer. The account is cleared first, so
// a hello with an empty or unknown session leaves the client signed out even if it was signed in
// before.
void Lobbyd::on_hello(Client* c, const LobbyJson& doc, const LobbyJsonNode* m) {
  c->display_name = field(doc, m, "display_name", 63);
  c->game_name = field(doc, m, "game_name", 63);
  c->list_due = true;  // another game shows other rooms
  const std::string session = field(doc, m, "session", 1023);
  c->account.clear();
  for (const Session& se : sessions_)
    if (!session.empty() && same_text(se.token, session)) c->account = se.player_id;
}

// Subscribes the client to pushed lists from now on. Noting the shape just sent keeps push_lists,
// which runs right after this request, from sending the same list again.
void Lobbyd::on_list(int ci, Client* c) {
  c->listed = true;
  c->list_seen = list_shape(c->game_name);
  c->list_due = false;
  return send(ci, lobby_list(ci));
}

// Does the checks and the endpoint that making and joining a room have in common, then hands over.
// A client can sit in one room at a time.
void Lobbyd::on_create_or_join(int ci, Client* c, Room* r, const LobbyJson& doc, const LobbyJsonNode* m,
                               const std::string& op) {
  if (r) return error(ci, "already_in_lobby");
  // On a server with accounts only a signed-in player makes a room or takes a seat.
  if (accounts_enabled() && c->account.empty()) return error(ci, "sign_in_required");
  const std::string bind = field(doc, m, op == "create" ? "host_bind" : "guest_bind", 63);
  const std::string name = field(doc, m, "display_name", 63);
  // An empty name keeps the one given by hello.
  if (!name.empty()) c->display_name = name;
  // The endpoint others reach: the bind's port on the address this client connected from.
  const size_t colon = bind.rfind(':');
  // Just the port is taken from the client's text; a bind ending in ":7000" gives the peer's
  // address with port 7000. Without a colon the port is 7777.
  const std::string port = colon == std::string::npos ? "7777" : bind.substr(colon + 1);
  c->bind = c->peer_ip + ":" + port;
  if (op == "create") return on_create(ci, c, doc, m);
  on_join(ci, c, doc, m);
}

// Makes a room with the asker as host in seat 0. A free entry in rooms_ is reused before the table
// grows, so kMaxRooms matters only when none is free. The created answer carries the slots itself,
// and no lobby_update follows, as nobody else is there yet.
void Lobbyd::on_create(int ci, Client* c, const LobbyJson& doc, const LobbyJsonNode* m) {
  int free_room = -1;
  for (int i = 0; i < (int)rooms_.size() && free_room < 0; ++i)
    if (!rooms_[i]) free_room = i;
  if (free_room < 0 && (int)rooms_.size() >= kMaxRooms) return error(ci, "lobby_limit");
  Room* nr = new Room();
  nr->id = "L" + std::to_string(next_id_++);
  nr->name = field(doc, m, "name", 63);
  nr->game = field(doc, m, "game_name", 63);
  nr->version = field(doc, m, "game_version", 63);
  nr->password = field(doc, m, "password", 127);
  const int slots = doc.integer(m, "max_slots", 2);
  // Brought into the range 2 to 8: a request for 1 gives 2, one for 12 gives 8.
  nr->max_slots = slots < 2 ? 2 : slots > 8 ? 8 : slots;
  nr->allow_spectators = doc.boolean(m, "allow_spectators", 0);
  if (const LobbyJsonNode* caps = doc.object(m, "match_caps")) nr->caps = std::string(doc.source(caps));
  // Must precede seating the host: the lookups take -1 as free, and 0 would mean the first client.
  for (int& s : nr->seats) s = -1;
  for (int& s : nr->spectators) s = -1;
  nr->seats[0] = ci;
  nr->host = ci;
  nr->host_endpoint = c->bind;
  // next_id_ also numbers players, rooms and chat lines, so session ids have gaps. The mask keeps
  // the value positive in an int.
  nr->session_id = (int)(next_id_++ & 0x7FFFFFFF);
  if (free_room < 0) {
    rooms_.push_back(nr);
    free_room = (int)rooms_.size() - 1;
  } else {
    rooms_[free_room] = nr;
  }
  c->room = free_room;
  c->slot = 0;
  c->ready = false;
  send(ci, "{\"op\":\"created\",\"lobby_id\":" + q(nr->id) + ",\"session_id\":" + std::to_string(nr->session_id) +
               ",\"local_slot\":0,\"host_endpoint\":" + q(nr->host_endpoint) + ",\"max_slots\":" +
               std::to_string(nr->max_slots) + ",\"host_player_id\":" + q(c->player_id) + "," +
               room_slots(free_room) + "}");
}

// Checks password, game and version in that order, so the first mismatch decides the error. The
// joiner gets the lowest free player seat; spectator places are reached by moving afterwards.
void Lobbyd::on_join(int ci, Client* c, const LobbyJson& doc, const LobbyJsonNode* m) {
  const std::string id = field(doc, m, "lobby_id", 39);
  int room = -1;
  for (int i = 0; i < (int)rooms_.size(); ++i)
    if (rooms_[i] && rooms_[i]->id == id) room = i;
  if (room < 0) return error(ci, "gone");
  Room* jr = rooms_[room];
  if (jr->password != field(doc, m, "password", 127)) return error(ci, "bad_password");
  if (jr->game != field(doc, m, "game_name", 63)) return error(ci, "game_mismatch");
  if (jr->version != field(doc, m, "game_version", 63)) return error(ci, "version_mismatch");
  int slot = -1;
  for (int i = 0; i < jr->max_slots && slot < 0; ++i)
    if (jr->seats[i] < 0) slot = i;
  if (slot < 0) return error(ci, "full");
  // Seated before the answer is built, so player_count and the slots in it already include the
  // joiner.
  jr->seats[slot] = ci;
  c->room = room;
  c->slot = slot;
  c->ready = false;
  int seated = 0;
  for (int i = 0; i < jr->max_slots; ++i) seated += jr->seats[i] >= 0;
  send(ci, "{\"op\":\"joined\",\"lobby_id\":" + q(jr->id) + ",\"session_id\":" + std::to_string(jr->session_id) +
               ",\"local_slot\":" + std::to_string(slot) + ",\"host_endpoint\":" + q(jr->host_endpoint) +
               ",\"guest_endpoint\":" + q(c->bind) + ",\"player_count\":" + std::to_string(seated) +
               ",\"max_slots\":" + std::to_string(jr->max_slots) + ",\"host_player_id\":" +
               q(clients_[jr->host]->player_id) + "," + room_slots(room) + "}");
  // Goes to the joiner as well, after its joined answer.
  room_update(room);
  return offer_turn(room);
}

// Handles both a move and a swap request. A free target is taken at once in either case. For a
// taken one, a move is refused, while a swap request stores the occupant in swap_with and asks it;
// on_seat_answer or a departure ends the question.
void Lobbyd::on_seat_request(int ci, Client* c, Room* r, const LobbyJson& doc, const LobbyJsonNode* m,
                             const std::string& op) {
  if (!r) return error(ci, "not_in_lobby");
  // A missing or non-numeric slot is a bad_request; a number outside the room's places becomes
  // bad_slot below.
  const LobbyJsonNode* to = doc.get(m, op == "seat_move" ? "to_slot" : "target_slot");
  if (!to || to->type != kJsonNumber) return error(ci, "bad_request");
  const int slot = doc.integer(m, op == "seat_move" ? "to_slot" : "target_slot", -1);
  int* target = seat_ref(c->room, slot);
  int* own = seat_ref(c->room, c->slot);
  if (!target || !own || slot == c->slot) return error(ci, "bad_slot");
  // Seat table and c->slot change together, since seat_ref(room, c->slot) must lead back to the
  // client. Being ready does not carry over to the new seat.
  if (*target < 0) {
    *target = ci;
    *own = -1;
    c->slot = slot;
    c->ready = false;
    if (op == "seat_swap_request") send(ci, "{\"op\":\"seat_swap_result\",\"accept\":true}");
    return room_update(c->room);
  }
  if (op == "seat_move") return error(ci, "seat_taken");
  // One open question per asker, because swap_with has room for a single client.
  if (c->swap_with >= 0) return error(ci, "swap_pending");
  c->swap_with = *target;
  return send(*target, "{\"op\":\"seat_swap_ask\",\"asker_player_id\":" + q(c->player_id) +
                           ",\"asker_name\":" + q(c->display_name) + ",\"from_slot\":" + std::to_string(c->slot) +
                           "}");
}

// Settles a swap question. The asker must be in the same room, be waiting for this very client and
// carry the id given, so an answer to a question that has ended finds nobody.
void Lobbyd::on_seat_answer(int ci, Client* c, Room* r, const LobbyJson& doc, const LobbyJsonNode* m) {
  if (!r) return error(ci, "not_in_lobby");
  const LobbyJsonNode* accept = doc.get(m, "accept");
  if (!accept || accept->type != kJsonBool) return error(ci, "bad_request");
  const std::string asker_id = field(doc, m, "asker_player_id", 39);
  int asker = -1;
  for (int i = 0; i < (int)clients_.size() && asker < 0; ++i)
    if (clients_[i] && clients_[i]->room == c->room && clients_[i]->swap_with == ci &&
        clients_[i]->player_id == asker_id)
      asker = i;
  if (asker < 0) return error(ci, "no_swap_request");
  Client* a = clients_[asker];
  a->swap_with = -1;
  // Both places are looked up now and not remembered from the question, so a move made in between
  // is taken into account.
  int* mine = seat_ref(c->room, c->slot);
  int* theirs = seat_ref(c->room, a->slot);
  const bool yes = accept->boolean && mine && theirs;
  if (yes) {
    // Occupants and slot numbers are exchanged as a pair. With client 3 in slot 0 and client 5 in
    // slot 1, the seats then hold 5 and 3, and client 3 has slot 1.
    std::swap(*mine, *theirs);
    std::swap(c->slot, a->slot);
    c->ready = a->ready = false;
  }
  // A refusal is told to the asker alone; an exchange is also announced to the room.
  send(asker, std::string("{\"op\":\"seat_swap_result\",\"accept\":") + flag(yes) + "}");
  if (yes) room_update(c->room);
}

// Sets the ready mark and replaces all three offers: one that is missing or too long is cleared,
// not kept from the last time. The limits bound what room_slots adds to each update. Eight full
// seats carry at most 8 * (512 + 256 + 400) = 9,344 bytes of offers, well below the 65,535 that
// send() takes.
void Lobbyd::on_set_ready(int ci, Client* c, Room* r, const LobbyJson& doc, const LobbyJsonNode* m) {
  if (!r) return error(ci, "not_in_lobby");
  const LobbyJsonNode* ready = doc.get(m, "ready");
  if (!ready || ready->type != kJsonBool) return error(ci, "bad_request");
  c->ready = ready->boolean;
  const LobbyJsonNode* b = doc.object(m, "bios_offer");
  c->bios_offer = b && doc.source(b).size() <= 512 ? std::string(doc.source(b)) : "";
  const LobbyJsonNode* mc = doc.object(m, "memcard_offer");
  c->memcard_offer = mc && doc.source(mc).size() <= 256 ? std::string(doc.source(mc)) : "";
  const LobbyJsonNode* ms = doc.object(m, "mod_state");
  c->mod_state = ms && doc.source(ms).size() <= 400 ? std::string(doc.source(ms)) : "";
  return room_update(c->room);
}

// Serves set_match_caps and start, both for the host alone. A start checks that everybody seated
// is ready, takes the match key, stores its proof for on_attach and sends each member the launch.
// State for the coming match is reset only after the launch text is built, so its slots still show
// the members as ready.
void Lobbyd::on_start(int ci, Client* c, Room* r, const LobbyJson& doc, const LobbyJsonNode* m, const std::string& op) {
  if (!r || r->host != ci) return error(ci, "not_host");
  // Caps left out of the request keep the room's earlier ones; caps above 6,000 bytes empty them.
  if (const LobbyJsonNode* caps = doc.object(m, "match_caps"))
    r->caps = doc.source(caps).size() <= 6000 ? std::string(doc.source(caps)) : "";
  if (op == "set_match_caps") return room_update(c->room);
  if (accounts_enabled() && c->account.empty()) return error(ci, "sign_in_required");
  int seated = 0, ready = 0;
  for (int i = 0; i < r->max_slots; ++i)
    if (r->seats[i] >= 0) {
      ++seated;
      ready += clients_[r->seats[i]]->ready;
    }
  // A match needs two seated players. Spectators are not counted, so one that is not ready does
  // not hold it up.
  if (seated < 2 || ready != seated) return error(ci, "not_ready");
  // The host's fresh key for the match authenticates its datagrams: 64 hexadecimal digits,
  // passed on to the room's seated members only (players and spectators), never logged or kept.
  std::string key = field(doc, m, "match_key", 64);
  const LobbyJsonNode* key_node = doc.get(m, "match_key");
  bool key_ok = key_node && key_node->type == kJsonString && key.size() == 64;
  for (char ch : key) key_ok = key_ok && std::isxdigit((unsigned char)ch);
  if (!key_ok) return error(ci, "bad_match_key");
  {
    // The proof is taken over the key in lower case, so both spellings of the hexadecimal digits
    // give the same one. The room keeps this hash and not the key.
    std::string lower = key;
    for (char& ch : lower) ch = (char)std::tolower((unsigned char)ch);
    r->attach_proof = sha256_hex(kAttachTag + lower);
    std::fill(lower.begin(), lower.end(), '\0');
  }
  // Signals still held belong to the previous match and must not reach the programs of this one.
  r->held.clear();
  const std::string guest = guest_bind(*r);
  // A match the host relays: over ICE links when the caps ask for it.
  LobbyJson caps;
  // Each variant ends with a comma because it is set in front of the slots. Caps with
  // "relay":"host" override the server's own choice between ice and udp.
  std::string transport = config_.ice_launch ? "\"transport\":\"ice\"," : "\"transport\":\"udp\",";
  if (!r->caps.empty() && caps.parse(r->caps.c_str()) && caps.str(caps.get(caps.root(), "relay")) == "host")
    transport = caps.str(caps.get(caps.root(), "relay_via")) == "ice" ? "\"transport\":\"host\",\"relay_via\":\"ice\","
                                                                      : "\"transport\":\"host\",";
  // Left without its closing brace: the loop below adds either the key and the brace or the brace
  // alone, for each recipient.
  const std::string launch = "{\"op\":\"launch\",\"lobby_id\":" + q(r->id) + ",\"session_id\":" +
                             std::to_string(r->session_id) + ",\"host_endpoint\":" + q(r->host_endpoint) +
                             ",\"guest_endpoint\":" + q(guest) + ",\"player_count\":" + std::to_string(seated) +
                             ",\"max_slots\":" + std::to_string(r->max_slots) + "," + transport +
                             room_slots(c->room) + (r->caps.empty() ? "" : ",\"match_caps\":" + r->caps);
  for (int i = 0; i < (int)clients_.size(); ++i) {
    if (!clients_[i] || clients_[i]->room != c->room) continue;
    // Players and spectators in their seats: the spectators' sessions are keyed by it too.
    bool seated_here = false;
    for (int k = 0; k < r->max_slots; ++k) seated_here = seated_here || r->seats[k] == i;
    for (int k : r->spectators) seated_here = seated_here || k == i;
    std::string text = launch + (seated_here ? ",\"match_key\":\"" + key + "\"}" : "}");
    send(i, text);
    std::fill(text.begin(), text.end(), '\0');
  }
  std::fill(key.begin(), key.end(), '\0');
  // A new match: each member may have fresh TURN credentials for it. Whoever plays it is not
  // ready for the next one until back in the room (its program says so when it is), and the
  // room's links went to the match: each path is reported again over the next room's links.
  ++r->match_gen;
  // in_running_match reads this for members and for attached match programs.
  r->started = true;
  for (Client* o : clients_)
    if (o && o->room == c->room) {
      o->ready = false;
      o->path.clear();
    }
  return offer_turn(c->room);
}

// Passes a line to everyone in the room. The sender gets it back too, with the same id and masking
// as the others.
void Lobbyd::on_chat(int ci, Client* c, Room* r, const LobbyJson& doc, const LobbyJsonNode* m) {
  if (!r) return error(ci, "not_in_lobby");
  std::string t = field(doc, m, "text", 255);
  if (t.empty()) return error(ci, "bad_request");
  // A line the others' programs could not show is not passed on: its sender hears why.
  if (!utf8_text(t)) return error(ci, "bad_utf8");
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s", t.c_str());
  // Works on the buffer, so what is sent below is the masked text.
  knet_chat_mask(buf, sizeof buf);
  const std::string mid = "m" + std::to_string(next_id_++);
  const std::string line = "{\"op\":\"chat\",\"text\":" + q(buf) + ",\"from_player_id\":" + q(c->player_id) +
                           ",\"from\":" + q(c->display_name) + ",\"mid\":" + q(mid) + "}";
  for (int i = 0; i < (int)clients_.size(); ++i)
    if (clients_[i] && clients_[i]->room == c->room) send(i, line);
}

// Needs no room. It reaches clients that gave a display name and the same game name; a match
// program that sent no hello has no name and is left out.
void Lobbyd::on_server_chat(int ci, Client* c, const LobbyJson& doc, const LobbyJsonNode* m) {
  const std::string t = field(doc, m, "text", 255);
  if (t.empty()) return error(ci, "bad_request");
  if (!utf8_text(t)) return error(ci, "bad_utf8");
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s", t.c_str());
  knet_chat_mask(buf, sizeof buf);
  const std::string line = "{\"op\":\"server_chat\",\"text\":" + q(buf) + ",\"from_player_id\":" +
                           q(c->player_id) + ",\"from\":" + q(c->display_name) + ",\"mid\":" +
                           q("m" + std::to_string(next_id_++)) + ",\"from_account\":" + q(c->account) + "}";
  for (int i = 0; i < (int)clients_.size(); ++i)
    if (clients_[i] && !clients_[i]->display_name.empty() && clients_[i]->game_name == c->game_name) send(i, line);
}

// Relays connection set-up messages between members of a room, from a launcher or from an attached
// match program. With an empty to_player_id they go to everybody else. The server writes the
// sender's id itself and does not look into the text.
void Lobbyd::on_signal(int ci, Client* c, const LobbyJson& doc, const LobbyJsonNode* m) {
  const int room = c->room >= 0 ? c->room : c->match_room;
  if (room < 0) return error(ci, "not_in_lobby");
  const std::string to = field(doc, m, "to_player_id", 39);
  const std::string t = field(doc, m, "text", 4095);
  const std::string out = "{\"op\":\"signal\",\"type\":" + std::to_string(doc.integer(m, "type", 0)) +
                          ",\"flag\":" + std::to_string(doc.integer(m, "flag", 0)) + ",\"text\":" + q(t) +
                          ",\"from_player_id\":" + q(c->player_id) + "}";
  // A player whose match program attached gets the room's signals there, not at its launcher.
  const auto attached = [&](const std::string& player) {
    for (const Client* o : clients_)
      if (o && !o->dead && o->match_room == room && o->player_id == player) return true;
    return false;
  };
  for (int i = 0; i < (int)clients_.size(); ++i) {
    Client* o = clients_[i];
    // A launcher and its match program share one player id, so comparing ids keeps a signal from
    // going back to the sender's other connection.
    if (i == ci || !o || o->player_id == c->player_id || (o->room != room && o->match_room != room)) continue;
    if (!to.empty() && o->player_id != to) continue;
    // Skips the launcher of a player whose match program is attached, since that program gets its
    // own copy in this loop.
    if (o->match_room < 0 && attached(o->player_id)) continue;
    send(i, out);
  }
  // From a match program: a seated player whose program has not attached yet gets it on attach.
  if (c->match_room >= 0) {
    Room* sr = rooms_[room];
    const int64_t now = now_ms();
    // Old entries go first, so they do not use up a player's share below.
    std::erase_if(sr->held, [&](const Room::Held& h) { return now - h.at > kHeldSignalMs; });
    for (int k = 0; k < sr->max_slots; ++k) {
      if (sr->seats[k] < 0) continue;
      const std::string& player = clients_[sr->seats[k]]->player_id;
      // Nothing is held for the sender, for players the signal was not meant for, or for those
      // whose program got it just now.
      if (player == c->player_id || (!to.empty() && player != to) || attached(player)) continue;
      const auto kept = std::count_if(sr->held.begin(), sr->held.end(), [&](const Room::Held& h) { return h.to == player; });
      // Once 64 are waiting for a player the new one is discarded and the earlier ones stay.
      if (kept < kHeldSignals) sr->held.push_back({player, out, now});
    }
  }
}

// Ties a second connection to a seated player. It takes over that player's id and keeps room at
// -1, using match_room instead, so it occupies no seat and gets no room updates. It then receives
// the signals held for it.
void Lobbyd::on_attach(int ci, Client* c, Room* r, const LobbyJson& doc, const LobbyJsonNode* m) {
  // The match program of a seated player: it proves the match key its launcher was handed.
  if (r || c->match_room >= 0) return error(ci, "already_in_lobby");
  const std::string id = field(doc, m, "lobby_id", 39), player = field(doc, m, "player_id", 39);
  const std::string proof = field(doc, m, "proof", 64);
  int room = -1;
  for (int i = 0; i < (int)rooms_.size(); ++i)
    if (rooms_[i] && rooms_[i]->id == id) room = i;
  const Room* to = room >= 0 ? rooms_[room] : nullptr;
  // The seat must be held, on a server with accounts by a signed-in member.
  bool seated = false;
  if (to)
    for (int i = 0; i < to->max_slots; ++i)
      seated = seated || (to->seats[i] >= 0 && clients_[to->seats[i]]->player_id == player &&
                          (!accounts_enabled() || !clients_[to->seats[i]]->account.empty()));
  // attach_proof is empty until the first start, so nothing can attach before that. Every cause
  // gives the same error code.
  if (!to || !seated || to->attach_proof.empty() || proof.size() != 64 || !same_text(proof, to->attach_proof))
    return error(ci, "bad_attach");
  c->match_room = room;
  c->player_id = player;
  // Sent ahead of the held signals, so the program knows it is attached before the first one
  // arrives.
  send(ci, "{\"op\":\"attached\",\"lobby_id\":" + q(id) + ",\"player_id\":" + q(player) + "}");
  Room* held_in = rooms_[room];
  const int64_t now = now_ms();
  // Delivered in the order they came. Those older than 60,000 ms are skipped, and the erase below
  // removes the player's entries whether they were sent or not.
  for (const Room::Held& h : held_in->held)
    if (h.to == player && now - h.at <= kHeldSignalMs) send(ci, h.text);
  std::erase_if(held_in->held, [&](const Room::Held& h) { return h.to == player; });
  // A request it made before attaching is answered now.
  if (c->turn_wanted && !config_.turn_host.empty() && !config_.turn_secret.empty() && turn_refusal(ci).empty())
    send_turn(ci);
}

// turn_refusal gives an empty text when credentials may be issued and the reason otherwise. A
// server without TURN settings answers no_turn, which does not count as a refusal in the status.
void Lobbyd::on_turn_request(int ci, Client* c) {
  if (config_.turn_host.empty() || config_.turn_secret.empty())
    return send(ci, "{\"op\":\"turn_credentials\",\"ok\":false,\"error\":\"no_turn\"}");
  const std::string why = turn_refusal(ci);
  if (why.empty()) return send_turn(ci);
  ++counts_.turn_refused;
  // A member that asked before its room had a match to set up gets them once it has.
  c->turn_wanted = why == "not_seated" || why == "no_match";
  return send(ci, "{\"op\":\"turn_credentials\",\"ok\":false,\"error\":" + q(why) + "}");
}

// Passes both directions of a package transfer: mod_fetch from a member to the host, mod_data from
// the host to one member. Sequence and completeness are left to the two ends; the server keeps
// nothing between chunks.
void Lobbyd::on_mod_chunk(int ci, Client* c, Room* r, const LobbyJson& doc, const LobbyJsonNode* m,
                          const std::string& op) {
  if (!r) return error(ci, "not_in_lobby");
  const std::string id = field(doc, m, "id", 95), ver = field(doc, m, "ver", 31);
  // Gives the number as text, or "" when it is missing, no number, negative or above 4294967295. A
  // fraction is cut off, so 12.7 becomes "12".
  const auto number = [&](const char* key) {
    const LobbyJsonNode* n = doc.get(m, key);
    return n && n->type == kJsonNumber && n->number >= 0 && n->number <= 4294967295.0
               ? std::to_string((uint64_t)n->number)
               : std::string();
  };
  const std::string offset = number("offset");
  if (id.empty() || ver.empty()) return error(ci, "bad_request");
  if (op == "mod_fetch") {
    // The host has nobody to fetch from, and a fetch must say where in the package it starts.
    if (r->host == ci || offset.empty()) return error(ci, "bad_request");
    return send(r->host, "{\"op\":\"mod_fetch\",\"from_player_id\":" + q(c->player_id) + ",\"id\":" + q(id) +
                             ",\"ver\":" + q(ver) + ",\"offset\":" + offset + "}");
  }
  if (r->host != ci) return error(ci, "not_host");
  const std::string to = field(doc, m, "to_player_id", 39);
  int member = -1;
  // Searches by `room`, so the chunk goes to the member's launcher; an attached match program with
  // the same id has no room and does not match.
  for (int i = 0; i < (int)clients_.size() && member < 0; ++i)
    if (i != ci && clients_[i] && !clients_[i]->dead && clients_[i]->room == c->room && clients_[i]->player_id == to)
      member = i;
  if (member < 0) return error(ci, "bad_request");
  std::string out = "{\"op\":\"mod_data\",\"from_player_id\":" + q(c->player_id) + ",\"id\":" + q(id) +
                    ",\"ver\":" + q(ver);
  const LobbyJsonNode* data = doc.get(m, "data");
  if (data) {
    const std::string total = number("total");
    const std::string_view b64 = doc.str(data);
    // The limit is 4 * 10,923 = 43,692 characters, which leaves space for the other fields below
    // the 65,535 bytes that send() takes.
    bool ok = data->type == kJsonString && !offset.empty() && !total.empty() && b64.size() <= kModChunkText;
    // None of these characters needs escaping in JSON, which is why the data can go between plain
    // quotes below.
    for (char ch : b64) ok = ok && (std::isalnum((unsigned char)ch) || ch == '+' || ch == '/' || ch == '=');
    if (!ok) return error(ci, "bad_request");
    out += ",\"offset\":" + offset + ",\"total\":" + total + ",\"data\":\"" + std::string(b64) + "\"}";
  } else {
    // Without data the host reports why it cannot deliver; the text is passed on as a quoted
    // string.
    out += ",\"error\":" + q(field(doc, m, "error", 255)) + "}";
  }
  return send(member, out);
}
