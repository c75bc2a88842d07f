// Decoded blocks of the fallback run (see core/interp_block.h).
#include "core/interp_block.h"
#include "core/interp_group_memo.h"

#include <cstdlib>
#include <cstring>

#include "config/env_table.h"

namespace interp_x {

DecodedBlock g_blocks[kBlockSlots];
int g_blocks_switch = -1;

namespace {

// Instructions after which the straight line may not go on: branches and jumps (their delay
// slot runs inside them), SYSCALL and BREAK, COP0 writes and commands (a write may take an
// interrupt), and every word the step does not execute.
bool ends_block(uint32_t w) {
  const uint32_t op = op_of(w);
  if (op == 0) {
    const uint32_t f = funct_of(w);
    return f == 8 || f == 9 || f == 12 || f == 13;
  }
  if (op >= 1 && op <= 7) return true;
  if (op == 0x10) return rs_of(w) != 0 && rs_of(w) != 2;
  return !is_valid_instruction(w);
}

// How the word at pc runs in a group (core/interp_block.h).
uint8_t group_op(uint32_t w) {
  if (plain_kind(w) != kNotPlain) return kGroupPlain;
  const uint32_t op = op_of(w);
  if (op == 0) {
    switch (funct_of(w)) {
      case 0x10: return kGroupMfhi;
      case 0x11: return kGroupMthi;
      case 0x12: return kGroupMflo;
      case 0x13: return kGroupMtlo;
      case 0x18: return kGroupMult;
      case 0x19: return kGroupMultu;
      case 0x1A: return kGroupDiv;
      case 0x1B: return kGroupDivu;
      default: return kGroupNone;
    }
  }
  if (op == 0x28 || op == 0x29 || op == 0x2B) return kGroupStore;
  if ((op >= 4 && op <= 7) || op == 2 || (op == 1 && (rt_of(w) & 0x1E) != 0x10)) return kGroupBranch;
  if (op >= 0x20 && op <= 0x25 && op != 0x22) {
    switch (op) {
      case 0x20: return kGroupLoadB;
      case 0x24: return kGroupLoadBu;
      case 0x21: return kGroupLoadH;
      case 0x25: return kGroupLoadHu;
      default: return kGroupLoadW;
    }
  }
  return kGroupNone;
}

// Fills the decoded fields of op (its word already set).
void decode_op(DecodedOp& op, uint32_t pc) {
  const uint32_t w = op.insn;
  std::memcpy(op.reg, cached_register_list(pc, w), 3);
  op.selector = (uint8_t)step_selector(w);
  op.mask = 1;
  for (uint32_t k = 0; k < 3; ++k) {
    op.clear[k] = op.reg[k] ? op.reg[k] : kNoLoadReg;
    if (op.reg[k]) op.mask |= 1u << op.reg[k];
  }
  op.kind = plain_kind(w);
  op.group = group_op(w);
  // The kernel's card event store site always takes the bus's callback (store_fast): never in a
  // group.
  if (op.group == kGroupStore && pc == store_fast::kCardEventStorePc) op.group = kGroupNone;
  op.defers = op.group >= kGroupLoadB && op.group <= kGroupLoadW && rt_of(w) != 0 && kernel_area(pc);
  op.align = op.group == kGroupLoadW ? 3 : op.group == kGroupLoadH || op.group == kGroupLoadHu ? 1 : 0;
  op.run = 0;
  op.io = 0;
  op.xop = op.kind != kNotPlain ? op.kind : (uint8_t)(kXGroup + op.group);
  if (op.group == kGroupStore) op.xop = op_of(w) == 0x28 ? kXStoreB : op_of(w) == 0x29 ? kXStoreH : kXStoreW;
  op.s = (uint8_t)rs_of(w);
  if (op_of(w) == 0) {
    op.t = (uint8_t)rt_of(w);
    op.d = (uint8_t)rd_of(w);
  } else {
    op.t = 0;
    op.d = (uint8_t)rt_of(w);
  }
}

}  // namespace

uint8_t plain_kind(uint32_t insn) {
  const uint8_t kind = plain_kind_of(insn);
  if (kind == kNotPlain) return kNotPlain;
  return (op_of(insn) == 0 ? rd_of(insn) : rt_of(insn)) == 0 ? (uint8_t)kPlainNone : kind;
}

uint8_t plain_kind_of(uint32_t insn) {
  if (op_of(insn) == 0) {
    switch (funct_of(insn)) {
      case 0x00: return kPlainSll;
      case 0x02: return kPlainSrl;
      case 0x03: return kPlainSra;
      case 0x04: return kPlainSllv;
      case 0x06: return kPlainSrlv;
      case 0x07: return kPlainSrav;
      case 0x20: case 0x21: return kPlainAdd;
      case 0x22: case 0x23: return kPlainSub;
      case 0x24: return kPlainAnd;
      case 0x25: return kPlainOr;
      case 0x26: return kPlainXor;
      case 0x27: return kPlainNor;
      case 0x2A: return kPlainSlt;
      case 0x2B: return kPlainSltu;
      default: return kNotPlain;
    }
  }
  switch (op_of(insn)) {
    case 0x08: case 0x09: return kPlainAddi;
    case 0x0A: return kPlainSlti;
    case 0x0B: return kPlainSltiu;
    case 0x0C: return kPlainAndi;
    case 0x0D: return kPlainOri;
    case 0x0E: return kPlainXori;
    case 0x0F: return kPlainLui;
    default: return kNotPlain;
  }
}

namespace {
// Some slot has been built since the table was last cleared (or since start-up).
bool s_blocks_written;
}  // namespace

void blocks_clear() {
  ++g_exec_rules_gen;
  // A table nothing was built into is clear already: a zeroed slot (the table's start-up state,
  // RAM mask 0) matches no entry, as the RAM mask in force is never 0, and is built at its first
  // entry. So the table is not written whole at start-up, and the slots no code reaches are never
  // touched (nor take memory).
  if (!s_blocks_written) return;
  s_blocks_written = false;
  for (DecodedBlock& b : g_blocks) {
    b.pc = kNoBlockPc;
    b.count = 0;
    b.checked = 0;
    b.links[0].target = b.links[1].target = kNoBlockPc;
  }
}

int blocks_switch_read() {
  if (g_blocks_switch < 0) {
    g_blocks_switch = env_flag(EnvVar::PSX_INTERP_BLOCKS) ? 1 : 0;
    blocks_clear();
  }
  return g_blocks_switch;
}

void block_build(DecodedBlock& b, uint32_t pc) {
  s_blocks_written = true;
  b.pc = pc;
  b.count = 0;
  b.checked = 0;
  b.code = nullptr;
  b.slot = nullptr;
  b.ram_mask = g_mem.ram_mask;
  b.links[0].target = b.links[1].target = kNoBlockPc;
  b.fall = kNoBlockPc;
  b.same_in = 0;
  b.io = 0;
  b.memo.n = 0;
  b.memo.builds = 0;
  memo_store_pages_reset(b.memo);
  ++g_exec_rules_gen;  // the links into this slot name another block now
  if ((pc & 3) || pc >= 0xC0000000u) return;
  // Main RAM and the boot ROM only: the same words guest_code_word reads.
  const uint32_t phys = pc & 0x1FFFFFFF;
  const uint8_t* host;
  if (phys < kRamBacking) host = g_mem.ram + (phys & g_mem.ram_mask);
  else if (phys - kRomPhys < kRomSize) host = g_mem.rom + (phys - kRomPhys);
  else return;
  b.code = reinterpret_cast<const uint32_t*>(host);
  uint32_t room = (0x1000 - (pc & 0xFFF)) >> 2;  // words left in the page
  if (room > kBlockMaxOps) room = kBlockMaxOps;
  for (uint32_t k = 0; k < room; ++k) {
    uint32_t w;
    std::memcpy(&w, host + 4 * k, 4);
    DecodedOp& op = b.ops[k];
    op.insn = w;
    b.words[k] = w;
    decode_op(op, pc + 4 * k);
    op.index = (uint8_t)k;
    b.count = k + 1;
    b.fall = pc + 4 * k + 8;
    if (op.group == kGroupBranch) b.target = branch_target(w, pc + 4 * k);
    if (ends_block(w)) {
      if (is_control_transfer(w) && k + 1 < (0x1000 - (pc & 0xFFF)) >> 2) {
        uint32_t sw;
        std::memcpy(&sw, host + 4 * (k + 1), 4);
        if (!is_control_transfer(sw)) {
          DecodedOp& s = b.ops[k + 1];
          s.insn = sw;
          b.words[k + 1] = sw;
          decode_op(s, pc + 4 * (k + 1));
          s.index = (uint8_t)(k + 1);
          b.slot = &s;
        }
      }
      break;
    }
  }
  // The length of the straight run of ops a group runs from each op on.
  // A group may end with the block's closing branch (and its slot), but not with a last op that
  // ends the block only because the page or the op limit ends there: the per-step rules run after
  // it.
  for (uint32_t k = b.count; k-- > 0;) {
    DecodedOp& op = b.ops[k];
    const bool groups = op.group != kGroupNone && (k + 1 < b.count || op.group == kGroupBranch);
    op.run = groups ? (uint8_t)(1 + (k + 1 < b.count ? b.ops[k + 1].run : 0)) : 0;
    if (!groups) op.xop = kXRunEnd;
  }
}

bool block_check(DecodedBlock& b) {
  const uint32_t words = b.count + (b.slot ? 1 : 0);
  for (uint32_t k = 0; k < words; ++k) {
    const uint32_t a = b.pc + 4 * k;
    const uint32_t phys = a & 0x1FFFFFFF;
    if (phys < kRamBacking) {
      const uint32_t p = phys & g_mem.ram_mask;
      if (!((g_mem.executed_words[p >> 7] >> ((p >> 2) & 31)) & 1)) return false;
    }
    if (g_icache_switch > 0 && g_icache.tag[(a >> 2) & 0x3FF] != icache_tag_key(a)) return false;
  }
  b.epoch = g_fetch_epoch;
  b.checked = 1;
  return true;
}

void memo_store_pages_reset(GroupMemo& m) {
  m.store_gen = g_code_pages_gen;
  for (uint32_t& page : m.store_page) page = ~0u;
}

bool group_account(const DecodedBlock& b, uint32_t m, uint8_t* cd, GroupState& s, GroupMemo* memo) {
  s.live = running_countdowns(cd);
  GroupDelay gd{cd, s.i, s.p, s.lat, s.prev, s.charged, s.live, s.hot, s.slot32};
  gd.rehot();
  // The room each stretch between folds needs: its cycles, and 2 more than the cycles before a
  // closing branch (the group's test there).
  uint32_t need = 0;
  uint16_t* need_at = memo ? &memo->need0 : nullptr;
  bool stands = true;
  // A fold at op j (a device read, a multiply or divide, a move to or from HI and LO): the batch's
  // cycles up to it are the memo's fold, the stretch before it closes, the next one opens at 0.
  auto fold_at = [&](uint32_t j) {
    if (memo) {
      memo->fold[j] = (uint16_t)s.charged;
      if (s.charged > need) need = s.charged;
      *need_at = (uint16_t)need;
      need_at = &memo->need_after[j];
      need = 0;
    }
    s.charged = 0;
  };
  for (uint32_t j = 0; j < m; ++j) {
    const DecodedOp& q = b.ops[j];
    const uint32_t g = q.group;
    if (q.kind != kNotPlain || g == kGroupStore) {
      gd.operand_step(q);
      if (memo) memo->at[j] = (uint16_t)s.charged;
    } else if (g <= kGroupLoadW) {
      const bool same = q.d == s.p;
      const uint32_t qq = same ? 0 : s.p;
      // (a device-page read: its register's latency, and the fold before its handler)
      const uint32_t lat = q.io ? q.io & 0x7Fu : 5;
      const uint32_t cost = (cd[s.i] ? 0 : 1) + (q.io ? io_load_charge(q.io, qq) : lat + ((qq >> 4) & 2));
      if (memo) memo->at[j] = (uint16_t)(s.charged + (cd[s.i] ? 0 : 1));
      gd.load_step(q, g, qq, same);
      s.lat = lat;
      s.charged += cost;
      s.p = q.d;
      s.hot = s.live | 1u;
      if (q.io) {
        fold_at(j);
      }
    } else if (g == kGroupBranch) {
      const DecodedOp* const slot = b.slot;
      if (slot == nullptr || (slot->kind == kNotPlain && slot->group != kGroupStore)) return false;
      if (s.charged + 2 > need) need = s.charged + 2;
      gd.operand_step(q);
      gd.operand_step(*slot);
      if (memo) memo->at[slot->index] = (uint16_t)s.charged;
    } else if (g >= kGroupMthi) {
      gd.operand_step(q);
    } else if (g >= kGroupMult) {
      gd.operand_step(q);
      // A move from HI or LO that waits shortens the countdown it consumes; the memo leaves that
      // to the steps.
      if (g >= kGroupMfhi && cd[s.i] != 0) stands = false;
      fold_at(j);
    } else {
      return false;  // not a group op
    }
  }
  if (memo) {
    if (s.charged > need) need = s.charged;
    *need_at = (uint16_t)need;
  }
  return stands;
}

bool block_memo_miss(DecodedBlock& b, uint32_t end, const uint8_t* cd, uint32_t i, uint32_t p, uint32_t lat) {
  GroupMemo& m = b.memo;
  // Only for the block's whole run (a group cut short by the quiet ops or a changed word steps),
  // and not again and again for a block entered in ever other states.
  if (end != b.ops[0].run || end > kBlockMaxOps || m.builds >= 64) return false;
  ++m.builds;
  m.n = 0;
  // Twice: with the group's slot-32 flag and countdown one way and then the other, to tell what
  // the ops write there from what they leave.
  alignas(16) uint8_t c0[kLoadSlots], c1[kLoadSlots];
  std::memcpy(c0, cd, 32);
  std::memcpy(c1, cd, 32);
  c0[kNoLoadReg] = 0;
  c1[kNoLoadReg] = 0xFF;
  GroupState s0{i, p, lat, 0, 0, 0, 0, false};
  GroupState s1{i, p, lat, 0, 0, 0, 0, true};
  if (!group_account(b, end, c0, s0, &m)) return false;
  group_account(b, end, c1, s1, nullptr);
  if (s0.i != s1.i || s0.p != s1.p || s0.lat != s1.lat || s0.prev != s1.prev || s0.charged != s1.charged ||
      std::memcmp(c0, c1, 32) != 0)
    return false;  // (no op reads either: never seen)
  m.i_in = (uint8_t)i;
  m.p_in = (uint8_t)p;
  m.lat_in = lat;
  std::memcpy(m.cd_in, cd, 32);
  m.i_out = (uint8_t)s0.i;
  m.p_out = (uint8_t)s0.p;
  m.prev_out = (uint8_t)s0.prev;
  m.lat_out = s0.lat;
  std::memcpy(m.cd_out, c0, 32);
  m.cd32_written = c0[kNoLoadReg] == c1[kNoLoadReg];
  m.cd32 = c0[kNoLoadReg];
  m.slot32 = s0.slot32 == s1.slot32 ? (s0.slot32 ? 1 : 2) : 0;
  m.i_any = 0;
  m.i_pass = 0;
  if (p == kNoLoadReg && running_countdowns(cd) == 0) {
    // With no countdown running and no load waiting, ld_index only names a countdown at 0 until
    // the first load, which sets it to 0: the ops either leave it as it was (no load) or end with
    // one that does not depend on it. Once more from another ld_index tells which.
    const uint32_t i2 = i == 0 ? 1 : 0;
    alignas(16) uint8_t c2[kLoadSlots];
    std::memcpy(c2, cd, 32);
    c2[kNoLoadReg] = 0;
    GroupState s2{i2, p, lat, 0, 0, 0, 0, false};
    group_account(b, end, c2, s2, nullptr);
    if (s2.p == s0.p && s2.lat == s0.lat && s2.prev == s0.prev && s2.charged == s0.charged &&
        s2.slot32 == s0.slot32 && std::memcmp(c2, c0, kLoadSlots) == 0) {
      if (s2.i == s0.i) m.i_any = 1;
      else if (s0.i == i && s2.i == i2) m.i_any = m.i_pass = 1;
    }
  }
  m.charged_out = s0.charged;
  m.out_clean = s0.p == kNoLoadReg && running_countdowns(c0) == 0;
  m.n = (uint8_t)end;
  return true;
}

}  // namespace interp_x
