/*
 * Turns match facts into decisions and sentences for the player, with functions that keep no state
 * between calls and share only constant tables. Text goes into the caller's buffer, so a buffer
 * that is too small shortens the sentence and a null one is left alone. A BIOS choice refers to
 * seats by their index in the offer array, so netplay_bios_mismatch_text needs the same array that
 * netplay_bios_agree was given. Seat mapping and transport choice answer with small codes instead
 * of text.
 */
#include "netplay/netplay_messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Retail dumps the agreement can name (CRC-32 of the whole 512 KiB image).
struct KnownBios {
  uint32_t crc;
  const char* label;
};
// Labels must stay below 32 characters, because the mismatch text copies them into buffers of that
// size; the longest here has 25.
constexpr KnownBios kKnownBios[] = {
    {0x37157331u, "retail BIOS 2.2 (America)"},
    {0xFF3EEB8Cu, "retail BIOS 3.0 (Japan)"},
    {0x8D8CB7E4u, "retail BIOS 3.0 (America)"},
    {0xD786F0B9u, "retail BIOS 3.0 (Europe)"},
};

// Declared apart from its definition because GCC refuses a trailing attribute on a definition. The
// attribute makes the compiler check each call's arguments against its format.
void put(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void put(char* buf, size_t size, const char* fmt, ...) {
  if (!buf || size == 0) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, size, fmt, ap);
  va_end(ap);
}

// The terminating zero also gives -1, which lets parse_hex32 stop at the end of a short text
// without a length check.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool printable_ascii(const char* t) {
  for (; *t; ++t)
    if ((unsigned char)*t < 0x20 || (unsigned char)*t > 0x7E) return false;
  return true;
}

}  // namespace

// The first usable offer sets the reference CRC, and every later usable one must equal it. One
// unusable or differing seat rules the retail dump out; the open-source BIOS then steps in if
// every seat that sent an offer has it, else the result is kind 2. With usable CRCs A, B, A, seat
// 1 fails against seat 0 and the pair is 0 and 1. A null or empty list gives kind 0.
BiosChoice netplay_bios_agree(const BiosOffer* offers, int count) {
  BiosChoice c{0, 0, -1, -1};
  if (!offers || count < 1) return c;
  bool failed = false, all_open = true, someone_prefers = false, local_refuses = false;
  int fail_a = -1, fail_b = -1, ref = -1;
  uint32_t ref_crc = 0;
  for (int i = 0; i < count; ++i) {
    const BiosOffer& o = offers[i];
    bool seat_fails = false;
    if (!o.present || !o.can_scph1001 || o.retail_crc == 0) {
      seat_fails = true;
      // Only the first failure is kept, so later ones cannot replace the seats the mismatch text
      // will name. fail_b stays -1 because this seat fails by itself, not against another.
      if (!failed) failed = true, fail_a = i, fail_b = -1;
    } else if (ref < 0) {
      ref = i;
      ref_crc = o.retail_crc;
    } else if (o.retail_crc != ref_crc) {
      seat_fails = true;
      if (!failed) failed = true, fail_a = ref, fail_b = i;
    }
    // A seat that sent no offer (an older build) says nothing about the open-source BIOS.
    if (o.present) {
      if (!o.can_openbios) all_open = false;
      if (o.prefer_openbios) someone_prefers = true;
      if (!seat_fails && !o.prefer_openbios && o.is_local) local_refuses = true;
    }
  }
  if (failed) {
    if (!all_open) c = {2, 0, fail_a, fail_b};
    return c;
  }
  // Without a failure every seat is present with the same dump, so the retail image is the default
  // and the open-source BIOS needs a wish for it, support on every seat and no local refusal.
  if (!(someone_prefers && all_open && !local_refuses)) c = {1, ref_crc, -1, -1};
  return c;
}

const char* netplay_bios_name(int32_t kind) { return kind == 0 ? "openbios" : kind == 1 ? "scph1001" : ""; }

void bios_model_name(uint32_t crc, char* buf, size_t size) {
  for (const KnownBios& k : kKnownBios)
    if (k.crc == crc) return put(buf, size, "%s", k.label);
  put(buf, size, "BIOS %08x", crc);
}

void netplay_bios_mismatch_text(const BiosChoice& choice, const BiosOffer* offers, int count, char* buf,
                                size_t size) {
  if (!buf || size == 0) return;
  buf[0] = '\0';
  if (choice.kind != 2) return;
  // Covers null offers and the -1 of a seat that failed alone; both lead to the general sentence
  // below.
  const auto valid = [&](int seat) { return offers && seat >= 0 && seat < count; };
  if (valid(choice.seat_a) && valid(choice.seat_b)) {
    char a[32], b[32];
    bios_model_name(offers[choice.seat_a].retail_crc, a, sizeof a);
    bios_model_name(offers[choice.seat_b].retail_crc, b, sizeof b);
    put(buf, size,
        "Players use different BIOS images (%s and %s), and not everyone has the open-source BIOS. Use the same "
        "BIOS dump.",
        a, b);
  } else {
    put(buf, size,
        "A player has no usable BIOS dump for this game (or an older build), and not everyone has the open-source "
        "BIOS.");
  }
}

// Zero stands for "no CRC" in both directions: it is written as an empty text, which parse_hex32
// reads back as 0.
void format_crc32_hex(uint32_t crc, char* buf, size_t size) {
  if (crc == 0) return put(buf, size, "%s", "");
  put(buf, size, "%08x", crc);
}

// " 37157331" followed by a newline gives 0x37157331. "3715733" fails at the terminator and
// "371573311" at its ninth digit. A text of eight zeros cannot be told from a malformed one.
uint32_t parse_hex32(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  uint32_t v = 0;
  for (int i = 0; i < 8; ++i, ++p) {
    const int d = hex_value(*p);
    if (d < 0) return 0;
    v = v << 4 | (uint32_t)d;
  }
  for (; *p; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return 0;
  return v;
}

const char* netplay_end_reason(const char* reason_id) {
  static const struct {
    const char* id;
    const char* text;
  } kReasons[] = {
      {"netplay_boot_mismatch",
       "The match ended: the players' consoles started differently (different BIOS image or boot settings)."},
      {"netplay_peer_disconnect", "The match ended: the other player left or stopped responding."},
      {"netplay_relay_lost",
       "The match ended: the connection through the TURN relay was lost (the relay server stopped answering)."},
      {"netplay_load_failed", "The match ended: a player could not load the shared save state."},
      {"netplay_load_stall", "The match ended: loading the shared save state timed out."},
      {"netplay_link_stall", "The match ended: could not connect to the other player in time."},
      {"netplay_ice_failed",
       "The match ended: no network path to the other player (neither direct nor through the TURN relay)."},
      {"netplay_admit_stall", "The match ended: the players' games stopped running in step."},
      {"netplay_key_mismatch",
       "The match ended: the other player's datagrams do not carry this match's key (start every player from the "
       "same lobby launch)."},
  };
  if (!reason_id) return nullptr;
  for (const auto& r : kReasons)
    if (!std::strcmp(r.id, reason_id)) return r.text;
  return nullptr;
}

void netplay_end_message(const char* reason_id, const char* peer, char* buf, size_t size) {
  if (!buf || size == 0) return;
  buf[0] = 0;
  const char* text = netplay_end_reason(reason_id);
  if (!text) return;
  // reason_id cannot be null here, since netplay_end_reason returns no text for null.
  const bool unlinked = !std::strcmp(reason_id, "netplay_link_stall") || !std::strcmp(reason_id, "netplay_ice_failed");
  if (unlinked && peer && *peer) std::snprintf(buf, size, "%s Address tried: %s.", text, peer);
  else std::snprintf(buf, size, "%s", text);
}

// Only code -3 uses the stage, the addresses and the system error; other codes return before any
// of them is looked at.
void netplay_network_error_text(int code, const char* listen, const char* peer, int stage, int sys_errno,
                                const char* sys_text, char* buf, size_t size) {
  if (!buf || size == 0) return;
  const char* addr = listen ? listen : "";
  if (code == -4) return put(buf, size, "Netplay could not start the online connection.");
  if (code != -3) return put(buf, size, "Netplay could not start (code %d).", code);

  // Host and port of the listen address, split at its last colon.
  char host[64] = "", port[64] = "";
  // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:7000" gives "[::1]" and "7000". An
  // empty host, as in ":7000", is shown as 0.0.0.0. Without a colon, or with a host of 64
  // characters or more, both parts stay empty.
  if (const char* colon = std::strrchr(addr, ':')) {
    const size_t n = (size_t)(colon - addr);
    if (n < sizeof host) {
      std::memcpy(host, addr, n);
      host[n] = '\0';
      put(port, sizeof port, "%s", colon + 1);
      if (!host[0]) put(host, sizeof host, "0.0.0.0");
    }
  }
  // The system's own text is added only when it is short, printable ASCII. At 80 characters plus
  // the number and brackets it still fits the 128 bytes; otherwise the number stands alone.
  char sys[128];
  if (sys_text && *sys_text && std::strlen(sys_text) <= 80 && printable_ascii(sys_text))
    put(sys, sizeof sys, "(system error %d: %s)", sys_errno, sys_text);
  else
    put(sys, sizeof sys, "(system error %d)", sys_errno);

  switch (stage) {
    case 1:
      // These values are Linux errno numbers. Each known cause gets its own advice, and any other
      // error falls through to the general sentence with the system text.
      if (sys_errno == 13)  // EACCES
        return put(buf, size,
                   "Netplay could not open UDP port %.5s on %.15s (system error %d). The operating system does not "
                   "allow this port. Choose another port and start again.",
                   port, host, sys_errno);
      if (sys_errno == 98)  // EADDRINUSE
        return put(buf, size,
                   "Netplay could not open UDP port %.5s on %.15s (system error %d). Another program or the operating "
                   "system holds that port. Choose another port and start again.",
                   port, host, sys_errno);
      if (sys_errno == 99)  // EADDRNOTAVAIL
        return put(buf, size,
                   "Netplay could not listen on %.15s (system error %d). That address is not one of this computer's "
                   "addresses. Check the listen address and start again.",
                   host, sys_errno);
      return put(buf, size, "Netplay could not open UDP port %.5s on %.15s %s.", port, host, sys);
    case 3:
      return put(buf, size, "Netplay could not open a network socket %s.", sys);
    case 2:
      return put(buf, size, "Netplay could not start: \"%.60s\" is not an address and a port to listen on.", addr);
    case 4:
      return put(buf, size, "Netplay could not start: the other player's address \"%.60s\" could not be used.",
                 peer ? peer : "");
    default:
      return put(buf, size, "Netplay could not start its connection on %.60s.", addr);
  }
}

// Success means a one-to-one mapping: each entry gets its own slot and no slot from 1 up is left
// over, so entry_count equals slot_count - 1. With the offset and three slots, seats 0 and 1 map
// to slots 1 and 2, while seat 0 alone ends in error 4. On failure, out_slots may already hold the
// entries handled before the bad one.
int netplay_seat_map(const int32_t* seat_of_slot, int by_table, int slot_count, int seat_offset,
                     const int32_t* entry_seats, int entry_count, int32_t* out_slots, int* error) {
  const auto fail = [&](int e) {
    if (error) *error = e;
    return -1;
  };
  // The upper limit of 32 slots matches the size of taken, which is indexed by slot below.
  if (!entry_seats || !out_slots || entry_count < 1 || entry_count > 8 || slot_count < 2 || slot_count > 32 ||
      (by_table && !seat_of_slot))
    return fail(1);
  bool taken[32] = {};
  for (int i = 0; i < entry_count; ++i) {
    const int32_t seat = entry_seats[i];
    if (seat < 0) return fail(2);
    for (int j = 0; j < i; ++j)
      if (entry_seats[j] == seat) return fail(3);
    int slot = -1;
    if (by_table) {
      // The search starts at 1, so a seat listed only in table entry 0 counts as having no slot.
      for (int k = 1; k < slot_count && slot < 0; ++k)
        if (seat_of_slot[k] == seat) slot = k;
      if (slot < 0) return fail(2);
    } else {
      slot = seat + (seat_offset ? 1 : 0);
      if (slot < 1 || slot >= slot_count) return fail(2);
    }
    if (taken[slot]) return fail(3);
    taken[slot] = true;
    out_slots[i] = slot;
  }
  for (int k = 1; k < slot_count; ++k)
    if (!taken[k]) return fail(4);
  if (error) *error = 0;
  return 0;
}

const char* netplay_seat_error_name(int error) {
  switch (error) {
    case 0: return "ok";
    case 1: return "bad arguments";
    case 2: return "a connected seat holds no session slot";
    case 3: return "two connections for one seat";
    case 4: return "a session slot has no connection";
    default: return "unknown";
  }
}

// The order of the tests is the priority. A host relay over ICE never falls back to UDP: it is
// adopted or refused. A forced input relay or a lobby needs a peer address and refuses without
// one, even if ICE was asked for. Past those, transport 1 without ICE available quietly becomes
// plain UDP.
int32_t netplay_choose_transport(int32_t transport, int host_relay_ice, int host_relay, int force_input_relay,
                                 int in_lobby, int peer_given, int ice_available) {
  if (host_relay_ice) return ice_available && transport != 2 ? 2 : -1;
  if (host_relay || transport == 2) return 0;
  if (force_input_relay || in_lobby) return peer_given ? 0 : -1;
  return ice_available && transport == 1 ? 1 : 0;
}

// The first test makes a clock that went back give false even for a limit of 0, while equal times
// with that limit give true.
bool elapsed_at_least(int64_t start, int64_t now, int64_t limit) { return now >= start && now - start >= limit; }
