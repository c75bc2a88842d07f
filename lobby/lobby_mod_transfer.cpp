// The lobby client's side of fetching an offered mod package from the room's host: the request
// ("mod_fetch"), the host's answer ("mod_data": one chunk in Base64, or a refusal) and their
// readers. What is fetched, how it is checked and installed is the host program's business (the
// hooks); this file only moves bounded, checked records through the server.
#include <cstring>
#include <string>
#include <vector>

#include "lobby/lobby_internal.h"
#include "net/knet_socket.h"

namespace {

// Both hooks start null. Until lobby_set_mod_transfer_hooks() installs them, the dispatch takes
// the messages and drops them.
void (*g_on_fetch)(const LobbyModFetch*) = nullptr;
void (*g_on_data)(const LobbyModData*) = nullptr;

// cap counts the terminating zero, so a 40-byte field admits at most 39 characters. head() pastes
// these texts into the JSON unescaped, so each sender has to pass them through here first.
bool id_text_ok(const char* s, size_t cap) {
  if (!s || !s[0] || std::strlen(s) >= cap) return false;
  for (; *s; ++s)
    if (!lobby_id_char(*s)) return false;
  return true;
}

// A text longer than a queue entry goes out at once on the open connection (after whatever is
// queued, so the order holds); a closed connection sends nothing.
int send_now(const std::string& text) {
  LobbyClient& c = lobby_client();
  if (!lobby_connected() || !c.in_lobby) return -1;
  if (text.size() < kLobbyQueueText) return lobby_queue_text(text.c_str());
  if (!c.open || c.fd < 0) return -1;
  lobby_flush_queue();
  return ws_send_text(c.fd, text.c_str(), 1) == 0 ? 0 : -1;
}

// The object is left open: the caller appends its own fields and the closing brace. A null to
// leaves out the addressee, as a fetch does.
std::string head(const char* op, const char* to, const char* id, const char* ver) {
  std::string out = std::string("{\"op\":\"") + op + "\"";
  if (to) out += std::string(",\"to_player_id\":\"") + to + "\"";
  return out + ",\"id\":\"" + id + "\",\"ver\":\"" + ver + "\"";
}

// *ok is only ever cleared, so a caller sets it once, reads several fields and tests it at the
// end.
uint32_t read_u32(const LobbyJson& doc, const LobbyJsonNode* m, const char* key, bool* ok) {
  const LobbyJsonNode* n = doc.get(m, key);
  // The range test stands before the cast because converting a double outside the range of
  // uint64_t is undefined. The last comparison refuses fractions: 1.5 casts to 1, which differs.
  if (!n || n->type != kJsonNumber || n->number < 0 || n->number > 4294967295.0 || n->number != (double)(uint64_t)n->number) {
    *ok = false;
    return 0;
  }
  return (uint32_t)n->number;
}

int8_t b64_value(char ch) {
  if (ch >= 'A' && ch <= 'Z') return int8_t(ch - 'A');
  if (ch >= 'a' && ch <= 'z') return int8_t(ch - 'a' + 26);
  if (ch >= '0' && ch <= '9') return int8_t(ch - '0' + 52);
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

}  // namespace

void lobby_set_mod_transfer_hooks(void (*on_fetch)(const LobbyModFetch*), void (*on_data)(const LobbyModData*)) {
  g_on_fetch = on_fetch;
  g_on_data = on_data;
}

// Accepts whole groups of four only, without line breaks or spaces. Empty text succeeds with size
// 0. On failure *size stays 0, though out may already hold the bytes of earlier groups.
bool lobby_base64_decode(std::string_view text, uint8_t* out, size_t cap, size_t* size) {
  if (size) *size = 0;
  if (text.size() % 4 != 0) return false;
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding counts only in the last group; an equals sign anywhere else reaches b64_value() and
    // fails. "QQ==" gives pad 2 and the values 16, 16, 0, 0, so word is 0x410000 and the single
    // byte kept is 0x41.
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    int8_t v[4];
    for (int k = 0; k < 4; ++k) {
      v[k] = k >= 4 - pad ? 0 : b64_value(text[i + k]);
      if (v[k] < 0) return false;
    }
    const uint32_t word = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    const int bytes = 3 - pad;
    // Checked before the group is written, so out never receives more than cap bytes.
    if (n + size_t(bytes) > cap) return false;
    for (int k = 0; k < bytes; ++k) out[n++] = uint8_t(word >> (16 - 8 * k));
  }
  if (size) *size = n;
  return true;
}

int lobby_send_mod_fetch(const char* id, const char* ver, uint32_t offset) {
  if (!id_text_ok(id, sizeof LobbyModFetch{}.id) || !id_text_ok(ver, sizeof LobbyModFetch{}.ver)) return -1;
  return send_now(head("mod_fetch", nullptr, id, ver) + ",\"offset\":" + std::to_string(offset) + "}");
}

int lobby_send_mod_data(const char* to_player_id, const char* id, const char* ver, uint32_t offset, uint32_t total,
                        const uint8_t* data, size_t size) {
  if (!id_text_ok(to_player_id, sizeof LobbyModFetch{}.from_player_id) || !id_text_ok(id, sizeof LobbyModFetch{}.id) ||
      !id_text_ok(ver, sizeof LobbyModFetch{}.ver) || size > kLobbyModChunk || (size && !data))
    return -1;
  // Four characters for each group of three bytes begun, plus the terminating zero: 4 bytes need 4
  // * 2 + 1 = 9.
  std::vector<char> b64(4 * ((size + 2) / 3) + 1);
  lobby_base64(data, size, b64.data());
  return send_now(head("mod_data", to_player_id, id, ver) + ",\"offset\":" + std::to_string(offset) +
                  ",\"total\":" + std::to_string(total) + ",\"data\":\"" + b64.data() + "\"}");
}

// A refusal travels as "mod_data" with an "error" field in place of the data, and the receiver
// tells the two apart by that field. The text is free-form, so unlike the ids it is escaped.
int lobby_send_mod_refusal(const char* to_player_id, const char* id, const char* ver, const char* text) {
  if (!id_text_ok(to_player_id, sizeof LobbyModFetch{}.from_player_id) || !id_text_ok(id, sizeof LobbyModFetch{}.id) ||
      !id_text_ok(ver, sizeof LobbyModFetch{}.ver))
    return -1;
  char escaped[512];
  json_escape(text ? text : "", escaped, sizeof escaped);
  return send_now(head("mod_data", to_player_id, id, ver) + ",\"error\":\"" + escaped + "\"}");
}

// Returns 0 only for an op that is not a mod transfer. A message dropped for its sender, its ids
// or a missing hook still returns 1, because it has been dealt with.
int lobby_mod_transfer_dispatch(const LobbyJson& doc, const LobbyJsonNode* m, const char* op) {
  const bool fetch = !std::strcmp(op, "mod_fetch"), data = !std::strcmp(op, "mod_data");
  if (!fetch && !data) return 0;
  const LobbyClient& c = lobby_client();
  if (!c.in_lobby) return 1;
  // The memcpy calls below copy by the size of the record's fields, so these arrays must not
  // become smaller than those fields.
  char from[40] = "", id[96] = "", ver[32] = "";
  doc.text(m, "from_player_id", from, sizeof from);
  doc.text(m, "id", id, sizeof id);
  doc.text(m, "ver", ver, sizeof ver);
  if (!id_text_ok(from, sizeof from) || !id_text_ok(id, sizeof id) || !id_text_ok(ver, sizeof ver)) return 1;
  bool ok = true;
  if (fetch) {
    // Only the host serves, and never to itself.
    if (!c.is_host || !std::strcmp(from, c.id.player_id) || !g_on_fetch) return 1;
    LobbyModFetch f{};
    std::memcpy(f.from_player_id, from, sizeof f.from_player_id);
    std::memcpy(f.id, id, sizeof f.id);
    std::memcpy(f.ver, ver, sizeof f.ver);
    f.offset = read_u32(doc, m, "offset", &ok);
    // A request with a missing or malformed offset is dropped without an answer.
    if (ok) g_on_fetch(&f);
    return 1;
  }
  // An answer counts only from the room's host.
  if (c.is_host || !c.host_player_id[0] || std::strcmp(from, c.host_player_id) || !g_on_data) return 1;
  LobbyModData d{};
  std::memcpy(d.from_player_id, from, sizeof d.from_player_id);
  std::memcpy(d.id, id, sizeof d.id);
  std::memcpy(d.ver, ver, sizeof d.ver);
  // The hook gets a pointer into this one buffer, which the next data message overwrites; a
  // receiver that keeps the bytes must copy them during the call.
  static uint8_t bytes[kLobbyModChunk];
  if (doc.get(m, "error")) {
    doc.text(m, "error", d.error, sizeof d.error);
    if (!d.error[0]) std::snprintf(d.error, sizeof d.error, "the host refused the download");
  } else {
    d.offset = read_u32(doc, m, "offset", &ok);
    d.total = read_u32(doc, m, "total", &ok);
    const LobbyJsonNode* text = doc.get(m, "data");
    // Damage is reported through d.error and the hook still runs, so the download can end instead
    // of waiting. A chunk that decodes to more than kLobbyModChunk bytes counts as damaged too.
    // The hook must look at error before it uses data.
    if (!ok || !text || text->type != kJsonString || !lobby_base64_decode(doc.str(text), bytes, sizeof bytes, &d.size))
      std::snprintf(d.error, sizeof d.error, "the host sent a damaged part of the package");
    d.data = bytes;
  }
  g_on_data(&d);
  return 1;
}
