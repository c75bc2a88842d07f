// game.toml's widescreen tables into the widescreen layer (see widescreen_setup.h).
#include "geometry/widescreen_setup.h"

#include <cstdio>
#include <vector>

#include "config/game_config.h"
#include "geometry/widescreen_mode.h"
#include "geometry/widescreen_perspective.h"
#include "geometry/widescreen_sites.h"
#include "geometry/widescreen_tags.h"

namespace {

// The site setters take int counts, so the size is narrowed here in one place. An empty vector
// gives 0, which leaves the matching site list empty.
int n_of(const std::vector<uint32_t>& v) { return (int)v.size(); }

// Zero means the key is not configured: it passes silently and the caller still runs the setter
// with it. Any other address has to satisfy ws_state_address_valid(); if it does not, the message
// names the key and the caller must skip the setter.
bool state_address_ok(uint32_t addr, const char* key) {
  if (addr == 0 || ws_state_address_valid(addr)) return true;
  std::fprintf(stderr,
               "corvael: game.toml %s 0x%08X is not a word in RAM or the scratchpad; ignored\n", key, addr);
  return false;
}

}  // namespace

// Each table is handed over in turn, and a refusal neither stops the sequence nor undoes what is
// already installed. Only the two state addresses can make the result false: the counts returned
// by the site setters are ignored, so a list cut at its cap still counts as success.
bool ws_apply_game_config(const GameConfig& c) {
  bool ok = true;
  ws_set_site_lists(c.cull_bias.data(), n_of(c.cull_bias), c.cull_slti.data(), n_of(c.cull_slti),
                    c.cull_range.data(), n_of(c.cull_range));
  ws_set_bias_lower_sites(c.cull_bias_lower.data(), n_of(c.cull_bias_lower));
  ws_set_slti_lower_sites(c.cull_slti_lower.data(), n_of(c.cull_slti_lower));
  ws_set_negsub_sites(c.cull_negsub.data(), n_of(c.cull_negsub));
  ws_set_vxrange_sites(c.cull_vxrange.data(), n_of(c.cull_vxrange));
  ws_set_depth_sites(c.cull_depth.data(), n_of(c.cull_depth));
  ws_set_plane_nx_sites(c.cull_plane_nx.data(), n_of(c.cull_plane_nx));
  ws_set_xclip_load_sites(c.cull_xclip_load.data(), n_of(c.cull_xclip_load));
  ws_set_branch_site_lists(c.cull_bltz.data(), n_of(c.cull_bltz), c.cull_bgez.data(), n_of(c.cull_bgez),
                           c.cull_branch_keep.data(), n_of(c.cull_branch_keep));
  // The immediates first: the clip-edge width falls back to the first screen width.
  ws_set_screen_imms(c.cull_w_imms.data(), n_of(c.cull_w_imms), c.cull_h_imms.data(), n_of(c.cull_h_imms));
  // A width outside 1..1024 asks for the fallback. With cull_w_imms starting at 368 and
  // clip_edge_width 0, the stored width is 368; with cull_w_imms empty, the widths already in
  // place supply it, 320 at start-up.
  ws_set_clip_edge_sites(c.cull_clip_edge_x_load.data(), n_of(c.cull_clip_edge_x_load), c.clip_edge_width);

  {
    // The setter takes parallel arrays, so index i must mean the same site in all of them. They
    // can go out of scope at the end of the block because the setter copies every entry.
    std::vector<uint32_t> a, e, m;
    for (const MaskedRejectSite& s : c.cull_masked_reject) {
      a.push_back(s.address);
      e.push_back(s.expected);
      m.push_back(s.reject_mask);
    }
    ws_set_masked_reject_sites(a.data(), e.data(), m.data(), (int)a.size());
  }
  {
    std::vector<uint32_t> a, e, r;
    for (const CullKeepSite& s : c.cull_keep) {
      a.push_back(s.address);
      e.push_back(s.expected);
      r.push_back((uint32_t)s.result);
    }
    ws_set_keep_sites(a.data(), e.data(), r.data(), (int)a.size());
  }
  {
    std::vector<uint32_t> a, e;
    std::vector<int32_t> o, h;
    for (const CullScaleSite& s : c.cull_scale) {
      a.push_back(s.address);
      e.push_back(s.expected);
      o.push_back(s.operand);
      h.push_back(s.half_extent);
    }
    ws_set_scale_sites(a.data(), e.data(), o.data(), h.data(), (int)a.size());
  }
  {
    std::vector<uint32_t> a, e;
    for (const CullAngleSite& s : c.cull_angle) {
      a.push_back(s.address);
      e.push_back(s.expected);
    }
    ws_set_angle_sites(a.data(), e.data(), (int)a.size());
  }
  {
    std::vector<WsAspectConeSite> sites;
    // Four registers per site, flattened in the order object, x, y, z: the z register of site 2 is
    // regs[4 * 2 + 3] = regs[11]. They travel apart from the site records because those hold them
    // as unsigned bytes, which cannot carry the negative value that selects the table's default.
    std::vector<int32_t> regs;
    for (const AspectConeSite& s : c.aspect_cone_sites) {
      WsAspectConeSite w{};
      w.address = s.address;
      w.expected = s.expected;
      w.cos_threshold = (uint32_t)s.cosine_threshold;
      w.queue_check = s.queue_guard ? 1 : 0;
      sites.push_back(w);
      regs.insert(regs.end(), {s.object_reg, s.x_reg, s.y_reg, s.z_reg});
    }
    const AspectCone& t = c.aspect_cone;
    WsAspectConeTable table{};
    table.object_reg = (int32_t)t.object_reg;
    table.x_reg = (int32_t)t.x_reg;
    table.y_reg = (int32_t)t.y_reg;
    table.z_reg = (int32_t)t.z_reg;
    table.forward_addr = t.forward_addr;
    table.object_type_offset = t.object_type_offset;
    table.hysteresis_px = (int32_t)t.hysteresis_pixels;
    table.queue_reserve = (int32_t)t.queue_reserve;
    for (int i = 0; i < 3; ++i) {
      table.queue_count_addrs[i] = t.queue_count_addrs[i];
      table.queue_type_masks[i] = t.queue_type_masks[i];
      table.queue_caps[i] = (uint32_t)t.queue_capacities[i];
    }
    // The shared table goes in the same call as the sites, since its registers replace the
    // negative ones while the sites are being stored.
    ws_set_aspect_cone_sites(sites.data(), regs.data(), (int)sites.size(), &table);
  }
  {
    std::vector<uint32_t> a, e;
    for (const SignedXBound& s : c.signed_x_bounds) {
      a.push_back(s.address);
      e.push_back(s.expected);
    }
    ws_set_signed_x_bound_sites(a.data(), e.data(), (int)a.size());
  }
  ws_set_local_viewport_width_sites(c.local_viewport_width_sites.data(), n_of(c.local_viewport_width_sites));
  ws_set_backdrop_x_sites(c.backdrop_x.data(), n_of(c.backdrop_x));

  // A refused address skips the setter, so the previous state setting stays as it was. The two
  // addresses are checked independently, and one start-up can report both.
  if (state_address_ok(c.gameplay_state_addr, "[widescreen] gameplay_state_addr"))
    ws_set_gameplay_state(c.gameplay_state_addr, c.gameplay_state_values.data(), n_of(c.gameplay_state_values));
  else
    ok = false;
  if (state_address_ok(c.local_viewport_state_addr, "[netplay] local_viewport_state_addr"))
    ws_set_split_state_values(c.local_viewport_state_addr, c.local_viewport_state_values.data(),
                              n_of(c.local_viewport_state_values));
  else
    ok = false;

  ws_set_full_2d(c.full_2d);
  ws_set_gte_game_mode(c.gte_game_mode);
  ws_set_precise_nclip(c.precise_nclip);
  ws_set_clear_reveal(c.clear_reveal);
  ws_set_auto_ui_squash(c.auto_ui_squash);
  ws_set_auto_ui_anchor(c.auto_ui_anchor_in_place);
  ws_set_hud_squash(c.auto_ui_size_proportional);
  ws_set_auto_sites(c.auto_screen_x, c.auto_backdrop);
  ws_set_guard_pixels(c.guard_pixels);
  ws_set_activation_guard_pixels(c.activation_guard_pixels);
  // Both conditions are needed: "vertical_split" with the "projection" renderer gives 0, as does
  // any other local_viewport value.
  ws_set_split_native(c.local_viewport == "vertical_split" && c.local_viewport_renderer != "projection");

  const Bg2dConfig& b = c.bg2d;
  // Filled by position, so the order here has to follow the member order of WsBg2dParams; the
  // start-up values in set_defaults() depend on the same order.
  const WsBg2dParams bg{b.layer_base,  b.ring_base,   b.map_size_addr,       b.layer_stride_addr,
                        b.ring_cols,   b.layer_count, b.layer_struct_stride, b.packet_cap};
  ws_set_bg2d(&bg);

  ws_set_hud_corners(c.nw_hud_corners);
  ws_set_left_hud_range(c.nw_left_hud_packet_lo, c.nw_left_hud_packet_hi);
  ws_set_backdrop(c.nw_backdrop);
  ws_set_flat_backdrop(c.nw_flat_backdrop);
  ws_set_phase_backdrop(c.nw_phase_backdrop);
  ws_set_textured_edges(c.nw_textured_edges, c.nw_textured_edge_scale);

  gte_set_dome_call_sites(c.dome_call_sites.data(), n_of(c.dome_call_sites));
  return ok;
}
