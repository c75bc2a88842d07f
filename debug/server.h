#pragma once
// The debug server: a loopback TCP listener whose socket thread ("psx-dbg-io") reads one request
// line per connection and hands it to the emulation thread, which carries it out at its next
// safe point (debug_server_poll) and builds the reply with the reply_* helpers below.
//
// IMPORTANT: debug_server_start, debug_server_poll and every command handler run on the emulation
// thread. Nothing is allocated and no thread runs until debug_server_start is called.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "config/atomic_file.h"
#include "core/debug_slots.h"

// Wire texts the socket thread answers by itself (each ends with a line feed).
inline constexpr char kDebugPingAnswer[] = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";
inline constexpr char kDebugBusyAnswer[] = "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n";
inline constexpr size_t kDebugRequestMax = 8191;        // characters of one request line
inline constexpr size_t kDebugReplyMax = 64u << 20;     // largest reply buffer
inline constexpr int kDebugDefaultPort = 4370;

// Brings the server up on 127.0.0.1:port (port <= 0 keeps the current one, default 4370): reads
// the start-up environment switches, opens the listener, starts the phase sampler and the
// socket thread, and allocates the trace rings. Returns 0 (failures are kept for the status).
int debug_server_start(int port);
// Stops the socket thread (a client waiting for a reply gets it, or the busy answer) and closes
// the listener. Safe to call when never started.
void debug_server_stop();
// Each pointer may be null: 1 while the listener is open, the port, the last socket error.
void debug_server_status(int* listening, int* port, int* last_error);
bool debug_event_socket_open();
// Whether the server listens now (it stops with each game session and starts with the next).
bool debug_server_listening();

// ---- replies (emulation thread, inside a handler) -----------------------------------------------
// Each piece becomes one line of the reply. Nothing is appended outside a handler. A reply that
// would grow past 64 MiB is replaced by the error "reply too large".
void reply_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void reply_append(const char* text);
void reply_append_if_active(const char* text);
// One piece written field by field (debug/json_fields.h).
class JsonFields;
void reply_json(const JsonFields& fields);
// {"id":N,"ok":false,"error":"text"} (text is the handler's own fixed message).
void reply_error(int id, const char* text);
// A handler whose answer depends on work the emulation does later (a save waiting for a safe
// point) hands the answer to `finish`: true when taken. The request then stays open and at each
// later poll finish(id) runs with the reply helpers working; it returns 1 once it wrote the reply,
// which then goes out, or 0 to be asked again. No other request runs meanwhile, so finish must
// end by itself within a few seconds (the client waits 30 s). False, and the handler answers at
// once, outside a request the server posted (debug_dispatch_line) or while one is held already.
bool reply_later(int (*finish)(int id));
// Nesting depth of handlers: the bus skips its capture hooks while it is non-zero.
extern int debug_handler_depth;

// ---- files written by commands ------------------------------------------------------------------
// Commands write only into one output folder (set by the host; "debug" in the current directory
// until then). A name must pass debug_plain_file_name.
void debug_set_output_dir(const char* dir);
const char* debug_output_dir();
inline constexpr char kDebugBadPathError[] = "path must be a plain file name in the debug output folder";

// A file being written under a temporary name; commit renames it into place.
struct DebugOutFile {
  FILE* f = nullptr;  // the file's stream, for the command's writes
  AtomicFile file;
};
// Opens `name` in the output folder for writing (binary). False when the name is not plain or
// the file cannot be created.
bool debug_out_open(const char* name, DebugOutFile* out);
// Closes and renames into place; ok = false (or a write error) removes the temporary file.
bool debug_out_commit(DebugOutFile* out, bool ok);

// The command table (names in search order; the handler takes the request id and the line).
using DebugHandler = void (*)(int id, const char* line);
struct DebugCommand {
  const char* name;
  DebugHandler handler;
};
extern const DebugCommand DebugCommandTable[];
inline constexpr int kDebugCommandCount = 365;

// Runs one request line on the calling thread as the dispatcher would and returns the reply
// length; the reply text is then at debug_last_reply(). For the request fuzzer.
size_t debug_dispatch_line(const char* line);
const char* debug_last_reply();
// Largest reply (0 = the normal 64 MiB); lets a test reach the limit with a small dump.
void debug_set_reply_limit(size_t bytes);
