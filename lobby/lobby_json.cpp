/*
 * Parses a JSON text once into a flat array of nodes and a shared pool of decoded strings, then
 * answers lookups by key from those. A recursive-descent parser fills both, linking the children
 * of an object or array through indexes, and any syntax error or exceeded limit discards the whole
 * result. The typed readers accept null nodes and fall back to a default, so lookups can be
 * chained without checks. Nodes and string views last until the next parse, and source() also
 * needs the caller's text to be still alive. The remaining functions copy, escape and encode text
 * for fixed buffers.
 */
#include "lobby/lobby_json.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// State of one parse. p moves from begin to end and is compared with end before each read, since
// the text need not be zero-terminated. ok turns false when the node limit is hit.
struct LobbyJsonParser {
  LobbyJson& doc;
  const char* p;
  const char* end;
  const char* begin;
  bool ok = true;

  void ws() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
  }
  // Returns an index, not a pointer: push_back may move the array, so a pointer to a parent would
  // dangle once a child is added. Must be called before p moves past the value's first character,
  // because src_begin is taken from p.
  int32_t add(LobbyJsonType type) {
    if (doc.nodes_.size() >= kLobbyJsonMaxNodes) {
      ok = false;
      return -1;
    }
    LobbyJsonNode n;
    n.type = type;
    n.src_begin = (uint32_t)(p - begin);
    doc.nodes_.push_back(n);
    return (int32_t)(doc.nodes_.size() - 1);
  }
  // Splits the code point into groups of six bits behind a length-marking first byte. U+20AC
  // becomes E2 82 AC: 2, 2 and 0x2C with their prefixes.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += (char)cp;
    } else if (cp < 0x800) {
      out += (char)(0xC0 | (cp >> 6));
      out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += (char)(0xE0 | (cp >> 12));
      out += (char)(0x80 | ((cp >> 6) & 0x3F));
      out += (char)(0x80 | (cp & 0x3F));
    } else {
      out += (char)(0xF0 | (cp >> 18));
      out += (char)(0x80 | ((cp >> 12) & 0x3F));
      out += (char)(0x80 | ((cp >> 6) & 0x3F));
      out += (char)(0x80 | (cp & 0x3F));
    }
  }
  // Reads four hex digits and moves p on success alone, so a failed attempt leaves the position
  // for the caller.
  bool hex4(uint32_t* out) {
    if (end - p < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = p[i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= (uint32_t)(c - '0');
      else if (c >= 'a' && c <= 'f') v |= (uint32_t)(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= (uint32_t)(c - 'A' + 10);
      else return false;
    }
    p += 4;
    *out = v;
    return true;
  }
  // A string body after its opening quote, decoded into the pool. Control characters must be
  // escaped (RFC 8259); \u0000 is dropped, since every consumer keeps zero-terminated texts; a
  // lone surrogate becomes U+FFFD.
  bool string(uint32_t* at, uint32_t* len) {
    std::string& pool = doc.pool_;
    *at = (uint32_t)pool.size();
    while (p < end) {
      const unsigned char c = (unsigned char)*p++;
      if (c == '"') {
        *len = (uint32_t)(pool.size() - *at);
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        pool += (char)c;
        continue;
      }
      if (p >= end) return false;
      const char e = *p++;
      switch (e) {
        case '"': pool += '"'; break;
        case '\\': pool += '\\'; break;
        case '/': pool += '/'; break;
        case 'b': pool += '\b'; break;
        case 'f': pool += '\f'; break;
        case 'n': pool += '\n'; break;
        case 'r': pool += '\r'; break;
        case 't': pool += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(&cp)) return false;
          // Characters beyond U+FFFF are escaped as two halves. D83D followed by DE00 gives
          // 0x10000 + (0x3D << 10) + 0x200 = U+1F600. If the second escape is no low half, p goes
          // back so that it is read again as a character of its own.
          if (cp >= 0xD800 && cp <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            const char* save = p;
            p += 2;
            uint32_t lo;
            if (hex4(&lo) && lo >= 0xDC00 && lo <= 0xDFFF) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            else p = save;
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          if (cp != 0) put_utf8(pool, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  // Checks the JSON grammar by hand, because strtod alone would also accept forms such as "+1",
  // "0x10", ".5" or "inf". A leading zero ends the integer part, so "012" stops after the 0 and
  // the caller fails on the 1.
  bool number(double* out) {
    const char* s = p;
    if (p < end && *p == '-') ++p;
    if (p >= end) return false;
    if (*p == '0') {
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      while (p < end && *p >= '0' && *p <= '9') ++p;
    } else {
      return false;
    }
    if (p < end && *p == '.') {
      ++p;
      if (p >= end || *p < '0' || *p > '9') return false;
      while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (p >= end || *p < '0' || *p > '9') return false;
      while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    const size_t n = (size_t)(p - s);
    if (n > 63) {
      // Longer than any number the lobby speaks: read as its sign's infinity.
      *out = *s == '-' ? -HUGE_VAL : HUGE_VAL;
      return true;
    }
    // strtod needs a terminated string, which the input does not promise to be; the length check
    // above leaves room for the closing zero.
    char buf[64];
    std::memcpy(buf, s, n);
    buf[n] = 0;
    *out = std::strtod(buf, nullptr);
    return true;
  }
  bool literal(const char* word) {
    const size_t n = std::strlen(word);
    if ((size_t)(end - p) < n || std::memcmp(p, word, n) != 0) return false;
    p += n;
    return true;
  }
  // One value; returns its node index or -1.
  int32_t value(int depth) {
    ws();
    if (p >= end || !ok) return -1;
    const char c = *p;
    int32_t idx = -1;
    if (c == '{' || c == '[') {
      // Bounds the recursion, so deeply nested input fails instead of exhausting the stack.
      if (depth >= kLobbyJsonMaxDepth) return -1;
      const bool obj = c == '{';
      idx = add(obj ? kJsonObject : kJsonArray);
      if (idx < 0) return -1;
      ++p;
      ws();
      int32_t last = -1;
      if (p < end && *p == (obj ? '}' : ']')) {
        ++p;
      } else {
        for (;;) {
          uint32_t kat = 0, klen = 0;
          if (obj) {
            ws();
            if (p >= end || *p != '"') return -1;
            ++p;
            if (!string(&kat, &klen)) return -1;
            ws();
            if (p >= end || *p != ':') return -1;
            ++p;
          }
          // A comma must be followed by another value: in "[1,]" the bracket is tried as a number
          // and fails, so trailing commas are refused.
          const int32_t v = value(depth + 1);
          if (v < 0) return -1;
          // The key is decoded before its value but can be attached only now, when the value's
          // node exists. Array elements keep a key length of 0.
          doc.nodes_[(size_t)v].key_at = kat;
          doc.nodes_[(size_t)v].key_len = klen;
          if (last < 0) doc.nodes_[(size_t)idx].first = v;
          else doc.nodes_[(size_t)last].next = v;
          last = v;
          ws();
          if (p >= end) return -1;
          if (*p == ',') {
            ++p;
            continue;
          }
          if (*p == (obj ? '}' : ']')) {
            ++p;
            break;
          }
          return -1;
        }
      }
    } else if (c == '"') {
      idx = add(kJsonString);
      if (idx < 0) return -1;
      ++p;
      uint32_t at = 0, len = 0;
      if (!string(&at, &len)) return -1;
      doc.nodes_[(size_t)idx].str_at = at;
      doc.nodes_[(size_t)idx].str_len = len;
    } else if (c == 't' || c == 'f') {
      idx = add(kJsonBool);
      if (idx < 0) return -1;
      if (literal("true")) doc.nodes_[(size_t)idx].boolean = 1;
      else if (!literal("false")) return -1;
    } else if (c == 'n') {
      idx = add(kJsonNull);
      if (idx < 0 || !literal("null")) return -1;
    } else {
      idx = add(kJsonNumber);
      if (idx < 0) return -1;
      double d = 0;
      if (!number(&d)) return -1;
      doc.nodes_[(size_t)idx].number = d;
    }
    // Set after the closing character, so source() returns objects with their braces and strings
    // with their quotes.
    doc.nodes_[(size_t)idx].src_end = (uint32_t)(p - begin);
    return idx;
  }
};

// The root must be node 0 and must be followed by nothing but white space. On failure the object
// is left empty, with no partial tree to read. text_ is a view, so the caller's buffer has to
// outlive any use of source().
bool LobbyJson::parse(const char* text, size_t length) {
  nodes_.clear();
  pool_.clear();
  text_ = {};
  if (!text || length > kLobbyJsonMaxText) return false;
  LobbyJsonParser ps{*this, text, text + length, text};
  const int32_t r = ps.value(0);
  ps.ws();
  if (r != 0 || !ps.ok || ps.p != ps.end) {
    nodes_.clear();
    pool_.clear();
    return false;
  }
  text_ = std::string_view(text, length);
  return true;
}

bool LobbyJson::parse(const char* text) { return parse(text, text ? std::strlen(text) : 0); }

// Searches the children in order, so the first of duplicate keys wins. Keys are compared after
// decoding, with their length, so an escaped key matches its plain spelling.
const LobbyJsonNode* LobbyJson::get(const LobbyJsonNode* object, const char* key) const {
  if (!object || object->type != kJsonObject || !key) return nullptr;
  const size_t n = std::strlen(key);
  for (const LobbyJsonNode* c = child(object); c; c = next(c))
    if (c->key_len == n && std::memcmp(pool_.data() + c->key_at, key, n) == 0) return c;
  return nullptr;
}

std::string_view LobbyJson::str(const LobbyJsonNode* node) const {
  if (!node || node->type != kJsonString) return {};
  return std::string_view(pool_.data() + node->str_at, node->str_len);
}

std::string_view LobbyJson::key(const LobbyJsonNode* node) const {
  if (!node) return {};
  return std::string_view(pool_.data() + node->key_at, node->key_len);
}

std::string_view LobbyJson::source(const LobbyJsonNode* node) const {
  if (!node || node->src_end < node->src_begin || node->src_end > text_.size()) return {};
  return text_.substr(node->src_begin, node->src_end - node->src_begin);
}

void lobby_copy_utf8(char* dst, size_t cap, std::string_view src) {
  if (!dst || cap == 0) return;
  // One byte is kept for the terminator. With cap 4, "ab" followed by the three-byte euro sign
  // would be cut after its first byte; stepping back to that character's start leaves "ab".
  size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
  if (n < src.size()) {
    // Never end inside a multi-byte sequence: back off to the start of the cut character.
    size_t k = n;
    while (k > 0 && ((unsigned char)src[k] & 0xC0) == 0x80) --k;
    n = k;
  }
  std::memcpy(dst, src.data(), n);
  dst[n] = 0;
}

// A missing key empties buf, while a value of another type leaves buf as it was; both return
// false. Callers that must not lose an old value read into a local buffer, and those that reuse
// one clear it beforehand.
bool LobbyJson::text(const LobbyJsonNode* object, const char* key, char* buf, size_t cap) const {
  if (!buf || cap == 0) return false;
  const LobbyJsonNode* v = get(object, key);
  if (!v) {
    buf[0] = 0;
    return false;
  }
  if (v->type != kJsonString) return false;
  lobby_copy_utf8(buf, cap, str(v));
  return true;
}

// Fractions are cut towards zero, 3.9 to 3 and -3.9 to -3, and values out of range are clamped to
// the int limits, as converting them directly would be undefined. That covers the infinities
// number() returns for overlong digits.
int LobbyJson::integer(const LobbyJsonNode* object, const char* key, int def) const {
  const LobbyJsonNode* v = get(object, key);
  if (!v || v->type != kJsonNumber || std::isnan(v->number)) return def;
  const double d = std::trunc(v->number);
  if (d >= 2147483647.0) return 2147483647;
  if (d <= -2147483648.0) return (int)-2147483648.0;
  return (int)d;
}

// Numbers and strings are not converted: a 1 where a boolean is expected yields def.
int LobbyJson::boolean(const LobbyJsonNode* object, const char* key, int def) const {
  const LobbyJsonNode* v = get(object, key);
  if (!v || v->type != kJsonBool) return def;
  return v->boolean ? 1 : 0;
}

const LobbyJsonNode* LobbyJson::object(const LobbyJsonNode* obj, const char* key) const {
  const LobbyJsonNode* v = get(obj, key);
  return v && v->type == kJsonObject ? v : nullptr;
}

const LobbyJsonNode* LobbyJson::array(const LobbyJsonNode* obj, const char* key) const {
  const LobbyJsonNode* v = get(obj, key);
  return v && v->type == kJsonArray ? v : nullptr;
}

// Copies the object's source text unchanged, with its braces. buf must hold 512 bytes, a size the
// signature does not show. An object longer than 511 characters is refused, not cut, since a cut
// one would no longer parse; buf is then empty and the result 0.
int json_get_object(const char* json, const char* key, char* buf) {
  constexpr size_t kCap = 512;
  if (buf) buf[0] = 0;
  if (!json || !key || !buf) return 0;
  LobbyJson doc;
  if (!doc.parse(json)) return 0;
  const std::string_view s = doc.source(doc.object(doc.root(), key));
  if (s.size() < 2 || s.size() > kCap - 1) return 0;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  return 1;
}

// Escapes for use inside a JSON string, without adding the quotes. Control characters other than
// newline, carriage return and tab are dropped.
void json_escape(const char* text, char* out, size_t size) {
  if (!out || size == 0) return;
  out[0] = 0;
  if (!text || size < 2) return;
  const size_t limit = size - 2;
  size_t n = 0;
  for (const char* s = text; *s; ++s) {
    const unsigned char c = (unsigned char)*s;
    char pair = 0;
    if (c == '"' || c == '\\') pair = (char)c;
    else if (c == '\n') pair = 'n';
    else if (c == '\r') pair = 'r';
    else if (c == '\t') pair = 't';
    else if (c < 0x20) continue;
    const size_t need = pair ? 2 : 1;
    // Stops before an escape pair that does not fit whole, as a lone backslash at the end would
    // swallow the closing quote. With size 5 the limit is 3, so ab" yields just ab.
    if (n + need > limit) break;
    if (pair) {
      out[n++] = '\\';
      out[n++] = pair;
    } else {
      out[n++] = (char)c;
    }
  }
  out[n] = 0;
}

// out must hold 4 bytes per started group of 3 plus the terminator; no size is checked here. The
// two bytes "Ma" form 0x4D6100, whose six-bit groups 19, 22 and 4 give "TWE", and "=" fills the
// fourth place. Empty input gives an empty text.
void lobby_base64(const uint8_t* in, size_t n, char* out) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t v = (uint32_t)in[i] << 16 | (i + 1 < n ? (uint32_t)in[i + 1] << 8 : 0) | (i + 2 < n ? in[i + 2] : 0);
    out[o++] = t[(v >> 18) & 63];
    out[o++] = t[(v >> 12) & 63];
    out[o++] = i + 1 < n ? t[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < n ? t[v & 63] : '=';
  }
  out[o] = 0;
}
