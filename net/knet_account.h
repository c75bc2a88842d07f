#pragma once
// The lobby service account: a player id and a secret kept in an owner-only file, proven to the
// service by an HMAC over a challenge (the secret never travels), a session token for the lobby
// hello, the public display handle, revoking the secret, and creating or recovering the account
// by a browser sign-in. Network work runs on one worker thread, one operation at a time; the
// host polls the state, the error text and the results.
#include <cstddef>
#include <cstdint>
#include <string>

// States of the account.
enum KnetAccountState : int { kAccountSignedOut = 0, kAccountWorking = 1, kAccountSignedIn = 2, kAccountFailed = 3 };

// The file the pair lives in ("netplay_secret" in the data folder; the host sets it). Without a
// path nothing is read or written.
void knet_account_set_secret_path(const char* path);
// Takes the service's host and port from the lobby URL; the first call loads the secret file.
void knet_account_init(const char* lobby_url);
// Starts the automatic session sign-in (once per process, with stored credentials only).
void knet_account_begin_session();
// Asks the service once per server whether it offers sign-in at all (its answer, 503 without
// accounts, sets what knet_account_browser_offered says), unless a sign-in runs or is done. The
// state reads working while the question is out.
void knet_account_probe_offer();
// Starts a browser sign-in (0), cancelling a worker that waits; -1 when it cannot start.
int knet_account_begin_browser_signin();
// Asks the service for a new display handle and waits for the answer (at most 4 s): 0 done,
// -1 refused or failed (the error text says why).
int knet_account_change_handle(const char* handle);
// Revokes the secret at the service and forgets it here: 0 started, -1 busy.
int knet_account_revoke();
int knet_account_state();
std::string knet_account_handle();
std::string knet_account_provider_user();
std::string knet_account_error();
std::string knet_account_session();
std::string knet_account_player_id();
// 1 unless the service said it offers no sign-in (to the probe or to a browser sign-in).
int knet_account_browser_offered();
// Cancels the worker and waits for it (program end, tests).
void knet_account_shutdown();
// Forgets everything (tests): shuts the worker down and clears the record, the loaded mark and
// the one-time marks.
void knet_account_reset_for_tests();

// ---- pieces shared with the lobby client and the fuzz harnesses ------------------------------

// The one reader of lobby URLs (the lobby client and the account client): an optional "ws://" or
// "wss://" scheme (*secure says which), then host[:port] up to the first '/' (at most 191
// characters), then the path from that '/' (at most 127 characters, "/" without one). A bracketed
// IPv6 host keeps its brackets and may be followed by a port. Port 8765 when none is given or it is
// not 1..65535. False for an empty host.
bool knet_parse_lobby_url(const char* url, std::string* host, uint16_t* port, std::string* path, int* secure);
// Host and port of a lobby URL (knet_parse_lobby_url without the path).
bool knet_split_authority(const char* url, std::string* host, uint16_t* port);
// A text for a JSON body: control characters dropped, '"' and '\' escaped, at most limit output
// characters (an escape pair that would pass it ends the text one character early).
std::string knet_json_escape(const char* text, size_t limit);
// The value of a string field of a response ("" when missing), unescaped, at most limit bytes.
std::string knet_json_field(const char* body, const char* name, size_t limit);
// Lower-case hex HMAC-SHA-256 of the nonce, keyed by the lower-case hex SHA-256 of the secret.
std::string knet_account_proof(const char* secret, const char* nonce);
// One line "<player id> <secret>": false (both empty) without a blank.
bool knet_parse_secret_line(const char* text, size_t length, std::string* player_id, std::string* secret);
// POST path with body to host:port over HTTP/1.1: the status code, or -1 no address, -2 no
// connection, -3 send failed, -4 short answer; the body of the answer goes to *answer.
// The status code of an HTTP answer (the number after its first 9 characters) and its body (after
// the first blank line, cut to answer_limit); -4 for fewer than 12 bytes.
int knet_http_split_answer(const char* resp, size_t length, std::string* answer, size_t answer_limit);
int knet_http_post(const std::string& host, uint16_t port, const char* path, const std::string& body,
                   std::string* answer, size_t answer_limit);
