/* corvael demo: a rotating cube through the GTE, Gouraud-shaded and textured faces and a line of
 * text drawn by the GPU, a short tune on the SPU, and pad 1 changing the colours (Cross) or the
 * speed (Up/Down). Talks to the hardware directly; uses the BIOS only for printf, the VBlank
 * event and leaving the critical section it starts in. */
#include "guest.h"

int bios_printf(const char *fmt, ...);
u32 bios_open_event(u32 cls, u32 spec, u32 mode, void *func);
int bios_wait_event(u32 ev);
int bios_enable_event(u32 ev);
void exit_critical(void);

/* ---- GPU --------------------------------------------------------------------------------- */

#define GP0 MMIO32(0x1F801810)
#define GP1 MMIO32(0x1F801814)
#define GPUSTAT MMIO32(0x1F801814)

static void gpu_wait(void) {
  for (u32 i = 0; i < 100000 && !(GPUSTAT & (1u << 26)); ++i) {}
}

static void gp0(u32 w) { GP0 = w; }

static void gpu_init(void) {
  GP1 = 0x00000000;             /* reset */
  GP1 = 0x08000001;             /* 320x240, NTSC, 15-bit */
  GP1 = 0x06C60260;             /* horizontal display range */
  GP1 = 0x07040010;             /* vertical display range: lines 16..256 */
  GP1 = 0x05000000;             /* display area at (0, 0) */
  GP1 = 0x03000000;             /* display on */
}

static void gpu_upload(u32 x, u32 y, u32 w, u32 h, const u16 *pixels) {
  gpu_wait();
  gp0(0xA0000000);
  gp0(y << 16 | x);
  gp0(h << 16 | w);
  for (u32 i = 0; i < w * h; i += 2) gp0(pixels[i] | (u32)pixels[i + 1] << 16);
}

static void gpu_draw_env(u32 buf_y) {
  gpu_wait();
  gp0(0xE1000000 | 0x200 | 0x400 | 0x10A); /* dither, draw to display, texpage (640,0) 15-bit */
  gp0(0xE3000000 | buf_y << 10 | 0);
  gp0(0xE4000000 | (buf_y + 239) << 10 | 319);
  gp0(0xE5000000 | buf_y << 11 | 0);
  gp0(0xE6000000);
}

/* ---- Textures: a checker for the textured faces, a small font for the text line ------------ */

#define FONT_X 768
#define CLUT_X 768
#define CLUT_Y 256
#define GLYPHS 10
static const char glyph_chars[GLYPHS] = {' ', 'C', 'O', 'R', 'V', 'A', 'E', 'L', 'D', 'M'};
static const u8 glyph_rows[GLYPHS][8] = {
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0x3C, 0x66, 0x60, 0x60, 0x60, 0x66, 0x3C, 0x00},
    {0x3C, 0x66, 0x66, 0x66, 0x66, 0x66, 0x3C, 0x00},
    {0x7C, 0x66, 0x66, 0x7C, 0x6C, 0x66, 0x66, 0x00},
    {0x66, 0x66, 0x66, 0x66, 0x66, 0x3C, 0x18, 0x00},
    {0x18, 0x3C, 0x66, 0x66, 0x7E, 0x66, 0x66, 0x00},
    {0x7E, 0x60, 0x60, 0x7C, 0x60, 0x60, 0x7E, 0x00},
    {0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x7E, 0x00},
    {0x78, 0x6C, 0x66, 0x66, 0x66, 0x6C, 0x78, 0x00},
    {0x63, 0x77, 0x7F, 0x6B, 0x63, 0x63, 0x63, 0x00},
};

static u16 scratch[16 * 16];

static void upload_textures(void) {
  for (u32 y = 0; y < 16; ++y)
    for (u32 x = 0; x < 16; ++x)
      scratch[y * 16 + x] = ((x ^ y) & 4) ? 0x7FFF : (u16)(0x1F << 10 | 0x08 << 5 | 0x04);
  gpu_upload(640, 0, 16, 16, scratch);

  /* Font strip: 4-bit texels, texel 0 in the low nibble; one glyph is two VRAM pixels wide. */
  static u16 font[GLYPHS * 2 * 8];
  for (u32 g = 0; g < GLYPHS; ++g)
    for (u32 r = 0; r < 8; ++r)
      for (u32 half = 0; half < 2; ++half) {
        u16 v = 0;
        for (u32 k = 0; k < 4; ++k)
          if (glyph_rows[g][r] & (0x80 >> (half * 4 + k))) v |= (u16)(1u << (k * 4));
        font[r * GLYPHS * 2 + g * 2 + half] = v;
      }
  gpu_upload(FONT_X, 0, GLYPHS * 2, 8, font);
  static u16 clut[16] = {0x0000, 0x7FFF, 0x03FF, 0x7C1F};
  gpu_upload(CLUT_X, CLUT_Y, 16, 1, clut);
}

/* The text routine a game calls with its string: kept a function of its own, neither inlined nor
 * specialised to its one call's constant arguments, so a translation can hand it another string.
 * It draws ASCII and the full-width Shift-JIS letters and space (0x82 0x60-0x79, 0x81 0x40) that
 * translated text is written in. */
static __attribute__((noipa)) void draw_text(const char *s, u32 x, u32 y) {
  gpu_wait();
  gp0(0xE1000000 | 0x200 | 0x400 | (FONT_X / 64)); /* 4-bit page at (768, 0) */
  for (; *s; ++s, x += 8) {
    char c = *s;
    const u8 lead = (u8)s[0], trail = (u8)s[1];
    if (lead == 0x82 && trail >= 0x60 && trail <= 0x79) c = (char)('A' + (trail - 0x60)), ++s;
    else if (lead == 0x81 && trail == 0x40) c = ' ', ++s;
    u32 g = 0;
    for (u32 k = 0; k < GLYPHS; ++k)
      if (glyph_chars[k] == c) g = k;
    gpu_wait();
    gp0(0x74808080);
    gp0(y << 16 | x);
    gp0((u32)(CLUT_Y << 6 | CLUT_X / 16) << 16 | g * 8);
  }
}

/* ---- GTE --------------------------------------------------------------------------------- */

#define MTC2(reg, v) __asm__ volatile("mtc2 %0, $" #reg "\n\tnop" ::"r"(v))
#define CTC2(reg, v) __asm__ volatile("ctc2 %0, $" #reg "\n\tnop" ::"r"(v))
#define MFC2(reg) ({ u32 _v; __asm__ volatile("mfc2 %0, $" #reg "\n\tnop\n\tnop" : "=r"(_v)); _v; })
#define GTE_CMD(w) __asm__ volatile("nop\n\tnop\n\tcop2 " #w "\n\tnop\n\tnop" ::: "memory")

static const s16 sine_quarter[65] = {
    0,    101,  201,  301,  401,  501,  601,  700,  799,  897,  995,  1092, 1189,
    1285, 1380, 1474, 1567, 1660, 1751, 1842, 1931, 2019, 2106, 2191, 2276, 2359,
    2440, 2520, 2598, 2675, 2751, 2824, 2896, 2967, 3035, 3102, 3166, 3229, 3290,
    3349, 3406, 3461, 3513, 3564, 3612, 3659, 3703, 3745, 3784, 3822, 3857, 3889,
    3920, 3948, 3973, 3996, 4017, 4036, 4052, 4065, 4076, 4085, 4091, 4095, 4096};

/* sin of a 256-step angle in 4.12 */
static s32 isin(u32 a) {
  a &= 255;
  if (a < 64) return sine_quarter[a];
  if (a < 128) return sine_quarter[128 - a];
  if (a < 192) return -sine_quarter[a - 128];
  return -sine_quarter[256 - a];
}
static s32 icos(u32 a) { return isin(a + 64); }

#define S 64
static s32 verts[8][3];
static const u8 faces[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {1, 5, 7, 3},
                               {0, 2, 6, 4}, {0, 4, 5, 1}, {2, 3, 7, 6}};

static void gte_init(void) {
  CTC2(5, 0);
  CTC2(6, 0);
  CTC2(7, 512);         /* translation: the cube 512 units in front of the eye */
  CTC2(24, 160 << 16);  /* screen offset (16.16) */
  CTC2(25, 120 << 16);
  CTC2(26, 300);        /* projection plane distance */
  for (u32 i = 0; i < 8; ++i) {
    verts[i][0] = (i & 1) ? S : -S;
    verts[i][1] = (i & 2) ? S : -S;
    verts[i][2] = (i & 4) ? S : -S;
  }
}

static void gte_set_rotation(u32 ax, u32 ay) {
  s32 cx = icos(ax), sx = isin(ax), cy = icos(ay), sy = isin(ay);
  s32 r11 = cy, r12 = (sy * sx) >> 12, r13 = (sy * cx) >> 12;
  s32 r21 = 0, r22 = cx, r23 = -sx;
  s32 r31 = -sy, r32 = (cy * sx) >> 12, r33 = (cy * cx) >> 12;
  CTC2(0, (r11 & 0xFFFF) | (u32)r12 << 16);
  CTC2(1, (r13 & 0xFFFF) | (u32)r21 << 16);
  CTC2(2, (r22 & 0xFFFF) | (u32)r23 << 16);
  CTC2(3, (r31 & 0xFFFF) | (u32)r32 << 16);
  CTC2(4, r33 & 0xFFFF);
}

static u32 vxy(u32 i) { return (verts[i][0] & 0xFFFF) | (u32)verts[i][1] << 16; }

/* ---- SPU --------------------------------------------------------------------------------- */

#define SPU_REG(off) MMIO16(0x1F801C00 + (off))
#define SPUCNT SPU_REG(0x1AA)
#define SPUSTAT SPU_REG(0x1AE)
#define SAMPLE_ADDR 0x1000

static const s8 sine28[28] = {0,  2,  3,  4,  5,  6,  7,  7,  7,  6,  5,  4,  3,  2,
                              0, -2, -3, -4, -5, -6, -7, -7, -7, -6, -5, -4, -3, -2};
/* C5 E5 G5 C6 G5 E5 D5 C5: pitch = frequency * 28 * 4096 / 44100 (28 samples a period). */
static const u16 tune[8] = {1361, 1714, 2039, 2722, 2039, 1714, 1527, 1361};

static void spu_wait_idle(void) {
  for (u32 i = 0; i < 100000 && (SPUSTAT & 0x400); ++i) {}
}

static void spu_init(void) {
  SPUCNT = 0;
  spu_wait_idle();
  SPU_REG(0x180) = 0x3FFF; /* main volume */
  SPU_REG(0x182) = 0x3FFF;
  SPU_REG(0x18C) = 0xFFFF; /* key off all */
  SPU_REG(0x18E) = 0x00FF;
  SPUCNT = 0xC000;         /* enabled, unmuted */

  /* One ADPCM block: filter 0, shift 0, flags loop start + end + repeat: a looping sine period. */
  u8 block[16];
  block[0] = 0;
  block[1] = 0x07;
  for (u32 i = 0; i < 14; ++i)
    block[2 + i] = (u8)((sine28[2 * i] & 0xF) | (sine28[2 * i + 1] & 0xF) << 4);
  SPU_REG(0x1AC) = 0x0004;          /* transfer control: plain 16-bit writes */
  SPU_REG(0x1A6) = SAMPLE_ADDR / 8; /* transfer address */
  for (u32 i = 0; i < 16; i += 2) SPU_REG(0x1A8) = (u16)(block[i] | block[i + 1] << 8);
  SPUCNT = 0xC010; /* manual write */
  spu_wait_idle();
  SPUCNT = 0xC000;

  SPU_REG(0x00) = 0x2000; /* voice 0 volume */
  SPU_REG(0x02) = 0x2000;
  SPU_REG(0x06) = SAMPLE_ADDR / 8;
  SPU_REG(0x08) = 0x000F; /* fastest attack, sustain level max */
  SPU_REG(0x0A) = 0x1FCA; /* steady sustain, linear release */
}

static void spu_note(u32 pitch) {
  SPU_REG(0x18C) = 1; /* key off voice 0 */
  SPU_REG(0x04) = (u16)pitch;
  SPU_REG(0x188) = 1; /* key on */
}

/* ---- Pad --------------------------------------------------------------------------------- */

#define JOY_DATA MMIO8(0x1F801040)
#define JOY_STAT MMIO32(0x1F801044)
#define JOY_MODE MMIO16(0x1F801048)
#define JOY_CTRL MMIO16(0x1F80104A)
#define JOY_BAUD MMIO16(0x1F80104E)

static int pad_xfer(u8 out, u8 *in) {
  JOY_DATA = out;
  for (u32 i = 0; i < 2000; ++i)
    if (JOY_STAT & 2) {
      *in = JOY_DATA;
      return 0;
    }
  return -1;
}

/* Buttons of pad 1, active high (bit 14 Cross, bit 4 Up, bit 6 Down); 0 without a pad. */
static u32 pad_read(void) {
  JOY_MODE = 0x000D;
  JOY_BAUD = 0x0088;
  JOY_CTRL = 0x1003;
  u8 b[5] = {0};
  static const u8 cmd[5] = {0x01, 0x42, 0x00, 0x00, 0x00};
  u32 ok = 1;
  for (u32 i = 0; i < 5 && ok; ++i) ok = pad_xfer(cmd[i], &b[i]) == 0;
  JOY_CTRL = 0;
  if (!ok || b[2] != 0x5A) return 0;
  return (u32)(u16)~(b[3] | b[4] << 8);
}

/* ---- Main loop --------------------------------------------------------------------------- */

static const u32 palettes[2][3] = {{0x0000FF, 0x00FF00, 0xFF0000}, {0xFFFF00, 0xFF00FF, 0x00FFFF}};

static void draw_cube(u32 palette) {
  for (u32 f = 0; f < 6; ++f) {
    const u8 *q = faces[f];
    MTC2(0, vxy(q[0]));
    MTC2(1, verts[q[0]][2]);
    MTC2(2, vxy(q[1]));
    MTC2(3, verts[q[1]][2]);
    MTC2(4, vxy(q[2]));
    MTC2(5, verts[q[2]][2]);
    GTE_CMD(0x0280030); /* RTPT */
    GTE_CMD(0x1400006); /* NCLIP */
    if ((s32)MFC2(24) <= 0) continue;
    u32 a = MFC2(12), b = MFC2(13), c = MFC2(14);
    MTC2(0, vxy(q[3]));
    MTC2(1, verts[q[3]][2]);
    GTE_CMD(0x0180001); /* RTPS */
    u32 d = MFC2(14);
    gpu_wait();
    if (f < 3) { /* Gouraud quad: a, b, d, c */
      const u32 *p = palettes[palette];
      gp0(0x38000000 | p[f % 3]);
      gp0(a);
      gp0(p[(f + 1) % 3]);
      gp0(b);
      gp0(p[(f + 2) % 3]);
      gp0(d);
      gp0(0xFFFFFF);
      gp0(c);
    } else { /* textured quad, modulated */
      gp0(0x2C000000 | (palette ? 0x60A0FF : 0x808080));
      gp0(a);
      gp0(0x0000);
      gp0(b);
      gp0(0x010A0000 | 0x000F);
      gp0(d);
      gp0(0x0F00);
      gp0(c);
      gp0(0x0F0F);
    }
  }
}

/* Two small spinning diamonds left and right of the cube, just beyond the 4:3 screen edges: the
 * drawing area clips them away in a 4:3 picture; a native-wide picture shows them. */
static void draw_side_objects(u32 angle, u32 palette) {
  CTC2(0, 0x1000); /* identity rotation: the corners are placed here */
  CTC2(1, 0);
  CTC2(2, 0x1000);
  CTC2(3, 0);
  CTC2(4, 0x1000);
  const s32 c = (icos(angle) * 24) >> 12, s = (isin(angle) * 24) >> 12;
  const s32 dx[4] = {c, -s, s, -c}, dy[4] = {s, c, -c, -s};
  const u32 *p = palettes[palette];
  for (s32 side = -1; side <= 1; side += 2) {
    u32 xy[4];
    for (u32 k = 0; k < 4; ++k) {
      MTC2(0, ((side * 330 + dx[k]) & 0xFFFF) | (u32)dy[k] << 16);
      MTC2(1, 0);
      GTE_CMD(0x0180001); /* RTPS */
      xy[k] = MFC2(14);
    }
    gpu_wait();
    gp0(0x38000000 | p[0]);
    gp0(xy[0]);
    gp0(p[1]);
    gp0(xy[1]);
    gp0(p[2]);
    gp0(xy[2]);
    gp0(0xFFFFFF);
    gp0(xy[3]);
  }
}

/* Two status bars in the top corners, the demo's HUD. They reach the GPU by DMA from a packet
 * buffer at a fixed place in RAM, so that game.toml can name them as HUD packets ([widescreen]
 * nw_left_hud_packet_lo/_hi = 0x80100000/0x80100018): a native-wide picture moves them out to its
 * edges and leaves the cube's side objects where they are. */
#define HUD_PACKETS ((volatile u32 *)0x80100000)
#define DPCR MMIO32(0x1F8010F0)
#define D2_MADR MMIO32(0x1F8010A0)
#define D2_BCR MMIO32(0x1F8010A4)
#define D2_CHCR MMIO32(0x1F8010A8)

static void draw_status_bars(void) {
  for (u32 i = 0, x = 8; i < 2; ++i, x += 264) {
    HUD_PACKETS[i * 3] = 0x6000E0E0; /* yellow rectangle */
    HUD_PACKETS[i * 3 + 1] = 24u << 16 | x;
    HUD_PACKETS[i * 3 + 2] = 6u << 16 | 40;
  }
  gpu_wait();
  DPCR |= 0x800;       /* channel 2 (GPU) on */
  GP1 = 0x04000002;    /* DMA direction: CPU to GP0 */
  D2_MADR = 0x00100000;
  D2_BCR = 1u << 16 | 6; /* one block of six words */
  D2_CHCR = 0x01000201;  /* from RAM, forward, blocks on request, start */
  for (u32 i = 0; i < 100000 && (D2_CHCR & (1u << 24)); ++i) {}
  GP1 = 0x04000000;    /* DMA off */
}

int main(void) {
  exit_critical(); /* a program starts with interrupts off */
  bios_printf("demo: start\n");
  gpu_init();
  upload_textures();
  gte_init();
  spu_init();
  u32 vsync = bios_open_event(0xF2000003u, 2, 0x2000, 0);
  bios_enable_event(vsync);

  u32 ax = 0, ay = 0, speed = 2, palette = 0, prev = 0, note = 0;
  for (u32 frame = 0;; ++frame) {
    u32 buttons = pad_read();
    u32 pressed = buttons & ~prev;
    prev = buttons;
    if (pressed & (1u << 14)) {
      palette ^= 1;
      bios_printf("demo: palette %u\n", palette);
    }
    if ((pressed & (1u << 4)) && speed < 8) bios_printf("demo: speed %u\n", ++speed);
    if ((pressed & (1u << 6)) && speed > 0) bios_printf("demo: speed %u\n", --speed);

    if (frame % 15 == 0) {
      spu_note(tune[note]);
      note = (note + 1) % 8;
    }

    u32 back = (frame & 1) ? 0 : 240;
    gpu_draw_env(back);
    gpu_wait();
    gp0(0x02000000 | (palette ? 0x302010 : 0x201008));
    gp0(back << 16);
    gp0(240 << 16 | 320);
    ax += speed;
    ay += speed + 1;
    gte_set_rotation(ax, ay);
    draw_cube(palette);
    draw_side_objects(ax * 2, palette);
    draw_status_bars();
    draw_text("CORVAEL DEMO", 112, 208);

    bios_wait_event(vsync);
    GP1 = 0x05000000 | back << 10; /* show what was just drawn */
    if (frame % 60 == 0) bios_printf("demo: frame %u\n", frame);
  }
  return 0;
}
