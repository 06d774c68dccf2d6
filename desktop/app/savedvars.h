// The saved-variables reader and writer: a strict reader for the subset of Lua that the game
// writes into its saved files, a writer in the game's one-entry-a-line form, and Lua's notion
// of equality. Pure functions of their input, usable from any thread; nothing here knows the
// rest of the app.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"

namespace trailvex {

// Invalid saved-file data (or a value the writer cannot give back) fails with Error of kind
// saved_data; the message says what was wrong and where (a character offset counted from 0).

namespace savedvars {

class Value;
class Reader;
struct Saved;
namespace file {
class Bytes;
}
// Tables are vectors that take their memory from a memory resource: the heap for tables made
// in code (and for every copy), the read's arena for tables a read builds.
using List = std::pmr::vector<Value>;
using Entry = std::pair<Value, Value>;

// An insertion-ordered map; keys are unique (strings, integers, floats or booleans).
struct Map {
  std::pmr::vector<Entry> entries;
  const Value* find(std::string_view key) const;  // a string key; nullptr when absent
};

// The memory of the values one read builds: blocks handed out in order and all given back at
// once when the arena goes, without a walk over the values. Values in it own nothing.
class Arena : public std::pmr::memory_resource {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() override;

  // Keeps a read's text for as long as the arena lives, so that values can view it.
  std::string_view keep(std::string text) {
    kept_ = std::move(text);
    return kept_;
  }

  // Memory the arena uses before it asks the system for more: [begin, end), free to write,
  // kept alive by `owner` for as long as the arena lives. Lent pieces that follow one another
  // join up; the arena moves to them when its own block is full.
  void lend(char* begin, char* end, const std::shared_ptr<void>& owner);

  void* take(std::size_t n, std::size_t align) {
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (at + n > ready_) return _grow(n, align);
    used_ = at + n;
    return block_ + at;
  }

 private:
  void* do_allocate(std::size_t n, std::size_t align) override { return take(n, align); }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
  void* _grow(std::size_t n, std::size_t align);

  char* block_ = nullptr;
  std::size_t used_ = 0;
  std::size_t size_ = 0;
  std::size_t ready_ = 0;  // the bytes of the block mapped ahead of use (see _grow)
  std::vector<std::pair<char*, std::size_t>> blocks_;  // the blocks of its own
  std::string kept_;
  char* lent_ = nullptr;  // lent memory not used yet
  char* lent_end_ = nullptr;
  std::shared_ptr<void> lender_;
};

// One value of a saved file, in 16 bytes: numbers and booleans in place, strings of up to 14
// bytes in place and longer ones in one allocation, a table behind one pointer. Strings hold
// UTF-8 text. Copies are deep and independent; a moved-from value is null. The tables and long
// strings of values that read_saved builds live in the read's arena (owned by the Saved), or
// are views of the text that arena keeps: such a value, moved out, lives as long as that Saved
// (a copy lives on its own). The as_*
// accessors throw std::bad_variant_access when the value is of another kind.
class Value {
 public:
  enum class Kind : std::uint8_t { null, boolean, integer, floating, string, list, map };

  Value() noexcept : raw_{}, small_(0), kind_(Kind::null) {}
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept;
  Value(int i) noexcept : Value(std::int64_t{i}) {}
  Value(std::int64_t i) noexcept;
  Value(double d) noexcept;
  Value(std::string_view s);
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(List l);
  Value(Map m);
  Value(const Value& other);
  Value(Value&& other) noexcept : small_(other.small_), kind_(other.kind_) {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.kind_ = Kind::null;
    other.small_ = 0;
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    // Nothing held outside: numbers, strings in place, anything in an arena.
    if (small_ == HEAP || (kind_ > Kind::string && small_ != ARENA)) _release();
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_bool() const { return kind_ == Kind::boolean; }
  bool is_int() const { return kind_ == Kind::integer; }
  bool is_float() const { return kind_ == Kind::floating; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_list() const { return kind_ == Kind::list; }
  bool is_map() const { return kind_ == Kind::map; }
  bool as_bool() const { return _load<bool>(Kind::boolean); }
  std::int64_t as_int() const { return _load<std::int64_t>(Kind::integer); }
  double as_float() const { return _load<double>(Kind::floating); }
  std::string_view as_string() const {
    if (small_ > SMALL || kind_ != Kind::string) return _far_string();
    return {reinterpret_cast<const char*>(raw_), small_};
  }
  const List& as_list() const { return *_load<const List*>(Kind::list); }
  List& as_list() { return *_load<List*>(Kind::list); }
  const Map& as_map() const { return *_load<const Map*>(Kind::map); }
  Map& as_map() { return *_load<Map*>(Kind::map); }
  // The kind's name as messages give it: nil, boolean, integer, float, string, list, map.
  const char* kind_name() const;

 private:
  friend class Reader;
  static constexpr std::uint8_t HEAP = 0xFF;   // small_ of a string in a block of its own
  static constexpr std::uint8_t ARENA = 0xFE;  // small_ of a string or table in an arena
  static constexpr std::size_t SMALL = 14;     // the longest string kept in place

  // A string whose bytes lie in an arena (pointer, then a 48-bit length), and a table there.
  static Value _arena_string(const char* bytes, std::size_t n) noexcept;
  static Value _arena_table(Kind kind, void* table) noexcept;
  void _release() noexcept;
  void _copy_from(const Value& other);
  std::string_view _far_string() const;
  [[noreturn]] static void _wrong_kind();
  template <class T>
  T _load(Kind kind) const {
    if (kind_ != kind) _wrong_kind();
    T v;
    std::memcpy(&v, raw_, sizeof v);
    return v;
  }
  template <class T>
  void _store(T v) noexcept {
    std::memcpy(raw_, &v, sizeof v);
  }

  alignas(8) unsigned char raw_[SMALL];
  std::uint8_t small_;  // the length of a string kept in place, HEAP or ARENA
  Kind kind_;
};

enum class TokenKind { none, space, string, number, name, punct };

// A token: its kind, its text (a view into the reader's text), and its start and end as
// character offsets (Unicode code points; end one past the last character). The end marker
// has kind none, no text, and start = end = the text's length. `byte_start` is the start
// in bytes of the UTF-8 text.
struct Token {
  TokenKind kind = TokenKind::none;
  std::string_view text;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t byte_start = 0;
};

// Where a top-level assignment sits: from its name's start to the end of its value's last
// token, in characters (code points of the text as read) and in bytes. For read_saved the
// bytes are those of the text given; for read_saved_file those of the file as it was given,
// before decoding, and `valid_utf8` says whether the span's bytes there are well-formed UTF-8.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t byte_start = 0;
  std::size_t byte_end = 0;
  bool valid_utf8 = true;
};

struct Assignment {
  std::string name;
  Value value;
  Span span;
};

// The parser of saved files over UTF-8 text (which must outlive it). The text is cut into
// tokens in one pass as the parser asks for them; a character that belongs to no token
// anywhere in the text fails the whole read with the coverage message, ahead of any
// grammar failure. Tables nest at most MAX_DEPTH deep. Character positions are counted only
// where one is reported (a token handed out, a span, a failure).
class Reader {
 public:
  static constexpr int MAX_DEPTH = 200;
  // Code points before a byte of the text, noted every 64 KiB while the text was checked.
  struct Mark {
    std::size_t byte;
    std::size_t chars;
  };
  static constexpr int MARK_SHIFT = 16;

  explicit Reader(std::string_view text);  // values built on the heap
  const Token& peek() const;
  // Gives the current token and moves past it. With `expected`, fails unless the current
  // token's text is that text.
  Token take(std::optional<std::string_view> expected = std::nullopt);
  Value value();
  Value table();
  std::vector<Assignment> assignments();

 private:
  friend Saved read_saved(std::string_view text);
  friend Saved read_saved_file(std::string_view bytes);
  friend Saved read_saved_file_kept(std::string bytes);
  friend Saved read_saved_path(const std::string& path);
  // Values built in `arena`; positions counted from `marks` when given.
  Reader(std::string_view text, Arena* arena, const std::vector<Mark>* marks);
  static Saved _read(std::string_view text, const std::vector<Mark>* marks,
                     std::shared_ptr<Arena> arena = nullptr,
                     std::shared_ptr<file::Bytes> release = nullptr);
  Value _string(std::string_view bytes);
  Value _text_string(std::string_view bytes);  // bytes of text_ as they stand
  Value _list(Value* first, std::size_t n);
  Value _list_of(std::size_t n);  // n nulls
  Value _map(Entry* first, std::size_t n);
  void _scan(std::size_t from, TokenKind& kind, std::size_t& start, std::size_t& end,
             bool& escaped);
  std::size_t _comment_end(std::size_t i);
  void _next();
  void _expect(char punct);
  bool _at(char punct) const;
  [[noreturn]] void _fail(const std::string& message);
  std::size_t _chars(std::size_t byte) const;
  Value _value(int depth);
  Value _table(int depth);
  Value _finish_table(std::size_t keyed_from, std::size_t positional_from);

  std::string_view text_;
  TokenKind kind_ = TokenKind::none;  // the current token, in bytes
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool escaped_ = false;                           // a string token holding a backslash
  std::size_t last_end_ = 0;                       // byte end of the last token taken
  std::size_t no_close_ = std::string_view::npos;  // no "]]" at or after this byte
  mutable Token current_;
  mutable bool current_ready_ = false;
  mutable std::size_t counted_bytes_ = 0;  // code points of text_[0, counted_bytes_)
  mutable std::size_t counted_chars_ = 0;
  // Entries of the tables being read, shared by all nesting levels as stacks.
  std::vector<Entry> keyed_;
  std::vector<Value> positional_;
  Arena* arena_ = nullptr;
  bool views_ = false;  // text_ is kept by the arena: strings can be views of it
  const std::vector<Mark>* marks_ = nullptr;
  std::string unquoted_;  // a string with escapes, unquoted on its way into the arena
  // Where the text's passed bytes are lent to the arena as the read goes on (see
  // read_saved_path); the next loan is due once the parser has passed `release_at_`.
  std::shared_ptr<file::Bytes> release_;
  std::size_t release_at_ = 0;
  void _release();
};

// What a read gives: the values and spans of the assignments by name, and the arena their
// tables and long strings live in, with the text they view when the read kept it (shared by
// copies of the Saved, freed with the last one).
struct Saved {
  std::shared_ptr<Arena> arena;
  std::map<std::string, Value> values;
  std::map<std::string, Span> spans;
};

// Reads a whole saved file (UTF-8 text). Fails with Error (saved_data); nothing is partly returned.
Saved read_saved(std::string_view text);
// Reads the bytes of a saved file as the game wrote them: as read_saved reads
// decode_saved(bytes), so values and character positions are those of the decoded text,
// while the spans' byte offsets point into `bytes` themselves. A file that is well-formed
// UTF-8 without carriage returns is read in place, without a decoded copy.
Saved read_saved_file(std::string_view bytes);
// The same read of bytes handed over (a std::string rvalue): the Saved keeps them, and the
// strings of a well-formed file that hold no escape are views of them instead of copies.
Saved read_saved_file_kept(std::string bytes);
template <class Bytes, std::enable_if_t<std::is_same_v<Bytes, std::string>, int> = 0>
Saved read_saved_file(Bytes&& bytes) {
  return read_saved_file_kept(std::move(bytes));
}
// Reads the saved file at `path` (UTF-8) as read_saved_file reads its bytes, with values
// identical to that read's, but holding about the values' own memory at its peak rather than
// the file's bytes and the values together: the bytes are read straight into memory of their
// own, and the part the parser has passed becomes the memory of the values (their strings are
// copies: nothing views the file). A file that needs decoding (invalid UTF-8, carriage
// returns) is read as read_saved_file reads it. Throws std::system_error when the file cannot
// be opened or read, Error (saved_data) as read_saved_file.
Saved read_saved_path(const std::string& path);
// The text of a value in the game's one-entry-a-line form. Fails with Error (saved_data)
// "cannot write {kind}" for a null (nil) or a float that is not a number.
std::string lua(const Value& value);
// The bytes of a saved file with the text at `span` (byte offsets) replaced by the assignment
// `name = ` and the writer's text of `value`, every other byte as it was; built in one buffer,
// without a copy of the written text on its own. Fails as lua does.
std::string rewrite(std::string_view bytes, const Span& span, std::string_view name,
                    const Value& value);
// A string in double quotes with backslash, double quote, line feed and carriage return
// escaped.
std::string lua_string(std::string_view text);
// Equality as Lua sees it (an empty list equals an empty map; 1 equals 1.0).
bool same(const Value& a, const Value& b);
// The text of a string token (quotes included) without its quotes and with escapes replaced.
std::string unquote(std::string_view text);
// Bytes of a saved file as the reader wants them: invalid UTF-8 sequences become U+FFFD,
// CR LF and lone CR become LF.
std::string decode_saved(std::string_view bytes);
// Whether `bytes` are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view bytes);
// The writer's text of a number (used for map keys in payloads too).
std::string number_text(const Value& number);

}  // namespace savedvars
}  // namespace trailvex
