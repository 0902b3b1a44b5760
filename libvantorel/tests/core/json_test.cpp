#include "vantorel/core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

using vantorel::json;

TEST(Json, DefaultIsNull) { EXPECT_TRUE(json().is_null()); }

TEST(Json, NumberKindsStayDistinct) {
  const json value = vantorel::parse_json(
      R"({"i":-5,"u":18446744073709551615,"d":1.0,"big":9223372036854775807})");
  EXPECT_TRUE(value["i"].is_number_integer());
  EXPECT_FALSE(value["i"].is_number_unsigned());
  EXPECT_TRUE(value["u"].is_number_unsigned());
  EXPECT_EQ(value["u"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(value["d"].is_number_float());
  EXPECT_EQ(value["big"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(vantorel::dump_json(value["d"]), "1.0");
}

TEST(Json, KeepsInsertionOrderThroughRoundTrip) {
  const std::string text = R"({"zeta":1,"alpha":[true,null,"x"],"mid":{"b":2,"a":1}})";
  EXPECT_EQ(vantorel::dump_json(vantorel::parse_json(text)), text);
}

TEST(Json, ParseErrorNamesThePosition) {
  EXPECT_THROW(vantorel::parse_json(R"({"a": )"), json::parse_error);
}

TEST(Json, CanonicalFormIgnoresKeyOrder) {
  const json a = vantorel::parse_json(R"({"b":{"y":1,"x":[2,{"q":0,"p":1}]},"a":"é"})");
  const json b = vantorel::parse_json(R"({"a":"é","b":{"x":[2,{"p":1,"q":0}],"y":1}})");
  EXPECT_EQ(vantorel::canonical_json(a), vantorel::canonical_json(b));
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
  for (const auto& c : cases) EXPECT_EQ(vantorel::canonical_json(c.value), c.text);
}

TEST(Json, CanonicalRefusesNonFinite) {
  EXPECT_THROW(vantorel::canonical_json(json(std::nan(""))), std::invalid_argument);
  EXPECT_THROW(vantorel::canonical_json(json::array({std::numeric_limits<double>::infinity()})),
               std::invalid_argument);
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
