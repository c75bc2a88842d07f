/*
 * Builds, checks and unpacks the datagrams peers exchange, and adds and verifies the keyed tag
 * around them. To send, a builder fills the header through begin or simple, writes its fields at
 * fixed offsets and ends with finish; knet_msg_seal may then insert a generation tag, and
 * knet_msg_auth_seal comes last because its tag covers every byte before it. Receiving runs the
 * other way: knet_msg_auth_open, then knet_replay_accept on the number it yields, then
 * knet_msg_decode on the inner length it returns. Nothing is shared between calls except what the
 * caller passes in. Each layout is spelled out in its builder, in min_length and in the decoder,
 * so a changed offset or size must be changed in all of them.
 */
#include "net/knet_msg.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace {

// Writing byte by byte fixes the wire order whatever the host's byte order, and p needs no
// alignment: 0x1234 goes out as 34 12.
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p) {
  // The casts come before the shifts because a byte promotes to a signed int, which cannot hold a
  // value of 0x80 or more shifted left by 24.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Magic in bytes 0 to 3, type in 4 and 5, key in 6 to 9, then four bytes whose meaning depends on
// the type. With the trailer, no datagram is shorter than 18 bytes.
constexpr int kHeader = 14;
constexpr int kTrailer = 4;

// Starts a datagram of exactly `len` bytes: refuses a buffer that cannot hold it, clears it and
// writes the header. Bytes 10 to 13 are the caller's.
bool begin(uint8_t* buf, int cap, int len, uint32_t magic, uint16_t type, uint32_t key) {
  // These checks precede the first write, so a refused call leaves the buffer as it was.
  if (!buf || cap < len || len > kKnetMsgInnerMax) return false;
  // Some layouts have bytes that no builder sets, such as 24 and 25 of an XFER_CHUNK. Clearing
  // keeps old buffer contents out of the datagram and gives equal fields equal bytes.
  std::memset(buf, 0, size_t(len));
  put32(buf, magic);
  put16(buf + 4, type);
  put32(buf + 6, key);
  return true;
}

// Has to be the last write of a builder, since the trailer hashes everything before it. For 18
// bytes it hashes 0 to 13 and stores the result at 14 to 17; a later change to any hashed byte
// makes knet_msg_decode refuse the datagram.
int finish(uint8_t* buf, int len) {
  put32(buf + len - kTrailer, knet_msg_fnv1a(buf, size_t(len - kTrailer)));
  return len;
}

// The common shape of most types: header bytes 10..13 and up to four u32 from offset 14.
int simple(uint8_t* buf, int cap, uint32_t magic, uint16_t type, uint32_t key, int len, uint8_t b10,
           uint8_t b11, uint8_t b12, uint8_t b13) {
  // The trailer is not written here. Callers use the result only as a success test, may overwrite
  // bytes 11 to 13 with wider fields, and must still call finish.
  if (!begin(buf, cap, len, magic, type, key)) return -1;
  buf[10] = b10;
  buf[11] = b11;
  buf[12] = b12;
  buf[13] = b13;
  return len;
}

// The digests an INPUTS_CARRY holds, after the entries.
struct Carry {
  const KnetCarried* digests;
  int digest_count;
  const KnetCarried* reports;
  int report_count;
};

// Works in two passes: the first validates and adds up the length, the second writes with no
// bounds checks, so every write must be matched by a term in the sum. The slot list is not checked
// here; the public callers do that. The fullest batch, 21 entries of 32 bytes with both digest
// lists full and 8 acks, is 22 + 798 + 258 + 33 = 1111 bytes.
int inputs_common(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                  uint16_t generation, uint32_t ack_tick, const KnetInputRecord* records, int count,
                  int slot_count, const uint32_t* slot_acks, const Carry* carry = nullptr) {
  if (count < 1 || count > kKnetMaxInputEntries || !records) return -1;
  // The 18 covers the header and the ack tick. One entry with 4 input bytes adds 6 + 4, for 32 in
  // all.
  int len = 18 + kTrailer;
  for (int i = 0; i < count; ++i) {
    if (records[i].len > kKnetMaxInputBytes) return -1;
    len += 6 + records[i].len;
  }
  if (carry) {
    // A null list is accepted only together with a count of 0.
    if (carry->digest_count < 0 || carry->digest_count > kKnetMaxCarried || carry->report_count < 0 ||
        carry->report_count > kKnetMaxCarried || (carry->digest_count && !carry->digests) ||
        (carry->report_count && !carry->reports))
      return -1;
    // The two count bytes are sent even when both lists are empty, because the decoder expects
    // them in every INPUTS_CARRY.
    len += 2 + 8 * (carry->digest_count + carry->report_count);
  }
  // Without a list, not even a zero count is written: decode_inputs takes any bytes left after the
  // entries and digests as the ack list.
  if (slot_count) len += 1 + 4 * slot_count;
  if (!begin(buf, cap, len, magic, carry ? KNET_MSG_INPUTS_CARRY : KNET_MSG_INPUTS, key)) return -1;
  buf[10] = sender;
  buf[11] = uint8_t(count);
  put16(buf + 12, generation);
  put32(buf + 14, ack_tick);
  uint8_t* p = buf + 18;
  for (int i = 0; i < count; ++i) {
    put32(p, records[i].tick);
    put16(p + 4, records[i].len);
    // Only the used bytes travel, so entries vary in size and can be found only by walking from
    // the first. The record's valid flag is neither sent nor looked at here.
    std::memcpy(p + 6, records[i].data, records[i].len);
    p += 6 + records[i].len;
  }
  if (carry) {
    // Digests go before reports, each list behind its own count byte; decode_inputs relies on this
    // order, as nothing on the wire names the lists.
    const KnetCarried* lists[2] = {carry->digests, carry->reports};
    const int counts[2] = {carry->digest_count, carry->report_count};
    for (int l = 0; l < 2; ++l) {
      *p++ = uint8_t(counts[l]);
      for (int i = 0; i < counts[l]; ++i, p += 8) {
        put32(p, lists[l][i].tick);
        put32(p + 4, lists[l][i].digest);
      }
    }
  }
  if (slot_count) {
    *p++ = uint8_t(slot_count);
    for (int i = 0; i < slot_count; ++i, p += 4) put32(p, slot_acks[i]);
  }
  return finish(buf, len);
}

}  // namespace

// An unkeyed checksum: it reveals damage, while proof of the sender comes from the HMAC tag. Each
// byte is XORed in before the multiplication, which wraps modulo 2^32. A null pointer or a count
// of 0 returns the starting value.
uint32_t knet_msg_fnv1a(const void* bytes, size_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint32_t h = 0x811C9DC5u;
  for (size_t i = 0; p && i < count; ++i) {
    h ^= p[i];
    h *= 16777619u;
  }
  return h;
}

// Tests a numeric range, so a type given a number from 20 to 25 becomes tagged and the decoder
// then enforces its exact length. DIGEST_REPORT (24) is inside, TEXT (26) outside.
bool knet_msg_is_tagged(int type) { return type >= KNET_MSG_RB_SYNC && type <= KNET_MSG_RB_RESOLVED; }

// ---- Builders ----

int knet_msg_hello(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                   uint8_t slot_count, uint8_t delay, uint32_t features) {
  // The length alone tells the receiver whether features follow, so a value of 0 is sent as the
  // short form and decodes to 0 as well.
  const int len = features ? 22 : 18;
  if (simple(buf, cap, magic, KNET_MSG_HELLO, key, len, sender, slot_count, delay, kKnetWireVersion) < 0)
    return -1;
  if (features) put32(buf + 14, features);
  return finish(buf, len);
}

int knet_msg_join(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender, uint32_t features) {
  const int len = features ? 22 : 18;
  if (simple(buf, cap, magic, KNET_MSG_JOIN, key, len, sender, 0, 0, 0) < 0) return -1;
  if (features) put32(buf + 14, features);
  return finish(buf, len);
}

int knet_msg_start(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint32_t start_tick) {
  // Uses begin directly because the start tick fills bytes 10 to 13, leaving no sender byte; the
  // decoder reports sender 0 for this type.
  if (!begin(buf, cap, 18, magic, KNET_MSG_START, key)) return -1;
  put32(buf + 10, start_tick);
  return finish(buf, 18);
}

int knet_msg_inputs(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                    uint16_t generation, uint32_t ack_tick, const KnetInputRecord* records, int count) {
  return inputs_common(buf, cap, magic, key, sender, generation, ack_tick, records, count, 0, nullptr);
}

int knet_msg_inputs_acks(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                         uint16_t generation, uint32_t ack_tick, const KnetInputRecord* records,
                         int count, int slot_count, const uint32_t* slot_acks) {
  // Refuses counts below 3 just as decode_inputs does, so this never builds an ack list the
  // decoder would reject.
  if (slot_count < 3 || slot_count > kKnetMaxSlots || !slot_acks) return -1;
  return inputs_common(buf, cap, magic, key, sender, generation, ack_tick, records, count,
                       slot_count, slot_acks);
}

int knet_msg_inputs_carry(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                          uint16_t generation, uint32_t ack_tick, const KnetInputRecord* records,
                          int count, int slot_count, const uint32_t* slot_acks,
                          const KnetCarried* digests, int digest_count, const KnetCarried* reports,
                          int report_count) {
  if (slot_count && (slot_count < 3 || slot_count > kKnetMaxSlots || !slot_acks)) return -1;
  // Borrows the caller's arrays for the length of the call. Passing a Carry, even with both counts
  // 0, is what selects the INPUTS_CARRY type.
  const Carry carry{digests, digest_count, reports, report_count};
  return inputs_common(buf, cap, magic, key, sender, generation, ack_tick, records, count, slot_count,
                       slot_acks, &carry);
}

int knet_msg_delay_change(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t new_delay,
                          uint32_t from_tick) {
  // The new delay takes byte 10, where most types have the sender, so the decoder reports sender 0
  // here too.
  if (simple(buf, cap, magic, KNET_MSG_DELAY_CHANGE, key, 22, new_delay, 0, 0, 0) < 0) return -1;
  put32(buf + 14, from_tick);
  return finish(buf, 22);
}

int knet_msg_input_digest(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                          uint16_t generation, uint32_t tick, uint32_t digest) {
  if (simple(buf, cap, magic, KNET_MSG_INPUT_DIGEST, key, 26, sender, 0, 0, 0) < 0) return -1;
  // Spans bytes 11 and 12, over the zeros simple put there; byte 13 stays 0.
  put16(buf + 11, generation);
  put32(buf + 14, tick);
  put32(buf + 18, digest);
  return finish(buf, 26);
}

int knet_msg_leave(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender) {
  if (simple(buf, cap, magic, KNET_MSG_LEAVE, key, 18, sender, 0, 0, 0) < 0) return -1;
  return finish(buf, 18);
}

int knet_msg_xfer_head(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                       uint8_t op, uint8_t arg, uint32_t id, uint32_t total, uint32_t blob_hash) {
  if (simple(buf, cap, magic, KNET_MSG_XFER_HEAD, key, 30, sender, op, arg, 0) < 0) return -1;
  put32(buf + 14, id);
  put32(buf + 18, total);
  put32(buf + 22, blob_hash);
  return finish(buf, 30);
}

int knet_msg_xfer_chunk(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                        uint32_t id, uint32_t offset, const uint8_t* data, int len) {
  // Checking first keeps the total at 1150 or less and lets the length fit its u16. The decoder
  // refuses an empty chunk as well.
  if (len < 1 || len > kKnetMaxChunk || !data) return -1;
  const int total = 30 + len;
  if (simple(buf, cap, magic, KNET_MSG_XFER_CHUNK, key, total, sender, 0, 0, 0) < 0) return -1;
  put32(buf + 14, id);
  put32(buf + 18, offset);
  put16(buf + 22, uint16_t(len));
  std::memcpy(buf + 26, data, size_t(len));
  return finish(buf, total);
}

int knet_msg_xfer_ack(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                      uint32_t id, uint32_t received) {
  if (simple(buf, cap, magic, KNET_MSG_XFER_ACK, key, 26, sender, 0, 0, 0) < 0) return -1;
  put32(buf + 14, id);
  put32(buf + 18, received);
  return finish(buf, 26);
}

namespace {
// One layout for the three ready types, which differ only in the type number and byte 13. The
// longer request with a SHA-256 keeps the same offsets, so the decoder reads them all with one
// case.
int ready_common(uint8_t* buf, int cap, uint32_t magic, uint16_t type, uint32_t key, uint8_t sender,
                 uint8_t op, uint8_t slot, uint8_t b13, uint32_t size, uint32_t value, uint32_t round) {
  if (simple(buf, cap, magic, type, key, 30, sender, op, slot, b13) < 0) return -1;
  put32(buf + 14, size);
  put32(buf + 18, value);
  put32(buf + 22, round);
  return finish(buf, 30);
}
}  // namespace

int knet_msg_ready_request(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                           uint8_t op, uint8_t slot, uint8_t answered_mask, uint32_t size,
                           uint32_t value, uint32_t round) {
  return ready_common(buf, cap, magic, KNET_MSG_READY_REQUEST, key, sender, op, slot, answered_mask,
                      size, value, round);
}

int knet_msg_ready_request_sha(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                               uint8_t op, uint8_t slot, uint8_t answered_mask, uint32_t size,
                               uint32_t value, uint32_t round, const uint8_t* sha) {
  if (!sha)
    return knet_msg_ready_request(buf, cap, magic, key, sender, op, slot, answered_mask, size, value, round);
  // The 32 digest bytes sit where the short form has its trailer, giving 30 + 32 = 62. No flag
  // marks them; the decoder goes by the length.
  if (simple(buf, cap, magic, KNET_MSG_READY_REQUEST, key, 62, sender, op, slot, answered_mask) < 0) return -1;
  put32(buf + 14, size);
  put32(buf + 18, value);
  put32(buf + 22, round);
  std::memcpy(buf + 26, sha, 32);
  return finish(buf, 62);
}

int knet_msg_ready_answer(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                          uint8_t op, uint8_t slot, uint8_t accept, uint32_t size, uint32_t value,
                          uint32_t round) {
  // Any nonzero accept is sent as 1.
  return ready_common(buf, cap, magic, KNET_MSG_READY_ANSWER, key, sender, op, slot, accept ? 1 : 0,
                      size, value, round);
}

int knet_msg_ready_go(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                      uint8_t op, uint8_t slot, uint32_t size, uint32_t value, uint32_t round) {
  return ready_common(buf, cap, magic, KNET_MSG_READY_GO, key, sender, op, slot, 0, size, value, round);
}

int knet_msg_note(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender, uint8_t kind,
                  uint32_t value, uint16_t h0, uint16_t h1) {
  if (simple(buf, cap, magic, KNET_MSG_NOTE, key, 24, sender, kind, 0, 0) < 0) return -1;
  // Payload starts at byte 12 here, overwriting the two zeros from simple, so the header bytes 12
  // and 13 of a decoded NOTE are the low half of the value.
  put32(buf + 12, value);
  put16(buf + 16, h0);
  put16(buf + 18, h1);
  return finish(buf, 24);
}

int knet_msg_build_rb_sync(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                           uint8_t seat, uint8_t kind, uint8_t flags, uint32_t epoch, uint32_t tick,
                           uint32_t v0, uint32_t v1) {
  if (simple(buf, cap, magic, KNET_MSG_RB_SYNC, key, 34, sender, seat, kind, flags) < 0) return -1;
  put32(buf + 14, epoch);
  put32(buf + 18, tick);
  put32(buf + 22, v0);
  put32(buf + 26, v1);
  return finish(buf, 34);
}

int knet_msg_rb_seal_rows(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                          uint8_t seat, uint32_t epoch, uint32_t v0, uint32_t v1,
                          const KnetSealRow* rows, int count) {
  if (count < 0) return -1;
  // Rows past the limit are dropped while the call still succeeds: given 30 rows it sends the
  // first 24. A caller with more must split them over several calls.
  if (count > kKnetMaxSealRows) count = kKnetMaxSealRows;
  if (count > 0 && !rows) return -1;
  const int len = 34 + 9 * count;
  if (simple(buf, cap, magic, KNET_MSG_RB_SEAL_ROWS, key, len, sender, seat, uint8_t(count), 0) < 0)
    return -1;
  put32(buf + 14, epoch);
  put32(buf + 18, v0);
  put32(buf + 22, v1);
  // Only the first tick is sent, so the rows must be for consecutive ticks: rows for 100 and 102
  // would come back as 100 and 101. With no rows, rows may be null and is not read.
  put32(buf + 26, count ? rows[0].tick : 0);
  uint8_t* p = buf + 30;
  for (int i = 0; i < count; ++i, p += 9) {
    put16(p, rows[i].v0);
    put16(p + 2, rows[i].v1);
    p[4] = rows[i].c2;
    p[5] = rows[i].c0;
    p[6] = rows[i].c1;
    p[7] = rows[i].c3;
    p[8] = rows[i].d;
  }
  return finish(buf, len);
}

int knet_msg_rb_baseline(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                         uint32_t epoch, uint32_t load_tick, uint32_t core_digest, uint32_t ready,
                         uint32_t av_digest, uint32_t ext_digest) {
  if (simple(buf, cap, magic, KNET_MSG_RB_BASELINE, key, 40, sender, 0, 0, 0) < 0) return -1;
  // These fields also begin at byte 12 rather than 14, as they do in RB_POST, DIGEST_REPORT and
  // RB_RESOLVED.
  put32(buf + 12, epoch);
  put32(buf + 16, load_tick);
  put32(buf + 20, core_digest);
  put32(buf + 24, ready);
  put32(buf + 28, av_digest);
  put32(buf + 32, ext_digest);
  return finish(buf, 40);
}

int knet_msg_rb_post(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                     uint8_t flag, uint32_t epoch, uint32_t tip_tick, uint32_t core_digest,
                     uint32_t av_digest) {
  if (simple(buf, cap, magic, KNET_MSG_RB_POST, key, 32, sender, flag ? 1 : 0, 0, 0) < 0) return -1;
  put32(buf + 12, epoch);
  put32(buf + 16, tip_tick);
  put32(buf + 20, core_digest);
  put32(buf + 24, av_digest);
  return finish(buf, 32);
}

int knet_msg_digest_report(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                           uint32_t tick, uint32_t digest) {
  if (simple(buf, cap, magic, KNET_MSG_DIGEST_REPORT, key, 24, sender, 0, 0, 0) < 0) return -1;
  put32(buf + 12, tick);
  put32(buf + 16, digest);
  return finish(buf, 24);
}

int knet_msg_rb_resolved(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                         uint32_t tick) {
  if (simple(buf, cap, magic, KNET_MSG_RB_RESOLVED, key, 20, sender, 0, 0, 0) < 0) return -1;
  put32(buf + 12, tick);
  return finish(buf, 20);
}

int knet_msg_text(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                  const char* text, size_t len) {
  // A null text is sent as an empty one, whatever length came with it.
  if (!text) len = 0;
  // Cutting before the conversion to int keeps the total at 1041 or less, however large len was.
  if (len > size_t(kKnetMaxText)) len = kKnetMaxText;
  const int total = 18 + int(len);
  if (simple(buf, cap, magic, KNET_MSG_TEXT, key, total, sender, 0, 0, 0) < 0) return -1;
  put16(buf + 12, uint16_t(len));
  if (len) std::memcpy(buf + 14, text, len);
  return finish(buf, total);
}

int knet_msg_name(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                  uint8_t attribute, const char* name, size_t len) {
  if (!name) len = 0;
  if (len > size_t(kKnetMaxName)) len = kKnetMaxName;
  const int total = 18 + int(len);
  // At most 95, so the length fits in header byte 12; TEXT needs a u16 for its own.
  if (simple(buf, cap, magic, KNET_MSG_NAME, key, total, sender, attribute, uint8_t(len), 0) < 0)
    return -1;
  if (len) std::memcpy(buf + 14, name, len);
  return finish(buf, total);
}

// A 20-byte RB_RESOLVED has its trailer at 16; the tag replaces its first two bytes and a new
// trailer goes to 18, giving 22 bytes. The type is not checked, and knet_msg_decode looks for a
// tag only on the tagged types. Must run before knet_msg_auth_seal.
int knet_msg_seal(uint8_t* buf, int len, int cap, uint16_t generation) {
  if (!buf || len <= 13 || cap < len + 2 || len + 2 > kKnetMsgInnerMax) return -1;
  put16(buf + len - kTrailer, generation);
  return finish(buf, len + 2);
}

// ---- Decoder ----

namespace {

// The shortest datagram of each type (header, fields and trailer); 0 for a type there is none of.
int min_length(uint16_t type) {
  // A type missing from the switch keeps 0 and is refused by knet_msg_decode, so a new message
  // type has to be added here as well as to decode_fields.
  int min_len = 0;
  switch (type) {
    case KNET_MSG_HELLO: case KNET_MSG_JOIN: case KNET_MSG_START: case KNET_MSG_LEAVE:
    case KNET_MSG_TEXT: case KNET_MSG_NAME: min_len = 18; break;
    case KNET_MSG_INPUTS: min_len = 22; break;
    // Two more than INPUTS, for the two count bytes that are always present.
    case KNET_MSG_INPUTS_CARRY: min_len = 24; break;
    case KNET_MSG_DELAY_CHANGE: min_len = 22; break;
    case KNET_MSG_INPUT_DIGEST: case KNET_MSG_XFER_ACK: min_len = 26; break;
    case KNET_MSG_READY_REQUEST: case KNET_MSG_READY_ANSWER: case KNET_MSG_READY_GO: min_len = 30; break;
    case KNET_MSG_XFER_HEAD: case KNET_MSG_XFER_CHUNK: min_len = 30; break;
    case KNET_MSG_NOTE: case KNET_MSG_DIGEST_REPORT: min_len = 24; break;
    case KNET_MSG_RB_SYNC: case KNET_MSG_RB_SEAL_ROWS: min_len = 34; break;
    case KNET_MSG_RB_BASELINE: min_len = 40; break;
    case KNET_MSG_RB_POST: min_len = 32; break;
    case KNET_MSG_RB_RESOLVED: min_len = 20; break;
    default: break;
  }
  return min_len;
}

// An inputs datagram's fields: its entries, a carry's digests and reports, and the acks.
int decode_inputs(const uint8_t* d, int body_end, KnetMsg* m) {
  // Walks a cursor through parts of variable size, checking each against body_end before reading
  // it. A failure midway leaves m partly filled, which is why entry_count and the other counts are
  // set only once their list has been read.
  const int count = d[11];
  if (count < 1 || count > kKnetMaxInputEntries) return -1;
  m->generation = get16(d + 12);
  m->ack_tick = get32(d + 14);
  int p = 18;
  for (int i = 0; i < count; ++i) {
    // Two checks are needed: the first makes the entry's own length field readable, the second
    // makes sure the bytes that length promises are there.
    if (p + 6 > body_end) return -1;
    const uint16_t n = get16(d + p + 4);
    if (n > kKnetMaxInputBytes) return -1;
    if (p + 6 + n > body_end) return -1;
    KnetInputRecord& e = m->entries[i];
    e.tick = get32(d + p);
    e.len = n;
    std::memcpy(e.data, d + p + 6, n);
    e.valid = 1;
    p += 6 + n;
  }
  m->entry_count = uint8_t(count);
  if (m->type == KNET_MSG_INPUTS_CARRY) {
    // Same order as the builder: digests, then reports.
    KnetCarried* lists[2] = {m->digests, m->reports};
    uint8_t* counts[2] = {&m->digest_count, &m->report_count};
    for (int l = 0; l < 2; ++l) {
      if (p + 1 > body_end) return -1;
      const int n = d[p++];
      if (n > kKnetMaxCarried || p + 8 * n > body_end) return -1;
      for (int i = 0; i < n; ++i, p += 8) lists[l][i] = KnetCarried{get32(d + p), get32(d + p + 4)};
      *counts[l] = uint8_t(n);
    }
  }
  // Bytes left over can only be the ack list.
  if (p != body_end) {
    const int k = d[p];
    // The list must fill the rest exactly: k = 3 needs 12 bytes after its count byte, and 11 or 13
    // are refused.
    if (k < 3 || k > kKnetMaxSlots || body_end - (p + 1) != 4 * k) return -1;
    m->ack_count = uint8_t(k);
    for (int i = 0; i < k; ++i) m->acks[i] = get32(d + p + 1 + 4 * i);
  }
  return 0;
}

// The rollback types' fields (fields_end: where a seal's rows end).
int decode_rollback(const uint8_t* d, int len, KnetMsg* m, int* fields_end) {
  switch (m->type) {
    case KNET_MSG_RB_SYNC:
      m->rb_seat = d[11];
      m->rb_kind = d[12];
      m->rb_flags = d[13];
      m->rb_epoch = get32(d + 14);
      m->rb_tick = get32(d + 18);
      m->rb_v0 = get32(d + 22);
      m->rb_v1 = get32(d + 26);
      break;
    case KNET_MSG_RB_SEAL_ROWS: {
      const int n = d[12];
      // The 34 is the datagram without rows. Two rows need at least 52 bytes; the check against
      // the maximum keeps the copy inside rb_rows.
      if (n > kKnetMaxSealRows || len - 34 < 9 * n) return -1;
      m->rb_seat = d[11];
      m->rb_row_count = uint8_t(n);
      m->rb_epoch = get32(d + 14);
      m->rb_v0 = get32(d + 18);
      m->rb_v1 = get32(d + 22);
      m->rb_first_tick = get32(d + 26);
      // Rows stay as raw wire bytes; knet_msg_seal_row turns one into fields on request.
      for (int i = 0; i < n; ++i) std::memcpy(m->rb_rows[i], d + 30 + 9 * i, 9);
      *fields_end = 30 + 9 * n;
      break;
    }
    case KNET_MSG_RB_BASELINE:
      m->rb_epoch = get32(d + 12);
      m->rb_load_tick = get32(d + 16);
      m->rb_core_digest = get32(d + 20);
      m->rb_ready = get32(d + 24);
      m->rb_av_digest = get32(d + 28);
      m->rb_ext_digest = get32(d + 32);
      break;
    case KNET_MSG_RB_POST:
      m->rb_flag = d[11];
      m->rb_epoch = get32(d + 12);
      m->rb_tip_tick = get32(d + 16);
      m->rb_core_digest = get32(d + 20);
      m->rb_av_digest = get32(d + 24);
      break;
    case KNET_MSG_DIGEST_REPORT:
      // Shares its two fields with INPUT_DIGEST, so the type must be consulted to know which
      // digest they hold.
      m->digest_tick = get32(d + 12);
      m->digest = get32(d + 16);
      break;
    case KNET_MSG_RB_RESOLVED:
      m->rb_tick = get32(d + 12);
      break;
  }
  return 0;
}

// The fields of every type (fields_end: where they end, when the type's length does not say).
int decode_fields(const uint8_t* d, int len, int body_end, KnetMsg* m, int* fields_end) {
  switch (m->type) {
    case KNET_MSG_HELLO:
      m->hello_slots = d[11];
      m->hello_delay = d[12];
      m->hello_version = d[13];
      // The 18-byte form has a body_end of 14 and leaves features at the 0 set by the clearing;
      // the 22-byte form reaches 18.
      if (body_end >= 18) m->features = get32(d + 14);
      break;
    case KNET_MSG_JOIN:
      if (body_end >= 18) m->features = get32(d + 14);
      break;
    case KNET_MSG_LEAVE:
      break;
    case KNET_MSG_START:
      // Byte 10 was already read as the sender, but in a START it is the low byte of the tick.
      m->sender = 0;
      m->start_tick = get32(d + 10);
      break;
    case KNET_MSG_INPUTS:
    case KNET_MSG_INPUTS_CARRY:
      return decode_inputs(d, body_end, m);
    case KNET_MSG_DELAY_CHANGE:
      m->sender = 0;
      m->new_delay = d[10];
      m->delay_tick = get32(d + 14);
      break;
    case KNET_MSG_INPUT_DIGEST:
      m->generation = get16(d + 11);
      m->digest_tick = get32(d + 14);
      m->digest = get32(d + 18);
      break;
    case KNET_MSG_XFER_HEAD:
      m->xfer_op = d[11];
      m->xfer_arg = d[12];
      m->xfer_id = get32(d + 14);
      m->xfer_size = get32(d + 18);
      m->xfer_hash = get32(d + 22);
      break;
    case KNET_MSG_XFER_CHUNK: {
      const uint16_t n = get16(d + 22);
      // The declared length is checked against both the chunk array and the bytes received before
      // anything is copied; the 30 is a chunk datagram's size without data.
      if (n < 1 || n > kKnetMaxChunk || len - 30 < n) return -1;
      m->xfer_id = get32(d + 14);
      m->chunk_offset = get32(d + 18);
      m->chunk_len = n;
      std::memcpy(m->chunk, d + 26, n);
      break;
    }
    case KNET_MSG_XFER_ACK:
      m->xfer_id = get32(d + 14);
      m->xfer_acked = get32(d + 18);
      break;
    case KNET_MSG_READY_REQUEST:
    case KNET_MSG_READY_ANSWER:
    case KNET_MSG_READY_GO:
      m->ready_op = d[11];
      m->ready_slot = d[12];
      // Byte 13 is the answered mask in a request and the accept byte in an answer; the field that
      // does not apply stays 0.
      if (m->type == KNET_MSG_READY_REQUEST) m->ready_mask = d[13];
      m->ready_has_sha = 0;
      // 58 is where the fields of a 62-byte request end, so a 30-byte one, ending at 26, is read
      // as having no digest.
      if (m->type == KNET_MSG_READY_REQUEST && body_end >= 58) {
        m->ready_has_sha = 1;
        std::memcpy(m->ready_sha, d + 26, 32);
      }
      m->ready_round = get32(d + 22);
      if (m->type == KNET_MSG_READY_ANSWER) m->ready_accept = d[13];
      m->ready_size = get32(d + 14);
      m->ready_value = get32(d + 18);
      break;
    case KNET_MSG_NOTE:
      m->note_kind = d[11];
      m->note_value = get32(d + 12);
      m->note_h0 = get16(d + 16);
      m->note_h1 = get16(d + 18);
      break;
    case KNET_MSG_RB_SYNC:
    case KNET_MSG_RB_SEAL_ROWS:
    case KNET_MSG_RB_BASELINE:
    case KNET_MSG_RB_POST:
    case KNET_MSG_DIGEST_REPORT:
    case KNET_MSG_RB_RESOLVED:
      return decode_rollback(d, len, m, fields_end);
    case KNET_MSG_TEXT: {
      const uint16_t n = get16(d + 12);
      if (n > kKnetMaxText || len - 18 < n) return -1;
      m->text_len = n;
      std::memcpy(m->text, d + 14, n);
      // The array is one longer than the maximum, so the terminator fits after a full text. The
      // text may itself contain zero bytes, so text_len is the real length.
      m->text[n] = '\0';
      break;
    }
    case KNET_MSG_NAME: {
      const uint8_t n = d[12];
      if (n > kKnetMaxName || len - 18 < n) return -1;
      m->name_attr = d[11];
      m->name_len = n;
      std::memcpy(m->name, d + 14, n);
      m->name[n] = '\0';
      break;
    }
  }
  return 0;
}

}  // namespace

int knet_msg_decode(const uint8_t* d, int len, uint32_t magic, KnetMsg* m) {
  if (!m) return -1;
  // Done before the other checks, so fields the type does not use read as 0. After a -1 the
  // contents may be partly filled and must not be used.
  std::memset(m, 0, sizeof *m);
  if (!d || len < 10 || len > kKnetMsgInnerMax) return -1;
  if (get32(d) != magic) return -1;
  // From here on the four type-specific header bytes and the trailer are known to lie within the
  // datagram.
  if (len < kHeader + kTrailer) return -1;
  // Compared before any field is interpreted, so a damaged length or count is not acted on.
  if (get32(d + len - kTrailer) != knet_msg_fnv1a(d, size_t(len - kTrailer))) return -1;
  const int body_end = len - kTrailer;  // the fields of the type must end at or before this
  m->type = get16(d + 4);
  m->key = get32(d + 6);
  m->sender = d[10];
  m->hdr11 = d[11];
  m->hdr12 = d[12];
  m->hdr13 = d[13];

  const int min_len = min_length(m->type);
  if (min_len == 0) return -1;
  // Lets decode_fields read the fixed offsets of the type unchecked; only the variable parts need
  // their own bounds checks.
  if (len < min_len) return -1;

  // Episode-control types: exactly 0 or 2 bytes (the generation tag) between the fields and the
  // trailer. `fields_end` is where the type's fields stop.
  int fields_end = min_len - kTrailer;

  if (decode_fields(d, len, body_end, m, &fields_end) != 0) return -1;

  if (knet_msg_is_tagged(m->type)) {
    const int extra = body_end - fields_end;
    // For RB_RESOLVED the fields end at 16: a 20-byte datagram leaves 0 extra bytes and is
    // untagged, a 22-byte one leaves 2 and its tag is read from 16. Any other remainder is
    // refused.
    if (extra == 2) {
      m->generation = get16(d + fields_end);
      m->tagged = 1;
    } else if (extra != 0) {
      return -1;
    }
  }
  return 0;
}

bool knet_msg_seal_row(const KnetMsg* m, int index, KnetSealRow* out) {
  if (!m || !out || m->type != KNET_MSG_RB_SEAL_ROWS || index < 0 || index >= m->rb_row_count)
    return false;
  const uint8_t* w = m->rb_rows[index];
  // Only the first tick was sent, so the rest are counted up from it: index 3 after a first tick
  // of 100 gives 103.
  out->tick = m->rb_first_tick + uint32_t(index);
  out->v0 = get16(w);
  out->v1 = get16(w + 2);
  out->c2 = w[4];
  out->c0 = w[5];
  out->c1 = w[6];
  out->c3 = w[7];
  out->d = w[8];
  return true;
}

// ---- Keyed tag ----

namespace {
// Hashed into every derived key, so peers whose labels differ get different keys from the same
// secret and refuse each other's datagrams.
constexpr char kKeyLabel[] = "knet session datagram key v4";

// Writes the full 32-byte HMAC; the two callers use only its first 16 bytes.
bool hmac_tag(const KnetAuthKey* key, const uint8_t* data, int len, uint8_t out[32]) {
  unsigned int n = 0;
  return HMAC(EVP_sha256(), key->key, sizeof key->key, data, size_t(len), out, &n) != nullptr &&
         n == 32;
}
}  // namespace

int knet_auth_key_derive(KnetAuthKey* out, const uint8_t* secret, size_t secret_len) {
  if (!out) return -1;
  // Clearing first leaves set at 0 on every failure, so sealing and opening refuse the key. The
  // secret must not lie inside *out, since it would be wiped before use.
  std::memset(out, 0, sizeof *out);
  if (!secret || secret_len == 0) return -1;
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), secret, int(secret_len), reinterpret_cast<const uint8_t*>(kKeyLabel),
            sizeof kKeyLabel - 1, out->key, &n) ||
      n != sizeof out->key) {
    // Unlike a plain memset, this wipe is not dropped by the compiler as a dead store.
    OPENSSL_cleanse(out, sizeof *out);
    return -1;
  }
  // Set last, only once the key bytes are complete.
  out->set = 1;
  return 0;
}

// The caller supplies the number and must use a new one for each datagram under a key, or the
// receiver's window refuses the repeat.
int knet_msg_auth_seal(uint8_t* buf, int len, int cap, const KnetAuthKey* key, uint64_t seq) {
  if (!buf || !key || !key->set || len < 1 || len > kKnetMsgInnerMax || cap < len + kKnetAuthBytes) return -1;
  // Written before the HMAC, which covers it, so a changed number fails verification just like a
  // changed payload. A 20-byte inner datagram gets its number at 20 to 27 and its tag at 28 to 43.
  for (int i = 0; i < kKnetSeqBytes; ++i) buf[len + i] = uint8_t(seq >> (8 * i));
  uint8_t tag[32];
  if (!hmac_tag(key, buf, len + kKnetSeqBytes, tag)) return -1;
  std::memcpy(buf + len + kKnetSeqBytes, tag, kKnetAuthTagBytes);
  OPENSSL_cleanse(tag, sizeof tag);
  return len + kKnetAuthBytes;
}

int knet_msg_auth_open(const uint8_t* d, int len, const KnetAuthKey* key, uint64_t* seq) {
  // Exactly 24 bytes is refused too, as it would leave an empty inner datagram.
  if (!d || !key || !key->set || len <= kKnetAuthBytes || len > kKnetMsgMax) return -1;
  const int covered = len - kKnetAuthTagBytes;
  uint8_t tag[32];
  if (!hmac_tag(key, d, covered, tag)) return -1;
  // CRYPTO_memcmp takes the same time wherever the first difference is, so timing does not reveal
  // how much of a guessed tag was right.
  const bool ok = CRYPTO_memcmp(tag, d + covered, kKnetAuthTagBytes) == 0;
  OPENSSL_cleanse(tag, sizeof tag);
  if (!ok) return -1;
  const int inner = covered - kKnetSeqBytes;
  // Reached only after the tag matched; on failure *seq keeps its old value.
  if (seq) {
    uint64_t v = 0;
    // Goes from the last byte down because the number is stored low byte first.
    for (int i = kKnetSeqBytes - 1; i >= 0; --i) v = v << 8 | d[inner + i];
    *seq = v;
  }
  return inner;
}

// Call it only with a number from a datagram that passed knet_msg_auth_open, since an accepted
// high number moves the window and shuts out lower ones. Keep one window per sender.
bool knet_replay_accept(KnetReplayWindow* w, uint64_t seq) {
  if (!w) return false;
  // The first number may be anything and becomes the top; numbers just below it can still be
  // accepted later.
  if (!w->used) {
    w->used = 1;
    w->top = seq;
    w->seen = 1;
    return true;
  }
  if (seq > w->top) {
    const uint64_t ahead = seq - w->top;
    // Shifting a 64-bit value by 64 or more is undefined, and nothing in the old window would
    // remain anyway. From top 100 with seen 1, number 103 gives seen 1001 in binary: bit 0 is 103,
    // bit 3 is 100.
    w->seen = ahead >= 64 ? 1 : (w->seen << ahead) | 1;
    w->top = seq;
    return true;
  }
  const uint64_t behind = w->top - seq;
  // With top 103 and seen 1001, number 101 is 2 behind and its bit is clear, so it is accepted
  // once; 100 is refused as a repeat and 39, being 64 behind, as too old. The range test must come
  // first to keep the shift valid.
  if (behind >= 64 || (w->seen >> behind) & 1) return false;
  w->seen |= uint64_t(1) << behind;
  return true;
}

// ---- Input-record ring ----

void knet_ring_clear(KnetInputRecord* ring) {
  // The caller's array must hold all 128 records; zeroing makes every slot invalid.
  if (ring) std::memset(ring, 0, sizeof(KnetInputRecord) * kKnetRingSize);
}

void knet_ring_put(KnetInputRecord* ring, const KnetInputRecord* rec) {
  if (!ring || !rec || !rec->valid) return;
  // Ticks 128 apart share a slot, and the newcomer replaces whatever is there, even a later tick:
  // 130 lands in slot 2, where tick 2 was.
  ring[rec->tick & 0x7F] = *rec;
}

int knet_ring_get(const KnetInputRecord* ring, uint32_t tick, KnetInputRecord* out) {
  if (!ring) return 0;
  const KnetInputRecord& r = ring[tick & 0x7F];
  // The slot may hold another tick with the same low 7 bits, so the stored tick must match: asking
  // for 2 after 130 was stored finds nothing.
  if (!r.valid || r.tick != tick) return 0;
  if (out) *out = r;
  return 1;
}

// Scans the whole ring, as slot order is not tick order. A result of 0 means a null or empty ring,
// or one whose only valid tick is 0.
uint32_t knet_ring_max_tick(const KnetInputRecord* ring) {
  uint32_t best = 0;
  for (int i = 0; ring && i < kKnetRingSize; ++i)
    if (ring[i].valid && ring[i].tick > best) best = ring[i].tick;
  return best;
}
