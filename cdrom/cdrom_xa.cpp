// CD-ROM drive audio: XA-ADPCM sectors met while reading are decoded, resampled to 44,100 Hz
// and pushed into the SPU's CD input; CD-DA tracks started by Play are pushed as they are, one
// 588-frame sector every 451,584 cycles. Both pass the drive's 2x2 volume matrix and mute.
#include <cstring>

#include "cdrom/cdrom_drive.h"
#include "spu_sio/spu.h"

namespace {

// Two paths end in spu_push_cd_audio. cdrom_decode_xa_sector takes a sector already read, decodes
// it into s_decoded, resamples that into s_resampled and applies the volumes; cdrom_play_cdda is
// driven by elapsed cycles, reads its own sectors and also posts position reports and the
// end-of-play response. Both work on g_cdrom and on static buffers, so calls must not overlap. The
// ADPCM history lives in the drive record while the resampler's rings live here, so each needs its
// own reset.
constexpr int32_t kGroups = 18;
constexpr int32_t kGroupBytes = 128;
// Sync, header and subheader fill the first 24 bytes of a raw sector; 18 groups of 128 bytes then
// end at byte 2328, inside the 2352.
constexpr int32_t kFirstGroup = 24;
constexpr int32_t kZeroRunMin = 64;  // runs longer than 63 frames are logged
// Predictor weights in 64ths for the last sample and the one before it, picked by a unit's two
// filter bits.
constexpr int32_t kK0[4] = {0, 60, 115, 98};
constexpr int32_t kK1[4] = {0, 0, -52, -55};

// Mono is the larger case: 18 groups of 8 units of 28 samples give 4032 frames, each stored as a
// left and right pair.
int16_t s_decoded[4032 * 2];
int16_t s_resampled[kCdXaMaxFrames * 2];
int16_t s_cdda[kCdAudioFrames * 2];
uint8_t s_sector[2352];

inline int32_t clamp16(int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

// The drive's 37,800 -> 44,100 Hz resampler: after every sixth input sample it produces seven
// output samples, each a 29-point zigzag filter over the newest input samples with one of seven
// phase tables (row i weighs the i-th newest sample, column k is the k-th output). Input at
// 18,900 Hz enters every sample twice. The 32-sample rings belong to the drive, not to a
// sector: they carry across sectors and are cleared with the rest of the XA state.
constexpr int32_t kZigzagTaps = 29;
constexpr int16_t kZigzag[kZigzagTaps][7] = {
    {0, 0, 0, 0, -1, 2, -5},
    {0, 0, 0, -1, 3, -8, 17},
    {0, 0, -1, 3, -8, 16, -35},
    {0, -2, 3, -8, 17, -35, 70},
    {0, 0, -2, 6, -16, 43, -23},
    {-2, 3, -5, 5, 10, 26, -68},
    {10, -19, 31, -27, 107, -235, 347},
    {-34, 60, -74, 166, -365, 635, -839},
    {65, -75, 179, -424, 848, -1352, 2062},
    {-84, 162, -402, 882, -1571, 2810, -4681},
    {52, -227, 689, -1471, 3021, -5882, 15367},
    {9, 306, -926, 2488, -6016, 21472, 21472},
    {-266, -67, 1272, -4532, 26516, 15367, -5882},
    {1024, -615, -1446, 29883, 9036, -4681, 2810},
    {-2680, 3229, 31033, 3229, -2680, 2062, -1352},
    {9036, 29883, -1446, -615, 1024, -839, 635},
    {26516, -4532, 1272, -67, -266, 347, -235},
    {-6016, 2488, -926, 306, 9, -68, 26},
    {3021, -1471, 689, -227, 52, -23, 43},
    {-1571, 882, -402, 162, -84, 70, -35},
    {848, -424, 179, -75, 65, -35, 16},
    {-365, 166, -74, 60, -34, 17, -8},
    {107, -27, 31, -19, 10, -5, 2},
    {10, 5, -5, 3, -1, 0, 0},
    {-16, 6, -2, 0, 0, 0, 0},
    {17, -8, 3, -2, 1, 0, 0},
    {-8, 3, -1, 0, 0, 0, 0},
    {3, -1, 0, 0, 0, 0, 0},
    {-1, 0, 0, 0, 0, 0, 0},
};

// pos is the slot the next sample goes into, so the newest sample sits just behind it; sixstep
// counts the inputs still needed before the next seven outputs.
struct ZigzagState {
  int16_t ring[2][32];
  uint32_t pos;
  int32_t sixstep;
};
ZigzagState s_zigzag = {{}, 0, 6};

// Each product is divided, and so truncated toward zero, before it is added. Dividing the finished
// sum instead would change the low bits of the output.
int16_t zigzag_out(const int16_t* ring, uint32_t pos, int32_t phase) {
  int32_t sum = 0;
  for (int32_t i = 1; i <= kZigzagTaps; ++i)
    sum += int32_t(ring[(pos - uint32_t(i)) & 31]) * kZigzag[i - 1][phase] / 0x8000;
  return int16_t(clamp16(sum));
}

// One sound unit of 28 samples into out (stride 2 frames = every other int16 for stereo).
void decode_unit(const uint8_t* group, int32_t unit, int32_t hist[2], int16_t* out, int32_t stride) {
  // A unit's parameter byte holds the range in its low four bits and the filter in bits 4 and 5. A
  // larger range means a smaller shift: range 4 shifts by 8, so nibble 0xE (-2) becomes -512.
  const uint8_t p = group[4 + unit];
  const int32_t range = p & 0x0F;
  const int32_t shift = range <= 12 ? 12 - range : 0;
  const int32_t f = (p >> 4) & 3;
  for (int32_t j = 0; j < 28; ++j) {
    // Units are interleaved, two to a byte, with the even unit in the low nibble. Sample 3 of unit
    // 5 is the high nibble of byte 16 + 12 + 2 = 30.
    const uint8_t b = group[16 + 4 * j + unit / 2];
    const int32_t nib = (unit & 1) ? (b >> 4) : (b & 0x0F);
    const int32_t sn = nib >= 8 ? nib - 16 : nib;
    // With -512 from the nibble, filter 1 and a last sample of 100, the prediction is (6000 + 32)
    // >> 6 = 94 and the result -418. The clamped value enters the history, so later predictions
    // build on what was really output.
    const int32_t s = clamp16(sn * (1 << shift) + ((kK0[f] * hist[0] + kK1[f] * hist[1] + 32) >> 6));
    hist[1] = hist[0];
    hist[0] = s;
    out[j * stride] = int16_t(s);
  }
}

// The loop runs one step past the last frame so that a run reaching the end is logged too. The
// event word packs the length in bits 0-13 and the first frame from bit 14: 100 silent frames from
// frame 300 give 100 | (300 << 14).
void log_zero_runs(const int16_t* frames, int32_t count, int32_t lba, uint32_t tag) {
  int32_t run = 0;
  for (int32_t i = 0; i <= count; ++i) {
    if (i < count && frames[2 * i] == 0 && frames[2 * i + 1] == 0) {
      ++run;
      continue;
    }
    if (run >= kZeroRunMin) {
      const uint32_t first = uint32_t(i - run);
      const uint32_t len = run > 0x3FFF ? 0x3FFFu : uint32_t(run);
      audio_event_log(kAudioEvXaZero, uint32_t(lba), (len | (first << 14)) + tag);
    }
    run = 0;
  }
}

// 0x80 is unity because cdrom_apply_volume shifts products right by 7; with no cross terms the
// matrix changes nothing and can be skipped.
bool identity_volume() {
  const uint8_t* v = g_cdrom.volumes_applied;
  return v[0] == 0x80 && v[1] == 0 && v[2] == 0 && v[3] == 0x80;
}

}  // namespace

// Returns 2016 frames for stereo or 4032 for mono, and out must hold two int16 for each. The
// histories are updated in place and must be passed on to the stream's next sector.
int32_t cdrom_xa_decode_groups(const uint8_t* raw, bool stereo, int32_t hist_left[2],
                               int32_t hist_right[2], int16_t* out) {
  int32_t frames = 0;
  for (int32_t g = 0; g < kGroups; ++g) {
    const uint8_t* group = raw + kFirstGroup + g * kGroupBytes;
    if (stereo) {
      for (int32_t i = 0; i < 4; ++i) {
        int16_t* o = out + 2 * frames;
        decode_unit(group, 2 * i, hist_left, o, 2);
        decode_unit(group, 2 * i + 1, hist_right, o + 1, 2);
        frames += 28;
      }
    } else {
      for (int32_t u = 0; u < 8; ++u) {
        int16_t* o = out + 2 * frames;
        decode_unit(group, u, hist_left, o, 2);
        for (int32_t j = 0; j < 28; ++j) o[2 * j + 1] = o[2 * j];
        frames += 28;
      }
    }
  }
  if (!stereo) {
    hist_right[0] = hist_left[0];
    hist_right[1] = hist_left[1];
  }
  return frames;
}

void cdrom_xa_resampler_reset() { s_zigzag = ZigzagState{{}, 0, 6}; }

// The ring and the six-step count persist between calls, so a block need not be a multiple of six.
// 2016 frames at 37,800 Hz make 336 steps and 2352 output frames; 4032 frames at 18,900 Hz make
// 9408.
int32_t cdrom_xa_resample(const int16_t* in, int32_t count, int32_t rate, int16_t* out) {
  ZigzagState& z = s_zigzag;
  const int32_t repeat = rate == 18900 ? 2 : 1;  // every sample twice
  int32_t m = 0;
  for (int32_t l = 0; l < count; ++l) {
    for (int32_t r = 0; r < repeat; ++r) {
      z.ring[0][z.pos & 31] = in[2 * l];
      z.ring[1][z.pos & 31] = in[2 * l + 1];
      // The position moves on before filtering, since zigzag_out takes pos - 1 as the newest
      // sample.
      z.pos = (z.pos + 1) & 31;
      if (--z.sixstep > 0) continue;
      z.sixstep = 6;
      // The cap on m guards the output buffer; input beyond it still enters the rings.
      for (int32_t k = 0; k < 7 && m < kCdXaMaxFrames; ++k, ++m) {
        out[2 * m] = zigzag_out(z.ring[0], z.pos, k);
        out[2 * m + 1] = zigzag_out(z.ring[1], z.pos, k);
      }
    }
  }
  return m;
}

void cdrom_apply_volume(int16_t* frames, int32_t count) {
  const int32_t ll = g_cdrom.volumes_applied[0], lr = g_cdrom.volumes_applied[1];
  const int32_t rl = g_cdrom.volumes_applied[2], rr = g_cdrom.volumes_applied[3];
  for (int32_t i = 0; i < count; ++i) {
    // Both inputs are read before either is overwritten, as the mix is done in place. Volumes
    // above 0x80 amplify, hence the clamp: 20000 at 0xFF gives 39843, held to 32767.
    const int32_t l = frames[2 * i], r = frames[2 * i + 1];
    frames[2 * i] = int16_t(clamp16(((ll * l) >> 7) + ((rl * r) >> 7)));
    frames[2 * i + 1] = int16_t(clamp16(((lr * l) >> 7) + ((rr * r) >> 7)));
  }
}

// True means the sector was decoded and pushed as audio. The submode must have both the audio and
// real-time bits (0x44), and a muted drive returns before decoding, leaving the ADPCM history
// untouched.
bool cdrom_decode_xa_sector(const uint8_t* raw, int32_t lba, const CdSectorHeader* h) {
  CdromDrive& d = g_cdrom;
  if (!raw || !h) return false;
  if (!(d.mode & kModeXa) || d.mute || h->mode != 2 || (h->submode & 0x44) != 0x44) return false;
  if ((d.mode & kModeFilter) && (h->file != d.filter_file || h->channel != d.filter_channel))
    return false;
  const int32_t rate_code = (h->coding >> 2) & 3;
  if (rate_code > 1 || (h->coding & 0x30)) return false;  // 8-bit samples, unknown rates
  const bool stereo = (h->coding & 1) != 0;
  const int32_t rate = rate_code == 0 ? 37800 : 18900;

  // A change of file, channel or coding starts a new stream with cleared history, because
  // predictions from another stream's samples would be wrong. A matching sector carries on from
  // the last one.
  if (!(d.xa_active && h->file == d.xa_file && h->channel == d.xa_channel && h->coding == d.xa_coding)) {
    d.xa_hist_left[0] = d.xa_hist_left[1] = 0;
    d.xa_hist_right[0] = d.xa_hist_right[1] = 0;
    d.xa_file = h->file;
    d.xa_channel = h->channel;
    d.xa_coding = h->coding;
    d.xa_active = 1;
  }
  const int32_t decoded = cdrom_xa_decode_groups(raw, stereo, d.xa_hist_left, d.xa_hist_right, s_decoded);
  log_zero_runs(s_decoded, decoded, lba, 0);
  const int32_t count = cdrom_xa_resample(s_decoded, decoded, rate, s_resampled);
  if (!identity_volume()) cdrom_apply_volume(s_resampled, count);
  // The tag sets bit 28, above the packed frame number, to tell silence after resampling from
  // silence already in the decoded data.
  log_zero_runs(s_resampled, count, lba, 0x10000000u);
  spu_push_cd_audio(s_resampled, count);
  return true;
}

void cdrom_play_cdda(uint32_t n) {
  CdromDrive& d = g_cdrom;
  if (!d.cdda_active) {
    // The end of play may still owe its INT4 after playing stopped.
    if (d.cdda_end_pending && d.irq_flag == 0) {
      const uint8_t s = d.stat;
      cdrom_post_response(4, &s, 1);
      d.cdda_end_pending = 0;
      cdrom_try_raise_irq();
    }
    return;
  }
  // Overshoot is kept, because a full period is added per sector: a countdown of 1000 less 1500
  // cycles is -500, and the next wait is 451,084.
  d.cdda_countdown -= int32_t(n);
  for (int32_t k = 0; d.cdda_countdown < 1; ++k) {
    // One call plays at most 16 sectors; any backlog left after that is dropped and a fresh period
    // begins.
    if (k == 16) {
      d.cdda_countdown = int32_t(kCdSectorCycles1x);
      break;
    }
    if (d.stat & kStatSeek) d.stat = uint8_t((d.stat & ~kStatSeek) | kStatPlay);  // on the target
    const int32_t lba = d.cdda_lba;
    if (lba >= 0 && cdrom_read_audio_sector(d.disc, uint32_t(lba), s_sector, sizeof s_sector)) {
      for (int32_t i = 0; i < 2 * kCdAudioFrames; ++i)
        s_cdda[i] = int16_t(uint16_t(s_sector[2 * i] | (s_sector[2 * i + 1] << 8)));
    } else {
      // A negative or unreadable position plays as silence, and the position still advances.
      std::memset(s_cdda, 0, sizeof s_cdda);
    }

    if (d.mode & kModeReport) {
      const int32_t a = lba + 150 > 0 ? lba + 150 : 0;
      const int32_t fr = a % 75;
      // Reports fall on every tenth frame of a second, and one that meets a pending interrupt is
      // skipped, not queued.
      if (fr % 10 == 0 && d.irq_flag == 0) {
        int32_t peak = 0;
        for (int32_t i = 0; i < kCdAudioFrames; ++i) {
          int32_t v = s_cdda[2 * i];
          v = v < 0 ? -v : v;
          if (v > peak) peak = v;
        }
        // A sample of -32768 negates to 32768, which would set bit 15 of the peak.
        if (peak > 0x7FFF) peak = 0x7FFF;
        const int32_t t = d.cdda_track;
        const int32_t s = cdrom_track_start(d.disc, t);
        uint8_t r[8];
        r[0] = d.stat;
        r[1] = cdrom_bcd(t);
        r[2] = lba >= s ? 1 : 0;
        // Odd tens of frames report time within the track, marked by 0x80 on the seconds; even
        // tens report disc time. At LBA 9985 the disc frame is 10, so a track starting at 5000
        // reports 1 minute, 6 seconds, 35 frames. Before the track's start the distance counts
        // down.
        if ((fr / 10) & 1) {
          const int32_t m = lba > s ? lba - s : s - lba;
          r[3] = cdrom_bcd(m / 4500);
          r[4] = uint8_t(cdrom_bcd((m % 4500) / 75) | 0x80);
          r[5] = cdrom_bcd(m % 75);
        } else {
          r[3] = cdrom_bcd(a / 4500);
          r[4] = cdrom_bcd((a % 4500) / 75);
          r[5] = cdrom_bcd(fr);
        }
        r[6] = uint8_t(peak & 0xFF);
        r[7] = uint8_t(peak >> 8);
        cdrom_post_response(1, r, 8);
        cdrom_try_raise_irq();
      }
    }

    // Muting follows the report, so the peak still reflects the disc's samples, and silence is
    // pushed to keep the stream running.
    if (d.mute) std::memset(s_cdda, 0, sizeof s_cdda);
    if (!identity_volume()) cdrom_apply_volume(s_cdda, kCdAudioFrames);
    spu_push_cd_audio(s_cdda, kCdAudioFrames);
    d.cdda_sectors += 1;
    d.cdda_countdown += int32_t(kCdSectorCycles1x);
    d.cdda_lba += 1;

    const int32_t t = d.cdda_track;
    const int32_t tracks = cdrom_track_count(d.disc);
    // A track ends where the next one's pregap begins, the last at the lead-out. Play runs on only
    // into an existing audio track with auto-pause off.
    const int32_t e = (t > 0 && t < tracks) ? cdrom_track_pregap_start(d.disc, t + 1) : cdrom_leadout(d.disc);
    if (e != 0 && d.cdda_lba < e) continue;
    if ((d.mode & kModeAutoPause) || t + 1 > tracks || !cdrom_track_is_audio(d.disc, t + 1)) {
      d.cdda_active = 0;
      d.cdda_track = 0;
      d.cdda_countdown = 0;
      d.stat &= 0x7F;
      // The response is marked as owed first, so if an interrupt is pending a later call can still
      // deliver it.
      d.cdda_end_pending = 1;
      if (d.irq_flag == 0) {
        const uint8_t s = d.stat;
        cdrom_post_response(4, &s, 1);
        d.cdda_end_pending = 0;
        cdrom_try_raise_irq();
      }
      break;
    }
    d.cdda_track = t + 1;
  }
  // An end response posted in the loop has already cleared this flag, so it is not sent twice.
  if (d.cdda_end_pending && d.irq_flag == 0) {
    const uint8_t s = d.stat;
    cdrom_post_response(4, &s, 1);
    d.cdda_end_pending = 0;
    cdrom_try_raise_irq();
  }
}
