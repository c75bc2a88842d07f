// Automatch: queue types from the server, a UDP latency probe to the server's probe endpoint,
// queueing, answering a found match and the server's verdicts.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lobby/lobby_internal.h"
#include "net/knet_socket.h"



namespace {

AutomatchRecord& am() { return automatch_record(); }

// Takes the pool size from the first entry of "titles". A message without that array leaves the
// old value alone, while an empty array or a first entry that is not an object sets it to 0.
void read_pool(const LobbyJson& doc, const LobbyJsonNode* m) {
  const LobbyJsonNode* titles = doc.array(m, "titles");
  if (!titles) return;
  const LobbyJsonNode* first = doc.child(titles);
  am().pool = first && first->type == kJsonObject ? doc.integer(first, "pool", 0) : 0;
}

// Remembers where and how to probe. A message with no "probe" object, or an endpoint with no colon
// or nothing after its last colon, returns before anything is stored, so the earlier target stays
// in force.
void read_probe(const LobbyJson& doc, const LobbyJsonNode* m) {
  const LobbyJsonNode* p = doc.object(m, "probe");
  if (!p) return;
  char endpoint[160] = "";
  doc.text(p, "endpoint", endpoint, sizeof endpoint);
  char host[128];
  int port = 0;
  const char* colon = std::strrchr(endpoint, ':');
  if (!colon || !colon[1]) return;
  lobby_split_endpoint(endpoint, host, sizeof host, &port);
  std::memcpy(am().probe_host, host, sizeof host);
  am().probe_port = port;
  const LobbyJsonNode* magic = doc.get(p, "magic");
  // JSON numbers arrive as floating point, and converting one outside 0 to 4294967295 to uint32_t
  // is undefined. The range is therefore checked before the cast, and anything else becomes 0.
  am().probe_magic = magic && magic->type == kJsonNumber && magic->number >= 0 && magic->number <= 4294967295.0
                         ? (uint32_t)magic->number
                         : 0;
  am().probe_type = doc.integer(p, "type", 200);
}

// Reports the measured latency once per queue entry. It is called both when the server confirms
// queueing and when a probe answer arrives, so the report goes out whichever happens last; the
// checks make the earlier call do nothing.
void send_rtt_once() {
  AutomatchRecord& a = am();
  if (a.probe_rtt_ms < 0 || a.rtt_reported || a.state != kAutomatchQueued) return;
  char text[64];
  std::snprintf(text, sizeof text, "{\"op\":\"automatch_rtt\",\"rtt_ms\":%d}", a.probe_rtt_ms);
  lobby_queue_only(text);
  a.rtt_reported = 1;
}

// Clears probe_sent_ms along with the socket, because a nonzero value there means a probe is in
// flight and would block the next lobby_udp_ping.
void close_probe() {
  AutomatchRecord& a = am();
  if (a.probe_fd >= 0) close(a.probe_fd);
  a.probe_fd = -1;
  a.probe_sent_ms = 0;
}

// A datagram may only go to a unicast address the server named: never to a zero, broadcast or
// multicast address.
bool probe_target_ok(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const uint32_t v = ntohl(((const sockaddr_in*)sa)->sin_addr.s_addr);
    const uint32_t o = v >> 24;
    return o != 0 && o < 224 && v != 0xFFFFFFFFu && ((const sockaddr_in*)sa)->sin_port != 0;
  }
  if (sa->sa_family == AF_INET6) {
    const sockaddr_in6* s6 = (const sockaddr_in6*)sa;
    static const in6_addr any = IN6ADDR_ANY_INIT;
    // A first byte of 0xFF marks IPv6 multicast, and the all-zero address is the unspecified one.
    // Port 0 is refused as in the IPv4 case.
    return s6->sin6_addr.s6_addr[0] != 0xFF && std::memcmp(&s6->sin6_addr, &any, sizeof any) != 0 && s6->sin6_port != 0;
  }
  return false;
}

}  // namespace

// Forgets the current ticket and match but keeps what outlives them: the ruleset list, the probe
// target, the measured latency and the last failure text. A probe in flight also keeps running;
// automatch_to_idle stops that too.
void automatch_reset() {
  AutomatchRecord& a = am();
  a.state = kAutomatchIdle;
  a.ticket_id[0] = a.match_id[0] = 0;
  a.found = AutomatchFound{};
  a.deadline = 0;
  a.queued_secs = 0;
  a.pool = 0;
  a.rtt_reported = 0;
}

void automatch_to_idle() {
  automatch_reset();
  close_probe();
}

// Moves to the failed state with a text for the player; null or empty text gets a general one. The
// failed state does not block lobby_automatch_queue, so the player can try again straight away.
void automatch_fail(const char* text) {
  AutomatchRecord& a = am();
  a.state = kAutomatchFailed;
  knet_copy_text(a.failure, sizeof a.failure, text && *text ? text : "automatch failed");
  LOBBY_LOG("automatch failed: %s\n", a.failure);
}

// Sends one probe datagram and returns without waiting; automatch_probe_answer collects the reply
// later. It does nothing without a valid target, while a probe is in flight, or when probes are
// not allowed. Failures are silent and leave the latency unknown.
void lobby_udp_ping() {
  AutomatchRecord& a = am();
  if (!a.probe_host[0] || a.probe_port <= 0 || a.probe_port > 65535 || a.probe_sent_ms || !lobby_probes_allowed())
    return;
  char service[16];
  std::snprintf(service, sizeof service, "%d", a.probe_port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(a.probe_host, service, &hints, &res) != 0 || !res) return;
  if (!probe_target_ok(res->ai_addr)) {
    freeaddrinfo(res);
    return;
  }
  // Non-blocking, so that the recv loop in automatch_probe_answer ends at once when no datagram is
  // waiting.
  const int fd = socket(res->ai_family, res->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    freeaddrinfo(res);
    return;
  }
  const uint64_t now = lobby_now_ms();
  // The nonce ties a reply to this probe: only a datagram carrying the same value is timed.
  const uint32_t nonce = ((uint32_t)now * 0x9E3779B1u) ^ 0x5BD1E995u;
  uint8_t d[14];
  const uint32_t magic = a.probe_magic;
  const uint16_t type = (uint16_t)(a.probe_type ? a.probe_type : 200);
  // The datagram is 14 bytes, little-endian: magic in 0-3, type in 4-5, nonce in 6-9, zeros in
  // 10-13. With type 200, byte 4 is 200 and byte 5 is 0.
  for (int i = 0; i < 4; ++i) d[i] = (uint8_t)(magic >> (8 * i));
  d[4] = (uint8_t)type;
  d[5] = (uint8_t)(type >> 8);
  for (int i = 0; i < 4; ++i) d[6 + i] = (uint8_t)(nonce >> (8 * i));
  std::memset(d + 10, 0, 4);
  const ssize_t n = sendto(fd, d, sizeof d, 0, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (n != (ssize_t)sizeof d) {
    close(fd);
    return;
  }
  // Must run before the new values are stored, since it closes the old descriptor and zeroes
  // probe_sent_ms.
  close_probe();
  a.probe_fd = fd;
  a.probe_nonce = nonce;
  // Zero means no probe in flight, so a clock reading of 0 is stored as 1.
  a.probe_sent_ms = now ? now : 1;
}

// Meant to be called repeatedly while a probe is out. The measured time ends when this call reads
// the reply, so the gap between calls counts towards the latency.
void automatch_probe_answer() {
  AutomatchRecord& a = am();
  if (a.probe_fd < 0 || !a.probe_sent_ms) return;
  // The cap on datagrams per call keeps a flood of unrelated packets from holding the caller here.
  for (int i = 0; i < 64; ++i) {
    uint8_t buf[64];
    const ssize_t n = recv(a.probe_fd, buf, sizeof buf, 0);
    if (n < 0) break;
    // The nonce ends at byte 9, so a shorter datagram cannot contain it.
    if (n < 10) continue;
    const uint32_t nonce = (uint32_t)buf[6] | (uint32_t)buf[7] << 8 | (uint32_t)buf[8] << 16 | (uint32_t)buf[9] << 24;
    if (nonce != a.probe_nonce) continue;
    const uint64_t now = lobby_now_ms();
    const uint64_t el = now > a.probe_sent_ms ? now - a.probe_sent_ms : 0;
    a.probe_rtt_ms = el > 2000 ? 2000 : (int32_t)el;
    LOBBY_LOG("automatch probe %s:%d rtt=%d ms\n", a.probe_host, a.probe_port, a.probe_rtt_ms);
    // The latency is already stored at this point, which send_rtt_once needs. Closing first also
    // frees the slot for a later probe.
    close_probe();
    send_rtt_once();
    return;
  }
  // Reached when no matching reply was read. After two seconds the probe is dropped and
  // probe_rtt_ms is left as it was, so a still negative value lets a later step probe again.
  if (lobby_now_ms() - a.probe_sent_ms > 2000) {
    LOBBY_LOG("automatch probe timed out (%s:%d) -- queueing without a latency estimate\n", a.probe_host,
              a.probe_port);
    close_probe();
  }
}

// Asks for the queue types once. Later calls return 0 without sending while rulesets_requested is
// set; -1 means not connected, no game name, or a message that would not fit.
int automatch_request_rulesets() {
  LobbyClient& c = lobby_client();
  if (!lobby_connected() || !c.game_name[0]) return -1;
  if (am().rulesets_requested) return 0;
  char game[136], text[256];
  json_escape(c.game_name, game, sizeof game);
  if (std::snprintf(text, sizeof text, "{\"op\":\"automatch_rulesets\",\"game_name\":\"%s\"}", game) >= (int)sizeof text)
    return -1;
  lobby_queue_only(text);
  am().rulesets_requested = 1;
  return 0;
}

// Treats "automatch_off" as an empty ruleset list when it can only be the answer to the list
// request, that is, when one was made and nothing is queued. Returning false leaves the code to
// the caller.
bool automatch_rulesets_refused(const char* code) {
  AutomatchRecord& a = am();
  if (std::strcmp(code, "automatch_off") != 0 || !a.rulesets_requested || a.state != kAutomatchIdle) return false;
  a.rulesets_received = 1;
  a.ruleset_count = 0;
  return true;
}

int lobby_automatch_rulesets_ready() { return am().rulesets_received && am().ruleset_count > 0 ? 1 : 0; }
int automatch_ruleset_count() { return am().ruleset_count; }

int automatch_ruleset(int index, AutomatchRuleset* out) {
  if (!out || index < 0 || index >= am().ruleset_count) return 0;
  *out = am().rulesets[index];
  return 1;
}

// Builds and sends the queue request. The state does not change here on success; it becomes queued
// when the server answers "automatch_queued". A null or empty ruleset_id picks the first ruleset
// received.
int lobby_automatch_queue(const char* ruleset_id, int mods_enabled, const char* exemptions) {
  AutomatchRecord& a = am();
  LobbyClient& c = lobby_client();
  if (!lobby_connected()) return -1;
  const char* rid = ruleset_id && *ruleset_id ? ruleset_id : a.ruleset_count > 0 ? a.rulesets[0].id : nullptr;
  if (!rid) return -1;
  if (a.state == kAutomatchQueued || a.state == kAutomatchFound || a.state == kAutomatchAccepted) return -1;
  if (std::strlen(c.disc_fp) != 64) {
    automatch_fail("this build cannot fingerprint its disc, so it cannot queue");
    return -1;
  }
  char game[136], ver[136], e_rid[104];
  json_escape(c.game_name, game, sizeof game);
  json_escape(lobby_game_version(), ver, sizeof ver);
  json_escape(rid, e_rid, sizeof e_rid);
  std::string exempt = "[";
  bool first = true;
  const char* p = exemptions ? exemptions : "";
  // Splits the list at semicolons and newlines. "a;;b" becomes ["a","b"]: the empty piece has
  // length 0 and is skipped, as is a piece over 159 characters, which would overflow tok.
  while (*p) {
    size_t n = std::strcspn(p, ";\n");
    if (n >= 1 && n <= 159) {
      char tok[160], esc[320];
      std::memcpy(tok, p, n);
      tok[n] = 0;
      json_escape(tok, esc, sizeof esc);
      const std::string piece = std::string(first ? "" : ",") + "\"" + esc + "\"";
      // The extra 1 reserves room for the closing bracket, so the finished array never exceeds 767
      // characters.
      if (exempt.size() + piece.size() + 1 > 767) {
        automatch_fail("too many mod exemptions to declare");
        return -1;
      }
      exempt += piece;
      first = false;
    }
    p += n;
    if (*p) ++p;
  }
  exempt += "]";
  // A probe started here cannot be answered before the request is built, so rtt_ms is left out
  // this time and send_rtt_once supplies it later.
  if (a.probe_rtt_ms < 0) lobby_udp_ping();
  char rtt[32] = "";
  if (a.probe_rtt_ms >= 0) std::snprintf(rtt, sizeof rtt, ",\"rtt_ms\":%d", a.probe_rtt_ms);
  char text[2048];
  const int n = std::snprintf(text, sizeof text,
                              "{\"op\":\"automatch_queue\",\"titles\":[{\"game_name\":\"%s\",\"game_version\":\"%s\","
                              "\"disc_fp\":\"%s\",\"ruleset_id\":\"%s\",\"max_slots\":2}],\"mods_enabled\":%s,"
                              "\"mod_exempt\":%s%s}",
                              game, ver, c.disc_fp, e_rid, mods_enabled ? "true" : "false", exempt.c_str(), rtt);
  if (n < 0 || n >= (int)sizeof text) return -1;
  lobby_queue_text(text);
  return 0;
}

// Only sends the request; the local state stays as it is until "automatch_cancelled" arrives.
int automatch_cancel() {
  if (!lobby_connected()) return -1;
  return lobby_queue_text("{\"op\":\"automatch_cancel\"}");
}

// Answers the current offer, and is valid only while one is open. Accepting moves to the accepted
// state at once, so a second answer is refused.
int automatch_accept(int accept) {
  AutomatchRecord& a = am();
  if (!lobby_connected() || a.state != kAutomatchFound) return -1;
  char id[88], text[192];
  json_escape(a.match_id, id, sizeof id);
  std::snprintf(text, sizeof text, "{\"op\":\"automatch_accept\",\"match_id\":\"%s\",\"accept\":%s}", id,
                accept ? "true" : "false");
  // The message has to be built before a decline resets the record, because the reset erases
  // match_id.
  lobby_queue_text(text);
  if (accept) a.state = kAutomatchAccepted;
  else automatch_reset();
  return 0;
}

int automatch_state() { return am().state; }
int automatch_queued_secs() { return am().queued_secs; }
int automatch_pool() { return am().pool; }
const char* automatch_fail_text() { return am().failure; }
int automatch_was_found_in_lobby() { return am().found_in_lobby; }

int automatch_found_info(AutomatchFound* out) {
  AutomatchRecord& a = am();
  if (!out || a.state != kAutomatchFound) return 0;
  *out = a.found;
  const uint64_t now = lobby_now_ms();
  // Rounds up so the countdown shows 0 only once the deadline has passed: 14001 ms left gives 15,
  // 1 ms gives 1. The comparison keeps the unsigned subtraction from wrapping.
  out->secs_left = a.deadline > now ? (int32_t)((a.deadline - now + 999) / 1000) : 0;
  return 1;
}

// Turns a server error code into a failure text. A code that is neither in the table nor
// "cooldown" changes nothing.
void automatch_error(const char* code, int retry_secs) {
  static const struct {
    const char* code;
    const char* text;
  } kTexts[] = {
      {"need_account", "Sign in to use automatch"},
      {"automatch_off", "This server has no automatch queues"},
      {"already_queued", "This account is already in a queue"},
      {"already_in_lobby", "Leave the room first"},
      {"unknown_ruleset", "That queue type is gone -- refresh"},
      {"need_disc_fp", "The server needs a disc fingerprint this build did not send"},
      {"version_not_pooled", "This release is not the one this queue pools"},
      {"mods_not_pooled", "Turn off sim-affecting mods to queue"},
      {"mod_not_approved", "A mod exemption is not on this queue's approved list"},
      {"slots_not_pooled", "Automatch is two-player only"},
      {"queue_full", "The queue is full -- try again shortly"},
  };
  for (const auto& t : kTexts)
    if (!std::strcmp(code, t.code)) return automatch_fail(t.text);
  if (!std::strcmp(code, "cooldown")) {
    char text[64];
    if (retry_secs >= 1) std::snprintf(text, sizeof text, "%d Second Cooldown For Declining", retry_secs);
    else std::snprintf(text, sizeof text, "Cooldown For Declining");
    automatch_fail(text);
  }
}

// Applies one server message to the record. It returns 1 for an operation that belongs to
// automatch, even if the state made it a no-op, and 0 so the caller can try elsewhere.
int automatch_dispatch(const LobbyJson& doc, const LobbyJsonNode* m, const char* op) {
  AutomatchRecord& a = am();
  if (!std::strcmp(op, "automatch_rulesets_ok")) {
    a.rulesets_received = 1;
    a.ruleset_count = 0;
    read_probe(doc, m);
    // The new list replaces the old one and stops at eight stored entries. Entries without an id
    // are skipped and use up no slot.
    for (const LobbyJsonNode* o = doc.child(doc.array(m, "rulesets")); o && a.ruleset_count < 8; o = doc.next(o)) {
      if (o->type != kJsonObject) continue;
      AutomatchRuleset r{};
      doc.text(o, "id", r.id, sizeof r.id);
      doc.text(o, "label", r.label, sizeof r.label);
      doc.text(o, "caps_summary", r.caps_summary, sizeof r.caps_summary);
      doc.text(o, "game_version", r.game_version, sizeof r.game_version);
      r.max_slots = doc.integer(o, "max_slots", 2);
      if (!r.id[0]) continue;
      a.rulesets[a.ruleset_count++] = r;
    }
    LOBBY_LOG("automatch %d ruleset(s) for \"%s\"\n", a.ruleset_count, lobby_client().game_name);
    if (a.ruleset_count > 0 && a.probe_rtt_ms < 0) lobby_udp_ping();
    return 1;
  }
  if (!std::strcmp(op, "automatch_queued")) {
    a.state = kAutomatchQueued;
    a.failure[0] = 0;
    doc.text(m, "ticket_id", a.ticket_id, sizeof a.ticket_id);
    a.queued_secs = 0;
    read_pool(doc, m);
    read_probe(doc, m);
    // With no latency yet, a probe is started and its answer will trigger the report; otherwise
    // the known value is reported now.
    if (a.probe_rtt_ms < 0) lobby_udp_ping();
    else send_rtt_once();
    LOBBY_LOG("automatch queued (pool=%d)\n", a.pool);
    return 1;
  }
  if (!std::strcmp(op, "automatch_status")) {
    // A status that arrives after the queue has ended is ignored, so it cannot bring back old
    // numbers.
    if (a.state == kAutomatchQueued) {
      a.queued_secs = doc.integer(m, "queued_secs", a.queued_secs);
      read_pool(doc, m);
    }
    return 1;
  }
  if (!std::strcmp(op, "automatch_found")) {
    // Cleared first so that fields missing from this message do not show the previous opponent.
    a.found = AutomatchFound{};
    doc.text(m, "match_id", a.match_id, sizeof a.match_id);
    if (const LobbyJsonNode* o = doc.object(m, "opponent")) {
      doc.text(o, "handle", a.found.opponent_handle, sizeof a.found.opponent_handle);
      doc.text(o, "discord_username", a.found.opponent_discord, sizeof a.found.opponent_discord);
      doc.text(o, "country", a.found.opponent_country, sizeof a.found.opponent_country);
    }
    doc.text(m, "ruleset_id", a.found.ruleset_id, sizeof a.found.ruleset_id);
    doc.text(m, "ruleset_label", a.found.ruleset_label, sizeof a.found.ruleset_label);
    a.found.est_rtt_ms = doc.integer(m, "est_rtt_ms", -1);
    a.found.accept_secs = doc.integer(m, "accept_secs", 15);
    a.state = kAutomatchFound;
    // A negative value would become a huge number in the unsigned cast below and push the deadline
    // far away, so it counts as 0.
    const int secs = a.found.accept_secs > 0 ? a.found.accept_secs : 0;
    a.deadline = lobby_now_ms() + (uint64_t)secs * 1000;
    char handle[64];
    json_escape(a.found.opponent_handle, handle, sizeof handle);
    LOBBY_LOG("automatch found opponent=\"%s\" est_rtt=%d ms, %d s to answer\n", handle, a.found.est_rtt_ms, secs);
    return 1;
  }
  if (!std::strcmp(op, "automatch_accept_ok")) {
    // A missing "accept" field counts as yes. The state check keeps a late confirmation from
    // reviving a match that has already ended.
    if (!doc.boolean(m, "accept", 1)) automatch_reset();
    else if (a.state == kAutomatchFound || a.state == kAutomatchAccepted) a.state = kAutomatchAccepted;
    return 1;
  }
  if (!std::strcmp(op, "automatch_requeue")) {
    // A missing "queued" field counts as true, returning the player to the queue without a new
    // request.
    if (doc.boolean(m, "queued", 1)) {
      a.state = kAutomatchQueued;
      a.found = AutomatchFound{};
      a.deadline = 0;
      read_pool(doc, m);
      LOBBY_LOG("automatch re-queued (the offer lapsed)\n");
    } else {
      automatch_fail("The server is out of rooms -- try again shortly");
    }
    return 1;
  }
  if (!std::strcmp(op, "automatch_cancelled")) {
    char reason[32] = "";
    doc.text(m, "reason", reason, sizeof reason);
    const int cooldown = doc.integer(m, "cooldown_secs", 0);
    // The reset comes before the failure calls because it sets the state to idle and would hide a
    // failure set earlier.
    automatch_reset();
    const bool timeout = !std::strcmp(reason, "timeout"), declined = !std::strcmp(reason, "declined");
    // A timeout without cooldown reports a lapsed offer. A timeout or decline with, say, 30
    // seconds reports "30 Second Cooldown For Declining". Other cases simply end idle.
    if (timeout && cooldown < 1) {
      automatch_fail("The offer lapsed before you answered");
    } else if ((timeout || declined) && cooldown >= 1) {
      char text[64];
      std::snprintf(text, sizeof text, "%d Second Cooldown For Declining", cooldown);
      automatch_fail(text);
    }
    return 1;
  }
  if (!std::strcmp(op, "automatch_rtt_ok")) return 1;
  return 0;
}
