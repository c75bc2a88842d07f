// Session datagrams: builders, decoder, generation tag, keyed tag and the input ring.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "net/knet_msg.h"

namespace {

// Four different bytes, so a wrong byte order shows: on the wire this is 78 56 34 12.
constexpr uint32_t kKey = 0x12345678;

using Bytes = std::vector<uint8_t>;

// Rewrites the FNV-1a trailer of a hand-made datagram.
void refit(Bytes& d) {
  // The hash covers everything but the last four bytes, which then hold it lowest byte first.
  // Edits must be finished before this call, or the decoder refuses the trailer and never gets to
  // the field under test.
  const uint32_t h = knet_msg_fnv1a(d.data(), d.size() - 4);
  for (int i = 0; i < 4; ++i) d[d.size() - 4 + i] = uint8_t(h >> (8 * i));
}

// Runs a builder on a full-size buffer and keeps exactly the bytes it reports. A failed build is
// recorded and gives an empty vector; ASSERT cannot be used here because the function returns a
// value.
Bytes built(const std::function<int(uint8_t*, int)>& b) {
  uint8_t buf[kKnetMsgMax];
  const int n = b(buf, sizeof buf);
  EXPECT_GT(n, 0);
  return n > 0 ? Bytes(buf, buf + n) : Bytes();
}

// Returns 0 when the datagram is taken and -1 when it is refused.
int decode(const Bytes& d, KnetMsg& m) { return knet_msg_decode(d.data(), int(d.size()), kKnetMagic, &m); }

KnetAuthKey key_from(const char* secret) {
  KnetAuthKey k;
  // The secret's length leaves out the terminating zero, so an empty string would be refused like
  // any key of length 0.
  EXPECT_EQ(knet_auth_key_derive(&k, reinterpret_cast<const uint8_t*>(secret), std::strlen(secret)), 0);
  return k;
}

TEST(KnetMsg, HelloBytesAndKeyedTag) {
  uint8_t buf[64];
  // The capacity is exactly the 18 bytes the message needs.
  ASSERT_EQ(knet_msg_hello(buf, 18, kKnetMagic, kKey, 0, 2, 3), 18);
  const uint8_t want[18] = {0x54, 0x45, 0x4E, 0x4B, 0x01, 0x00, 0x78, 0x56, 0x34,
                            0x12, 0x00, 0x02, 0x03, 0x04, 0x3D, 0xA1, 0x8D, 0xDC};
  EXPECT_EQ(0, std::memcmp(buf, want, 18));

  const KnetAuthKey k = key_from("session secret one");
  const KnetAuthKey other = key_from("session secret two");
  // Sealing adds an 8-byte number and a 16-byte tag: 18 + 8 + 16 = 42, so 41 is one short.
  ASSERT_EQ(knet_msg_auth_seal(buf, 18, 41, &k, 7), -1);  // no room for the number and the tag
  ASSERT_EQ(knet_msg_auth_seal(buf, 18, sizeof buf, &k, 0x0102030405060708ull), 42);
  const uint8_t seq_bytes[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(0, std::memcmp(buf + 18, seq_bytes, 8)) << "the number follows the inner datagram, little-endian";
  uint64_t seq = 0;
  // Returns the length of the inner datagram, 42 - 24 = 18. The number is an optional output, left
  // out in the calls below.
  EXPECT_EQ(knet_msg_auth_open(buf, 42, &k, &seq), 18);
  EXPECT_EQ(seq, 0x0102030405060708ull);
  EXPECT_EQ(knet_msg_auth_open(buf, 42, &other), -1);
  // Tag bits, a body byte and a sequence byte: the tag covers the number too.
  for (int bit : {8 * 26, 8 * 26 + 7, 8 * 41 + 7, 8 * 11, 8 * 18, 8 * 25 + 7}) {
    uint8_t copy[64];
    std::memcpy(copy, buf, 42);
    copy[bit / 8] ^= uint8_t(1u << (bit % 8));
    EXPECT_EQ(knet_msg_auth_open(copy, 42, &k), -1) << bit;
  }
  // 24 bytes are just the number and the tag with no datagram inside, which is refused.
  EXPECT_EQ(knet_msg_auth_open(buf, 24, &k), -1);
  EXPECT_EQ(knet_msg_auth_open(buf, 41, &k), -1);

  KnetMsg m;
  // Sealing leaves the first 18 bytes as they were, so they still decode on their own.
  ASSERT_EQ(knet_msg_decode(buf, 18, kKnetMagic, &m), 0);
  EXPECT_EQ(m.type, KNET_MSG_HELLO);
  EXPECT_EQ(m.key, kKey);
  EXPECT_EQ(m.hello_slots, 2);
  EXPECT_EQ(m.hello_delay, 3);
  EXPECT_EQ(m.hello_version, kKnetWireVersion);
}

TEST(KnetMsg, KeyAndSealLimits) {
  KnetAuthKey k;
  // A missing secret and a secret of length 0 both fail.
  EXPECT_EQ(knet_auth_key_derive(&k, nullptr, 0), -1);
  EXPECT_EQ(knet_auth_key_derive(&k, reinterpret_cast<const uint8_t*>("x"), 0), -1);
  uint8_t buf[kKnetMsgMax + 32] = {};
  EXPECT_EQ(knet_msg_auth_seal(buf, 10, sizeof buf, &k, 1), -1);  // a refused key seals nothing
  k = key_from("s");
  // The largest inner datagram plus the 24 added bytes is exactly kKnetMsgMax, which ties the two
  // limits together.
  EXPECT_EQ(knet_msg_auth_seal(buf, kKnetMsgInnerMax, sizeof buf, &k, 1), kKnetMsgMax);
  EXPECT_EQ(knet_msg_auth_open(buf, kKnetMsgMax, &k), kKnetMsgInnerMax);
  // The buffer has 32 spare bytes, so this refusal comes from the size limit and not from lack of
  // room.
  EXPECT_EQ(knet_msg_auth_seal(buf, kKnetMsgInnerMax + 1, sizeof buf, &k, 1), -1);
  EXPECT_EQ(knet_msg_auth_open(buf, kKnetMsgMax + 1, &k), -1);
}

// The replay window: each step offers a number and says whether it is taken.
TEST(KnetMsg, ReplayWindowTakesEachNumberOnceAndNothingTooOld) {
  // The steps share one window, so their order matters: each answer depends on the numbers taken
  // before it. The window covers the highest number taken and the 63 below it. After 5000, 4937 is
  // 63 below and taken, while 4936 is 64 below and refused. Numbers do not wrap, so 0 is too old
  // after the largest 64-bit value.
  struct Step {
    uint64_t seq;
    bool taken;
  };
  const Step steps[] = {
      {1000, true},  {1000, false},  // the first, then its repeat
      {1002, true},  {1001, true},   // one that came late
      {1001, false}, {1002, false},  // repeats below the top
      {1065, true},  {1002, false},  // 63 below the top: still in the window, and seen
      {1003, true},  {1001, false},  // 62 below, not seen; 64 below: too old
      {5000, true},  {4937, true},  {4936, false}, {4999, true}, {4999, false},
      {~0ull, true}, {~0ull, false}, {~0ull - 63, true}, {0, false},
  };
  KnetReplayWindow w{};
  for (const Step& st : steps) EXPECT_EQ(knet_replay_accept(&w, st.seq), st.taken) << st.seq;
  // A zeroed window has seen nothing, which must differ from having seen number 0; the first 0 is
  // taken and its repeat is not.
  KnetReplayWindow fresh{};
  EXPECT_TRUE(knet_replay_accept(&fresh, 0)) << "any first number is taken";
  EXPECT_FALSE(knet_replay_accept(&fresh, 0));
  EXPECT_FALSE(knet_replay_accept(nullptr, 1));
}

// Every builder needs exactly the bytes it writes and never writes past its capacity.
TEST(KnetMsg, BuildersNeedExactlyWhatTheyWrite) {
  // 1120 bytes is the largest chunk. Being static, the array can be used in the lambdas below that
  // capture nothing.
  static const uint8_t data[1120] = {1, 2, 3};
  KnetInputRecord rec{};
  // A record takes 6 bytes plus its data, so 32 bytes of input make the 38 used in the sizes
  // below.
  rec.len = 32;
  const KnetInputRecord recs[2] = {rec, rec};
  const uint32_t acks[3] = {1, 2, 0xFFFFFFFF};
  KnetSealRow rows[3] = {};
  const std::string text(40, 't');
  struct Case {
    // `len` is the exact size of the finished datagram, trailer included; `build` gets a buffer
    // and the capacity it may use.
    const char* name;
    int len;
    std::function<int(uint8_t*, int)> build;
  };
  // Sizes with variable parts are spelled out: 13 for the list is one count byte and 3 * 4 bytes
  // of ticks, and 27 is three seal rows of 9 bytes.
  const Case cases[] = {
      {"hello", 18, [](uint8_t* b, int c) { return knet_msg_hello(b, c, kKnetMagic, kKey, 1, 2, 3); }},
      {"join", 18, [](uint8_t* b, int c) { return knet_msg_join(b, c, kKnetMagic, kKey, 1); }},
      {"start", 18, [](uint8_t* b, int c) { return knet_msg_start(b, c, kKnetMagic, kKey, 77); }},
      {"inputs", 18 + 2 * 38 + 4,
       [&](uint8_t* b, int c) { return knet_msg_inputs(b, c, kKnetMagic, kKey, 1, 0, 0, recs, 2); }},
      {"inputs_acks", 18 + 2 * 38 + 13 + 4,
       [&](uint8_t* b, int c) { return knet_msg_inputs_acks(b, c, kKnetMagic, kKey, 1, 0, 0, recs, 2, 3, acks); }},
      {"delay_change", 22, [](uint8_t* b, int c) { return knet_msg_delay_change(b, c, kKnetMagic, kKey, 4, 9); }},
      {"input_digest", 26,
       [](uint8_t* b, int c) { return knet_msg_input_digest(b, c, kKnetMagic, kKey, 1, 5, 6, 7); }},
      {"leave", 18, [](uint8_t* b, int c) { return knet_msg_leave(b, c, kKnetMagic, kKey, 1); }},
      {"xfer_head", 30,
       [](uint8_t* b, int c) { return knet_msg_xfer_head(b, c, kKnetMagic, kKey, 1, 2, 3, 4, 5, 6); }},
      {"xfer_chunk", 30 + 1120,
       [](uint8_t* b, int c) { return knet_msg_xfer_chunk(b, c, kKnetMagic, kKey, 1, 2, 3, data, 1120); }},
      {"xfer_ack", 26, [](uint8_t* b, int c) { return knet_msg_xfer_ack(b, c, kKnetMagic, kKey, 1, 2, 3); }},
      {"ready_request", 30,
       [](uint8_t* b, int c) { return knet_msg_ready_request(b, c, kKnetMagic, kKey, 1, 2, 3, 4, 5, 6, 7); }},
      {"ready_request_sha", 62,
       [](uint8_t* b, int c) {
         // The request grows by a 32-byte digest, here the first bytes of `data`, from 30 to 62.
         return knet_msg_ready_request_sha(b, c, kKnetMagic, kKey, 1, 2, 3, 4, 5, 6, 7, data);
       }},
      {"ready_answer", 30,
       [](uint8_t* b, int c) { return knet_msg_ready_answer(b, c, kKnetMagic, kKey, 1, 2, 3, 1, 5, 6, 7); }},
      {"note", 24, [](uint8_t* b, int c) { return knet_msg_note(b, c, kKnetMagic, kKey, 1, 2, 3, 4, 5); }},
      {"ready_go", 30,
       [](uint8_t* b, int c) { return knet_msg_ready_go(b, c, kKnetMagic, kKey, 1, 2, 3, 4, 5, 6); }},
      {"rb_sync", 34,
       [](uint8_t* b, int c) { return knet_msg_build_rb_sync(b, c, kKnetMagic, kKey, 1, 2, 3, 4, 5, 6, 7, 8); }},
      {"rb_seal_rows", 34 + 27,
       [&](uint8_t* b, int c) { return knet_msg_rb_seal_rows(b, c, kKnetMagic, kKey, 1, 2, 3, 4, 5, rows, 3); }},
      {"rb_baseline", 40,
       [](uint8_t* b, int c) { return knet_msg_rb_baseline(b, c, kKnetMagic, kKey, 1, 2, 3, 4, 5, 6, 7); }},
      {"rb_post", 32, [](uint8_t* b, int c) { return knet_msg_rb_post(b, c, kKnetMagic, kKey, 1, 1, 3, 4, 5, 6); }},
      {"digest_report", 24,
       [](uint8_t* b, int c) { return knet_msg_digest_report(b, c, kKnetMagic, kKey, 1, 2, 3); }},
      {"rb_resolved", 20, [](uint8_t* b, int c) { return knet_msg_rb_resolved(b, c, kKnetMagic, kKey, 1, 2); }},
      {"text", 18 + 40,
       [&](uint8_t* b, int c) { return knet_msg_text(b, c, kKnetMagic, kKey, 1, text.data(), text.size()); }},
      {"name", 18 + 40,
       [&](uint8_t* b, int c) { return knet_msg_name(b, c, kKnetMagic, kKey, 1, 9, text.data(), text.size()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 8 spare bytes keep buf[c.len] inside the array for the longest message too, and the 0xEE
    // fill makes a write beyond the end visible.
    uint8_t buf[kKnetMsgMax + 8];
    std::memset(buf, 0xEE, sizeof buf);
    // One byte too few must fail as a whole; a partly written datagram would change buf[0].
    EXPECT_EQ(c.build(buf, c.len - 1), -1);
    EXPECT_EQ(buf[0], 0xEE);  // a refusal writes nothing
    ASSERT_EQ(c.build(buf, c.len), c.len);
    EXPECT_EQ(buf[c.len], 0xEE);
    KnetMsg m;
    EXPECT_EQ(knet_msg_decode(buf, c.len, kKnetMagic, &m), 0);
    // Another magic is refused although the trailer is right.
    EXPECT_EQ(knet_msg_decode(buf, c.len, kKnetMagic + 1, &m), -1);
    // Flips one bit in the last trailer byte while the body stays intact.
    buf[c.len - 1] ^= 0x40;
    EXPECT_EQ(knet_msg_decode(buf, c.len, kKnetMagic, &m), -1);
  }
}

TEST(KnetMsg, DecodedFieldsRoundTrip) {
  KnetMsg m;
  // Values with unequal bytes are used in several of these messages, so swapped bytes or exchanged
  // fields do not pass.
  ASSERT_EQ(decode(built([](uint8_t* b, int c) { return knet_msg_start(b, c, kKnetMagic, kKey, 0xA1B2C3D4); }), m), 0);
  EXPECT_EQ(m.start_tick, 0xA1B2C3D4u);
  // The start builder takes no sender, and the field reads back as 0.
  EXPECT_EQ(m.sender, 0);

  ASSERT_EQ(decode(built([](uint8_t* b, int c) { return knet_msg_delay_change(b, c, kKnetMagic, kKey, 6, 321); }), m), 0);
  EXPECT_EQ(m.new_delay, 6);
  EXPECT_EQ(m.delay_tick, 321u);

  ASSERT_EQ(decode(built([](uint8_t* b, int c) {
                     return knet_msg_input_digest(b, c, kKnetMagic, kKey, 2, 0xBEEF, 10, 0xCAFEF00D);
                   }),
                   m),
            0);
  EXPECT_EQ(m.sender, 2);
  EXPECT_EQ(m.generation, 0xBEEF);
  EXPECT_EQ(m.digest_tick, 10u);
  EXPECT_EQ(m.digest, 0xCAFEF00Du);

  ASSERT_EQ(decode(built([](uint8_t* b, int c) {
                     return knet_msg_ready_request(b, c, kKnetMagic, kKey, 1, 7, 3, 0x05, 100, 200, 0x01020304);
                   }),
                   m),
            0);
  EXPECT_EQ(m.ready_round, 0x01020304u);
  // The form without a digest; the flag tells a reader whether digest bytes came with the request.
  EXPECT_EQ(m.ready_has_sha, 0);
  EXPECT_EQ(m.ready_op, 7);
  EXPECT_EQ(m.ready_slot, 3);
  EXPECT_EQ(m.ready_mask, 0x05);
  EXPECT_EQ(m.ready_size, 100u);
  EXPECT_EQ(m.ready_value, 200u);

  ASSERT_EQ(decode(built([](uint8_t* b, int c) { return knet_msg_note(b, c, kKnetMagic, kKey, 1, 4, 99, 0x1111, 0x2222); }), m), 0);
  EXPECT_EQ(m.note_kind, 4);
  EXPECT_EQ(m.note_value, 99u);
  EXPECT_EQ(m.note_h0, 0x1111);
  EXPECT_EQ(m.note_h1, 0x2222);

  ASSERT_EQ(decode(built([](uint8_t* b, int c) {
                     return knet_msg_rb_baseline(b, c, kKnetMagic, kKey, 1, 11, 12, 13, 14, 15, 16);
                   }),
                   m),
            0);
  EXPECT_EQ(m.rb_epoch, 11u);
  EXPECT_EQ(m.rb_load_tick, 12u);
  EXPECT_EQ(m.rb_ext_digest, 16u);
  // No generation tag was added with knet_msg_seal, so the decoder reports none.
  EXPECT_EQ(m.tagged, 0);

  // Seal rows travel as v0, v1, c2, c0, c1, c3, d and come back in their own order.
  KnetSealRow rows[2] = {{500, 0x0102, 0x0304, 0xC0, 0xC1, 0xC2, 0xC3, 0xDD},
                         {501, 0x0506, 0x0708, 0x10, 0x11, 0x12, 0x13, 0x14}};
  const Bytes sr = built([&](uint8_t* b, int c) { return knet_msg_rb_seal_rows(b, c, kKnetMagic, kKey, 1, 2, 3, 4, 5, rows, 2); });
  const uint8_t wire0[9] = {0x02, 0x01, 0x04, 0x03, 0xC2, 0xC0, 0xC1, 0xC3, 0xDD};
  // The rows start at byte 30, which is the 34 bytes of a message without rows less its 4-byte
  // trailer.
  EXPECT_EQ(0, std::memcmp(sr.data() + 30, wire0, 9));
  ASSERT_EQ(decode(sr, m), 0);
  KnetSealRow back;
  ASSERT_TRUE(knet_msg_seal_row(&m, 1, &back));
  // The nine bytes of a row hold no tick, yet row 1 comes back with 501, so its tick is worked out
  // from the rest of the datagram.
  EXPECT_EQ(back.tick, 501u);
  EXPECT_EQ(back.v0, 0x0506);
  EXPECT_EQ(back.c0, 0x10);
  EXPECT_EQ(back.c2, 0x12);
  EXPECT_EQ(back.d, 0x14);
  // Two rows have the indexes 0 and 1; an index past the end is refused.
  EXPECT_FALSE(knet_msg_seal_row(&m, 2, &back));
  KnetSealRow many[30] = {};
  EXPECT_EQ(knet_msg_rb_seal_rows(nullptr, 0, kKnetMagic, kKey, 1, 2, 3, 4, 5, nullptr, 1), -1);
  uint8_t big[400];
  // More rows than fit are cut to 24 rather than refused: 34 + 9 * 24 = 250 bytes. A caller has to
  // send the remaining rows itself.
  EXPECT_EQ(knet_msg_rb_seal_rows(big, sizeof big, kKnetMagic, kKey, 1, 2, 3, 4, 5, many, 30), 34 + 9 * 24);
}

TEST(KnetMsg, InputsBatchLimits) {
  KnetInputRecord recs[22] = {};
  for (int i = 0; i < 22; ++i) {
    // Tick and data bytes both follow the index, so an entry read from the wrong place is noticed.
    recs[i].tick = uint32_t(100 + i);
    recs[i].len = 32;
    std::memset(recs[i].data, i, 32);
  }
  uint8_t buf[kKnetMsgMax];
  // The largest batch: 18 + 21 * 38 + 4 = 820. One entry more is refused below, not cut.
  ASSERT_EQ(knet_msg_inputs(buf, sizeof buf, kKnetMagic, kKey, 1, 3, 99, recs, 21), 820);
  KnetMsg m;
  ASSERT_EQ(knet_msg_decode(buf, 820, kKnetMagic, &m), 0);
  EXPECT_EQ(m.entry_count, 21);
  EXPECT_EQ(m.entries[20].tick, 120u);
  EXPECT_EQ(m.entries[20].data[31], 20);
  EXPECT_EQ(m.ack_count, 0);
  EXPECT_EQ(m.generation, 3);
  EXPECT_EQ(m.ack_tick, 99u);

  EXPECT_EQ(knet_msg_inputs(buf, sizeof buf, kKnetMagic, kKey, 1, 0, 0, recs, 22), -1);
  EXPECT_EQ(knet_msg_inputs(buf, sizeof buf, kKnetMagic, kKey, 1, 0, 0, recs, 0), -1);
  EXPECT_EQ(knet_msg_inputs(buf, sizeof buf, kKnetMagic, kKey, 1, 0, 0, nullptr, 1), -1);
  recs[0].len = 33;
  EXPECT_EQ(knet_msg_inputs(buf, sizeof buf, kKnetMagic, kKey, 1, 0, 0, recs, 1), -1);
  // Put back to 32, because the list checks below need a valid record in order to fail for their
  // own reason.
  recs[0].len = 32;
  const uint32_t acks[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // A list holds 3 to 8 ticks: 2 and 9 are refused, as is a missing array.
  EXPECT_EQ(knet_msg_inputs_acks(buf, sizeof buf, kKnetMagic, kKey, 1, 0, 0, recs, 1, 2, acks), -1);
  EXPECT_EQ(knet_msg_inputs_acks(buf, sizeof buf, kKnetMagic, kKey, 1, 0, 0, recs, 1, 9, acks), -1);
  EXPECT_EQ(knet_msg_inputs_acks(buf, sizeof buf, kKnetMagic, kKey, 1, 0, 0, recs, 1, 3, nullptr), -1);

  const int n = knet_msg_inputs_acks(buf, sizeof buf, kKnetMagic, kKey, 1, 0, 0, recs, 1, 8, acks);
  ASSERT_EQ(n, 18 + 38 + 1 + 32 + 4);
  ASSERT_EQ(knet_msg_decode(buf, n, kKnetMagic, &m), 0);
  EXPECT_EQ(m.ack_count, 8);
  EXPECT_EQ(m.acks[7], 8u);

  // Hand-made variants of a one-entry batch (8 input bytes), each with a valid trailer.
  const Bytes one = built([&](uint8_t* b, int c) {
    KnetInputRecord r = recs[0];
    // With 8 input bytes the whole datagram is 18 + 6 + 8 + 4 = 36 bytes.
    r.len = 8;
    return knet_msg_inputs(b, c, kKnetMagic, kKey, 1, 0, 0, &r, 1);
  });
  // Works on a fresh copy each time and renews the trailer after the edit, so a refusal comes from
  // the edited field and not from the hash.
  auto variant = [&](const std::function<void(Bytes&)>& edit) {
    Bytes d = one;
    edit(d);
    refit(d);
    KnetMsg out;
    return decode(d, out);
  };
  // The unedited copy must pass, otherwise the refusals below would prove nothing.
  EXPECT_EQ(variant([](Bytes&) {}), 0);
  // Byte 11 is the number of entries, and byte 22 the low byte of the first entry's length.
  EXPECT_EQ(variant([](Bytes& d) { d[11] = 0; }), -1);   // no entries
  EXPECT_EQ(variant([](Bytes& d) { d[11] = 22; }), -1);  // 22 entries
  EXPECT_EQ(variant([](Bytes& d) { d[11] = 2; }), -1);   // second entry missing
  EXPECT_EQ(variant([](Bytes& d) { d[22] = 33; }), -1);  // entry longer than 32
  EXPECT_EQ(variant([](Bytes& d) { d[22] = 9; }), -1);   // data runs into the trailer
  // A list byte of 2, and lists whose length is not 4 k.
  EXPECT_EQ(variant([](Bytes& d) { d.insert(d.end() - 4, {2, 0, 0, 0, 0, 0, 0, 0, 0}); }), -1);
  // Thirteen bytes go in before the trailer, so the first of them is at size - 4 - 13. Set to 3,
  // it announces 3 * 4 = 12 bytes of ticks, which is exactly what follows.
  EXPECT_EQ(variant([](Bytes& d) { d.insert(d.end() - 4, 13, 0); d[d.size() - 17] = 3; }), 0);
  // Here only 11 bytes follow the count, and in the next case 13; both differ from the 12
  // announced.
  EXPECT_EQ(variant([](Bytes& d) { d.insert(d.end() - 4, 12, 0); d[d.size() - 16] = 3; }), -1);
  EXPECT_EQ(variant([](Bytes& d) { d.insert(d.end() - 4, 14, 0); d[d.size() - 18] = 3; }), -1);
}

TEST(KnetMsg, GenerationTagOnEpisodeControl) {
  uint8_t buf[64];
  int n = knet_msg_build_rb_sync(buf, 34, kKnetMagic, kKey, 1, 2, 3, 4, 5, 6, 7, 8);
  ASSERT_EQ(n, 34);
  // The generation tag takes 2 bytes, so 34 needs a capacity of 36. The decode below shows that
  // the refused call left the message valid.
  EXPECT_EQ(knet_msg_seal(buf, n, 35, 0x4242), -1);  // no room: untouched
  KnetMsg m;
  EXPECT_EQ(knet_msg_decode(buf, 34, kKnetMagic, &m), 0);
  // The result decodes, so the trailer has been renewed over the message and its tag.
  ASSERT_EQ(knet_msg_seal(buf, n, sizeof buf, 0x4242), 36);
  ASSERT_EQ(knet_msg_decode(buf, 36, kKnetMagic, &m), 0);
  EXPECT_EQ(m.tagged, 1);
  EXPECT_EQ(m.generation, 0x4242);
  EXPECT_EQ(m.rb_v1, 8u);
  // 13 bytes are too short to be a message, so there is nothing to tag.
  EXPECT_EQ(knet_msg_seal(buf, 13, sizeof buf, 1), -1);

  // This type may be followed by nothing or by the 2-byte tag; 1 or 3 extra bytes are neither. The
  // slice's last four bytes move to the end, where refit overwrites them.
  for (int extra : {1, 3}) {
    Bytes d(buf, buf + 34);
    d.insert(d.end() - 4, size_t(extra), 0x55);
    refit(d);
    EXPECT_EQ(decode(d, m), -1) << extra;
  }
  // Other types ignore bytes between their fields and the trailer.
  Bytes j = built([](uint8_t* b, int c) { return knet_msg_join(b, c, kKnetMagic, kKey, 1); });
  j.insert(j.end() - 4, 3, 0x55);
  refit(j);
  EXPECT_EQ(decode(j, m), 0);
  // The types at both ends of the rb group are tagged, while the two checked below are not.
  for (int t : {KNET_MSG_RB_SYNC, KNET_MSG_RB_RESOLVED}) EXPECT_TRUE(knet_msg_is_tagged(t));
  for (int t : {KNET_MSG_READY_GO, KNET_MSG_TEXT}) EXPECT_FALSE(knet_msg_is_tagged(t));
}

TEST(KnetMsg, RefusedShapes) {
  KnetMsg m;
  const Bytes hello = built([](uint8_t* b, int c) { return knet_msg_hello(b, c, kKnetMagic, kKey, 0, 2, 3); });
  // Nine bytes cannot hold the header, so the length has to be checked before any field is read.
  EXPECT_EQ(knet_msg_decode(hello.data(), 9, kKnetMagic, &m), -1);
  EXPECT_EQ(knet_msg_decode(hello.data(), 18, kKnetMagic, nullptr), -1);
  // Type numbers the decoder does not know. The type has 16 bits, low byte at 4 and high byte at
  // 5.
  for (uint16_t type : {0, 15, 19, 29, 0xFFFF}) {
    Bytes d = hello;
    d[4] = uint8_t(type);
    d[5] = uint8_t(type >> 8);
    refit(d);
    EXPECT_EQ(decode(d, m), -1) << type;
  }
  // Too short for its type (a 26-byte type in 22 bytes).
  Bytes s = built([](uint8_t* b, int c) { return knet_msg_delay_change(b, c, kKnetMagic, kKey, 4, 9); });
  s[4] = KNET_MSG_XFER_ACK;
  refit(s);
  EXPECT_EQ(decode(s, m), -1);

  static const uint8_t data[1121] = {};
  uint8_t buf[kKnetMsgMax];
  // A chunk carries 1 to 1120 bytes; an empty one, one byte too many and a missing source are all
  // refused.
  EXPECT_EQ(knet_msg_xfer_chunk(buf, sizeof buf, kKnetMagic, kKey, 1, 2, 0, data, 0), -1);
  EXPECT_EQ(knet_msg_xfer_chunk(buf, sizeof buf, kKnetMagic, kKey, 1, 2, 0, data, 1121), -1);
  EXPECT_EQ(knet_msg_xfer_chunk(buf, sizeof buf, kKnetMagic, kKey, 1, 2, 0, nullptr, 4), -1);
  Bytes ch = built([](uint8_t* b, int c) { return knet_msg_xfer_chunk(b, c, kKnetMagic, kKey, 1, 2, 0, data, 4); });
  // The length sits in bytes 22 and 23. Zero and 1121 break the limits, and 5 claims one byte more
  // than the 4 that arrived.
  for (uint16_t n : {0, 1121, 5}) {
    Bytes d = ch;
    d[22] = uint8_t(n);
    d[23] = uint8_t(n >> 8);
    refit(d);
    EXPECT_EQ(decode(d, m), -1) << n;
  }
  // Zero rows with a null array is valid and gives the bare 34 bytes.
  Bytes rows = built([](uint8_t* b, int c) { return knet_msg_rb_seal_rows(b, c, kKnetMagic, kKey, 1, 2, 3, 4, 5, nullptr, 0); });
  // Byte 12 is the row count: 1 announces a row that is not there, and 25 is over the limit of 24.
  for (uint8_t n : {1, 25}) {
    Bytes d = rows;
    d[12] = n;
    refit(d);
    EXPECT_EQ(decode(d, m), -1) << int(n);
  }
}

// The batch that carries digests: every field back, with and without the per-slot list; the
// features of HELLO and JOIN (an 18-byte one announces none); the shapes refused.
TEST(KnetMsg, InputsCarryRoundTripAndRefusedShapes) {
  KnetMsg m;
  // The last argument adds the features; without it the builder makes the shorter 18-byte form,
  // which reads back as 0.
  ASSERT_EQ(decode(built([](uint8_t* b, int c) { return knet_msg_hello(b, c, kKnetMagic, kKey, 1, 2, 3, 0x15); }), m), 0);
  EXPECT_EQ(m.features, 0x15u);
  EXPECT_EQ(m.hello_version, kKnetWireVersion);
  EXPECT_EQ(m.hello_delay, 3);
  ASSERT_EQ(decode(built([](uint8_t* b, int c) { return knet_msg_join(b, c, kKnetMagic, kKey, 1, kKnetFeatures); }), m), 0);
  EXPECT_EQ(m.features, kKnetFeatures);
  ASSERT_EQ(decode(built([](uint8_t* b, int c) { return knet_msg_join(b, c, kKnetMagic, kKey, 1); }), m), 0);
  EXPECT_EQ(m.features, 0u);

  KnetInputRecord recs[2] = {};
  recs[0].tick = 40, recs[0].len = 2, recs[0].data[1] = 0xAB;
  // A record without input bytes is valid and still takes its 6 bytes of tick and length.
  recs[1].tick = 41, recs[1].len = 0;
  const KnetCarried digests[2] = {{38, 0xD1D1D1D1}, {39, 0xD2D2D2D2}};
  const KnetCarried report = {37, 0x5EED};
  const uint32_t acks[3] = {7, 8, 0xFFFFFFFF};
  // With 0 slots the array is still passed, but no list is written.
  for (int slots : {0, 3}) {
    SCOPED_TRACE(slots);
    const Bytes d = built([&](uint8_t* b, int c) {
      return knet_msg_inputs_carry(b, c, kKnetMagic, kKey, 1, 0x0102, 36, recs, 2, slots, acks, digests, 2, &report, 1);
    });
    // The records take 6 + 2 and 6 bytes, the two counts 2, and the three tick and digest pairs 3
    // * 8 = 24. That gives 62 bytes without the list and 75 with it.
    ASSERT_EQ(int(d.size()), 18 + 8 + 6 + 2 + 24 + (slots ? 13 : 0) + 4);
    ASSERT_EQ(decode(d, m), 0);
    EXPECT_EQ(m.type, KNET_MSG_INPUTS_CARRY);
    EXPECT_EQ(m.generation, 0x0102);
    EXPECT_EQ(m.ack_tick, 36u);
    ASSERT_EQ(m.entry_count, 2);
    EXPECT_EQ(m.entries[0].tick, 40u);
    EXPECT_EQ(m.entries[0].data[1], 0xAB);
    EXPECT_EQ(m.entries[1].len, 0);
    ASSERT_EQ(m.digest_count, 2);
    EXPECT_EQ(m.digests[1].tick, 39u);
    EXPECT_EQ(m.digests[1].digest, 0xD2D2D2D2u);
    ASSERT_EQ(m.report_count, 1);
    EXPECT_EQ(m.reports[0].tick, 37u);
    EXPECT_EQ(m.reports[0].digest, 0x5EEDu);
    EXPECT_EQ(m.ack_count, slots);
    if (slots) {
      EXPECT_EQ(m.acks[2], 0xFFFFFFFFu);
    }
    // The counts are checked against what the datagram holds.
    const size_t digest_count_at = 18 + 8 + 6;
    // Byte 32 is the digest count. Six pairs would need 48 bytes and 17 would need 136, more than
    // follows in either form.
    for (uint8_t n : {uint8_t(6), uint8_t(17)}) {
      Bytes bad = d;
      bad[digest_count_at] = n;
      refit(bad);
      EXPECT_EQ(decode(bad, m), -1) << int(n);
    }
    // Takes away the trailer, the list if there is one, and the report's 8 bytes, while the report
    // count stays 1. With four bytes added back for a new trailer, both forms end up 54 bytes
    // long.
    Bytes cut(d.begin(), d.end() - 4 - (slots ? 13 : 0) - 8);  // the report's bytes missing
    cut.resize(cut.size() + 4);
    refit(cut);
    EXPECT_EQ(decode(cut, m), -1);
  }
  KnetCarried many[kKnetMaxCarried + 1] = {};
  uint8_t buf[kKnetMsgMax];
  // One digest over the limit is refused. The next two calls fail for having no input records and
  // for a list of 2.
  EXPECT_EQ(knet_msg_inputs_carry(buf, sizeof buf, kKnetMagic, kKey, 1, 0, 0, recs, 2, 0, nullptr, many,
                                  kKnetMaxCarried + 1, nullptr, 0), -1);
  EXPECT_EQ(knet_msg_inputs_carry(buf, sizeof buf, kKnetMagic, kKey, 1, 0, 0, recs, 0, 0, nullptr, many, 1,
                                  nullptr, 0), -1);
  EXPECT_EQ(knet_msg_inputs_carry(buf, sizeof buf, kKnetMagic, kKey, 1, 0, 0, recs, 2, 2, acks, many, 1,
                                  nullptr, 0), -1);
  // The fullest batch still fits a datagram.
  KnetInputRecord full[kKnetMaxInputEntries] = {};
  for (KnetInputRecord& r : full) r.len = kKnetMaxInputBytes;
  const uint32_t acks8[8] = {};
  // The capacity is the inner limit, so the fullest batch still leaves the 24 bytes that
  // knet_msg_auth_seal adds.
  EXPECT_GT(knet_msg_inputs_carry(buf, kKnetMsgInnerMax, kKnetMagic, kKey, 1, 0, 0, full, kKnetMaxInputEntries, 8,
                                  acks8, many, kKnetMaxCarried, many, kKnetMaxCarried), 0);
}

TEST(KnetMsg, TextsAreCutNotRefused) {
  const std::string long_text(2000, 'x');
  uint8_t buf[kKnetMsgMax];
  const int n = knet_msg_text(buf, sizeof buf, kKnetMagic, kKey, 1, long_text.data(), long_text.size());
  // 2000 characters are cut to 1023.
  ASSERT_EQ(n, 18 + 1023);
  KnetMsg m;
  ASSERT_EQ(knet_msg_decode(buf, n, kKnetMagic, &m), 0);
  EXPECT_EQ(m.text_len, 1023);
  // strlen agreeing with text_len shows that the decoder terminates the text at its greatest
  // length too.
  EXPECT_EQ(std::strlen(m.text), 1023u);

  const int nn = knet_msg_name(buf, sizeof buf, kKnetMagic, kKey, 1, 7, long_text.data(), long_text.size());
  // Names have a limit of their own, 95 characters.
  ASSERT_EQ(nn, 18 + 95);
  ASSERT_EQ(knet_msg_decode(buf, nn, kKnetMagic, &m), 0);
  EXPECT_EQ(m.name_attr, 7);
  EXPECT_EQ(std::string(m.name), std::string(95, 'x'));

  // A length field beyond what arrived, or beyond the text's limit, is refused.
  Bytes t(buf, buf + knet_msg_text(buf, sizeof buf, kKnetMagic, kKey, 1, "hi", 2));
  // The length sits in bytes 12 and 13; "hi" brought 2 bytes, so 3 is beyond what arrived.
  for (uint16_t len : {3, 1024}) {
    Bytes d = t;
    d[12] = uint8_t(len);
    d[13] = uint8_t(len >> 8);
    refit(d);
    EXPECT_EQ(decode(d, m), -1) << len;
  }
}

TEST(KnetMsg, InputRing) {
  static KnetInputRecord ring[kKnetRingSize];
  knet_ring_clear(ring);
  EXPECT_EQ(knet_ring_max_tick(ring), 0u);
  KnetInputRecord r{};
  r.tick = 2;
  r.len = 1;
  r.data[0] = 9;
  r.valid = 1;
  knet_ring_put(ring, &r);
  KnetInputRecord out{};
  // Ticks 2 and 130 share a place in the ring, so a lookup has to compare the stored tick and not
  // only find the place filled.
  EXPECT_EQ(knet_ring_get(ring, 130, &out), 0);
  ASSERT_EQ(knet_ring_get(ring, 2, &out), 1);
  EXPECT_EQ(out.data[0], 9);
  KnetInputRecord invalid = r;
  invalid.valid = 0;
  invalid.tick = 3;
  knet_ring_put(ring, &invalid);
  // A record stored with `valid` 0 counts as absent even though its tick matches.
  EXPECT_EQ(knet_ring_get(ring, 3, &out), 0);
  r.tick = 0xFFFFFF80u;  // same index as 0; unsigned maximum wins
  knet_ring_put(ring, &r);
  // Read as a signed number this tick would be -128 and lose to 2.
  EXPECT_EQ(knet_ring_max_tick(ring), 0xFFFFFF80u);
  r.tick = 130;  // replaces tick 2
  knet_ring_put(ring, &r);
  // Storing 130 overwrote tick 2; the ring keeps one record per place and gives no notice of the
  // loss.
  EXPECT_EQ(knet_ring_get(ring, 2, &out), 0);
  EXPECT_EQ(knet_ring_get(ring, 130, &out), 1);
}

}  // namespace
