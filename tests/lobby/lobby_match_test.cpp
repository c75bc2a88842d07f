// Match caps and offers, the launch decision and the ICE hand-over, the launch hand-off, and
// automatch (with its probe echoed on loopback).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "config/user_settings.h"
#include "lobby/lan_lobby.h"
#include "lobby/lobby_json.h"
#include "tests/lobby/lobby_fixture.h"

namespace {

using Caps = lobby_test::LobbyFixture;
using Launch = lobby_test::LobbyFixture;
using Automatch = lobby_test::LobbyFixture;

// The body holds just the members and the braces are added here, so an empty body reads as "{}". A
// failed parse is reported with its body, but the function still returns the struct, because a
// gtest ASSERT cannot be used in a function that returns a value.
LobbyMatchCaps parse_caps(const std::string& body) {
  LobbyMatchCaps c{};
  EXPECT_EQ(lobby_parse_match_caps(("{" + body + "}").c_str(), &c), 1) << body;
  return c;
}

// Out-of-range numbers are pulled to the nearest limit: a delay of -3 becomes 0 and 25 becomes 20,
// a prediction of 1 becomes 2 and 40 becomes 16. A number sent as text is not converted: "9"
// leaves the delay at 6, the same as when the key is absent.
TEST_F(Caps, ReadClampsAndCleans) {
  struct {
    const char* body;
    int delay, prediction;
  } cases[] = {{"\"input_delay\":-3,\"input_prediction\":1", 0, 2},
               {"\"input_delay\":25,\"input_prediction\":40", 20, 16},
               {"\"input_delay\":\"9\"", 6, 10},
               {"", 6, 10}};
  for (const auto& c : cases) {
    const LobbyMatchCaps m = parse_caps(c.body);
    EXPECT_EQ(m.input_delay, c.delay) << c.body;
    EXPECT_EQ(m.input_prediction, c.prediction) << c.body;
    // Both hold for the empty body too: a successful read marks the caps present, and the guest
    // card rule is on unless the text says otherwise.
    EXPECT_EQ(m.present, 1);
    EXPECT_EQ(m.guest_memcard, 1);
  }
  // The BIOS name is matched by case. An unknown name is dropped together with its checksum, so a
  // checksum never stands without the image it belongs to.
  LobbyMatchCaps m = parse_caps("\"session_bios\":\"SCPH1001\",\"session_bios_crc\":\"37157331\"");
  EXPECT_STREQ(m.session_bios, "");
  EXPECT_EQ(m.session_bios_crc, 0u);
  // The checksum text is read as hexadecimal, so "37157331" becomes 0x37157331. A malformed
  // fingerprint is emptied without failing the rest of the read.
  m = parse_caps("\"session_bios\":\"scph1001\",\"session_bios_crc\":\"37157331\",\"mod_plan_fp\":\"xyz\"");
  EXPECT_EQ(m.session_bios_crc, 0x37157331u);
  EXPECT_STREQ(m.mod_plan_fp, "");
  // An id with a space drops the whole mod, so "ok.mod" moves up to index 0 and the count is 1. A
  // bad version empties that field alone, and the mod stays with its features and size.
  m = parse_caps("\"mods\":[{\"id\":\"a b\"},{\"id\":\"ok.mod\",\"ver\":\"1 2\",\"feats\":\"x=1\",\"size\":77}]");
  ASSERT_EQ(m.mod_count, 1);
  EXPECT_STREQ(m.mods[0].id, "ok.mod");
  EXPECT_STREQ(m.mods[0].ver, "");
  EXPECT_STREQ(m.mods[0].feats, "x=1");
  EXPECT_EQ(m.mods[0].size, 77u);
}

// The fragment starts with a comma because it is spliced into an object that already has members.
// The exact text pins the key order and shows that the relay and mod keys are left out while no
// relay or mod is set.
TEST_F(Caps, FragmentLanguageAndFingerprint) {
  LobbyMatchCaps c{};
  lobby_caps_defaults(&c);
  c.present = 1;
  char buf[4096];
  ASSERT_GT(lobby_match_caps(buf, sizeof buf, &c), 0);
  EXPECT_STREQ(buf,
               ",\"match_caps\":{\"v\":1,\"aspect_num\":4,\"aspect_den\":3,\"turbo_loads\":false,\"bios_hle\":true,"
               "\"fast_boot\":false,\"auto_skip_fmv\":false,\"input_delay\":6,\"input_prediction\":10,"
               "\"force_input_relay\":false,\"force_turn\":false,\"rollback\":false,\"multitap_analog\":false,"
               "\"guest_memcard\":true,\"guest_memcard_active\":false,\"language\":\"en\",\"session_bios\":\"\","
               "\"session_bios_crc\":\"\"}");
  // The language goes into JSON text, so unsuitable characters are removed one by one: "pt BR"
  // becomes "ptBR". When nothing is left, as with a quote and a brace, "en" is written, so the
  // value cannot end the string early.
  struct {
    const char* in;
    const char* out;
  } langs[] = {{"pt-BR", "\"language\":\"pt-BR\""}, {"pt BR", "\"language\":\"ptBR\""}, {"\"}", "\"language\":\"en\""}};
  for (const auto& l : langs) {
    std::snprintf(c.language, sizeof c.language, "%s", l.in);
    lobby_match_caps(buf, sizeof buf, &c);
    EXPECT_NE(std::string(buf).find(l.out), std::string::npos) << l.in;
  }
  c.relay_host = 1;
  // "12g4" is not hexadecimal. Once a mod is listed the fingerprint key is still written, but with
  // an empty value.
  std::snprintf(c.mod_plan_fp, sizeof c.mod_plan_fp, "12g4");
  c.mod_count = 1;
  std::snprintf(c.mods[0].id, sizeof c.mods[0].id, "m.one");
  // Whether the room's caps say "relay_via" depends on this process-wide setting. The same struct
  // gives different text on either side of the switch.
  lobby_set_host_ice_relay(0);
  lobby_match_caps(buf, sizeof buf, &c);
  std::string s = buf;
  EXPECT_NE(s.find("\"input_prediction\":10,\"relay\":\"host\",\"force_input_relay\""), std::string::npos) << s;
  EXPECT_NE(s.find(",\"mod_plan_fp\":\"\",\"mods\":[{\"id\":\"m.one\""), std::string::npos) << s;
  lobby_set_host_ice_relay(1);
  lobby_match_caps(buf, sizeof buf, &c);
  s = buf;
  EXPECT_NE(s.find("\"relay\":\"host\",\"relay_via\":\"ice\",\"force_input_relay\""), std::string::npos) << s;
  // A start relays over ICE only when it found the waiting room's links.
  c.relay_via_ice = 0;
  // The process-wide setting is still 1 here, so the missing "relay_via" shows that start caps
  // follow the struct's relay_via_ice field instead.
  lobby_start_caps(buf, sizeof buf, &c);
  s = buf;
  EXPECT_NE(s.find("\"relay\":\"host\",\"force_input_relay\""), std::string::npos) << s;
  c.relay_via_ice = 1;
  lobby_start_caps(buf, sizeof buf, &c);
  s = buf;
  EXPECT_NE(s.find("\"relay\":\"host\",\"relay_via\":\"ice\",\"force_input_relay\""), std::string::npos) << s;
  // A buffer that cannot hold the whole fragment gives 0 rather than a cut-off piece of JSON.
  EXPECT_EQ(lobby_match_caps(buf, 7, &c), 0);
}

// Writing and reading are not equally strict: a document with mods and a 63-character fingerprint
// can be written, but reading it back is refused. At 64 characters the same caps make the round
// trip.
TEST_F(Caps, DocumentNeedsAFullFingerprintWithMods) {
  LobbyMatchCaps c{};
  lobby_caps_defaults(&c);
  c.present = 1;
  c.input_delay = 3;
  c.mod_count = 2;
  std::snprintf(c.mods[0].id, sizeof c.mods[0].id, "a");
  std::snprintf(c.mods[1].id, sizeof c.mods[1].id, "b");
  std::snprintf(c.mod_plan_fp, sizeof c.mod_plan_fp, "%s", std::string(63, 'a').c_str());
  char doc[8192];
  ASSERT_EQ(lobby_match_caps_doc(doc, sizeof doc, &c), 1);
  LobbyMatchCaps back{};
  EXPECT_EQ(lobby_match_caps_read_doc(doc, &back), 0);
  std::snprintf(c.mod_plan_fp, sizeof c.mod_plan_fp, "%s", std::string(64, 'a').c_str());
  ASSERT_EQ(lobby_match_caps_doc(doc, sizeof doc, &c), 1);
  ASSERT_EQ(lobby_match_caps_read_doc(doc, &back), 1);
  EXPECT_EQ(back.input_delay, 3);
  EXPECT_EQ(back.mod_count, 2);
  // The document writer also returns 0 when the buffer is too small, here 15 bytes.
  EXPECT_EQ(lobby_match_caps_doc(doc, 15, &c), 0);
}

// The steps build on each other: offers and mod counts stay set between calls and are added to the
// ready message once known. The BIOS offer set near the top is also the host's side of the
// agreement when the starts are sent further down.
TEST_F(Caps, ReadyAndStartTexts) {
  char buf[512];
  // Nothing has been offered yet, so the message has no offer keys at all, rather than empty ones.
  ASSERT_EQ(lobby_format_ready(1, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "{\"op\":\"set_ready\",\"ready\":true}");
  const LobbyBiosOffer bios{1, 0, 1, 0, 0x37157331};
  lobby_set_bios_offer(&bios);
  const LobbyMemcardOffer card{1, 1, 0};
  lobby_set_memcard_offer(&card);
  ASSERT_EQ(lobby_format_ready(0, buf, sizeof buf), 0);
  EXPECT_STREQ(buf,
               "{\"op\":\"set_ready\",\"ready\":false,\"bios_offer\":{\"v\":1,\"prefer\":\"scph1001\",\"can_openbios\":true,"
               "\"can_scph1001\":true,\"retail_crc\":\"37157331\"},\"memcard_offer\":{\"v\":1,\"has_card\":true,"
               "\"share\":false}}");
  // Too small a buffer is an error of -1, unlike the caps writers, which return 0 for it.
  EXPECT_EQ(lobby_format_ready(0, buf, 40), -1);
  // This machine's count of unusable lobby mods rides along once known; a member's row reads it
  // back with its reported path.
  lobby_set_mods_missing(2);
  ASSERT_EQ(lobby_format_ready(1, buf, sizeof buf), 0);
  // With no missing files known, the state closes right after "missing": the "files" and "refs"
  // keys appear only when there is something to name.
  EXPECT_NE(std::string(buf).find("\"share\":false},\"mod_state\":{\"v\":1,\"missing\":2}}"), std::string::npos) << buf;
  // The files its usable mods still need ride along with their features; refs of other
  // characters are not sent.
  lobby_set_mods_missing(0);
  lobby_set_mod_files_missing(2, "share-mod/colours;x/y");
  ASSERT_EQ(lobby_format_ready(1, buf, sizeof buf), 0);
  EXPECT_NE(std::string(buf).find("\"mod_state\":{\"v\":1,\"missing\":0,\"files\":2,\"refs\":\"share-mod/colours;x/y\"}}"),
            std::string::npos)
      << buf;
  // One unsuitable character empties the whole list of refs; the quote is not just cut out.
  lobby_set_mod_files_missing(1, "a\"b");
  EXPECT_STREQ(lobby_mod_files_refs(), "");
  lobby_set_mod_files_missing(0, "");
  // -1 means the count is not known, which removes "mod_state" from the message. That differs from
  // 0, which is sent and says that nothing is missing.
  lobby_set_mods_missing(-1);
  ASSERT_EQ(lobby_format_ready(1, buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf).find("mod_state"), std::string::npos) << buf;
  enter(true, ",\"slots\":[{\"slot\":0,\"player_id\":\"me\"},{\"slot\":1,\"player_id\":\"g\",\"mod_state\":"
              "{\"v\":1,\"missing\":3},\"path\":\"relay\"},{\"slot\":2,\"player_id\":\"h\",\"mod_state\":{\"v\":1}}]");
  LobbyMember row{};
  ASSERT_TRUE(lobby_member_row(1, &row));
  EXPECT_EQ(row.mod_known, 1);
  EXPECT_EQ(row.mods_missing, 3);
  EXPECT_STREQ(row.path, "relay");
  // A state without "files" reads as no missing files, so members that send only the mod count
  // still give a usable row.
  EXPECT_EQ(row.files_missing, 0);
  enter(true, ",\"slots\":[{\"slot\":0,\"player_id\":\"me\"},{\"slot\":1,\"player_id\":\"g\",\"mod_state\":"
              "{\"v\":1,\"missing\":0,\"files\":1,\"refs\":\"m/a\"}},{\"slot\":2,\"player_id\":\"h\",\"mod_state\":"
              "{\"v\":1,\"missing\":0,\"files\":1,\"refs\":\"m/a <b>\"}}]");
  ASSERT_TRUE(lobby_member_row(1, &row));
  EXPECT_EQ(row.files_missing, 1);
  EXPECT_STREQ(row.missing_files, "m/a");
  ASSERT_TRUE(lobby_member_row(2, &row));
  // The count survives although its refs were dropped, so the row can still say that a file is
  // missing without naming it.
  EXPECT_EQ(row.files_missing, 1);
  EXPECT_STREQ(row.missing_files, "") << "refs of other characters are dropped";
  // In the previous room the member in slot 2 had a known state. Entering again with a state that
  // has no count must not leave the old one showing.
  enter(true, ",\"slots\":[{\"slot\":0,\"player_id\":\"me\"},{\"slot\":1,\"player_id\":\"g\",\"mod_state\":"
              "{\"v\":1,\"missing\":3},\"path\":\"relay\"},{\"slot\":2,\"player_id\":\"h\",\"mod_state\":{\"v\":1}}]");
  ASSERT_TRUE(lobby_member_row(2, &row));
  EXPECT_EQ(row.mod_known, 0) << "a state without a count says nothing";
  // The host starts: the agreement picks the common retail dump of host and guest.
  enter(true, ",\"slots\":[{\"slot\":0,\"player_id\":\"me\"},{\"slot\":1,\"player_id\":\"g\",\"bios_offer\":"
              "{\"can_openbios\":false,\"can_scph1001\":true,\"retail_crc\":\"37157331\"}}]");
  LobbyMatchCaps c{};
  lobby_caps_defaults(&c);
  c.present = 1;
  // The guest cannot use the open BIOS, so the retail image is the one choice left, and it is
  // agreed on because both sides report checksum 37157331.
  ASSERT_EQ(lobby_send_start(&c), 0);
  const std::string start = last_sent();
  EXPECT_NE(start.find("\"session_bios\":\"scph1001\",\"session_bios_crc\":\"37157331\""), std::string::npos) << start;
  // The sender's own view of the room takes the agreed BIOS as well, so both ends of the launch
  // work from the same choice.
  EXPECT_STREQ(lobby_view().session_bios, "scph1001");
  // A room the host relays over its ICE links, none of them up yet: the start waits for them
  // (a match without them would go over the host's own socket, which routers may not let through).
  LobbyMatchCaps relayed = c;
  relayed.relay_host = 1;
  EXPECT_EQ(lobby_send_start(&relayed), -1);
  EXPECT_STREQ(lobby_launch_record().status, "relay_links_not_up");
  // The earlier start was already taken out by last_sent, so an empty list shows that the refused
  // call wrote nothing to the server.
  EXPECT_TRUE(sent().empty());
  // Once the guest's link has failed, the host's own socket carries the match, and the room keeps
  // its own way for the next one; a room that asks for the relay alone still waits.
  enter(true, ",\"slots\":[{\"slot\":0,\"player_id\":\"me\"},{\"slot\":1,\"player_id\":\"g\",\"path\":\"fail\","
              "\"bios_offer\":{\"can_openbios\":false,\"can_scph1001\":true,\"retail_crc\":\"37157331\"}}]");
  ASSERT_EQ(lobby_send_start(&relayed), 0);
  EXPECT_EQ(last_sent().find("\"relay_via\":\"ice\""), std::string::npos);
  EXPECT_EQ(lobby_view().relay_via_ice, 1) << "the start's way is not the room's";
  // force_turn rules out the fallback to the host's own socket. The failed link that let the start
  // through a moment ago now leaves it refused.
  relayed.force_turn = 1;
  EXPECT_EQ(lobby_send_start(&relayed), -1);
  EXPECT_STREQ(lobby_launch_record().status, "relay_links_not_up");
  EXPECT_TRUE(sent().empty());
  // A guest with another dump and no open BIOS: refused, the reason becomes the status.
  enter(true, ",\"slots\":[{\"slot\":0,\"player_id\":\"me\"},{\"slot\":1,\"player_id\":\"g\",\"bios_offer\":"
              "{\"can_openbios\":false,\"can_scph1001\":true,\"retail_crc\":\"ff3eeb8c\"}}]");
  // This uses the caps without a relay, so the links play no part and the refusal can only come
  // from the two differing checksums.
  EXPECT_EQ(lobby_send_start(&c), -1);
  EXPECT_NE(std::string(lobby_launch_record().status).find("different BIOS images"), std::string::npos);
  EXPECT_TRUE(sent().empty());
}

// Back in the room after a match: no row shows the last match's path before the new links report
// theirs, and a match its host carried over its own socket (its start's caps, the room's now, had
// no relay over the links) gives the room its way back.
TEST_F(Launch, BackInTheRoomNoRowKeepsTheLastMatchsPathAndTheRoomItsRelay) {
  for (const int launch_via_ice : {0, 1}) {
    SCOPED_TRACE(launch_via_ice);
    enter(true, ",\"slots\":[{\"slot\":0,\"player_id\":\"me\",\"path\":\"relay\"},{\"slot\":1,"
                "\"player_id\":\"g\",\"path\":\"relay\"}]");
    // The reference writes straight into the client's live view, standing in for the caps that a
    // start leaves there. It has to be filled before lobby_return_to_room, which reads it to
    // decide whether the room's relay must be restored.
    LobbyMatchCaps& view = lobby_client().view;
    lobby_caps_defaults(&view);
    view.present = view.relay_host = 1;
    view.relay_via_ice = launch_via_ice;
    lobby_return_to_room();
    for (int i = 0; i < 2; ++i) {
      LobbyMember row{};
      ASSERT_TRUE(lobby_member_row(i, &row));
      EXPECT_STREQ(row.path, "") << i;
    }
    // Keeps the last caps message sent on the way back. An empty string afterwards means that none
    // was sent.
    std::string caps;
    for (const std::string& t : sent())
      if (t.find("\"op\":\"set_match_caps\"") != std::string::npos) caps = t;
    if (launch_via_ice) {
      EXPECT_EQ(caps, "") << "the room still has its way";
    } else {
      EXPECT_NE(caps.find("\"relay\":\"host\",\"relay_via\":\"ice\""), std::string::npos) << caps;
    }
    // Both rounds end with the same value: from 0 it was restored and announced to the server,
    // from 1 it was left alone.
    EXPECT_EQ(lobby_view().relay_via_ice, 1);
  }
}

// PLAY in an online room: the start carries the rules the launcher set (the room's input delay,
// the host's picture shape, FMV and multitap choices, the guest card rule) and lends the second
// player's card only when that member offers and shares one.
TEST_F(Launch, AnOnlineStartKeepsTheRulesTheLauncherSet) {
  // The settings differ from the caps' own defaults where it matters: 16 by 9 instead of 4 by 3,
  // and FMV skipping on. A start that ignored them would fail the checks below.
  UserSettings settings;
  settings.aspect_set = true;
  settings.aspect_num = 16;
  settings.aspect_den = 9;
  settings.auto_skip_fmv = true;
  settings.multitap_analog = false;
  // lobby_rules() hands out a reference to shared state, so a copy is kept and put back at the
  // end. Without it the delay and the card rule would leak into later tests.
  const LobbyRules kept = lobby_rules();
  lan_lobby_set_delay(nullptr, 2);
  lobby_rules().guest_memcard = 1;
  // The host's own socket carries these matches: no start waits for the room's links.
  const int ice_relay = lobby_host_ice_relay_wanted();
  lobby_set_host_ice_relay(0);
  struct {
    const char* card;
    bool active;
  } cases[] = {
      {"{\"has_card\":true,\"share\":true}", true},
      {"{\"has_card\":true,\"share\":false}", false},
      {"{\"has_card\":false,\"share\":true}", false},
  };
  for (const auto& c : cases) {
    // The slot 1 member's card offer is the one thing that changes between rounds. Both flags must
    // be true: a card that is not shared, or sharing without a card, leaves the second slot empty.
    enter(true, ",\"slots\":[{\"slot\":0,\"player_id\":\"me\"},{\"slot\":1,\"player_id\":\"g\",\"memcard_offer\":" +
                    std::string(c.card) + "}]");
    testing::internal::CaptureStdout();
    ASSERT_EQ(lan_lobby_start(nullptr, &settings), 0) << c.card;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(std::string("corvael: lobby guest memcard (P2 card as slot 2) = ") + (c.active ? "on" : "off")),
              std::string::npos)
        << out;
    std::string start;
    // Other messages may be sent along with the start, so the list is searched for it rather than
    // read at a fixed position.
    for (const std::string& text : sent())
      if (text.find("\"op\":\"start\"") != std::string::npos) start = text;
    LobbyJson doc;
    const LobbyJsonNode* node = doc.parse(start.c_str()) ? doc.object(doc.root(), "match_caps") : nullptr;
    ASSERT_NE(node, nullptr) << start;
    // The source text of the node includes its own braces, and parse_caps adds a pair. The first
    // and last characters are cut off: {"v":1} has 7 characters, and substr(1, 5) leaves "v":1.
    const LobbyMatchCaps got = parse_caps(std::string(doc.source(node)).substr(1, doc.source(node).size() - 2));
    EXPECT_EQ(got.input_delay, 2);
    // Both numbers are checked in one value: 16 * 100 + 9 = 1609. The default 4 by 3 would give
    // 403.
    EXPECT_EQ(got.aspect_num * 100 + got.aspect_den, 1609);
    EXPECT_EQ(got.auto_skip_fmv, 1);
    EXPECT_EQ(got.turbo_loads, 0);
    EXPECT_EQ(got.multitap_analog, 0);
    EXPECT_EQ(got.guest_memcard, 1);
    // guest_memcard is the room's rule and stays 1 in each round, while guest_memcard_active says
    // whether this match really lends the card.
    EXPECT_EQ(got.guest_memcard_active, c.active ? 1 : 0) << c.card;
  }
  lobby_set_host_ice_relay(ice_relay);
  lobby_rules() = kept;
}

// A server that names its relay by a loopback address means itself, but on a player's machine that
// address is the player's own. The host part is therefore replaced with the address the lobby
// connection reaches, and port 9000 is kept.
TEST_F(Launch, RelayEndpointRewrite) {
  std::snprintf(lobby_client().id.server_peer, 64, "192.168.1.10");
  enter(false);
  testing::internal::CaptureStderr();
  lobby_dispatch("{\"op\":\"launch\",\"match_key\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\",\"relay_endpoint\":\"127.0.0.1:9000\",\"player_count\":2}");
  const std::string log = testing::internal::GetCapturedStderr();
  const LobbyLaunchRecord& l = lobby_launch_record();
  // With a relay, host and guest endpoints are the same address: both sides send to the relay and
  // neither dials the other.
  EXPECT_STREQ(l.host_endpoint, "192.168.1.10:9000");
  EXPECT_STREQ(l.guest_endpoint, "192.168.1.10:9000");
  EXPECT_STREQ(l.peer_endpoint, "192.168.1.10:9000");
  // Port 0 lets the system choose a free port, which is enough because this side sends to the
  // relay first.
  EXPECT_STREQ(l.bind_endpoint, "0.0.0.0:0");
  EXPECT_TRUE(lobby_view().force_input_relay);
  EXPECT_TRUE(lobby_launch_pending());
  EXPECT_NE(log.find("psx_lobby: relay_endpoint 127.0.0.1:9000 → 192.168.1.10:9000 (WS peer/host)\n"), std::string::npos);
  enter(false);
  // An address that is not loopback is used as the server gave it, even though a server peer is
  // known.
  lobby_dispatch("{\"op\":\"launch\",\"match_key\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\",\"relay_endpoint\":\"10.0.0.2:9000\"}");
  EXPECT_STREQ(lobby_launch_record().host_endpoint, "10.0.0.2:9000");
}

// A guest needs the host's endpoint, and a host with one guest needs that guest's. A host of three
// has no single peer, so it is accepted with an empty peer endpoint. ICE needs no endpoint, but
// "ice_p2p" is refused with "sfu_required".
TEST_F(Launch, Decisions) {
  // bind: the match's own socket, the wildcard address on this side's own bind port: the dialog's
  // bind may name one interface the other side never dials.
  struct {
    bool host;
    const char* local_bind;
    const char* launch;
    int accepted;
    const char* status;
    const char* peer;
    const char* bind;
  } cases[] = {
      {false, "0.0.0.0:7778", "\"transport\":\"ice\"", 1, "", "", nullptr},
      {false, "0.0.0.0:7778", "\"host_endpoint\":\"203.0.113.5:7000\",\"player_count\":2", 1, "", "203.0.113.5:7000",
       "0.0.0.0:7778"},
      {false, "192.0.2.9:7778", "\"host_endpoint\":\"203.0.113.5:7000\",\"player_count\":2", 1, "",
       "203.0.113.5:7000", "0.0.0.0:7778"},
      {false, "0.0.0.0:7778", "\"player_count\":2", 0, "missing_endpoint", "", nullptr},
      {false, "0.0.0.0:7778", "\"transport\":\"ice_p2p\",\"host_endpoint\":\"203.0.113.5:7000\"", 0, "sfu_required",
       "203.0.113.5:7000", nullptr},
      {true, "0.0.0.0:7778", "\"host_endpoint\":\"203.0.113.5:7000\",\"player_count\":2", 0, "missing_endpoint", "",
       nullptr},
      {true, "0.0.0.0:7778",
       "\"host_endpoint\":\"203.0.113.5:7000\",\"guest_endpoint\":\"198.51.100.2:7001\",\"player_count\":2", 1, "",
       "198.51.100.2:7001", "0.0.0.0:7778"},
      // The host dialog's bind names one interface; the server hands the guests another address.
      {true, "192.0.2.2:7777",
       "\"host_endpoint\":\"127.0.0.1:7777\",\"guest_endpoint\":\"127.0.0.1:7778\",\"player_count\":2", 1, "",
       "127.0.0.1:7778", "0.0.0.0:7777"},
      {true, "192.0.2.2:7777", "\"host_endpoint\":\"203.0.113.5:7000\",\"player_count\":3", 1, "", "",
       "0.0.0.0:7777"},
  };
  for (const auto& c : cases) {
    // A guest enters with an empty host endpoint, so that the address being tested can come only
    // from the launch message and not from joining the room.
    if (c.host) enter(true);
    else enter(false, ",\"host_endpoint\":\"\"");
    std::snprintf(lobby_client().local_bind, 64, "%s", c.local_bind);
    lobby_dispatch(("{\"op\":\"launch\",\"match_key\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\"," + std::string(c.launch) + "}").c_str());
    EXPECT_EQ(lobby_launch_pending(), c.accepted) << c.launch;
    EXPECT_STREQ(lobby_launch_record().status, c.status) << c.launch;
    // A refused launch can still have filled in the peer: the "sfu_required" case keeps the host's
    // address. Whether to launch is told by the pending flag, not by this field.
    EXPECT_STREQ(lobby_launch_record().peer_endpoint, c.peer) << c.launch;
    if (c.bind) {
      EXPECT_STREQ(lobby_launch_record().bind_endpoint, c.bind) << c.local_bind << " " << c.launch;
    }
  }
}

TEST_F(Launch, HubHandoverTakeNeedsRoomForEverySeat) {
  IceHandoverRecord& h = ice_handover();
  h.pending = 1;
  h.hub = 1;
  h.seat_count = 3;
  // Seat i holds slot i + 1, since slot 0 is the host's own.
  for (int i = 0; i < 3; ++i) h.seats[i].slot = i + 1;
  IceHandoverSeat out[3];
  // A refused take changes nothing: the handover stays pending, so the caller can come back with a
  // larger array.
  EXPECT_EQ(ice_handover_take_hub(out, 2), -1);
  EXPECT_STREQ(ice_handover_error(), "output array too small for 3 seats");
  EXPECT_TRUE(ice_handover_pending());
  // A hub handover cannot be taken through the guest call, which returns null and leaves the
  // record for the right taker.
  EXPECT_EQ(ice_handover_take_guest(), nullptr);
  // Success returns the number of seats and clears the pending flag, so a handover can be taken
  // only once.
  EXPECT_EQ(ice_handover_take_hub(out, 3), 3);
  EXPECT_EQ(out[2].slot, 3);
  EXPECT_FALSE(ice_handover_pending());
  EXPECT_EQ(ice_handover_take_hub(out, 3), -1);
  EXPECT_STREQ(ice_handover_error(), "no ICE hub handover is pending");
  // Relay via the ICE hub without ICE agents: refused with the reason.
  enter(true);
  testing::internal::CaptureStderr();
  // The relay over ICE needs agents that already exist from the waiting room. This room was
  // entered without them, so the launch is turned down and not left pending.
  lobby_dispatch("{\"op\":\"launch\",\"match_key\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\",\"transport\":\"host\",\"relay_via\":\"ice\"}");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(lobby_launch_pending());
  EXPECT_STREQ(lobby_launch_record().status, "ice_not_connected");
  EXPECT_NE(log.find("psx_lobby: launch refused - no ICE agents exist"), std::string::npos) << log;
}

// Milliseconds added to the real clock, which lets a test jump ahead without sleeping. The value
// carries over between tests, so each one sets it before the lobby reads the time.
uint64_t g_later = 0;
uint64_t later_clock() { return knet_now_ms() + g_later; }

// Links that do not come (no path between the players, and no failure reported either) hold a
// start 15 s at most from its first wait, asked again meanwhile; the host's own socket then
// carries the match. A wait not asked again for a while is a new one.
TEST_F(Launch, AStartWaitsForTheRoomsLinksFifteenSecondsAtMost) {
  enter(true, ",\"slots\":[{\"slot\":0,\"player_id\":\"me\"},{\"slot\":1,\"player_id\":\"g\"}]");
  LobbyMatchCaps c{};
  lobby_caps_defaults(&c);
  c.present = c.relay_host = 1;
  std::snprintf(c.session_bios, sizeof c.session_bios, "openbios");
  lobby_set_clock(later_clock);
  // The first wait starts at 0: 14900 is still refused and 15000 goes out. The ask at 40000 opens
  // a second wait. The 8 seconds to 48000 do not restart it, or 55000 would be only 7 seconds in
  // and be refused; instead it is 15 seconds in and goes out.
  const struct {
    uint64_t at;
    int result;
  } steps[] = {{0, -1}, {5000, -1}, {10000, -1}, {14900, -1}, {15000, 0}, {40000, -1}, {48000, -1}, {55000, 0}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at);
    g_later = step.at;
    EXPECT_EQ(lobby_send_start(&c), step.result);
    sent();
  }
  lobby_set_clock(nullptr);
}

TEST_F(Launch, UntakenHandoverIsDiscardedAfterAMinute) {
  IceHandoverRecord& h = ice_handover();
  h.pending = 1;
  h.hub = 0;
  // The start time is taken before the test clock is installed, so it is the real time whatever
  // g_later still holds from an earlier test.
  h.start_ms = lobby_now_ms();
  lobby_set_clock(later_clock);
  g_later = 59000;
  // The age is checked while pumping: at 59 seconds the handover is kept, at 60.5 it is dropped.
  lobby_pump();
  EXPECT_TRUE(ice_handover_pending());
  g_later = 60500;
  lobby_pump();
  EXPECT_FALSE(ice_handover_pending());
  // Null brings back the normal clock, so later tests do not run on the shifted time.
  lobby_set_clock(nullptr);
}

TEST_F(Launch, HandoffAppliesSeatAndRoomThenNeedsTheLaunch) {
  lobby_close();
  // The text has no outer braces, so that each call below can close it as it is or add a launch
  // first.
  const std::string seat =
      "\"handoff_player_id\":\"p9\",\"handoff_lobby_url\":\"ws://10.1.2.3:9100/l\",\"handoff_server_ip\":\"10.1.2.3\","
      "\"handoff_seat\":{\"op\":\"joined\",\"lobby_id\":\"R\",\"host_player_id\":\"h\",\"local_slot\":1,"
      "\"host_endpoint\":\"203.0.113.5:7000\",\"player_count\":2},"
      "\"handoff_room\":{\"op\":\"lobby_update\",\"slots\":[{\"slot\":0,\"player_id\":\"h\"},{\"slot\":1,"
      "\"player_id\":\"p9\",\"ready\":true}]}";
  char err[256];
  // The call fails for want of a launch, but only after the seat and room were applied: identity,
  // server, lobby and members checked below are all in place despite the -1.
  EXPECT_EQ(lobby_handoff_launch(("{" + seat + "}").c_str(), err, sizeof err), -1);
  EXPECT_STREQ(err, "the launch record has no launch");
  EXPECT_STREQ(lobby_client_identity().player_id, "p9");
  EXPECT_STREQ(lobby_client_identity().server_host, "10.1.2.3");
  EXPECT_EQ(lobby_client_identity().server_port, 9100);
  EXPECT_STREQ(lobby_launch_record().lobby_id, "R");
  EXPECT_EQ(lobby_member_count(), 2);
  // The local player is found in the slots by the handed-over id "p9", whose slot says ready.
  EXPECT_TRUE(lobby_own_ready());
  ASSERT_EQ(lobby_handoff_launch(("{" + seat + ",\"handoff_launch\":{\"op\":\"launch\",\"match_key\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\",\"host_endpoint\":\"203.0.113.5:7000\"}}").c_str(), err, sizeof err), 0)
      << err;
  EXPECT_TRUE(lobby_handoff_done());
  // The local slot is 1, so this side is a guest and its peer is the host's endpoint.
  EXPECT_STREQ(lobby_launch_record().peer_endpoint, "203.0.113.5:7000");
  // The player is checked before the seat, so a record lacking the one and holding an empty other
  // reports the missing player.
  EXPECT_EQ(lobby_handoff_seat("{\"handoff_seat\":{}}", err, sizeof err), -1);
  EXPECT_STREQ(err, "the launch record names no player");
  // The seat must be an object; the text "1" counts as no seat.
  EXPECT_EQ(lobby_handoff_seat("{\"handoff_player_id\":\"p\",\"handoff_seat\":\"1\"}", err, sizeof err), -1);
  EXPECT_STREQ(err, "the launch record has no seat");
  char v[8];
  EXPECT_EQ(lobby_handoff_field("{\"k\":\"value\"}", "k", v, sizeof v), 1);
  EXPECT_STREQ(v, "value");
}

TEST_F(Automatch, RulesetsQueueAndVerdicts) {
  lobby_set_game("Tollivant", "1.2");
  EXPECT_EQ(automatch_request_rulesets(), 0);
  // Asking again before the queue is flushed succeeds but adds no second message, as the single
  // text sent below shows.
  EXPECT_EQ(automatch_request_rulesets(), 0);
  lobby_flush_queue();
  EXPECT_EQ(sent(), std::vector<std::string>{"{\"op\":\"automatch_rulesets\",\"game_name\":\"Tollivant\"}"});
  std::string rs = "{\"op\":\"automatch_rulesets_ok\",\"rulesets\":[";
  // Nine named rulesets and one with an empty id arrive, and eight are kept. The list is capped,
  // so the surplus is dropped without failing the message.
  for (int i = 0; i < 9; ++i) rs += std::string(i ? "," : "") + "{\"id\":\"r" + std::to_string(i) + "\"}";
  lobby_dispatch((rs + ",{\"id\":\"\"}]}").c_str());
  EXPECT_EQ(automatch_ruleset_count(), 8);
  EXPECT_EQ(lobby_automatch_queue("", 0, nullptr), -1);  // no disc fingerprint
  EXPECT_EQ(automatch_state(), kAutomatchFailed);
  EXPECT_STREQ(automatch_fail_text(), "this build cannot fingerprint its disc, so it cannot queue");
  lobby_set_disc_fp(std::string(64, 'b').c_str());
  // These sit on either side of the length limit for an exemption: 159 characters are declared,
  // 160 are dropped. Both a semicolon and a newline separate entries, so "x" after the newline is
  // still found.
  const std::string ok(159, 'e'), long_token(160, 'f');
  ASSERT_EQ(lobby_automatch_queue("", 1, (ok + ";" + long_token + "\nx").c_str()), 0);
  ASSERT_EQ(lobby_automatch_queue("r3", 0, nullptr), 0);  // still idle until the server answers
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  // An empty ruleset name selects the first one received, r0. The second call names r3 and passes
  // a null exemption list, which is sent as an empty array.
  EXPECT_EQ(s[0], "{\"op\":\"automatch_queue\",\"titles\":[{\"game_name\":\"Tollivant\",\"game_version\":\"1.2\","
                  "\"disc_fp\":\"" + std::string(64, 'b') + "\",\"ruleset_id\":\"r0\",\"max_slots\":2}],"
                  "\"mods_enabled\":true,\"mod_exempt\":[\"" + ok + "\",\"x\"]}");
  EXPECT_NE(s[1].find("\"ruleset_id\":\"r3\""), std::string::npos);
  EXPECT_NE(s[1].find("\"mod_exempt\":[]}"), std::string::npos);
  std::string many;
  for (int i = 0; i < 6; ++i) many += std::string(150, 'a' + i) + ";";
  // Each of the six entries is 150 characters and short enough by itself; together they are too
  // many. The call fails rather than quietly declaring a shorter list.
  EXPECT_EQ(lobby_automatch_queue("", 0, many.c_str()), -1);
  EXPECT_STREQ(automatch_fail_text(), "too many mod exemptions to declare");

  lobby_dispatch("{\"op\":\"automatch_queued\",\"ticket_id\":\"t\",\"titles\":[{\"pool\":5}]}");
  EXPECT_EQ(automatch_state(), kAutomatchQueued);
  EXPECT_EQ(automatch_pool(), 5);
  // A negative time to accept is shown as 0 seconds left, never as a negative countdown.
  lobby_dispatch("{\"op\":\"automatch_found\",\"match_id\":\"m\",\"accept_secs\":-5,\"opponent\":{\"handle\":\"Zed\"}}");
  AutomatchFound f{};
  ASSERT_TRUE(automatch_found_info(&f));
  EXPECT_EQ(f.secs_left, 0);
  EXPECT_STREQ(f.opponent_handle, "Zed");
  // Without a cooldown a cancelled match simply returns to idle. With one, as in the 30 second
  // case below, it becomes a failure whose text tells the player how long to wait.
  lobby_dispatch("{\"op\":\"automatch_cancelled\",\"reason\":\"declined\",\"cooldown_secs\":0}");
  EXPECT_EQ(automatch_state(), kAutomatchIdle);
  lobby_dispatch("{\"op\":\"automatch_queued\"}");
  lobby_dispatch("{\"op\":\"automatch_cancelled\",\"reason\":\"declined\",\"cooldown_secs\":30}");
  EXPECT_EQ(automatch_state(), kAutomatchFailed);
  EXPECT_STREQ(automatch_fail_text(), "30 Second Cooldown For Declining");
  lobby_dispatch("{\"op\":\"automatch_queued\"}");
  // The same text is built from an error message, which names its time "retry_secs" instead of
  // "cooldown_secs".
  lobby_dispatch("{\"op\":\"error\",\"code\":\"cooldown\",\"retry_secs\":12}");
  EXPECT_STREQ(automatch_fail_text(), "12 Second Cooldown For Declining");
}

// A server without queues answers the launcher's question for them with "automatch_off": no
// queues, asked once, and no lobby error on the status line; once a player has queued, the same
// code fails automatch with its text.
TEST_F(Automatch, AServerWithoutQueuesAnswersTheQuestionNotWithALobbyError) {
  lobby_set_game("Tollivant", "1.2");
  ASSERT_EQ(automatch_request_rulesets(), 0);
  lobby_flush_queue();
  sent();
  lobby_dispatch("{\"op\":\"error\",\"code\":\"automatch_off\"}");
  EXPECT_STREQ(lobby_launch_record().status, "");
  EXPECT_EQ(lobby_automatch_rulesets_ready(), 0);
  EXPECT_EQ(automatch_ruleset_count(), 0);
  EXPECT_EQ(automatch_state(), kAutomatchIdle);
  // The request still reports success although nothing is sent, so callers need not treat a server
  // without queues as an error.
  EXPECT_EQ(automatch_request_rulesets(), 0);
  lobby_flush_queue();
  EXPECT_TRUE(sent().empty()) << "asked once";
  lobby_dispatch("{\"op\":\"error\",\"code\":\"full\"}");
  EXPECT_STREQ(lobby_launch_record().status, "full") << "other errors still reach the status line";

  // Being queued is what changes the meaning of the code: the same error that was taken as an
  // answer above now ends the player's automatch.
  lobby_dispatch("{\"op\":\"automatch_queued\"}");
  lobby_dispatch("{\"op\":\"error\",\"code\":\"automatch_off\"}");
  EXPECT_EQ(automatch_state(), kAutomatchFailed);
  EXPECT_STREQ(automatch_fail_text(), "This server has no automatch queues");
}

TEST_F(Automatch, ProbeEchoOnLoopback) {
  uint16_t port = 0;
  const int echo = corvael_test::bind_loopback(SOCK_DGRAM, &port);
  ASSERT_GE(echo, 0);
  lobby_set_game("Tollivant", "1.2");
  lobby_dispatch(("{\"op\":\"automatch_queued\",\"probe\":{\"endpoint\":\"127.0.0.1:" + std::to_string(port) +
                  "\",\"magic\":305419896,\"type\":7}}")
                     .c_str());
  // Empties the list, so that the count further down sees only what the probe itself causes.
  sent();
  pollfd p{echo, POLLIN, 0};
  // Waits at most two seconds for the packet, so that a probe that is never sent fails the test
  // instead of blocking in recvfrom.
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  uint8_t d[64];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  const ssize_t n = recvfrom(echo, d, sizeof d, 0, (sockaddr*)&from, &fl);
  ASSERT_EQ(n, 14);
  // The probe is 14 bytes, starting with the magic in little-endian order: 305419896 is
  // 0x12345678, so the bytes are 78 56 34 12. The cast on the last byte keeps the shift by 24 out
  // of a signed int. The type follows at offset 4.
  EXPECT_EQ(d[0] | d[1] << 8 | d[2] << 16 | (uint32_t)d[3] << 24, 305419896u);
  EXPECT_EQ(d[4], 7);
  sendto(echo, d, (size_t)n, 0, (sockaddr*)&from, fl);
  const uint64_t until = knet_now_ms() + 2000;
  // The echo is picked up only while pumping. A negative time means no answer yet, whereas 0 is a
  // real result on loopback, so the check below accepts it.
  while (automatch_record().probe_rtt_ms < 0 && knet_now_ms() < until) {
    lobby_pump();
    knet_sleep_us(1000);
  }
  EXPECT_GE(automatch_record().probe_rtt_ms, 0);
  lobby_flush_queue();
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  // rfind with position 0 tests for a prefix; the measured time after it differs from run to run.
  EXPECT_EQ(s[0].rfind("{\"op\":\"automatch_rtt\",\"rtt_ms\":", 0), 0u);
  lobby_dispatch("{\"op\":\"automatch_queued\"}");  // reported once per queue entry
  lobby_flush_queue();
  EXPECT_TRUE(sent().empty());
  close(echo);
  // Never toward a broadcast or multicast address.
  for (const char* bad : {"255.255.255.255:9", "224.0.0.1:9", "0.0.0.0:9"}) {
    // Each address starts from a cleared client, so a send time left by an earlier probe cannot be
    // mistaken for this one's. The probe is offered here with the rulesets, not with a queue
    // entry, and a send time of 0 shows that no packet went out.
    lobby_client_reset_all();
    lobby_dispatch((std::string("{\"op\":\"automatch_rulesets_ok\",\"rulesets\":[{\"id\":\"r\"}],\"probe\":{"
                                "\"endpoint\":\"") + bad + "\"}}")
                       .c_str());
    EXPECT_EQ(automatch_record().probe_sent_ms, 0u) << bad;
  }
}

}  // namespace
