// The saved-file reader: tokens cut in one pass as the parser asks for them, tables built on
// stacks shared by all nesting levels, character positions counted only where reported; and
// the decoding of a file's bytes.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "savedvars.h"
#include "savedvars_file.h"
#include "savedvars_keys.h"
#include "savedvars_testing.h"

namespace trailvex::savedvars {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
constexpr std::uint64_t LOW_BITS = 0x0101010101010101ULL;

std::uint64_t word_at(const char* s) {
  std::uint64_t w;
  std::memcpy(&w, s, sizeof w);
  return w;
}

// The first byte at or after j that is `quote` or a backslash, or n; eight bytes at a time. In
// a word, the lowest flagged byte is always a true match (a borrow only flags bytes above one).
std::size_t string_stop(const char* s, std::size_t n, std::size_t j, char quote) {
  static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
  const std::uint64_t quotes = LOW_BITS * static_cast<unsigned char>(quote);
  const std::uint64_t backslashes = LOW_BITS * '\\';
  for (; j + 8 <= n; j += 8) {
    const std::uint64_t w = word_at(s + j);
    const std::uint64_t a = w ^ quotes, b = w ^ backslashes;
    const std::uint64_t hit = (((a - LOW_BITS) & ~a) | ((b - LOW_BITS) & ~b)) & HIGH_BITS;
    if (hit) return j + static_cast<std::size_t>(std::countr_zero(hit) >> 3);
  }
  while (j < n && s[j] != quote && s[j] != '\\') ++j;
  return j;
}

// Code points in a run of UTF-8 bytes: every byte that is not a continuation byte (10xxxxxx).
std::size_t code_points(const char* s, std::size_t n) {
  std::size_t continuation = 0, i = 0;
  while (i + 8 <= n) {
    // One in the low bit of each continuation byte, summed per byte lane for up to 255 words,
    // then the lanes added up.
    std::uint64_t lanes = 0;
    for (int k = 0; k < 255 && i + 8 <= n; ++k, i += 8) {
      std::uint64_t w = word_at(s + i);
      lanes += (w & ~(w << 1) & HIGH_BITS) >> 7;
    }
    constexpr std::uint64_t EVEN = 0x00FF00FF00FF00FFULL;
    std::uint64_t pairs = (lanes & EVEN) + ((lanes >> 8) & EVEN);
    continuation += static_cast<std::size_t>((pairs * 0x0001000100010001ULL) >> 48);
  }
  for (; i < n; ++i) continuation += (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  return n - continuation;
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

// The value of a number token (see the number rules: hexadecimal is an integer that wraps
// around past 64 bits; decimal text without ".", "e" or "E" whose value is whole is an
// integer; anything else a double).
Value number_value(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  std::string_view body = negative ? text.substr(1) : text;
  if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    // Wider than 64 bits wraps around, as Lua 5.4 reads such a number.
    std::uint64_t v = 0;
    for (char ch : body.substr(2)) {
      unsigned d = is_digit(static_cast<unsigned char>(ch)) ? ch - '0' : (ch | 0x20) - 'a' + 10;
      v = v * 16 + d;
    }
    if (negative) v = ~v + 1;
    return static_cast<std::int64_t>(v);
  }
  // The common forms first: at most 15 digits, with or without one ".", and no exponent. The
  // digits make an integer below 2^53 and the divisor is an exact power of ten, so the one
  // division rounds as reading the whole text would.
  if (body.size() <= 16) {
    std::int64_t m = 0;
    std::size_t digits = 0, point = std::string_view::npos;
    for (std::size_t k = 0; k < body.size(); ++k) {
      const char ch = body[k];
      if (ch == '.' && point == std::string_view::npos) {
        point = k;
      } else if (is_digit(static_cast<unsigned char>(ch))) {
        m = m * 10 + (ch - '0');
        ++digits;
      } else {
        digits = 16;  // an exponent: the general way
        break;
      }
    }
    if (digits <= 15) {
      if (point == std::string_view::npos) return negative ? -m : m;
      static constexpr double POWERS[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
      const double d = static_cast<double>(m) / POWERS[body.size() - 1 - point];
      return negative ? -d : d;
    }
  }
  bool plain = body.find_first_of(".eE") == std::string_view::npos;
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
      for (char ch : ex) exponent = std::min(exponent * 10 + (ch - '0'), 100000L);
      if (neg) exponent = -exponent;
    }
    std::size_t dot = mantissa.find('.');
    std::size_t first = mantissa.find_first_of("123456789");
    long magnitude = 0;
    if (first != std::string_view::npos) {
      std::size_t point = dot == std::string_view::npos ? mantissa.size() : dot;
      magnitude =
          first < point ? static_cast<long>(point - first) : -static_cast<long>(first - point - 1);
    }
    d = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) d = -d;
  }
  (void)ptr;
  if (plain && keys::whole_int(d)) return static_cast<std::int64_t>(d);
  return d;
}

// Classes of a token's first character. DIGIT and ALPHA stand last: a name goes on while
// its characters are of either.
enum CharClass : unsigned char { OTHER, SPACE, PUNCT, DASH, QUOTE, DOT, DIGIT, ALPHA };

constexpr std::array<unsigned char, 256> make_classes() {
  std::array<unsigned char, 256> t{};
  for (unsigned c : {' ', '\t', '\n', '\r', '\f', '\v'}) t[c] = SPACE;
  for (unsigned c : {'{', '}', '[', ']', '=', ',', ';'}) t[c] = PUNCT;
  for (unsigned c = '0'; c <= '9'; ++c) t[c] = DIGIT;
  for (unsigned c = 'a'; c <= 'z'; ++c) t[c] = ALPHA;
  for (unsigned c = 'A'; c <= 'Z'; ++c) t[c] = ALPHA;
  t['_'] = ALPHA;
  t['-'] = DASH;
  t['"'] = QUOTE;
  t['\''] = QUOTE;
  t['.'] = DOT;
  return t;
}
constexpr std::array<unsigned char, 256> CLASS = make_classes();

// The end of the number token at byte i, or 0 when none starts there: an optional "-", then
// "0x" and hexadecimal digits, or a decimal part (digits, an optional ".", digits; or "."
// and digits) with an optional exponent.
std::size_t number_end(const char* s, std::size_t n, std::size_t i) {
  std::size_t j = i;
  if (s[j] == '-') ++j;
  if (j + 2 < n && s[j] == '0' && (s[j + 1] == 'x' || s[j + 1] == 'X') &&
      is_hex(static_cast<unsigned char>(s[j + 2]))) {
    j += 3;
    while (j < n && is_hex(static_cast<unsigned char>(s[j]))) ++j;
    return j;
  }
  std::size_t k = j;
  if (k < n && is_digit(static_cast<unsigned char>(s[k]))) {
    while (k < n && is_digit(static_cast<unsigned char>(s[k]))) ++k;
    if (k < n && s[k] == '.') ++k;
    while (k < n && is_digit(static_cast<unsigned char>(s[k]))) ++k;
  } else if (k + 1 < n && s[k] == '.' && is_digit(static_cast<unsigned char>(s[k + 1]))) {
    k += 2;
    while (k < n && is_digit(static_cast<unsigned char>(s[k]))) ++k;
  } else {
    return 0;
  }
  if (k < n && (s[k] == 'e' || s[k] == 'E')) {
    std::size_t e = k + 1;
    if (e < n && (s[e] == '+' || s[e] == '-')) ++e;
    if (e < n && is_digit(static_cast<unsigned char>(s[e]))) {
      while (e < n && is_digit(static_cast<unsigned char>(s[e]))) ++e;
      k = e;
    }
  }
  return k;
}

// A cheap signature of a key for telling most distinct keys apart without comparing them.
std::uint64_t key_bit(const Value& key) {
  std::uint64_t h;
  if (key.is_string()) {
    std::string_view s = key.as_string();
    h = s.size() * 31 +
        (s.empty() ? 0
                   : static_cast<unsigned char>(s[0]) * 7 + static_cast<unsigned char>(s.back()));
  } else if (key.is_int()) {
    h = static_cast<std::uint64_t>(key.as_int());
  } else {
    h = 63;  // floats and booleans are rare keys: always compared
  }
  return std::uint64_t{1} << (h & 63);
}

// Merges repeated keys in entries[0, n): the first place keeps the last value. Returns the
// number of entries left, in their order. Small tables compare keys only where their
// signatures meet; large ones sort their keys.
std::size_t merge_keys(Entry* entries, std::size_t n) {
  if (n <= 32) {
    std::uint64_t seen = 0;
    std::size_t out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t bit = key_bit(entries[i].first);
      bool merged = false;
      if (seen & bit) {
        for (std::size_t j = 0; j < out; ++j)
          if (keys::equal(entries[j].first, entries[i].first)) {
            entries[j].second = std::move(entries[i].second);
            merged = true;
            break;
          }
      }
      seen |= bit;
      if (merged) continue;
      if (out != i) entries[out] = std::move(entries[i]);
      ++out;
    }
    return out;
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return keys::compare(entries[a].first, entries[b].first) < 0;
  });
  std::vector<bool> gone(n, false);
  for (std::size_t g = 0; g < n;) {
    std::size_t h = g + 1;
    while (h < n && keys::equal(entries[order[g]].first, entries[order[h]].first)) ++h;
    if (h - g > 1) {
      entries[order[g]].second = std::move(entries[order[h - 1]].second);
      for (std::size_t k = g + 1; k < h; ++k) gone[order[k]] = true;
    }
    g = h;
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (gone[i]) continue;
    if (out != i) entries[out] = std::move(entries[i]);
    ++out;
  }
  return out;
}

}  // namespace

// ---------------------------------- Reader ----------------------------------

Reader::Reader(std::string_view text) : Reader(text, nullptr, nullptr) {}

Reader::Reader(std::string_view text, Arena* arena, const std::vector<Mark>* marks)
    : text_(text), arena_(arena), marks_(marks) {
  _scan(0, kind_, start_, end_, escaped_);
}

// Values as the reader builds them: in the arena when it has one, else on the heap. Strings of
// up to 14 bytes stay in the value either way.
Value Reader::_string(std::string_view bytes) {
  if (bytes.size() <= Value::SMALL || !arena_) return Value(bytes);
  char* at = static_cast<char*>(arena_->take(bytes.size(), 1));
  std::memcpy(at, bytes.data(), bytes.size());
  return Value::_arena_string(at, bytes.size());
}

// A string of bytes that lie in the text: when the arena keeps the text, a view of them.
Value Reader::_text_string(std::string_view bytes) {
  if (!views_ || bytes.size() <= Value::SMALL) return _string(bytes);
  return Value::_arena_string(bytes.data(), bytes.size());
}

Value Reader::_list(Value* first, std::size_t n) {
  auto from = std::make_move_iterator(first), to = std::make_move_iterator(first + n);
  if (!arena_) return Value(List(from, to));
  List* list = new (arena_->take(sizeof(List), alignof(List))) List(from, to, arena_);
  return Value::_arena_table(Value::Kind::list, list);
}

Value Reader::_list_of(std::size_t n) {
  if (!arena_) return Value(List(n));
  List* list =
      new (arena_->take(sizeof(List), alignof(List))) List(n, List::allocator_type(arena_));
  return Value::_arena_table(Value::Kind::list, list);
}

Value Reader::_map(Entry* first, std::size_t n) {
  auto from = std::make_move_iterator(first), to = std::make_move_iterator(first + n);
  if (!arena_) return Value(Map{std::pmr::vector<Entry>(from, to)});
  Map* map =
      new (arena_->take(sizeof(Map), alignof(Map))) Map{std::pmr::vector<Entry>(from, to, arena_)};
  return Value::_arena_table(Value::Kind::map, map);
}

// Finds the next token that is not space at or after byte `from`: its kind and byte range,
// or kind none at the end of the text. The kinds are tried in a fixed order and the first
// form that matches is taken. A character that no form matches is the coverage failure,
// which outranks every other.
void Reader::_scan(std::size_t from, TokenKind& kind, std::size_t& start, std::size_t& end,
                   bool& escaped) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  std::size_t i = from;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The first character decides which forms can match; the classes do not overlap, so
    // going by them keeps the order in which the forms are tried.
    switch (CLASS[c]) {
      case SPACE:
        ++i;
        while (i < n && CLASS[static_cast<unsigned char>(s[i])] == SPACE) ++i;
        continue;
      case PUNCT:
        kind = TokenKind::punct;
        start = i;
        end = i + 1;
        escaped = false;
        return;
      case DASH:
        if (i + 1 < n && s[i + 1] == '-') {
          i = _comment_end(i);
          continue;
        }
        break;
      case QUOTE: {
        start = i;
        // Most strings hold no backslash: run to the closing quote.
        std::size_t j = string_stop(s, n, i + 1, static_cast<char>(c));
        if (j < n && s[j] == static_cast<char>(c)) {
          kind = TokenKind::string;
          end = j + 1;
          escaped = false;
          return;
        }
        while (j < n) {
          const char d = s[j];
          if (d == static_cast<char>(c)) break;
          if (d == '\\') {
            if (j + 1 >= n) {
              j = n;
              break;
            }
            ++j;
          }
          ++j;
        }
        if (j < n) {
          kind = TokenKind::string;
          end = j + 1;
          escaped = true;
          return;
        }
        throw Error(Error::Kind::saved_data,
                    "the saved file has text this reader does not understand");
      }
      case ALPHA: {
        std::size_t j = i + 1;
        while (j < n && CLASS[static_cast<unsigned char>(s[j])] >= DIGIT) ++j;  // or ALPHA
        kind = TokenKind::name;
        start = i;
        end = j;
        escaped = false;
        return;
      }
      default: break;
    }
    // A number, or nothing: "-", ".", a digit, or a character no form takes.
    if (std::size_t e = number_end(s, n, i)) {
      kind = TokenKind::number;
      start = i;
      end = e;
      escaped = false;
      return;
    }
    throw Error(Error::Kind::saved_data, "the saved file has text this reader does not understand");
  }
  kind = TokenKind::none;
  start = end = n;
  escaped = false;
}

// The end of the comment at byte i ("--"): a block comment "--[[" up to its first "]]", or
// without one a line comment, which ends before the line feed.
std::size_t Reader::_comment_end(std::size_t i) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  if (i + 3 < n && s[i + 2] == '[' && s[i + 3] == '[' &&
      (no_close_ == std::string_view::npos || no_close_ > i + 4)) {
    std::size_t stop = text_.find("]]", i + 4);
    if (stop != std::string_view::npos) return stop + 2;
    no_close_ = i + 4;
  }
  const void* nl = std::memchr(s + i + 2, '\n', n - i - 2);
  return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - s) : n;
}

void Reader::_next() {
  last_end_ = end_;
  if (release_ && last_end_ >= release_at_) _release();
  _scan(end_, kind_, start_, end_, escaped_);
  current_ready_ = false;
}

namespace {
std::atomic<bool> scribble{false};
}  // namespace

void scribble_lent_text(bool on) { scribble = on; }

// Lends the arena the text below the last token taken, all but the two blocks of marks
// before it: a position still to be reported lies at or after that token, and is counted from
// a mark at most two blocks before it (see _chars); nothing else reads back. Every MiB, so that
// the calls cost nothing.
void Reader::_release() {
  constexpr std::size_t STEP = std::size_t{1} << 20;
  const std::size_t block = last_end_ >> MARK_SHIFT;
  if (block > 2) {
    auto [from, to] = release_->pass((block - 2) << MARK_SHIFT);
    if (scribble.load(std::memory_order_relaxed)) std::memset(from, 0x80, to - from);
    arena_->lend(from, to, release_);
  }
  release_at_ = last_end_ + STEP;
}

bool Reader::_at(char punct) const { return kind_ == TokenKind::punct && text_[start_] == punct; }

void Reader::_expect(char punct) {
  if (!_at(punct)) _fail(std::string("expected ") + punct + at(_chars(start_)));
  _next();
}

// Code points before byte `byte`, counted on from the last position asked for.
std::size_t Reader::_chars(std::size_t byte) const {
  if (marks_ && !marks_->empty()) {
    // From the last mark at or before the byte, or from the position asked for last when it
    // lies between the two: many positions between two marks (small assignments one after
    // another) are then counted once, not each from the mark.
    std::size_t k = std::min(byte >> MARK_SHIFT, marks_->size() - 1);
    while (k > 0 && (*marks_)[k].byte > byte) --k;
    const Mark& mark = (*marks_)[k];
    if (counted_bytes_ < mark.byte || counted_bytes_ > byte) {
      counted_bytes_ = mark.byte;
      counted_chars_ = mark.chars;
    }
    counted_chars_ += code_points(text_.data() + counted_bytes_, byte - counted_bytes_);
    counted_bytes_ = byte;
    return counted_chars_;
  }
  if (byte >= counted_bytes_) {
    counted_chars_ += code_points(text_.data() + counted_bytes_, byte - counted_bytes_);
  } else {
    counted_chars_ -= code_points(text_.data() + byte, counted_bytes_ - byte);
  }
  counted_bytes_ = byte;
  return counted_chars_;
}

// A grammar failure is reported only once the rest of the text has passed the coverage
// test, so an unreadable character anywhere outranks it.
void Reader::_fail(const std::string& message) {
  while (kind_ != TokenKind::none) _scan(end_, kind_, start_, end_, escaped_);
  throw Error(Error::Kind::saved_data, message);
}

const Token& Reader::peek() const {
  if (!current_ready_) {
    current_.kind = kind_;
    current_.text =
        kind_ == TokenKind::none ? std::string_view() : text_.substr(start_, end_ - start_);
    current_.start = _chars(start_);
    current_.end = _chars(end_);
    current_.byte_start = start_;
    current_ready_ = true;
  }
  return current_;
}

Token Reader::take(std::optional<std::string_view> expected) {
  if (expected && (kind_ == TokenKind::none || text_.substr(start_, end_ - start_) != *expected))
    _fail("expected " + std::string(*expected) + at(_chars(start_)));
  Token token = peek();
  if (kind_ != TokenKind::none) _next();
  return token;
}

Value Reader::value() { return _value(0); }
Value Reader::table() { return _table(0); }

Value Reader::_value(int depth) {
  const std::string_view text = text_.substr(start_, end_ - start_);
  switch (kind_) {
    case TokenKind::string: {
      // A string without escapes is its bytes between the quotes.
      if (escaped_) unquoted_ = unquote(text);
      Value v = escaped_ ? _string(unquoted_) : _text_string(text.substr(1, text.size() - 2));
      _next();
      return v;
    }
    case TokenKind::number: {
      Value v = number_value(text);
      _next();
      return v;
    }
    case TokenKind::name:
      if (text == "true" || text == "false") {
        bool b = text == "true";
        _next();
        return b;
      }
      if (text == "nil") {
        _next();
        return nullptr;
      }
      break;
    case TokenKind::punct:
      if (text == "{") return _table(depth);
      break;
    case TokenKind::none: _fail("unexpected end of the saved file" + at(_chars(start_)));
    default: break;
  }
  _fail("unexpected '" + std::string(text) + "'" + at(_chars(start_)));
}

Value Reader::_table(int depth) {
  if (depth >= MAX_DEPTH && _at('{')) _fail("tables nested too deeply" + at(_chars(start_)));
  if (!_at('{')) _fail("expected {" + at(_chars(start_)));
  _next();
  const std::size_t keyed_from = keyed_.size();
  const std::size_t positional_from = positional_.size();
  const char* s = text_.data();
  const std::size_t n = text_.size();
  while (!_at('}')) {
    if (_at('[')) {
      // The game's own form, ["key"] = value: the key's tokens read straight from the bytes.
      std::size_t p = end_;
      if (p < n && s[p] == '"') {
        std::size_t q = p + 1;
        while (q < n && s[q] != '"' && s[q] != '\\') ++q;
        if (q + 1 < n && s[q] == '"' && s[q + 1] == ']') {
          std::size_t r = q + 2;
          while (r < n && s[r] == ' ') ++r;
          if (r < n && s[r] == '=') {
            Value key = _text_string(text_.substr(p + 1, q - p - 1));
            kind_ = TokenKind::punct, start_ = r, end_ = r + 1,
            escaped_ = false;  // the "="
            _next();
            Value v = _value(depth + 1);
            keyed_.emplace_back(std::move(key), std::move(v));
            if (kind_ == TokenKind::punct && (s[start_] == ',' || s[start_] == ';')) _next();
            continue;
          }
        }
      }
      _next();
      const std::size_t key_at = start_;
      Value key = _value(depth + 1);
      if (key.is_list() || key.is_map()) _fail("a table cannot be a map key" + at(_chars(key_at)));
      if (key.is_null()) _fail("a map key cannot be nil" + at(_chars(key_at)));
      if (key.is_float() && keys::whole_int(key.as_float()))
        key = static_cast<std::int64_t>(key.as_float());  // Lua's key normalisation
      _expect(']');
      _expect('=');
      Value v = _value(depth + 1);
      keyed_.emplace_back(std::move(key), std::move(v));
    } else if (kind_ == TokenKind::name) {
      // A name is a key only when "=" follows.
      TokenKind kind;
      std::size_t start, end;
      bool escaped;
      _scan(end_, kind, start, end, escaped);
      if (kind == TokenKind::punct && text_[start] == '=') {
        Value key = _text_string(text_.substr(start_, end_ - start_));
        last_end_ = end_;
        kind_ = kind, start_ = start, end_ = end, escaped_ = escaped;
        _next();
        Value v = _value(depth + 1);
        keyed_.emplace_back(std::move(key), std::move(v));
      } else {
        positional_.push_back(_value(depth + 1));
      }
    } else if (kind_ == TokenKind::none) {
      _expect('}');
    } else {
      positional_.push_back(_value(depth + 1));
    }
    if (kind_ == TokenKind::punct && (text_[start_] == ',' || text_[start_] == ';')) _next();
  }
  _next();
  return _finish_table(keyed_from, positional_from);
}

// Makes the value of the table whose entries stand on the stacks from the given places, and
// takes them off. Keyed entries keep their text order, a repeated key keeping its first
// place and its last value; then positional entries take the keys 1, 2, 3, ... the same way.
// A key set to nil is no key. Keys that are exactly 1 to n make a list, nulls included.
Value Reader::_finish_table(std::size_t keyed_from, std::size_t positional_from) {
  const std::size_t positional = positional_.size() - positional_from;
  auto first_positional = positional_.begin() + static_cast<std::ptrdiff_t>(positional_from);
  if (keyed_.size() == keyed_from) {
    if (positional == 0) return _map(nullptr, 0);
    Value list = _list(&*first_positional, positional);
    positional_.resize(positional_from);
    return list;
  }
  keyed_.resize(keyed_from + merge_keys(keyed_.data() + keyed_from, keyed_.size() - keyed_from));
  if (positional > 0) {
    // Where the keyed entries with the keys 1 to `positional` stand, if any do.
    std::vector<std::size_t> place;
    for (std::size_t i = keyed_from; i < keyed_.size(); ++i) {
      const Value& key = keyed_[i].first;
      if (!key.is_int() || key.as_int() < 1 ||
          static_cast<std::uint64_t>(key.as_int()) > positional)
        continue;
      if (place.empty()) place.assign(positional, SIZE_MAX);
      place[static_cast<std::size_t>(key.as_int() - 1)] = i;
    }
    for (std::size_t k = 0; k < positional; ++k) {
      Value& v = positional_[positional_from + k];
      if (!place.empty() && place[k] != SIZE_MAX) {
        keyed_[place[k]].second = std::move(v);
      } else {
        keyed_.emplace_back(static_cast<std::int64_t>(k + 1), std::move(v));
      }
    }
    positional_.resize(positional_from);
  }
  auto first = keyed_.begin() + static_cast<std::ptrdiff_t>(keyed_from);
  keyed_.erase(
      std::remove_if(first, keyed_.end(), [](const Entry& e) { return e.second.is_null(); }),
      keyed_.end());
  first = keyed_.begin() + static_cast<std::ptrdiff_t>(keyed_from);
  const std::size_t n = keyed_.size() - keyed_from;
  if (n == 0) return _map(nullptr, 0);
  // Keys are unique now: all integers in 1..n make a permutation of 1 to n.
  bool list = std::all_of(first, keyed_.end(), [n](const Entry& e) {
    return e.first.is_int() && e.first.as_int() >= 1 &&
           static_cast<std::uint64_t>(e.first.as_int()) <= n;
  });
  Value out;
  if (list) {
    out = _list_of(n);
    List& items = out.as_list();
    for (auto it = first; it != keyed_.end(); ++it)
      items[static_cast<std::size_t>(it->first.as_int() - 1)] = std::move(it->second);
  } else {
    out = _map(&*first, n);
  }
  keyed_.resize(keyed_from);
  return out;
}

std::vector<Assignment> Reader::assignments() {
  std::vector<Assignment> out;
  while (kind_ != TokenKind::none) {
    if (kind_ != TokenKind::name) _fail("expected a name" + at(_chars(start_)));
    // The name and its place are taken while the name is the current token: the text before
    // the value may be given back while the value is read.
    const std::size_t name_start = start_;
    std::string name(text_.substr(start_, end_ - start_));
    Span span;
    span.byte_start = name_start;
    span.start = _chars(name_start);
    _next();
    _expect('=');
    Value v = _value(0);
    span.byte_end = last_end_;
    span.end = _chars(last_end_);
    out.push_back(Assignment{std::move(name), std::move(v), span});
  }
  return out;
}

Saved read_saved(std::string_view text) { return Reader::_read(text, nullptr); }

// With `arena`, the text is the one that arena keeps.
Saved Reader::_read(std::string_view text, const std::vector<Mark>* marks,
                    std::shared_ptr<Arena> arena, std::shared_ptr<file::Bytes> release) {
  Saved saved;
  const bool views = arena != nullptr;
  saved.arena = views ? std::move(arena) : std::make_shared<Arena>();
  Reader reader(text, saved.arena.get(), marks);
  reader.views_ = views;
  reader.release_ = std::move(release);
  // Room for the items of a long list (a line of the game's form takes more than 64 bytes) on
  // the stack from the start: no growth that copies it, and no pages touched beyond its use.
  reader.positional_.reserve(text.size() / 64);
  for (auto& a : reader.assignments()) {
    saved.spans[a.name] = a.span;
    saved.values[a.name] = std::move(a.value);
  }
  return saved;
}

std::string unquote(std::string_view text) {
  std::string out;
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
          while (k < body.size() && k < i + 3 && is_digit(static_cast<unsigned char>(body[k])))
            code = code * 10 + (body[k++] - '0');
          append_utf8(out, code);
          i = k - 1;
        } else {
          out += e;  // backslash, quotes, line feed and any other character stand for themselves
        }
    }
  }
  return out;
}

// ---------------------------------- Decoding ----------------------------------

namespace {

// One step of decoding at bytes[i] (i < n): the input bytes it covers, and whether they are
// one well-formed sequence given back as they are (else a carriage return or an ill-formed
// part). Each maximal ill-formed part is one step and becomes one U+FFFD.
struct Step {
  std::size_t taken;
  bool kept;
};

Step step_at(const unsigned char* s, std::size_t n, std::size_t i) {
  unsigned char c = s[i];
  if (c < 0x80) {
    if (c != '\r') return {1, true};
    return {(i + 1 < n && s[i + 1] == '\n') ? std::size_t{2} : std::size_t{1}, false};
  }
  // Well-formed sequences only (no overlongs, surrogates or values past U+10FFFF).
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    need = 1;
  else if (c == 0xE0)
    need = 2, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC)
    need = 2;
  else if (c == 0xED)
    need = 2, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF)
    need = 2;
  else if (c == 0xF0)
    need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3)
    need = 3;
  else if (c == 0xF4)
    need = 3, hi = 0x8F;
  std::size_t j = i + 1;
  std::size_t got = 0;
  while (got < need && j < n && s[j] >= lo && s[j] <= hi) {
    ++j, ++got;
    lo = 0x80, hi = 0xBF;
  }
  if (need > 0 && got == need) return {j - i, true};
  return {std::max(j, i + 1) - i, false};
}

// Whether a word of ASCII holds a carriage return.
bool has_cr(std::uint64_t w) {
  constexpr std::uint64_t CRS = LOW_BITS * '\r';
  const std::uint64_t x = w ^ CRS;
  return ((x - LOW_BITS) & ~x & HIGH_BITS) != 0;
}

using Mark = Reader::Mark;

// The length of the leading run of bytes that need no decoding: well-formed UTF-8 without a
// carriage return. ASCII goes 32 bytes at a time. With `marks`, notes the code points before
// the first step at or after each multiple of 64 KiB in that run.
std::size_t clean_prefix(std::string_view bytes, std::vector<Mark>* marks = nullptr) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const char* b = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0, continuation = 0, next_mark = 0;
  while (i < n) {
    if (marks && i >= next_mark) {
      marks->push_back({i, i - continuation});
      next_mark = marks->size() << Reader::MARK_SHIFT;
    }
    if (i + 32 <= n) {
      const std::uint64_t w0 = word_at(b + i), w1 = word_at(b + i + 8), w2 = word_at(b + i + 16),
                          w3 = word_at(b + i + 24);
      if (((w0 | w1 | w2 | w3) & HIGH_BITS) == 0 && !has_cr(w0) && !has_cr(w1) && !has_cr(w2) &&
          !has_cr(w3)) {
        i += 32;
        continue;
      }
    }
    if (i + 8 <= n) {
      const std::uint64_t w = word_at(b + i);
      if ((w & HIGH_BITS) == 0 && !has_cr(w)) {
        i += 8;
        continue;
      }
    }
    Step step = step_at(s, n, i);
    if (!step.kept) return i;
    continuation += step.taken - 1;  // one code point
    i += step.taken;
  }
  return n;
}

bool utf8_only(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n && (word_at(bytes.data() + i) & HIGH_BITS) == 0) {
      i += 8;
      continue;
    }
    Step step = step_at(s, n, i);
    if (!step.kept && s[i] != '\r') return false;
    i += step.taken;
  }
  return true;
}

}  // namespace

bool valid_utf8(std::string_view bytes) { return utf8_only(bytes); }

std::string decode_saved(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = clean_prefix(bytes);
  std::string out;
  out.reserve(n);
  out.append(bytes.data(), i);
  while (i < n) {
    Step step = step_at(s, n, i);
    if (step.kept) {
      out.append(bytes.data() + i, step.taken);
    } else if (s[i] == '\r') {
      out += '\n';
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += step.taken;
  }
  return out;
}

Saved read_saved_file_kept(std::string bytes) {
  std::vector<Mark> marks;
  marks.reserve((bytes.size() >> Reader::MARK_SHIFT) + 1);
  if (clean_prefix(bytes, &marks) != bytes.size()) return read_saved_file(std::string_view(bytes));
  auto arena = std::make_shared<Arena>();
  const std::string_view text = arena->keep(std::move(bytes));
  return Reader::_read(text, &marks, std::move(arena));
}

Saved read_saved_path(const std::string& path) {
  auto bytes = std::make_shared<file::Bytes>(path);
  const std::string_view text = bytes->view();
  std::vector<Mark> marks;
  marks.reserve((text.size() >> Reader::MARK_SHIFT) + 1);
  if (clean_prefix(text, &marks) != text.size()) return read_saved_file(text);
  return Reader::_read(text, &marks, nullptr, std::move(bytes));
}

Saved read_saved_file(std::string_view bytes) {
  std::vector<Mark> marks;
  marks.reserve((bytes.size() >> Reader::MARK_SHIFT) + 1);
  if (clean_prefix(bytes, &marks) == bytes.size()) return Reader::_read(bytes, &marks);
  const std::string text = decode_saved(bytes);
  Saved saved = read_saved(text);
  // The spans' byte offsets, from the decoded text back to the file's bytes. A span starts
  // and ends between characters, so each offset falls between two steps of the decoding.
  std::vector<std::size_t*> offsets;
  for (auto& [name, span] : saved.spans) {
    offsets.push_back(&span.byte_start);
    offsets.push_back(&span.byte_end);
  }
  std::sort(offsets.begin(), offsets.end(),
            [](const std::size_t* a, const std::size_t* b) { return *a < *b; });
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t in = 0, out = 0;
  for (std::size_t* offset : offsets) {
    while (out < *offset && in < bytes.size()) {
      Step step = step_at(s, bytes.size(), in);
      out += step.kept ? step.taken : s[in] == '\r' ? 1 : 3;
      in += step.taken;
    }
    *offset = in;
  }
  for (auto& [name, span] : saved.spans)
    span.valid_utf8 = utf8_only(bytes.substr(span.byte_start, span.byte_end - span.byte_start));
  return saved;
}

}  // namespace trailvex::savedvars
