// Overlay-configuration fingerprint.
#include "config/overlay_fingerprint.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "config/game_config.h"

namespace {

// Reduces the configuration to one 32-bit number by feeding tags, counts and values byte by byte
// into a running hash. The site lists are sorted in copies first, so entries with distinct
// addresses may be reordered in game.toml without changing the result. The sequence of items is
// itself part of the format: moving or renaming one gives a new number to configurations that
// contain it. Some items are written only when their list is not empty, the others even when it
// is.
struct Fnv {
  uint32_t h = 2166136261u;
  // The xor comes before the multiplication, as FNV-1a requires; the product wraps modulo 2^32,
  // which is well defined for unsigned values.
  void byte(uint8_t b) { h = (h ^ b) * 16777619u; }
  void tag(const char* s) {
    for (; *s; ++s) byte(static_cast<uint8_t>(*s));
    // The closing zero ends the name, so "cull_slti" plus its data cannot read as the start of
    // "cull_slti_lower".
    byte(0);
  }
  // Low byte first on any host: 0x12345678 is hashed as 78 56 34 12.
  void word(uint32_t v) {
    for (int i = 0; i < 4; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  // Sorted, repeated values removed, then length and values.
  void word_list(std::vector<uint32_t> v) {
    std::sort(v.begin(), v.end());
    // unique removes only neighbours, so the sort must come first. {5, 3, 5} is hashed as the
    // count 2, then 3 and 5; the count keeps values from sliding into the next item.
    v.erase(std::unique(v.begin(), v.end()), v.end());
    word(static_cast<uint32_t>(v.size()));
    for (uint32_t x : v) word(x);
  }
  void tagged_list(const char* t, const std::vector<uint32_t>& v) {
    tag(t);
    word_list(v);
  }
  // An empty list leaves no trace here, whereas tagged_list still writes its tag and a zero count.
  // Swapping one for the other changes the number of configurations where the list is empty.
  void tagged_list_nonempty(const char* t, const std::vector<uint32_t>& v) {
    if (!v.empty()) tagged_list(t, v);
  }
};

constexpr uint32_t phys(uint32_t a) { return a & 0x1FFFFFFFu; }
// Negative values keep their bit pattern: -1 is hashed as 0xFFFFFFFF.
uint32_t u(int32_t v) { return static_cast<uint32_t>(v); }

}  // namespace

uint32_t overlay_config_fingerprint(const GameConfig& c) {
  Fnv f;
  f.tag("corvael-overlay-config-v1");
  f.tagged_list("sprite_tag_funcs", c.sprite_tag_funcs);
  f.tagged_list("mod_function_entry_funcs", c.mod_function_entry_funcs);

  if (!c.cull_masked_reject.empty()) {
    auto v = c.cull_masked_reject;
    // Compares the address alone, so entries sharing one stay in file order and swapping them
    // changes the number. Repeats are kept, unlike in word_list.
    std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) { return phys(a.address) < phys(b.address); });
    f.tag("cull_masked_reject");
    f.word(static_cast<uint32_t>(v.size()));
    for (auto& m : v) {
      f.word(phys(m.address));
      f.word(m.expected);
      f.word(m.reject_mask);
    }
  }
  f.tagged_list_nonempty("mod_instruction_sites", c.mod_instruction_sites);
  if (!c.mod_immediate_sites.empty()) {
    auto v = c.mod_immediate_sites;
    std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) {
      return std::make_tuple(phys(a.address), a.expected) < std::make_tuple(phys(b.address), b.expected);
    });
    f.tag("mod_immediate_sites");
    f.word(static_cast<uint32_t>(v.size()));
    for (auto& s : v) {
      f.word(phys(s.address));
      f.word(s.expected);
      f.word(u(s.group));
      f.word(static_cast<uint32_t>(s.values.size()));
      // Not sorted: a value's position is the level that selects it.
      for (uint16_t x : s.values) f.word(x);
    }
  }
  f.tagged_list("cull_bias", c.cull_bias);
  f.tagged_list_nonempty("cull_bias_lower", c.cull_bias_lower);
  f.tagged_list("cull_range", c.cull_range);
  f.tagged_list("cull_a1", c.cull_a1);
  f.tagged_list("cull_screen_x", c.cull_screen_x);
  f.tagged_list("cull_slti", c.cull_slti);
  f.tagged_list("cull_slti_lower", c.cull_slti_lower);
  f.tagged_list("cull_bltz", c.cull_bltz);
  f.tagged_list("cull_negsub", c.cull_negsub);
  f.tagged_list("cull_vxrange", c.cull_vxrange);
  f.tagged_list("cull_depth", c.cull_depth);
  f.tagged_list("cull_plane_nx", c.cull_plane_nx);
  f.tagged_list("cull_xclip_load", c.cull_xclip_load);
  f.tagged_list("cull_nclip_keep", c.cull_nclip_keep);
  f.tagged_list("cull_nclip_exact", c.cull_nclip_exact);
  f.tagged_list("cull_branch_keep", c.cull_branch_keep);
  f.tagged_list("cull_w_imms", c.cull_w_imms);
  f.tagged_list("cull_h_imms", c.cull_h_imms);
  f.tagged_list("backdrop_x", c.backdrop_x);
  f.tagged_list("backdrop_unsquash", c.backdrop_unsquash);
  f.tagged_list_nonempty("cull_bgez", c.cull_bgez);
  if (!c.cull_clip_edge_x_load.empty()) {
    f.tagged_list("cull_clip_edge_x_load", c.cull_clip_edge_x_load);
    // An explicit width wins, then the first entry of cull_w_imms as listed, then 320. The list
    // itself was sorted only in a copy, so {400, 320} gives 400 here.
    uint32_t width = c.clip_edge_width != 0 ? u(c.clip_edge_width) : (!c.cull_w_imms.empty() ? c.cull_w_imms[0] : 320u);
    f.word(width);
  }
  f.tagged_list_nonempty("local_viewport_width", c.local_viewport_width_sites);

  f.tag("flags");
  f.word(c.auto_screen_x ? 1 : 0);
  f.word(c.auto_backdrop ? 1 : 0);
  f.word(c.bg2d.init_func);
  f.word(u(c.guard_pixels));
  f.word(u(c.activation_guard_pixels));

  {
    auto v = c.signed_x_bounds;
    // The sort key covers both hashed fields, so entries that compare equal also hash alike and a
    // plain sort gives one fixed result. A field added to the hash must join the key, or the sort
    // must become stable.
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) {
      return std::make_tuple(a.address, a.expected) < std::make_tuple(b.address, b.expected);
    });
    f.tag("signed_x_bounds");
    f.word(static_cast<uint32_t>(v.size()));
    for (auto& b : v) {
      f.word(b.address);
      f.word(b.expected);
    }
  }
  {
    auto v = c.cull_keep;
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) {
      return std::make_tuple(a.address, a.expected, a.result) < std::make_tuple(b.address, b.expected, b.result);
    });
    f.tag("cull_keep");
    f.word(static_cast<uint32_t>(v.size()));
    for (auto& k : v) {
      f.word(k.address);
      f.word(k.expected);
      f.word(u(k.result));
    }
  }
  if (!c.cull_scale.empty()) {
    auto v = c.cull_scale;
    // Only the address is compared while three more fields are hashed, so stability is what fixes
    // the order of repeats.
    std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.address < b.address; });
    f.tag("cull_scale");
    f.word(static_cast<uint32_t>(v.size()));
    for (auto& s : v) {
      f.word(s.address);
      f.word(s.expected);
      f.word(u(s.operand));
      f.word(u(s.half_extent));
    }
  }
  {
    auto v = c.cull_angle;
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) {
      return std::make_tuple(a.address, a.expected) < std::make_tuple(b.address, b.expected);
    });
    f.tag("cull_angle");
    f.word(static_cast<uint32_t>(v.size()));
    for (auto& a : v) {
      f.word(a.address);
      f.word(a.expected);
    }
  }
  {
    auto v = c.aspect_cone_sites;
    std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) {
      return std::make_tuple(a.address, a.expected) < std::make_tuple(b.address, b.expected);
    });
    f.tag("aspect_cone");
    f.word(static_cast<uint32_t>(v.size()));
    for (auto& s : v) {
      f.word(s.address);
      f.word(s.expected);
      f.word(u(s.cosine_threshold));
      f.word(u(s.object_reg));
      f.word(u(s.x_reg));
      f.word(u(s.z_reg));
      f.word(u(s.y_reg));
      f.word(s.queue_guard ? 1 : 0);
    }
    // Hashed even when no site is listed. The queue arrays follow in stored order with no count
    // before them.
    const AspectCone& a = c.aspect_cone;
    for (uint32_t w : {a.forward_addr, a.object_type_offset, a.object_reg, a.x_reg, a.z_reg, a.y_reg,
                       a.hysteresis_pixels, a.queue_reserve})
      f.word(w);
    for (uint32_t w : a.queue_count_addrs) f.word(w);
    for (int32_t w : a.queue_capacities) f.word(u(w));
    for (uint32_t w : a.queue_type_masks) f.word(w);
  }
  {
    auto v = c.instruction_patches;
    std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) { return phys(a.address) < phys(b.address); });
    f.tag("instruction_patches");
    f.word(static_cast<uint32_t>(v.size()));
    for (auto& p : v) {
      f.word(phys(p.address));
      f.word(p.expected);
      f.word(p.replacement);
    }
  }
  {
    f.tag("load_charge_batch");
    f.word(c.load_charge_batch ? 1 : 0);
    auto v = c.load_charge_batch_funcs;  // repeated values kept here
    std::sort(v.begin(), v.end());
    // The functions count even while the switch above is off, so editing the list alone changes
    // the number.
    f.word(static_cast<uint32_t>(v.size()));
    for (uint32_t x : v) f.word(x);
  }
  return f.h;
}
