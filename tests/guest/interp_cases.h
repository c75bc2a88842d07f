/* Guest test cases shared by the guest program interp_alu and the host test that checks its
 * mailbox: the same C runs on the R3000A (through the interpreter) and on the host. Plain C with
 * defined behaviour on both (unsigned wrap-around, shift counts below 32, no division by 0). */
#ifndef INTERP_CASES_H
#define INTERP_CASES_H

#define IC_WORDS 96

typedef struct __attribute__((packed)) {
  u8 pad;
  u32 word;
  u16 half;
} IcPacked;

static u32 ic_seed;
static u32 ic_next(void) {
  ic_seed = ic_seed * 1103515245u + 12345u;
  return ic_seed ^ (ic_seed >> 15);
}

static u32 ic_fib(u32 n) { return n < 2 ? n : ic_fib(n - 1) + ic_fib(n - 2); }

static u32 ic_op_add(u32 a, u32 b) { return a + b; }
static u32 ic_op_xor(u32 a, u32 b) { return a ^ b; }
static u32 ic_op_sub(u32 a, u32 b) { return a - b; }
typedef u32 (*IcOp)(u32, u32);

static u32 ic_switch(u32 k, u32 v) {
  switch (k & 7) {
    case 0: return v + 1;
    case 1: return v * 3;
    case 2: return v >> 2;
    case 3: return ~v;
    case 4: return v ^ 0x5A5A5A5Au;
    case 5: return v << 5;
    case 6: return v - 77;
    default: return v | 0x80000000u;
  }
}

static void interp_cases_run(volatile u32* out) {
  u32 i, n = 0;
  ic_seed = 0x12345678u;
  /* ALU, shifts and compares over pseudo-random operands. */
  for (i = 0; i < 8; ++i) {
    u32 a = ic_next(), b = ic_next();
    s32 sa = (s32)a, sb = (s32)b;
    out[n++] = a + b;
    out[n++] = (a - b) ^ (a & b) ^ (a | b) ^ ~(a | b);
    out[n++] = (a << (b & 31)) ^ (a >> (b & 7)) ^ (u32)(sa >> (b & 31));
    out[n++] = ((u32)(sa < sb) << 3) | ((u32)(a < b) << 2) | ((u32)(sa < -5) << 1) | (u32)(a < 1000u);
  }
  /* Multiply and divide (HI and LO). */
  for (i = 0; i < 4; ++i) {
    u32 a = ic_next(), b = ic_next() | 1;
    s32 sa = (s32)a, sb = (s32)(b >> 4) + 3;
    unsigned long long pu = (unsigned long long)a * b;
    long long ps = (long long)sa * (long long)(s32)b;
    out[n++] = (u32)pu ^ (u32)(pu >> 32);
    out[n++] = (u32)ps + (u32)((unsigned long long)ps >> 32);
    out[n++] = (a / b) + (a % b) * 7;
    out[n++] = (u32)(sa / sb) ^ (u32)(sa % sb);
  }
  /* Loads and stores of every width, sign and zero extension. */
  {
    static u8 bytes[16];
    static u16 halves[8];
    static u32 words[4];
    for (i = 0; i < 16; ++i) bytes[i] = (u8)(ic_next() | 0x80);
    for (i = 0; i < 8; ++i) halves[i] = (u16)(ic_next() | 0x8000);
    for (i = 0; i < 4; ++i) words[i] = ic_next();
    out[n++] = (u32)(s32)(s8)bytes[3] + bytes[7];
    out[n++] = (u32)(s32)(s16)halves[2] ^ halves[5];
    out[n++] = words[1] - words[3];
    out[n++] = *(volatile u32*)&bytes[4];
    out[n++] = *(volatile u16*)&bytes[6];
    out[n++] = (u32)*(volatile s16*)&halves[6];
  }
  /* Unaligned words and halves (LWL/LWR, SWL/SWR). */
  {
    static IcPacked p[3];
    static u8 raw[12];
    for (i = 0; i < 3; ++i) {
      p[i].word = ic_next();
      p[i].half = (u16)ic_next();
    }
    out[n++] = p[0].word ^ p[1].word ^ p[2].word;
    out[n++] = p[1].half;
    for (i = 0; i < 12; ++i) raw[i] = (u8)(i * 17 + 3);
    for (i = 0; i < 4; ++i) out[n++] = ((volatile IcPacked*)&raw[i])->word;
  }
  /* Branches, jump tables, calls through pointers, recursion. */
  {
    static const IcOp ops[3] = {ic_op_add, ic_op_xor, ic_op_sub};
    u32 acc = 0;
    for (i = 0; i < 24; ++i) acc = ic_switch(i, acc + i);
    out[n++] = acc;
    for (i = 0; i < 9; ++i) acc = ops[i % 3](acc, ic_next());
    out[n++] = acc;
    out[n++] = ic_fib(15);
  }
  out[n] = 0xC0DE0000u | n;
}

#endif
