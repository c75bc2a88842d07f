#pragma once
// A reply's JSON object written field by field. Each field names its key and takes its value in
// the same call, so a key and the value printed for it cannot drift apart the way the keys of a
// long format string and its argument list can. A field writes the comma before it itself, except
// right after an opening brace or bracket or after a comma the text already ends with, so pieces
// of one reply may be written by several writers in turn.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

class JsonFields {
 public:
  explicit JsonFields(std::string& out) : s_(out) {}
  // A writer of its own text (a reply written whole, then sent).
  JsonFields() : s_(own_) {}
  JsonFields(const JsonFields&) = delete;
  JsonFields& operator=(const JsonFields&) = delete;

  const std::string& text() const { return s_; }

  // Text as it stands: braces, a closing bracket, a list's elements written elsewhere.
  JsonFields& raw(const char* text) {
    s_.append(text);
    return *this;
  }
  // printf-formatted text as it stands (an element separator chosen at run time, a nested list).
  JsonFields& add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, format);
    append_v(format, ap);
    va_end(ap);
    return *this;
  }

  // "key":-12 and "key":34 (32-bit values), and their 64-bit forms.
  JsonFields& i(const char* key, int32_t v) {
    name(key);
    return add("%d", v);
  }
  JsonFields& u(const char* key, uint32_t v) {
    name(key);
    return add("%u", v);
  }
  JsonFields& i64(const char* key, long long v) {
    name(key);
    return add("%lld", v);
  }
  JsonFields& u64(const char* key, unsigned long long v) {
    name(key);
    return add("%llu", v);
  }
  // "key":true / false
  JsonFields& flag(const char* key, bool v) {
    name(key);
    return raw(v ? "true" : "false");
  }
  // "key":"0x0000BEEF": upper-case hexadecimal of at least `digits` digits (0: as many as needed),
  // of a 32-bit value and of a 64-bit one.
  JsonFields& hex(const char* key, uint32_t v, int digits) {
    name(key);
    return add("\"0x%0*X\"", digits, v);
  }
  JsonFields& hex64(const char* key, unsigned long long v, int digits) {
    name(key);
    return add("\"0x%0*llX\"", digits, v);
  }
  // "key":"0000beef" (lower case, no prefix) and "key":"0x000000000000beef" (lower case, 64-bit).
  JsonFields& hex_lower(const char* key, uint32_t v, int digits) {
    name(key);
    return add("\"%0*x\"", digits, v);
  }
  JsonFields& hex64_lower_0x(const char* key, unsigned long long v, int digits) {
    name(key);
    return add("\"0x%0*llx\"", digits, v);
  }
  // "key":1.250 with `places` decimals.
  JsonFields& fixed(const char* key, double v, int places) {
    name(key);
    return add("%.*f", places, v);
  }
  // "key":"text": the text as it stands, so it must be JSON-safe already (a fixed name, or text
  // passed through json_escape_into).
  JsonFields& str(const char* key, const char* text) {
    name(key);
    s_.push_back('"');
    s_.append(text ? text : "");
    s_.push_back('"');
    return *this;
  }
  // "key":TEXT where TEXT is already JSON (a literal, a list or an object built elsewhere).
  JsonFields& json(const char* key, const char* text) {
    name(key);
    return raw(text ? text : "");
  }
  // "key":[1,-2,3] and "key":[1,2,3]
  JsonFields& ints(const char* key, std::initializer_list<int32_t> v) {
    name(key);
    s_.push_back('[');
    const char* sep = "";
    for (int32_t x : v) {
      add("%s%d", sep, x);
      sep = ",";
    }
    return raw("]");
  }
  JsonFields& uints(const char* key, std::initializer_list<uint32_t> v) {
    name(key);
    s_.push_back('[');
    const char* sep = "";
    for (uint32_t x : v) {
      add("%s%u", sep, x);
      sep = ",";
    }
    return raw("]");
  }
  // "key":VALUE for a value of a form the calls above do not write ("\"%08X\"", "\"%02x%02x\"").
  JsonFields& field(const char* key, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    name(key);
    va_list ap;
    va_start(ap, format);
    append_v(format, ap);
    va_end(ap);
    return *this;
  }
  // "key":{ and "key":[ (closed with raw("}") / raw("]")).
  JsonFields& object(const char* key) {
    name(key);
    return raw("{");
  }
  JsonFields& list(const char* key) {
    name(key);
    return raw("[");
  }

 private:
  void name(const char* key) {
    if (!s_.empty()) {
      const char last = s_.back();
      if (last != '{' && last != '[' && last != ',') s_.push_back(',');
    }
    s_.push_back('"');
    s_.append(key);
    s_.append("\":");
  }
  void append_v(const char* format, va_list ap) {
    char buf[256];
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    if (n >= 0 && size_t(n) < sizeof buf) {
      s_.append(buf, size_t(n));
    } else if (n >= 0) {
      const size_t at = s_.size();
      s_.resize(at + size_t(n) + 1);
      std::vsnprintf(&s_[at], size_t(n) + 1, format, again);
      s_.resize(at + size_t(n));
    }
    va_end(again);
  }
  std::string own_;
  std::string& s_;
};
