// The lobby's match settings (match_caps) in both directions, the mods list format, the player's
// own offers sent with set_ready and join, and the standalone match-caps document.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lobby/lobby_internal.h"
#include "net/knet_host_ice.h"
#include "net/knet_socket.h"
#include "netplay/netplay_messages.h"

namespace {

// Any nonzero value becomes true. The result goes into the text without quotes, as a JSON boolean.
const char* flag(int v) { return v ? "true" : "false"; }

// An empty string passes, so a caller that needs a value tests the first character itself, as
// entry_writable does for the id.
bool all_chars(const char* s, int (*ok)(char)) {
  for (; *s; ++s)
    if (!ok(*s)) return false;
  return true;
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// lobby_format_mods puts id, ver and feats between quotes without escaping them, so an entry with
// a character outside the allowed sets must not be written. Only the id has to be non-empty.
bool entry_writable(const LobbyModEntry& e) {
  return e.id[0] && all_chars(e.id, lobby_id_char) && all_chars(e.ver, lobby_id_char) &&
         all_chars(e.feats, lobby_feats_char);
}

}  // namespace

// Leaves present at 0, so match_caps_text writes nothing for caps that hold just these defaults.
// Fields not named here end up zero or empty.
void lobby_caps_defaults(LobbyMatchCaps* caps) {
  if (!caps) return;
  std::memset(caps, 0, sizeof *caps);
  caps->aspect_num = 4;
  caps->aspect_den = 3;
  caps->bios_hle = 1;
  caps->input_delay = 6;
  caps->input_prediction = 10;
  caps->guest_memcard = 1;
}

void lobby_caps_reset_view() { lobby_caps_defaults(&lobby_client().view); }

// The buffer must hold at least 4096 bytes, as its size is not passed. The result is the text
// length. With nothing to write the text is "[]" and the result 2, so 0 means a null buffer or a
// list that does not fit.
int lobby_format_mods(char* buffer, const LobbyModEntry* entries, int count) {
  constexpr size_t kCap = 4096;
  if (!buffer) return 0;
  buffer[0] = 0;
  std::string out = "[";
  bool first = true;
  for (int i = 0; entries && i < count && i < kLobbyMaxMods; ++i) {
    const LobbyModEntry& e = entries[i];
    if (!entry_writable(e)) continue;
    char name[136];
    json_escape(e.name, name, sizeof name);
    // The archive digest rides along only when it is one (64 hexadecimal digits).
    char digest[96] = "";
    if (std::strlen(e.sha256) == 64 && lobby_text_all_hex(e.sha256))
      std::snprintf(digest, sizeof digest, ",\"sha256\":\"%s\"", e.sha256);
    char piece[1024];
    std::snprintf(piece, sizeof piece, "%s{\"id\":\"%s\",\"ver\":\"%s\",\"name\":\"%s\",\"feats\":\"%s\",\"builtin\":%s,\"size\":%u%s}",
                  first ? "" : ",", e.id, e.ver, name, e.feats, flag(e.builtin), e.size, digest);
    out += piece;
    // Cleared only after an entry was written, so skipped entries at the front leave no leading
    // comma.
    first = false;
  }
  out += "]";
  // The extra 1 is the terminator: 4095 characters fit, 4096 do not. The list is copied whole or
  // not at all, and the buffer then stays empty.
  if (out.size() + 1 > kCap) return 0;
  std::memcpy(buffer, out.c_str(), out.size() + 1);
  return (int)out.size();
}

namespace {
// `start`: the caps of a start, whose relay goes over ICE only when the start found the waiting
// room's links (caps->relay_via_ice); a room's caps name the way the host wants.
int match_caps_text(char* buffer, size_t size, const LobbyMatchCaps* caps, bool start) {
  if (!buffer || !caps || size <= 7) return 0;
  buffer[0] = 0;
  // Caps that were never filled in give 0 and an empty text, which callers take as nothing to add.
  if (!caps->present) return 0;
  const char* relay = "";
  // For a room the host's wish is not enough: the ICE relay must also be available at the moment
  // the text is made.
  const bool via_ice =
      start ? caps->relay_via_ice != 0 : lobby_client().host_ice_relay_wanted && lobby_host_ice_relay_available();
  // The piece carries its own trailing comma because it sits between two members of the format
  // below. When it is empty, the next key follows directly.
  if (caps->relay_host) relay = via_ice ? "\"relay\":\"host\",\"relay_via\":\"ice\"," : "\"relay\":\"host\",";
  char lang[16];
  size_t ln = 0;
  // Characters outside the allowed set are left out one by one, so "pt BR" becomes "ptBR". If none
  // survive, "en" is used below.
  for (const char* p = caps->language; *p && ln < 15 && p < caps->language + sizeof caps->language; ++p)
    if (lobby_language_char(*p)) lang[ln++] = *p;
  lang[ln] = 0;
  if (!ln) std::snprintf(lang, sizeof lang, "en");
  const bool scph = !std::strcmp(caps->session_bios, "scph1001");
  // Only the two known names are written, and another name becomes empty. The checksum goes along
  // only with scph1001, and only when it is not zero.
  const char* bios = scph || !std::strcmp(caps->session_bios, "openbios") ? caps->session_bios : "";
  char crc[16] = "";
  if (scph && caps->session_bios_crc) format_crc32_hex(caps->session_bios_crc, crc, sizeof crc);
  std::string tail;
  // The first character is tested as well because lobby_text_all_hex is true for an empty string.
  const bool fp_ok = caps->mod_plan_fp[0] && lobby_text_all_hex(caps->mod_plan_fp);
  if (fp_ok || caps->mod_count > 0) {
    char mods[4096];
    // A list that does not fit gives up the whole caps text, so settings are not sent with their
    // mods silently missing.
    if (lobby_format_mods(mods, caps->mods, caps->mod_count) <= 0) return 0;
    tail = std::string(",\"mod_plan_fp\":\"") + (fp_ok ? caps->mod_plan_fp : "") + "\",\"mods\":" + mods;
  }
  // The text begins with a comma because callers place it after an earlier member of an open JSON
  // object, and it does not close that object.
  const int n = std::snprintf(
      buffer, size,
      ",\"match_caps\":{\"v\":1,\"aspect_num\":%d,\"aspect_den\":%d,\"turbo_loads\":%s,\"bios_hle\":%s,\"fast_boot\":%s,"
      "\"auto_skip_fmv\":%s,\"input_delay\":%d,\"input_prediction\":%d,%s\"force_input_relay\":%s,\"force_turn\":%s,"
      "\"rollback\":%s,\"multitap_analog\":%s,\"guest_memcard\":%s,\"guest_memcard_active\":%s,\"language\":\"%s\","
      "\"session_bios\":\"%s\",\"session_bios_crc\":\"%s\"%s}",
      caps->aspect_num, caps->aspect_den, flag(caps->turbo_loads), flag(caps->bios_hle), flag(caps->fast_boot),
      flag(caps->auto_skip_fmv), caps->input_delay, caps->input_prediction, relay, flag(caps->force_input_relay),
      flag(caps->force_turn), flag(caps->rollback), flag(caps->multitap_analog), flag(caps->guest_memcard),
      flag(caps->guest_memcard_active), lang, bios, crc, tail.c_str());
  // snprintf returns the length it wanted to write, so a result equal to size already means a lost
  // character. Cut JSON is useless to a reader, hence the empty text.
  if (n < 0 || (size_t)n >= size) {
    buffer[0] = 0;
    return 0;
  }
  return n;
}
}  // namespace

int lobby_match_caps(char* buffer, size_t size, const LobbyMatchCaps* caps) {
  return match_caps_text(buffer, size, caps, false);
}

int lobby_start_caps(char* buffer, size_t size, const LobbyMatchCaps* caps) {
  return match_caps_text(buffer, size, caps, true);
}

// entries must have room for kLobbyMaxMods items, since the whole array is cleared even when the
// JSON lists fewer. Kept entries are packed from index 0, and the result counts them. Elements
// that are not objects or have no usable id leave no gap.
int lobby_parse_mods_node(const LobbyJson& doc, const LobbyJsonNode* array, LobbyModEntry* entries) {
  if (!entries) return 0;
  std::memset(entries, 0, sizeof(LobbyModEntry) * kLobbyMaxMods);
  if (!array || array->type != kJsonArray) return 0;
  int count = 0;
  for (const LobbyJsonNode* o = doc.child(array); o && count < kLobbyMaxMods; o = doc.next(o)) {
    if (o->type != kJsonObject) continue;
    LobbyModEntry e{};
    doc.text(o, "id", e.id, sizeof e.id);
    doc.text(o, "ver", e.ver, sizeof e.ver);
    doc.text(o, "name", e.name, sizeof e.name);
    doc.text(o, "feats", e.feats, sizeof e.feats);
    e.builtin = doc.boolean(o, "builtin", 0);
    const LobbyJsonNode* sz = doc.get(o, "size");
    // The range is checked before the cast because converting a double that does not fit into
    // uint32_t is undefined. A size of 5000000000 is stored as 0xFFFFFFFF, and zero or negative
    // sizes leave 0.
    if (sz && sz->type == kJsonNumber && sz->number > 0)
      e.size = sz->number >= 4294967295.0 ? 0xFFFFFFFFu : (uint32_t)sz->number;
    doc.text(o, "sha256", e.sha256, sizeof e.sha256);
    // A malformed digest is dropped while the entry itself stays.
    if (std::strlen(e.sha256) != 64 || !lobby_text_all_hex(e.sha256)) e.sha256[0] = 0;
    // A bad id rejects the entry, whereas a bad ver or feats below only blanks that field.
    if (!e.id[0] || !all_chars(e.id, lobby_id_char)) continue;
    if (!all_chars(e.ver, lobby_id_char)) e.ver[0] = 0;
    if (!all_chars(e.feats, lobby_feats_char)) e.feats[0] = 0;
    entries[count++] = e;
  }
  return count;
}

int lobby_parse_mods(const char* text, const char* key, LobbyModEntry* entries) {
  // Cleared before parsing, so a failed parse leaves no entries from an earlier call.
  if (entries) std::memset(entries, 0, sizeof(LobbyModEntry) * kLobbyMaxMods);
  LobbyJson doc;
  if (!text || !key || !doc.parse(text)) return 0;
  return lobby_parse_mods_node(doc, doc.array(doc.root(), key), entries);
}

// caps must not be null. Starting from the defaults gives a missing key a defined value. Values
// that are out of range or not recognised are then clamped or blanked, so the result can be
// written out again by match_caps_text.
void lobby_parse_caps_node(const LobbyJson& doc, const LobbyJsonNode* o, LobbyMatchCaps* caps) {
  lobby_caps_defaults(caps);
  caps->aspect_num = doc.integer(o, "aspect_num", caps->aspect_num);
  caps->aspect_den = doc.integer(o, "aspect_den", caps->aspect_den);
  caps->turbo_loads = doc.boolean(o, "turbo_loads", caps->turbo_loads);
  caps->bios_hle = doc.boolean(o, "bios_hle", caps->bios_hle);
  caps->fast_boot = doc.boolean(o, "fast_boot", caps->fast_boot);
  caps->auto_skip_fmv = doc.boolean(o, "auto_skip_fmv", caps->auto_skip_fmv);
  // A received 45 becomes 20 and -3 becomes 0.
  caps->input_delay = clamp(doc.integer(o, "input_delay", 6), 0, 20);
  // The lower bound here is 2, so a received 0 or 1 is raised to 2, and 40 is lowered to 16.
  caps->input_prediction = clamp(doc.integer(o, "input_prediction", 10), 2, 16);
  caps->force_input_relay = doc.boolean(o, "force_input_relay", 0);
  char relay[16] = "";
  doc.text(o, "relay", relay, sizeof relay);
  caps->relay_host = !std::strcmp(relay, "host");
  char via[16] = "";
  doc.text(o, "relay_via", via, sizeof via);
  caps->relay_via_ice = !std::strcmp(via, "ice");
  caps->force_turn = doc.boolean(o, "force_turn", 0);
  caps->rollback = doc.boolean(o, "rollback", 0);
  caps->multitap_analog = doc.boolean(o, "multitap_analog", 0);
  caps->guest_memcard = doc.boolean(o, "guest_memcard", 1);
  caps->guest_memcard_active = doc.boolean(o, "guest_memcard_active", 0);
  doc.text(o, "language", caps->language, sizeof caps->language);
  doc.text(o, "session_bios", caps->session_bios, sizeof caps->session_bios);
  doc.text(o, "mod_plan_fp", caps->mod_plan_fp, sizeof caps->mod_plan_fp);
  // Only the characters are checked here, not the length. lobby_match_caps_read_doc asks for all
  // 64 digits when there are mods.
  if (!lobby_text_all_hex(caps->mod_plan_fp)) caps->mod_plan_fp[0] = 0;
  caps->mod_count = lobby_parse_mods_node(doc, doc.array(o, "mods"), caps->mods);
  if (std::strcmp(caps->session_bios, "openbios") != 0 && std::strcmp(caps->session_bios, "scph1001") != 0)
    caps->session_bios[0] = 0;
  char crc[16] = "";
  doc.text(o, "session_bios_crc", crc, sizeof crc);
  caps->session_bios_crc = !std::strcmp(caps->session_bios, "scph1001") ? (uint32_t)std::strtoul(crc, nullptr, 16) : 0;
  // strtoul stops at the first character that is not a digit of the base, so "12zz" would give
  // 0x12. This check turns such a value into 0.
  if (!lobby_text_all_hex(crc)) caps->session_bios_crc = 0;
  caps->present = 1;
}

// Here text is the caps object itself, not a message with a match_caps member. Text that does not
// parse to an object leaves the defaults, with present at 0.
int lobby_parse_match_caps(const char* text, LobbyMatchCaps* caps) {
  if (!caps) return 0;
  LobbyJson doc;
  if (!text || !doc.parse(text) || doc.root()->type != kJsonObject) {
    lobby_caps_defaults(caps);
    return 0;
  }
  lobby_parse_caps_node(doc, doc.root(), caps);
  return 1;
}

// A message without match_caps leaves the current view as it was.
void lobby_read_caps_node(const LobbyJson& doc, const LobbyJsonNode* msg) {
  const LobbyJsonNode* o = doc.object(msg, "match_caps");
  if (o) lobby_parse_caps_node(doc, o, &lobby_client().view);
}

void lobby_read_match_caps(const char* message) {
  LobbyJson doc;
  if (message && doc.parse(message)) lobby_read_caps_node(doc, doc.root());
}

// Wraps the fragment into {"v":1,"match_caps":{...}}. The result is 1 or 0, not a length, and it
// is 0 for caps whose present is not set.
int lobby_match_caps_doc(char* buffer, size_t size, const LobbyMatchCaps* caps) {
  if (!buffer || size < 16) return 0;
  buffer[0] = 0;
  char frag[4096];
  const int n = lobby_match_caps(frag, sizeof frag, caps);
  if (n <= 0 || std::snprintf(buffer, size, "{\"v\":1%s}", frag) >= (int)size) {
    buffer[0] = 0;
    return 0;
  }
  return 1;
}

// Parses into a local copy, so the caller's caps change only when the whole document is accepted.
int lobby_match_caps_read_doc(const char* text, LobbyMatchCaps* caps) {
  LobbyJson doc;
  if (!text || !caps || !doc.parse(text)) return 0;
  const LobbyJsonNode* o = doc.object(doc.root(), "match_caps");
  if (!o) return 0;
  LobbyMatchCaps c;
  lobby_parse_caps_node(doc, o, &c);
  if (!c.present) return 0;
  // A document that lists mods must carry a full fingerprint of 64 digits. One without mods may
  // leave it out.
  if (c.mod_count > 0 && std::strlen(c.mod_plan_fp) != 64) return 0;
  *caps = c;
  return 1;
}

void lobby_set_view(const LobbyMatchCaps* caps) {
  if (caps) lobby_client().view = *caps;
  else lobby_caps_reset_view();
}

const LobbyMatchCaps& lobby_view() { return lobby_client().view; }

void lobby_set_bios_offer(const LobbyBiosOffer* offer) {
  LobbyBiosOffer& o = lobby_client().bios_offer;
  if (!offer) {
    o = LobbyBiosOffer{};
    return;
  }
  o = *offer;
  if (o.present) o.can_openbios = 1;  // the built-in BIOS is always there
}

const LobbyBiosOffer& lobby_bios_offer() { return lobby_client().bios_offer; }

void lobby_set_memcard_offer(const LobbyMemcardOffer* offer) {
  lobby_client().memcard_offer = offer ? *offer : LobbyMemcardOffer{};
}

const LobbyMemcardOffer& lobby_memcard_offer() { return lobby_client().memcard_offer; }

namespace {
// At -1 the count is not known and lobby_format_ready leaves mod_state out, while 0 is reported as
// nothing missing. These values live outside the client record, so wiping that record does not
// touch them.
int g_mods_missing = -1;
int g_files_missing = 0;
char g_files_refs[192] = "";

bool refs_char(char c) { return lobby_id_char(c) || c == ';'; }
}  // namespace

void lobby_set_mods_missing(int count) { g_mods_missing = count < 0 ? -1 : (count > 99 ? 99 : count); }
int lobby_mods_missing() { return g_mods_missing; }

void lobby_set_mod_files_missing(int count, const char* refs) {
  g_files_missing = count < 0 ? 0 : (count > 99 ? 99 : count);
  // refs is later written into JSON without escaping, so quotes and backslashes must be kept out.
  // A text that is too long or has a bad character is discarded whole, so that no reference is cut
  // in the middle. The lambda turns the bool result into the int that all_chars expects.
  const bool ok = refs && std::strlen(refs) < sizeof g_files_refs && all_chars(refs, [](char c) { return refs_char(c) ? 1 : 0; });
  std::snprintf(g_files_refs, sizeof g_files_refs, "%s", ok ? refs : "");
}
int lobby_mod_files_missing() { return g_files_missing; }
const char* lobby_mod_files_refs() { return g_files_refs; }

// Returns 0 on success and -1 on failure, not a length. Optional parts are collected in card
// first, so both forms of the message end the same way.
int lobby_format_ready(int ready, char* buffer, size_t size) {
  if (!buffer || !size) return -1;
  const LobbyClient& c = lobby_client();
  char card[400] = "";
  int used = 0;
  if (c.memcard_offer.present)
    used = std::snprintf(card, sizeof card, ",\"memcard_offer\":{\"v\":1,\"has_card\":%s,\"share\":%s}",
                         flag(c.memcard_offer.has_card), flag(c.memcard_offer.share));
  // mod_state is appended right after the memcard part. The tests on used keep that offset inside
  // card.
  if (g_mods_missing >= 0 && used >= 0 && (size_t)used < sizeof card) {
    const std::string files = g_files_missing > 0 ? ",\"files\":" + std::to_string(g_files_missing) + ",\"refs\":\"" +
                                                        g_files_refs + "\""
                                                  : std::string();
    std::snprintf(card + used, sizeof card - (size_t)used, ",\"mod_state\":{\"v\":1,\"missing\":%d%s}", g_mods_missing,
                  files.c_str());
  }
  int n;
  const LobbyBiosOffer& b = c.bios_offer;
  if (b.present) {
    char crc[16] = "";
    // Otherwise retail_crc is sent as an empty string, not as zeros.
    if (b.can_scph1001 && b.retail_crc) format_crc32_hex(b.retail_crc, crc, sizeof crc);
    n = std::snprintf(buffer, size,
                      "{\"op\":\"set_ready\",\"ready\":%s,\"bios_offer\":{\"v\":1,\"prefer\":\"%s\",\"can_openbios\":%s,"
                      "\"can_scph1001\":%s,\"retail_crc\":\"%s\"}%s}",
                      flag(ready), b.prefer_openbios ? "openbios" : "scph1001", flag(b.can_openbios),
                      flag(b.can_scph1001), crc, card);
  } else {
    n = std::snprintf(buffer, size, "{\"op\":\"set_ready\",\"ready\":%s%s}", flag(ready), card);
  }
  if (n < 0 || (size_t)n >= size) {
    buffer[0] = 0;
    return -1;
  }
  return 0;
}

// Caps that are absent or do not fit are left out and the start still goes ahead, but without a
// new key no start is written.
int lobby_format_start(const LobbyMatchCaps* caps, char* buffer, size_t size) {
  if (!buffer || !size) return -1;
  char frag[4096] = "";
  if (caps && caps->present && lobby_start_caps(frag, sizeof frag, caps) <= 0) frag[0] = 0;
  // Every start names a fresh key for its match (the server passes it to the seated players).
  uint8_t key[32];
  char hex[65];
  if (!lobby_new_match_key(key)) {
    buffer[0] = 0;
    return -1;
  }
  lobby_match_key_hex(key, hex);
  std::memset(key, 0, sizeof key);
  const int n = std::snprintf(buffer, size, "{\"op\":\"start\",\"match_key\":\"%s\"%s}", hex, frag);
  std::memset(hex, 0, sizeof hex);
  if (n < 0 || (size_t)n >= size) {
    // A cut text can already contain the key, so the whole buffer is cleared and not just its
    // first byte.
    std::memset(buffer, 0, size);
    return -1;
  }
  return 0;
}

namespace {
int (*g_fill_mods)(LobbyMatchCaps*, char*, size_t) = nullptr;
}  // namespace

void lobby_set_host_mods_hook(int (*fill)(LobbyMatchCaps* caps, char* why, size_t size)) { g_fill_mods = fill; }

// With no hook set there is nothing to fill in and the result is 1, so the caller can go on. Only
// a hook that returns 0 makes this fail.
int lobby_host_fill_mods(LobbyMatchCaps* caps, char* why, size_t size) {
  if (why && size) why[0] = 0;
  if (!g_fill_mods || !caps) return 1;
  char text[256] = "";
  // The reason is gathered locally, so it reaches stderr even when the caller passes no buffer for
  // it.
  if (g_fill_mods(caps, text, sizeof text)) return 1;
  std::fprintf(stderr, "corvael: cannot publish lobby mod plan: %s\n", text);
  if (why && size) std::snprintf(why, size, "%s", text);
  return 0;
}

void lobby_set_mod_offer(const LobbyModOffer* offer) {
  LobbyModOffer& o = lobby_client().mod_offer;
  if (!offer) {
    o = LobbyModOffer{};
    return;
  }
  o = *offer;
  // The count is forced into 0 to kLobbyMaxMods whatever the caller passed, so a reader can use it
  // as a loop bound.
  o.count = clamp(o.count, 0, kLobbyMaxMods);
}

const LobbyModOffer& lobby_mod_offer() { return lobby_client().mod_offer; }
int lobby_need_mods_count() { return lobby_client().need_mods_count; }

int lobby_need_mods_entry(int index, LobbyModEntry* out) {
  if (!out || index < 0 || index >= lobby_client().need_mods_count) return 0;
  *out = lobby_client().need_mods[index];
  return 1;
}

// Stores the wish only. match_caps_text combines it with lobby_host_ice_relay_available when it
// writes a room's caps.
void lobby_set_host_ice_relay(int flag_value) { lobby_client().host_ice_relay_wanted = flag_value ? 1 : 0; }
int lobby_host_ice_relay_wanted() { return lobby_client().host_ice_relay_wanted; }
int lobby_host_ice_relay_available() { return knet_host_ice_relay_available(); }

int lobby_bios_agree_text(char* name, size_t name_size, uint32_t* crc, char* reason, size_t reason_size) {
  // "openbios" and "scph1001" both have 8 characters, so 9 bytes are needed with the terminator.
  if (!name || name_size <= 8) return -1;
  return lobby_session_bios(name, name_size, crc, reason, reason_size);
}
