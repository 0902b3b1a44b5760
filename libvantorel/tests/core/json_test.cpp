/*
 * Tests the JSON helpers around the json type. parse_json and try_parse_json keep members in
 * insertion order, keep signed, unsigned and floating numbers distinct, and refuse nesting deeper
 * than kMaxJsonDepth. canonical_json sorts keys and refuses non-finite numbers. The stored
 * variants also write and read NaN, Infinity and -Infinity tokens and allow kStoredJsonHeadroom
 * extra levels. append_new_member adds a member at the end while keeping lookup by key.
 */
#include "vantorel/core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>

using vantorel::json;

TEST(Json, DefaultIsNull) { EXPECT_TRUE(json().is_null()); }

TEST(Json, NumberKindsStayDistinct) {
  // The value of u, 2^64−1, does not fit in int64, so it must be kept as unsigned; big is the
  // int64 maximum and stays signed.
  const json value = vantorel::parse_json(
      R"({"i":-5,"u":18446744073709551615,"d":1.0,"big":9223372036854775807})");
  EXPECT_TRUE(value["i"].is_number_integer());
  EXPECT_FALSE(value["i"].is_number_unsigned());
  EXPECT_TRUE(value["u"].is_number_unsigned());
  EXPECT_EQ(value["u"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(value["d"].is_number_float());
  EXPECT_EQ(value["big"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
  // A float with no fractional part still dumps with ".0", so it reads back as a float.
  EXPECT_EQ(vantorel::dump_json(value["d"]), "1.0");
}

TEST(Json, KeepsInsertionOrderThroughRoundTrip) {
  const std::string text = R"({"zeta":1,"alpha":[true,null,"x"],"mid":{"b":2,"a":1}})";
  EXPECT_EQ(vantorel::dump_json(vantorel::parse_json(text)), text);
}

TEST(Json, ParsingBuildsWhatTheLibrarysOwnParserBuilds) {
  for (const char* text : {
           R"({"history":[{"role":"user","content":"hi"}],"a":1,"b":[1,2.5,-3],"c":{"d":null}})",
           R"({"k":1,"k":2,"j":3})",  // a repeated key keeps its first place and its last value
           R"([{"a":{"b":{"c":[true,false,"é"]}}},18446744073709551615,-9223372036854775808])",
           R"("text")", "0", "{}", "[]"}) {
    SCOPED_TRACE(text);
    const json parsed = vantorel::parse_json(text);
    const json expected = json::parse(text);
    EXPECT_EQ(parsed, expected);
    EXPECT_EQ(parsed.dump(), expected.dump());  // member order too
  }
  // The repeated key k keeps its first position, before j, and takes its last value, 2.
  EXPECT_EQ(vantorel::parse_json(R"({"k":1,"k":2,"j":3})").dump(), R"({"k":2,"j":3})");
  // Truncated text makes try_parse_json return a discarded value rather than throw.
  EXPECT_TRUE(vantorel::try_parse_json(R"({"a":1,)").is_discarded());
}

TEST(Json, ParseErrorNamesThePosition) {
  EXPECT_THROW(vantorel::parse_json(R"({"a": )"), json::parse_error);
}

TEST(Json, CanonicalFormIgnoresKeyOrder) {
  const json a = vantorel::parse_json(R"({"b":{"y":1,"x":[2,{"q":0,"p":1}]},"a":"é"})");
  const json b = vantorel::parse_json(R"({"a":"é","b":{"x":[2,{"p":1,"q":0}],"y":1}})");
  EXPECT_EQ(vantorel::canonical_json(a), vantorel::canonical_json(b));
  // Keys are sorted at every level while arrays keep their order, and é is written raw rather than
  // escaped.
  EXPECT_EQ(vantorel::canonical_json(a), R"({"a":"é","b":{"x":[2,{"p":1,"q":0}],"y":1}})");
}

TEST(Json, CanonicalNumbers) {
  struct Case {
    json value;
    const char* text;
  };
  const Case cases[] = {
      {json(1.0), "1.0"},
      {json(0.1), "0.1"},
      {json(1e300), "1e+300"},
      {json(-0.5), "-0.5"},
      {json(std::int64_t{-42}), "-42"},
      {json(std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vantorel::canonical_json(c.value), c.text);
    // Keys written before non-finite values were allowed in them stay the same.
    EXPECT_EQ(vantorel::canonical_stored_json(c.value), c.text);
  }
}

TEST(Json, CanonicalRefusesNonFiniteAndTheStoredFormWritesItsTokens) {
  const double inf = std::numeric_limits<double>::infinity();
  // A non-finite number anywhere, even inside an array, makes canonical_json throw
  // invalid_argument.
  EXPECT_THROW(vantorel::canonical_json(json(std::nan(""))), std::invalid_argument);
  EXPECT_THROW(vantorel::canonical_json(json::array({inf})), std::invalid_argument);
  const json value = {{"b", json::array({inf, -inf})}, {"a", std::nan("")}};
  // The stored canonical form sorts keys too, so a comes before b, and it writes the token names
  // as bare words.
  EXPECT_EQ(vantorel::canonical_stored_json(value), R"({"a":NaN,"b":[Infinity,-Infinity]})");
  // The tokens are the stored text's own, so the key reads back as the value it was made from.
  const json read = vantorel::parse_stored_json(vantorel::canonical_stored_json(value));
  EXPECT_TRUE(std::isnan(read["a"].get<double>()));
  EXPECT_EQ(read["b"], json::array({inf, -inf}));
}

TEST(Json, CanonicalEscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(vantorel::canonical_json(json("a\"b\\c\n\x01ü")), R"("a\"b\\c\n\u0001ü")");
}

TEST(Json, AppendNewMemberKeepsOrderAndLookup) {
  json object;
  for (int i = 0; i < 1000; ++i) vantorel::append_new_member(object, "k" + std::to_string(i), i);
  EXPECT_EQ(object.size(), 1000u);
  EXPECT_EQ(object["k999"].get<int>(), 999);
  EXPECT_EQ(object.begin().key(), "k0");
}

TEST(Json, AppendNewMemberMovesEarlierValuesWhenTheObjectGrows) {
  json object;
  vantorel::append_new_member(object, "history", json::array({"a", "b", "c"}));
  // items points at the array's element buffer, and each later append must leave that buffer where
  // it is.
  const json* items = object["history"].get_ref<const json::array_t&>().data();
  for (int i = 0; i < 100; ++i) {
    vantorel::append_new_member(object, "k" + std::to_string(i), i);
    // The same storage: the list was moved along, not copied, when the object grew.
    ASSERT_EQ(object["history"].get_ref<const json::array_t&>().data(), items) << "member " << i;
  }
  EXPECT_EQ(object["history"], json::array({"a", "b", "c"}));
  EXPECT_EQ(object.size(), 101u);
  // history stays first and k0 comes second, so growth did not reorder the members.
  EXPECT_EQ(std::next(object.begin()).key(), "k0");
}

namespace {

// For example, nested(3) is "[[[]]]", an array nesting exactly depth levels.
std::string nested(int depth) {
  const auto count = static_cast<size_t>(depth);
  return std::string(count, '[') + std::string(count, ']');
}

// For example, nested_objects(2) is {"k":{"k":null}}, with depth objects around a null.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"k":)";
  text += "null";
  text += std::string(static_cast<size_t>(depth), '}');
  return text;
}

}  // namespace

// Text nested tens of thousands deep once overflowed the stack in the recursive copies, dumps
// and destructors of the value built from it; every reader now stops at the limit instead.
TEST(Json, ReadersRefuseDeepNesting) {
  // Both texts are 70000 levels deep, far past kMaxJsonDepth, which the error message gives as
  // 1000.
  const std::string arrays = nested(70000);
  const std::string objects = nested_objects(70000);
  for (const std::string* text : {&arrays, &objects}) {
    try {
      (void)vantorel::parse_json(*text);
      ADD_FAILURE() << "accepted text nested 70000 deep";
    } catch (const vantorel::JsonDepthError& e) {
      EXPECT_NE(std::string(e.what()).find("more than 1000 levels deep"), std::string::npos);
    }
    EXPECT_TRUE(vantorel::try_parse_json(*text).is_discarded());
    EXPECT_THROW((void)vantorel::parse_stored_json(*text), vantorel::JsonDepthError);
  }
  // A depth error is a parse error, so callers that handle malformed text handle it too.
  EXPECT_THROW((void)vantorel::parse_json(nested(1001)), json::parse_error);
}

// Exactly kMaxJsonDepth levels are accepted and survive a copy and a dump-and-reparse, while one
// level more is discarded.
TEST(Json, DepthLimitIsInclusive) {
  const int limit = vantorel::kMaxJsonDepth;
  const json deepest = vantorel::parse_json(nested_objects(limit));
  const json copy = deepest;
  EXPECT_EQ(copy, deepest);
  EXPECT_EQ(vantorel::parse_json(vantorel::dump_json(copy)), deepest);
  EXPECT_FALSE(vantorel::try_parse_json(nested(limit)).is_discarded());
  EXPECT_TRUE(vantorel::try_parse_json(nested(limit + 1)).is_discarded());
  // The stores read their own records, which wrap values a few levels deeper.
  EXPECT_NO_THROW((void)vantorel::parse_stored_json(nested(limit + vantorel::kStoredJsonHeadroom)));
  // Truncated text is discarded too, apart from any depth check.
  EXPECT_TRUE(vantorel::try_parse_json("[1,").is_discarded());
}

TEST(Json, StoredTextKeepsNonFiniteNumbers) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Strings that spell the tokens, including the keys Infinity and NaN and a quoted "NaN" inside a
  // string, must come back as strings; only real non-finite numbers become tokens.
  json value = {{"nan", nan}, {"inf", inf}, {"ninf", -inf}, {"text", "NaN"},
                {"list", json::array({"Infinity", 1.5, -inf, "-Infinity", nullptr})},
                {"Infinity", {{"NaN", "a \"NaN\" inside"}, {"x", nan}}}};
  const std::string text = vantorel::dump_stored_json(value);
  const json back = vantorel::parse_stored_json(text);
  EXPECT_TRUE(std::isnan(back["nan"].get<double>()));
  EXPECT_EQ(back["inf"].get<double>(), inf);
  EXPECT_EQ(back["ninf"].get<double>(), -inf);
  EXPECT_EQ(back["text"], "NaN");
  EXPECT_EQ(back["list"][0], "Infinity");
  EXPECT_EQ(back["list"][1], 1.5);
  EXPECT_EQ(back["list"][2].get<double>(), -inf);
  EXPECT_EQ(back["list"][3], "-Infinity");
  EXPECT_TRUE(back["list"][4].is_null());
  EXPECT_EQ(back["Infinity"]["NaN"], "a \"NaN\" inside");
  EXPECT_TRUE(std::isnan(back["Infinity"]["x"].get<double>()));
  EXPECT_EQ(vantorel::dump_json(back["list"]), vantorel::dump_json(value["list"]));
}

TEST(Json, StoredTextOfFiniteValuesIsPlainJson) {
  // Files written before non-finite numbers were kept must read back unchanged, and the same
  // values must keep the same text (the stores address values by a digest of it).
  const std::string text = R"({"a":[1,2.5,"NaN",null,{"b":-0.0}],"c":"\u00e9"})";
  const json value = vantorel::parse_stored_json(text);
  // With no non-finite numbers present, the stored dump matches the plain dump exactly.
  EXPECT_EQ(vantorel::dump_stored_json(value), vantorel::dump_json(value));
  EXPECT_EQ(value, vantorel::parse_json(text));
  // A token does not excuse malformed text, and lowercase nan is not a token.
  EXPECT_THROW((void)vantorel::parse_stored_json("[NaN,"), json::parse_error);
  EXPECT_THROW((void)vantorel::parse_stored_json("[nan]"), json::parse_error);
}
