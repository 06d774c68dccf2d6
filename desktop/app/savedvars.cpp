// Values of a saved file, the writer in the game's one-entry-a-line form, and Lua's equality.
// The reader is in savedvars_reader.cpp.
#include "savedvars.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <variant>

#include "savedvars_keys.h"
#include "savedvars_pages.h"

namespace trailvex::savedvars {

// ---------------------------------- Values ----------------------------------

// A string longer than SMALL lives in one block: its length, then its bytes.
namespace {

char* new_block(std::string_view s) {
  std::size_t n = s.size();
  char* block = static_cast<char*>(::operator new(sizeof n + n));
  std::memcpy(block, &n, sizeof n);
  if (n) std::memcpy(block + sizeof n, s.data(), n);
  return block;
}

std::string_view block_text(const char* block) {
  std::size_t n;
  std::memcpy(&n, block, sizeof n);
  return {block + sizeof n, n};
}

}  // namespace

Value::Value(bool b) noexcept : Value() {
  kind_ = Kind::boolean;
  _store(b);
}

Value::Value(std::int64_t i) noexcept : Value() {
  kind_ = Kind::integer;
  _store(i);
}

Value::Value(double d) noexcept : Value() {
  kind_ = Kind::floating;
  _store(d);
}

Value::Value(std::string_view s) : Value() {
  if (s.size() <= SMALL) {
    if (!s.empty()) std::memcpy(raw_, s.data(), s.size());
    small_ = static_cast<std::uint8_t>(s.size());
  } else {
    _store(new_block(s));
    small_ = HEAP;
  }
  kind_ = Kind::string;
}

Value::Value(List l) : Value() {
  _store(new List(std::move(l)));
  kind_ = Kind::list;
}

Value::Value(Map m) : Value() {
  _store(new Map(std::move(m)));
  kind_ = Kind::map;
}

Value::Value(const Value& other) : Value() { _copy_from(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);  // first, in case `other` lives inside this value
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    Value taken(std::move(other));  // first, in case `other` lives inside this value
    _release();
    std::memcpy(raw_, taken.raw_, sizeof raw_);
    small_ = taken.small_;
    kind_ = taken.kind_;
    taken.kind_ = Kind::null;
  }
  return *this;
}

Value Value::_arena_string(const char* bytes, std::size_t n) noexcept {
  Value v;
  v._store(bytes);
  // The length's low 48 bits (the byte order is little-endian on every supported system).
  std::memcpy(v.raw_ + sizeof bytes, &n, SMALL - sizeof bytes);
  v.small_ = ARENA;
  v.kind_ = Kind::string;
  return v;
}

Value Value::_arena_table(Kind kind, void* table) noexcept {
  Value v;
  v._store(table);
  v.small_ = ARENA;
  v.kind_ = kind;
  return v;
}

void Value::_release() noexcept {
  if (small_ != ARENA) {
    switch (kind_) {
      case Kind::string:
        if (small_ == HEAP) ::operator delete(_load<char*>(Kind::string));
        break;
      case Kind::list: delete _load<List*>(Kind::list); break;
      case Kind::map: delete _load<Map*>(Kind::map); break;
      default: break;
    }
  }
  kind_ = Kind::null;
  small_ = 0;
}

// A copy is deep and owns all it holds, wherever the original lives (the heap, an arena).
void Value::_copy_from(const Value& other) {
  small_ = other.small_;
  switch (other.kind_) {
    case Kind::string:
      if (other.small_ > SMALL) {
        _store(new_block(other.as_string()));
        small_ = HEAP;
      } else {
        std::memcpy(raw_, other.raw_, sizeof raw_);
      }
      break;
    case Kind::list:
      _store(new List(other.as_list()));  // a copied vector takes the default resource
      small_ = 0;
      break;
    case Kind::map:
      _store(new Map(other.as_map()));
      small_ = 0;
      break;
    default: std::memcpy(raw_, other.raw_, sizeof raw_);
  }
  kind_ = other.kind_;
}

std::string_view Value::_far_string() const {
  if (kind_ != Kind::string) _wrong_kind();
  const char* block;
  std::memcpy(&block, raw_, sizeof block);
  if (small_ == HEAP) return block_text(block);
  std::size_t n = 0;
  std::memcpy(&n, raw_ + sizeof block, SMALL - sizeof block);
  return {block, n};
}

// ---------------------------------- Arena ----------------------------------

namespace {
constexpr std::size_t FIRST_BLOCK = std::size_t{1} << 16;
constexpr std::size_t LARGEST_BLOCK = std::size_t{1} << 24;

// Blocks of 2 MiB or more start on a page, so that their pages can be mapped ahead
// (map_ahead). They take no hint for huge pages: the kernel would then compact and zero 2 MiB
// at a time on the first touch, which costs more than the page faults it spares.
char* new_arena_block(std::size_t size) {
  if (size < HUGE_PAGE) return static_cast<char*>(::operator new(size));
  return static_cast<char*>(::operator new (size, std::align_val_t{PAGE}));
}

void delete_arena_block(char* block, std::size_t size) {
  if (size < HUGE_PAGE)
    ::operator delete(block);
  else
    ::operator delete (block, std::align_val_t{PAGE});
}

}  // namespace

Arena::~Arena() {
  for (auto& block : blocks_) delete_arena_block(block.first, block.second);
}

void Arena::lend(char* begin, char* end, const std::shared_ptr<void>& owner) {
  if (begin >= end) return;
  lender_ = owner;
  if (lent_ == lent_end_ && block_ && block_ + size_ == begin && ready_ == size_) {
    size_ += static_cast<std::size_t>(end - begin);  // the block in use goes on into it
    ready_ = size_;
  } else if (lent_end_ == begin) {
    lent_end_ = end;
  } else {
    lent_ = begin, lent_end_ = end;
  }
}

// A request past the mapped part of the block: lent memory when there is enough of it, else a
// new block when it does not fit the current one (each twice the one before, up to a cap, and
// at least large enough for the request). The pages of a large block are mapped ahead of use,
// 2 MiB at a time, in one call each, which spares a page fault every 4 KiB.
void* Arena::_grow(std::size_t n, std::size_t align) {
  std::size_t at = (used_ + align - 1) & ~(align - 1);
  if ((!block_ || at + n > size_) && static_cast<std::size_t>(lent_end_ - lent_) >= n + align) {
    // Lent memory is written already: no page of it needs mapping.
    block_ = lent_;
    size_ = ready_ = static_cast<std::size_t>(lent_end_ - lent_);
    lent_ = lent_end_;
    used_ = 0;
    return take(n, align);
  }
  if (!block_ || at + n > size_) {
    std::size_t size = blocks_.empty() ? FIRST_BLOCK : std::min(size_ * 2, LARGEST_BLOCK);
    size = std::max(size, n + align);
    blocks_.reserve(blocks_.size() + 1);
    block_ = new_arena_block(size);
    blocks_.emplace_back(block_, size);
    size_ = size;
    used_ = 0;
    ready_ = size < HUGE_PAGE ? size : 0;  // a small block is left to page faults
    at = 0;
  }
  if (at + n > ready_) {
    const std::size_t to = std::min(size_, (at + n + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1));
    map_ahead(block_ + ready_, to - ready_);
    ready_ = to;
  }
  return take(n, align);
}

void Value::_wrong_kind() { throw std::bad_variant_access(); }

const char* Value::kind_name() const {
  switch (kind_) {
    case Kind::null: return "nil";
    case Kind::boolean: return "boolean";
    case Kind::integer: return "integer";
    case Kind::floating: return "float";
    case Kind::string: return "string";
    case Kind::list: return "list";
    default: return "map";
  }
}

const Value* Map::find(std::string_view key) const {
  for (const auto& e : entries)
    if (e.first.is_string() && e.first.as_string() == key) return &e.second;
  return nullptr;
}

// ---------------------------------- Keys ----------------------------------

namespace keys {
namespace {

enum Class { BOOLEAN, INTEGER, FLOAT, STRING, OTHER };

struct Key {
  Class cls = OTHER;
  std::int64_t i = 0;
  double d = 0;
  std::string_view s;
  Value::Kind kind = Value::Kind::null;
};

Key key_of(const Value& v) {
  Key k;
  k.kind = v.kind();
  switch (v.kind()) {
    case Value::Kind::boolean: k.cls = BOOLEAN, k.i = v.as_bool(); break;
    case Value::Kind::integer: k.cls = INTEGER, k.i = v.as_int(); break;
    case Value::Kind::floating:
      if (whole_int(v.as_float())) {
        k.cls = INTEGER, k.i = static_cast<std::int64_t>(v.as_float());
      } else {
        k.cls = FLOAT, k.d = v.as_float();
      }
      break;
    case Value::Kind::string: k.cls = STRING, k.s = v.as_string(); break;
    default: break;
  }
  return k;
}

}  // namespace

int compare(const Value& a, const Value& b) {
  // The common case first: two strings.
  if (a.is_string() && b.is_string()) return a.as_string().compare(b.as_string());
  Key x = key_of(a), y = key_of(b);
  if (x.cls != y.cls) return x.cls < y.cls ? -1 : 1;
  switch (x.cls) {
    case BOOLEAN:
    case INTEGER: return x.i < y.i ? -1 : x.i > y.i ? 1 : 0;
    case FLOAT:
      if (std::isnan(x.d) || std::isnan(y.d)) return std::isnan(x.d) - std::isnan(y.d);
      return x.d < y.d ? -1 : x.d > y.d ? 1 : 0;
    case STRING: return x.s.compare(y.s);
    default: return x.kind < y.kind ? -1 : x.kind > y.kind ? 1 : 0;
  }
}

}  // namespace keys

// ---------------------------------- Writer ----------------------------------

namespace {

void append_int(std::string& out, std::int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

}  // namespace

std::string number_text(const Value& number) {
  if (number.is_int()) {
    // Decimal integers read back through the nearest double; one that would come back as
    // another number (possible only for one read from hexadecimal) is written in hexadecimal.
    std::int64_t i = number.as_int();
    double d = static_cast<double>(i);
    std::string out;
    if (keys::fits_int(d) && static_cast<std::int64_t>(d) == i) {
      append_int(out, i);
      return out;
    }
    std::uint64_t magnitude =
        i < 0 ? ~static_cast<std::uint64_t>(i) + 1 : static_cast<std::uint64_t>(i);
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, magnitude, 16);
    return (i < 0 ? "-0x" : "0x") + std::string(buf, r.ptr);
  }
  double d = number.as_float();
  if (std::isnan(d)) throw Error(Error::Kind::saved_data, "cannot write nan");
  // Infinity has no finite text; 1e999 reads back as it.
  if (std::isinf(d)) return d > 0 ? "1e999" : "-1e999";
  char buf[400];
  if (std::trunc(d) == d) {
    if (keys::fits_int(d)) {
      std::string out;
      append_int(out, static_cast<std::int64_t>(d));
      return out;
    }
    // Whole floats beyond 64 bits: all their digits (they read back as the same float).
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
    return std::string(buf, r.ptr);
  }
  auto format = std::fabs(d) < 0.0001 ? std::chars_format::scientific : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof buf, d, format);
  return std::string(buf, r.ptr);
}

namespace {

// Whether a word of eight bytes holds a byte that a string's text escapes (backslash, double
// quote, line feed, carriage return). Exact: a borrow flags no byte unless a lower one matched.
bool needs_escape(std::uint64_t w) {
  constexpr std::uint64_t LOW = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
  std::uint64_t hit = 0;
  for (unsigned char c : {'\\', '"', '\n', '\r'}) {
    const std::uint64_t x = w ^ (LOW * c);
    hit |= (x - LOW) & ~x;
  }
  return (hit & HIGH) != 0;
}

void append_lua_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  // Runs of eight bytes with nothing to escape go as they are.
  std::size_t i = 0;
  for (std::uint64_t w; i + 8 <= text.size(); i += 8) {
    std::memcpy(&w, text.data() + i, sizeof w);
    if (needs_escape(w)) break;
  }
  for (; i < text.size(); ++i) {
    const char* escape = nullptr;
    switch (text[i]) {
      case '\\': escape = "\\\\"; break;
      case '"': escape = "\\\""; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      default: continue;
    }
    out.append(text.data() + run, i - run);
    out.append(escape, 2);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

std::string key_text(const Value& key) {
  if (key.is_bool()) return key.as_bool() ? "true" : "false";
  if (key.is_int() || key.is_float()) return number_text(key);
  throw Error(Error::Kind::saved_data,
              std::string("cannot write ") + key.kind_name() + " as a key");
}

// Writes values into one text. The order of a map's keys is worked out on stacks shared by
// all nesting levels, so writing allocates little beyond the text itself.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void write(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::boolean: out_ += v.as_bool() ? "true" : "false"; return;
      case Value::Kind::integer: {
        std::int64_t i = v.as_int();
        // The common case without a string of its own: exact as a double.
        if (i > -(std::int64_t{1} << 53) && i < (std::int64_t{1} << 53)) {
          append_int(out_, i);
          return;
        }
        out_ += number_text(v);
        return;
      }
      case Value::Kind::floating: out_ += number_text(v); return;
      case Value::Kind::string: append_lua_string(out_, v.as_string()); return;
      case Value::Kind::list: {
        const List& list = v.as_list();
        out_ += "{\n";
        for (std::size_t i = 0; i < list.size(); ++i) {
          write(list[i]);
          out_ += ", -- [";
          append_int(out_, static_cast<std::int64_t>(i + 1));
          out_ += "]\n";
        }
        out_ += '}';
        return;
      }
      case Value::Kind::map: _map(v.as_map()); return;
      default: throw Error(Error::Kind::saved_data, std::string("cannot write ") + v.kind_name());
    }
  }

 private:
  void _map(const Map& map) {
    const std::size_t strings_from = strings_.size();
    const std::size_t others_from = others_.size();
    for (const auto& e : map.entries) {
      if (e.first.is_string()) {
        strings_.push_back(&e);
      } else {
        others_.emplace_back(key_text(e.first), &e);
      }
    }
    // Byte order of UTF-8 is code-point order.
    std::sort(
        strings_.begin() + static_cast<std::ptrdiff_t>(strings_from), strings_.end(),
        [](const Entry* a, const Entry* b) { return a->first.as_string() < b->first.as_string(); });
    std::sort(others_.begin() + static_cast<std::ptrdiff_t>(others_from), others_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    out_ += "{\n";
    // Nested maps push onto the same stacks: walk by index, and drop this map's part after.
    const std::size_t strings_to = strings_.size();
    for (std::size_t i = strings_from; i < strings_to; ++i) {
      const Entry* e = strings_[i];
      out_ += '[';
      append_lua_string(out_, e->first.as_string());
      out_ += "] = ";
      write(e->second);
      out_ += ",\n";
    }
    const std::size_t others_to = others_.size();
    for (std::size_t i = others_from; i < others_to; ++i) {
      out_ += '[';
      out_ += others_[i].first;
      out_ += "] = ";
      write(others_[i].second->second);
      out_ += ",\n";
    }
    out_ += '}';
    strings_.resize(strings_from);
    others_.resize(others_from);
  }

  std::string& out_;
  std::vector<const Entry*> strings_;
  std::vector<std::pair<std::string, const Entry*>> others_;
};

}  // namespace

std::string lua_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_lua_string(out, text);
  return out;
}

std::string lua(const Value& value) {
  std::string out;
  Writer(out).write(value);
  return out;
}

std::string rewrite(std::string_view bytes, const Span& span, std::string_view name,
                    const Value& value) {
  std::string out;
  // Room for the text as long as the bytes were (a rewrite most often drops entries), on huge
  // pages where the system has them; a longer text grows the buffer once.
  const std::size_t room = bytes.size() + name.size() + 3;
  out.reserve(room);
  ready_pages(out.data(), room);
  out.append(bytes.substr(0, span.byte_start));
  out.append(name);
  out.append(" = ");
  Writer(out).write(value);
  out.append(bytes.substr(span.byte_end));
  return out;
}

// ---------------------------------- Equality ----------------------------------

namespace {

bool number_equal(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
  if (a.is_float() && b.is_float()) return a.as_float() == b.as_float();
  const Value& i = a.is_int() ? a : b;
  double d = a.is_int() ? b.as_float() : a.as_float();
  return keys::whole_int(d) && static_cast<std::int64_t>(d) == i.as_int();
}

bool table_empty(const Value& v) {
  return (v.is_list() && v.as_list().empty()) || (v.is_map() && v.as_map().entries.empty());
}

// Maps up to this size are matched by searching; larger ones by sorting their keys.
constexpr std::size_t SEARCH_UP_TO = 16;

// A summary of a key that two keys Lua takes for one share (see keys::compare): keys whose
// summaries differ are different keys, and only keys whose summaries meet are compared.
std::uint64_t key_summary(const Value& key) {
  constexpr std::uint64_t MIX = 0x9E3779B97F4A7C15ULL;
  switch (key.kind()) {
    case Value::Kind::string: {
      const std::string_view s = key.as_string();
      if (s.empty()) return 1;
      return (s.size() * MIX) ^ static_cast<unsigned char>(s[0]) ^
             (std::uint64_t{static_cast<unsigned char>(s[s.size() / 2])} << 8) ^
             (std::uint64_t{static_cast<unsigned char>(s.back())} << 16);
    }
    case Value::Kind::integer: return static_cast<std::uint64_t>(key.as_int()) * MIX;
    case Value::Kind::floating: {
      const double d = key.as_float();
      if (keys::whole_int(d)) return static_cast<std::uint64_t>(static_cast<std::int64_t>(d)) * MIX;
      if (std::isnan(d)) return 2;  // every nan is one key
      std::uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      return bits * MIX;
    }
    case Value::Kind::boolean: return key.as_bool() ? 3 : 4;
    default: return 5 + static_cast<std::uint64_t>(key.kind());  // tables, nil: one per kind
  }
}

bool maps_same(const std::pmr::vector<Entry>& x, const std::pmr::vector<Entry>& y) {
  const std::size_t n = x.size();
  if (n != y.size()) return false;
  if (n <= SEARCH_UP_TO) {
    std::uint64_t ys[SEARCH_UP_TO];
    for (std::size_t i = 0; i < n; ++i) ys[i] = key_summary(y[i].first);
    // A map that holds one key twice equals nothing.
    for (std::size_t i = 1; i < n; ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (ys[i] == ys[j] && keys::equal(y[i].first, y[j].first)) return false;
    for (std::size_t i = 0; i < n; ++i) {
      // Two maps often list their keys in the same order: look at the same place first.
      const std::uint64_t xs = key_summary(x[i].first);
      const Value* match = nullptr;
      for (std::size_t k = 0; k < n && !match; ++k) {
        const std::size_t at = (i + k) % n;
        if (ys[at] == xs && keys::equal(x[i].first, y[at].first)) match = &y[at].second;
      }
      if (!match || !same(x[i].second, *match)) return false;
    }
    return true;
  }
  std::vector<const Entry*> sorted;
  sorted.reserve(n);
  for (const auto& e : y) sorted.push_back(&e);
  auto less = [](const Entry* a, const Entry* b) { return keys::compare(a->first, b->first) < 0; };
  std::sort(sorted.begin(), sorted.end(), less);
  for (std::size_t i = 1; i < n; ++i)
    if (keys::equal(sorted[i - 1]->first, sorted[i]->first)) return false;
  for (const auto& e : x) {
    auto it = std::lower_bound(sorted.begin(), sorted.end(), &e, less);
    if (it == sorted.end() || !keys::equal((*it)->first, e.first) || !same(e.second, (*it)->second))
      return false;
  }
  return true;
}

}  // namespace

bool same(const Value& a, const Value& b) {
  if ((a.is_list() || a.is_map()) && (b.is_list() || b.is_map()) && table_empty(a) &&
      table_empty(b))
    return true;
  if (a.is_map() && b.is_map()) return maps_same(a.as_map().entries, b.as_map().entries);
  if (a.is_list() && b.is_list()) {
    const auto& x = a.as_list();
    const auto& y = b.as_list();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same(x[i], y[i])) return false;
    return true;
  }
  if ((a.is_int() || a.is_float()) && (b.is_int() || b.is_float())) return number_equal(a, b);
  if (a.kind() != b.kind()) return false;
  if (a.is_null()) return true;
  if (a.is_bool()) return a.as_bool() == b.as_bool();
  if (a.is_string()) return a.as_string() == b.as_string();
  return false;
}

}  // namespace trailvex::savedvars
