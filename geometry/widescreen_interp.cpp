// Code-window tests the interpreter runs where no site is listed ("auto_screen_x"): whether a
// window of guest code compares against both a screen width and a screen height, and whether a
// BLTZ in it is a screen-edge clip test.
#include <cstdint>

#include "geometry/widescreen.h"

namespace {

constexpr uint32_t op_of(uint32_t w) { return w >> 26; }
constexpr uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
constexpr uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
constexpr uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }
constexpr uint32_t fn_of(uint32_t w) { return w & 63; }

bool is_set_less_imm(uint32_t w) { return op_of(w) == 0x0A || op_of(w) == 0x0B; }
bool width_compare(uint32_t w) { return is_set_less_imm(w) && ws_is_screen_width_imm(w & 0xFFFF); }

}  // namespace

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

int ws_bltz_window_test(const uint32_t* words, uint32_t count, uint32_t i) {
  if (!words || i >= count) return 0;
  const uint32_t b = words[i];
  if (op_of(b) != 1 || rt_of(b) != 0) return 0;
  if (i + 1 < count && width_compare(words[i + 1])) return 1;
  if (i == 0) return 0;
  const uint32_t add = words[i - 1];
  if (!(op_of(add) == 0 && fn_of(add) == 0x21 && rd_of(add) == rs_of(b))) return 0;
  for (uint32_t k = i + 1; k <= i + 4 && k < count; ++k) {
    const uint32_t sub = words[k];
    if (op_of(sub) == 0 && fn_of(sub) == 0x23 && rs_of(sub) == rs_of(add) && rt_of(sub) == rt_of(add)) {
      for (uint32_t j = k + 1; j <= k + 2 && j < count; ++j)
        if (width_compare(words[j])) return 1;
    }
  }
  return 0;
}
