// Overlay capture store: the load registry, snapshots, the preserve queue, the autocapture job
// and the publication of capture files.
#include "overlay/capture_store.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "cdrom/cdrom.h"
#include "config/atomic_file.h"
#include "clock/cost.h"
#include "core/bus.h"
#include "core/dispatch_fallback.h"
#include "core/function_entry.h"
#include "core/hash.h"
#include "debug/host_timing.h"
#include "core/interp.h"
#include "overlay/capture_file.h"
#include "overlay/overlay_hooks.h"

namespace {

constexpr uint32_t kMaxLoads = 4096;
constexpr size_t kMaxPath = 767;
constexpr uint32_t kBitmapWords = kWordBitmapWords;

// One snapshot: the RAM copy and the five bitmap copies in one allocation, and the page mask.
struct CaptureSnapshot {
  // Owns the memory; ram, dispatch, segments and executed point into it and must not be freed on
  // their own.
  uint8_t* block = nullptr;
  uint8_t* ram = nullptr;
  uint32_t ram_size = 0;
  uint32_t* dispatch = nullptr;
  uint32_t* segments = nullptr;  // kuseg, kseg0, kseg1
  uint32_t* executed = nullptr;
  uint32_t page_mask[kPageBitmapWords] = {};
  uint32_t mask_words = 0;
  // Zero until a write has succeeded.
  uint64_t digest = 0;
  // Taken when RAM is copied, not when it is written; publication compares it to keep the newest
  // snapshot.
  uint64_t sequence = 0;
  uint64_t next_try_frame = 0;
  // Failed tries as the autocapture job; queue_attempts counts those in the preserve queue.
  uint32_t attempts = 0;
  uint32_t queue_attempts = 0;
  // What this snapshot counts against the queue's byte cap.
  size_t bytes = 0;
  ~CaptureSnapshot() { std::free(block); }
};

// State shared by the emulation side and two writer threads. Publication runs under history_lock;
// the writers share the queue and its flags under queue_lock. The autocapture job passes between
// threads through job_state, and the registry, sampling and hand-off fields have no lock, so they
// belong to the thread that drives run_capture_writer_at.
struct CaptureState {
  bool enabled = false;
  bool autocapture = false;
  bool game_entered = false;
  std::string path = "overlay_captures.json";
  std::mutex history_lock;
  uint64_t latest_sequence = 0;
  std::atomic<uint64_t> sequence_counter{0};
  // Load registry.
  CaptureLoadEntry loads[kMaxLoads];
  uint32_t load_count = 0;
  // Autocapture job.
  std::atomic<int> job_state{0};
  std::thread job_thread;
  CaptureSnapshot* job = nullptr;
  // Why the last run_capture_writer_at call stopped where it did, as an index into kGateNames.
  int gate = 0;
  // Sampling.
  uint64_t sample_frame = 0, sample_ms = 0;
  uint64_t sample_entries = 0, sample_insns = 0;
  uint64_t pressure = 0, insns_pressure = 0;
  uint64_t passed_sample_ms = 0;
  bool sampled = false;
  // A new capture is held back while both limits lie ahead; reaching either one ends the wait.
  uint64_t cool_frame = 0, cool_ms = 0;
  // Hand-off.
  uint64_t pending_digest = 0, pending_next_try = 0;
  uint32_t provider_attempts = 0;
  // Digest and entry count at the last compiler start; meeting the same pair again marks a start
  // as futile.
  uint64_t last_started_digest = 0;
  int last_started_count = -1;
  uint32_t backoff = 1;
  uint64_t triggers = 0, futile_skips = 0;
  CaptureCompileHooks hooks{};
  // Preserve writer.
  std::deque<CaptureSnapshot*> queue;
  size_t queue_bytes = 0;
  bool writer_busy = false;
  std::mutex queue_lock;
  std::condition_variable queue_cond;
  std::condition_variable idle_cond;
  bool stop = false;
  std::thread writer;
  bool writer_started = false;
};
CaptureState& S() {
  static CaptureState* s = new CaptureState;  // lives for the process, threads may outlive main
  return *s;
}

// The order must match the numbers that run_capture_writer_at stores in gate.
constexpr const char* kGateNames[] = {"none",     "write-join", "write-retry", "provider-pending",
                                      "disabled", "write-busy", "interval"};

uint64_t host_ms() {
  using namespace std::chrono;
  // The steady clock does not jump when the wall clock is set, so differences between readings
  // hold.
  return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Writer threads run at low priority and carry short names (the kernel keeps 15 characters).
void lower_thread_priority(const char* name) {
  // The call below rejects a longer name outright, so it is cut first: "overlay-preserve-write"
  // becomes "overlay-preserv".
  char short_name[16];
  std::snprintf(short_name, sizeof short_name, "%s", name);
  pthread_setname_np(pthread_self(), short_name);
  // With a thread id, Linux changes the nice value of that one thread and leaves the rest of the
  // process alone.
  setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 10);
}

bool page_has_executed(const uint32_t* executed, uint32_t page) {
  // A page of 4096 bytes has 1024 RAM words, hence 32 bitmap words of 32 bits.
  for (uint32_t w = page * 32; w < page * 32 + 32; ++w)
    if (executed[w]) return true;
  return false;
}

// Page mask of [start, end) from an executed bitmap: every page of the range (one more below and
// above with neighbours) that holds an executed word.
uint32_t build_capture_page_mask(const uint32_t* executed, uint32_t ram_size, uint32_t start, uint32_t end,
                                 bool neighbours, uint32_t* mask) {
  // One mask word stands for 32 pages, 131072 bytes; 2 MiB of RAM gives 16 words.
  const uint32_t words = ram_size / 131072;
  std::memset(mask, 0, sizeof(uint32_t) * kPageBitmapWords);
  if (end > ram_size) end = ram_size;
  // An empty range returns a cleared mask, and end - 1 below cannot wrap.
  if (start >= end) return words;
  // end is exclusive. From 0x11000 to 0x12001 the pages are 17 and 18, and with neighbours 16 to
  // 19.
  uint32_t first = start >> 12, last = (end - 1) >> 12;
  const uint32_t pages = ram_size >> 12;
  if (neighbours) {
    if (first > 0) --first;
    if (last + 1 < pages) ++last;
  }
  for (uint32_t p = first; p <= last; ++p)
    if (page_has_executed(executed, p)) mask[p >> 5] |= 1u << (p & 31);
  return words;
}

// Copies RAM and all bitmaps so that a writer thread can work while the guest runs on. The range
// just steers the page mask; the copy is of the whole RAM each time. The caller owns the result,
// and null means that memory ran out.
CaptureSnapshot* take_capture_snapshot(uint32_t start, uint32_t end, bool neighbours) {
  const uint32_t ram_size = bus_ram_size();
  const size_t bitmap_bytes = size_t(kBitmapWords) * 4;
  auto* s = new (std::nothrow) CaptureSnapshot;
  if (!s) return nullptr;
  // Five bitmaps: dispatch, three segments and executed. The copies below fill the block
  // completely, so it needs no clearing first.
  s->bytes = size_t(ram_size) + 5 * bitmap_bytes;
  s->block = static_cast<uint8_t*>(std::malloc(s->bytes));
  if (!s->block) {
    delete s;
    return nullptr;
  }
  s->ram_size = ram_size;
  s->ram = s->block;
  s->dispatch = reinterpret_cast<uint32_t*>(s->block + ram_size);
  s->segments = s->dispatch + kBitmapWords;
  s->executed = s->segments + 3 * kBitmapWords;
  std::memcpy(s->ram, g_mem.ram, ram_size);
  // One copy spans four bitmaps, which relies on dispatch_entry_bits having its rows in this
  // order, each kBitmapWords long.
  std::memcpy(s->dispatch, g_mem.dispatch_entry_bits[0], 4 * bitmap_bytes);  // dispatch + 3 segments
  std::memcpy(s->executed, g_mem.executed_words, bitmap_bytes);
  // Built from the copy, so the mask agrees with the bitmaps stored beside it.
  s->mask_words = build_capture_page_mask(s->executed, ram_size, start, end, neighbours, s->page_mask);
  s->sequence = ++S().sequence_counter;
  return s;
}

uint64_t write_snapshot(CaptureSnapshot* s, const char* reason) {
  return write_capture_snapshot(s->mask_words, s->page_mask, s->dispatch, s->segments, s->executed, s->ram, reason,
                                s->sequence);
}

// Clears the execution record of pages [first, last]. Both clears move the fetch epoch: a decoded
// block checked before them would otherwise go on skipping the marks of the words it runs.
void clear_execution_record(uint32_t first, uint32_t last) {
  // Both ends are inclusive. Each page takes 32 words, 128 bytes, in every bitmap, and one bit in
  // the page summary, which must be cleared along with them.
  for (uint32_t p = first; p <= last; ++p) {
    std::memset(&g_mem.executed_words[p * 32], 0, 128);
    for (auto& bm : g_mem.dispatch_entry_bits) std::memset(&bm[p * 32], 0, 128);
    g_mem.executed_pages[p >> 5] &= ~(1u << (p & 31));
  }
  ++g_fetch_epoch;
}

// The same for the whole of RAM, with the epoch moved for the same reason.
void reset_execution_record() {
  std::memset(g_mem.executed_words, 0, sizeof g_mem.executed_words);
  std::memset(g_mem.dispatch_entry_bits, 0, sizeof g_mem.dispatch_entry_bits);
  std::memset(g_mem.executed_pages, 0, sizeof g_mem.executed_pages);
  ++g_fetch_epoch;
}

// --- preserve writer ----------------------------------------------------------------------

void run_preserve_writer() {
  lower_thread_priority("overlay-preserve-write");
  CaptureState& st = S();
  std::unique_lock<std::mutex> lock(st.queue_lock);
  for (;;) {
    // stop is looked at just when the queue is empty, so snapshots queued before a shutdown are
    // still written.
    while (st.queue.empty()) {
      st.writer_busy = false;
      st.idle_cond.notify_all();
      if (st.stop) return;
      st.queue_cond.wait(lock);
    }
    CaptureSnapshot* item = st.queue.front();
    st.queue.pop_front();
    st.writer_busy = true;
    // The file is written without the lock, so that the emulation can queue more meanwhile. The
    // item is off the queue and belongs to this thread.
    lock.unlock();
    const uint64_t digest = write_snapshot(item, "preserve-outgoing");
    lock.lock();
    if (digest != 0) {
      // The bytes are given back after the write, so the cap also covers the item in progress and
      // those waiting for a retry.
      st.queue_bytes -= item->bytes;
      delete item;
      continue;
    }
    item->queue_attempts += 1;
    // Tries made before the stop count too. Without a stop there is no limit, and a snapshot is
    // kept until it can be written.
    if (st.stop && item->queue_attempts >= 5) {
      std::fprintf(stderr, "corvael: ERROR: outgoing overlay snapshot could not be retained after shutdown retries\n");
      st.queue_bytes -= item->bytes;
      delete item;
      continue;
    }
    // A failed item goes to the back, so it does not hold up the others.
    st.queue.push_back(item);
    // Waits of 100, 200 and 300 ms, then 1000 ms from the fourth failure on.
    const uint32_t wait_ms = item->queue_attempts >= 4 ? 1000 : item->queue_attempts * 100;
    lock.unlock();
    // writer_busy stays true and the queue is not empty, so nobody waiting for idle wakes during
    // this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    lock.lock();
  }
}

// Starts the writer once and may be called again at will. After a stop it starts a new one, which
// is why the stop flag is cleared first. The new thread waits for queue_lock until this call
// returns.
bool ensure_preserve_writer() {
  CaptureState& st = S();
  std::lock_guard<std::mutex> lock(st.queue_lock);
  if (st.writer_started) return true;
  try {
    st.stop = false;
    // The constructor throws when the system has no thread to give; the caller then gets false and
    // may try later.
    st.writer = std::thread(run_preserve_writer);
  } catch (...) {
    return false;
  }
  st.writer_started = true;
  return true;
}

// Queues a snapshot for the writer; false (nothing queued) when it would pass the byte cap.
bool queue_preserve_snapshot(CaptureSnapshot* s) {
  CaptureState& st = S();
  std::lock_guard<std::mutex> lock(st.queue_lock);
  // On false the snapshot still belongs to the caller; on true the queue owns it.
  if (st.queue_bytes + s->bytes > kPreserveQueueCapBytes) return false;
  st.queue.push_back(s);
  st.queue_bytes += s->bytes;
  st.queue_cond.notify_one();
  return true;
}

// --- autocapture job ----------------------------------------------------------------------

void capture_job_main(CaptureSnapshot* s) {
  lower_thread_priority("overlay-capture-write");
  s->digest = write_snapshot(s, "autocap");
  // The digest has to be stored before the state becomes 2, as that value tells the other thread
  // to collect the result.
  S().job_state.store(2);
}

bool start_job_thread() {
  CaptureState& st = S();
  // Set before the thread exists: a quick job could store 2 before the constructor returns, and a
  // later 1 would overwrite it.
  st.job_state.store(1);
  try {
    st.job_thread = std::thread(capture_job_main, st.job);
  } catch (...) {
    st.job_state.store(0);
    return false;
  }
  return true;
}

// Offers the waiting snapshot to the compiler. It stays pending while a compile runs or a retry
// wait lasts, is dropped with a longer cooldown when it would repeat the last start, and otherwise
// clears once the start is accepted.
void hand_capture_to_compiler(uint64_t frame, uint64_t now_ms) {
  CaptureState& st = S();
  if (st.pending_digest == 0 || frame < st.pending_next_try) return;
  if (st.hooks.is_running && st.hooks.is_running() != 0) return;
  const int count = st.hooks.valid_entries ? st.hooks.valid_entries() : 0;
  // The same snapshot with the same number of valid entries would give the compiler nothing new to
  // do.
  if (st.pending_digest == st.last_started_digest && count == st.last_started_count) {
    st.futile_skips += 1;
    // The first futile round doubles the factor to 2, a wait of 600 frames or 10 seconds; at 128
    // it is 38400 frames or 640 seconds. An accepted start sets it back to 1.
    if (st.backoff < 128) st.backoff *= 2;  // 1, 2, 4 ... 128
    st.cool_frame = frame + 300ull * st.backoff;
    st.cool_ms = now_ms + 5000ull * st.backoff;
    st.pending_digest = 0;
    st.pending_next_try = 0;
    st.provider_attempts = 0;
    return;
  }
  if (st.hooks.start && st.hooks.start(st.pending_digest) != 0) {
    st.triggers += 1;
    st.backoff = 1;
    st.last_started_digest = st.pending_digest;
    st.last_started_count = count;
    st.pending_digest = 0;
    st.pending_next_try = 0;
    st.provider_attempts = 0;
    return;
  }
  st.provider_attempts += 1;
  // A refused or absent start waits 6 frames more after each failure: 6, 12, 18, up to 60.
  st.pending_next_try = frame + std::min<uint64_t>(6ull * st.provider_attempts, 60);
}

// Compares two files byte for byte.
bool same_content(const char* a, const char* b) {
  FILE* fa = std::fopen(a, "rb");
  FILE* fb = std::fopen(b, "rb");
  // A file that cannot be opened compares as different.
  bool same = fa && fb;
  // Buffers on the heap for the call: a thread_local array is a piece of every thread's static TLS
  // block, which the C library zeroes (makes resident) for each thread the process starts.
  constexpr size_t kChunk = 65536;
  const std::unique_ptr<char[]> ba(new char[2 * kChunk]);
  char* const bb = ba.get() + kChunk;
  while (same) {
    const size_t na = std::fread(ba.get(), 1, kChunk, fa), nb = std::fread(bb, 1, kChunk, fb);
    // The lengths are compared first, so memcmp never reads bytes that the second file did not
    // fill.
    if (na != nb || std::memcmp(ba.get(), bb, na) != 0) same = false;
    if (na == 0) break;
  }
  if (same && (std::ferror(fa) || std::ferror(fb))) same = false;
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

// Publishes a copy of the file `from` at `to`.
bool copy_file_published(const char* from, const char* to) {
  FILE* in = std::fopen(from, "rb");
  if (!in) return false;
  AtomicFile out;
  if (!out.open(to)) {
    std::fclose(in);
    return false;
  }
  constexpr size_t kChunk = 65536;
  const std::unique_ptr<char[]> buf(new char[kChunk]);
  bool ok = true;
  size_t n;
  while (ok && (n = std::fread(buf.get(), 1, kChunk, in)) > 0) ok = out.write(buf.get(), n);
  ok = !std::ferror(in) && ok;
  std::fclose(in);
  // The copy is committed only after the source was read to its end without an error.
  return ok && out.commit();
}

// Publication of a finished temporary capture file: the snapshot folder, the captures path,
// the history line. The digest, or 0 when the snapshot folder could not take it.
uint64_t append_capture_addendum(AtomicFile& file, const char* reason, uint64_t sequence, uint64_t digest) {
  const std::string tmp = file.temp_path();
  CaptureState& st = S();
  std::lock_guard<std::mutex> lock(st.history_lock);
  const std::string dir = st.path + ".d";
  bool stored = false;
  std::string name;
  // A folder that is already there is the normal case after the first snapshot.
  if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) {
    for (uint32_t k = 0; k < 100000; ++k) {
      char buf[1024];
      // The digest names the file. If that name holds other content, the next ones are tried with
      // -1, -2 and so on; if it holds the same content, the snapshot is already stored and nothing
      // is written.
      if (k == 0) std::snprintf(buf, sizeof buf, "%s/%016llX.json", dir.c_str(), (unsigned long long)digest);
      else std::snprintf(buf, sizeof buf, "%s/%016llX-%u.json", dir.c_str(), (unsigned long long)digest, k);
      name = buf;
      struct stat sb {};
      if (stat(buf, &sb) == 0) {
        if (same_content(buf, tmp.c_str())) {
          stored = true;
          break;
        }
        continue;
      }
      // A copy, because the temporary itself is needed for the captures path below.
      stored = copy_file_published(tmp.c_str(), buf);
      break;
    }
  }
  if (!stored) std::fprintf(stderr, "corvael: ERROR: additive capture history write failed: %s\n", name.c_str());
  // A preserved snapshot may finish late after retries. It still goes into the folder, but the
  // captures path keeps the newer one. A retry with an equal sequence is let through.
  if (sequence < st.latest_sequence) {
    file.discard();  // an older snapshot never replaces a newer one
  } else if (file.publish()) {
    st.latest_sequence = sequence;
  } else {
    std::fprintf(stderr, "corvael: ERROR: latest capture write failed: %s\n", st.path.c_str());
  }
  // The folder decides the result: zero makes the callers retry, while a failed captures path is
  // just reported.
  if (!stored) return 0;
  // Appended under the history lock, so lines of different writers never interleave.
  append_capture_history_line(name.c_str(), reason, digest);
  return digest;
}

}  // namespace

std::string capture_store_path() { return S().path; }

bool set_capture_path(const char* path) {
  const char* p = path && path[0] ? path : "overlay_captures.json";
  const size_t n = std::strlen(p);
  // Checked before anything changes, so a refused path leaves the old one in force.
  if (n > kMaxPath) {
    std::fprintf(stderr, "corvael: overlay capture path is too long (%zu bytes)\n", n);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(S().history_lock);
    S().path = p;
  }
  // Snapshots a killed process never finished publishing.
  remove_dead_temporaries_of(p);
  remove_dead_temporaries(std::string(p) + ".d");
  // The result may be ignored here, since preserve_now asks for the writer again before it queues
  // anything.
  ensure_preserve_writer();
  return true;
}

void set_capture_enabled(bool flag) {
  install_overlay_slots();
  // The slots are installed for a false flag as well; the load and preserve functions check this
  // field themselves.
  S().enabled = flag;
}
void set_autocapture_enabled(bool flag) { S().autocapture = flag; }
void set_capture_compile_hooks(const CaptureCompileHooks& hooks) { S().hooks = hooks; }

uint64_t capture_interp_entries() { return g_dispatch_stats.dirty_dispatches; }
uint64_t capture_interp_insns() { return g_interp.step_count; }

// Writes the snapshot to a temporary file and then publishes it; the writer threads and the
// synchronous callers both end up here. The arrays may be live memory or a copy, and they must not
// change during the call. The return is the digest, or 0 when nothing was stored in the snapshot
// folder.
uint64_t write_capture_snapshot(uint32_t mask_words, const uint32_t* page_mask, const uint32_t* dispatch,
                                const uint32_t* segments, const uint32_t* executed, const uint8_t* ram,
                                const char* reason, uint64_t sequence) {
  std::string path;
  {
    // The lock covers just the copy of the path; writing the file takes long and runs without it.
    std::lock_guard<std::mutex> lock(S().history_lock);
    path = S().path;
  }
  // The stream's buffer outlives the file, which closes the stream.
  constexpr size_t kBuffer = 1u << 18;
  const std::unique_ptr<char[]> buffer(new char[kBuffer]);
  AtomicFile file;
  if (!file.open(path)) return 0;
  FILE* f = file.stream();
  if (!f) return 0;
  std::setvbuf(f, buffer.get(), _IOFBF, kBuffer);
  CaptureView view{ram, mask_words * 131072u, dispatch, segments, executed, page_mask, mask_words, kBitmapWords};
  CaptureOut out;
  out.file = f;
  // The region floor is read from the live state, not from the snapshot.
  write_capture_array(out, view, g_mem.overlay_region_floor);
  // A digest of zero is refused because zero means failure to the callers. Nothing is published
  // until the stream has finished without an error.
  if (out.failed || !file.finish() || out.digest == 0) return 0;
  return append_capture_addendum(file, reason, sequence, out.digest);
}

namespace {
void record_load(CaptureState& st, uint32_t address, uint32_t size, const uint8_t* bytes);
void preserve_now(CaptureState& st, uint32_t address, uint32_t size);
}  // namespace

void capture_overlay_on_load_impl(uint32_t address, uint32_t size, const uint8_t* bytes) {
  CaptureState& st = S();
  if (!st.enabled || size == 0 || !bytes) return;
  const uint64_t span_start = host_clock_us();
  record_load(st, address, size, bytes);
  host_span_record(7, span_start, address);
}

namespace {
void record_load(CaptureState& st, uint32_t address, uint32_t size, const uint8_t* bytes) {
  // Loads before the game is entered are not recorded. The flag then stays set until a reset.
  if (!st.game_entered) {
    if (!guest_game_entered) return;
    st.game_entered = true;
  }
  const uint32_t crc = crc32_buffer(bytes, size);
  // One entry per address: a second load at the same address replaces length and checksum and does
  // not add to the count.
  for (uint32_t i = 0; i < st.load_count; ++i) {
    CaptureLoadEntry& e = st.loads[i];
    if (e.address != address) continue;
    e.length = size;
    e.crc32 = crc;
    return;
  }
  // With a full table new addresses are dropped, while known ones are still updated above.
  if (st.load_count >= kMaxLoads) return;
  st.loads[st.load_count++] = CaptureLoadEntry{address, size, crc};
}
}  // namespace

// Saves the code about to be replaced. It reads RAM as it stands, so it must run before the new
// bytes are written.
void preserve_outgoing_capture_impl(uint32_t address, uint32_t size) {
  CaptureState& st = S();
  if (!st.enabled || !st.game_entered || size == 0) return;
  const uint64_t span_start = host_clock_us();
  preserve_now(st, address, size);
  host_span_record(8, span_start, address);
}

namespace {
void preserve_now(CaptureState& st, uint32_t address, uint32_t size) {
  const uint32_t ram_size = bus_ram_size();
  // Drops the segment bits, so the same RAM reached through different segments gives one offset:
  // with a mask of 0x1FFFFF, 0x80110000 becomes 0x110000.
  const uint32_t a = address & g_mem.ram_mask & 0x7FFFFF;
  if (a >= ram_size) return;
  uint32_t end = a + size;
  // Covers both a sum that wraps around 32 bits and a range past the top of RAM.
  if (end < a || end > ram_size) end = ram_size;
  // Pages touched in part count in full: offset 0x10800 with size 0x1000 covers pages 16 and 17.
  const uint32_t first = a >> 12, last = (end - 1) >> 12;
  bool executed = false;
  for (uint32_t p = first; p <= last && !executed; ++p) executed = page_has_executed(g_mem.executed_words, p);
  // Nothing ran there, so there is nothing to save and no mark to clear.
  if (!executed) return;
  // Neighbour pages join the snapshot so that code crossing the range's edge stays whole. Their
  // own marks are not cleared below.
  CaptureSnapshot* s = ensure_preserve_writer() ? take_capture_snapshot(first << 12, (last + 1) << 12, true) : nullptr;
  if (!s || !queue_preserve_snapshot(s)) {
    // The queue did not take it, so it is still owned here; deleting null is harmless.
    delete s;
    uint32_t mask[kPageBitmapWords];
    const uint32_t words =
        build_capture_page_mask(g_mem.executed_words, ram_size, first << 12, (last + 1) << 12, true, mask);
    // Without a queued copy the live memory is written on the calling thread, which blocks until
    // the file is done. There is one try and no retry.
    const uint64_t digest = write_capture_snapshot(words, mask, g_mem.dispatch_entry_bits[0], g_mem.dispatch_entry_bits[1],
                                                   g_mem.executed_words, g_mem.ram, "preserve-sync-fallback",
                                                   ++st.sequence_counter);
    if (digest == 0)
      std::fprintf(stderr, "corvael: ERROR: could not preserve outgoing overlay evidence; discarding stale epoch\n");
  }
  // Done even after a failed write: the old marks describe code that is about to be replaced and
  // would otherwise be credited to the new bytes.
  clear_execution_record(first, last);
}
}  // namespace

void run_capture_writer() { run_capture_writer_at(guest_frame_counter(), host_ms()); }

// Meant to be called again and again, it moves the autocapture one stage per call: collect a
// finished job, retry a failed one, offer a waiting snapshot to the compiler, and last take a
// sample that may start a new job. Each earlier stage returns, so there is at most one job or
// waiting snapshot at a time. Frame and time come from the caller, which lets both be set freely.
void run_capture_writer_at(uint64_t frame, uint64_t now_ms) {
  CaptureState& st = S();
  if (st.job_state.load() == 2) {
    st.gate = 1;
    // The thread must have ended before its snapshot is read or deleted here.
    if (st.job_thread.joinable()) st.job_thread.join();
    st.job_state.store(0);
    CaptureSnapshot* job = st.job;
    if (job->digest != 0) {
      st.pending_digest = job->digest;
      st.provider_attempts = 0;
      // Due in this very frame, so the hand-off below is tried at once.
      st.pending_next_try = frame;
      delete job;
      st.job = nullptr;
      hand_capture_to_compiler(frame, now_ms);
    } else {
      // The snapshot is kept for another try after 6, 12, 18 and at most 60 frames, since its
      // marks have already been cleared from the live record.
      job->attempts += 1;
      job->next_try_frame = frame + std::min<uint64_t>(6ull * job->attempts, 60);
    }
    return;
  }
  if (st.job) {
    st.gate = 2;
    // A nonzero state means that the thread still uses the snapshot, so nothing may touch it.
    if (st.job_state.load() != 0 || frame < st.job->next_try_frame) return;
    if (!start_job_thread()) {
      st.job->attempts += 1;
      st.job->next_try_frame = frame + std::min<uint64_t>(6ull * st.job->attempts, 60);
    }
    return;
  }
  if (st.pending_digest != 0) {
    st.gate = 3;
    hand_capture_to_compiler(frame, now_ms);
    return;
  }
  // A run that never loads after its entry (a game that loads everything at boot, or the built-in
  // demo, which has no game entry address at all) still counts as entered once execution reached
  // the entry, or at once when there is none.
  if (!st.game_entered && st.enabled && (guest_game_entered || g_fn_entry.game_entry_addr == 0))
    st.game_entered = true;
  if (!st.autocapture || !st.game_entered) {
    st.gate = 4;
    return;
  }
  if (st.job_state.load() != 0) {
    st.gate = 5;
    return;
  }
  // A sample is due after 120 frames or 2000 ms, whichever comes first.
  if (frame - st.sample_frame < 120 && now_ms - st.sample_ms < 2000) {
    st.gate = 6;
    return;
  }
  st.gate = 0;
  const uint64_t entries = capture_interp_entries(), insns = capture_interp_insns();
  st.pressure = entries - st.sample_entries;
  st.insns_pressure = insns - st.sample_insns;
  // The base moves with each sample, even when no capture follows, so the pressure measures one
  // interval and does not build up.
  st.sample_frame = frame;
  st.sample_ms = now_ms;
  st.sample_entries = entries;
  st.sample_insns = insns;
  st.passed_sample_ms = now_ms;
  st.sampled = true;
  // Either 128 dispatches or 100000 instructions since the last sample are enough to go on.
  if (st.pressure < 128 && st.insns_pressure < 100000) return;
  if (cdrom_loading_active()) return;
  if (st.hooks.is_running && st.hooks.is_running() != 0) return;
  if (frame < st.cool_frame && now_ms < st.cool_ms) return;
  // Set before the copy is tried, so a failure below waits out the cooldown too.
  st.cool_frame = frame + 300;
  st.cool_ms = now_ms + 5000;
  st.job = take_capture_snapshot(0, bus_ram_size(), true);
  if (!st.job) return;
  // Here the snapshot is simply dropped: the execution record has not been cleared yet, so a later
  // capture sees the same marks.
  if (!start_job_thread()) {
    delete st.job;
    st.job = nullptr;
    return;
  }
  // Comes last, once the job holds its own copy and its thread is running; clearing earlier could
  // lose marks that no snapshot has.
  reset_execution_record();
}

// Waits for a running or finished job and throws its result away. A job waiting for a retry has
// state 0 and is left for stop_capture_writers.
void discard_capture_job() {
  CaptureState& st = S();
  if (st.job_state.load() == 0) return;
  if (st.job_thread.joinable()) st.job_thread.join();
  delete st.job;
  st.job = nullptr;
  st.job_state.store(0);
}

// The job thread must have ended first, as its snapshot is deleted or passed on here without a
// join. An unsaved snapshot joins the preserve queue, and the call then blocks until the writer
// has emptied that queue.
void stop_capture_writers() {
  CaptureState& st = S();
  if (st.job) {
    // A digest means that the snapshot is already stored; just an unsaved one needs the queue.
    if (st.job->digest != 0) {
      delete st.job;
    } else if (!ensure_preserve_writer() || !queue_preserve_snapshot(st.job)) {
      std::fprintf(stderr, "corvael: ERROR: periodic overlay snapshot could not be queued for shutdown retry\n");
      delete st.job;
    }
    st.job = nullptr;
  }
  std::thread writer;
  {
    std::lock_guard<std::mutex> lock(st.queue_lock);
    st.stop = true;
    st.queue_cond.notify_all();
    // The thread is moved out and joined after the lock is released, because the writer needs that
    // lock to empty the queue.
    if (st.writer_started) writer = std::move(st.writer);
    st.writer_started = false;
  }
  if (writer.joinable()) writer.join();
}

// Writes the live memory on the calling thread. The range is all of RAM, so there are no
// neighbours to add, and the execution record is left as it was.
void write_capture_snapshot_at_shutdown() {
  CaptureState& st = S();
  if (!st.game_entered) return;
  const uint32_t ram_size = bus_ram_size();
  uint32_t mask[kPageBitmapWords];
  const uint32_t words = build_capture_page_mask(g_mem.executed_words, ram_size, 0, ram_size, false, mask);
  write_capture_snapshot(words, mask, g_mem.dispatch_entry_bits[0], g_mem.dispatch_entry_bits[1], g_mem.executed_words,
                         g_mem.ram, "shutdown-or-manual", ++st.sequence_counter);
}

void capture_wait_preserve_idle() {
  CaptureState& st = S();
  std::unique_lock<std::mutex> lock(st.queue_lock);
  if (!st.writer_started) return;
  // The queue alone is not enough: the item being written has already left it.
  st.idle_cond.wait(lock, [&] { return st.queue.empty() && !st.writer_busy; });
}

// Brings the store back to its first state, both threads first, so that the fields can then be set
// without locks. The path and the sequence counter stay; as the counter goes on rising, new
// snapshots are still newer than the cleared latest_sequence.
void capture_store_reset() {
  discard_capture_job();
  stop_capture_writers();
  CaptureState& st = S();
  for (CaptureSnapshot* s : st.queue) delete s;
  st.queue.clear();
  st.queue_bytes = 0;
  st.stop = false;
  st.enabled = st.autocapture = st.game_entered = false;
  st.load_count = 0;
  st.gate = 0;
  st.sample_frame = st.sample_ms = st.sample_entries = st.sample_insns = 0;
  st.pressure = st.insns_pressure = st.passed_sample_ms = 0;
  st.sampled = false;
  st.cool_frame = st.cool_ms = 0;
  st.pending_digest = st.pending_next_try = 0;
  st.provider_attempts = 0;
  st.last_started_digest = 0;
  st.last_started_count = -1;
  st.backoff = 1;
  st.triggers = st.futile_skips = 0;
  st.hooks = CaptureCompileHooks{};
  st.latest_sequence = 0;
}

uint32_t get_capture_count() { return S().load_count; }
// The pointer leads into the registry itself, so a later load at the same address changes what it
// shows.
const CaptureLoadEntry* get_capture_entry(uint32_t i) { return i < S().load_count ? &S().loads[i] : nullptr; }
void get_capture_write_stats(bool* autocapture, uint64_t* triggers, uint64_t* pressure) {
  if (autocapture) *autocapture = S().autocapture;
  if (triggers) *triggers = S().triggers;
  if (pressure) *pressure = S().pressure;
}
uint64_t get_capture_insns_pressure() { return S().insns_pressure; }
void get_capture_backoff(uint32_t* multiplier, uint64_t* futile_skips) {
  if (multiplier) *multiplier = S().backoff;
  if (futile_skips) *futile_skips = S().futile_skips;
}
const char* capture_writer_state_name() {
  const int g = S().gate;
  return g >= 0 && g <= 6 ? kGateNames[g] : "none";
}
// Zero before the first sample. The difference means something just when the sample's time came
// from the same clock, as it does through run_capture_writer.
uint64_t get_capture_ms_since_sample() { return S().sampled ? host_ms() - S().passed_sample_ms : 0; }
CaptureJobStatus get_capture_job_status() {
  CaptureState& st = S();
  return CaptureJobStatus{st.game_entered,  st.job_state.load(),   st.job != nullptr,
                          st.job ? st.job->attempts : 0, st.pending_digest != 0, st.provider_attempts};
}
uint64_t capture_latest_sequence() { return S().latest_sequence; }
size_t capture_preserve_queue_bytes() {
  std::lock_guard<std::mutex> lock(S().queue_lock);
  // Includes the snapshot being written, so this can be above zero with an empty queue.
  return S().queue_bytes;
}
