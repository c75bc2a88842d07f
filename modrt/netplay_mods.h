#pragma once
// What content a machine runs in a match, and the proof of it: a vanilla session, the title's
// netplay settings package when a title netplay profile is registered, the mod plan the online
// lobby's host offered, or the mods agreed in a LAN lobby. Every refusal leaves the player's
// selection as it was and names the first problem. Main thread only.
#include <string>
#include <vector>

struct TitleNetplayProfile;

// The host's mod offer as the lobby view shows it.
struct NetplayModOffer {
  struct Package {
    std::string id, version, name;
    std::string features;  // "feature=option~value+option~value,feature2,..."
  };
  bool present = false;
  std::string fingerprint;  // 64 hexadecimal digits, or empty
  std::vector<Package> packages;
};
// The offer of the online lobby's view (not present outside a lobby).
NetplayModOffer netplay_lobby_offer();

// The content fingerprint the machines agreed on (empty: a vanilla session); setting it advances
// the mod runtime's revision.
const std::string& netplay_agreed_fingerprint();
void set_netplay_agreed_fingerprint(const std::string& text);

// The settings fingerprint: SHA-256 (64 lower-case digits) of the tag line, the package id, its
// version, the feature id and one "key=value" line per option of the feature in key order.
std::string netplay_settings_fingerprint(const std::string& package, const std::string& version,
                                         const std::string& feature,
                                         const std::vector<std::pair<std::string, std::string>>& options);

// Applies the profile's settings package (with the offer's values, or the user's own without an
// offer) and computes the settings fingerprint into `fingerprint` (emptied first).
bool netplay_title_settings(const TitleNetplayProfile* profile, const NetplayModOffer* offer,
                            std::string* fingerprint, std::string* error);
// The host's check of its own offer.
bool netplay_settings_offer(const NetplayModOffer& offer, std::string* fingerprint, std::string* error);
// The content of a match with a registered profile; without one only a vanilla clear.
bool netplay_settings_accept(const std::string& content, std::string* error);
// The same with the offer given (the lobby's view in netplay_settings_accept).
bool netplay_settings_accept_offer(const std::string& content, const NetplayModOffer* offer, std::string* error);
// The LAN lobby's plan (the current selection) applied, with its verified fingerprint agreed.
bool netplay_lan_mod_fingerprint(const std::string& content, std::string* error);
// The online lobby host's offer applied; without an offer the LAN path, with an empty offer a
// vanilla clear.
bool netplay_mod_plan_check(const std::string& content, std::string* error);
bool netplay_mod_plan_check_offer(const std::string& content, const NetplayModOffer& offer, std::string* error);
// Keeps only the user's mods that change nothing but this player's own view (printing each kept
// name); when they cannot be prepared, the session is vanilla.
bool netplay_own_view_mods(const std::string& content, std::string* error);
