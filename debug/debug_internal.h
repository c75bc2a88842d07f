#pragma once
// Shared between the debug server's own files: start-up steps, the text builder of the dump
// commands and the handlers the command table names.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// Start-up steps called by debug_server_start, in this order.
void debug_read_start_env();  // environment switches that arm traces from the first frame
void phase_sampler_start();   // the phase sampler thread
void phase_sampler_stop();    // ends and joins it (the server's stop)
void phase_sampler_tick();    // one sample taken on the caller's thread (the thread's step)
void debug_rings_start();     // allocates the recorders' rings and arms them from the environment
// The compiled function word the phase sampler keys its static table by (no caller yet).
void set_current_function_word(uint32_t address);

// A reply text built in memory and appended as one piece; `limit` is where the dump stops adding
// records (the caller tests full()).
struct DebugText {
  std::string s;
  size_t limit = 0;
  explicit DebugText(size_t reserve, size_t stop_at = 0) : limit(stop_at) { s.reserve(reserve); }
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return;
    if (size_t(n) < sizeof buf) {
      s.append(buf, size_t(n));
      return;
    }
    std::string big(size_t(n) + 1, '\0');
    va_start(ap, format);
    std::vsnprintf(big.data(), big.size(), format, ap);
    va_end(ap);
    s.append(big.data(), size_t(n));
  }
  bool full() const { return limit && s.size() >= limit; }
};

// A DebugText of `reserve` bytes stopping at `stop`, or null after answering "oom".
std::unique_ptr<DebugText> debug_text_or_oom(int id, size_t reserve, size_t stop);
// Records a ring of `capacity` still holds after `total` writes.
inline uint64_t ring_held(uint64_t total, uint64_t capacity) { return total < capacity ? total : capacity; }
inline int clamp_count(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
// The oldest sequence number a ring of `capacity` still holds after `total` writes.
inline uint64_t ring_oldest(uint64_t total, uint64_t capacity) { return total > capacity ? total - capacity : 0; }
// The first sequence number of the newest `count` records still held.
inline uint64_t ring_first(uint64_t total, uint64_t oldest, int count) {
  const uint64_t from = total > uint64_t(count) ? total - uint64_t(count) : 0;
  return from < oldest ? oldest : from;
}
// The head of a ring dump reply: {"id":N,"ok":true,"total":T,"oldest":O,"entries":[
inline void ring_reply_head(DebugText& t, int id, uint64_t total, uint64_t oldest) {
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id, (unsigned long long)total,
        (unsigned long long)oldest);
}

// Command handlers of the server's own families (the table lives in commands.cpp).
#define DEBUG_HANDLER(name) void debug_cmd_##name(int id, const char* line)
DEBUG_HANDLER(quit);
DEBUG_HANDLER(ping);
DEBUG_HANDLER(xlate);  // the translation layer's report
// Core trace rings.
DEBUG_HANDLER(parity_ctl);
DEBUG_HANDLER(parity_dump);
DEBUG_HANDLER(devtrace_ctl);
DEBUG_HANDLER(devtrace_dump);
DEBUG_HANDLER(event_ring_clear);
DEBUG_HANDLER(event_ring_tail);
DEBUG_HANDLER(event_ring_dump);
DEBUG_HANDLER(card_read_summary);
DEBUG_HANDLER(card_read_summary_reset);
DEBUG_HANDLER(card_data_writes);
DEBUG_HANDLER(card_data_writes_reset);
// Guest profile, latency, present images, GPU timeline.
DEBUG_HANDLER(gcp_ring);
DEBUG_HANDLER(latency);
DEBUG_HANDLER(present_image_ring_stats);
DEBUG_HANDLER(present_image_ring_get);
DEBUG_HANDLER(gpu_timeline);
// GPU traces.
DEBUG_HANDLER(ws_census);
// Capture marks.
DEBUG_HANDLER(capture_mark);
// Host timing.
DEBUG_HANDLER(frame_wall_ring);
DEBUG_HANDLER(host_span_ring);
DEBUG_HANDLER(host_profile);
// Execution phase, interrupt and stall diagnostics.
DEBUG_HANDLER(phase_profile);
DEBUG_HANDLER(phase_hot);
DEBUG_HANDLER(ce_profile);
DEBUG_HANDLER(stack_profile);
DEBUG_HANDLER(irq_exc_stats);
DEBUG_HANDLER(freeze_check);
DEBUG_HANDLER(starv_ring);

// Frame ring, registers and guest memory; watchpoints, write and read traces.
DEBUG_HANDLER(capture_freeze);
DEBUG_HANDLER(continue);
DEBUG_HANDLER(d44_ring);
DEBUG_HANDLER(first_failure);
DEBUG_HANDLER(frame);
DEBUG_HANDLER(frame_range);
DEBUG_HANDLER(frame_timeseries);
DEBUG_HANDLER(get_frame);
DEBUG_HANDLER(get_registers);
DEBUG_HANDLER(get_snapshots);
DEBUG_HANDLER(history);
DEBUG_HANDLER(mem_words);
DEBUG_HANDLER(mmio_clear);
DEBUG_HANDLER(mmio_dump);
DEBUG_HANDLER(pause);
DEBUG_HANDLER(read_frame_ram);
DEBUG_HANDLER(read_ram);
DEBUG_HANDLER(record_frame);
DEBUG_HANDLER(record_frame_dump);
DEBUG_HANDLER(record_reads_dump);
DEBUG_HANDLER(rtrace_arm);
DEBUG_HANDLER(rtrace_clear);
DEBUG_HANDLER(rtrace_dump);
DEBUG_HANDLER(rtrace_ranges);
DEBUG_HANDLER(rtrace_stats);
DEBUG_HANDLER(run_to_frame);
DEBUG_HANDLER(set_snapshot);
DEBUG_HANDLER(step);
DEBUG_HANDLER(unwatch);
DEBUG_HANDLER(watch);
DEBUG_HANDLER(write_ram);
DEBUG_HANDLER(wtrace_all_dump);
DEBUG_HANDLER(wtrace_all_reset);
DEBUG_HANDLER(wtrace_all_stats);
DEBUG_HANDLER(wtrace_arm);
DEBUG_HANDLER(wtrace_boot_dump);
DEBUG_HANDLER(wtrace_boot_reset);
DEBUG_HANDLER(wtrace_boot_stats);
DEBUG_HANDLER(wtrace_boot_summary);
DEBUG_HANDLER(wtrace_del);
DEBUG_HANDLER(wtrace_disarm_all);
DEBUG_HANDLER(wtrace_dump);
DEBUG_HANDLER(wtrace_range);
DEBUG_HANDLER(wtrace_ranges);
DEBUG_HANDLER(wtrace_reset);
DEBUG_HANDLER(wtrace_stats);
DEBUG_HANDLER(wtrace_trans_dump);
DEBUG_HANDLER(wtrace_trans_reset);
DEBUG_HANDLER(wtrace_trans_stats);

// Device commands: host pause, save states, drive rate, DMA, sound RAM, cards, netplay status.
DEBUG_HANDLER(card_buffer_dump);
DEBUG_HANDLER(cdrom_instant_rate);
DEBUG_HANDLER(dma_state);
DEBUG_HANDLER(host_pause);
DEBUG_HANDLER(irq_state);
DEBUG_HANDLER(netplay_status);
DEBUG_HANDLER(overlay_static_entries);
DEBUG_HANDLER(savestate);
DEBUG_HANDLER(spu_ram);
DEBUG_HANDLER(timers_state);

// Input overrides and routes, host control and state (input_commands.cpp); CD-ROM and disc
// (cdrom_commands.cpp); DMA, MDEC, interrupts, pacing, BIOS events, SPU, audio, SIO, pads and
// cards (device_commands2.cpp); overlays and background services (overlay_commands.cpp).
DEBUG_HANDLER(press);
DEBUG_HANDLER(set_input);
DEBUG_HANDLER(clear_input);
DEBUG_HANDLER(input_route_append);
DEBUG_HANDLER(input_route_start);
DEBUG_HANDLER(input_route_stop);
DEBUG_HANDLER(input_route_clear);
DEBUG_HANDLER(input_route_status);
DEBUG_HANDLER(turbo);
DEBUG_HANDLER(turbo_state);
DEBUG_HANDLER(host_key);
DEBUG_HANDLER(host_button);
DEBUG_HANDLER(host_mouse);
DEBUG_HANDLER(debug_key);
DEBUG_HANDLER(menu_host);
DEBUG_HANDLER(runtime_menu);
DEBUG_HANDLER(savestate_status);
DEBUG_HANDLER(snapshot_status);
DEBUG_HANDLER(rewind_status);
DEBUG_HANDLER(cdrom_state);
DEBUG_HANDLER(cdrom_timing);
DEBUG_HANDLER(warm_cd_route);
DEBUG_HANDLER(cd_overwrite);
DEBUG_HANDLER(turbo_loads);
DEBUG_HANDLER(turbo_audio_sink);
DEBUG_HANDLER(cd_reinsert);
DEBUG_HANDLER(disc_select);
DEBUG_HANDLER(disc_tray_log);
DEBUG_HANDLER(cdrom_trace_clear);
DEBUG_HANDLER(cdrom_command_history_clear);
DEBUG_HANDLER(cdrom_sector_history_clear);
DEBUG_HANDLER(cdrom_trace_dump);
DEBUG_HANDLER(cdrom_command_history);
DEBUG_HANDLER(cdrom_sector_history);
DEBUG_HANDLER(cdrom_timing_dump);
DEBUG_HANDLER(cdrom_bursts);
DEBUG_HANDLER(cdrom_sector_dump);
DEBUG_HANDLER(cd_read_log);
DEBUG_HANDLER(dma_cdrom_history);
DEBUG_HANDLER(load_transitions);
DEBUG_HANDLER(dma_trace_dump);
DEBUG_HANDLER(dma_trace_clear);
DEBUG_HANDLER(dma_hold_stats);
DEBUG_HANDLER(dma_hold_ring);
DEBUG_HANDLER(mdec_state);
DEBUG_HANDLER(mdec_trace);
DEBUG_HANDLER(mdec_trace_clear);
DEBUG_HANDLER(fmv_state);
DEBUG_HANDLER(cycles_to_next_event);
DEBUG_HANDLER(vblank_rate);
DEBUG_HANDLER(idle_skip);
DEBUG_HANDLER(vsync_query_hle);
DEBUG_HANDLER(imask_trace);
DEBUG_HANDLER(irqctx_ring);
DEBUG_HANDLER(evcb_walk_stats);
DEBUG_HANDLER(evcb_walk_dump);
DEBUG_HANDLER(evcb_snapshot);
DEBUG_HANDLER(spu_status);
DEBUG_HANDLER(spu_voices);
DEBUG_HANDLER(spu_events);
DEBUG_HANDLER(spu_events_reset);
DEBUG_HANDLER(audio_events);
DEBUG_HANDLER(audio_stats);
DEBUG_HANDLER(audio_wav);
DEBUG_HANDLER(sio_state);
DEBUG_HANDLER(pace_state);
DEBUG_HANDLER(sio_burst_stats);
DEBUG_HANDLER(sio_arm_audit);
DEBUG_HANDLER(pad_status);
DEBUG_HANDLER(mc_status);
DEBUG_HANDLER(sio_trace);
DEBUG_HANDLER(sio_trace_window);
DEBUG_HANDLER(sio_irq_dump);
DEBUG_HANDLER(sio_irq_window);
DEBUG_HANDLER(sio_ctrl_reg_trace);
DEBUG_HANDLER(sio_ctrl_reg_window);
DEBUG_HANDLER(sio_pc_window);
DEBUG_HANDLER(sio_pc_trace);
DEBUG_HANDLER(chain_trace);
DEBUG_HANDLER(sio_ctrl_reg_clear);
DEBUG_HANDLER(card_mgr_clear);
DEBUG_HANDLER(card_handoff);
DEBUG_HANDLER(card_txn_dump);
DEBUG_HANDLER(card_mgr_trace);
DEBUG_HANDLER(card_trace_dump);
DEBUG_HANDLER(overlay_native_on);
DEBUG_HANDLER(overlay_native_off);
DEBUG_HANDLER(overlay_native_block);
DEBUG_HANDLER(overlay_diff_on);
DEBUG_HANDLER(overlay_diff_off);
DEBUG_HANDLER(overlay_irq_suppress_on);
DEBUG_HANDLER(overlay_irq_ratelimit);
DEBUG_HANDLER(overlay_irq_suppress_off);
DEBUG_HANDLER(overlay_native_event_granularity);
DEBUG_HANDLER(overlay_cps_probe);
DEBUG_HANDLER(overlay_rescan);
DEBUG_HANDLER(overlay_capture_dump);
DEBUG_HANDLER(overlay_fp_dump);
DEBUG_HANDLER(overlay_shadow_detail);
DEBUG_HANDLER(overlay_shadow_dump);
DEBUG_HANDLER(overlay_native_ring);
DEBUG_HANDLER(overlay_candidates);
DEBUG_HANDLER(overlay_loader_status);
DEBUG_HANDLER(overlay_dump);
DEBUG_HANDLER(autocompile_run);
DEBUG_HANDLER(autocompile_status);
DEBUG_HANDLER(game_options);
DEBUG_HANDLER(mod_counters);
DEBUG_HANDLER(host_launch_timings);
DEBUG_HANDLER(resident_status);
DEBUG_HANDLER(resident_events);
void evcb_ring_start();

// Dirty code, instruction freeze and register-capture watches, PC probes and the cycle watch.
DEBUG_HANDLER(dirty_insn_gate);
DEBUG_HANDLER(dirty_break_range);
DEBUG_HANDLER(dirty_break_state);
DEBUG_HANDLER(dirty_break_clear);
DEBUG_HANDLER(dirty_insn_log);
DEBUG_HANDLER(dirty_flow_log);
DEBUG_HANDLER(dirty_block_log);
DEBUG_HANDLER(dirty_insn_dump_file);
DEBUG_HANDLER(dirty_block_dump_file);
DEBUG_HANDLER(dirty_ram_stats);
DEBUG_HANDLER(dirty_ram_unsupported);
DEBUG_HANDLER(insn_freeze);
DEBUG_HANDLER(insn_freeze_target);
DEBUG_HANDLER(insn_freeze_status);
DEBUG_HANDLER(insn_freeze_snapshot);
DEBUG_HANDLER(ra_load_watch);
DEBUG_HANDLER(s3_smear_watch);
DEBUG_HANDLER(pc_probe_arm);
DEBUG_HANDLER(pc_probe_dump);
DEBUG_HANDLER(pc_probe_clear);
DEBUG_HANDLER(cyc_watch);
DEBUG_HANDLER(cyc_watch_dump);
DEBUG_HANDLER(cyc_watch_clear);
// Call focus, call/return window, boundary probe, probe trace, function-entry and stack traces.
DEBUG_HANDLER(call_focus_reset);
DEBUG_HANDLER(call_focus_stats);
DEBUG_HANDLER(call_focus_dump);
DEBUG_HANDLER(callret_watch);
DEBUG_HANDLER(xprobe_watch);
DEBUG_HANDLER(xprobe_arm);
DEBUG_HANDLER(xprobe);
DEBUG_HANDLER(probe_trace);
DEBUG_HANDLER(probe_clear);
DEBUG_HANDLER(fntrace_arm);
DEBUG_HANDLER(fntrace_arm_clear);
DEBUG_HANDLER(fntrace_armed);
DEBUG_HANDLER(fntrace_clear);
DEBUG_HANDLER(fntrace_dump);
DEBUG_HANDLER(sreg_trace_stats);
DEBUG_HANDLER(sreg_trace_clear);
DEBUG_HANDLER(sreg_trace_dump);
DEBUG_HANDLER(sreg_trace_find);
DEBUG_HANDLER(disp_ring);
DEBUG_HANDLER(sp_ring);
// BIOS, guest threads, function trace rings, dispatch, verifiers and data shards.
DEBUG_HANDLER(bios_info);
DEBUG_HANDLER(hle_dump);
DEBUG_HANDLER(guest_tty_dump);
DEBUG_HANDLER(bioscall_dump);
DEBUG_HANDLER(thread_trace);
DEBUG_HANDLER(thread_trace_clear);
DEBUG_HANDLER(thread_ctx_ring);
DEBUG_HANDLER(restore_trace);
DEBUG_HANDLER(restore_trace_window);
DEBUG_HANDLER(restore_trace_clear);
DEBUG_HANDLER(fn_stats);
DEBUG_HANDLER(fn_clear);
DEBUG_HANDLER(fn_disable);
DEBUG_HANDLER(fn_filter);
DEBUG_HANDLER(fn_entry_tail);
DEBUG_HANDLER(fn_entry_dump);
DEBUG_HANDLER(fn_exit_dump);
DEBUG_HANDLER(dispatch_tail);
DEBUG_HANDLER(dispatch_check);
DEBUG_HANDLER(dispatch_stats);
DEBUG_HANDLER(unknown_dispatch_log);
DEBUG_HANDLER(segment_misses);
DEBUG_HANDLER(synth_recurse);
DEBUG_HANDLER(kernel_bless);
DEBUG_HANDLER(lockstep);
DEBUG_HANDLER(lockstep_func);
DEBUG_HANDLER(data_shards);

// Screenshots and picture dumps, VRAM peeks and OpenGL coherence.
DEBUG_HANDLER(screenshot);
DEBUG_HANDLER(screenshot_file);
DEBUG_HANDLER(screenshot_hires);
DEBUG_HANDLER(screenshot_wide_hires);
DEBUG_HANDLER(wide_shot);
DEBUG_HANDLER(wide_full);
DEBUG_HANDLER(dump_buffer);
DEBUG_HANDLER(host_osd_shot);
DEBUG_HANDLER(present_shot);
DEBUG_HANDLER(present_shot_seq);
DEBUG_HANDLER(vram_peek);
DEBUG_HANDLER(gl_fbo_peek);
DEBUG_HANDLER(gl_vram_diff);
DEBUG_HANDLER(gl_coh_ring);

// GPU state, command counters and quad capture.
DEBUG_HANDLER(gpu_state);
DEBUG_HANDLER(gpu_opcodes);
DEBUG_HANDLER(gpu_ring_stats);
DEBUG_HANDLER(gpu_frame_dump);
DEBUG_HANDLER(a0_history);
DEBUG_HANDLER(c0_history);
DEBUG_HANDLER(gp1_dump);
DEBUG_HANDLER(capture_quads);
DEBUG_HANDLER(get_quads);
DEBUG_HANDLER(video_info);

// Render and quality switches.
DEBUG_HANDLER(dithering);
DEBUG_HANDLER(bloom);
DEBUG_HANDLER(texture_filter);
DEBUG_HANDLER(accurate_blending);
DEBUG_HANDLER(texture_lod);
DEBUG_HANDLER(fmv_chroma);
DEBUG_HANDLER(post_aa);
DEBUG_HANDLER(scanline);
DEBUG_HANDLER(gl_texwin_batch);
DEBUG_HANDLER(batch_sites);
DEBUG_HANDLER(gl_interp);
DEBUG_HANDLER(render_thread);
DEBUG_HANDLER(hd_textures);
DEBUG_HANDLER(frame_perf);
DEBUG_HANDLER(vk_perf);

// Display ring, frame fingerprints and present rings.
DEBUG_HANDLER(display_ring_stats);
DEBUG_HANDLER(display_ring_get);
DEBUG_HANDLER(display_ring_aux);
DEBUG_HANDLER(frame_fingerprint);
DEBUG_HANDLER(present_ring);
DEBUG_HANDLER(gl_present_ring);
// Per-frame recording of the display and fingerprint rings (from debug_frame_record).
void display_ring_record();
// The lowest and highest frame among the display ring's valid slots (both 0 when none is); the
// number of valid slots.
uint32_t display_ring_range(uint32_t* oldest, uint32_t* newest);

// Precision geometry and GTE.
DEBUG_HANDLER(pgxp);
DEBUG_HANDLER(geom_correction);
DEBUG_HANDLER(gte_state);
DEBUG_HANDLER(nclip_stats);
DEBUG_HANDLER(pgxp_shadow);
DEBUG_HANDLER(pgxp_store_ring);
DEBUG_HANDLER(pgxp_tri_ring);
DEBUG_HANDLER(pgxp_miss_ring);
DEBUG_HANDLER(gte_latch_dump);
DEBUG_HANDLER(gte_frame_stats);
DEBUG_HANDLER(gte_intpl_dump);
DEBUG_HANDLER(gte_ring_dump);
// Frame generation, dynamic resolution, render pass, OpenXR and stereo.
DEBUG_HANDLER(frame_gen);
DEBUG_HANDLER(dynres);
DEBUG_HANDLER(dynres_force);
DEBUG_HANDLER(dynres_check);
DEBUG_HANDLER(render_pass_refuse);
DEBUG_HANDLER(render_pass_dump);
DEBUG_HANDLER(render_pass_stats);
DEBUG_HANDLER(stereo_dump);
DEBUG_HANDLER(stereo_stats);
DEBUG_HANDLER(openxr_stats);
DEBUG_HANDLER(openxr_control);
DEBUG_HANDLER(openxr_views);
DEBUG_HANDLER(openxr_input);
DEBUG_HANDLER(openxr_hands);

// Widescreen, aspect and window.
DEBUG_HANDLER(ws_aspect);
DEBUG_HANDLER(ws_margin);
DEBUG_HANDLER(ws_hud_mode);
DEBUG_HANDLER(ws_nw);
DEBUG_HANDLER(ws_dome);
DEBUG_HANDLER(ws_far_threshold);
DEBUG_HANDLER(ws_dome_probe);
DEBUG_HANDLER(ws_dbg_stretch);
DEBUG_HANDLER(ws_backdrop_stretch);
DEBUG_HANDLER(ws_backdrop_margin);
DEBUG_HANDLER(gl_ws_ablate);
DEBUG_HANDLER(gl_wide_fast);
DEBUG_HANDLER(display_aspect);
DEBUG_HANDLER(window_size);
DEBUG_HANDLER(dlq6_freshfix);
DEBUG_HANDLER(ws_tag_stats);
DEBUG_HANDLER(ws_aspect_cone_site);
DEBUG_HANDLER(ws_backdrop_ring);
DEBUG_HANDLER(ws_ui_groups);

// Ring starts used by debug_rings_start.
void core_rings_start();
void guest_profile_start();
void host_timing_start();
void fn_call_rings_start();
void gpu_commands_start();
