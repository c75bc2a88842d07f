// Debug server transport and dispatch: the loopback listener, the socket thread, the one-request
// hand-off to the emulation thread, the reply builder and the start and stop entries.
//
// One connection carries one request line and gets one reply. The socket thread accepts the
// connections and serves each on a thread of its own (up to kDebugMaxClients at once), so a client
// that sends nothing delays nobody else. A "ping" command is answered there (so it works while the
// emulation is stuck); a request waits for its reply and is answered busy after 30 s without a
// safe point. Requests are tagged with a sequence number and a reply is only ever sent on the
// connection that asked for it; a request arriving while another is still pending is answered
// busy at once.
#include "debug/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "core/fatal.h"
#include "debug/debug_hooks.h"
#include "debug/debug_internal.h"
#include "debug/json_fields.h"
#include "debug/request.h"

int debug_handler_depth;

namespace {

struct DebugRequestSlot {
  std::mutex mu;
  std::condition_variable reply_cv;
  int state = 0;              // 0 idle, 1 request posted, 2 reply ready
  uint64_t seq = 0;           // tag of the request in the slot
  bool waiting = false;       // the connection that posted seq still waits for its reply
  char request[kDebugRequestMax + 1] = {};
  std::string reply;          // the finished reply, handed over at state 2
};

// A client connection's thread; done is set by the thread as its last act.
struct ClientThread {
  std::thread thread;
  std::atomic<bool> done{false};
};

// Clients served at once; more connections wait in the listen backlog.
constexpr int kDebugMaxClients = 8;

struct DebugServer {
  ClientThread clients[kDebugMaxClients];
  int listen_fd = -1;
  int port = kDebugDefaultPort;
  int last_error = 0;
  std::atomic<int> running{0};
  std::thread io_thread;
  int event_fd = -1;
  std::atomic<uint64_t> send_total_ms{0};
  DebugRequestSlot* slot = nullptr;  // null until the start entry: the poll's only test
  bool rings_started = false;
  bool post_mortem = false;
  uint64_t next_seq = 0;             // under the slot mutex
};
DebugServer s_srv;

// Reply under construction (emulation thread only).
struct ReplyState {
  std::string text;
  bool active = false;
  bool overflow = false;
};
ReplyState s_reply;
std::string s_last_reply;

// reply_printf formats into this buffer: it must not live on a guest fiber stack.
char s_format_buf[65536];

std::string s_output_dir = "debug";
size_t s_reply_limit = kDebugReplyMax;

uint64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits until fd is readable: 1 readable, 0 timeout, -1 error (EINTR counts as a timeout).
int wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, timeout_ms);
  if (r < 0) return (errno == EINTR || errno == EAGAIN) ? 0 : -1;
  if (r == 0) return 0;
  return 1;
}

void send_all(int fd, const char* data, size_t len) {
  const uint64_t start = now_ms();
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t off = 0;
  while (off < len) {
    if (now_ms() - start > 15000) break;
    const size_t chunk = len - off > (1u << 20) ? (1u << 20) : len - off;
    const ssize_t n = ::send(fd, data + off, chunk, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += size_t(n);
  }
  if (flags >= 0) fcntl(fd, F_SETFL, flags);
  s_srv.send_total_ms.fetch_add(now_ms() - start, std::memory_order_relaxed);
}

// Reads one request line: true with the line in buf (NUL-terminated, LF and a CR before it
// removed), false when the client closed, failed, stayed silent past the deadline or the server
// is stopping.
bool read_request_line(int fd, char* buf) {
  size_t held = 0;
  const uint64_t deadline = now_ms() + 10000;
  while (held < kDebugRequestMax) {
    if (!s_srv.running.load()) return false;
    if (now_ms() >= deadline) return false;
    const int w = wait_readable(fd, 200);
    if (w < 0) return false;
    if (w == 0) continue;
    const ssize_t n = ::recv(fd, buf + held, kDebugRequestMax - held, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    held += size_t(n);
    buf[held] = 0;
    if (char* lf = static_cast<char*>(std::memchr(buf, '\n', held))) {
      *lf = 0;
      if (lf > buf && lf[-1] == '\r') lf[-1] = 0;
      return true;
    }
  }
  buf[kDebugRequestMax] = 0;
  if (buf[kDebugRequestMax - 1] == '\r') buf[kDebugRequestMax - 1] = 0;
  return true;
}

bool is_ping_request(const char* line) {
  char cmd[64];
  return arg_str(line, "cmd", cmd, sizeof cmd) && std::strcmp(cmd, "ping") == 0;
}

// Posts the line, waits for its reply and sends it (outside the mutex).
void serve_request(int fd, const char* line) {
  DebugRequestSlot& slot = *s_srv.slot;
  std::string reply;
  bool have_reply = false;
  {
    std::unique_lock<std::mutex> lock(slot.mu);
    // A reply ready for an earlier connection that gave up is dropped, never sent here; one that
    // its own connection is still waiting for is left to it.
    if (slot.state == 2 && !slot.waiting) {
      slot.state = 0;
      slot.reply.clear();
    }
    if (slot.state != 0) {
      lock.unlock();
      send_all(fd, kDebugBusyAnswer, sizeof kDebugBusyAnswer - 1);
      return;
    }
    const uint64_t seq = ++s_srv.next_seq;
    std::strncpy(slot.request, line, kDebugRequestMax);
    slot.request[kDebugRequestMax] = 0;
    slot.seq = seq;
    slot.state = 1;
    slot.waiting = true;
    int waited_ms = 0;
    while (!(slot.state == 2 && slot.seq == seq) && s_srv.running.load()) {
      if (slot.reply_cv.wait_for(lock, std::chrono::milliseconds(1000)) == std::cv_status::timeout) {
        waited_ms += 1000;
        if (waited_ms > 29999) break;
      }
    }
    if (slot.seq == seq) slot.waiting = false;
    if (slot.state == 2 && slot.seq == seq) {
      reply.swap(slot.reply);
      slot.state = 0;
      have_reply = true;
    }
  }
  if (have_reply) {
    if (!reply.empty()) send_all(fd, reply.data(), reply.size());
  } else {
    send_all(fd, kDebugBusyAnswer, sizeof kDebugBusyAnswer - 1);
  }
}

// One client's connection: read its line, answer it, close it. Runs on its own thread so that a
// client that connects and sends nothing holds only itself up, never the next client's ping.
void serve_client(int fd) {
  char line[kDebugRequestMax + 1];
  if (read_request_line(fd, line)) {
    if (is_ping_request(line)) {
      // The answer carries the request's id like every other reply.
      char answer[96];
      const int n = std::snprintf(answer, sizeof answer, "{\"id\":%d,\"ok\":true,\"pong\":true,\"io_thread\":true}\n",
                                  int(arg_int(line, "id", 0)));
      send_all(fd, answer, size_t(n));
    } else {
      serve_request(fd, line);
    }
  }
  ::close(fd);
}

// Finished client threads are joined here (socket thread, and the stop entry after it).
void reap_clients(bool all) {
  for (ClientThread& c : s_srv.clients) {
    if (!c.thread.joinable()) continue;
    if (!all && !c.done.load()) continue;
    c.thread.join();
    c.done.store(false);
  }
}

ClientThread* free_client_slot() {
  for (ClientThread& c : s_srv.clients)
    if (!c.thread.joinable()) return &c;
  return nullptr;
}

void io_thread_body() {
  pthread_setname_np(pthread_self(), "psx-dbg-io");
  while (s_srv.running.load()) {
    reap_clients(false);
    // With every client slot taken, further connections wait in the listen backlog.
    ClientThread* c = free_client_slot();
    if (!c) {
      sleep_ms(5);
      continue;
    }
    const int w = wait_readable(s_srv.listen_fd, 200);
    if (w < 0) {
      sleep_ms(5);
      continue;
    }
    if (w == 0) continue;
    if (!s_srv.running.load()) break;
    const int fd = ::accept(s_srv.listen_fd, nullptr, nullptr);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EINTR) sleep_ms(5);
      continue;
    }
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
      ::close(fd);
      sleep_ms(5);
      continue;
    }
    try {
      c->thread = std::thread([c, fd] {
        pthread_setname_np(pthread_self(), "psx-dbg-client");
        serve_client(fd);
        c->done.store(true);
      });
    } catch (...) {
      // No thread to spare: this client is served here, as one connection at a time.
      serve_client(fd);
    }
  }
  reap_clients(true);
}

// Marks the reply of the running request ready (under the mutex) so the socket thread sends it.
void publish_reply(uint64_t seq) {
  DebugRequestSlot& slot = *s_srv.slot;
  std::lock_guard<std::mutex> lock(slot.mu);
  if (slot.state == 1 && slot.seq == seq) {
    slot.reply = s_reply.text;
    slot.state = 2;
    slot.reply_cv.notify_all();
  }
}

uint64_t s_running_seq;  // tag of the request being carried out (emulation thread)

// The request whose handler answered through reply_later (emulation thread).
struct HeldReply {
  int (*finish)(int id);
  int id;
  uint64_t seq;
};
HeldReply s_held;
bool s_posted_request;  // run_line is carrying out a request the server posted
int (*s_later)(int id);  // reply_later's finish of the running handler

// Runs one line through the table (the reply is left in s_reply).
void run_line(const char* line) {
  s_reply.text.clear();
  s_reply.overflow = false;
  s_reply.active = true;
  if (line[0]) {
    char name[64];
    if (!arg_str(line, "cmd", name, sizeof name)) {
      std::strncpy(name, line, sizeof name - 1);
      name[sizeof name - 1] = 0;
      size_t n = std::strlen(name);
      while (n > 0 && (name[n - 1] == '\r' || name[n - 1] == ' ')) name[--n] = 0;
    }
    const int id = arg_int(line, "id", 0);
    const DebugCommand* hit = nullptr;
    for (const DebugCommand* c = DebugCommandTable; c->name; ++c)
      if (std::strcmp(c->name, name) == 0) {
        hit = c;
        break;
      }
    if (hit) {
      ++debug_handler_depth;
      try {
        hit->handler(id, line);
      } catch (const std::bad_alloc&) {
        // A reply that cannot be held is answered with one short error instead.
        s_reply.text.clear();
        reply_error(id, "oom");
      }
      if (debug_handler_depth > 0) --debug_handler_depth;
    } else {
      reply_error(id, "unknown command");
    }
    if (s_reply.overflow) {
      s_reply.text.clear();
      s_reply.text.shrink_to_fit();
      char err[96];
      std::snprintf(err, sizeof err, "{\"id\":%d,\"ok\":false,\"error\":\"reply too large\"}\n", id);
      s_reply.text = err;
    }
  }
  s_reply.active = false;
}

}  // namespace

// ---- replies ------------------------------------------------------------------------------------

void reply_append(const char* text) {
  if (!s_reply.active || !text) return;
  const size_t len = std::strlen(text);
  if (s_reply.overflow || s_reply.text.size() + len + 2 > s_reply_limit) {
    s_reply.overflow = true;
    return;
  }
  s_reply.text.append(text, len);
  s_reply.text.push_back('\n');
}

void reply_append_if_active(const char* text) {
  if (s_reply.active) reply_append(text);
}

void reply_json(const JsonFields& fields) { reply_append_if_active(fields.text().c_str()); }

void reply_printf(const char* format, ...) {
  if (!s_reply.active) return;
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(s_format_buf, sizeof s_format_buf, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (size_t(n) < sizeof s_format_buf) {
    reply_append(s_format_buf);
    return;
  }
  char* big = static_cast<char*>(std::malloc(size_t(n) + 1));
  if (!big) {
    s_reply.overflow = true;
    return;
  }
  va_start(ap, format);
  std::vsnprintf(big, size_t(n) + 1, format, ap);
  va_end(ap);
  reply_append(big);
  std::free(big);
}

void reply_error(int id, const char* text) {
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", false).str("error", text).raw("}"));
}

// ---- dispatch -----------------------------------------------------------------------------------

bool reply_later(int (*finish)(int id)) {
  if (!finish || !s_posted_request || !s_reply.active || s_later) return false;
  s_later = finish;
  return true;
}

void debug_server_poll_impl() {
  DebugRequestSlot* slot = s_srv.slot;
  if (!slot || s_reply.active) return;
  if (s_held.finish) {
    s_reply.text.clear();
    s_reply.overflow = false;
    s_reply.active = true;
    ++debug_handler_depth;
    const int done = s_held.finish(s_held.id);
    if (debug_handler_depth > 0) --debug_handler_depth;
    s_reply.active = false;
    if (!done) return;
    const uint64_t seq = s_held.seq;
    s_held = HeldReply{};
    publish_reply(seq);
    return;
  }
  static char line[kDebugRequestMax + 1];
  uint64_t seq;
  {
    std::lock_guard<std::mutex> lock(slot->mu);
    if (slot->state != 1) return;
    std::memcpy(line, slot->request, sizeof line);
    line[kDebugRequestMax] = 0;
    seq = slot->seq;
  }
  s_running_seq = seq;
  s_posted_request = true;
  s_later = nullptr;
  run_line(line);
  s_posted_request = false;
  if (s_later) {
    const int id = arg_int(line, "id", 0);
    s_held = HeldReply{s_later, id, seq};
    s_later = nullptr;
    return;
  }
  publish_reply(seq);
}

size_t debug_dispatch_line(const char* line) {
  static char copy[kDebugRequestMax + 1];
  std::strncpy(copy, line ? line : "", kDebugRequestMax);
  copy[kDebugRequestMax] = 0;
  run_line(copy);
  s_last_reply = s_reply.text;
  return s_last_reply.size();
}

const char* debug_last_reply() { return s_last_reply.c_str(); }

void debug_set_reply_limit(size_t bytes) { s_reply_limit = bytes ? bytes : kDebugReplyMax; }

// ---- start, stop, status ------------------------------------------------------------------------

bool debug_server_listening() { return s_srv.listen_fd >= 0; }

int debug_server_start(int port) {
  debug_install_slots();
  if (port > 0) s_srv.port = port;
  debug_read_start_env();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    s_srv.last_error = errno;
    std::printf("corvael: debug server socket() FAILED\n");
    std::fflush(stdout);
    return 0;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(s_srv.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    s_srv.last_error = errno;
    std::printf("corvael: debug server bind(%d) FAILED\n", s_srv.port);
    std::fflush(stdout);
    ::close(fd);
    s_srv.listen_fd = -1;
    return 0;
  }
  const int flags = ::listen(fd, 16) == 0 ? fcntl(fd, F_GETFL, 0) : -1;
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    s_srv.last_error = errno;
    ::close(fd);
    s_srv.listen_fd = -1;
    return 0;
  }
  s_srv.listen_fd = fd;
  std::printf("corvael: debug server LISTENING on 127.0.0.1:%d\n", s_srv.port);
  std::fflush(stdout);
  phase_sampler_start();
  if (!s_srv.slot) s_srv.slot = new DebugRequestSlot;
  s_reply.text.reserve(65536);
  s_srv.running.store(1);
  try {
    s_srv.io_thread = std::thread(io_thread_body);
  } catch (...) {
    s_srv.running.store(0);
  }
  // The rings live as long as the program: a server started again (a rematch's session) keeps them.
  if (!s_srv.rings_started) debug_rings_start();
  s_srv.rings_started = true;
  g_debug_server_started = true;
  return 0;
}

void debug_server_stop() {
  s_srv.running.store(0);
  if (s_srv.io_thread.joinable()) {
    if (s_srv.slot) {
      std::lock_guard<std::mutex> lock(s_srv.slot->mu);
      s_srv.slot->reply_cv.notify_all();
    }
    s_srv.io_thread.join();
  }
  phase_sampler_stop();
  s_held = HeldReply{};
  if (s_srv.listen_fd >= 0) {
    ::close(s_srv.listen_fd);
    s_srv.listen_fd = -1;
  }
  if (s_srv.event_fd >= 0) {
    ::close(s_srv.event_fd);
    s_srv.event_fd = -1;
  }
}

void debug_server_status(int* listening, int* port, int* last_error) {
  if (listening) *listening = s_srv.listen_fd >= 0 ? 1 : 0;
  if (port) *port = s_srv.port;
  if (last_error) *last_error = s_srv.last_error;
}

bool debug_event_socket_open() { return s_srv.event_fd >= 0; }
uint64_t debug_send_total_ms_impl() { return s_srv.send_total_ms.load(std::memory_order_relaxed); }
int debug_clients_dropped_impl() { return 0; }

// ---- quit and post-mortem -----------------------------------------------------------------------

void debug_cmd_quit(int id, const char*) {
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
  set_exit_origin("tcp_quit");
  s_reply.active = false;
  if (s_srv.slot) publish_reply(s_running_seq);
  debug_server_stop();
  std::fflush(stdout);
  // After a fatal stop the run did not end well: the exit status says so.
  std::exit(s_srv.post_mortem ? 1 : 0);
}

void debug_server_post_mortem_impl(const char* reason) {
  if (s_srv.listen_fd < 0) return;
  s_srv.post_mortem = true;
  std::fprintf(stderr,
               "FATAL: %s \xE2\x80\x94 emulation halted; TCP debug server stays live on port %d for post-mortem ring "
               "queries.\n",
               reason ? reason : "(fatal)", s_srv.port);
  std::fflush(stderr);
  for (;;) {
    debug_server_poll();
    sleep_ms(1);
  }
}

// ---- output files -------------------------------------------------------------------------------

void debug_set_output_dir(const char* dir) {
  s_output_dir = (dir && dir[0]) ? dir : "debug";
  remove_dead_temporaries(s_output_dir);  // files a killed process never finished
}
const char* debug_output_dir() { return s_output_dir.c_str(); }

bool debug_out_open(const char* name, DebugOutFile* out) {
  if (!debug_plain_file_name(name)) return false;
  std::error_code ec;
  std::filesystem::create_directories(s_output_dir, ec);
  const std::string path = s_output_dir + "/" + name;
  if (path.size() >= 1024 || !out->file.open(path)) return false;
  out->f = out->file.stream();
  return out->f != nullptr;
}

bool debug_out_commit(DebugOutFile* out, bool ok) {
  if (!out->f) return false;
  out->f = nullptr;
  if (ok) return out->file.commit();
  out->file.discard();
  return false;
}
