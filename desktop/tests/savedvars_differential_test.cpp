// Differential test: generated saved files are read by our reader and by the lua5.4
// interpreter; a small Lua script dumps what it loaded canonically and both dumps must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "kit/temp_dir.h"
#include "savedvars.h"
#include "savedvars_testing.h"

namespace trailvex {
namespace {

using namespace savedvars;

// Canonical text of a loaded value: nils are dropped (Lua cannot hold them), lists and maps
// are both tables of key=value pairs sorted by the key's canonical text.
const char* DUMP_LUA = R"LUA(
local function hex(s)
  return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end
local dump
function dump(v)
  local t = type(v)
  if t == "boolean" then return tostring(v) end
  if t == "number" then
    if math.type(v) == "integer" then return "i:" .. string.format("%d", v) end
    return "f:" .. string.format("%a", v)
  end
  if t == "string" then return "s:" .. hex(v) end
  if t == "table" then
    local items = {}
    for k, x in pairs(v) do items[#items + 1] = dump(k) .. "=" .. dump(x) end
    table.sort(items)
    return "{" .. table.concat(items, ",") .. "}"
  end
  error("unexpected " .. t)
end
for i = 1, #arg do
  local f = assert(io.open(arg[i], "rb"))
  local text = f:read("a")
  f:close()
  local env = {}
  local chunk = assert(load(text, "saved", "t", env))
  chunk()
  local names = {}
  for k in pairs(env) do names[#names + 1] = k end
  table.sort(names)
  local out = {}
  for _, k in ipairs(names) do out[#out + 1] = k .. "=" .. dump(env[k]) end
  io.write(table.concat(out, ";"), "\n")
end
)LUA";

// The digits must match those of hex in the Lua script: two lowercase ones for a byte. The loop
// variable is unsigned because a signed byte such as 0xc3 would be passed on as a negative int and
// print as ffffffc3, cut to ff by the three-byte buffer.
std::string hex(std::string_view s) {
  std::string out;
  char buf[3];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// `whole_as_int`: whole floats as the integers the writer gives them back as.
std::string dump(const Value& v, bool whole_as_int = false) {
  char buf[64];
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  if (v.is_int()) return "i:" + std::to_string(v.as_int());
  // A whole float such as 3.0 becomes i:3 here, and -0.0 becomes i:0. The bound lies just below
  // 2^63, about 9.223e18, so the cast to int64 stays defined. Infinity equals its own trunc but
  // fails the bound, and so stays a float.
  if (v.is_float() && whole_as_int && std::trunc(v.as_float()) == v.as_float() &&
      std::fabs(v.as_float()) < 9.2e18)
    return "i:" + std::to_string(static_cast<std::int64_t>(v.as_float()));
  if (v.is_float()) {
    // Hexadecimal float text shows the exact value, as the script's own %a does, so two doubles
    // that differ in the last bit give different dumps.
    std::snprintf(buf, sizeof buf, "%a", v.as_float());
    return std::string("f:") + buf;
  }
  if (v.is_string()) return "s:" + hex(v.as_string());
  std::vector<std::string> items;
  if (v.is_list()) {
    // A nil is skipped but still takes up its position, as in Lua: {1, nil, 3} dumps as
    // {i:1=i:1,i:3=i:3}.
    for (std::size_t i = 0; i < v.as_list().size(); ++i)
      if (!v.as_list()[i].is_null())
        items.push_back("i:" + std::to_string(i + 1) + "=" + dump(v.as_list()[i], whole_as_int));
  } else {
    // Nils are not dropped on this branch, so callers skip a nil before calling dump, and the
    // generator writes false in place of nil in keyed tables.
    for (const auto& [k, x] : v.as_map().entries)
      items.push_back(dump(k, whole_as_int) + "=" + dump(x, whole_as_int));
  }
  // Lua's pairs gives no fixed order, so both sides sort the finished key=value texts before
  // joining them.
  std::sort(items.begin(), items.end());
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "}";
}

// Writes random saved files in the forms the game and a hand editor may use.
class Generator {
 public:
  // The seed fixes the whole sequence of files, so a failure can be repeated by running the test
  // again.
  explicit Generator(unsigned seed) : rng_(seed) {}

  // Produces one to four assignments with filler around them. Names can be as short as one letter,
  // so the same name may be assigned twice; the later assignment then counts, and a later nil
  // removes the name.
  std::string file() {
    std::string out;
    int n = pick(1, 4);
    for (int i = 0; i < n; ++i) {
      out += filler();
      out += name() + " = " + value(0) + "\n";
    }
    out += filler();
    // About one file in three gets Windows line breaks throughout, also inside block comments and
    // after a backslash in strings.
    if (pick(0, 2) == 0) out = crlf(out);
    return out;
  }

 private:
  // Both ends are included, so pick(0, 2) == 0 holds about one time in three.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string name() {
    static const char* KEYWORDS[] = {"and",   "break", "do",       "else", "elseif", "end",
                                     "false", "for",   "function", "goto", "if",     "in",
                                     "local", "nil",   "not",      "or",   "repeat", "return",
                                     "then",  "true",  "until",    "while"};
    // Digits appear only among the later characters, since a Lua name cannot start with one.
    const std::string first = "abcXYZ_";
    const std::string rest = "abcXYZ_019";
    for (;;) {
      std::string s(1, first[pick(0, int(first.size()) - 1)]);
      int n = pick(0, 6);
      for (int i = 0; i < n; ++i) s += rest[pick(0, int(rest.size()) - 1)];
      if (std::find(std::begin(KEYWORDS), std::end(KEYWORDS), s) == std::end(KEYWORDS)) return s;
    }
  }

  std::string filler() {
    switch (pick(0, 5)) {
      case 0: return " ";
      case 1: return "\n\t";
      case 2: return " -- a line comment\n";
      // The line comment brings its own newline; without it the comment would swallow whatever is
      // appended next.
      case 3: return "--[[ a block\ncomment ]]";
      case 4: return "\n";
      default: return "";
    }
  }

  std::string crlf(const std::string& s) {
    std::string out;
    for (char c : s) {
      // The generated text has carriage returns only as the escape \r, never as raw bytes, so no
      // line break gets two of them.
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  }

  std::string integer() {
    switch (pick(0, 5)) {
      case 0: return std::to_string(pick(-1000, 1000));
      case 1: {
        // Up to 2^53 in size, integers are also exact as doubles; the hexadecimal case below goes
        // beyond that.
        std::int64_t limit = std::int64_t{1} << 53;
        return std::to_string(std::uniform_int_distribution<std::int64_t>(-limit, limit)(rng_));
      }
      case 2: {
        char buf[40];
        // Two 32-bit draws fill all 64 bits. Lua wraps hexadecimal integers instead of turning
        // them into floats, so 0xFFFFFFFFFFFFFFFF is -1.
        std::uint64_t v = rng_() ^ (std::uint64_t(rng_()) << 32);
        std::snprintf(buf, sizeof buf, "%s0%c%" PRIX64, pick(0, 1) ? "-" : "",
                      pick(0, 1) ? 'x' : 'X', v);
        return buf;
      }
      // Only the low 64 bits count. With 16 or more f digits these are all ones, so Lua reads -1
      // whatever the length.
      case 3: return "0x1" + std::string(pick(16, 20), 'f');  // wider than 64 bits
      // Integer zero has no sign, so this dumps as i:0, while the -0.0 in floating() keeps its
      // sign as a float.
      case 4: return "-0";
      // 1e20 written in decimal is above the int64 maximum of about 9.22e18, and Lua reads such a
      // decimal as a float, not as a wrapped integer.
      default: return "100000000000000000000";
    }
  }

  std::string floating() {
    char buf[64];
    switch (pick(0, 8)) {
      case 0:
        std::snprintf(buf, sizeof buf, "%.17g",
                      std::uniform_real_distribution<double>(-1e6, 1e6)(rng_));
        break;
      case 1:
        std::snprintf(buf, sizeof buf, "%.6e",
                      std::uniform_real_distribution<double>(-1, 1)(rng_) * 1e-7);
        break;
      // Lua accepts a number with nothing after the point, such as 7., and one with nothing before
      // it, such as .5 from the next case.
      case 2: std::snprintf(buf, sizeof buf, "%d.", pick(0, 99)); break;
      case 3: std::snprintf(buf, sizeof buf, ".%d", pick(0, 999)); break;
      case 4: std::snprintf(buf, sizeof buf, "%dE%+d", pick(1, 9), pick(-30, 30)); break;
      // An exponent alone makes a float: 4e2 is 400.0 and dumps with f:, not i:400.
      case 5: std::snprintf(buf, sizeof buf, "%de%d", pick(1, 9), pick(0, 5)); break;
      // Both overflow a double and are read as infinity with the sign given.
      case 6: return pick(0, 1) ? "1e999" : "-1e400";
      case 7: return "-0.0";
      default: std::snprintf(buf, sizeof buf, "%.3f", pick(-5000, 5000) / 7.0); break;
    }
    return buf;
  }

  // Returns source text with its quotes and escapes, not the string's value. A decimal escape
  // takes at most three digits, so \1234 means byte 123, which is {, followed by the digit 4.
  // Pieces such as --, ]] and { check that a reader does not take string contents for comments or
  // tables.
  std::string string_token() {
    static const char* PIECES[] = {"a",
                                   "Zz",
                                   " ",
                                   "\\n",
                                   "\\t",
                                   "\\\\",
                                   "\\\"",
                                   "\\'",
                                   "\\65",
                                   "\\0",
                                   "\\127",
                                   "\\1234",
                                   "\\a\\b\\f\\v\\r",
                                   "\\\n",
                                   "\xc3\xa9",
                                   "\xe2\x82\xac",
                                   "\xf0\x9f\x98\x80",
                                   "--",
                                   "]]",
                                   "{",
                                   "=",
                                   ";"};
    char quote = pick(0, 1) ? '"' : '\'';
    std::string s(1, quote);
    int n = pick(0, 6);
    for (int i = 0; i < n; ++i) {
      std::string piece = PIECES[pick(0, int(std::size(PIECES)) - 1)];
      if (piece == "'" || piece == "\"") continue;
      s += piece;
    }
    if (pick(0, 3) == 0) s += quote == '"' ? "'" : "\"";  // the other quote, unescaped
    return s + quote;
  }

  std::string value(int depth) {
    // Kinds 6 to 8 are tables. From depth 5 on they cannot be picked, which ends the recursion:
    // tables nest at most five deep.
    int kind = pick(0, depth > 4 ? 5 : 8);
    switch (kind) {
      case 0: return integer();
      case 1: return floating();
      case 2:
      case 3: return string_token();
      case 4: return pick(0, 1) ? "true" : "false";
      // A nil comes up in one of four picks here, otherwise another integer.
      case 5: return pick(0, 3) ? integer() : "nil";
      default: return table(depth + 1);
    }
  }

  std::string key(int depth) {
    switch (pick(0, 6)) {
      case 0: return name() + " = ";
      case 1: return "[" + string_token() + "] = ";
      // These keys can meet the positions of unkeyed entries, as in {7, [1] = 8}, so both readers
      // must settle on the same winner.
      case 2: return "[" + std::to_string(pick(-2, 8)) + "] = ";
      case 3: return "[" + floating() + "] = ";
      case 4: return std::string("[") + (pick(0, 1) ? "true" : "false") + "] = ";
      // Lua turns a float key with a whole value into an integer key, so [2.0] and [2] are the
      // same entry and dump as i:2.
      case 5: return "[" + std::to_string(pick(1, 4)) + ".0] = ";
      // An empty key leaves the entry positional, which mixes list entries into a keyed table.
      default: (void)depth; return "";
    }
  }

  std::string table(int depth) {
    std::string out = "{";
    int n = pick(0, 7);
    bool keyed = pick(0, 2) == 0;
    for (int i = 0; i < n; ++i) {
      out += filler();
      if (keyed) {
        std::string k = key(depth);
        // An entry whose key would be infinite loses the key and becomes positional; infinities
        // still occur as values.
        if (k.find("1e999") != std::string::npos || k.find("e400") != std::string::npos) k = "";
        out += k;
      }
      std::string v = value(depth);
      if (v == "nil" && keyed) v = "false";  // Lua keeps no nil; checked by the unit tests
      out += v;
      // Lua needs a separator between entries (ours does not; the unit tests cover that).
      int sep = pick(0, 2);
      if (sep == 0)
        out += ",";
      else if (sep == 1)
        out += ";";
      else
        out += ", -- [" + std::to_string(i + 1) + "]\n";
    }
    out += filler();
    return out + "}";
  }

  // All picks draw from this one stream, so adding or removing a draw anywhere changes everything
  // generated after it.
  std::mt19937 rng_;
};

// Runs one interpreter over all the files and returns one line for each, in the order given.
// Strings are dumped as hex, so no value can break a line. Paths are put in single quotes for the
// shell and so must not contain one.
std::string run_lua(const std::vector<std::string>& files, const testing::TempDir& dir) {
  std::string script = (dir / "dump.lua").string();
  testing::write_text(script, DUMP_LUA);
  std::string command = "lua5.4 '" + script + "'";
  for (const auto& f : files) command += " '" + f + "'";
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The script's assert ends it with a non-zero status. This check does not stop the test, so
  // callers still get the lines printed before the failure.
  EXPECT_EQ(pclose(p), 0);
  return out;
}

TEST(SavedVarsDifferential, AgreesWithLua) {
  testing::TempDir dir;
  Generator gen(20261215);
  std::vector<std::string> texts, files;
  // All files are written first, so that Lua is started once and not 400 times.
  for (int i = 0; i < 400; ++i) {
    texts.push_back(gen.file());
    files.push_back((dir / ("f" + std::to_string(i) + ".lua")).string());
    testing::write_text(files.back(), texts.back());
  }
  std::string lua_out = run_lua(files, dir);
  std::size_t at = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::size_t nl = lua_out.find('\n', at);
    // The script stops at the first file it cannot load, so the first missing line belongs to that
    // file.
    ASSERT_NE(nl, std::string::npos) << "lua stopped at file " << i;
    std::string expected = lua_out.substr(at, nl - at);
    at = nl + 1;
    Saved saved = read_saved(decode_saved(texts[i]));
    std::string ours;
    for (const auto& [name, v] : saved.values) {
      // Assigning nil in Lua leaves no global behind, so the script never lists such a name. The
      // rest must come in sorted order, as the script sorts its names.
      if (v.is_null()) continue;
      if (!ours.empty()) ours += ";";
      ours += name + "=" + dump(v);
    }
    ASSERT_EQ(ours, expected) << "file " << i << ":\n" << texts[i];
    // Read from the bytes without decoding them first: the same values and positions.
    Saved direct = read_saved_file(texts[i]);
    // Equal sizes together with the lookups by name below show that both reads hold the same
    // names.
    ASSERT_EQ(direct.values.size(), saved.values.size());
    for (const auto& [name, v] : saved.values) {
      if (!v.is_null()) {
        EXPECT_EQ(dump(direct.values.at(name)), dump(v)) << name;
      }
      // Positions are compared for nil values too, which dump cannot take.
      EXPECT_EQ(direct.spans.at(name).start, saved.spans.at(name).start) << name;
      EXPECT_EQ(direct.spans.at(name).end, saved.spans.at(name).end) << name;
    }
    // The writer gives every value back in a form both readers read the same way.
    for (const auto& [name, v] : saved.values) {
      try {
        std::string text = lua(v);
        EXPECT_TRUE(same(read_saved("X = " + text).values.at("X"), v)) << text;
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "cannot write nil");  // a list holding a nil
      }
    }
  }
}

// Large generated files read from their path, where the parser lends the text it has passed to
// the values as it goes: the same values as Lua's and as a read of the bytes, the same spans,
// and a failure at the end of the file reported at the same place. Long comments and strings
// lie across the places where text is lent, and wide characters before every position.
TEST(SavedVarsDifferential, ReadFromAPathAgreesWithLuaAndWithTheBytes) {
  testing::TempDir dir;
  Generator gen(4107);
  std::string big;
  int k = 0;
  while (big.size() < 9'000'000) {
    // Pieces are decoded before they are joined, so the Windows line breaks some of them have do
    // not reach the large file; decoding is checked at the end of the test.
    std::string piece = decode_saved(gen.file());
    // The comment's text after the dashes and space takes 10 bytes for 5 characters, so byte
    // positions and character positions drift further apart with each piece.
    big += "-- \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\n" + piece;
    // Generated names use no L, so the names of the long strings added here, such as L700, cannot
    // clash with them.
    if (++k % 500 == 0) big += "--[[" + std::string(300'000, 'c') + "]]\n";
    if (k % 700 == 0)
      big += "L" + std::to_string(k) + " = \"" + std::string(2'500'000, 's') + "\"\n";
  }
  const std::string file = (dir / "big.lua").string();
  testing::write_text(file, big);
  Saved bytes = read_saved_file(big);
  // Switched on after the reference read of the bytes and left on for the later reads, the failing
  // ones included.
  scribble_lent_text(true);
  Saved path = read_saved_path(file);
  ASSERT_EQ(path.values.size(), bytes.values.size());
  std::string ours;
  for (const auto& [name, v] : path.values) {
    const Span a = path.spans.at(name), b = bytes.spans.at(name);
    EXPECT_EQ(std::make_tuple(a.start, a.end, a.byte_start, a.byte_end),
              std::make_tuple(b.start, b.end, b.byte_start, b.byte_end))
        << name;
    // The spans above are compared first, so names holding nil are covered as well.
    if (v.is_null()) continue;
    EXPECT_EQ(dump(v), dump(bytes.values.at(name))) << name;
    if (!ours.empty()) ours += ";";
    ours += name + "=" + dump(v);
  }
  std::string lua_out = run_lua({file}, dir);
  ASSERT_FALSE(lua_out.empty());
  // Leaves out the newline that ends the script's line; the check above keeps the length from
  // going below zero.
  EXPECT_EQ(ours, lua_out.substr(0, lua_out.size() - 1));

  // These endings break off or go wrong only after the whole large text has been read: a name
  // without a value, a wrong bracket, an open table and a dangling operator.
  for (const std::string& tail : {std::string("Z = 1 Y"), std::string("Z = { 1, 2 ]"),
                                  std::string("Z = {\n"), std::string("Z = 1 +")}) {
    testing::write_text(file, big + tail);
    std::string expected, got;
    try {
      read_saved_file(big + tail);
    } catch (const Error& e) {
      expected = e.what();
    }
    try {
      read_saved_path(file);
    } catch (const Error& e) {
      got = e.what();
    }
    // Without this check, two reads that both accepted the text would leave both messages empty
    // and seem to agree.
    EXPECT_FALSE(expected.empty()) << tail;
    EXPECT_EQ(got, expected) << tail;
  }
  // A file that needs decoding is read as its bytes are.
  testing::write_text(file, big + "Z = 'a\r\nb'\r\n");
  // Only our two reads are compared, since Lua does not allow an unescaped line break inside a
  // quoted string.
  EXPECT_EQ(dump(read_saved_path(file).values.at("Z")),
            dump(read_saved_file(big + "Z = 'a\r\nb'\r\n").values.at("Z")));
  EXPECT_THROW(read_saved_path((dir / "none.lua").string()), std::system_error);
  // The switch is not tied to any object, so it is turned off again for whatever runs next.
  scribble_lent_text(false);
}

// The writer's output of generated values is read by Lua as the same values.
TEST(SavedVarsDifferential, LuaReadsTheWritersText) {
  testing::TempDir dir;
  Generator gen(7);
  std::vector<std::string> files, ours;
  for (int i = 0; i < 200; ++i) {
    Saved saved = read_saved(decode_saved(gen.file()));
    std::string text, dumped;
    for (const auto& [name, v] : saved.values) {
      std::string written;
      try {
        written = lua(v);
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "cannot write nil");
        // A value the writer refuses is left out of both the text and the expected dump. If all
        // are refused, the file is empty and both sides give an empty line.
        continue;
      }
      text += name + " = " + written + "\n";
      if (!dumped.empty()) dumped += ";";
      // The writer gives 3.0 back as an integer, so Lua reports i:3; a plain dump would expect a
      // float here and fail.
      dumped += name + "=" + dump(v, true);
    }
    files.push_back((dir / ("w" + std::to_string(i) + ".lua")).string());
    testing::write_text(files.back(), text);
    ours.push_back(dumped);
  }
  std::string lua_out = run_lua(files, dir);
  std::size_t at = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::size_t nl = lua_out.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    // Does not stop at a mismatch, so one run shows all files that differ, each with the text
    // written for it.
    EXPECT_EQ(lua_out.substr(at, nl - at), ours[i]) << testing::read_text(files[i]);
    at = nl + 1;
  }
}

}  // namespace
}  // namespace trailvex
