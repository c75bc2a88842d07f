// Session datagrams: the codec of every message the peers of a match exchange, the keyed tag that
// authenticates them, and the per-slot input-record ring.
//
// An inner datagram is a 14-byte header, the type's payload, for the episode-control types a u16
// generation tag, and a u32 FNV-1a trailer over everything before it; it never exceeds
// kKnetMsgInnerMax bytes. On the wire it is followed by the sender's 64-bit sequence number and a
// 16-byte truncated HMAC-SHA-256 of the inner datagram and that number under the session's key
// (knet_msg_auth_seal / knet_msg_auth_open), so a whole datagram stays within kKnetMsgMax bytes.
// The receiver keeps a window of the numbers it accepted (KnetReplayWindow), so a recorded datagram
// sent again is refused. All fields are little-endian and packed.
//
// The codec holds no state; it works on caller buffers and never writes past the given capacity.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kKnetMagic = 0x4B4E4554;  // "TENK" on the wire
constexpr int kKnetMsgMax = 1200;            // a whole datagram, tag included
constexpr int kKnetAuthTagBytes = 16;
constexpr int kKnetSeqBytes = 8;
constexpr int kKnetAuthBytes = kKnetSeqBytes + kKnetAuthTagBytes;   // what follows the inner datagram
constexpr int kKnetMsgInnerMax = kKnetMsgMax - kKnetAuthBytes;      // 1176
// Version 4: every datagram carries a sequence number and the keyed tag over it; a build of an
// earlier version cannot link with this one (its tags do not verify).
constexpr uint8_t kKnetWireVersion = 4;
// What a build can read beyond the datagrams of its wire version, announced in a u32 after the
// header of HELLO and JOIN (a build that announces nothing sends 18-byte ones, and reads longer
// ones as if they were 18 bytes). A session sends a form only to peers that announced it.
constexpr uint32_t kKnetCanReadCarry = 1u << 0;  // INPUTS_CARRY
// Not a datagram but a rule both peers must follow: of two rollback episodes opened at once, the
// one that loads the lower tick goes on (without it, the lower slot's).
constexpr uint32_t kKnetRbLowerLoadKeeps = 1u << 1;
// A rule too: a rollback peer keeps a snapshot of each of its last 16 ticks, so an episode may load
// a confirmed tick between two snapshot-interval ticks (without it, the interval tick below it).
constexpr uint32_t kKnetRbDenseLoads = 1u << 2;
constexpr uint32_t kKnetFeatures = kKnetCanReadCarry | kKnetRbLowerLoadKeeps | kKnetRbDenseLoads;

constexpr int kKnetMaxInputEntries = 21;
constexpr int kKnetMaxInputBytes = 32;
constexpr int kKnetMaxSlots = 8;
constexpr int kKnetMaxChunk = 1120;
constexpr int kKnetMaxSealRows = 24;
constexpr int kKnetMaxText = 1023;
constexpr int kKnetMaxName = 95;
constexpr int kKnetRingSize = 128;
constexpr int kKnetMaxCarried = 16;  // input digests, and state digests, one INPUTS_CARRY holds

enum KnetMsgType : uint16_t {
  KNET_MSG_HELLO = 1,
  KNET_MSG_JOIN = 2,
  KNET_MSG_START = 3,
  KNET_MSG_INPUTS = 4,
  KNET_MSG_DELAY_CHANGE = 5,
  KNET_MSG_INPUT_DIGEST = 6,
  KNET_MSG_LEAVE = 7,
  KNET_MSG_XFER_HEAD = 8,
  KNET_MSG_XFER_CHUNK = 9,
  KNET_MSG_XFER_ACK = 10,
  KNET_MSG_READY_REQUEST = 11,
  KNET_MSG_READY_ANSWER = 12,
  KNET_MSG_NOTE = 13,
  KNET_MSG_READY_GO = 14,
  KNET_MSG_RB_SYNC = 20,
  KNET_MSG_RB_SEAL_ROWS = 21,
  KNET_MSG_RB_BASELINE = 22,
  KNET_MSG_RB_POST = 23,
  KNET_MSG_DIGEST_REPORT = 24,
  KNET_MSG_RB_RESOLVED = 25,
  KNET_MSG_TEXT = 26,
  KNET_MSG_NAME = 27,
  // An INPUTS batch that carries the input digests and state digests (DIGEST_REPORT) due at the
  // same moment; sent only to a peer that announced kKnetCanReadCarry.
  KNET_MSG_INPUTS_CARRY = 28,
};

// A tick and a digest riding in an INPUTS_CARRY.
struct KnetCarried {
  uint32_t tick, digest;
};

// One input of one slot for one tick. Also the entry of an INPUTS batch.
struct KnetInputRecord {
  uint32_t tick;
  uint16_t len;  // 0..32
  uint8_t data[kKnetMaxInputBytes];
  uint8_t valid;
};

// A seal row as the rollback layer hands it over. On the wire it is 9 bytes: v0, v1, then the
// bytes c2, c0, c1, c3, then d; its tick is the first row's tick plus its index.
struct KnetSealRow {
  uint32_t tick;
  uint16_t v0, v1;
  uint8_t c0, c1, c2, c3;
  uint8_t d;
};

// A decoded datagram. knet_msg_decode clears it before filling it.
struct KnetMsg {
  // Header.
  uint16_t type;
  uint32_t key;
  uint8_t sender;
  uint8_t hdr11, hdr12, hdr13;  // the three type-specific header bytes as received
  // HELLO
  uint8_t hello_slots, hello_delay, hello_version;
  uint32_t features;  // HELLO and JOIN: what the sender can read (0 when it announced nothing)
  // START
  uint32_t start_tick;
  // INPUTS
  uint32_t ack_tick;
  uint8_t ack_count;                 // per-slot list count k (0: two-slot form)
  uint32_t acks[kKnetMaxSlots];      // per-slot acknowledged ticks, 0xFFFFFFFF for none
  uint8_t entry_count;
  KnetInputRecord entries[kKnetMaxInputEntries];  // valid is set on every decoded entry
  // INPUTS_CARRY (with the fields of INPUTS above)
  uint8_t digest_count, report_count;
  KnetCarried digests[kKnetMaxCarried];  // as INPUT_DIGEST
  KnetCarried reports[kKnetMaxCarried];  // as DIGEST_REPORT
  // DELAY_CHANGE
  uint8_t new_delay;
  uint32_t delay_tick;
  // INPUT_DIGEST
  uint32_t digest_tick, digest;
  // INPUTS and INPUT_DIGEST header, or the tag of a sealed episode-control type.
  uint16_t generation;
  uint8_t tagged;  // 1 when a generation tag was present
  // XFER_*
  uint8_t xfer_op, xfer_arg;
  uint32_t xfer_id, xfer_size, xfer_hash;
  uint32_t chunk_offset;
  uint16_t chunk_len;
  uint8_t chunk[kKnetMaxChunk];
  uint32_t xfer_acked;
  // READY_*
  uint8_t ready_op, ready_slot, ready_mask, ready_accept;
  uint32_t ready_round;
  uint32_t ready_size, ready_value;
  uint8_t ready_has_sha;  // a READY_REQUEST that names the blob's SHA-256 as well
  uint8_t ready_sha[32];
  // NOTE
  uint8_t note_kind;
  uint32_t note_value;
  uint16_t note_h0, note_h1;
  // Episode control (types 20 to 25); which fields are filled depends on the type.
  uint8_t rb_seat, rb_kind, rb_flags, rb_flag;
  uint32_t rb_epoch, rb_tick, rb_v0, rb_v1;
  uint8_t rb_row_count;
  uint32_t rb_first_tick;
  uint8_t rb_rows[kKnetMaxSealRows][10];  // the 9 wire bytes of each row, in wire order
  uint32_t rb_load_tick, rb_core_digest, rb_ready, rb_av_digest, rb_ext_digest, rb_tip_tick;
  // TEXT and NAME (terminated)
  uint16_t text_len;
  char text[kKnetMaxText + 1];
  uint8_t name_attr, name_len;
  char name[kKnetMaxName + 1];
};

// ---- Builders: each writes the whole datagram with its trailer and returns its length, or -1 when
// the capacity is below that length or a field is out of range. ----
// HELLO and JOIN: 18 bytes with no features, 22 with them.
int knet_msg_hello(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                   uint8_t slot_count, uint8_t delay, uint32_t features = 0);
int knet_msg_join(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                  uint32_t features = 0);
int knet_msg_start(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint32_t start_tick);
// Two-slot form (no per-slot list).
int knet_msg_inputs(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                    uint16_t generation, uint32_t ack_tick, const KnetInputRecord* records, int count);
// Sessions of 3 to 8 slots: the per-slot acknowledged ticks follow the entries.
int knet_msg_inputs_acks(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                         uint16_t generation, uint32_t ack_tick, const KnetInputRecord* records,
                         int count, int slot_count, const uint32_t* slot_acks);
// INPUTS_CARRY: the INPUTS header and entries, up to 16 input digests and up to 16 state
// digests; slot_count 0 for the two-slot form, else 3 to 8 with the per-slot list.
int knet_msg_inputs_carry(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                          uint16_t generation, uint32_t ack_tick, const KnetInputRecord* records,
                          int count, int slot_count, const uint32_t* slot_acks,
                          const KnetCarried* digests, int digest_count, const KnetCarried* reports,
                          int report_count);
int knet_msg_delay_change(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t new_delay,
                          uint32_t from_tick);
int knet_msg_input_digest(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                          uint16_t generation, uint32_t tick, uint32_t digest);
int knet_msg_leave(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender);
int knet_msg_xfer_head(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                       uint8_t op, uint8_t arg, uint32_t id, uint32_t total, uint32_t blob_hash);
int knet_msg_xfer_chunk(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                        uint32_t id, uint32_t offset, const uint8_t* data, int len);
int knet_msg_xfer_ack(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                      uint32_t id, uint32_t received);
// The ready messages (30 bytes) end with the host's round number of the check after the value:
// each check the host starts has a new one, so that a late copy of an earlier request is known.
int knet_msg_ready_request(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                           uint8_t op, uint8_t slot, uint8_t answered_mask, uint32_t size,
                           uint32_t value, uint32_t round);
// With a SHA-256 (null: none) the request is 62 bytes: the digest follows the round.
int knet_msg_ready_request_sha(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                               uint8_t op, uint8_t slot, uint8_t answered_mask, uint32_t size,
                               uint32_t value, uint32_t round, const uint8_t* sha);
int knet_msg_ready_answer(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                          uint8_t op, uint8_t slot, uint8_t accept, uint32_t size, uint32_t value,
                          uint32_t round);
int knet_msg_note(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender, uint8_t kind,
                  uint32_t value, uint16_t h0, uint16_t h1);
int knet_msg_ready_go(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                      uint8_t op, uint8_t slot, uint32_t size, uint32_t value, uint32_t round);
// Episode control: written untagged; knet_msg_seal adds the generation tag.
int knet_msg_build_rb_sync(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                           uint8_t seat, uint8_t kind, uint8_t flags, uint32_t epoch, uint32_t tick,
                           uint32_t v0, uint32_t v1);
// A count above 24 is cut to 24.
int knet_msg_rb_seal_rows(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                          uint8_t seat, uint32_t epoch, uint32_t v0, uint32_t v1,
                          const KnetSealRow* rows, int count);
int knet_msg_rb_baseline(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                         uint32_t epoch, uint32_t load_tick, uint32_t core_digest, uint32_t ready,
                         uint32_t av_digest, uint32_t ext_digest);
int knet_msg_rb_post(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                     uint8_t flag, uint32_t epoch, uint32_t tip_tick, uint32_t core_digest,
                     uint32_t av_digest);
int knet_msg_digest_report(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                           uint32_t tick, uint32_t digest);
int knet_msg_rb_resolved(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                         uint32_t tick);
// Texts longer than 1023 (TEXT) or 95 (NAME) bytes are cut.
int knet_msg_text(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                  const char* text, size_t len);
int knet_msg_name(uint8_t* buf, int cap, uint32_t magic, uint32_t key, uint8_t sender,
                  uint8_t attribute, const char* name, size_t len);

// Appends the generation tag to a built datagram of length `len`: the tag goes where the trailer
// was and a new trailer follows. Returns len + 2, or -1 (buffer untouched) when len <= 13 or the
// capacity has no room for two more bytes.
int knet_msg_seal(uint8_t* buf, int len, int cap, uint16_t generation);
bool knet_msg_is_tagged(int type);
uint32_t knet_msg_fnv1a(const void* bytes, size_t count);

// Checks a received inner datagram and unpacks it; 0 when accepted, -1 otherwise. The session key
// is not checked here: the caller compares out->key with its own.
int knet_msg_decode(const uint8_t* dgram, int len, uint32_t magic, KnetMsg* out);

// Restores seal row `index` of a decoded RB_SEAL_ROWS (bytes back in the order c0..c3).
bool knet_msg_seal_row(const KnetMsg* msg, int index, KnetSealRow* out);

// ---- Keyed tag ----
// The datagram key of one session, derived from the session's secret (which is never logged).
struct KnetAuthKey {
  uint8_t key[32];
  uint8_t set;
};
// 0, or -1 for a missing or empty secret (a key that authenticates nothing is refused).
int knet_auth_key_derive(KnetAuthKey* out, const uint8_t* secret, size_t secret_len);
// Appends the sequence number and the 16-byte tag over buf[0..len) and the number; returns
// len + kKnetAuthBytes, or -1 (buffer untouched) without a key, for an empty datagram or one above
// kKnetMsgInnerMax bytes, or without room.
int knet_msg_auth_seal(uint8_t* buf, int len, int cap, const KnetAuthKey* key, uint64_t seq);
// Verifies the tag at the end of a received datagram in constant time; returns the length of the
// inner datagram before the sequence number (stored in *seq when given), or -1 when the tag does
// not match or the length is out of range.
int knet_msg_auth_open(const uint8_t* dgram, int len, const KnetAuthKey* key, uint64_t* seq = nullptr);

// The sequence numbers one sender's datagrams carried: the highest accepted and which of the 63
// below it were accepted too. A number seen before, or 64 or more below the highest, is refused.
struct KnetReplayWindow {
  uint64_t top;
  uint64_t seen;  // bit i: top - i was accepted
  uint8_t used;
};
// true (and the number recorded) when seq is new to the window; false for a repeat or an old one.
bool knet_replay_accept(KnetReplayWindow* w, uint64_t seq);

// ---- Input-record ring: 128 records indexed by tick & 0x7F. ----
void knet_ring_clear(KnetInputRecord* ring);
void knet_ring_put(KnetInputRecord* ring, const KnetInputRecord* rec);
int knet_ring_get(const KnetInputRecord* ring, uint32_t tick, KnetInputRecord* out);
uint32_t knet_ring_max_tick(const KnetInputRecord* ring);
