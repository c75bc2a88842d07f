// Press-to-read books of the local seat. A press is a button that is held in a tick's sample and
// was not in the sample before; it is read when a live tick applies a record to the local seat's
// port with every one of its buttons held. Presses still unread 120 ticks on were released before
// any tick read them and count as lost.
#include "netplay/netplay_delay_meter.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/env_table.h"

namespace {

struct Pending {
  uint32_t tick;
  uint16_t mask;  // newly held buttons, set bits
  uint64_t held;  // the gate's held milliseconds when it was staged
  uint64_t at;    // the clock when it was staged
};

constexpr int kPending = 32;
constexpr int kUnshown = 32;
constexpr uint32_t kGiveUp = 120;

struct Books {
  uint16_t last_stage = 0xFFFF;
  Pending pending[kPending];
  int count = 0;
  uint32_t top = 0;  // the latest tick read: a tick at or below it is a re-run
  bool read_any = false;
  uint32_t stage_top = 0;  // the latest tick staged: a replay stages at older ticks
  bool stage_any = false;
  uint64_t held = 0;  // milliseconds the frame gate held the match, in all
  uint64_t unshown[kUnshown];  // the sample clocks of presses read and not yet shown
  int unshown_count = 0;
  NetplayDelayFigures figures{};
};
Books s_books;

struct Stalls {
  uint64_t last = 0;  // the clock at the last new picture (0: none since the start or a restart)
  uint32_t top = 0;   // the tick of the last new picture
  bool any = false;   // a picture was shown since the match began
  NetplayStallFigures figures{};
};
Stalls s_stalls;
constexpr uint64_t kStallMs = 250;
int s_trace = -1;  // every picture's line: -1 not read yet

uint64_t steady_ms() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}
uint64_t (*s_clock)() = steady_ms;

void drop(int i) {
  s_books.pending[i] = s_books.pending[s_books.count - 1];
  --s_books.count;
}

}  // namespace

void netplay_delay_meter_held(uint64_t ms) { s_books.held += ms; }

void netplay_delay_meter_set_clock(uint64_t (*now_ms)()) { s_clock = now_ms ? now_ms : steady_ms; }

void netplay_delay_meter_stage(uint32_t tick, uint16_t buttons) {
  if (s_books.stage_any && int32_t(tick - s_books.stage_top) <= 0) return;
  s_books.stage_top = tick;
  s_books.stage_any = true;
  // Buttons are active low: a newly pressed button was 1 before and is 0 now.
  const uint16_t pressed = uint16_t(s_books.last_stage & ~buttons);
  s_books.last_stage = buttons;
  if (!pressed) return;
  if (s_books.count == kPending) {
    ++s_books.figures.lost;
    drop(0);
  }
  s_books.pending[s_books.count++] = Pending{tick, pressed, s_books.held, s_clock()};
}

void netplay_delay_meter_read(uint32_t tick, uint16_t buttons) {
  if (s_books.read_any && int32_t(tick - s_books.top) <= 0) return;
  s_books.top = tick;
  s_books.read_any = true;
  const uint16_t held = uint16_t(~buttons);
  const uint64_t now = s_clock();
  for (int i = 0; i < s_books.count;) {
    const Pending& p = s_books.pending[i];
    const uint32_t age = tick - p.tick;
    if (int32_t(age) < 0) {
      ++i;
      continue;
    }
    if ((held & p.mask) == p.mask) {
      NetplayDelayFigures& f = s_books.figures;
      ++f.presses;
      f.ticks_sum += age;
      f.ms_sum += s_books.held - p.held;
      // Beyond the ticks' own frame times (1000/60 ms each), in whole milliseconds.
      const uint64_t waited_x60 = (now - p.at) * 60, ticks_x60 = uint64_t(age) * 1000;
      f.felt_ms_sum += waited_x60 > ticks_x60 ? (waited_x60 - ticks_x60) / 60 : 0;
      if (age > f.ticks_max) f.ticks_max = age;
      if (s_books.unshown_count < kUnshown) s_books.unshown[s_books.unshown_count++] = p.at;
      drop(i);
    } else if (age > kGiveUp) {
      ++s_books.figures.lost;
      drop(i);
    } else {
      ++i;
    }
  }
}

void netplay_delay_meter_shown() {
  if (!s_books.unshown_count) return;
  const uint64_t now = s_clock();
  NetplayDelayFigures& f = s_books.figures;
  for (int i = 0; i < s_books.unshown_count; ++i) {
    ++f.shown;
    f.shown_ms_sum += now > s_books.unshown[i] ? now - s_books.unshown[i] : 0;
  }
  s_books.unshown_count = 0;
}

NetplayDelayFigures netplay_delay_meter_figures() { return s_books.figures; }

uint32_t netplay_delay_meter_mean_centiticks(const NetplayDelayFigures& f) {
  return f.presses ? uint32_t((f.ticks_sum * 100 + f.presses / 2) / f.presses) : 0;
}

void netplay_delay_meter_reset() {
  s_books = Books{};
  s_stalls = Stalls{};
}

void netplay_stall_meter_trace(bool on) { s_trace = on ? 1 : 0; }

void netplay_stall_meter_picture(uint32_t tick) {
  const uint64_t now = s_clock();
  Stalls& s = s_stalls;
  if (s_trace < 0) {
    s_trace = env_flag(EnvVar::PSX_NET_TEST_TRACE) ? 1 : 0;
  }
  if (s_trace) std::fprintf(stderr, "corvael: netplay picture sim=%u ms=%llu\n", tick, (unsigned long long)now);
  if (s.any && int32_t(tick - s.top) <= 0) {
    // The same tick again adds nothing; an earlier one is the past shown again.
    if (tick != s.top) {
      ++s.figures.back;
      std::fprintf(stderr, "corvael: netplay picture went back sim=%u after sim=%u\n", tick, s.top);
    }
    if (s_trace || tick != s.top) std::fflush(stderr);
    return;
  }
  if (s.last && now >= s.last) {
    const uint64_t gap = now - s.last;
    if (gap > s.figures.longest) s.figures.longest = uint32_t(gap > 0xFFFFFFFFu ? 0xFFFFFFFFu : gap);
    if (gap > kStallMs) {
      ++s.figures.over;
      std::fprintf(stderr, "corvael: netplay stall %llu ms before sim=%u\n", (unsigned long long)gap, tick);
      std::fflush(stderr);
    }
  }
  if (s_trace) std::fflush(stderr);
  ++s.figures.pictures;
  s.top = tick;
  s.any = true;
  s.last = now ? now : 1;
}

void netplay_stall_meter_restart() {
  // The next picture starts afresh: its tick may lie below the last one's (a state load).
  s_stalls.last = 0;
  s_stalls.any = false;
}

NetplayStallFigures netplay_stall_meter_figures() { return s_stalls.figures; }

void netplay_stall_meter_text(char* out, unsigned size) {
  if (!out || !size) return;
  const NetplayStallFigures& f = s_stalls.figures;
  std::snprintf(out, size, "stalls over 250 ms=%u longest=%u ms pictures=%llu back=%u", f.over, f.longest,
                (unsigned long long)f.pictures, f.back);
}

uint32_t netplay_delay_meter_mean_centiframes(const NetplayDelayFigures& f) {
  // A frame time is a sixtieth of a second: ms x 60 / 1000, in hundredths.
  return f.presses ? uint32_t((f.ticks_sum * 100 + f.ms_sum * 6 + f.presses / 2) / f.presses) : 0;
}

uint32_t netplay_delay_meter_mean_felt_centiframes(const NetplayDelayFigures& f) {
  return f.presses ? uint32_t((f.ticks_sum * 100 + f.felt_ms_sum * 6 + f.presses / 2) / f.presses) : 0;
}

uint32_t netplay_delay_meter_mean_shown_centiframes(const NetplayDelayFigures& f) {
  return f.shown ? uint32_t((f.shown_ms_sum * 6 + f.shown / 2) / f.shown) : 0;
}

void netplay_delay_meter_text(char* out, unsigned size) {
  if (!out || !size) return;
  const NetplayDelayFigures f = s_books.figures;
  const uint32_t c = netplay_delay_meter_mean_centiticks(f), w = netplay_delay_meter_mean_centiframes(f),
                 felt = netplay_delay_meter_mean_felt_centiframes(f),
                 shown = netplay_delay_meter_mean_shown_centiframes(f);
  std::snprintf(out, size,
                "input delay mean=%u.%02u ticks max=%u waited=%u.%02u frame times presses=%u lost=%u felt=%u.%02u "
                "frame times shown=%u.%02u frame times",
                c / 100, c % 100, f.ticks_max, w / 100, w % 100, f.presses, f.lost, felt / 100, felt % 100,
                shown / 100, shown % 100);
}
