/*
 * Turns a launch record into one line of JSON and writes it next to the record.
 * answer_handoff_query reads the file, and build_handoff_answer picks the query and builds the
 * text. The BIOS is selected and its offer handed to the lobby client before either query is
 * handled, because settling needs that offer. An identity query describes a disc and adds ready
 * and start messages; a settle query seats the match from the record and produces its start.
 * Refusals travel inside the answer as an error, so the return value tells only whether an answer
 * was written.
 */
#include "setup/handoff.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "config/atomic_file.h"
#include "config/user_settings.h"
#include "host/bios_setup.h"
#include "host/data_paths.h"
#include "lobby/lobby_client.h"
#include "netplay/handoff_json.h"
#include "netplay/netplay_entry.h"
#include "setup/disc_setup.h"

namespace {

constexpr const char* kNotSettled = "the match cannot be settled";

// The leading comma needs an object that already has a member. Null or empty text becomes
// kNotSettled, so the error is never blank.
void append_error(std::string& out, const char* text) {
  out += ",\"error\":";
  json_append_quoted(out, text && text[0] ? text : kNotSettled);
}

void answer_identity(std::string& out, const std::string& disc, const UserSettings* settings) {
  // Zeroed first, so without a disc the answer has an empty fingerprint, an empty detail and
  // disc_ok false. disc_ok follows toc_ok alone; the verdict is not sent.
  DiscCheckReport report{};
  if (!disc.empty()) check_launcher_disc(disc.c_str(), &report);
  out += ",\"join_fields\":{\"disc_fp\":";
  json_append_quoted(out, report.toc_fingerprint);
  out += "},\"disc_ok\":";
  out += report.toc_ok ? "true" : "false";
  out += ",\"disc_detail\":";
  json_append_quoted(out, report.toc_detail);
  char text[1024];
  // The text goes in unquoted because it is itself JSON. If formatting fails the key is left out,
  // and the buffer is reused just below once its content has been appended.
  if (lobby_format_ready(1, text, sizeof text) == 0) out += std::string(",\"ready\":") + text;
  LobbyMatchCaps rules{};
  build_lobby_rules(&rules, settings);
  if (lobby_format_start(&rules, text, sizeof text) == 0) out += std::string(",\"start\":") + text;
}

void answer_settle(std::string& out, const std::string& record, const UserSettings* settings) {
  char error[256] = {};
  // Seating, BIOS agreement and the start message run in this order. A failure in either of the
  // first two adds an error and returns, so an answer never holds both an error and a start.
  if (lobby_handoff_seat(record.c_str(), error, sizeof error) != 0) {
    append_error(out, error);
    return;
  }
  LobbyMatchCaps rules{};
  build_lobby_rules(&rules, settings);
  // Player 2's card becomes the host's slot 2 when sharing is on and that player offers it;
  // settings.toml has no switch for lobby card sharing yet, so it is off.
  const bool sharing = false;
  bool guest_card = false;
  if (sharing) {
    const int n = lobby_member_count();
    for (int i = 0; i < n; ++i) {
      LobbyMember row{};
      if (!lobby_member_row(i, &row) || row.slot != 1) continue;
      guest_card = row.memcard_present && row.has_card && row.share;
      break;
    }
  }
  rules.guest_memcard = guest_card ? 1 : 0;
  std::printf("corvael: lobby guest memcard (P2 card as slot 2) = %s\n", guest_card ? "on" : "off");
  // Stdout is fully buffered when it is a pipe, so the line is pushed out now.
  std::fflush(stdout);
  // Fills the session BIOS and its CRC into the rules, so it has to come before the start message
  // is formatted from them.
  if (lobby_bios_agree_text(rules.session_bios, sizeof rules.session_bios, &rules.session_bios_crc, error,
                            sizeof error) != 0) {
    append_error(out, error);
    return;
  }
  char text[1024];
  if (lobby_format_start(&rules, text, sizeof text) == 0) out += std::string(",\"start\":") + text;
}

// The BIOS offer select_bios published becomes the lobby client's own offer.
void publish_bios_offer() {
  const BiosOffer o = local_bios_offer();
  const LobbyBiosOffer offer{o.present, o.can_openbios, o.can_scph1001, o.prefer_openbios, o.retail_crc};
  lobby_set_bios_offer(&offer);
}

}  // namespace

std::string build_handoff_answer(const std::string& record, bool too_large, const UserSettings* settings,
                                 const std::string& current_disc) {
  // The object stays open here. The helpers append members that begin with a comma, and each
  // return adds the closing brace.
  std::string out = "{\"v\":1,\"engine\":\"corvael\",\"handoff\":1";
  if (too_large) {
    append_error(out, "launch record is too large");
    return out + "}\n";
  }
  char query[32], disc[1024];
  lobby_json_get_string(record.c_str(), "handoff_query", query, sizeof query);
  lobby_json_get_string(record.c_str(), "handoff_disc", disc, sizeof disc);
  // select_bios must come first, since publish_bios_offer reads the offer it leaves. Null settings
  // or an empty path pass null.
  select_bios(settings && !settings->bios_path.empty() ? settings->bios_path.c_str() : nullptr);
  publish_bios_offer();
  // A disc named in the record takes precedence over the program's current one.
  if (!std::strcmp(query, "identity")) answer_identity(out, disc[0] ? std::string(disc) : current_disc, settings);
  else if (!std::strcmp(query, "settle")) answer_settle(out, record, settings);
  else append_error(out, "unknown query");
  return out + "}\n";
}

int answer_handoff_query(const char* record_path, const UserSettings* settings, const std::string& current_disc) {
  if (!record_path || !record_path[0]) return 1;
  std::string record;
  bool too_large = false;
  // A record that cannot be opened stays empty and is still answered.
  if (FILE* f = std::fopen(record_path, "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
      // Tested before appending, so the record never grows past the limit. A file of exactly
      // 1048576 bytes (16 full buffers) is accepted; one byte more trips this on the next read.
      if (record.size() + n > kLaunchRecordMax) {
        too_large = true;
        record.clear();
        break;
      }
      record.append(buf, n);
    }
    std::fclose(f);
  }
  // The record is text: it ends at its first NUL.
  record.resize(std::strlen(record.c_str()));
  const std::string answer = build_handoff_answer(record, too_large, settings, current_disc);
  const std::string target = std::string(record_path) + ".answer";
  remove_dead_temporaries_of(target);  // an answer a killed process never published
  // Owner-only: a settled start carries the match's key.
  AtomicWriteOptions owner_only;
  owner_only.mode = 0600;
  return atomic_write_file(target, answer.data(), answer.size(), owner_only, nullptr) ? 0 : 1;
}
