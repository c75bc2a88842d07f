/* A game's own code for the speed benchmarks, without devices: each pass transforms a mesh with
 * the GTE (RTPT, NCLIP, AVSZ3) and sorts the visible faces into an ordering table by depth, walks
 * and updates a linked list of objects (positions, velocities, a bounce at the walls) and
 * decompresses a block of LZ-style data (literal runs and back references), as a game's frame
 * does between its waits.
 *
 * Mailbox: [0] passes to run (set by the host; 0 means 10); on return [1] a sum over the GTE
 * results, [2] visible faces, [3] a sum over the objects, [4] the decompressed bytes' sum, [5]
 * passes run. */
#include "guest.h"

#define VERTS 96
#define OT_SLOTS 256
#define OBJECTS 128
#define PACKED 2048

/* The program's data starts on a page of its own, as a game's does: the code pages are never
 * written (a store into a page of executed code costs a code invalidation). */
static volatile u32 g_first_data __attribute__((aligned(4096), section(".data"))) = 1;
static s16 g_mesh[VERTS][4] __attribute__((aligned(4096)));
static u32 g_screen[VERTS];
static u32 g_ot[OT_SLOTS];
static u32 g_faces[VERTS / 3][2];

typedef struct Object {
  struct Object *next;
  s32 x, y, vx, vy;
  u32 hits;
} Object;
static Object g_objects[OBJECTS];

static u8 g_packed[PACKED];
static u8 g_unpacked[PACKED * 4];

static void gte_setup(void) {
  __asm__ volatile(
      "li $t0, 0x1000\n ctc2 $t0, $0\n ctc2 $zero, $1\n ctc2 $t0, $2\n ctc2 $zero, $3\n ctc2 $t0, $4\n"
      "ctc2 $zero, $5\n ctc2 $zero, $6\n li $t0, 0x400\n ctc2 $t0, $7\n"
      "li $t0, 0x00A00000\n ctc2 $t0, $24\n li $t0, 0x00780000\n ctc2 $t0, $25\n li $t0, 0x100\n ctc2 $t0, $26\n"
      "li $t0, 0x155\n ctc2 $t0, $29\n li $t0, 0x100\n ctc2 $t0, $30\n"
      :
      :
      : "t0");
}

/* Three vertices through RTPT, then NCLIP and AVSZ3: the screen words into out[0..2], the
 * face's sign in *side, its average depth returned. */
static __attribute__((noinline)) u32 gte_face(const s16 *v, u32 *out, s32 *side) {
  u32 otz;
  s32 mac0;
  __asm__ volatile(
      "lw $t0, 0(%2)\n lw $t1, 4(%2)\n mtc2 $t0, $0\n mtc2 $t1, $1\n"
      "lw $t0, 8(%2)\n lw $t1, 12(%2)\n mtc2 $t0, $2\n mtc2 $t1, $3\n"
      "lw $t0, 16(%2)\n lw $t1, 20(%2)\n mtc2 $t0, $4\n mtc2 $t1, $5\n"
      "nop\n nop\n .word 0x4A280030\n"
      "mfc2 $t0, $12\n mfc2 $t1, $13\n sw $t0, 0(%3)\n sw $t1, 4(%3)\n mfc2 $t0, $14\n sw $t0, 8(%3)\n"
      "nop\n .word 0x4B400006\n mfc2 %1, $24\n"
      "nop\n .word 0x4B58002D\n mfc2 %0, $7\n"
      : "=r"(otz), "=r"(mac0)
      : "r"(v), "r"(out)
      : "t0", "t1", "memory");
  *side = mac0;
  return otz;
}

static __attribute__((noinline)) u32 transform(u32 pass) {
  u32 sum = 0, visible = 0;
  for (int i = 0; i < OT_SLOTS; ++i) g_ot[i] = 0xFFFFFFu;
  for (int f = 0; f < VERTS / 3; ++f) {
    s32 side;
    g_mesh[f * 3][0] = (s16)(g_mesh[f * 3][0] + ((pass + f) & 3) - 1);
    const u32 otz = gte_face(&g_mesh[f * 3][0], &g_screen[f * 3], &side);
    sum += g_screen[f * 3] ^ (g_screen[f * 3 + 1] << 1) ^ g_screen[f * 3 + 2] ^ otz;
    if (side <= 0) continue;
    ++visible;
    const u32 slot = (otz >> 2) & (OT_SLOTS - 1);
    g_faces[f][0] = g_ot[slot];
    g_faces[f][1] = otz;
    g_ot[slot] = (u32)f;
  }
  GUEST_MAILBOX[2] = visible;
  /* The table walked back to front, as the GPU list would be sent. */
  for (int s = OT_SLOTS - 1; s >= 0; --s)
    for (u32 f = g_ot[s]; f != 0xFFFFFFu; f = g_faces[f][0]) sum += g_faces[f][1] * (u32)(s + 1);
  return sum;
}

static __attribute__((noinline)) u32 move_objects(Object *head) {
  u32 sum = 0;
  for (Object *o = head; o; o = o->next) {
    o->x += o->vx;
    o->y += o->vy;
    if (o->x < 0 || o->x > (320 << 8)) {
      o->vx = -o->vx;
      ++o->hits;
    }
    if (o->y < 0 || o->y > (240 << 8)) {
      o->vy = -o->vy;
      ++o->hits;
    }
    sum += (u32)(o->x >> 8) * 3 + (u32)(o->y >> 8) + o->hits;
  }
  return sum;
}

/* Control byte c: c < 0x80 copies c + 1 literal bytes; else a back reference of (c & 0x0F) + 3
 * bytes from the distance in the next byte plus one. */
static __attribute__((noinline)) u32 unpack(const u8 *in, u32 n, u8 *out, u32 cap) {
  u32 i = 0, o = 0;
  while (i < n && o < cap) {
    const u32 c = in[i++];
    if (c < 0x80) {
      for (u32 k = 0; k <= c && i < n && o < cap; ++k) out[o++] = in[i++];
    } else {
      const u32 len = (c & 0x0F) + 3, dist = (u32)in[i++] + 1;
      for (u32 k = 0; k < len && o < cap; ++k, ++o) out[o] = o >= dist ? out[o - dist] : 0;
    }
  }
  u32 sum = 0;
  for (u32 k = 0; k < o; ++k) sum = sum * 31 + out[k];
  return sum;
}

int main(void) {
  u32 passes = GUEST_MAILBOX[0];
  if (passes == 0) passes = 10;
  gte_setup();
  for (int i = 0; i < VERTS; ++i) {
    g_mesh[i][0] = (s16)((i * 37) % 200 - 100);
    g_mesh[i][1] = (s16)((i * 53) % 160 - 80);
    g_mesh[i][2] = (s16)(300 + (i * 11) % 200);
    g_mesh[i][3] = 0;
  }
  for (int i = 0; i < OBJECTS; ++i) {
    g_objects[i].next = i + 1 < OBJECTS ? &g_objects[i + 1] : 0;
    g_objects[i].x = (i * 523) % (320 << 8);
    g_objects[i].y = (i * 311) % (240 << 8);
    g_objects[i].vx = (i % 7) * 97 - 300;
    g_objects[i].vy = (i % 5) * 113 - 220;
    g_objects[i].hits = 0;
  }
  /* Packed data: literal runs and back references in turn. */
  u32 seed = 12345, n = 0;
  while (n + 20 < PACKED) {
    seed = seed * 1103515245u + 12345u;
    if ((seed >> 16) & 1) {
      const u32 run = (seed >> 20) & 7;
      g_packed[n++] = (u8)run;
      for (u32 k = 0; k <= run; ++k) g_packed[n++] = (u8)(seed >> (k & 15));
    } else {
      g_packed[n++] = (u8)(0x80 | ((seed >> 18) & 0x0F));
      g_packed[n++] = (u8)((seed >> 24) & 0x3F);
    }
  }
  u32 gte_sum = 0, obj_sum = 0, data_sum = 0;
  for (u32 p = 0; p < passes; ++p) {
    gte_sum += transform(p);
    obj_sum += move_objects(g_objects);
    data_sum += unpack(g_packed, n, g_unpacked, sizeof g_unpacked);
  }
  GUEST_MAILBOX[1] = gte_sum;
  GUEST_MAILBOX[3] = obj_sum;
  GUEST_MAILBOX[4] = data_sum;
  GUEST_MAILBOX[5] = passes * g_first_data;
  return 0;
}
