// The lobby client's JSON reader: every message from the lobby server (and every hand-off text)
// is parsed once into a flat tree, bounded in size and nesting, and each field is then read from
// the object it belongs to. A text that is not one well-formed JSON value is refused whole, so a
// crafted string can never reach into its neighbours' fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum LobbyJsonType : uint8_t {
  kJsonNull = 0,
  kJsonBool = 1,
  kJsonNumber = 2,
  kJsonString = 3,
  kJsonArray = 4,
  kJsonObject = 5,
};

constexpr int kLobbyJsonMaxDepth = 16;
constexpr size_t kLobbyJsonMaxNodes = 65536;
constexpr size_t kLobbyJsonMaxText = 2u << 20;

struct LobbyJsonNode {
  LobbyJsonType type = kJsonNull;
  uint8_t boolean = 0;
  int32_t first = -1;  // first child (arrays, objects)
  int32_t next = -1;   // next sibling
  uint32_t key_at = 0, key_len = 0;  // decoded member name in the pool (object members)
  uint32_t str_at = 0, str_len = 0;  // decoded string value in the pool
  double number = 0;
  uint32_t src_begin = 0, src_end = 0;  // the value's bytes in the parsed text
};

class LobbyJson {
 public:
  // Parses one JSON value (white space around it allowed). False, with an empty tree, for
  // malformed text, nesting deeper than kLobbyJsonMaxDepth, more than kLobbyJsonMaxNodes values
  // or a text longer than kLobbyJsonMaxText.
  bool parse(const char* text, size_t length);
  bool parse(const char* text);
  const LobbyJsonNode* root() const { return nodes_.empty() ? nullptr : &nodes_[0]; }

  // The first member named key of an object (null for a missing key or a node that is no object).
  const LobbyJsonNode* get(const LobbyJsonNode* object, const char* key) const;
  const LobbyJsonNode* child(const LobbyJsonNode* node) const { return at(node ? node->first : -1); }
  const LobbyJsonNode* next(const LobbyJsonNode* node) const { return at(node ? node->next : -1); }
  std::string_view str(const LobbyJsonNode* node) const;
  std::string_view key(const LobbyJsonNode* node) const;
  // The node's own bytes in the parsed text.
  std::string_view source(const LobbyJsonNode* node) const;

  // Field readers with the lobby client's rules:
  // text: a string value is copied cut to cap - 1 bytes (never inside a UTF-8 sequence), true;
  // a missing key empties the buffer; a value of another type leaves the buffer as it is.
  bool text(const LobbyJsonNode* object, const char* key, char* buf, size_t cap) const;
  // integer: a number is truncated toward zero and held to the int range; anything else, or a
  // missing key, gives def.
  int integer(const LobbyJsonNode* object, const char* key, int def) const;
  // boolean: true 1, false 0, anything else def.
  int boolean(const LobbyJsonNode* object, const char* key, int def) const;
  const LobbyJsonNode* object(const LobbyJsonNode* object, const char* key) const;
  const LobbyJsonNode* array(const LobbyJsonNode* object, const char* key) const;

 private:
  const LobbyJsonNode* at(int32_t i) const {
    return i >= 0 && (size_t)i < nodes_.size() ? &nodes_[(size_t)i] : nullptr;
  }
  std::vector<LobbyJsonNode> nodes_;
  std::string pool_;
  std::string_view text_;
  friend struct LobbyJsonParser;
};

// Copies a string cut to cap - 1 bytes, never leaving half a UTF-8 sequence; always terminated.
void lobby_copy_utf8(char* dst, size_t cap, std::string_view src);

// The value of key in a JSON object text, copied whole into buf (512 bytes) when it is an object
// that fits: 1, else 0 with buf emptied. The key is looked up among the top-level members.
int json_get_object(const char* json, const char* key, char* buf);
// Writes text for a JSON string body: '"' and '\' backslashed, newline, carriage return and tab as
// \n, \r, \t, other control characters dropped, everything else copied. Stops before a character
// or escape pair that would leave no room for the terminator (at most size - 2 characters).
void json_escape(const char* text, char* out, size_t size);
// Base64 (RFC 4648, with padding) of n bytes; out holds at least 4 * ((n + 2) / 3) + 1 bytes.
void lobby_base64(const uint8_t* in, size_t n, char* out);
