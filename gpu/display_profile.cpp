// Display colour profiles and displayed-pixel readers.
#include "gpu/display_profile.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "config/env_table.h"
#include "gpu/gpu_state.h"

namespace {

// CIE chromaticity pair. y must not be 0 for any point given to rgb_to_xyz, which divides by it.
struct Xy {
  double x, y;
};
// gain scales linear light before the gamut matrix; lift is added after it, in encode.
struct ProfileDef {
  Xy r, g, b;
  double gamma_default;  // strength < 0
  bool strength_gamma;   // strength >= 0: 2.4 + 0.4 * strength (2.8 above 1)
  double gain, lift;
};

constexpr Xy kD65 = {0.3127, 0.329};
// Indexed by profile id. Entry 0 only holds the place: display_profile_build_lut returns for id 0
// before reading it, and its zero y values would divide by zero.
const ProfileDef kProfiles[4] = {
    {{0, 0}, {0, 0}, {0, 0}, 1.0, false, 1.0, 0.0},
    {{0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}, 2.4, true, 0.92, 0.004},
    {{0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}, 2.5, true, 0.90, 0.012},
    {{0.625, 0.34}, {0.28, 0.595}, {0.155, 0.07}, 2.35, false, 0.95, 0.002},
};
const Xy kTargets[2][3] = {
    {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}},
    {{0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06}},
};

using Mat = double[3][3];

// RGB-to-XYZ: columns are the primaries' XYZ scaled so that they sum to the white's XYZ.
void rgb_to_xyz(const Xy p[3], const Xy& white, Mat out) {
  Mat m;
  for (int c = 0; c < 3; ++c) {
    m[0][c] = p[c].x / p[c].y;
    m[1][c] = 1.0;
    m[2][c] = (1.0 - p[c].x - p[c].y) / p[c].y;
  }
  const double w[3] = {white.x / white.y, 1.0, (1.0 - white.x - white.y) / white.y};
  // Solve m * s = w (Cramer's rule).
  auto det = [](const Mat a) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double d = det(m);
  double s[3];
  // s[c] is the determinant with column c replaced by the white, over d. The middle row of m is
  // all ones, so s also holds each primary's share of the white's luminance, and the shares sum to
  // 1.
  for (int c = 0; c < 3; ++c) {
    Mat t;
    std::memcpy(t, m, sizeof t);
    for (int r = 0; r < 3; ++r) t[r][c] = w[r];
    s[c] = det(t) / d;
  }
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[r][c] = m[r][c] * s[c];
}

// `out` must be a different matrix from `a`, which is still read while `out` is filled.
void invert(const Mat a, Mat out) {
  const double d = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                   a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      // Taking the indices cyclically gives each cofactor its sign, and swapping r and c
      // transposes. For r = 0, c = 1 this is a[2][1] * a[0][2] - a[2][2] * a[0][1], the negated
      // minor.
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      out[r][c] = (a[r1][c1] * a[r2][c2] - a[r1][c2] * a[r2][c1]) / d;
    }
}

// Linear light to an sRGB-curve byte. The clamp comes first because the matrix can give values
// outside 0 to 1 for colours the target gamut lacks. Lift raises black: with 0.012, c = 0 encodes
// to 29.
uint8_t encode(double c, double lift) {
  c = c < 0 ? 0 : (c > 1 ? 1 : c);
  const double d = lift + (1.0 - lift) * c;
  const double e = d <= 0.0031308 ? 12.92 * d : 1.055 * std::pow(d, 1.0 / 2.4) - 0.055;
  if (e < 0) return 0;
  if (e > 1) return 255;
  return static_cast<uint8_t>(static_cast<int>(e * 255.0 + 0.5));
}

// Repeating the top bits at the bottom reaches the full range: 31 becomes 255, 16 becomes 132.
inline uint8_t expand5(unsigned v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }

// `table` is owned here. Null means pixels are read without a profile.
struct ReaderState {
  uint32_t selected;
  bool built;
  DisplayColorProfile* table;
};
ReaderState s_reader;

const DisplayColorProfile* reader_table() {
  if (!s_reader.built) {
    // Set before the work, so a failed allocation is not retried for every pixel; the next try
    // comes after display_profile_select changes the id.
    s_reader.built = true;
    display_profile_free(s_reader.table);
    s_reader.table = nullptr;
    int id = static_cast<int>(s_reader.selected);
    int env_id;
    if (display_profile_parse(env_raw(EnvVar::PSX_SCREEN), &env_id)) id = env_id;
    if (id != 0) {
      DisplayProfileRequest req{id, -1.0, 0};
      s_reader.table = display_profile_build_lut(&req);
      if (s_reader.table && s_reader.table->identity) {
        display_profile_free(s_reader.table);
        s_reader.table = nullptr;
      }
    }
  }
  return s_reader.table;
}

}  // namespace

// Exact, case-sensitive match. On 0, `out` is left unwritten.
int display_profile_parse(const char* name, int* out) {
  if (!name || !out) return 0;
  static const char* const kNames[4] = {"raw", "crt", "composite", "trinitron"};
  for (int i = 0; i < 4; ++i)
    if (std::strcmp(name, kNames[i]) == 0) {
      *out = i;
      return 1;
    }
  return 0;
}

// The caller frees the result with display_profile_free. Null means the allocation failed; a null
// request or an id outside 1 to 3 gives the identity table.
DisplayColorProfile* display_profile_build_lut(const DisplayProfileRequest* request) {
  auto* t = static_cast<DisplayColorProfile*>(std::calloc(1, sizeof(DisplayColorProfile)));
  if (!t) return nullptr;
  const int id = request ? request->profile : 0;
  if (id <= 0 || id > 3) {
    for (unsigned i = 0; i < 32768; ++i) {
      t->rgb[i][0] = expand5(i & 31);
      t->rgb[i][1] = expand5((i >> 5) & 31);
      t->rgb[i][2] = expand5(i >> 10);
    }
    t->identity = 1;
    return t;
  }
  const ProfileDef& p = kProfiles[id];
  // A strength of 0.5 gives 2.6 for profiles 1 and 2; profile 3 keeps 2.35 whatever the strength.
  double gamma = p.gamma_default;
  if (request->strength >= 0 && p.strength_gamma)
    gamma = request->strength > 1 ? 2.8 : 2.4 + 0.4 * request->strength;
  const Xy prim[3] = {p.r, p.g, p.b};
  Mat src, dst, dst_inv, m;
  rgb_to_xyz(prim, kD65, src);
  rgb_to_xyz(kTargets[request->target_gamut == 1 ? 1 : 0], kD65, dst);
  invert(dst, dst_inv);
  // Source RGB to XYZ to target RGB, in linear light. Both sides use the D65 white, so greys stay
  // neutral.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m[r][c] = dst_inv[r][0] * src[0][c] + dst_inv[r][1] * src[1][c] + dst_inv[r][2] * src[2][c];
  for (unsigned i = 0; i < 32768; ++i) {
    // Red is the lowest five bits of the index, blue the highest.
    const double in[3] = {(i & 31) / 31.0, ((i >> 5) & 31) / 31.0, (i >> 10) / 31.0};
    double lin[3];
    for (int k = 0; k < 3; ++k) {
      const double v = p.gain * std::pow(in[k], gamma);
      lin[k] = v < 1 ? v : 1;
    }
    for (int k = 0; k < 3; ++k) t->rgb[i][k] = encode(m[k][0] * lin[0] + m[k][1] * lin[1] + m[k][2] * lin[2], p.lift);
  }
  return t;
}

void display_profile_free(DisplayColorProfile* table) { std::free(table); }
int display_profile_is_identity(const DisplayColorProfile* table) { return table ? table->identity : 0; }

void display_profile_lookup(const DisplayColorProfile* table, uint16_t colour, uint8_t* r, uint8_t* g, uint8_t* b) {
  // Bit 15 is not part of the colour and would index past the table.
  const uint8_t* e = table->rgb[colour & 0x7FFF];
  *r = e[0];
  *g = e[1];
  *b = e[2];
}

// Only marks the table stale; reader_table frees and rebuilds it at the next 15-bit read.
// Selecting the current id again keeps it.
void display_profile_select(uint32_t id) {
  if (id > 3) id = 0;
  if (id != s_reader.selected) s_reader.built = false;
  s_reader.selected = id;
}

void read_display_pixel_from(const uint16_t* vram, const DisplayOrigin* d, int x, int y, uint8_t* r, uint8_t* g,
                             uint8_t* b) {
  if (d->is_24bit) {
    // Three bytes a pixel from the display's X origin on; the console's display reader wraps
    // within the VRAM row (2048 bytes), so a picture near the row's end continues at its start.
    const int k = 3 * x + 2 * (d->x0 & 0x3FF);
    const uint16_t* row = vram + ((d->y0 + y) & 0x1FF) * 1024;
    auto byte = [row](int j) {
      // With x0 = 1000 and x = 16, k is 48 + 2000 = 2048, which wraps to byte 0 of the same row.
      j &= 2047;
      return static_cast<uint8_t>(j & 1 ? row[j / 2] >> 8 : row[j / 2] & 0xFF);
    };
    *r = byte(k);
    *g = byte(k + 1);
    *b = byte(k + 2);
    return;
  }
  // Column and row wrap separately, at 1024 and 512, so the index stays inside VRAM.
  const uint16_t v = vram[((d->y0 + y) & 0x1FF) * 1024 + ((d->x0 + x) & 0x3FF)];
  // Without a table the channels are only shifted, so 31 reads as 248, not the 255 of expand5.
  if (const DisplayColorProfile* t = reader_table()) {
    display_profile_lookup(t, v, r, g, b);
    return;
  }
  *r = static_cast<uint8_t>((v & 31) << 3);
  *g = static_cast<uint8_t>(((v >> 5) & 31) << 3);
  *b = static_cast<uint8_t>(((v >> 10) & 31) << 3);
}

uint32_t read_display_pixel(const DisplayOrigin* d, int x, int y) {
  uint8_t r, g, b;
  read_display_pixel_from(get_vram_shadow(), d, x, y, &r, &g, &b);
  return 0xFF000000u | (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) | b;
}
