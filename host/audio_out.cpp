// Audio output: adaptive resampler, pull callback, pump and start-up.
#include "host/audio_out.h"

#include <SDL3/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clock/timers.h"
#include "config/env_table.h"
#include "core/start_notes.h"
#include "host/audio_stream.h"
#include "netplay/netplay_entry.h"
#include "spu_sio/spu.h"

// Pump bookkeeping, changed by the pump, start-up and shutdown. The pull callback on SDL's audio
// thread reads resampler_ready from it to choose between resampled sound and silence.
AudioPumpState g_audio_pump;
// The pump pushes into this ring while the audio thread pulls from it, and both sides move
// read_pos: a pull advances it, and so does a push that overflows. That is why the push is made
// under the stream lock.
AudioResampler g_audio_resampler;

namespace {
constexpr double kPi = 3.14159265358979323846;
// One pump's worth of interleaved stereo, 2,048 frames or 4,096 samples. Fade and volume are
// applied here in place before the frames leave.
int16_t s_staging[kAudioPumpMaxFrames * 2];
int s_legacy = -1;  // tri-state cache
int s_volume = 100;

double clampd(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Samples are muted (rendered, not queued) while a rollback or self-check replay runs or the
// pump is frozen.
int host_spu_mute() { return (netplay_replaying() || rb_selfcheck_active() || g_audio_pump.mode == 1) ? 1 : 0; }

void audio_frame_entry() { audio_frame_callback(); }
}  // namespace

// ---- resampler ------------------------------------------------------------------------------------

uint32_t audio_resampler_ring_frames(const AudioResamplerConfig* c) {
  // The larger of the two spans wins. With a 50 ms target and 280 ms maximum latency at 44,100 Hz,
  // 280 beats 90, giving 12,348 frames plus 32 taps plus 2, or 12,382.
  const double span = std::fmax(40.0 + c->target_fill_ms, c->max_latency_ms);
  return uint32_t(std::floor(span * c->input_rate / 1000.0)) + uint32_t(c->taps) + 2;
}

// Arguments are checked before anything is written, so codes 1 to 5 and 8 leave *r untouched.
// After that the memset wipes the buffer pointers, so a resampler that is already set up must go
// through audio_resampler_free first.
int audio_resampler_init(AudioResampler* r, const AudioResamplerConfig* cfg) {
  if (!r || !cfg) return 1;
  if (cfg->channels != 1 && cfg->channels != 2) return 2;
  if (cfg->taps < 4 || (cfg->taps & 1)) return 3;
  if (cfg->phases < 16) return 4;
  // Written as negated comparisons so that NaN is refused along with zero and negative rates.
  if (!(cfg->input_rate > 0.0) || !(cfg->output_rate > 0.0)) return 5;
  if (!(cfg->target_fill_ms > 0.0)) return 8;
  std::memset(r, 0, sizeof *r);
  r->cfg = *cfg;
  r->half_taps = cfg->taps / 2;
  // Cutoff is a fraction of the input's Nyquist frequency. Upsampling 44,100 to 48,000 Hz uses
  // 0.92; going down to 22,050 Hz gives 0.46, which keeps content above the output's own limit
  // from aliasing.
  const double cutoff = cfg->output_rate < cfg->input_rate ? 0.92 * cfg->output_rate / cfg->input_rate : 0.92;
  r->filter = static_cast<float*>(std::malloc(sizeof(float) * size_t(cfg->phases) * size_t(cfg->taps)));
  if (!r->filter) return 6;
  for (int i = 0; i < cfg->phases; ++i) {
    float* row = r->filter + size_t(i) * cfg->taps;
    double sum = 0.0;
    for (int j = 0; j < cfg->taps; ++j) {
      // Distance in input frames from tap j to the point being interpolated. With 32 taps, row 0
      // has x = 0 at j = 15, so that tap sits on the whole-frame part of read_pos, and later rows
      // shift by i / phases.
      const double x = double(j + 1 - r->half_taps) - double(i) / cfg->phases;
      const double y = x / r->half_taps;
      // Blackman window over the filter's width: 0.42 + 0.5 + 0.08 = 1 at the centre, falling to 0
      // at both ends.
      const double w =
          (y > -1.0 && y < 1.0) ? 0.42 - 0.5 * std::cos(kPi * (y + 1.0)) + 0.08 * std::cos(2.0 * kPi * (y + 1.0)) : 0.0;
      const double a = kPi * x * cutoff;
      // sin(a) / a is 0 / 0 at the centre tap, so its limit is used there.
      const double s = std::fabs(x * cutoff) < 1e-9 ? cutoff : cutoff * std::sin(a) / a;
      row[j] = float(s * w);
      sum += row[j];
    }
    // Scaling each row to a sum of 1 gives every phase the same gain for a constant signal;
    // otherwise the level would ripple as the read position moves between rows.
    if (sum > 1e-12)
      for (int j = 0; j < cfg->taps; ++j) row[j] = float(row[j] / sum);
  }
  r->ring_frames = audio_resampler_ring_frames(cfg);
  r->ring = static_cast<float*>(std::calloc(size_t(r->ring_frames) * cfg->channels, sizeof(float)));
  if (!r->ring) {
    std::free(r->filter);
    r->filter = nullptr;
    return 7;
  }
  // Places the first tap on frame 0: with 32 taps, 15 - 16 + 1 = 0. Starting lower would make the
  // filter reach before the first pushed frame.
  r->read_pos = r->half_taps - 1;
  r->step = cfg->input_rate / cfg->output_rate;
  return 0;
}

// Appends interleaved frames and returns the total written since init, or 0 without a ring. A full
// ring never refuses input; it moves the reader forward instead.
uint64_t audio_resampler_push(AudioResampler* r, const int16_t* frames, uint32_t count) {
  if (!r || !r->ring) return 0;
  const int ch = r->cfg.channels;
  for (uint32_t i = 0; i < count; ++i) {
    // Checked before each write so the distance between reader and writer stays below the ring
    // size. Moving by a whole frame keeps the fractional phase of read_pos.
    if (double(r->ring_frames) - 1.0 <= double(r->write_pos) - r->read_pos) {
      r->read_pos += 1.0;  // the oldest frame is dropped
      ++r->stats.overflows;
    }
    // write_pos counts up without wrapping, and only the slot index is reduced, so fill is a plain
    // subtraction.
    float* slot = r->ring + size_t(r->write_pos % r->ring_frames) * ch;
    for (int c = 0; c < ch; ++c) slot[c] = float(frames[size_t(i) * ch + c]) / 32768.0f;
    ++r->write_pos;
  }
  r->stats.pushed += count;
  return r->write_pos;
}

// Input waiting ahead of the reader: 2,205 frames at 44,100 Hz are 50 ms. The result is clamped
// because read_pos starts ahead of write_pos, which would otherwise give a negative fill.
double audio_resampler_fill_ms(const AudioResampler* r) {
  if (!r || !(r->cfg.input_rate > 0.0)) return 0.0;
  const double fill = (double(r->write_pos) - r->read_pos) * 1000.0 / r->cfg.input_rate;
  return fill < 0.0 ? 0.0 : fill;
}

// Runs the rate controller once from the fill at entry, then produces all frames at that one
// ratio. Output is always written in full, as silence or a fading held sample when input is short.
void audio_resampler_pull(AudioResampler* r, int16_t* out, uint32_t frames) {
  if (!r || !out) return;
  const int ch = r->cfg.channels;
  if (!r->ring || !r->filter) {
    std::memset(out, 0, sizeof(int16_t) * frames * ch);
    return;
  }
  const AudioResamplerConfig& c = r->cfg;
  // 1. fill and start
  const double fill = audio_resampler_fill_ms(r);
  r->stats.fill_ms = fill;
  // Playback waits until the ring has reached its target once. Nothing here clears the flag again,
  // so a later underrun resumes as soon as enough input arrives.
  if (!r->started && fill >= c.target_fill_ms) r->started = 1;
  const int started = r->started;
  // 2. period
  const double period = clampd(double(frames) * 1000.0 / c.output_rate, 0.1, 100.0);
  const double dt = period / 1000.0;
  // 3. error with deadband, low-pass filtered
  const double error = std::fabs(fill - c.target_fill_ms) < c.deadband_ms ? 0.0 : (fill - c.target_fill_ms) / c.target_fill_ms;
  // One-pole low-pass whose weight follows the call length: a 10 ms period with a 75 ms time
  // constant moves it 10 / 85, about 12 percent, towards the new error.
  r->filtered_error += period / (c.error_tau_ms + period) * (error - r->filtered_error);
  // 4. PI with anti-windup
  const double lim = c.correction_limit;
  const double v = c.kp * r->filtered_error + r->integral;
  // The integral moves while the output is within limits, or when the error would bring it back.
  // Otherwise it would keep growing at the limit and overshoot later.
  if ((v >= -lim && v <= lim) || (v > lim && r->filtered_error < 0.0) || (v < -lim && r->filtered_error > 0.0))
    r->integral = clampd(r->integral + r->filtered_error * c.ki * dt, -lim, lim);
  const double desired = clampd(v, -lim, lim);
  // 5. slew
  const double max_move = (c.slew_pct_per_s / 100.0) * dt;
  // Bounds how fast the pitch may change: 0.75 percent per second over a 10 ms period allows a
  // move of 0.000075.
  r->correction += clampd(desired - r->correction, -max_move, max_move);
  r->stats.correction = r->correction;
  // A positive correction, from a ring that is too full, makes each output frame consume more
  // input and so drains it; a negative one lets it refill.
  r->step = c.input_rate / c.output_rate * (1.0 + r->correction);
  // 6.-7. output frames
  const double gain_step = 1.0 / (c.output_rate * 0.003);
  const int half = r->half_taps;
  for (uint32_t n = 0; n < frames; ++n) {
    double target_gain = 0.0;
    const int64_t base = int64_t(std::floor(r->read_pos));
    // The taps cover base - half + 1 through base + half. The first test requires the newest of
    // them to have been pushed, the second keeps the oldest from falling before frame 0.
    if (started && base + half < int64_t(r->write_pos) && base - half >= -1) {
      int phase = int((r->read_pos - double(base)) * c.phases);
      if (phase > c.phases - 1) phase = c.phases - 1;
      const float* coef = r->filter + size_t(phase) * c.taps;
      const int64_t first = base - half + 1;
      for (int k = 0; k < ch; ++k) {
        double acc = 0.0;
        for (int j = 0; j < c.taps; ++j) {
          const int64_t idx = first + j;
          const uint64_t slot = uint64_t(((idx % int64_t(r->ring_frames)) + int64_t(r->ring_frames)) % int64_t(r->ring_frames));
          acc += double(r->ring[slot * ch + k]) * coef[j];
        }
        r->last[k] = float(acc);
      }
      // Advances only when a frame was made, so an underrun waits for input instead of skipping
      // over it.
      r->read_pos += r->step;
      target_gain = 1.0;
    } else if (started && base - half >= -1) {
      ++r->stats.underruns;  // not enough input ahead: hold the last sample
    }
    // On an underrun the target is 0, so the held sample fades out; once input returns the same
    // ramp brings the sound back.
    if (r->gain < target_gain)
      r->gain = std::fmin(target_gain, r->gain + gain_step);
    else if (r->gain > target_gain)
      r->gain = std::fmax(target_gain, r->gain - gain_step);
    for (int k = 0; k < ch; ++k) {
      // Full scale of 1.0 maps to 32,768, one above the int16_t maximum, and the filter can
      // overshoot too, so clamping comes before the cast.
      const double s = clampd(double(r->last[k]) * r->gain * 32768.0, -32768.0, 32767.0);
      out[size_t(n) * ch + k] = int16_t(std::lround(s));
    }
  }
  r->stats.pulled += frames;
}

// Clearing the pointers lets a second call do nothing and turns later pushes and pulls into the
// no-buffer case. Configuration and statistics are kept.
void audio_resampler_free(AudioResampler* r) {
  if (!r) return;
  std::free(r->filter);
  std::free(r->ring);
  r->filter = nullptr;
  r->ring = nullptr;
}

void audio_resampler_stats(const AudioResampler* r, AudioResamplerStats* out) {
  if (!out) return;
  if (!r) {
    *out = AudioResamplerStats{};
    return;
  }
  *out = r->stats;
}

// ---- pump ------------------------------------------------------------------------------------------

int audio_legacy_mode() {
  // The environment is read once, so start-up and every later pump agree on the path even if the
  // variable changes.
  if (s_legacy < 0) {
    s_legacy = env_flag(EnvVar::CORVAEL_AUDIO_LEGACY) ? 1 : 0;
  }
  return s_legacy;
}

// Negative values become 0. Values above 100 are stored, but the pump scales only below 100, so
// they act like 100.
void audio_set_volume_percent(int percent) { s_volume = percent < 0 ? 0 : percent; }

// A frame is two 16-bit samples, hence 4 bytes: a 16,384-byte request is 4,096 frames.
void audio_pull_callback(void* /*userdata*/, uint8_t* buffer, int bytes) {
  const uint32_t frames = uint32_t(bytes) / 4;
  // Covers the case where the resampler could not be built: the stream still runs, fed with zeros.
  if (!g_audio_pump.resampler_ready) {
    std::memset(buffer, 0, size_t(bytes));
    return;
  }
  int16_t* out = reinterpret_cast<int16_t*>(buffer);
  audio_resampler_pull(&g_audio_resampler, out, frames);
  audio_tap_record(kTapHost, out, frames);
}

// Moves what the SPU has rendered since the last call towards the host. Rendering and draining go
// on without a device or with discard set; only the hand-over at the end is left out.
void audio_pump(int discard) {
  AudioPumpState& p = g_audio_pump;
  const bool legacy = audio_legacy_mode() != 0;
  bool send = p.device != 0;
  double fill_ms = 0.0;
  // 1. legacy queue watch
  if (legacy && !discard && p.device) {
    const uint32_t q = audio_output_queued_bytes();
    // An empty queue is an underrun only once something has been queued; before that it is simply
    // the start.
    if (q == 0 && p.legacy_pushed) {
      ++p.legacy_underruns;
      audio_event_log(kAudioEvUnderrun, 0, 0);
    }
    // The limit is 8,820 frames, 200 ms at 44,100 Hz. Past it this block is still rendered and
    // read but not queued, which lets the latency shrink.
    if (q > kAudioLegacyQueueLimit) {
      audio_event_log(kAudioEvSkip, q, 0);
      send = false;
    }
  }
  // 2. resampler underrun watch
  if (!legacy && !discard && p.device && p.resampler_ready) {
    const uint64_t under = g_audio_resampler.stats.underruns;
    // After an output reset the counter is taken as the new baseline without logging, so underruns
    // the reset itself caused are not reported.
    if (p.resync) {
      p.underrun_baseline = under;
      p.resync = 0;
    } else if (under > p.underrun_baseline) {
      audio_event_log(kAudioEvUnderrun, uint32_t(under - p.underrun_baseline), 1);
      p.underrun_baseline = under;
    }
    fill_ms = g_audio_resampler.stats.fill_ms;
  }
  // 3.-4. render and honour an output reset
  spu_mix_to_now();
  // Tested after mixing, so frames rendered a moment ago are thrown away with the older ones.
  if (p.output_reset) {
    spu_clear_output();
    p.output_reset = 0;
    if (legacy)
      audio_output_clear();
    else
      p.resync = 1;
    return;
  }
  // 5. at most 2,048 frames per call; older ones are dropped
  uint32_t n = spu_output_available();
  if (n == 0) return;
  // With 3,000 frames waiting, the oldest 952 are dropped and 2,048 kept, which is what the
  // staging buffer holds.
  if (n > kAudioPumpMaxFrames) {
    const uint32_t drop = n - kAudioPumpMaxFrames;
    spu_discard_output(drop);
    if (discard) p.discarded += drop;
    n = kAudioPumpMaxFrames;
  }
  audio_event_log(kAudioEvRender, n, uint32_t(fill_ms));
  // 6.
  n = spu_read_output(s_staging, n);
  // 7.
  if (discard) {
    p.discarded += n;
    audio_event_log(kAudioEvSinkDrop, n, 0);
    return;
  }
  // 8.
  if (!send || (!legacy && !p.resampler_ready)) return;
  // 9. fade-in after a discontinuity
  if (p.fade_remaining > 0) {
    // The fade spans several pumps. From 1,764 remaining, a block of 735 frames runs from gain 0
    // to 1 - 1029 / 1764, about 0.417, and the next block starts there.
    const uint32_t r = p.fade_remaining;
    const uint32_t m = n < r ? n : r;
    for (uint32_t i = 0; i < m; ++i) {
      const double g0 = 1.0 - double(r) / kAudioFadeFrames;
      const double g1 = 1.0 - double(r - m) / kAudioFadeFrames;
      // A single-frame block takes the end gain, because m - 1 would be a zero divisor.
      const double g = m > 1 ? g0 + (g1 - g0) * double(i) / double(m - 1) : g1;
      for (int k = 0; k < 2; ++k) s_staging[2 * i + k] = int16_t(std::lround(s_staging[2 * i + k] * g));
    }
    p.fade_remaining = r - m;
  }
  // 10. volume
  if (s_volume < 100)
    for (uint32_t i = 0; i < 2 * n; ++i) s_staging[i] = int16_t(s_staging[i] * s_volume / 100);
  // 11. out
  if (legacy) {
    audio_tap_record(kTapHost, s_staging, n);
    audio_output_queue(s_staging, int(n * 4));
    p.legacy_pushed = 1;
  } else {
    // Only the copy into the ring is locked; mixing, fade and volume are done beforehand, so the
    // audio thread waits as briefly as possible.
    audio_output_lock();
    audio_resampler_push(&g_audio_resampler, s_staging, n);
    audio_output_unlock();
  }
}

// Returns 1 when frozen, in which case nothing is mixed or drained, and 0 after a pump.
int audio_frame_callback() {
  if (g_audio_pump.mode == 1) return 1;
  audio_pump(g_audio_pump.mode == 2 ? 1 : 0);
  return 0;
}

// ---- start-up and tear-down ---------------------------------------------------------------------

namespace {
// The one start-up line that says how sound is played, or why there is none.
void report_sound(uint32_t device, const char* why_none) {
  // A missing device is the player's news; which device plays is a diagnostic, and so is the
  // silence a headless run asked for.
  if (!device) {
    if (start_notes() || std::strcmp(why_none, "headless run") != 0) std::printf("corvael: no sound: %s\n", why_none);
    return;
  }
  if (!start_notes()) return;
  const char* driver = SDL_GetCurrentAudioDriver();
  const char* name = SDL_GetAudioDeviceName(device);
  SDL_AudioSpec spec{};
  int frames = 0;
  if (SDL_GetAudioDeviceFormat(device, &spec, &frames))
    std::printf("corvael: sound: %s driver, device \"%s\" (%d Hz, %d channels, %d-frame buffer)\n",
                driver ? driver : "?", name ? name : "?", spec.freq, spec.channels, frames);
  else
    std::printf("corvael: sound: %s driver, device \"%s\"\n", driver ? driver : "?", name ? name : "?");
}

// Both start paths end here, with or without a device, so the SPU's output keeps being drained
// once per callback even in a silent session.
void register_frame_callback() {
  sched_set_frame_callback(audio_frame_entry);
  spu_set_mute_callback(host_spu_mute);
  audio_frame_callback();
}
}  // namespace

uint32_t audio_out_start(int rate, int buffer_ms) {
  audio_stats_reset();
  if (rate <= 0) rate = 44100;
  if (buffer_ms < 1) {
    // A zero target would make the rate controller divide by zero.
    std::fprintf(stderr, "corvael: audio buffer_ms=%d is not above 0; using 1 ms\n", buffer_ms);
    buffer_ms = 1;
  }
  uint32_t device = 0;
  std::string why_none;
  if (!SDL_InitSubSystem(SDL_INIT_AUDIO)) {
    why_none = std::string("no audio driver could start (") + SDL_GetError() + ")";
  } else {
    const bool legacy = audio_legacy_mode() != 0;
    AudioOutputSpec want{};
    want.freq = rate;
    want.format = SDL_AUDIO_S16LE;
    want.channels = 2;
    want.samples = 1024;
    // A null callback is what makes the stream open in push mode.
    want.callback = legacy ? nullptr : audio_pull_callback;
    AudioOutputSpec got{};
    device = audio_output_open(&want, &got);
    if (device) {
      g_audio_pump.device = device;
      if (!legacy) {
        // Input is fixed at the SPU's 44,100 Hz while output follows the opened stream. The
        // integral gain is 0, so the correction is purely proportional and bounded at 0.5 percent.
        const AudioResamplerConfig cfg = {2,    44100.0, double(got.freq), 32,   512,  double(buffer_ms), 280.0,
                                          0.02, 0.0,     0.005,            75.0, 0.75, 1.0};
        g_audio_pump.resampler_ready = audio_resampler_init(&g_audio_resampler, &cfg) == 0;
      }
      audio_set_tap_rate(kTapHost, uint32_t(got.freq));
      // The stream opens paused and is resumed only now, so the first pull finds the resampler
      // already built.
      audio_output_resume();
    } else {
      const char* driver = SDL_GetCurrentAudioDriver();
      why_none = std::string("the ") + (driver ? driver : "?") + " audio driver opened no playback device (" +
                 SDL_GetError() + ")";
    }
  }
  report_sound(device, why_none.c_str());
  register_frame_callback();
  return device;
}

void audio_out_start_headless() {
  audio_stats_reset();
  report_sound(0, "headless run");
  register_frame_callback();
}

void audio_out_shutdown() {
  // The stream lock keeps the audio thread out while the resampler goes away.
  audio_output_close();
  g_audio_pump.resampler_ready = 0;
  audio_resampler_free(&g_audio_resampler);
  g_audio_pump.device = 0;
  sched_set_frame_callback(nullptr);
}
