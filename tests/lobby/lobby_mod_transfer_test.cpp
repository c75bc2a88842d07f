// The lobby client's side of fetching a mod package from the room's host: the request and chunk
// texts as they leave, and the readers that pass answers and requests on to the host program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/lobby/lobby_fixture.h"

namespace {

using ModTransfer = lobby_test::LobbyFixture;

// The mod transfer's texts and readers: a guest's request, the host's chunk (a full 32 KiB chunk
// goes out whole, past the queue's entry size), and answers read only from the room's host,
// requests only by the host and never from itself; damaged Base64 is named, not passed on.
std::vector<std::string> g_heard;
// The hooks capture nothing and write to the file-wide g_heard, one entry for a call, so a test
// can compare the calls and their order in one go. It is cleared first because entries of an
// earlier test would still be there.
void listen_to_mod_transfers() {
  g_heard.clear();
  lobby_set_mod_transfer_hooks(
      [](const LobbyModFetch* f) {
        g_heard.push_back(std::string("fetch ") + f->from_player_id + " " + f->id + " " + f->ver + " " +
                          std::to_string(f->offset));
      },
      [](const LobbyModData* d) {
        // Without data the length is taken as 0, so a failed chunk prints an empty text, which
        // shows as two spaces before "error".
        g_heard.push_back(std::string("data ") + d->from_player_id + " " + std::to_string(d->offset) + "/" +
                          std::to_string(d->total) + " " + std::string((const char*)d->data, d->data ? d->size : 0) +
                          (d->error[0] ? std::string(" error ") + d->error : ""));
      });
}

TEST_F(ModTransfer, AGuestAsksForModChunksAndHearsOnlyTheHost) {
  listen_to_mod_transfers();
  enter(false);
  // Offsets count bytes of the package, not chunks: 32768 is where the second chunk starts.
  ASSERT_EQ(lobby_send_mod_fetch("share-mod", "1.2.0", 32768), 0);
  EXPECT_EQ(last_sent(), "{\"op\":\"mod_fetch\",\"id\":\"share-mod\",\"ver\":\"1.2.0\",\"offset\":32768}");
  EXPECT_EQ(lobby_send_mod_fetch("share mod", "1.2.0", 0), -1);
  const std::string head = "{\"op\":\"mod_data\",\"id\":\"share-mod\",\"ver\":\"1.2.0\",\"offset\":0,\"total\":3,";
  lobby_dispatch((head + "\"from_player_id\":\"h\",\"data\":\"QUJD\"}").c_str());
  // Same text, but x is not the room's host, so the hook hears nothing.
  lobby_dispatch((head + "\"from_player_id\":\"x\",\"data\":\"QUJD\"}").c_str());
  // Three characters are no whole Base64 group. The hook gets an error and no bytes.
  lobby_dispatch((head + "\"from_player_id\":\"h\",\"data\":\"QUJ\"}").c_str());
  // This text says total 3, yet the hook hears 0/0: with the host's own error, offset and total
  // are not passed on.
  lobby_dispatch((head + "\"from_player_id\":\"h\",\"error\":\"not offered\"}").c_str());
  // A guest serves no packages, so even a request from the host is ignored.
  lobby_dispatch("{\"op\":\"mod_fetch\",\"from_player_id\":\"h\",\"id\":\"a\",\"ver\":\"1\",\"offset\":0}");
  EXPECT_EQ(g_heard, (std::vector<std::string>{"data h 0/3 ABC",
                                               "data h 0/3  error the host sent a damaged part of the package",
                                               "data h 0/0  error not offered"}));
  lobby_set_mod_transfer_hooks(nullptr, nullptr);
}

TEST_F(ModTransfer, TheHostHearsMembersRequestsAndSendsWholeChunks) {
  listen_to_mod_transfers();
  enter(true);
  // 65536 is the start of the third chunk. The two requests after it, one from the host's own id
  // and one with a negative offset, do not reach the hook.
  lobby_dispatch("{\"op\":\"mod_fetch\",\"from_player_id\":\"g\",\"id\":\"a\",\"ver\":\"1\",\"offset\":65536}");
  lobby_dispatch("{\"op\":\"mod_fetch\",\"from_player_id\":\"me\",\"id\":\"a\",\"ver\":\"1\",\"offset\":0}");
  lobby_dispatch("{\"op\":\"mod_fetch\",\"from_player_id\":\"g\",\"id\":\"a\",\"ver\":\"1\",\"offset\":-1}");
  EXPECT_EQ(g_heard, std::vector<std::string>{"fetch g a 1 65536"});
  // Bytes of 0xFB encode to "+/v7", which covers both of the characters that are not letters or
  // digits. The one spare byte serves the refusal below.
  std::vector<uint8_t> chunk(kLobbyModChunk + 1, 0xFB);
  EXPECT_EQ(lobby_send_mod_data("g", "a", "1", 0, 40000, chunk.data(), chunk.size()), -1) << "past one chunk";
  ASSERT_EQ(lobby_send_mod_data("g", "a", "1", 0, 40000, chunk.data(), kLobbyModChunk), 0);
  const std::string text = last_sent();
  const std::string start = "{\"op\":\"mod_data\",\"to_player_id\":\"g\",\"id\":\"a\",\"ver\":\"1\",\"offset\":0,"
                            "\"total\":40000,\"data\":\"+/v7";
  EXPECT_EQ(text.rfind(start, 0), 0u) << text.substr(0, 120);
  // Base64 turns 32768 bytes into 10923 groups of four, 43692 characters, the last group padded.
  // One group is already part of start, hence the minus 4; the final 2 are the closing quote and
  // brace.
  EXPECT_EQ(text.size(), start.size() - 4 + 4 * ((kLobbyModChunk + 2) / 3) + 2) << "the whole chunk in one text";
  // A refusal carries the error in place of offset, total and data, and quotes in the reason are
  // escaped.
  ASSERT_EQ(lobby_send_mod_refusal("g", "a", "1", "no \"such\" package"), 0);
  EXPECT_EQ(last_sent(),
            "{\"op\":\"mod_data\",\"to_player_id\":\"g\",\"id\":\"a\",\"ver\":\"1\",\"error\":\"no \\\"such\\\" package\"}");
  lobby_set_mod_transfer_hooks(nullptr, nullptr);
}

TEST(LobbyBase64, DecodeIsStrict) {
  struct {
    const char* text;
    bool ok;
    const char* bytes;
  } cases[] = {{"", true, ""},         {"QQ==", true, "A"},  {"QUI=", true, "AB"}, {"QUJD", true, "ABC"},
               {"QUJDRA==", true, "ABCD"}, {"QQ=", false, ""}, {"Q===", false, ""}, {"QQ=A", false, ""},
               {"QU JD", false, ""},   {"QQ==QUJD", false, ""}};
  for (const auto& c : cases) {
    uint8_t out[16] = {};
    // Starts at 99 so that the empty text, which is valid, has to set the length to 0 itself.
    size_t n = 99;
    EXPECT_EQ(lobby_base64_decode(c.text, out, sizeof out, &n), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::string((const char*)out, n), c.bytes) << c.text;
    }
  }
  // "QUJD" decodes to three bytes. With room for two the call fails and does not hand back a
  // shortened result as success.
  uint8_t two[2];
  size_t n = 0;
  EXPECT_FALSE(lobby_base64_decode("QUJD", two, sizeof two, &n)) << "more than the buffer holds";
}

}  // namespace
