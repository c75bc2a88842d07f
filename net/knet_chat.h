#pragma once
// The chat filter (listed words in other players' lines become asterisks, in place, however they
// are spelled around it) and the chat_report message that reports lines to the lobby service.
#include <cstddef>
#include <cstdint>
#include <string>

// Masks listed words in a UTF-8 text of at most capacity bytes; the number of words masked.
// Malformed UTF-8 and texts over 1,024 code points pass unchanged. KNET_CHAT_FILTER starting
// with 0, f, F, n or N switches the filter off.
int knet_chat_mask(char* text, size_t capacity);
uint32_t knet_chat_fold(uint32_t cp);
// Replaces the word list (one word a line, '~' first for a word that also matches inside longer
// words) and reads the switch again. The built-in list loads on first use otherwise. Not to be
// called while another thread masks.
void knet_chat_load_words(const char* text);
int knet_chat_word_count();

struct KnetChatContext {
  const char* game;
  const char* game_version;
  const char* platform;
  const char* server;
  const char* lobby;
  const char* scope;
};
// The text as the inside of a JSON string, its control characters kept as escapes (\n, \r, \t,
// \u00XX; knet_json_escape drops them), at most limit bytes with its terminator; stops before an
// escape that would not fit.
std::string knet_json_escape_controls(const char* text, size_t limit);
// Builds the chat_report message; its length, or 0 when it does not fit or lists no id.
size_t knet_chat_report(char* out, size_t size, const char* const* message_ids, int count, const char* reason,
                        const char* note, const KnetChatContext* context);
