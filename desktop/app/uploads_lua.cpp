// The saved-variables reader and writer: a strict reader for the subset of Lua that the game
// writes, a writer in the game's one-entry-a-line form, and Lua's notion of equality.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "uploads.h"

namespace trailvex {

namespace {

// Turns the text of a saved file into values and values back into text that reads as equal ones.
// `read_saved` drives a `Reader`: `_scan` cuts tokens, `_advance` keeps one token of look-ahead in
// `current_`, and `_value` and `_table` call each other down the nesting while a `Builder`
// collects the keys. `lua` goes the other way through `write`. `_number`, `number_text`, `key_id`
// and `same` share one idea of when two numbers are equal, so a change to one has to be matched in
// the others. Text or values that cannot be handled end in a LuaError. `decode_saved` stands apart
// and turns raw bytes into well-formed UTF-8 text.
constexpr double TWO_63 = 9223372036854775808.0;

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_alpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_punct(unsigned char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == '=' || c == ',' || c == ';';
}
// Counts code points in a run of UTF-8 bytes (every byte that is not a continuation byte).
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string at(std::size_t position) { return " at character " + std::to_string(position); }

// Whole doubles inside the 64-bit range become integers.
bool fits_int(double d) { return d >= -TWO_63 && d < TWO_63; }

// A key's identity for de-duplication: Lua's key equality (1 and 1.0 are one key).
std::string key_id(const Value& key) {
  // The first letter keeps the kinds apart: the string "1" gives "s1" and the integer 1 gives
  // "i1". A key must be a string, boolean or number; `_table` refuses other kinds before they get
  // here.
  if (key.is_string()) return "s" + key.as_string();
  if (key.is_bool()) return key.as_bool() ? "t" : "f";
  if (key.is_int()) return "i" + std::to_string(key.as_int());
  double d = key.as_float();
  // A whole float takes the integer's form, so 2.0 and 2 both give "i2", while 2.5 falls through
  // to "d2.5".
  if (std::trunc(d) == d && fits_int(d)) return "i" + std::to_string(static_cast<std::int64_t>(d));
  return "d" + number_text(key);
}

// An insertion-ordered table under construction: a later equal key replaces the value and
// keeps its place. Small tables search linearly; larger ones keep a hash index.
class Builder {
 public:
  // Takes both values over. The first 16 distinct keys are stored without an index; the 17th
  // builds it for the 16 before it and then adds itself at position 16.
  void put(Value key, Value value) {
    if (auto* slot = _find(key)) {
      *slot = std::move(value);
      return;
    }
    if (!index_.empty() || entries_.size() >= 16) {
      if (index_.empty())
        for (std::size_t i = 0; i < entries_.size(); ++i) index_[key_id(entries_[i].first)] = i;
      // Has to come before the entry is appended: the size is still the new entry's position, and
      // `key` has not been moved from yet.
      index_[key_id(key)] = entries_.size();
    }
    if (entries_.empty()) entries_.reserve(8);
    entries_.emplace_back(std::move(key), std::move(value));
  }
  // Gives out the live vector. Removing entries through it leaves the positions in `index_` stale,
  // so `put` must not be called afterwards; `_table` erases only after its last `put`.
  std::vector<Entry>& entries() { return entries_; }

 private:
  // The pointer it returns holds only until the next `put`, which may move the entries. The index
  // stores positions instead of pointers for the same reason.
  Value* _find(const Value& key) {
    if (!index_.empty()) {
      auto it = index_.find(key_id(key));
      return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    if (key.is_string()) {
      const std::string& text = key.as_string();
      for (auto& e : entries_)
        if (e.first.is_string() && e.first.as_string() == text) return &e.second;
      return nullptr;
    }
    // `same` makes 1 and 1.0 one key here, which agrees with the ids the index uses, so a table
    // behaves alike on both sides of the 16-entry limit.
    for (auto& e : entries_)
      if (!e.first.is_string() && same(e.first, key)) return &e.second;
    return nullptr;
  }
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

// ---------------------------------- Values ----------------------------------

const Value* Map::find(std::string_view key) const {
  // A linear search that looks at string keys only: asking for "1" does not find the integer key
  // 1. The pointer is good as long as the entries stay unchanged.
  for (const auto& e : entries)
    if (e.first.is_string() && e.first.as_string() == key) return &e.second;
  return nullptr;
}

const char* Value::kind_name() const {
  // The numbers are the positions of the alternatives in `data`. `write` switches on the same
  // positions, so reordering the variant means changing both.
  switch (data.index()) {
    case 0: return "nil";
    case 1: return "boolean";
    case 2: return "integer";
    case 3: return "float";
    case 4: return "string";
    case 5: return "list";
    default: return "map";
  }
}

// ---------------------------------- Reader ----------------------------------

Reader::Reader(std::string_view text) : text_(text) { _advance(); }

// Cuts the next token that is not space into `out`; false at the end of the text. A
// character that no form matches is the coverage failure, which outranks every other.
bool Reader::_scan(Token& out) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  // Works on local copies of the byte and code point positions; the members move on only when a
  // whole token or the end of the text is reached.
  std::size_t i = pos_;
  std::size_t cp = cp_;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // space: white space, block comment, line comment
    if (is_space(c)) {
      ++i, ++cp;
      while (i < n && is_space(static_cast<unsigned char>(s[i]))) ++i, ++cp;
      continue;
    }
    if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      std::size_t stop = std::string_view::npos;
      // `no_close_` remembers where a search for "]]" came up empty. No later start can succeed
      // either, so a text with many unclosed "--[[" is not searched to its end for each one. The
      // value npos means that no search has failed yet.
      if (i + 3 < n && s[i + 2] == '[' && s[i + 3] == '[' && (no_close_ > i + 4 || no_close_ == std::string_view::npos)) {
        stop = text_.find("]]", i + 4);
        if (stop == std::string_view::npos) no_close_ = i + 4;
        else stop += 2;
      }
      // Also the way for a "--[[" that is never closed: it then covers just its own line. The line
      // feed is left for the white space branch.
      if (stop == std::string_view::npos) {  // a line comment
        stop = i + 2;
        while (stop < n && s[stop] != '\n') ++stop;
      }
      // Comments may hold characters of several bytes, so their width is counted in code points
      // and not taken from the byte length.
      cp += code_points(text_.substr(i, stop - i));
      i = stop;
      continue;
    }
    std::size_t start = i, end = 0;
    TokenKind kind = TokenKind::none;
    std::size_t width = 0;  // code points, when not simply the byte count
    bool ascii = true;
    if (c == '"' || c == '\'') {
      std::size_t j = i + 1;
      std::size_t chars = 1;
      while (j < n) {
        const unsigned char d = static_cast<unsigned char>(s[j]);
        if (d == c) break;
        chars += (d & 0xC0) != 0x80;
        // Steps over the escaped character so that an escaped quote does not end the string. The
        // escape itself is decoded later by `unquote`.
        if (d == '\\') {
          if (j + 1 >= n) {
            j = n;
            break;
          }
          ++j;
          chars += (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80;
        }
        ++j;
      }
      // Without a closing quote the kind stays none. No later form starts with a quote, so the
      // text ends in the coverage failure below.
      if (j < n) {
        kind = TokenKind::string;
        end = j + 1;
        // Adds the closing quote. A quoted "é" is 4 bytes long but 3 code points wide: the opening
        // quote, the letter and the closing quote.
        width = chars + 1;
        ascii = false;
      }
    }
    if (kind == TokenKind::none) {
      std::size_t j = i;
      if (s[j] == '-') ++j;
      // Tried before the decimal form, which would otherwise stop after the "0". At least one
      // hexadecimal digit must follow the x; "0xg" is read as the number 0 and then the name xg.
      if (j + 2 < n + 0 && s[j] == '0' && (s[j + 1] == 'x' || s[j + 1] == 'X') &&
          is_hex(static_cast<unsigned char>(s[j + 2]))) {
        j += 3;
        while (j < n && is_hex(static_cast<unsigned char>(s[j]))) ++j;
        kind = TokenKind::number;
        end = j;
      } else {
        std::size_t k = j;
        bool ok = false;
        if (k < n && is_digit(static_cast<unsigned char>(s[k]))) {
          while (k < n && is_digit(static_cast<unsigned char>(s[k]))) ++k;
          if (k < n && s[k] == '.') ++k;
          while (k < n && is_digit(static_cast<unsigned char>(s[k]))) ++k;
          ok = true;
        } else if (k + 1 < n && s[k] == '.' && is_digit(static_cast<unsigned char>(s[k + 1]))) {
          k += 2;
          while (k < n && is_digit(static_cast<unsigned char>(s[k]))) ++k;
          ok = true;
        }
        if (ok) {
          // The exponent belongs to the number only if it has a digit: "1e5" is one token, but
          // "1e" is the number 1 followed by the name e.
          if (k < n && (s[k] == 'e' || s[k] == 'E')) {
            std::size_t e = k + 1;
            if (e < n && (s[e] == '+' || s[e] == '-')) ++e;
            if (e < n && is_digit(static_cast<unsigned char>(s[e]))) {
              while (e < n && is_digit(static_cast<unsigned char>(s[e]))) ++e;
              k = e;
            }
          }
          kind = TokenKind::number;
          end = k;
        }
      }
    }
    if (kind == TokenKind::none && is_alpha(c)) {
      std::size_t j = i + 1;
      while (j < n && (is_alpha(static_cast<unsigned char>(s[j])) ||
                       is_digit(static_cast<unsigned char>(s[j]))))
        ++j;
      kind = TokenKind::name;
      end = j;
    }
    if (kind == TokenKind::none && is_punct(c)) {
      kind = TokenKind::punct;
      end = i + 1;
    }
    if (kind == TokenKind::none) {
      // Moves to the end before throwing, so a further scan by this reader finds no more tokens.
      pos_ = n;
      throw LuaError("the saved file has text this reader does not understand");
    }
    out.kind = kind;
    out.text = text_.substr(start, end - start);
    // `byte_start` counts bytes while `start` and `end` count code points. Messages use the code
    // points, and spans carry both.
    out.byte_start = start;
    out.start = cp;
    out.end = cp + (ascii ? end - start : width);
    pos_ = end;
    cp_ = out.end;
    return true;
  }
  pos_ = n;
  // Stores the count reached after trailing space and comments, which `_advance` uses as the
  // position of the end token.
  cp_ = cp;
  return false;
}

// The end of the text becomes a token of kind none, placed behind the last character. Calling this
// again at the end gives the same token.
void Reader::_advance() {
  Token next;
  if (_scan(next)) {
    current_ = next;
  } else {
    current_ = Token{};
    current_.start = current_.end = cp_;
    current_.byte_start = text_.size();
  }
}

// A grammar failure is reported only once the rest of the text has passed the coverage
// test, so an unreadable character anywhere outranks it.
void Reader::_fail(const std::string& message) {
  Token skip;
  while (_scan(skip)) {
  }
  throw LuaError(message);
}

Token Reader::take(std::optional<std::string_view> expected) {
  // A copy, because `_advance` overwrites `current_`. The comparison with `expected` looks at the
  // text alone; that is enough since a string token keeps its quotes, so a quoted brace never
  // passes for a brace.
  Token token = current_;
  if (expected && (token.kind == TokenKind::none || token.text != *expected))
    _fail("expected " + std::string(*expected) + at(token.start));
  if (token.kind != TokenKind::none) {
    // Noted before advancing, as `current_` is the following token afterwards. `assignments` takes
    // the end of a span from here, which keeps space and comments after the value out of it.
    last_end_ = token.end;
    last_byte_end_ = token.byte_start + token.text.size();
    _advance();
  }
  return token;
}

// Expects text that `_scan` has matched as a number and does not check it again. Digits alone, or
// a hexadecimal form, give an integer if it fits; a point or an exponent gives a float, so "5.0"
// stays a float.
Value Reader::_number(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  std::string_view body = negative ? text.substr(1) : text;
  if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    // Wider than 64 bits wraps around, as Lua 5.4 reads such a number.
    std::uint64_t v = 0;
    for (char ch : body.substr(2)) {
      // Setting bit 0x20 turns a capital into its small letter: 'B' becomes 'b', which gives 11.
      unsigned d = is_digit(static_cast<unsigned char>(ch)) ? ch - '0' : (ch | 0x20) - 'a' + 10;
      v = v * 16 + d;
    }
    // Negates in unsigned arithmetic, where wrapping is well defined: "-0x1" becomes all one bits,
    // which is -1 as a signed integer.
    if (negative) v = ~v + 1;
    return static_cast<std::int64_t>(v);
  }
  bool plain = body.find_first_of(".eE") == std::string_view::npos;
  if (plain && body.size() <= 15) {  // exact below 2^53: no rounding to decide
    std::int64_t v = 0;
    for (char ch : body) v = v * 10 + (ch - '0');
    return negative ? -v : v;
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: decide by the decimal exponent of the first
    // significant digit, as strtod would (infinity or zero).
    long exponent = 0;
    std::size_t e = body.find_first_of("eE");
    std::string_view mantissa = body.substr(0, e);
    if (e != std::string_view::npos) {
      std::string_view ex = body.substr(e + 1);
      bool neg = !ex.empty() && ex[0] == '-';
      if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
      // The cap keeps a very long exponent from overflowing the sum. It lies far beyond the range
      // of a double, so the outcome for ordinary mantissas is already settled there.
      for (char ch : ex) exponent = std::min(exponent * 10 + (ch - '0'), 100000L);
      if (neg) exponent = -exponent;
    }
    std::size_t dot = mantissa.find('.');
    std::size_t first = mantissa.find_first_of("123456789");
    // Counts the digits before the point from the first significant one, or minus the zeros after
    // it: "123" gives 3 and "0.001" gives -2. So "1e999" comes to 1 + 999 and is infinity, and
    // "0.001e-400" comes to -402 and is zero.
    long magnitude = 0;
    if (first != std::string_view::npos) {
      std::size_t point = dot == std::string_view::npos ? mantissa.size() : dot;
      magnitude = first < point ? static_cast<long>(point - first)
                                : -static_cast<long>(first - point - 1);
    }
    d = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) d = -d;
  }
  (void)ptr;
  // Longer digit runs go through the nearest double: 9007199254740993 is read as the integer
  // 9007199254740992. Those outside the 64-bit range stay floats.
  if (plain && std::trunc(d) == d && fits_int(d)) return static_cast<std::int64_t>(d);
  return d;
}

Value Reader::value() { return _value(0); }
Value Reader::table() { return _table(0); }

Value Reader::_value(int depth) {
  // A reference to the look-ahead token, which `take` replaces. Each branch therefore works out
  // its result before it calls `take`.
  const Token& t = current_;
  switch (t.kind) {
    case TokenKind::string: {
      std::string s = unquote(t.text);
      take();
      return s;
    }
    case TokenKind::number: {
      Value v = _number(t.text);
      take();
      return v;
    }
    case TokenKind::name:
      if (t.text == "true" || t.text == "false") {
        bool b = t.text == "true";
        take();
        return b;
      }
      if (t.text == "nil") {
        take();
        return nullptr;
      }
      break;
    case TokenKind::punct:
      if (t.text == "{") return _table(depth);
      break;
    case TokenKind::none:
      _fail("unexpected end of the saved file" + at(t.start));
    default:
      break;
  }
  _fail("unexpected '" + std::string(t.text) + "'" + at(t.start));
}

Value Reader::_table(int depth) {
  // The outermost table has depth 0, so MAX_DEPTH levels may be nested. This bounds the recursion
  // and with it the stack a deeply nested file can use.
  if (depth >= MAX_DEPTH && current_.text == "{")
    _fail("tables nested too deeply" + at(current_.start));
  take("{");
  Builder keyed;
  List positional;
  while (!(current_.kind == TokenKind::punct && current_.text == "}")) {
    if (current_.kind == TokenKind::punct && current_.text == "[") {
      take();
      // Kept for the two messages below, since the key has been consumed by the time its kind is
      // known.
      std::size_t key_at = current_.start;
      Value key = _value(depth + 1);
      if (key.is_list() || key.is_map()) _fail("a table cannot be a map key" + at(key_at));
      if (key.is_null()) _fail("a map key cannot be nil" + at(key_at));
      if (key.is_float() && std::trunc(key.as_float()) == key.as_float() &&
          fits_int(key.as_float()))
        key = static_cast<std::int64_t>(key.as_float());  // Lua's key normalisation
      take("]");
      take("=");
      keyed.put(std::move(key), _value(depth + 1));
    } else if (current_.kind == TokenKind::name) {
      // A name is a key only when "=" follows; look ahead without consuming.
      Reader probe = *this;
      Token name = probe.take();
      if (probe.peek().kind == TokenKind::punct && probe.peek().text == "=") {
        take();
        take("=");
        keyed.put(std::string(name.text), _value(depth + 1));
      } else {
        positional.push_back(_value(depth + 1));
      }
    } else if (current_.kind == TokenKind::none) {
      // Fails at this point, as there is no token left to take. That gives the message for an
      // unclosed table and ends the loop.
      take("}");
    } else {
      positional.push_back(_value(depth + 1));
    }
    // Taking the separator here lets a table end in one: the loop then sees the closing brace and
    // stops.
    if (current_.kind == TokenKind::punct && (current_.text == "," || current_.text == ";"))
      take();
  }
  take("}");

  auto& entries = keyed.entries();
  if (entries.empty()) {
    // An empty table is always read as a map, never as an empty list; `same` treats the two as
    // equal.
    if (positional.empty()) return Map{};
    return positional;  // keys exactly 1 to n
  }
  // Runs after the keyed entries, so an item without a key wins over an explicit key of the same
  // number: { [1] = "a", "b" } reads as the list { "b" }.
  for (std::size_t i = 0; i < positional.size(); ++i)
    keyed.put(static_cast<std::int64_t>(i + 1), std::move(positional[i]));
  // A key set to nil is no key at all; drop such entries before telling a list from a map,
  // so { a = nil, 5 } reads as the list { 5 }, exactly as its written form reads back.
  std::erase_if(entries, [](const auto& e) { return e.second.is_null(); });
  if (entries.empty()) return Map{};
  // A list when every key is an integer and the keys are exactly 1 to n.
  const std::size_t n = entries.size();
  bool list = true;
  for (const auto& e : entries)
    if (!e.first.is_int() || e.first.as_int() < 1 ||
        static_cast<std::uint64_t>(e.first.as_int()) > n) {
      list = false;
      break;
    }
  if (list) {  // unique keys, all in 1..n: a permutation of 1 to n
    List out(n);
    for (auto& e : entries) out[static_cast<std::size_t>(e.first.as_int() - 1)] = std::move(e.second);
    return out;
  }
  Map map;
  map.entries.reserve(entries.size());
  for (auto& e : entries) map.entries.push_back(std::move(e));
  return map;
}

// Reads name = value pairs up to the end of the text. A span runs from the name's first character
// to the end of its value: for "A = 1" it is 0 to 5.
std::vector<Assignment> Reader::assignments() {
  std::vector<Assignment> out;
  while (current_.kind != TokenKind::none) {
    if (current_.kind != TokenKind::name) _fail("expected a name" + at(current_.start));
    Token name = take();
    take("=");
    Value v = _value(0);
    out.push_back(Assignment{std::string(name.text), std::move(v),
                             Span{name.start, last_end_, name.byte_start, last_byte_end_}});
  }
  return out;
}

Saved read_saved(std::string_view text) {
  Reader reader(text);
  Saved saved;
  for (auto& a : reader.assignments()) {
    // A name assigned twice keeps its last value. The span is replaced along with it, so the two
    // describe the same assignment.
    saved.spans[a.name] = a.span;
    saved.values[a.name] = std::move(a.value);
  }
  return saved;
}

std::string unquote(std::string_view text) {
  std::string out;
  // Expects the token with its quotes on; anything too short to hold both gives an empty string.
  if (text.size() < 2) return out;
  std::string_view body = text.substr(1, text.size() - 2);
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\' || i + 1 >= body.size()) {
      out += c;
      continue;
    }
    char e = body[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      default:
        if (is_digit(static_cast<unsigned char>(e))) {
          std::uint32_t code = 0;
          std::size_t k = i;
          // Takes three digits at most, so the escape in "\0651" is 65 and the text becomes "A1".
          while (k < body.size() && k < i + 3 && is_digit(static_cast<unsigned char>(body[k])))
            code = code * 10 + (body[k++] - '0');
          append_utf8(out, code);
          // Stays on the last digit, because the loop's own step moves past it.
          i = k - 1;
        } else {
          out += e;  // backslash, quotes, line feed and any other character stand for themselves
        }
    }
  }
  return out;
}

// ---------------------------------- Writer ----------------------------------

std::string number_text(const Value& number) {
  if (number.is_int()) {
    // Decimal integers read back through the nearest double; one that would come back as
    // another number (possible only for one read from hexadecimal) is written in hexadecimal.
    std::int64_t i = number.as_int();
    double d = static_cast<double>(i);
    // The range test has to come before the cast: the largest 64-bit integer rounds up to 2^63 as
    // a double, which no longer fits. As an example of the hexadecimal form, 9007199254740993 is
    // written as 0x20000000000001.
    if (fits_int(d) && static_cast<std::int64_t>(d) == i) return std::to_string(i);
    std::uint64_t magnitude = i < 0 ? ~static_cast<std::uint64_t>(i) + 1 : static_cast<std::uint64_t>(i);
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, magnitude, 16);
    return (i < 0 ? "-0x" : "0x") + std::string(buf, r.ptr);
  }
  double d = number.as_float();
  if (std::isnan(d)) throw LuaError("cannot write nan");
  // Infinity has no finite text; 1e999 reads back as it.
  if (std::isinf(d)) return d > 0 ? "1e999" : "-1e999";
  char buf[400];
  if (std::trunc(d) == d) {
    // A whole float loses its point: 5.0 is written as "5" and reads back as an integer, which
    // `same` counts as equal.
    if (fits_int(d)) return std::to_string(static_cast<std::int64_t>(d));
    // Whole floats beyond 64 bits: all their digits (they read back as the same float).
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
    return std::string(buf, r.ptr);
  }
  // Both formats give the shortest digits that read back as the same double. Small values use an
  // exponent to avoid a run of zeros: 0.00005 becomes 5e-05.
  auto format = std::fabs(d) < 0.0001 ? std::chars_format::scientific : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof buf, d, format);
  return std::string(buf, r.ptr);
}

std::string lua_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    // Only these four characters are escaped; other bytes, tabs and UTF-8 included, pass
    // unchanged. The escaped line feed keeps an entry on one line, and a bare carriage return
    // would be turned into a line feed by `decode_saved`.
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

namespace {

std::string key_text(const Value& key) {
  // Serves the keys that are not strings; `write` quotes string keys itself. Nil and tables have
  // no written form as a key and throw.
  if (key.is_bool()) return key.as_bool() ? "true" : "false";
  if (key.is_int() || key.is_float()) return number_text(key);
  throw LuaError(std::string("cannot write ") + key.kind_name() + " as a key");
}

// Appends to `out` and calls itself for nested values. A nil at any depth throws and leaves `out`
// half written, which is why `lua` hands its string back only after the whole value has been
// written.
void write(const Value& v, std::string& out) {
  switch (v.data.index()) {
    case 1: out += v.as_bool() ? "true" : "false"; return;
    case 2:
    case 3: out += number_text(v); return;
    case 4: out += lua_string(v.as_string()); return;
    case 5: {
      const List& list = v.as_list();
      out += "{\n";
      for (std::size_t i = 0; i < list.size(); ++i) {
        write(list[i], out);
        // The position is a comment for people, which the reader skips. The order alone carries
        // the index: a list holding 5 is written as "{", then "5, -- [1]", then "}".
        out += ", -- [";
        out += std::to_string(i + 1);
        out += "]\n";
      }
      out += '}';
      return;
    }
    case 6: {
      const Map& map = v.as_map();
      // String keys come first, then the rest, each group sorted. The text therefore depends on
      // the contents of a map and not on the order its keys were added.
      std::vector<const Entry*> strings;
      std::vector<std::pair<std::string, const Entry*>> others;
      for (const auto& e : map.entries) {
        if (e.first.is_string()) strings.push_back(&e);
        else others.emplace_back(key_text(e.first), &e);
      }
      // Byte order of UTF-8 is code-point order.
      std::sort(strings.begin(), strings.end(), [](const Entry* a, const Entry* b) {
        return a->first.as_string() < b->first.as_string();
      });
      // Sorts by the written text and not by value, so 10 comes before 2.
      std::sort(others.begin(), others.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out += "{\n";
      for (const Entry* e : strings) {
        out += '[';
        out += lua_string(e->first.as_string());
        out += "] = ";
        write(e->second, out);
        out += ",\n";
      }
      for (const auto& [text, e] : others) {
        out += '[';
        out += text;
        out += "] = ";
        write(e->second, out);
        out += ",\n";
      }
      out += '}';
      return;
    }
    default:
      throw LuaError(std::string("cannot write ") + v.kind_name());
  }
}

}  // namespace

std::string lua(const Value& value) {
  std::string out;
  write(value, out);
  return out;
}

// ---------------------------------- Equality ----------------------------------

namespace {

bool number_equal(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
  if (a.is_float() && b.is_float()) return a.as_float() == b.as_float();
  // Compares as integers, since turning the integer into a double could round it: 9007199254740993
  // would then equal the float 9007199254740992. Fractions, infinities and nan fail the tests and
  // equal no integer.
  const Value& i = a.is_int() ? a : b;
  double d = a.is_int() ? b.as_float() : a.as_float();
  return std::trunc(d) == d && fits_int(d) && static_cast<std::int64_t>(d) == i.as_int();
}

bool table_empty(const Value& v) {
  return (v.is_list() && v.as_list().empty()) || (v.is_map() && v.as_map().entries.empty());
}

}  // namespace

bool same(const Value& a, const Value& b) {
  // An empty list and an empty map are the same thing in Lua, so this comes before the comparisons
  // that tell the two apart.
  if ((a.is_list() || a.is_map()) && (b.is_list() || b.is_map()) && table_empty(a) &&
      table_empty(b))
    return true;
  if (a.is_map() && b.is_map()) {
    const auto& x = a.as_map().entries;
    const auto& y = b.as_map().entries;
    if (x.size() != y.size()) return false;
    // Looks keys up by `key_id`, so order does not matter and a key 1 matches a key 1.0. It points
    // into `b`, which is left unchanged during the comparison.
    std::unordered_map<std::string, const Value*> index;
    index.reserve(y.size());
    for (const auto& e : y) index.emplace(key_id(e.first), &e.second);
    // The index comes out smaller when two keys of `b` share an id. Equal sizes would then prove
    // nothing, so such a map is equal to none.
    if (index.size() != y.size()) return false;
    for (const auto& e : x) {
      auto it = index.find(key_id(e.first));
      if (it == index.end() || !same(e.second, *it->second)) return false;
    }
    return true;
  }
  if (a.is_list() && b.is_list()) {
    const auto& x = a.as_list();
    const auto& y = b.as_list();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same(x[i], y[i])) return false;
    return true;
  }
  // Has to come before the kinds are compared: an integer and a float have different positions in
  // `data` but may be equal.
  if ((a.is_int() || a.is_float()) && (b.is_int() || b.is_float())) return number_equal(a, b);
  if (a.data.index() != b.data.index()) return false;
  if (a.is_null()) return true;
  if (a.is_bool()) return a.as_bool() == b.as_bool();
  if (a.is_string()) return a.as_string() == b.as_string();
  return false;
}

// ---------------------------------- Decoding ----------------------------------

std::string decode_saved(std::string_view bytes) {
  // Positions in the result can differ from those in the input: a CR LF pair shrinks to one byte,
  // and a single bad byte grows to the three bytes of U+FFFD.
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (c == '\r') {
        out += '\n';
        i += (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
      } else {
        out += static_cast<char>(c);
        ++i;
      }
      continue;
    }
    // Well-formed sequences only (no overlongs, surrogates or values past U+10FFFF); each
    // maximal ill-formed part becomes one U+FFFD.
    std::size_t need = 0;
    // `lo` and `hi` bound the next byte to be read. Some lead bytes narrow them for the second
    // byte alone; the loop then widens them again for the rest.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    std::size_t j = i + 1;
    std::size_t got = 0;
    // Stops at the first byte that does not fit and leaves it for the next round. E2 82 41 gives
    // one U+FFFD for the first two bytes and then the letter A.
    while (got < need && j < n && s[j] >= lo && s[j] <= hi) {
      ++j, ++got;
      lo = 0x80, hi = 0xBF;
    }
    if (need > 0 && got == need) out.append(bytes.substr(i, j - i));
    else out += "\xEF\xBF\xBD";
    // A byte that cannot start a sequence leaves `need` at 0 and is passed over alone, so the loop
    // moves on by at least one byte each time.
    i = need > 0 && got == need ? j : std::max(j, i + 1);
  }
  return out;
}

}  // namespace trailvex
