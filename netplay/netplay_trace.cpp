// The pad traces for chasing Start-button differences between machines: button edges at the
// stage and port-apply points, the per-tick Start bit the guest sees, and verdicts that tell a
// real double press from the delay between staging and applying. Each behind its own switch.
#include "netplay/netplay_trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom_cmd_log.h"
#include "config/env_table.h"
#include "net/knet_socket.h"
#include "netplay/netplay_match.h"
#include "netplay/netplay_match_internal.h"
#include "netplay/netplay_status.h"
#include "netplay/tvo/rb_session.h"
#include "spu_sio/spu.h"

namespace {

// Bit 3 of the pad word: 0xFFF7 is Start held alone, 0xFFFF is nothing held.
constexpr uint16_t kStart = 0x0008;  // active low

// The last word seen at each sample point, against which the next one is compared to find edges.
// All words start released, so a button already down at the first sample counts as a press. Arrays
// are indexed by seat, 0 to 4.
struct PadBooks {
  uint16_t stage = 0xFFFF;
  uint16_t dev = 0xFFFF;
  uint16_t port[5] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  uint32_t release_tick = 0;
  // Set by a staged Start release and cleared by the next staged press, so release_tick means
  // something only while this is true.
  bool verdict_armed = false;
  uint32_t press_stage_tick = 0;
  // A staged Start press waiting for its apply on the local seat; press_stage_tick belongs to it.
  bool press_staged = false;
  uint32_t last_press_tick[5] = {};
  bool pressed_once[5] = {};
  uint32_t consumer_tick[5] = {};
  // -1 until the seat's first sample, which therefore prints no edge.
  int consumer_start[5] = {-1, -1, -1, -1, -1};
};
PadBooks s_books;
// Kept outside PadBooks, so line numbering runs on when the books are reset. s_apply_n counts
// applies even with the traces off.
uint32_t s_apply_n, s_consumer_n;

// Reads a switch once: a negative cell means not asked yet, and the answer then stays for the
// process. The banner appears on that first ask, and only if the switch is on; a null banner keeps
// it silent.
int cached(int& cell, EnvVar var, const char* banner) {
  if (cell < 0) {
    cell = netplay_trace_switch(var) ? 1 : 0;
    if (cell && banner) {
      std::fputs(banner, stderr);
      std::fflush(stderr);
    }
  }
  return cell;
}

int pad_trace_on() {
  static int on = -1;
  return cached(on, EnvVar::PSX_RB_PAD_TRACE,
                "corvael: rb pad-trace ON (PSX_RB_PAD_TRACE=1 \xE2\x80\x94 dev/stage/tip/sio + VERDICT tags for Start "
                "doubles)\n");
}
int pad_log_on() {
  static int on = -1;
  return cached(on, EnvVar::PSX_RB_PAD_LOG,
                "corvael: rb pad-log ON (PSX_RB_PAD_LOG=1 \xE2\x80\x94 local edges + SIO apply; Start = bit3 "
                "\xE2\x86\x92 buttons=fff7)\n");
}
int consumer_on() {
  static int on = -1;
  return cached(on, EnvVar::PSX_START_CONSUMER,
                "corvael: start-consumer ON (PSX_START_CONSUMER=1 \xE2\x80\x94 per-sim Start bit at SIO apply; hold "
                "Start offline + online; compare game-visible timelines)\n");
}

// "tip_hold=%d resim=%d episode=%d D=%d"; zeros outside rollback mode.
void suffix(char* out, size_t size) {
  // Tested first in each expression below, so the rollback session is not queried outside rollback
  // mode.
  const bool rb = netplay_rollback_active();
  std::snprintf(out, size, "tip_hold=%d resim=%d episode=%d D=%d", rb && rb_tip_hold_active() ? 1 : 0,
                rb && rb_replaying() ? 1 : 0, rb && rb_episode_open() ? 1 : 0, rb ? netplay_input_delay() : 0);
}

// The mark for one direction of a Start edge, else an empty text. Callers print both directions
// side by side, and at most one is filled: 0xFFFF to 0xFFF7 gives the down mark only.
const char* start_mark(uint16_t from, uint16_t to, bool down) {
  const bool was = (from & kStart) == 0, now = (to & kStart) == 0;
  if (down) return !was && now ? " START\xE2\x86\x93" : "";
  return was && !now ? " START\xE2\x86\x91" : "";
}

void edge_line(const char* point, int slot, uint32_t tick, uint16_t from, uint16_t to) {
  if (!pad_log_on() || from == to) return;
  // Active low, so a press is a bit going from 1 to 0: 0xFFFF to 0xFFF7 gives press=0008 and
  // release=0000.
  const uint16_t press = uint16_t(from & ~to), release = uint16_t(to & ~from);
  std::fprintf(stderr, "corvael: rb pad-edge %s slot=%d sim=%u buttons=%04x\xE2\x86\x92%04x press=%04x release=%04x%s%s\n",
               point, slot, tick, from, to, press, release, start_mark(from, to, true), start_mark(from, to, false));
  std::fflush(stderr);
}

}  // namespace

// First half of the stage/apply pair: besides its lines it leaves a staged Start press in the
// books, which netplay_trace_apply matches with the moment the port receives it.
void netplay_trace_stage(uint32_t tick, uint16_t buttons) {
  const uint16_t from = s_books.stage;
  s_books.stage = buttons;
  // Logged before the unchanged test below, so a held Start gives a sample on each call and not
  // just at its edges.
  netplay_start_bisect_log("stage", tick, -1, (buttons & kStart) == 0 ? 1 : 0, -1, -1);
  if (from == buttons) return;
  edge_line("stage", netplay_local_slot(), tick, from, buttons);
  if (!pad_trace_on()) return;
  char sfx[80];
  suffix(sfx, sizeof sfx);
  std::fprintf(stderr, "corvael: rb pad-trace stage sim=%u buttons=%04x\xE2\x86\x92%04x latch=new%s%s %s\n", tick, from,
               buttons, start_mark(from, buttons, true), start_mark(from, buttons, false), sfx);
  const bool was = (from & kStart) == 0, now = (buttons & kStart) == 0;
  // A release only arms the verdict; the next press decides it from the distance in ticks.
  if (was && !now) {
    s_books.verdict_armed = true;
    s_books.release_tick = tick;
  } else if (!was && now) {
    if (s_books.verdict_armed) {
      // Release at 100: a press at 102 has gap 2 and is a pulse, 103 to 160 is a multipress, 161
      // and later print nothing. If the tick has gone back below the release, the unsigned
      // difference wraps to a huge value and prints nothing either.
      const uint32_t gap = tick - s_books.release_tick;
      if (gap < 3)
        std::fprintf(stderr,
                     "corvael: rb pad-trace VERDICT pulse src=%s sim=%u gap_after_up=%u (bounce/debounce hole \xE2\x89\xA4"
                     "2) %s\n",
                     "stage", tick, gap, sfx);
      else if (gap <= 60)
        std::fprintf(stderr,
                     "corvael: rb pad-trace VERDICT multipress src=%s sim=%u gap_after_up=%u (capture saw multiple "
                     "Start periods) %s\n",
                     "stage", tick, gap, sfx);
      // Disarmed whatever the gap was, so one release is judged against one press.
      s_books.verdict_armed = false;
    }
    s_books.press_staged = true;
    s_books.press_stage_tick = tick;
  }
  std::fflush(stderr);
}

void netplay_trace_apply(int slot, uint32_t tick, uint16_t buttons) {
  // Seats outside 0 to 4 would index past the per-seat arrays.
  if (slot < 0 || slot > 4) return;
  ++s_apply_n;
  const uint16_t from = s_books.port[slot];
  s_books.port[slot] = buttons;
  // Needs a change from the port's previous word, so applying the same held word again is not a
  // press.
  const bool press = (from & kStart) && !(buttons & kStart);
  // Only the local seat is sampled here, as the stage and device points see only local input.
  if (slot == netplay_local_slot()) netplay_start_bisect_log("sio", tick, -1, -1, -1, (buttons & kStart) == 0 ? 1 : 0);
  edge_line("sio", slot, tick, from, buttons);
  if (pad_trace_on() && from != buttons) {
    char sfx[80];
    suffix(sfx, sizeof sfx);
    std::fprintf(stderr, "corvael: rb pad-trace sio sim=%u slot=%d buttons=%04x\xE2\x86\x92%04x apply_n=%u%s%s %s\n", tick,
                 slot, from, buttons, s_apply_n, start_mark(from, buttons, true), start_mark(from, buttons, false), sfx);
    if (press && slot == netplay_local_slot()) {
      // last_press_tick still holds the earlier press here, because it is updated further down;
      // storing it first would make each press look like a duplicate. pressed_once keeps the
      // initial 0 from matching a first press at tick 0.
      if (s_books.pressed_once[slot] && s_books.last_press_tick[slot] == tick)
        std::fprintf(stderr,
                     "corvael: rb pad-trace VERDICT dup_sio slot=%d sim=%u apply_n=%u (same sim Start\xE2\x86\x93 "
                     "re-applied) %s\n",
                     slot, tick, s_apply_n, sfx);
      else if (s_books.press_staged)
        std::fprintf(stderr,
                     "corvael: rb pad-trace VERDICT sample_vs_apply stage_sim=%u sio_sim=%u delta=%u D=%d (real-delay "
                     "pair \xE2\x80\x94 not a double press) %s\n",
                     s_books.press_stage_tick, tick, tick - s_books.press_stage_tick, netplay_input_delay(), sfx);
      // One staged press explains one applied press: staged at 100 and applied at 103 reports
      // delta=3, and a later press needs a new staged one.
      s_books.press_staged = false;
    }
    std::fflush(stderr);
  }
  // Recorded for remote seats too, and whether or not the trace is on.
  if (press) {
    s_books.pressed_once[slot] = true;
    s_books.last_press_tick[slot] = tick;
  }
  if (consumer_on()) {
    const int start = (buttons & kStart) == 0 ? 1 : 0;
    const int before = s_books.consumer_start[slot];
    // Drops a repeat of the same tick with the same Start bit, such as a second apply of one tick.
    // A different bit at that tick still prints, so a changed result stays visible.
    if (before >= 0 && s_books.consumer_tick[slot] == tick && before == start) return;
    s_books.consumer_tick[slot] = tick;
    s_books.consumer_start[slot] = start;
    std::fprintf(stderr,
                 "corvael: start-consumer n=%u mode=%s sim=%u slot=%d start=%d edge=%s buttons=%04x wall_ms=%u resim=%d\n",
                 ++s_consumer_n, netplay_active() ? "online" : "offline", tick, slot, start,
                 before < 0 || before == start ? "-" : start ? "\xE2\x86\x93" : "\xE2\x86\x91", buttons,
                 uint32_t(knet_now_ms()), netplay_replaying() ? 1 : 0);
    std::fflush(stderr);
  }
}

// Works like the stage trace but against its own last word, so the capture and stage points report
// their edges independently.
void netplay_trace_device(uint32_t tick, int port, bool fallback, uint16_t buttons) {
  const uint16_t from = s_books.dev;
  s_books.dev = buttons;
  netplay_start_bisect_log("cap", tick, -1, (buttons & kStart) == 0 ? 1 : 0, -1, -1);
  if (from == buttons) return;
  edge_line("dev", netplay_local_slot(), tick, from, buttons);
  if (!pad_trace_on()) return;
  char sfx[80];
  suffix(sfx, sizeof sfx);
  const int start = (buttons & kStart) == 0 ? 1 : 0;
  std::fprintf(stderr,
               "corvael: rb pad-trace dev sim=%u ms=%u card=%d fallback=%d sdl_start=%d start_bit=%d "
               "buttons=%04x\xE2\x86\x92%04x%s%s %s\n",
               tick, uint32_t(knet_now_ms()), port, fallback ? 1 : 0, start, start, from, buttons,
               start_mark(from, buttons, true), start_mark(from, buttons, false), sfx);
  std::fflush(stderr);
}

// Stores nothing: the caller supplies both words, and the books are read only for the last staged
// sample. The verdict is tested even when the words are equal, so it can repeat while Start stays
// held.
void netplay_trace_produce(uint32_t tick, uint32_t wire, uint16_t from, uint16_t to) {
  if (!pad_trace_on()) return;
  char sfx[80];
  suffix(sfx, sizeof sfx);
  if (from != to)
    std::fprintf(stderr,
                 "corvael: rb pad-trace tip-produce sim=%u wire=%u buttons=%04x\xE2\x86\x92%04x%s%s path=replay/finish %s\n",
                 tick, wire, from, to, start_mark(from, to, true), start_mark(from, to, false), sfx);
  // Start held in the produced input though no staged sample ever held it: the tip took the
  // button from somewhere else than the sample the peers were sent.
  if ((to & kStart) == 0 && (s_books.stage & kStart) != 0)
    std::fprintf(stderr,
                 "corvael: rb pad-trace VERDICT tip_without_stage sim=%u (produce Start\xE2\x86\x93 with no staged Start "
                 "\xE2\x80\x94 \xC2\xA7" "58-class bypass) %s\n",
                 tick, sfx);
  std::fflush(stderr);
}

// ---- the Start-button bisection -----------------------------------------------------------------

namespace {
int bisect_switch(int& cell, EnvVar var, const char* banner) { return cached(cell, var, banner); }
const char* sample_text(int v) { return v < 0 ? "na" : v ? "1" : "0"; }
// Numbers the printed lines only; it is raised after the switch check.
uint32_t s_bisect_n;
}  // namespace

bool netplay_start_bisect_on() {
  static int on = -1;
  return bisect_switch(on, EnvVar::PSX_START_BISECT,
                       "corvael: start-bisect ON (PSX_START_BISECT=1 \xE2\x80\x94 every SDL/cap/stage/sio Start "
                       "sample; hold Start 1s offline + online; compare streams)\n") != 0;
}
// Has no banner, so turning it on leaves no notice on standard error.
bool netplay_start_bisect_spin() {
  static int on = -1;
  return bisect_switch(on, EnvVar::PSX_START_BISECT_SPIN, nullptr) != 0;
}
bool netplay_start_bisect_no_gc_update() {
  static int on = -1;
  return bisect_switch(on, EnvVar::PSX_START_BISECT_NO_GC_UPDATE_IN_ADMIT,
                       "corvael: start-bisect NO GameControllerUpdate in admit spin\n") != 0;
}
bool netplay_start_bisect_no_tiphold_capture() {
  static int on = -1;
  return bisect_switch(on, EnvVar::PSX_START_BISECT_NO_TIPHOLD_CAPTURE, "corvael: start-bisect NO TipHold capture refresh\n") !=
         0;
}
bool netplay_start_bisect_no_replay_produce() {
  static int on = -1;
  return bisect_switch(on, EnvVar::PSX_START_BISECT_NO_REPLAY_PRODUCE, "corvael: start-bisect NO Replay tip produce\n") != 0;
}

// Sample points call this without checking the switch themselves, so the test comes first and the
// clock and session are read only when a line is due. A null or empty path prints as "?".
void netplay_start_bisect_log(const char* path, uint32_t tick, int sdl, int cap, int deb, int sio) {
  if (!netplay_start_bisect_on()) return;
  const bool rb = netplay_rollback_active();
  std::fprintf(stderr,
               "corvael: start-bisect n=%u mode=%s path=%s wall_ms=%u sim=%u sdl=%s cap=%s deb=%s sio=%s latch=%d "
               "tip_hold=%d resim=%d\n",
               ++s_bisect_n, netplay_active() ? "online" : "offline", path && *path ? path : "?",
               uint32_t(knet_now_ms()), tick, sample_text(sdl), sample_text(cap), sample_text(deb), sample_text(sio),
               g_match.stage_latched ? 1 : 0, rb && rb_tip_hold_active() ? 1 : 0, rb && rb_replaying() ? 1 : 0);
  std::fflush(stderr);
}

// Seeding the ports and stage with the words in force keeps a button held across the reset from
// showing as a new press. The device word has no such seed and returns to released. Pending
// verdicts are dropped too.
void netplay_trace_reset_books(const uint16_t* slots, uint16_t stage) {
  s_books = PadBooks{};
  s_books.stage = stage;
  if (slots)
    for (int i = 0; i < 5; ++i) s_books.port[i] = slots[i];
}

bool netplay_trace_pad_log() { return pad_log_on() != 0; }
bool netplay_trace_start_consumer() { return consumer_on() != 0; }

void netplay_trace_spu_parts(uint32_t tick) {
  static int on = -1;
  if (!cached(on, EnvVar::PSX_RB_SPU_PARTS, "corvael: rb SPU part digests on (PSX_RB_SPU_PARTS=1 \xE2\x80\x94 regs/voices/tail)\n"))
    return;
  uint32_t parts[3] = {};
  // Fills three digests in the order registers, voices, tail.
  spu_state_digest(parts);
  std::fprintf(stderr, "corvael: rb spu parts sim=%u regs=%08x voices=%08x tail=%08x\n", tick, parts[0], parts[1],
               parts[2]);
  std::fflush(stderr);
}

// ---- the CD window ------------------------------------------------------------------------------

namespace {
// The settings in use, with the armed end kept beside them. They are meaningful once s_cd_read is
// true, so readers go through cd_bisect().
NetplayCdBisect s_cd;
bool s_cd_read;

// The drive's command log asks this for every line.
bool cd_log_open(uint32_t* tick, int* resim) {
  *tick = netplay_tick();
  *resim = netplay_replaying();
  // Both outputs are filled before the answer, even when the window is closed.
  return netplay_cd_bisect_window(*tick);
}

const NetplayCdBisect& cd_bisect() {
  // The first ask parses the environment and, if the window is on, hooks the drive's command log.
  // Settings given through netplay_cd_bisect_set skip this block, so they neither install the hook
  // nor print the banner.
  if (!s_cd_read) {
    s_cd_read = true;
    s_cd = netplay_cd_bisect_parse(env_raw(EnvVar::PSX_RB_CD_BISECT), env_raw(EnvVar::PSX_RB_CD_BISECT_ARM));
    if (s_cd.on) {
      cdrom_set_command_log(cd_log_open);
      std::fprintf(stderr,
                   "corvael: rb CD bisect ON sim=%u..%u +arm=%u after media flush_resume (per-tick crumbs + cd-cmd "
                   "ISSUE/QUEUE/DONE; diff peer lines by cyc, ignore resim=1)\n",
                   s_cd.first, s_cd.last, s_cd.arm_length);
      std::fflush(stderr);
    }
  }
  return s_cd;
}
}  // namespace

NetplayCdBisect netplay_cd_bisect_parse(const char* window, const char* arm) {
  NetplayCdBisect c{false, 150, 250, 48, 0};
  // Text that is no valid range still switches the log on with the default window: "1" means
  // 150..250.
  c.on = window && *window && *window != '0';
  unsigned first = 0, last = 0;
  char tail = 0;
  // The extra %c catches trailing text: "100-200" converts two items and is taken, "100-200x"
  // converts three and keeps the defaults. A reversed range such as "200-100" keeps them as well.
  if (window && std::sscanf(window, "%u-%u%c", &first, &last, &tail) == 2 && last >= first) {
    c.first = first;
    c.last = last;
    c.on = true;  // a window from tick 0 ("0-140") is a window, not the off switch
  }
  char* end = nullptr;
  const long n = arm && *arm ? std::strtol(arm, &end, 10) : 0;
  // The whole text must be a number in range: "64" is taken, while "64k", "0" and "4096" leave 48.
  // With no text, end stays null and the default holds.
  if (end && !*end && n >= 1 && n <= 4095) c.arm_length = uint32_t(n);
  return c;
}

// Null only marks the settings unread; the next ask parses them afresh, which also clears an armed
// end.
void netplay_cd_bisect_set(const NetplayCdBisect* settings) {
  s_cd_read = settings != nullptr;
  if (settings) s_cd = *settings;
}

void netplay_cd_bisect_arm(uint32_t tick, uint32_t length) {
  // This call also loads s_cd, which the lines below then read directly.
  if (!cd_bisect().on) return;
  // Summed in 64 bits so that a tick near the top clamps instead of wrapping to a small end. The
  // end is exclusive: tick 100 with length 0 and the default 48 gives 148, printed as 100..147. A
  // new arm replaces the previous end, even a later one.
  const uint64_t until = uint64_t(tick) + (length ? length : s_cd.arm_length);
  s_cd.arm_until = until > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(until);
  std::fprintf(stderr, "corvael: rb CD bisect arm sim=%u..%u (media flush_resume)\n", tick, s_cd.arm_until - 1);
  std::fflush(stderr);
}

bool netplay_cd_bisect_window(uint32_t tick) {
  const NetplayCdBisect& c = cd_bisect();
  if (!c.on) return false;
  // The armed part has no lower bound, so ticks replayed from before the arm are logged too.
  if (netplay_active()) return (tick >= c.first && tick <= c.last) || tick < c.arm_until;
  // The tick plays no part outside a match: once armed, the log stays on until the settings are
  // replaced or read again.
  return c.first == 0 || c.arm_until != 0;
}
