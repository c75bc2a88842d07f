/*
 * Builds lobby message texts and keeps hand-off state in memory, without any network. Launch
 * record fields pass through the JSON string reader into one stored hand-off, while the outgoing
 * messages are assembled piece by piece in the caller's buffer and blanked if they do not fit. The
 * local BIOS offer feeds both the ready message and the agreement, so it has to be set before
 * either is asked for. The disc fingerprint and the hand-off last until they are replaced or
 * reset.
 */
#include "netplay/lobby_stub.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "netplay/netplay_messages.h"
#include "netplay/netplay_stub.h"

namespace {

std::string s_disc_fp;
LobbyHandoff s_handoff;

// Appends with snprintf semantics; false once the text no longer fits.
struct Writer {
  char* buf;
  size_t size;
  size_t len = 0;
  bool ok = true;
  // A piece is appended whole or not at all, and the first failure blocks all later ones, so a
  // shorter piece cannot slip in after a gap. With size 8 and len 4, three characters fit (4 + 3 +
  // 1 = 8) and four do not.
  void put(const char* text) {
    const size_t n = std::strlen(text);
    if (!ok || len + n + 1 > size) {
      ok = false;
      return;
    }
    std::memcpy(buf + len, text, n + 1);
    len += n;
  }
};

const char* flag(int32_t v) { return v ? "true" : "false"; }

// A missing key and an empty value both give the empty string; longer values are cut to 511
// characters.
std::string record_value(const char* record, const char* key) {
  char buf[512];
  return lobby_json_get_string(record, key, buf, sizeof buf) ? std::string(buf) : std::string();
}

void set_error(char* error, size_t size, const char* text) {
  if (error && size) std::snprintf(error, size, "%s", text);
}

}  // namespace

void lobby_set_disc_fp(const char* text) {
  s_disc_fp.clear();
  if (!text || std::strlen(text) != 64) return;
  // The digits are gathered in a local string and stored only once all have passed, so a bad
  // character halfway leaves the fingerprint empty, not partial.
  std::string fp;
  for (const char* p = text; *p; ++p) {
    if (!std::isxdigit((unsigned char)*p)) return;
    fp.push_back((char)std::tolower((unsigned char)*p));
  }
  s_disc_fp = fp;
}

const std::string& lobby_disc_fp() { return s_disc_fp; }

int lobby_member_count() { return 0; }

bool lobby_member_row(int index, LobbyMemberRow* row) {
  (void)index;
  if (row) *row = LobbyMemberRow{};
  return false;
}

int lobby_agree_bios(char* name, size_t name_size, uint32_t* retail_crc, char* error, size_t error_size) {
  // An eight-letter name such as "openbios" needs nine bytes with its terminator.
  if (!name || name_size <= 8) return -1;
  name[0] = 0;
  if (error && error_size) error[0] = 0;
  // The offers of the room: its member rows carry none here, so only the local one counts.
  BiosOffer seats[1] = {local_bios_offer()};
  seats[0].is_local = 1;
  const BiosChoice c = netplay_bios_agree(seats, 1);
  // Kind 2 means no common BIOS: the name stays empty and retail_crc is left unwritten.
  if (c.kind == 2) {
    netplay_bios_mismatch_text(c, seats, 1, error, error_size);
    return 1;
  }
  std::snprintf(name, name_size, "%s", netplay_bios_name(c.kind));
  if (retail_crc) *retail_crc = c.crc;
  return 0;
}

int lobby_send_ready(bool ready, char* buffer, size_t size) {
  if (!buffer || !size) return -1;
  Writer w{buffer, size};
  w.put("{\"op\":\"set_ready\",\"ready\":");
  w.put(ready ? "true" : "false");
  const BiosOffer o = local_bios_offer();
  if (o.present) {
    char part[192];
    std::snprintf(part, sizeof part,
                  ",\"bios\":{\"v\":1,\"prefer\":\"%s\",\"can_openbios\":%s,\"can_scph1001\":%s,\"retail_crc\":%u}",
                  o.prefer_openbios ? "openbios" : "scph1001", flag(o.can_openbios), flag(o.can_scph1001),
                  o.retail_crc);
    w.put(part);
  }
  w.put("}");
  // A text that did not fit is blanked, so the caller never finds JSON without its closing brace.
  if (!w.ok) buffer[0] = 0;
  return w.ok ? 0 : -1;
}

int lobby_build_start(const LobbyRules* rules, char* buffer, size_t size) {
  if (!buffer || !size) return -1;
  Writer w{buffer, size};
  w.put("{\"op\":\"start\"");
  if (rules && rules->valid) {
    // The copy has one byte more than the field, so a name filling all 16 bytes still ends in a
    // terminator.
    char bios[sizeof rules->bios + 1];
    std::memcpy(bios, rules->bios, sizeof rules->bios);
    bios[sizeof rules->bios] = 0;
    // The BIOS name is one of ours ("openbios", "scph1001"); anything that would need quoting is
    // left out rather than sent.
    for (const char* p = bios; *p; ++p)
      if (!std::isalnum((unsigned char)*p) && *p != '-' && *p != '_') bios[0] = 0;
    char part[320];
    std::snprintf(part, sizeof part,
                  ",\"caps\":{\"min_slots\":%d,\"max_slots\":%d,\"spectators\":%s,\"mods\":%s,\"guest_memcard\":%s,"
                  "\"bios\":\"%s\",\"retail_crc\":%u}",
                  rules->min_slots, rules->max_slots, flag(rules->spectators), flag(rules->mods),
                  flag(rules->guest_memcard), bios, rules->retail_crc);
    w.put(part);
  }
  w.put("}");
  if (!w.ok) buffer[0] = 0;
  return w.ok ? 0 : -1;
}

int lobby_handoff_seat(const char* record, char* error, size_t error_size) {
  if (error && error_size) error[0] = 0;
  if (!record) record = "";
  LobbyHandoff h;
  h.player_id = record_value(record, "handoff_player_id");
  h.lobby_url = record_value(record, "handoff_lobby_url");
  h.server_ip = record_value(record, "handoff_server_ip");
  // These three fields are stored before the seat is checked, so a record without a seat still
  // replaces them, while room and seat keep their earlier values. A null record is read as empty
  // text and takes the same path.
  s_handoff.player_id = h.player_id;
  s_handoff.lobby_url = h.lobby_url;
  s_handoff.server_ip = h.server_ip;
  h.seat = record_value(record, "handoff_seat");
  h.room = record_value(record, "handoff_room");
  if (h.seat.empty()) {
    set_error(error, error_size, "the launch record has no seat");
    return -1;
  }
  s_handoff = h;
  return 0;
}

const LobbyHandoff& lobby_handoff_state() { return s_handoff; }

bool lobby_json_get_string(const char* json, const char* key, char* buffer, size_t size) {
  if (buffer && size) buffer[0] = 0;
  if (!json || !key || !buffer || !size) return false;
  const std::string quoted = std::string("\"") + key + "\"";
  const char* at = std::strstr(json, quoted.c_str());
  if (!at) return false;
  const char* p = std::strchr(at + quoted.size(), ':');
  if (!p) return false;
  ++p;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  if (*p != '"') return false;
  ++p;
  size_t n = 0;
  // One byte is held back for the terminator: with size 4 the value "abcdef" gives "abc", and the
  // result is still true. An escape pair takes up one character of the buffer.
  while (*p && *p != '"' && n + 1 < size) {
    char c = *p++;
    if (c == '\\' && *p) {
      c = *p++;
      if (c == 'n') c = '\n';
      else if (c == 'r') c = '\r';
      else if (c == 't') c = '\t';
    }
    buffer[n++] = c;
  }
  buffer[n] = 0;
  return true;
}

void lobby_stub_reset() {
  s_disc_fp.clear();
  s_handoff = LobbyHandoff{};
}
