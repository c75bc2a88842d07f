/*
 * Builds the match settings in two steps: the defaults wipe the whole record, then the environment
 * overrides single fields and leaves the others as they were. The defaults therefore have to run
 * before anything else is stored. The title profile must be registered before the environment is
 * read, because its rollback ban is applied at the end of that read.
 */
#include "netplay/netplay_settings.h"

#include <cstdlib>
#include <cstring>

#include "config/env_table.h"
#include "netplay/netplay_profile.h"

namespace {

bool flag_on(const char* v) { return v && *v && *v != '0'; }

}  // namespace

void netplay_copy_text(char* dst, size_t size, const char* src) {
  if (!dst || size == 0) return;
  size_t n = src ? std::strlen(src) : 0;
  // Size 0 has already returned, so size - 1 cannot wrap. A 70-character text in a 64-byte field
  // keeps 63.
  if (n > size - 1) n = size - 1;
  if (n) std::memcpy(dst, src, n);
  dst[n] = '\0';
}

int netplay_force_turn_env(int setting) {
  const char* v = env_raw(EnvVar::PSX_NET_FORCE_TURN);
  if (!v || !*v) return setting ? 1 : 0;
  return *v == '0' ? 0 : 1;
}

void netplay_settings_defaults(NetplaySettings* s) {
  if (!s) return;
  std::memset(s, 0, sizeof *s);
  // Zero would be a real pad port, so the wiped entries are set to -1.
  for (int32_t& p : s->port_map) p = -1;
  s->seats = 2;
  s->prediction = 4;
  s->input_player = -1;
  s->delay = 2;
  s->session_id = 1;
  netplay_copy_text(s->bind, sizeof s->bind, "0.0.0.0:7777");
}

void netplay_read_settings(NetplaySettings* s) {
  if (!s) return;
  // The switch can only turn a match on; "0" does not clear a request already in the record.
  if (flag_on(env_raw(EnvVar::PSX_NETPLAY))) s->enabled = 1;

  struct { EnvVar var; int32_t* field; } ints[] = {
      {EnvVar::PSX_NET_SLOT, &s->slot},           {EnvVar::PSX_NET_SLOTS, &s->seats},
      {EnvVar::PSX_NET_INPUT_PLAYER, &s->input_player}, {EnvVar::PSX_NET_DELAY, &s->delay},
      {EnvVar::PSX_NET_PREDICTION, &s->prediction}};
  for (auto& i : ints)
    if (const char* v = env_str(i.var)) *i.field = (int32_t)std::strtol(v, nullptr, 10);
  if (const char* v = env_str(EnvVar::PSX_NET_SESSION_ID))
    s->session_id = (uint32_t)std::strtoul(v, nullptr, 10);

  if (const char* v = env_str(EnvVar::PSX_NET_BIND)) netplay_copy_text(s->bind, sizeof s->bind, v);
  if (const char* v = env_str(EnvVar::PSX_NET_PEER)) netplay_copy_text(s->peer, sizeof s->peer, v);

  // Other spellings, such as "Ice", keep the earlier transport.
  if (const char* v = env_raw(EnvVar::PSX_NET_TRANSPORT)) {
    if (!std::strcmp(v, "ice") || !std::strcmp(v, "ICE")) s->transport = 1;
    else if (!std::strcmp(v, "lan") || !std::strcmp(v, "LAN")) s->transport = 2;
  }
  s->force_turn = netplay_force_turn_env(s->force_turn);
  if (const char* v = env_raw(EnvVar::PSX_NET_MODE)) {
    if (!std::strcmp(v, "rollback") || !std::strcmp(v, "rb")) s->rollback = 1;
    else if (!std::strcmp(v, "delay") || !std::strcmp(v, "delay-sync")) s->rollback = 0;
  }
  if (const char* v = env_str(EnvVar::PSX_NET_GUEST_MEMCARD)) s->guest_memcard = *v != '0';
  if (const char* v = env_str(EnvVar::PSX_NET_HOST_SPECTATES)) s->host_spectates = *v != '0';

  // A title whose netplay profile forbids rollback plays delay-sync whatever the environment says.
  if (!netplay_profile_allows_rollback()) s->rollback = 0;
}
