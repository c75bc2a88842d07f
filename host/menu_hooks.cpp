// In-game menu hooks of the host and the relaunch command line.
#include "host/menu_hooks.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

namespace {

// Function and argument travel in one heap record, so a single pointer exchange replaces both and
// a reader cannot pair a new function with an old argument.
struct MenuFrameRecord {
  MenuFrameFn fn;
  void* user_data;
};

std::atomic<MenuFrameRecord*> s_frame_record{nullptr};
// Counts threads between entering and leaving run_menu_frame_callback, whichever record they hold.
std::atomic<int32_t> s_frame_readers{0};
// Set while the callback runs on this thread: a replacement from inside must not wait for itself.
thread_local bool t_inside_callback = false;

MenuEventFilterFn s_filter;
void* s_filter_data;
const MenuProvider* s_provider;
void* s_host_pointer;

}  // namespace

// Two fields can share a bit: changing scanlines, its strength or both gives 8. A null record
// gives the same 0 as no change.
uint32_t diff_display_state(const MenuDisplayState* a, const MenuDisplayState* b) {
  if (!a || !b) return 0;
  uint32_t m = 0;
  if (a->fullscreen != b->fullscreen) m |= 1u << 0;
  if (a->texture_filter != b->texture_filter) m |= 1u << 1;
  if (a->fmv_filter != b->fmv_filter) m |= 1u << 2;
  if (a->scanlines != b->scanlines || a->scanline_strength_pct != b->scanline_strength_pct) m |= 1u << 3;
  if (a->smooth_presentation != b->smooth_presentation) m |= 1u << 4;
  if (a->dynamic_resolution != b->dynamic_resolution) m |= 1u << 5;
  if (a->frame_generation != b->frame_generation) m |= 1u << 6;
  return m;
}

// Bits are numbered from 0 again, so this mask must be kept apart from the one above: 4 means a
// render or present thread change here, but an FMV filter change there.
uint32_t diff_display_state_tail(const MenuDisplayState* a, const MenuDisplayState* b) {
  if (!a || !b) return 0;
  uint32_t m = 0;
  if (a->frame_interpolation != b->frame_interpolation) m |= 1u << 0;
  if (a->internal_resolution != b->internal_resolution || a->internal_scale != b->internal_scale) m |= 1u << 1;
  if (a->render_thread != b->render_thread || a->present_thread != b->present_thread) m |= 1u << 2;
  return m;
}

int set_menu_frame_callback(MenuFrameFn fn, void* user_data) {
  MenuFrameRecord* fresh = nullptr;
  if (fn) {
    // Allocated before the exchange, so a failure returns with the old callback still installed.
    fresh = new (std::nothrow) MenuFrameRecord{fn, user_data};
    if (!fresh) return 0;
  }
  MenuFrameRecord* old = s_frame_record.exchange(fresh, std::memory_order_acq_rel);
  // This thread is itself counted as a reader, so the wait below would never end.
  if (t_inside_callback) return 1;
  while (s_frame_readers.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  delete old;
  return 0;
}

// Only a snapshot: another thread may replace the callback right after the load.
bool has_menu_frame_callback() { return s_frame_record.load(std::memory_order_acquire) != nullptr; }

void run_menu_frame_callback(int width, int height) {
  if (width < 1 || height < 1) return;
  // Announced before the pointer is loaded; counting afterwards would leave a gap in which the
  // record could be freed between the load and its use.
  s_frame_readers.fetch_add(1, std::memory_order_acq_rel);
  MenuFrameRecord* r = s_frame_record.load(std::memory_order_acquire);
  if (r && r->fn) {
    t_inside_callback = true;
    r->fn(width, height, r->user_data);
    t_inside_callback = false;
  }
  // Must follow the last use of r, since a waiting replacement may delete the record once the
  // count reaches 0.
  s_frame_readers.fetch_sub(1, std::memory_order_acq_rel);
}

void set_menu_event_filter(MenuEventFilterFn fn, void* user_data) {
  s_filter = fn;
  s_filter_data = user_data;
}

bool menu_event_filter_consumes(const SDL_Event* event) {
  if (!event || !s_filter) return false;
  return s_filter(event, s_filter_data) != 0;
}

bool attach_menu_provider(const MenuProvider* provider) {
  if (provider && provider->version != 1) return false;
  // Only the pointer is kept, so the record must outlive its registration.
  s_provider = provider;
  return true;
}

const MenuProvider* get_menu_provider() { return s_provider; }
void set_menu_host_pointer(void* p) { s_host_pointer = p; }
void* get_menu_host_pointer() { return s_host_pointer; }

char* build_command_line(int argc, const char* const* argv) {
  std::string out;
  for (int i = 0; i < argc; ++i) {
    if (i) out += ' ';
    const char* a = argv ? argv[i] : nullptr;
    if (!a) a = "";
    // Backslashes alone do not force quoting, while an empty argument must be quoted or it would
    // vanish from the line.
    if (a[0] && !std::strpbrk(a, " \t\n\v\"")) {
      out += a;
      continue;
    }
    out += '"';
    size_t backslashes = 0;
    // Backslashes are held back until the next character shows whether they need doubling. One
    // before an inner quote becomes three and the quote; one at the end becomes two before the
    // closing quote; one before a letter stays single.
    for (const char* p = a;; ++p) {
      if (*p == '\\') {
        ++backslashes;
        continue;
      }
      if (*p == '"') {
        out.append(backslashes * 2 + 1, '\\');
        out += '"';
      } else if (*p == '\0') {
        out.append(backslashes * 2, '\\');
        break;
      } else {
        out.append(backslashes, '\\');
        out += *p;
      }
      backslashes = 0;
    }
    out += '"';
  }
  // Allocated with malloc because the caller releases it with std::free; the extra byte holds the
  // terminator.
  char* text = static_cast<char*>(std::malloc(out.size() + 1));
  if (!text) return nullptr;
  std::memcpy(text, out.c_str(), out.size() + 1);
  return text;
}
