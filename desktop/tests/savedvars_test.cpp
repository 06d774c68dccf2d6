// The saved-variables reader and writer: reading, writing, equality and every message.
#include "savedvars.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>

namespace trailvex {
namespace {

using namespace savedvars;

// Offsets in the span test are searched for in this text, so the last brace must stay directly
// before Count.
const char* EXAMPLE =
    "TrailvexRecords = {\n"
    "\t[\"share\"] = true,\n"
    "\t[\"rows\"] = {\n"
    "\t\t{\n"
    "\t\t\t[\"id\"] = 41,\n"
    "\t\t\t[\"at\"] = 360,\n"
    "\t\t}, -- [1]\n"
    "\t\t{\n"
    "\t\t\t[\"id\"] = 42,\n"
    "\t\t\t[\"at\"] = 420,\n"
    "\t\t}, -- [2]\n"
    "\t},\n"
    "\t[\"chars\"] = {\n"
    "\t\t\"a\", -- [1]\n"
    "\t},\n"
    "}\n"
    "Count = 7 -- a comment\n";

// Returns a copy, which outlives the local Saved. Positions in messages are shifted by the four
// characters put in front.
Value read_one(const std::string& text) {
  auto saved = read_saved("X = " + text);
  return saved.values.at("X");
}

// Text that reads without an error gives a marker, so a case that wrongly succeeds shows up as a
// mismatch with the expected message.
std::string error_of(const std::string& text) {
  try {
    read_saved(text);
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(SavedVars, ReadsTheGamesLayoutWithSpans) {
  std::string text = EXAMPLE;
  Saved saved = read_saved(text);
  ASSERT_EQ(saved.values.size(), 2u);
  const Value& records = saved.values.at("TrailvexRecords");
  ASSERT_TRUE(records.is_map());
  EXPECT_TRUE(records.as_map().find("share")->as_bool());
  const List& rows = records.as_map().find("rows")->as_list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].as_map().find("id")->as_int(), 41);
  EXPECT_EQ(rows[1].as_map().find("id")->as_int(), 42);
  EXPECT_EQ(records.as_map().find("chars")->as_list().at(0).as_string(), "a");
  EXPECT_EQ(saved.values.at("Count").as_int(), 7);

  // Spans run from the first character of the name to just past the value. The end is exclusive,
  // so it is the brace's offset plus one, and the comment after 7 is not part of Count's span.
  std::size_t brace = text.find("}\nCount");
  EXPECT_EQ(saved.spans.at("TrailvexRecords").start, 0u);
  EXPECT_EQ(saved.spans.at("TrailvexRecords").end, brace + 1);
  std::size_t seven = text.find("7 --");
  EXPECT_EQ(saved.spans.at("Count").start, text.find("Count"));
  EXPECT_EQ(saved.spans.at("Count").end, seven + 1);
  // The text is plain ASCII, so byte and character offsets are equal.
  EXPECT_EQ(saved.spans.at("Count").byte_end, seven + 1);
}

TEST(SavedVars, WritesBackWithoutARowAndReadsTheSame) {
  Saved saved = read_saved(EXAMPLE);
  Value records = saved.values.at("TrailvexRecords");
  for (auto& e : records.as_map().entries)
    if (e.first.as_string() == "rows") e.second.as_list().erase(e.second.as_list().begin());
  std::string text = "TrailvexRecords = " + lua(records);
  // The writer sorts keys, so chars comes first although it was read last, and at stands before
  // id. It adds no indentation. The index comments are counted anew: the row with id 42 was [2]
  // and is now [1].
  EXPECT_EQ(text,
            "TrailvexRecords = {\n"
            "[\"chars\"] = {\n"
            "\"a\", -- [1]\n"
            "},\n"
            "[\"rows\"] = {\n"
            "{\n"
            "[\"at\"] = 420,\n"
            "[\"id\"] = 42,\n"
            "}, -- [1]\n"
            "},\n"
            "[\"share\"] = true,\n"
            "}");
  EXPECT_TRUE(same(read_saved(text).values.at("TrailvexRecords"), records));
}

// What each text reads as, shown by the writer's text of the value and its kind.
struct ReadCase {
  // The value alone; read_one puts the assignment in front.
  const char* text;
  // The name kind_name gives. An empty string marks a row the loop passes over.
  const char* kind;
  // The writer's text, which settles form and key order as well as the value.
  const char* written;
};

TEST(SavedVars, ReadsEachForm) {
  // Keys 1 to n make a list in any order, and [1.0] counts as 1, but a gap such as 1 and 3 leaves
  // a map. Map keys are sorted by their written text, so [10] stands before [2]. A positional
  // entry beats an explicit [1]. Decimals pass through a double: 9007199254740993 becomes ...992,
  // and 9223372036854775807 becomes a float. Hex is exact and wraps, so 0x10000000000000001 is 1.
  // An integer a decimal would round is therefore written in hex.
  const ReadCase cases[] = {
      {"{}", "map", "{\n}"},
      {"{ }", "map", "{\n}"},
      {"{ [1] = \"a\", [2] = \"b\" }", "list", "{\n\"a\", -- [1]\n\"b\", -- [2]\n}"},
      {"{ [2] = \"b\", [1] = \"a\" }", "list", "{\n\"a\", -- [1]\n\"b\", -- [2]\n}"},
      {"{ [1] = \"a\", [3] = \"c\" }", "map", "{\n[1] = \"a\",\n[3] = \"c\",\n}"},
      {"{ \"b\", [1] = \"a\" }", "list", "{\n\"b\", -- [1]\n}"},
      {"{ [\"x\"] = nil }", "map", "{\n}"},
      {"{ x = 1 }", "map", "{\n[\"x\"] = 1,\n}"},
      {"{1 2}", "list", "{\n1, -- [1]\n2, -- [2]\n}"},
      {"{1; 2,}", "list", "{\n1, -- [1]\n2, -- [2]\n}"},
      {"{ [\"B\"] = 1, [\"a\"] = 2, [2] = 3, [10] = 4 }", "map",
       "{\n[\"B\"] = 1,\n[\"a\"] = 2,\n[10] = 4,\n[2] = 3,\n}"},
      {"{ [1] = 1, [1] = 2 }", "list", "{\n2, -- [1]\n}"},
      {"{ [\"k\"] = 1, [\"j\"] = 2, [\"k\"] = 3 }", "map", "{\n[\"j\"] = 2,\n[\"k\"] = 3,\n}"},
      {"{ [true] = 1, [0.5] = 2 }", "map", "{\n[0.5] = 2,\n[true] = 1,\n}"},
      {"{ [1.0] = \"a\" }", "list", "{\n\"a\", -- [1]\n}"},
      {"{ x }", "", ""},  // a name that is not a key is no value: checked in the errors
      {"5", "integer", "5"},
      {"-5", "integer", "-5"},
      {"5.0", "float", "5"},
      {"1e3", "float", "1000"},
      {"0x1F", "integer", "31"},
      {"-0x10", "integer", "-16"},
      {".5", "float", "0.5"},
      {"-.5", "float", "-0.5"},
      {"5.", "float", "5"},
      {"1.e2", "float", "100"},
      {"-0", "integer", "0"},
      {"-0.0", "float", "0"},
      {"0xFFFFFFFFFFFFFFFF", "integer", "-1"},
      {"0x7FFFFFFFFFFFFFFF", "integer", "0x7fffffffffffffff"},
      {"-0x20000000000001", "integer", "-0x20000000000001"},
      {"0x8000000000000000", "integer", "-9223372036854775808"},
      {"9007199254740994", "integer", "9007199254740994"},
      {"0x10000000000000001", "integer", "1"},
      {"9007199254740993", "integer", "9007199254740992"},
      {"9223372036854775807", "float", "9223372036854775808"},
      {"100000000000000000000", "float", "100000000000000000000"},
      {"1e999", "float", "1e999"},
      {"-1e999", "float", "-1e999"},
      {"1e-999", "float", "0"},
      {"0.00001", "float", "1e-05"},
      {"0.000015", "float", "1.5e-05"},
      {"123.456", "float", "123.456"},
      {"0.1", "float", "0.1"},
      {"true", "boolean", "true"},
      {"false", "boolean", "false"},
      {"\"a\\65\\n\"", "string", "\"aA\\n\""},
      {"'it\\'s'", "string", "\"it's\""},
      {"\"\\q\"", "string", "\"q\""},
      {"\"\\1234\"", "string", "\"{4\""},
      {"\"a\\\nb\"", "string", "\"a\\nb\""},
      {"\"tab\\tcr\\r\"", "string", "\"tab\tcr\\r\""},
      {"\"q\\\"b\\\\\"", "string", "\"q\\\"b\\\\\""},
      {"'multi\nline'", "string", "\"multi\\nline\""},
      {"--[[ block\n comment ]] 3", "integer", "3"},
      {"--[[ unclosed is a line comment\n 4", "integer", "4"},
      {"{ 0x }", "", ""},
  };
  for (const auto& c : cases) {
    if (std::string(c.kind).empty()) continue;
    SCOPED_TRACE(c.text);
    Value v = read_one(c.text);
    EXPECT_EQ(v.kind_name(), std::string(c.kind));
    EXPECT_EQ(lua(v), c.written);
    // What the writer gives back reads as the same value.
    EXPECT_TRUE(same(read_one(lua(v)), v));
  }
}

TEST(SavedVars, ListWithANullCannotBeWritten) {
  Value v = read_one("{ \"a\", nil, \"c\" }");
  ASSERT_TRUE(v.is_list());
  // The nil keeps its place, so the list has three elements and "c" stays third. The writer
  // refuses it, as it has no form for a nil element.
  ASSERT_EQ(v.as_list().size(), 3u);
  EXPECT_TRUE(v.as_list()[1].is_null());
  try {
    lua(v);
    FAIL() << "wrote a nil";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "cannot write nil");
  }
  try {
    // Lua has no literal for nan, so this must fail too instead of writing text that reads as
    // something else.
    lua(Value(std::nan("")));
    FAIL() << "wrote nan";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "cannot write nan");
  }
}

TEST(SavedVars, WhiteSpaceAndCommentsAloneAreNoAssignments) {
  EXPECT_TRUE(read_saved("").values.empty());
  EXPECT_TRUE(read_saved("  \n\t-- nothing\n--[[ more\n]]\r\n").values.empty());
  // A block comment without its end counts as a line comment. It runs to the end of the text here,
  // so this is no error.
  EXPECT_TRUE(read_saved("--[[ never closed").values.empty());
}

TEST(SavedVars, LaterAssignmentWins) {
  // No newline or semicolon is needed between assignments. The span is that of the second one,
  // whose name stands at character 6.
  Saved s = read_saved("A = 1 A = { 2 }");
  EXPECT_TRUE(s.values.at("A").is_list());
  EXPECT_EQ(s.spans.at("A").start, 6u);
}

// A text and the full message it must give, position included.
struct ErrorCase {
  const char* text;
  const char* message;
};

TEST(SavedVars, EveryMessage) {
  // This message has no position. It comes from a check that the whole text splits into known
  // tokens, made before the grammar is looked at, so a stray ~ at the end hides an earlier wrong
  // bracket. The string must live as long as cases, which keeps pointers into it.
  const std::string unknown = "the saved file has text this reader does not understand";
  // Positions count from zero, and a missing token at the end is reported at the text's length: "X
  // = 1 Y" is 7 characters long, so the missing = is at 7. With é and € in a string, ten
  // characters take 13 bytes and the message says 10. In "{ 0x }" the 0 is read as a number and
  // the x after it is the unexpected token.
  const ErrorCase cases[] = {
      {"X = 1 + 2", unknown.c_str()},
      {"X = -", unknown.c_str()},
      {"X = - 5", unknown.c_str()},
      {"X = (1)", unknown.c_str()},
      {"X = #", unknown.c_str()},
      {"X = .", unknown.c_str()},
      {"X = \"never closed", unknown.c_str()},
      {"X = 'a\\", unknown.c_str()},
      {"X = { 1, 2 ] } ~", unknown.c_str()},  // the coverage test outranks the grammar
      {"X = 5e+", unknown.c_str()},
      {"X = \"\xc3\xa9\" +", unknown.c_str()},
      {"X = 1 Y", "expected = at character 7"},
      {"X = { 1, 2 ]", "unexpected ']' at character 11"},
      {"X = { 1, 2", "expected } at character 10"},
      {"X = { [1 = 2 }", "expected ] at character 9"},
      {"X = { [1] 2 }", "expected = at character 10"},
      {"X = foo", "unexpected 'foo' at character 4"},
      {"X = }", "unexpected '}' at character 4"},
      {"X = { x }", "unexpected 'x' at character 6"},
      {"X = { 0x }", "unexpected 'x' at character 7"},
      {"= 1", "expected a name at character 0"},
      {"X = 1 5 = 2", "expected a name at character 6"},
      {"X = 1 \"s\"", "expected a name at character 6"},
      {"X =", "unexpected end of the saved file at character 3"},
      {"X = {", "expected } at character 5"},
      {"X = { [", "unexpected end of the saved file at character 7"},
      {"X = { [ {} ] = 1 }", "a table cannot be a map key at character 8"},
      {"X = { [nil] = 1 }", "a map key cannot be nil at character 7"},
      // Positions count characters (code points), not bytes.
      {"X = \"\xc3\xa9\xe2\x82\xac\" Y", "expected = at character 10"},
      {"\xc3\xa9", unknown.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.message);
  }
}

TEST(SavedVars, TakeAndPeek) {
  Reader r("A = { 1 }");
  // Peeking twice gives the same token, since only take moves on.
  EXPECT_EQ(r.peek().kind, TokenKind::name);
  EXPECT_EQ(r.peek().text, "A");
  Token a = r.take();
  EXPECT_EQ(a.start, 0u);
  EXPECT_EQ(a.end, 1u);
  {
    Reader wrong("A = { 1 }");
    wrong.take();
    try {
      // With an argument, take demands that very text. The next token is the = at character 2, so
      // asking for a brace fails there.
      wrong.take("{");
      FAIL();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "expected { at character 2");
    }
  }
  EXPECT_EQ(r.take("=").text, "=");
  // Reads from the opening brace through the closing one, which leaves the reader at the end of
  // the text.
  Value t = r.table();
  EXPECT_TRUE(t.is_list());
  // Past the last token, peek gives an empty token of kind none that starts and ends at the text's
  // length, 9 here. Messages about missing tokens take their position from such a place.
  EXPECT_EQ(r.peek().kind, TokenKind::none);
  EXPECT_TRUE(r.peek().text.empty());
  EXPECT_EQ(r.peek().start, 9u);
  EXPECT_EQ(r.peek().end, 9u);
  try {
    r.take("}");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "expected } at character 9");
  }
}

TEST(SavedVars, DeepNestingIsAnErrorNotACrash) {
  // The first brace stands at character 4, so the error at 204 names the 201st table. The reader
  // must stop there and not recurse 100,000 levels, which could use up the stack.
  std::string deep = "X = " + std::string(100000, '{') + std::string(100000, '}');
  EXPECT_EQ(error_of(deep), "tables nested too deeply at character 204");
  std::string fine =
      "X = " + std::string(Reader::MAX_DEPTH, '{') + std::string(Reader::MAX_DEPTH, '}');
  // The deepest allowed nesting must also pass through the writer and same, which have to go just
  // as deep.
  Value v = read_saved(fine).values.at("X");
  EXPECT_TRUE(same(read_one(lua(v)), v));
}

TEST(SavedVars, Unquote) {
  // At most three digits belong to a decimal escape, so \1234 is character 123, a brace, followed
  // by a 4. An escape above 127 gives a UTF-8 character: \233 becomes the two bytes of é.
  const std::pair<const char*, const char*> cases[] = {
      {"\"\"", ""},
      {"''", ""},
      {"\"a\\65\\n\"", "aA\n"},
      {"\"\\1234\"", "{4"},
      {"\"\\a\\b\\f\\v\\t\\r\"", "\a\b\f\v\t\r"},
      {"\"\\233\"", "\xc3\xa9"},
      {"'\\\"\\''", "\"'"},
      {"\"\\\\n\"", "\\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unquote(in), std::string(out)) << in;
  // Kept out of the table because a zero byte would end the expected C string and make it look
  // empty.
  EXPECT_EQ(unquote("\"\\0\""), std::string(1, '\0'));
}

TEST(SavedVars, LuaString) {
  // Backslash, double quote, newline and carriage return are escaped. A tab and a single quote go
  // out as they are.
  EXPECT_EQ(lua_string("a\\b\"c\nd\re\tf'"), "\"a\\\\b\\\"c\\nd\\re\tf'\"");
}

TEST(SavedVars, NumberForms) {
  // Whole values are written with all their digits and without a point, and minus zero loses its
  // sign. Other values use a short form that must read back as the same double.
  const std::pair<double, const char*> cases[] = {
      {3.0, "3"},
      {-0.0, "0"},
      {1e20, "100000000000000000000"},
      {0.00001, "1e-05"},
      {0.000015, "1.5e-05"},
      {0.5, "0.5"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {-2.5e-7, "-2.5e-07"},
      {1.5e300, "1.5e+300"},
      {1e-300, "1e-300"},
  };
  for (const auto& [d, text] : cases) {
    std::string got = lua(Value(d));
    // The table's text only picks out this row. The value is whole, so 301 digits are written, too
    // long to list.
    if (std::string(text) == "1.5e+300") {
      // Whole: all its digits, which read back as the same float.
      EXPECT_EQ(got.size(), 301u);
      EXPECT_TRUE(same(read_one(got), Value(d)));
      continue;
    }
    EXPECT_EQ(got, text) << d;
    EXPECT_TRUE(same(read_one(got), Value(d))) << d;
  }
  // The smallest integer is a power of two, so its decimal form loses nothing on the way through a
  // double.
  EXPECT_EQ(lua(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

TEST(SavedVars, Same) {
  // An empty table has no entries to tell a list from a map, so the two kinds are equal. Once
  // filled they differ: the list { 1 } is not the map with key 1 and value 1.
  EXPECT_TRUE(same(Value(List{}), Value(Map{})));
  EXPECT_TRUE(same(Value(1), Value(1.0)));
  EXPECT_FALSE(same(Value(1), Value(1.5)));
  EXPECT_FALSE(same(Value(List{Value(1)}), Value(Map{{{Value(1), Value(1)}}})));
  // Entry order and the integer or float kind of a number make no difference, at any depth.
  EXPECT_TRUE(same(read_one("{a=1,b={2}}"), read_one("{b={2.0},a=1}")));
  EXPECT_FALSE(same(read_one("{a=1,b={2}}"), read_one("{b={2},a=1,c=3}")));
  EXPECT_FALSE(same(read_one("{a=1}"), read_one("{b=1}")));
  EXPECT_FALSE(same(Value("1"), Value(1)));
  EXPECT_FALSE(same(Value(true), Value(1)));
  EXPECT_TRUE(same(Value(nullptr), Value(nullptr)));
}

// The keys of two maps match as Lua's keys do, whatever their kinds and however alike they look.
TEST(SavedVars, SameMatchesMapKeysAsLuaDoes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Builds the entries directly, without the reader's merging, so a test can hold nan keys or the
  // same key twice.
  auto map = [](std::vector<std::pair<Value, Value>> entries) {
    Map m;
    for (auto& e : entries) m.entries.emplace_back(e.first, e.second);
    return Value(m);
  };
  // A pair of maps and whether they count as equal.
  struct Case {
    Value a, b;
    bool same;
  };
  // Numeric keys match by value, so 1 is 1.0 and 0 is -0.0, but true is not 1. Strings must be
  // compared in full: the aXbc and aYbc rows differ in a single inner byte.
  const Case cases[] = {
      {map({{1, "x"}, {"k", 2}}), map({{"k", 2}, {1.0, "x"}}), true},
      {map({{0, "x"}}), map({{-0.0, "x"}}), true},
      {map({{nan, 1}}), map({{-nan, 1}}), true},  // every nan is one key
      {map({{inf, 1}, {1.5, 2}}), map({{1.5, 2}, {inf, 1}}), true},
      {map({{inf, 1}}), map({{-inf, 1}}), false},
      {map({{"aXbc", 1}}), map({{"aYbc", 1}}), false},  // alike at the ends and the middle
      {map({{"aXbc", 1}, {"aYbc", 2}}), map({{"aYbc", 2}, {"aXbc", 1}}), true},
      {map({{true, 1}}), map({{1, 1}}), false},
      {map({{"", 1}, {"a", 2}}), map({{"a", 2}, {"", 1}}), true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(same(cases[i].a, cases[i].b), cases[i].same);
    // The answer must not depend on which map comes first.
    EXPECT_EQ(same(cases[i].b, cases[i].a), cases[i].same);
  }
  // A map that holds one key twice equals nothing.
  EXPECT_FALSE(same(map({{"a", 1}, {"b", 2}}), map({{"a", 1}, {"a", 1}})));
  EXPECT_FALSE(same(map({{1, 1}, {2, 2}}), map({{1.0, 1}, {1, 1}})));
}

TEST(SavedVars, DecodeSaved) {
  // CR LF and a lone CR both become one LF.
  EXPECT_EQ(decode_saved("a\r\nb\rc\n"), "a\nb\nc\n");
  EXPECT_EQ(decode_saved("\xc3\xa9"), "\xc3\xa9");
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  EXPECT_EQ(decode_saved("a\xff"
                         "b"),
            "a\xef\xbf\xbd"
            "b");
  // A cut-off but so far valid sequence gives one replacement character. In the next two cases no
  // longer prefix is valid, so each byte gets its own: three for the surrogate, two for the
  // overlong form.
  EXPECT_EQ(decode_saved("\xe2\x82"), "\xef\xbf\xbd");
  EXPECT_EQ(decode_saved("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  EXPECT_EQ(decode_saved("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");                  // overlong
  EXPECT_EQ(decode_saved("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

TEST(SavedVars, LargeMapsKeepOrderAndReplaceInPlace) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "k" + std::to_string(i) + "=" + std::to_string(i) + ",";
  // A repeated key replaces the value where the key first stood. The map keeps 100 entries, and k5
  // stays at index 5 with the value 500.
  text += "k5 = 500 }";
  Value v = read_one(text);
  ASSERT_TRUE(v.is_map());
  ASSERT_EQ(v.as_map().entries.size(), 100u);
  EXPECT_EQ(v.as_map().entries[5].first.as_string(), "k5");
  EXPECT_EQ(v.as_map().entries[5].second.as_int(), 500);
}

TEST(LuaTables, KeysSetToNilAreNoKeys) {
  // { a = nil, 5 } is the list { 5 }, the same value its written form reads back as.
  Value v = read_saved("X = { a = nil, 5 }").values.at("X");
  ASSERT_TRUE(v.is_list());
  EXPECT_EQ(v.as_list().size(), 1u);
  Value again = read_saved("X = " + lua(v)).values.at("X");
  EXPECT_TRUE(same(again, v));
  // With its only key set to nil nothing is left, and an empty table reads as a map.
  EXPECT_TRUE(read_saved("X = { a = nil }").values.at("X").is_map());
  EXPECT_TRUE(read_saved("X = { a = nil }").values.at("X").as_map().entries.empty());
}

// The bytes of a file as the game wrote them: values and character positions are those of the
// decoded text, the spans' byte offsets point into the bytes themselves.
TEST(SavedVars, ReadsAFilesBytesWithSpansInThoseBytes) {
  // Input bytes, and whether those of the assignment to R are valid UTF-8 by themselves.
  struct Case {
    std::string bytes;
    bool records_valid;
  };
  const std::string records = "R = { \"a\", \"b\" }";
  // The rows differ in where decoding changes the text: nowhere, at line ends before and after R,
  // in bytes outside R, and inside R. Only the last may clear R's valid_utf8, as the flag covers
  // one assignment and not the file.
  const Case cases[] = {
      {"X = 1\n" + records + "\nY = 2\n", true},                            // read in place
      {"X = 1\r\n\r" + records + "\r\nY = 2\r\n", true},                    // CR LF and lone CR
      {"X = \"cut \xc3\"\n" + records + "\nY = \"\xff\xfe\"\n", true},      // not UTF-8 outside
      {"X = \"\xe2\x82\xac\"\r\nR = { \"\xc3\", \"b\" }\nY = 2\n", false},  // inside
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Saved file = read_saved_file(c.bytes);
    const std::string text = decode_saved(c.bytes);
    Saved decoded = read_saved(text);
    ASSERT_EQ(file.values.size(), decoded.values.size());
    for (const auto& [name, value] : decoded.values) {
      EXPECT_TRUE(same(file.values.at(name), value)) << name;
      EXPECT_EQ(lua(file.values.at(name)), lua(value));
      const Span& a = file.spans.at(name);
      const Span& b = decoded.spans.at(name);
      EXPECT_EQ(a.start, b.start) << name;
      EXPECT_EQ(a.end, b.end) << name;
      // The same assignment, cut from the bytes, reads as the same value.
      std::string cut = c.bytes.substr(a.byte_start, a.byte_end - a.byte_start);
      // The cut must begin with the name. Using character offsets on the bytes would miss it as
      // soon as a CR LF or a wide character comes before.
      EXPECT_EQ(cut.substr(0, name.size()), name);
      EXPECT_TRUE(same(read_saved(decode_saved(cut)).values.at(name), value)) << cut;
      // For the other names the expected flag is worked out from the cut itself.
      EXPECT_EQ(a.valid_utf8, name == "R" ? c.records_valid : valid_utf8(cut)) << name;
    }
  }
  // Messages count characters of the decoded text: "\xff" is one character, CR LF another.
  try {
    // The byte \xff is character 5, the line end is 7 and Y is 8, so the missing = is at 9,
    // although the input has ten bytes.
    read_saved_file("X = \"\xff\"\r\nY");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "expected = at character 9");
  }
}

// Bytes handed over (a std::string rvalue) are kept by the read, whose strings without escapes
// view them: the values, spans and messages are those of a read of the same bytes in place,
// and the values live as long as the Saved, after every other copy of the bytes is gone.
TEST(SavedVars, ReadsBytesHandedOverAsItReadsThemInPlace) {
  // Forty bytes is more than a Value holds in place, so these strings must be kept somewhere else.
  const std::string note(40, 'n');
  const std::string cases[] = {
      "X = { [\"" + note + "\"] = \"" + note + "\", " + note + "k = '" + note + "', \"é" + note +
          "\" }\nY = \"with \\\"escapes\\\" " + note + "\"\n",
      "X = { [\"" + note + "\"] = \"" + note + "\" }\r\nY = \"\xff" + note + "\"\n",  // decoded
      "X = { \"" + note + "\", }\nY = ",                                              // fails
      "X = { \"" + note + "\" }\nY = \"\xff\" Z",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    // Optional, so that a failed read leaves it empty and the two ways of reading can be compared
    // on failure too.
    std::optional<Saved> in_place;
    std::string message;
    try {
      // The explicit view picks the in-place read. The string bytes lives through the whole pass,
      // so views into it stay valid.
      in_place = read_saved_file(std::string_view(bytes));
    } catch (const Error& e) {
      message = e.what();
    }
    std::optional<Saved> kept;
    try {
      // This copy goes out of scope with the try block. Any view that still pointed into it would
      // dangle in the comparisons below, unless the Saved had taken the bytes over.
      std::string handed = bytes;
      kept = read_saved_file(std::move(handed));
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), message);
      // Both reads must fail, with the same message. The opposite case, where only the first read
      // fails, is caught by the assertion after the block.
      EXPECT_FALSE(in_place);
      continue;
    }
    ASSERT_TRUE(in_place);
    ASSERT_EQ(kept->values.size(), in_place->values.size());
    for (const auto& [name, value] : in_place->values) {
      EXPECT_TRUE(same(kept->values.at(name), value)) << name;
      EXPECT_EQ(lua(kept->values.at(name)), lua(value));
      const Span& a = kept->spans.at(name);
      const Span& b = in_place->spans.at(name);
      EXPECT_EQ(std::tie(a.start, a.end, a.byte_start, a.byte_end, a.valid_utf8),
                std::tie(b.start, b.end, b.byte_start, b.byte_end, b.valid_utf8));
    }
    // A value moved out lives as long as the Saved; a copy lives on its own.
    Value x = std::move(kept->values.at("X"));
    Value copy = x;
    // Frees what the Saved owned. From here on x must not be read, and only the copy is.
    kept.reset();
    EXPECT_EQ(lua(copy), lua(in_place->values.at("X")));
  }
  // The Saved is a temporary that is gone after this line, so v has to be a full copy. The checks
  // below run on that copy.
  const Value v = read_saved_file(std::string(cases[0])).values.at("X");
  ASSERT_EQ(v.as_map().entries.size(), 3u);
  EXPECT_EQ(v.as_map().entries[0].first.as_string(), note);
  EXPECT_EQ(v.as_map().entries[1].first.as_string(), note + "k");
  EXPECT_EQ(v.as_map().entries[1].second.as_string(), note);
  EXPECT_EQ(v.as_map().entries[2].second.as_string(), "é" + note);
}

// A rewrite replaces one assignment's bytes with the writer's text and keeps every other byte.
TEST(SavedVars, RewriteReplacesOneAssignmentAndKeepsTheRest) {
  // The assignment to R stands between others, alone, and after a comment. The first text also has
  // CR LF line ends and an invalid byte, which must come through unchanged.
  const std::string cases[] = {
      "X = 1\r\nR = { \"a\", \"b\" } -- kept\r\nY = \"\xff\"\r\n",
      "R = {}",
      "-- before\nR = { [\"rows\"] = { 1, 2, 3 } }",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    Saved saved = read_saved_file(bytes);
    const Span span = saved.spans.at("R");
    // The same span serves all three values, because rewrite returns new text and bytes does not
    // change. Used on the result it would point at the wrong place once the length differs.
    for (const Value& value : {Value(List{Value("c"), Value(2.5)}), Value(Map{}), Value("z")}) {
      const std::string next = rewrite(bytes, span, "R", value);
      EXPECT_EQ(next, bytes.substr(0, span.byte_start) + "R = " + lua(value) +
                          bytes.substr(span.byte_end));
      EXPECT_TRUE(same(read_saved_file(next).values.at("R"), value));
    }
    // A value the writer refuses, here a list with a nil, makes the rewrite throw and gives no
    // partly written text.
    EXPECT_THROW(rewrite(bytes, span, "R", Value(List{Value(), Value(1)})), Error);
  }
}

TEST(SavedVars, ValidUtf8) {
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_TRUE(valid_utf8("plain ascii, long enough for a word at a time\r\n"));
  EXPECT_TRUE(valid_utf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  // Eight ASCII bytes come first, so the unfinished character lies beyond the first eight-byte
  // block, at the very end of the input.
  EXPECT_FALSE(valid_utf8("abcdefgh\xc3"));
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(valid_utf8("\xff"));
}

// Values keep their contents through copies, moves and assignments, strings held in place (up
// to 14 bytes) and outside alike, also when a value is assigned a part of itself.
TEST(SavedVars, ValuesCopyMoveAndAssign) {
  // The lengths 0, 14, 15 and 1000 cover both sides of the limit for strings held in place.
  const std::string texts[] = {"", "fourteen bytes", "fifteen bytes!!", std::string(1000, 'x')};
  for (const auto& t : texts) {
    Value v(t);
    Value copy = v;
    Value moved = std::move(v);
    // A moved-from Value is null, not merely unspecified, so it can be tested and assigned again.
    EXPECT_TRUE(v.is_null());
    EXPECT_EQ(copy.as_string(), t);
    EXPECT_EQ(moved.as_string(), t);
    copy = Value(5);
    EXPECT_EQ(copy.as_int(), 5);
    copy = moved;
    EXPECT_EQ(copy.as_string(), t);
  }
  Value nested = read_saved("X = { { \"a long string beyond fourteen\", 2 }, 3 }").values.at("X");
  // The source lies inside the target. The assignment must secure the new content before it
  // releases the old, or it would read freed memory; the move below has the same need.
  nested = nested.as_list()[0];
  ASSERT_TRUE(nested.is_list());
  EXPECT_EQ(nested.as_list()[0].as_string(), "a long string beyond fourteen");
  nested = std::move(nested.as_list()[0]);
  EXPECT_EQ(nested.as_string(), "a long string beyond fourteen");
  // Asking for the wrong kind throws and does not convert.
  EXPECT_THROW(nested.as_int(), std::bad_variant_access);
  EXPECT_EQ(sizeof(Value), 16u);
}

// Tables of many entries: repeated keys merge (the first place, the last value) and `same`
// matches keys in any order, a map holding one key twice equal to nothing.
TEST(SavedVars, LargeTablesMergeAndCompareByKey) {
  // Sixty entries go to the 40 keys 100 to 139. The first twenty keys are set again by entries 40
  // to 59, so key 100 ends with 40, while key 139 is set once and keeps 39. Starting at 100 keeps
  // the table a map.
  std::string text = "{";
  for (int i = 0; i < 60; ++i)
    text += "[" + std::to_string(i % 40 + 100) + "] = " + std::to_string(i) + ", ";
  text += "}";
  Value v = read_one(text);
  ASSERT_EQ(v.as_map().entries.size(), 40u);
  EXPECT_EQ(v.as_map().entries[0].first.as_int(), 100);
  EXPECT_EQ(v.as_map().entries[0].second.as_int(), 40);
  EXPECT_EQ(v.as_map().entries[39].second.as_int(), 39);
  Map reversed;
  for (auto it = v.as_map().entries.rbegin(); it != v.as_map().entries.rend(); ++it)
    reversed.entries.push_back(*it);
  EXPECT_TRUE(same(v, Value(reversed)));
  EXPECT_TRUE(same(Value(reversed), v));
  Map twice = reversed;
  // Now key 139 occurs twice and 138 is missing. The count is still 40, so only matching the keys
  // can tell the maps apart.
  twice.entries[1].first = twice.entries[0].first;
  EXPECT_FALSE(same(v, Value(twice)));
  // One changed value among forty is enough to make the maps differ.
  reversed.entries[7].second = Value(-1);
  EXPECT_FALSE(same(v, Value(reversed)));
  // 1 and 1.0 are one key, in a small map and a large one.
  EXPECT_TRUE(same(read_one("{ [1.5] = 1, [2] = 2 }"),
                   Value(Map{{{Value(2.0), Value(2)}, {Value(1.5), Value(1)}}})));
}

// A read keeps its tables and long strings in an arena that the Saved owns: copies taken out
// live on alone, a moved or copied Saved keeps its values, and a list of a read can lose and
// gain elements as the uploader's clear does.
TEST(SavedVars, ValuesOfAReadLiveWithTheirSavedOrAsCopies) {
  const std::string note(40, 'n');
  const std::string text = "R = { rows = { { id = 1, note = \"" + note + "\" }, { id = 2 }, " +
                           "{ id = 3, tags = { \"a long tag beyond fourteen\" } } } }";
  Value copied;
  Saved moved;
  {
    Saved saved = read_saved(text);
    // Assigned to a Value declared outside the block, so this copy must survive the end of every
    // Saved made inside it.
    copied = saved.values.at("R");
    Saved shared = saved;  // shares the arena
    moved = std::move(saved);
    EXPECT_EQ(lua(shared.values.at("R")), lua(copied));
  }
  // Both are checked after saved and shared are gone. The first stands alone, and the second
  // relies on what moved took over.
  for (const Value* r : {&copied, &moved.values.at("R")}) {
    const List& rows = r->as_map().find("rows")->as_list();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].as_map().find("note")->as_string(), note);
    EXPECT_EQ(rows[2].as_map().find("tags")->as_list()[0].as_string(),
              "a long tag beyond fourteen");
  }
  // In place, as the clear does it: rows leave, others join (copied in from the heap).
  for (auto& [key, value] : moved.values.at("R").as_map().entries) {
    // Runs before the strings are added, because the test expects every element to be a map with
    // an id. Only the row with id 3 stays.
    std::erase_if(value.as_list(),
                  [](const Value& row) { return row.as_map().find("id")->as_int() <= 2; });
    // Fifty additions force the list to outgrow the space it was read into, which makes 51
    // elements with the remaining row.
    for (int i = 0; i < 50; ++i) value.as_list().push_back(Value(std::string(20, 'x')));
  }
  const List& rows = moved.values.at("R").as_map().find("rows")->as_list();
  ASSERT_EQ(rows.size(), 51u);
  EXPECT_EQ(rows[0].as_map().find("id")->as_int(), 3);
  EXPECT_EQ(rows[50].as_string(), std::string(20, 'x'));
  Saved again = read_saved("R = " + lua(moved.values.at("R")));
  EXPECT_TRUE(same(again.values.at("R"), moved.values.at("R")));
  // A table of a Reader of its own is the caller's: it outlives the Reader.
  Value alone = Reader("{ \"" + note + "\", { 1 } }").value();
  EXPECT_EQ(alone.as_list()[0].as_string(), note);
  // Copying the value once more must also copy the nested table.
  EXPECT_EQ(Value(alone).as_list()[1].as_list()[0].as_int(), 1);
}

// Large files: character positions (spans and messages) are counted from notes taken every
// 64 KiB, and agree with a count over the whole text, with characters of two to four bytes
// on both sides of each note and the text read in place or decoded first.
TEST(SavedVars, PositionsInLargeFilesCountCharacters) {
  // Widths of two, three, four and one bytes. Turning through them, with varying padding after
  // each, shifts where characters fall around the 64 KiB marks.
  const char* wide[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "a"};
  std::string body;
  for (int i = 0; i < 3; ++i) {
    body += "A" + std::to_string(i) + " = {\n";
    // Each table fills the text up to a further 90,000 bytes. The total passes 270,000, so four
    // marks are crossed, at 65,536, 131,072, 196,608 and 262,144.
    for (int k = 0; body.size() < static_cast<std::size_t>(i + 1) * 90'000; ++k)
      body += "\t\"" + std::string(wide[k % 4]) + std::string(k % 13, 'x') + "\", -- [" +
              std::to_string(k + 1) + "]\n";
    body += "}\n";
  }
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), which gives one per
  // character. This plain count over the whole text is the reference.
  auto chars = [](std::string_view s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  };
  // The first text has only LF and can be read in place. The CR LF added to the second means the
  // text has to be decoded.
  for (const std::string& bytes : {body, body + "\r\n"}) {
    const std::string text = decode_saved(bytes);
    Saved saved = read_saved_file(bytes);
    ASSERT_EQ(saved.spans.size(), 3u);
    for (const auto& [name, span] : saved.spans) {
      const std::size_t at = text.find(name + " = {");
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(span.start, chars(text.substr(0, at))) << name;
      EXPECT_EQ(span.end, chars(text.substr(0, text.find("}\n", at) + 1))) << name;
      // The only CR is at the very end, behind all three tables, so offsets in the decoded text
      // are also offsets in the bytes.
      EXPECT_EQ(span.byte_start, at) << name;
    }
    for (const std::string& tail : {std::string("Z = 1 Y"), std::string("Z = { 1, 2 ]")}) {
      const std::string all = text + tail;
      // A missing = is reported at the end of the text, so at its full character count. The wrong
      // bracket is itself the last character, one lower.
      const std::string expected =
          tail.back() == 'Y' ? "expected = at character " + std::to_string(chars(all))
                             : "unexpected ']' at character " + std::to_string(chars(all) - 1);
      // The raw bytes and the decoded text must give the same message, as positions are those of
      // the decoded text in both.
      for (const std::string& input : {bytes + tail, all}) {
        try {
          read_saved_file(input);
          ADD_FAILURE() << tail;
        } catch (const Error& e) {
          EXPECT_EQ(e.what(), expected);
        }
      }
    }
  }
}

// Many small assignments one after another, thousands between two notes, with characters of
// two to four bytes: each span is counted as over the whole text (in place, from a file and
// decoded first), and so is a failure after them.
TEST(SavedVars, PositionsOfManySmallAssignmentsCountCharacters) {
  const char* wide[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "a"};
  std::string body;
  for (int k = 0; body.size() < 300'000; ++k)
    body += "N" + std::to_string(k) + " = \"" + wide[k % 4] + std::string(k % 7, 'x') + "\"\n";
  auto chars = [](std::string_view s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  };
  const std::string file = testing::TempDir() + "/many-assignments.lua";
  for (const std::string& bytes : {body, body + "\r\n"}) {
    const std::string text = decode_saved(bytes);
    {
      std::FILE* out = std::fopen(file.c_str(), "wb");
      ASSERT_NE(out, nullptr);
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
      ASSERT_EQ(std::fclose(out), 0);
    }
    for (const Saved& saved : {read_saved_file(bytes), read_saved_path(file), read_saved(text)}) {
      ASSERT_GT(saved.spans.size(), 10'000u);
      std::size_t at = 0, before = 0;  // the next assignment's byte, and the characters before it
      std::size_t checked = 0;
      while (at < text.size() && text[at] == 'N') {
        const std::size_t end = text.find('\n', at);
        const std::string name = text.substr(at, text.find(' ', at) - at);
        const Span& span = saved.spans.at(name);
        ASSERT_EQ(span.start, before) << name;
        ASSERT_EQ(span.end, before + chars(text.substr(at, end - at))) << name;
        ASSERT_EQ(span.byte_start, at) << name;
        before += chars(text.substr(at, end + 1 - at));
        at = end + 1;
        ++checked;
      }
      EXPECT_EQ(checked, saved.spans.size());
    }
    const std::string all = text + "Z = 1 Y";
    try {
      read_saved_file(bytes + "Z = 1 Y");
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), "expected = at character " + std::to_string(chars(all)));
    }
  }
  std::remove(file.c_str());
}

// Decimal numbers of up to 15 digits are read without a general conversion; they give exactly
// the double a general conversion gives, and longer ones or exponents take that way.
TEST(SavedVars, DecimalsReadAsTheNearestDouble) {
  std::mt19937_64 rng(19);
  // Chosen around the 15-digit limit: 15 digits, 16 digits, a 15-digit whole part with a fraction,
  // and an exponent, which goes the general way at any length.
  std::vector<std::string> texts = {"0.1",
                                    "-0.0",
                                    "5.",
                                    ".5",
                                    "123456789012345",
                                    "0.000000000000001",
                                    "999999999999999.9",
                                    "1234567890123456",
                                    "9007199254740993",
                                    "1.000000000000001",
                                    "-7.25",
                                    "3.0e2"};
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    // One to 17 digits, so some fall on either side of the limit.
    const int digits = 1 + static_cast<int>(rng() % 17);
    for (int d = 0; d < digits; ++d) t += static_cast<char>('0' + rng() % 10);
    // The point may land before the first digit or after the last. Every random text therefore has
    // one and must read as a float; only the listed texts without a point can be integers.
    t.insert(rng() % (t.size() + 1), ".");
    if (rng() % 2) t = "-" + t;
    texts.push_back(t);
  }
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    const Value v = read_one(t);
    const double expected = std::strtod(t.c_str(), nullptr);
    const bool whole = t.find_first_of(".eE") == std::string::npos;
    // Mirrors the reader's rule: no point or exponent, and small enough for 64 bits, makes an
    // integer. It is taken from the double, so 9007199254740993 is expected as 9007199254740992.
    if (whole && std::trunc(expected) == expected && std::fabs(expected) < 9.2e18) {
      ASSERT_TRUE(v.is_int());
      EXPECT_EQ(v.as_int(), static_cast<std::int64_t>(expected));
    } else {
      ASSERT_TRUE(v.is_float());
      const double got = v.as_float();
      // Checked apart from the value because -0.0 == 0.0 is true and would hide a lost sign.
      EXPECT_EQ(std::signbit(got), std::signbit(expected));
      // Exact equality is meant: a result one bit away from the one strtod gives is a failure.
      EXPECT_EQ(got, expected);
    }
  }
}

}  // namespace
}  // namespace trailvex
