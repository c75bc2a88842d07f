// The hand-off answer: the built program run with --netplay-query on launch records in a
// temporary folder, and the record's string reader and the answer's quoting in-process.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/data_paths.h"
#include "netplay/handoff_json.h"
#include "tests/setup/setup_test_util.h"

namespace fs = std::filesystem;
using corvael_test::ChildRun;
using corvael_test::TempDir;

namespace {

// The opening of an answer, left without its closing brace: a test appends the fields or the error
// it expects, so this one prefix serves both kinds of answer.
constexpr const char* kHead = "{\"v\":1,\"engine\":\"corvael\",\"handoff\":1";

// Gives a test its own folder with a link to the built program in it. dir has to stay declared
// before program, because members are initialised in declaration order and program's path is built
// from dir.
struct Program {
  TempDir dir;
  std::string program = dir.file("corvael");
  Program() { fs::create_symlink(corvael_test::build_dir() + "/corvael", program); }
  // Writes the record, runs the query, returns the answer file's text ("<none>" without one).
  std::string ask(const std::string& record_text, const std::vector<std::string>& extra = {}, ChildRun* run = nullptr) {
    // Each call writes the same rec.json, so a later call replaces the record of an earlier one,
    // and the answer is looked for at the same path with ".answer" added.
    const std::string rec = dir.file("rec.json");
    corvael_test::write_file(rec, record_text);
    std::vector<std::string> args = {"--headless", "--netplay-query", rec};
    args.insert(args.end(), extra.begin(), extra.end());
    const ChildRun r = corvael_test::run_program(program, args, "");
    if (run) *run = r;
    // EXPECT rather than ASSERT, since gtest's fatal assertions return without a value and cannot
    // stand in a function that returns a string. It also demands exit status 0 of every query sent
    // through here, including those answered with an error.
    EXPECT_EQ(r.status, 0) << r.output;
    return fs::exists(rec + ".answer") ? corvael_test::read_text(rec + ".answer") : "<none>";
  }
};

// compare() clamps the length to what s holds, so an s shorter than p gives false and does not
// throw.
bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

TEST(HandoffAnswer, IdentityWithoutDiscOffersNothing) {
  Program p;
  const std::string a = p.ask("{\"handoff_query\": \"identity\"}");
  EXPECT_TRUE(starts_with(a, std::string(kHead) +
                                 ",\"join_fields\":{\"disc_fp\":\"\"},\"disc_ok\":false,\"disc_detail\":\"\""))
      << a;
  EXPECT_NE(a.find(",\"ready\":{\"op\":\"set_ready\",\"ready\":true,\"bios_offer\":{\"v\":1,"), std::string::npos) << a;
  // The start names a fresh match key, then the match caps.
  const size_t start = a.find(",\"start\":{\"op\":\"start\",\"match_key\":\"");
  // Must stop the test here: with npos the offsets below would wrap round to small numbers and cut
  // a key out of the wrong place.
  ASSERT_NE(start, std::string::npos) << a;
  // The text searched for is 36 characters long, so the key starts at start + 36. Its 64 hex
  // digits end at start + 100, where the next check expects the closing quote.
  const std::string key = a.substr(start + 36, 64);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  // Also fixes the key's length: a key of 63 or 65 digits would move the closing quote away from
  // offset 100, which the digit check alone could miss.
  EXPECT_EQ(a.compare(start + 100, 22, "\",\"match_caps\":{\"v\":1,"), 0) << a;
  struct stat st{};
  ASSERT_EQ(stat(p.dir.file("rec.json.answer").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the answer carries the key: owner-only";
  EXPECT_EQ(a.substr(a.size() - 3), "}}\n") << a;
  // The first newline is also the last character, so the answer is exactly one line.
  EXPECT_EQ(a.find('\n'), a.size() - 1);
  // No temporary file is left beside the answer.
  int files = 0;
  // The link to the program is skipped; the two entries left are rec.json and rec.json.answer.
  for (const auto& e : fs::directory_iterator(p.dir.path())) files += e.path().filename().string() != "corvael";
  EXPECT_EQ(files, 2);
}

TEST(HandoffAnswer, IdentityOffersTheDiscFingerprintOfANetplayGame) {
  Program p;
  const std::string demo = setup_test::env("DEMO_DISC_CUE");
  // A game for one player: the disc is fine, no fingerprint.
  std::string a = p.ask("{\"handoff_query\":\"identity\",\"handoff_disc\":\"" + demo + "\"}");
  // disc_ok and disc_fp are independent: the disc is accepted while the fingerprint stays empty,
  // because without a game.toml the game is not one for two players.
  EXPECT_TRUE(starts_with(a, std::string(kHead) + ",\"join_fields\":{\"disc_fp\":\"\"},\"disc_ok\":true,")) << a;
  // Two players: the TOC fingerprint of the --disc the host selected.
  corvael_test::write_file(p.dir.file("game.toml"),
                           "[game]\nname = \"Demo\"\nplayers = 2\nexe = \"DEMO.EXE\"\nload_address = \"0x80010000\"\n"
                           "text_size = \"4\"\n[recompiler]\nseeds = \"s\"\n");
  // This record names no disc, so the fingerprint can only come from the command line's --disc
  // together with the two-player game.toml.
  a = p.ask("{\"handoff_query\":\"identity\"}", {"--game", p.dir.file("game.toml"), "--disc", demo});
  const std::string lead = std::string(kHead) + ",\"join_fields\":{\"disc_fp\":\"";
  // Has to be fatal, as the substr calls below count from the end of lead.
  ASSERT_TRUE(starts_with(a, lead)) << a;
  const std::string fp = a.substr(lead.size(), 64);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  // The 41 characters after the 64 digits begin with the closing quote, so this proves the
  // fingerprint's length as well as the fields that follow it.
  EXPECT_EQ(a.substr(lead.size() + 64, 41), "\"},\"disc_ok\":true,\"disc_detail\":\"\",\"ready") << a;
}

TEST(HandoffAnswer, UnknownQueriesSettleAndRefusals) {
  Program p;
  const std::string unknown = std::string(kHead) + ",\"error\":\"unknown query\"}\n";
  // Only 31 characters of the query count.
  EXPECT_EQ(p.ask("{\"handoff_query\":\"" + std::string(32, 'q') + "\"}"), unknown);
  // Four times "identity" is 32 characters. What is left after the cut still begins with a known
  // query, so this fails if the name is compared by prefix only.
  EXPECT_EQ(p.ask("{\"handoff_query\":\"identityidentityidentityidentity\"}"), unknown);
  EXPECT_EQ(p.ask("not json at all"), unknown);
  // A number is not a string value, so the query counts as absent and gets the same answer as a
  // record that is not JSON.
  EXPECT_EQ(p.ask("{\"handoff_query\": 7}"), unknown);

  // The player is checked on its own: a seat object without handoff_player_id is refused.
  EXPECT_EQ(p.ask("{\"handoff_query\":\"settle\",\"handoff_seat\":{\"op\":\"joined\"}}"),
            std::string(kHead) + ",\"error\":\"the launch record names no player\"}\n");
  // Here the player is present but the seat is a string. Only an object counts as a seat.
  EXPECT_EQ(p.ask("{\"handoff_query\":\"settle\",\"handoff_player_id\":\"p1\",\"handoff_seat\":\"1\"}"),
            std::string(kHead) + ",\"error\":\"the launch record has no seat\"}\n");
  ChildRun run;
  const std::string a = p.ask(
      "{\"handoff_query\":\"settle\",\"handoff_player_id\":\"p1\",\"handoff_seat\":{\"op\":\"joined\","
      "\"lobby_id\":\"r1\",\"local_slot\":1},\"handoff_room\":{\"op\":\"lobby_update\",\"slots\":[{\"slot\":0,"
      "\"player_id\":\"h\"},{\"slot\":1,\"player_id\":\"p1\",\"memcard_offer\":{\"has_card\":true,"
      "\"share\":true}}]}}",
      {}, &run);
  EXPECT_TRUE(starts_with(a, std::string(kHead) + ",\"start\":{\"op\":\"start\",\"match_key\":\"")) << a;
  EXPECT_NE(a.find("\"session_bios\":\"openbios\""), std::string::npos) << a;
  // The guest p1 sits in slot 1 and offers a card to share, yet the reported state is off. The
  // line goes to the program's output, not into the answer, hence the captured run.
  EXPECT_NE(run.output.find("corvael: lobby guest memcard (P2 card as slot 2) = off\n"), std::string::npos)
      << run.output;

  // A record above 1 MiB is not read.
  std::string big = "{\"handoff_query\":\"identity\",\"pad\":\"" + std::string(1u << 20, 'x') + "\"}";
  EXPECT_EQ(p.ask(big), std::string(kHead) + ",\"error\":\"launch record is too large\"}\n");
}

// Not headless and with the launcher asked for: the query is answered before any window exists.
TEST(HandoffAnswer, AnsweredWithoutAWindowEvenWhenTheLauncherIsAsked) {
  Program p;
  const std::string rec = p.dir.file("rec.json");
  corvael_test::write_file(rec, "{\"handoff_query\":\"identity\"}");
  // Does not go through ask(), which would add --headless. The offscreen driver and the empty
  // DISPLAY keep the run independent of a desktop.
  const ChildRun r = corvael_test::run_program(p.program, {"--launcher", "--netplay-query", rec}, "",
                                               {{"SDL_VIDEODRIVER", "offscreen"}, {"DISPLAY", ""}});
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string a = corvael_test::read_text(rec + ".answer");
  EXPECT_NE(a.find(",\"ready\":{\"op\":\"set_ready\",\"ready\":true,"), std::string::npos) << a;
  EXPECT_NE(a.find(",\"start\":{\"op\":\"start\",\"match_key\":\""), std::string::npos) << a;
  // This message would show that the program went on to the launcher instead of ending after the
  // answer.
  EXPECT_EQ(r.output.find("launcher is not available"), std::string::npos) << r.output;
}

TEST(HandoffAnswer, UnwritableFolderExitsOneWithoutAnswer) {
  Program p;
  corvael_test::write_file(p.dir.file("plain"), "x");
  // A regular file stands where the folder should be, so nothing can be created below it. Unlike
  // removed write permission, this also holds when the tests run as root.
  const std::string rec = p.dir.file("plain") + "/rec.json";
  // Runs the program directly because ask() expects status 0.
  const ChildRun r = corvael_test::run_program(p.program, {"--headless", "--netplay-query", rec}, "");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_FALSE(fs::exists(rec + ".answer"));
}

TEST(HandoffRecord, StringValuesAndQuoting) {
  char buf[8];
  // Each row is a record, whether "k" is found as a string, and what the buffer holds afterwards.
  // Escapes are decoded, "kk" is not taken for "k", and a string that is never closed yields the
  // text up to the end.
  struct Case {
    const char* json;
    bool found;
    const char* value;
  } cases[] = {
      {"{\"k\": \"v\"}", true, "v"},
      {"{\"k\"   :\t\"a\\\"b\\\\c\"}", true, "a\"b\\c"},
      {"{\"k\":\"x\\ny\\tz\"}", true, "x\ny\tz"},
      {"{\"k\":\"0123456789\"}", true, "0123456"},  // cut to size - 1
      {"{\"k\":12}", false, ""},
      {"{\"kk\":\"v\"}", false, ""},
      {"{\"k\"}", false, ""},
      {"{\"k\":\"open", true, "open"},
  };
  // buf is shared by all rows on purpose: the row with 12 follows one that left "0123456" in it,
  // so its empty value proves that a failed lookup clears the buffer.
  for (const Case& c : cases) {
    EXPECT_EQ(lobby_json_get_string(c.json, "k", buf, sizeof buf), c.found) << c.json;
    EXPECT_STREQ(buf, c.value) << c.json;
  }
  std::string out;
  // Quotes and backslashes are escaped, but tab, newline and \x01 each become a space, so control
  // characters do not survive quoting.
  json_append_quoted(out, "a\tb\nc\"d\\e\x01");
  EXPECT_EQ(out, "\"a b c\\\"d\\\\e \"");
}

}  // namespace
