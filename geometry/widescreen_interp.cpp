// Code-window tests the interpreter runs where no site is listed ("auto_screen_x"): whether a
// window of guest code compares against both a screen width and a screen height, and whether a
// BLTZ in it is a screen-edge clip test.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "geometry/geom_pass_internal.h"
#include "geometry/widescreen.h"

namespace {

// These split a MIPS instruction word into opcode, register numbers and function code.
constexpr uint32_t op_of(uint32_t w) { return w >> 26; }
constexpr uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
constexpr uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
constexpr uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }
constexpr uint32_t fn_of(uint32_t w) { return w & 63; }

// Opcodes 0x0A and 0x0B are SLTI and SLTIU, which compare a register with an immediate.
bool is_set_less_imm(uint32_t w) { return op_of(w) == 0x0A || op_of(w) == 0x0B; }
bool width_compare(uint32_t w) { return is_set_less_imm(w) && ws_is_screen_width_imm(w & 0xFFFF); }

}  // namespace

// The two compares may come in either order and at any distance within the window. A null window
// gives 0.
int ws_interp_check_store_site(const uint32_t* words, uint32_t count) {
  if (!words) return 0;
  bool width = false, height = false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t w = words[i];
    if (!is_set_less_imm(w)) continue;
    const uint32_t imm = w & 0xFFFF;
    if (ws_is_screen_width_imm(imm)) width = true;
    if (ws_is_screen_height_imm(imm)) height = true;
    if (width && height) return 1;
  }
  return 0;
}

// Accepts two shapes around the BLTZ at index i: a width compare in the very next word, or an ADDU
// just before it that a later SUBU undoes ahead of a width compare.
int ws_bltz_window_test(const uint32_t* words, uint32_t count, uint32_t i) {
  if (!words || i >= count) return 0;
  const uint32_t b = words[i];
  // Opcode 1 with an rt field of 0 is BLTZ; other rt values are different branches.
  if (op_of(b) != 1 || rt_of(b) != 0) return 0;
  if (i + 1 < count && width_compare(words[i + 1])) return 1;
  if (i == 0) return 0;
  const uint32_t add = words[i - 1];
  // The word before must be an ADDU whose destination is the register the branch tests.
  if (!(op_of(add) == 0 && fn_of(add) == 0x21 && rd_of(add) == rs_of(b))) return 0;
  // The SUBU must take the same operands in the same order within four words, and the width
  // compare must follow within two more. For a branch at 10 that means a SUBU at 11 to 14 and a
  // compare at 12 to 16. A SUBU without a compare does not end the search.
  for (uint32_t k = i + 1; k <= i + 4 && k < count; ++k) {
    const uint32_t sub = words[k];
    if (op_of(sub) == 0 && fn_of(sub) == 0x23 && rs_of(sub) == rs_of(add) && rt_of(sub) == rt_of(add)) {
      for (uint32_t j = k + 1; j <= k + 2 && j < count; ++j)
        if (width_compare(words[j])) return 1;
    }
  }
  return 0;
}

// ---- backdrop evaluation ring -----------------------------------------------------------------------
namespace {

// One logged evaluation. o and fin hold the low halfwords of the input and the result,
// sign-extended, so 0xFFF0 is listed as -16.
struct BackdropEntry {
  uint32_t frame, pc;
  int32_t kind, wc, o, fin, ext, cam, cnt;
  uint32_t base, dl;
};
constexpr uint32_t kBackdropRing = 512;
BackdropEntry g_ring[kBackdropRing];
// Counts all entries logged, not just those still held; its low bits give the next slot.
uint32_t g_ring_seq;

}  // namespace

// Adds a piece whole or not at all, leaving keep bytes for the caller's ending. keep must be at
// least 1, since the terminator uses one of those bytes.
bool ws_json_append(char* buf, size_t size, size_t keep, size_t* len, const char* fmt, ...) {
  if (*len + keep >= size) return false;
  // The test above rules out an unsigned underflow here. With size 100, 90 used and keep 2, a
  // piece of 8 characters fits and one of 9 is undone.
  const size_t room = size - *len - keep;
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf + *len, room + 1, fmt, ap);
  va_end(ap);
  if (n < 0 || (size_t)n > room) {
    buf[*len] = '\0';
    return false;
  }
  *len += (size_t)n;
  return true;
}

void ws_backdrop_log(uint32_t pc, int kind, int window, uint32_t input, uint32_t result, int32_t ext, int32_t cam,
                     int32_t cnt, uint32_t base, uint32_t dl) {
  BackdropEntry& e = g_ring[g_ring_seq & (kBackdropRing - 1)];
  e = BackdropEntry{ws_frame(), pc, kind, window, (int16_t)(input & 0xFFFF), (int16_t)(result & 0xFFFF),
                    ext, cam, cnt, base, dl};
  ++g_ring_seq;
}

// Writes a fragment without outer braces, oldest entry first, and returns its length without the
// terminator. A missing buffer, or one too small for the header, gives 0.
int ws_backdrop_ring_json(char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  buf[0] = '\0';
  const uint32_t n = g_ring_seq < kBackdropRing ? g_ring_seq : kBackdropRing;
  size_t len = 0;
  // Every write leaves room for the closing bracket and the terminator.
  if (!ws_json_append(buf, size, 2, &len, "\"seq\":%u,\"n\":%u,\"ents\":[", g_ring_seq, n)) return 0;
  // After 600 entries n is 512 and the walk starts at entry 88, the oldest still held.
  for (uint32_t i = 0; i < n; ++i) {
    // Ends the list early when space runs low; n in the header still gives the number held in the
    // ring.
    if (size - len < 200) break;
    const BackdropEntry& e = g_ring[(g_ring_seq - n + i) & (kBackdropRing - 1)];
    if (!ws_json_append(buf, size, 2, &len,
                "%s{\"f\":%u,\"pc\":\"%08x\",\"k\":%d,\"wc\":%d,\"o\":%d,\"fin\":%d,\"ext\":%d,\"cam\":%d,"
                "\"cnt\":%d,\"base\":\"%08x\",\"dl\":\"%08x\"}",
                i ? "," : "", e.frame, e.pc, e.kind, e.wc, e.o, e.fin, e.ext, e.cam, e.cnt, e.base, e.dl))
      break;
  }
  // The appends left two bytes, which the bracket and the terminator now use.
  buf[len++] = ']';
  buf[len] = '\0';
  return (int)len;
}

// ---- render passes ----------------------------------------------------------------------------------------
namespace {
BackdropEntry g_ring_pass[kBackdropRing];
uint32_t g_ring_seq_pass;
}  // namespace

// Holds one saved state; a second save before the restore replaces it.
void ws_interp_pass_save() {
  std::memcpy(g_ring_pass, g_ring, sizeof g_ring);
  g_ring_seq_pass = g_ring_seq;
}

void ws_interp_pass_restore() {
  std::memcpy(g_ring, g_ring_pass, sizeof g_ring);
  g_ring_seq = g_ring_seq_pass;
}
