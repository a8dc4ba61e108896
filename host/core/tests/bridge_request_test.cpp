#include "bridge_request.hpp"

#include <gtest/gtest.h>

#include "error.hpp"

using namespace marlune;

TEST(BridgeJson, NestingIsBounded) {
  EXPECT_EQ(jsonNestingDepth(R"({"cmd":"x","args":{"a":[1,[2]]}})"), 4u);
  EXPECT_EQ(jsonNestingDepth(R"({"s":"[[[[{{{{\"[["})"), 1u);  // brackets in strings do not count
  EXPECT_EQ(jsonNestingDepth("[]]]][[]]"), 2u);                // stray closers do not go below zero

  auto nested = [](std::size_t levels) {
    return R"({"cmd":"sql.select","args":{"values":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}}";
  };
  // At the bound it parses; past it, and far past it, an error rather than a crash.
  EXPECT_NO_THROW(parseBridgeJson(nested(kMaxJsonDepth - 2)));
  for (std::size_t levels : {kMaxJsonDepth, std::size_t{60000}, std::size_t{2000000}}) {
    try {
      parseBridgeJson(nested(levels));
      ADD_FAILURE() << levels << " levels were accepted";
    } catch (const HostError& e) {
      EXPECT_STREQ(e.what(), "JSON nested more than 512 levels deep");
    }
  }
  EXPECT_THROW(parseBridgeJson("{\"cmd\":"), Json::parse_error);
}
