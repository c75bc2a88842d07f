/*
 * Masks listed words in chat text and builds the JSON message that reports chat lines. The word
 * list is one shared table, filled from the built-in words on first use and stored in folded form.
 * Masking decodes the text into two parallel arrays, as typed and as folded, matches on the folded
 * one, writes asterisks into the typed one and encodes that back into the caller's buffer. The
 * once-flag protects just the first load; later reads and replacements of the table take no lock.
 * The report builder does not use the table.
 */
#include "net/knet_chat.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "config/env_table.h"

namespace {

constexpr int kMaxWords = 1024;
// Counted in code points after folding; a longer word is cut and matches by its first 32.
constexpr int kMaxWordLen = 32;
constexpr int kMaxText = 1024;

// cp holds folded code points. len is at least 1 for a stored word, which lets the matcher read
// cp[0] unchecked.
struct Word {
  uint32_t cp[kMaxWordLen];
  int len;
  bool substring;
};

struct WordList {
  Word words[kMaxWords];
  int count = 0;
  bool enabled = true;
};
WordList g_list;
std::once_flag g_loaded;

// Words of our own list: common English profanity. Lines starting with '~' also match inside
// longer words.
const char kBuiltinWords[] =
    "~fuck\n"
    "~shit\n"
    "~cunt\n"
    "~bitch\n"
    "~bastard\n"
    "~asshole\n"
    "~motherfuck\n"
    "~dickhead\n"
    "~wanker\n"
    "~bollocks\n"
    "ass\n"
    "arse\n"
    "cock\n"
    "dick\n"
    "piss\n"
    "prick\n"
    "twat\n"
    "slut\n"
    "whore\n"
    "crap\n"
    "damn\n"
    "bullshit\n"
    "jackass\n"
    "douche\n"
    "douchebag\n"
    "tosser\n"
    "shithead\n"
    "dumbass\n"
    "scheiße\n"
    "merde\n"
    "putain\n"
    "puta\n"
    "mierda\n"
    "cazzo\n"
    "блядь\n"
    "сука\n"
    "хуй\n";

// Decodes one UTF-8 sequence; 0 bytes for a malformed or truncated one.
int decode_utf8(const unsigned char* s, size_t n, uint32_t* cp) {
  if (n == 0) return 0;
  const unsigned char c = s[0];
  int len;
  uint32_t v, min;
  // min is the smallest value that needs this length. It rejects overlong forms: C0 80 decodes to
  // 0, below 0x80.
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if ((size_t)len > n) return 0;
  for (int i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    v = v << 6 | (s[i] & 0x3F);
  }
  // Also refuses surrogates and values past the Unicode range. A valid example is E2 82 AC: 2,
  // then 0x82, then 0x20AC.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

// Writes up to 4 bytes and no terminator. It does not check cp, so pass only decoded code points
// or ASCII.
int encode_utf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = (char)cp;
    return 1;
  }
  if (cp < 0x800) {
    out[0] = (char)(0xC0 | cp >> 6);
    out[1] = (char)(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = (char)(0xE0 | cp >> 12);
    out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[2] = (char)(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = (char)(0xF0 | cp >> 18);
  out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
  out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
  out[3] = (char)(0x80 | (cp & 0x3F));
  return 4;
}

// Digits and ASCII punctuation count as separators, and so does '*', so a word just masked forms a
// boundary for the next one.
bool is_separator(uint32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return false;
  return c <= 0x40 || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7F) || c == 0xA0 || c == 0xA1 ||
         c == 0xB7 || c == 0xBF || (c >= 0x2000 && c <= 0x206F) || (c >= 0x3000 && c <= 0x303F) ||
         (c >= 0xFF00 && c <= 0xFF0F);
}

// Characters tolerated between the letters of a spaced-out word; the matcher tests them as typed,
// before folding.
bool is_skippable(uint32_t c) {
  return c == ' ' || c == '\'' || c == '*' || c == ',' || c == '-' || c == '.' || c == '_' || c == 0xA0 || c == 0x2019;
}

void load(const char* text) {
  WordList& l = g_list;
  l.count = 0;
  const char* sw = env_raw(EnvVar::KNET_CHAT_FILTER);
  // An unset or empty variable leaves the filter on.
  l.enabled = !(sw && (sw[0] == '0' || sw[0] == 'f' || sw[0] == 'F' || sw[0] == 'n' || sw[0] == 'N'));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : "");
  while (*p && l.count < kMaxWords) {
    const unsigned char* end = p;
    while (*end && *end != '\n') ++end;
    Word w{};
    const unsigned char* q = p;
    if (q < end && *q == '~') w.substring = true, ++q;
    while (q < end) {
      uint32_t cp;
      const int n = decode_utf8(q, (size_t)(end - q), &cp);
      if (n == 0) {
        ++q;  // a malformed byte is skipped
        continue;
      }
      q += n;
      // Dropping blanks and carriage returns makes CRLF lists work and joins phrases: "go away" is
      // stored as "goaway" and still matches the spaced text, since the matcher skips blanks in
      // words over three letters.
      if (cp == ' ' || cp == '\r') continue;
      if (w.len < kMaxWordLen) w.cp[w.len++] = knet_chat_fold(cp);
    }
    // Blank lines and a lone '~' end up with no code points and are not stored.
    if (w.len > 0) l.words[l.count++] = w;
    p = *end ? end + 1 : end;
  }
}

void ensure_loaded() {
  std::call_once(g_loaded, [] { load(kBuiltinWords); });
}

}  // namespace

std::string knet_json_escape_controls(const char* text, size_t limit) {
  std::string out;
  if (!text) return out;
  for (const char* p = text; *p; ++p) {
    char piece[8];
    const unsigned char c = (unsigned char)*p;
    if (c == '"' || c == '\\') std::snprintf(piece, sizeof piece, "\\%c", c);
    else if (c == '\n') std::snprintf(piece, sizeof piece, "\\n");
    else if (c == '\r') std::snprintf(piece, sizeof piece, "\\r");
    else if (c == '\t') std::snprintf(piece, sizeof piece, "\\t");
    else if (c < 0x20) std::snprintf(piece, sizeof piece, "\\u%04x", c);
    else piece[0] = (char)c, piece[1] = '\0';
    // The 1 reserves room for a terminator. With limit 4, the text a"b gives a\" (3 bytes), and b
    // no longer fits.
    if (out.size() + std::strlen(piece) + 1 > limit) break;
    out += piece;
  }
  return out;
}

// Maps one code point to exactly one, so folded and typed text share their indexes. List words and
// chat text must both pass through it, or they would not compare equal.
uint32_t knet_chat_fold(uint32_t c) {
  if (c < 0x80) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    switch (c) {
      case '|': return 'l';
      case '!': case '1': return 'i';
      case '$': case '5': return 's';
      case '+': case '7': return 't';
      case '0': return 'o';
      case '3': return 'e';
      case '4': case '@': return 'a';
      default: return c;
    }
  }
  if (c >= 0xC0 && c <= 0xFF) {
    // Indexed from 0xC0; '*' marks the two signs that are not letters and stay as they are. The
    // sharp s becomes a single 's', yet "scheisse" still matches because repeated letters are
    // absorbed.
    static const char kLatin1[] = "aaaaaaaceeeeiiiidnooooo*ouuuuytsaaaaaaaceeeeiiiidnooooo*ouuuuyty";
    const char b = kLatin1[c - 0xC0];
    return b == '*' ? c : (uint32_t)b;
  }
  if (c >= 0x100 && c <= 0x17F) {
    // Each row runs from just after the previous row's last code point, so the rows must stay
    // ascending. 0x160 passes 0x159 and stops at 0x161, giving 's'.
    static const struct {
      uint16_t last;
      char base;
    } kExtA[] = {{0x105, 'a'}, {0x10D, 'c'}, {0x111, 'd'}, {0x11B, 'e'}, {0x123, 'g'}, {0x127, 'h'}, {0x131, 'i'},
                 {0x135, 'j'}, {0x138, 'k'}, {0x142, 'l'}, {0x14B, 'n'}, {0x153, 'o'}, {0x159, 'r'}, {0x161, 's'},
                 {0x167, 't'}, {0x173, 'u'}, {0x175, 'w'}, {0x178, 'y'}, {0x17E, 'z'}, {0x17F, 's'}};
    for (const auto& r : kExtA)
      if (c <= r.last) return (uint32_t)r.base;
  }
  if (c >= 0x391 && c <= 0x3A9) return c + 32;
  switch (c) {
    case 0x386: case 0x3AC: return 0x3B1;
    case 0x388: case 0x3AD: return 0x3B5;
    case 0x389: case 0x3AE: return 0x3B7;
    case 0x38A: case 0x3AF: return 0x3B9;
    case 0x38C: case 0x3CC: return 0x3BF;
    case 0x38E: case 0x3CD: return 0x3C5;
    case 0x38F: case 0x3CE: return 0x3C9;
    case 0x3C2: return 0x3C3;
    case 0x401: case 0x451: return 0x435;
    case 0x404: return 0x454;
    case 0x406: return 0x456;
    case 0x407: return 0x457;
    case 0x490: return 0x491;
    case 0x20AC: return 'e';
    default: break;
  }
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  // Full-width digits and signs go through the ASCII rules: 0xFF11 becomes '1' and then 'i'. The
  // recursion ends there, as the argument is below 0x80.
  if (c >= 0xFF01 && c <= 0xFF20) return knet_chat_fold(c - 0xFEE0);
  if (c >= 0xFF21 && c <= 0xFF3A) return 'a' + (c - 0xFF21);
  if (c >= 0xFF3B && c <= 0xFF5E) {
    const uint32_t a = c - 0xFEE0;
    return a == '|' ? 'l' : a;
  }
  return c;
}

void knet_chat_load_words(const char* text) {
  // Spends the once-flag first; otherwise the first mask after this call would load the built-in
  // words over the new list.
  ensure_loaded();
  load(text);
}

int knet_chat_word_count() {
  ensure_loaded();
  return g_list.count;
}

int knet_chat_mask(char* text, size_t capacity) {
  if (!text || capacity == 0 || !*text) return 0;
  ensure_loaded();
  const WordList& l = g_list;
  if (!l.enabled || l.count == 0) return 0;
  const size_t len = strnlen(text, capacity);
  uint32_t typed[kMaxText], folded[kMaxText];
  int n = 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  for (size_t at = 0; at < len;) {
    uint32_t cp;
    const int k = decode_utf8(s + at, len - at, &cp);
    // The buffer is written only at the very end, so giving up here leaves the text as it was.
    if (k == 0 || n == kMaxText) return 0;
    typed[n] = cp;
    folded[n] = knet_chat_fold(cp);
    ++n;
    at += (size_t)k;
  }
  int masked = 0;
  for (int b = 0; b < n;) {
    // Tests the folded form so that a sign standing for a letter can open a word: '$' folds to
    // 's'. A digit that folds to itself, such as '2', cannot.
    if (is_separator(folded[b])) {
      ++b;
      continue;
    }
    int best = -1;
    // Tries the whole list and keeps the match that reaches furthest, so a short entry does not
    // leave the tail of a longer one readable.
    for (int wi = 0; wi < l.count; ++wi) {
      const Word& w = l.words[wi];
      if (w.cp[0] != folded[b]) continue;
      // Whole words need a typed separator or the text's edge on both sides: "scrap" does not
      // trigger "crap".
      if (!w.substring && b > 0 && !is_separator(typed[b - 1])) continue;
      int i = b;
      bool ok = true;
      for (int k = 0; k < w.len && ok; ++k) {
        // Gaps are skipped only before a later letter, so punctuation after the word stays.
        // "d-a--mmn" matches "damn" and all 8 positions are masked, while "damn..." keeps its
        // dots. Words of up to three letters must be unbroken, as they would too easily match
        // across ordinary blanks.
        if (k > 0 && w.len > 3) {
          while (i < n && is_skippable(typed[i])) ++i;
        }
        if (i >= n || folded[i] != w.cp[k]) {
          ok = false;
          break;
        }
        ++i;
        // Extra repeats are absorbed only when the word's next letter differs. For "cazzo" the
        // first z must leave one for the second, which then takes the surplus of "cazzzo".
        if (k == w.len - 1 || w.cp[k + 1] != w.cp[k])
          while (i < n && folded[i] == w.cp[k]) ++i;
      }
      if (!ok) continue;
      if (!w.substring && i < n && !is_separator(typed[i])) continue;
      if (i > best) best = i;
    }
    if (best < 0) {
      ++b;
      continue;
    }
    for (int i = b; i < best; ++i) typed[i] = '*';
    ++masked;
    // A match consumes at least one code point, so the scan moves forward.
    b = best;
  }
  if (masked == 0) return 0;
  size_t out = 0;
  for (int i = 0; i < n; ++i) {
    char buf[4];
    const int k = encode_utf8(typed[i], buf);
    // An asterisk is never longer than what it replaces, so the text cannot grow. The check
    // matters when the input filled the buffer without a terminator: the end is cut to make room
    // for one.
    if (out + (size_t)k + 1 > capacity) break;
    std::memcpy(text + out, buf, (size_t)k);
    out += (size_t)k;
  }
  text[out] = '\0';
  return masked;
}

size_t knet_chat_report(char* out, size_t size, const char* const* ids, int count, const char* reason,
                        const char* note, const KnetChatContext* ctx) {
  if (!out || size < 64 || !ids || count <= 0) return 0;
  std::string msg = "{\"op\":\"chat_report\",\"v\":1,";
  // Ends each field with a comma, which is valid because "mids" always follows. A null value
  // becomes an empty string, so a null ctx still yields the same fields.
  const auto field = [&](const char* name, const char* value, size_t limit) {
    msg += "\"";
    msg += name;
    msg += "\":\"" + knet_json_escape_controls(value, limit) + "\",";
  };
  field("reason", reason && *reason ? reason : "other", 1024);
  const std::string cut_note = note ? std::string(note).substr(0, 500) : std::string();
  field("note", cut_note.c_str(), 1024);
  field("game", ctx ? ctx->game : nullptr, 1024);
  field("game_version", ctx ? ctx->game_version : nullptr, 1024);
  field("platform", ctx ? ctx->platform : nullptr, 1024);
  field("server", ctx ? ctx->server : nullptr, 1024);
  field("lobby", ctx ? ctx->lobby : nullptr, 1024);
  field("scope", ctx ? ctx->scope : nullptr, 1024);
  msg += "\"mids\":[";
  int listed = 0;
  // Looks at the first 16 slots, and null or empty ids use up slots too.
  for (int i = 0; i < count && i < 16; ++i) {
    if (!ids[i] || !*ids[i]) continue;
    // The comma depends on listed, not i, so a skipped first id leaves no leading comma.
    msg += listed ? ",\"" : "\"";
    msg += knet_json_escape_controls(ids[i], 96) + "\"";
    ++listed;
  }
  if (listed == 0) return 0;
  msg += "]}";
  // The message is copied whole or not at all; out is untouched whenever 0 is returned.
  if (msg.size() + 1 > size) return 0;
  std::memcpy(out, msg.c_str(), msg.size() + 1);
  return msg.size();
}
