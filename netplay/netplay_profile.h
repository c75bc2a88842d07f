#pragma once
// Title netplay profile: what a network match of one game allows (rollback, save states, display
// modes, plug-ins, settings package) and the match identity derived from it. At most one profile
// is registered per process; without one every query gives its neutral answer.
#include <cstdint>

struct TitleNetplayProfile {
  const char* simulation_plugin;  // required, not empty
  const char* name;               // required, 1..63 characters
  uint32_t allows_rollback;       // 0 forces delay-sync matches
  uint32_t allows_save_states;    // 0 forbids save states while the profile is active
  uint32_t boot_flag;             // a netplay start turns the BIOS boot shortcuts off
  uint32_t modes;                 // bit 0 4:3, bit 1 16:9, bit 2 21:9; 0 = no modes
  const char* renderer_plugin;    // null or not empty
  uint32_t (*digest_hook)();      // title state added to the core state digest, or null
  uint32_t presentation_flag;
  const char* settings_package;   // present exactly when settings_feature is
  const char* settings_feature;
  const char* renderer_option;    // present exactly when renderer_option_value is
  const char* renderer_option_value;
};

// Registers the profile (kept by pointer, never freed). Refuses a malformed one; a second
// registration answers 1 only for the same profile and changes nothing.
bool register_title_netplay_profile(const TitleNetplayProfile* profile);
const TitleNetplayProfile* netplay_profile_current();
const char* netplay_profile_name(const char* fallback);
int netplay_profile_allows_rollback();
// 1 unless the profile is active and forbids save states.
int netplay_profile_allows_saves();
void netplay_profile_set_active(int flag);
int netplay_profile_active();
// The session key of the peer datagrams: the session id mixed with a hash of the title name and
// the selected mode. Anyone who knows the name and the id can compute it: it labels a match so
// that datagrams of another game or session are dropped, and is no secret; nothing may rest its
// authentication on it.
uint32_t netplay_session_key(uint32_t session_id);
// Stores the settings fingerprint (64 hexadecimal digits, kept lower case; an empty text clears).
bool netplay_profile_set_fingerprint(const char* text);
const char* netplay_profile_fingerprint();
// The trusted profile digest: out (at least 65 bytes) receives 64 lower-case hexadecimal digits,
// or the (lowered) input itself without a profile. The input is empty or 64 hexadecimal digits.
bool netplay_profile_digest(const char* input, char* out);
bool netplay_profile_select_mode(int32_t mode);
int32_t netplay_profile_mode();
int netplay_profile_has_digest_hook();
uint32_t netplay_profile_digest_hook_value();
int netplay_profile_presentation_flag();
int netplay_profile_renderer_allowed(int renderer);
// Forgets the registered profile and its state (tests only: a process registers once).
void netplay_profile_reset_for_tests();
