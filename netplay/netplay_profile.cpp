/*
 * Keeps the registered title profile, its selected mode, active flag and settings fingerprint in
 * one static record and answers the queries from it. Registration comes first: without a profile a
 * mode or a non-empty fingerprint is refused and the active flag stays off. The session key
 * depends on the mode, and the digest on both mode and fingerprint, so these have to be settled
 * before either value is compared with a peer's.
 */
#include "netplay/netplay_profile.h"

#include <cstring>

#include "core/hash.h"
#include "netplay/netplay_digest_tags.h"

namespace {

struct ProfileRegistry {
  const TitleNetplayProfile* profile = nullptr;
  int32_t mode = 0;
  bool active = false;
  char fingerprint[65] = {};
};
ProfileRegistry g_reg;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 64 hexadecimal digits and nothing else.
bool is_hex64(const char* t) {
  // The terminator is not a digit either, so a short text ends the loop at its own end and t[64]
  // is read only after 64 digits.
  for (int i = 0; i < 64; ++i)
    if (!is_hex(t[i])) return false;
  return t[64] == '\0';
}

void lower64(const char* in, char* out) {
  for (int i = 0; i < 64; ++i) {
    const char c = in[i];
    out[i] = (c >= 'A' && c <= 'F') ? (char)(c - 'A' + 'a') : c;
  }
  out[64] = '\0';
}

bool empty(const char* t) { return !t || !*t; }

bool well_formed(const TitleNetplayProfile* p) {
  if (!p || empty(p->simulation_plugin) || empty(p->name) || std::strlen(p->name) >= 64) return false;
  if (p->modes > 7) return false;
  if (p->renderer_plugin && !*p->renderer_plugin) return false;
  const bool pkg = p->settings_package != nullptr, feat = p->settings_feature != nullptr;
  if (pkg != feat) return false;
  if (pkg && (!*p->settings_package || !*p->settings_feature)) return false;
  const bool opt = p->renderer_option != nullptr, val = p->renderer_option_value != nullptr;
  if (opt != val) return false;
  // The digest hashes the renderer option only inside the settings package branch, which fits this
  // demand for a package.
  if (opt && (!*p->renderer_option || !*p->renderer_option_value || !p->renderer_plugin || !p->settings_package))
    return false;
  return true;
}

// The zero keeps neighbouring fields apart: without it "ab" then "c" would hash like "a" then
// "bc". Null hashes like an empty text.
void put_text(Sha256Context* c, const char* t) {
  const char* s = t ? t : "";
  sha256_update(c, s, std::strlen(s) + 1);  // every text with its terminating zero
}

}  // namespace

bool register_title_netplay_profile(const TitleNetplayProfile* profile) {
  if (!well_formed(profile)) return false;
  if (g_reg.profile) return g_reg.profile == profile;
  g_reg.profile = profile;
  const uint32_t m = profile->modes;
  // Starts in the lowest mode offered: modes 6 gives 1, modes 4 gives 2, and both 5 and 0 give 0.
  g_reg.mode = (m == 0 || (m & 1)) ? 0 : (m & 2) ? 1 : 2;
  return true;
}

const TitleNetplayProfile* netplay_profile_current() { return g_reg.profile; }

const char* netplay_profile_name(const char* fallback) { return g_reg.profile ? g_reg.profile->name : fallback; }

int netplay_profile_allows_rollback() { return g_reg.profile ? g_reg.profile->allows_rollback != 0 : 1; }

int netplay_profile_allows_saves() {
  if (!g_reg.profile || !g_reg.active) return 1;
  return g_reg.profile->allows_save_states != 0;
}

void netplay_profile_set_active(int flag) {
  if (g_reg.profile) g_reg.active = flag != 0;
}

int netplay_profile_active() { return g_reg.profile && g_reg.active; }

uint32_t netplay_session_key(uint32_t session_id) {
  const uint32_t s = session_id ? session_id : 1;  // session id 0 counts as 1
  if (!g_reg.profile) return s;
  uint32_t h = 0x811C9DC5u;
  for (const char* c = g_reg.profile->name; *c; ++c) h = (h ^ (uint8_t)*c) * 16777619u;
  // The mode counts only for a title that has modes. The final xor keeps two session ids of one
  // title and mode apart, since h is the same for both.
  if (g_reg.profile->modes) h = (h ^ (uint32_t)g_reg.mode) * 16777619u;
  return s ^ h;
}

bool netplay_profile_set_fingerprint(const char* text) {
  if (!text) return false;
  if (!*text) {
    g_reg.fingerprint[0] = '\0';
    return true;
  }
  // A refused text leaves the stored fingerprint as it was.
  if (!is_hex64(text) || !g_reg.profile || !g_reg.profile->settings_package) return false;
  lower64(text, g_reg.fingerprint);
  return true;
}

const char* netplay_profile_fingerprint() { return g_reg.fingerprint; }

bool netplay_profile_digest(const char* input, char* out) {
  const char* x = input ? input : "";
  if (!out || (*x && !is_hex64(x))) return false;
  // Lowering into a local copy makes both letter cases give the same digest and lets out be the
  // same buffer as input.
  char lowered[65] = {};
  if (*x) lower64(x, lowered);
  const TitleNetplayProfile* p = g_reg.profile;
  if (!p) {
    std::memcpy(out, lowered, std::strlen(lowered) + 1);
    return true;
  }
  Sha256Context c;
  sha256_init(&c);
  put_text(&c, kNetplayProfileDigestTag);
  put_text(&c, lowered);
  put_text(&c, p->simulation_plugin);
  put_text(&c, p->name);
  const uint8_t low = (uint8_t)(p->modes & 0xFF);
  // Peers compare the result, so the order and number of hashed fields must match on both sides.
  // Flags are reduced to 0 or 1, so a flag of 2 hashes like 1.
  const uint8_t six[6] = {low, (uint8_t)(low ? g_reg.mode : 0), (uint8_t)(p->allows_rollback != 0),
                          (uint8_t)(p->allows_save_states != 0), (uint8_t)(p->boot_flag != 0),
                          (uint8_t)(p->presentation_flag != 0)};
  sha256_update(&c, six, sizeof six);
  // Mode 0 hashes an empty text here, so the renderer plug-in affects the digest in that mode only
  // through a settings package.
  put_text(&c, g_reg.mode != 0 ? p->renderer_plugin : "");
  if (p->settings_package) {
    put_text(&c, p->settings_package);
    put_text(&c, p->settings_feature);
    put_text(&c, g_reg.fingerprint);
    put_text(&c, p->renderer_plugin);
    put_text(&c, p->renderer_option);
    put_text(&c, p->renderer_option_value);
  }
  uint8_t d[32];
  sha256_final(&c, d);
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  out[64] = '\0';
  return true;
}

bool netplay_profile_select_mode(int32_t mode) {
  // The range test comes before the shift. Mode 1 needs bit value 2; a profile with modes 0
  // refuses every mode, 0 included.
  if (!g_reg.profile || mode < 0 || mode > 2 || !(g_reg.profile->modes & (1u << mode))) return false;
  g_reg.mode = mode;
  return true;
}

int32_t netplay_profile_mode() { return g_reg.mode; }

int netplay_profile_has_digest_hook() { return netplay_profile_active() && g_reg.profile->digest_hook != nullptr; }

uint32_t netplay_profile_digest_hook_value() {
  return netplay_profile_has_digest_hook() ? g_reg.profile->digest_hook() : 0;
}

int netplay_profile_presentation_flag() { return g_reg.profile && g_reg.profile->presentation_flag != 0; }

int netplay_profile_renderer_allowed(int renderer) {
  if (!g_reg.profile) return 1;
  // A set presentation flag leaves renderer 1 as the only choice.
  return g_reg.profile->presentation_flag == 0 || renderer == 1;
}

void netplay_profile_reset_for_tests() { g_reg = ProfileRegistry{}; }
