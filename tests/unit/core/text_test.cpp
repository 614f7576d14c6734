// Case folding, trimming and splitting as the protocols need them.
#include "core/util/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin::testing {
namespace {

TEST(Text, FoldsAsciiOnlyAndComparesWithoutCase) {
  EXPECT_EQ(ascii_lower("AA:bb:Cc-\xC3\x89"), "aa:bb:cc-\xC3\x89");
  EXPECT_EQ(ascii_upper("warn \xC3\xA9"), "WARN \xC3\xA9");
  EXPECT_TRUE(iequals("Content-Type", "content-type"));
  EXPECT_FALSE(iequals("Content-Type", "content-typ"));
  // É and é differ in their second UTF-8 byte, and bytes outside ASCII are not folded.
  EXPECT_FALSE(iequals("\xC3\x89", "\xC3\xA9"));
}

TEST(Text, TrimsWhiteSpaceOrTheGivenCharacters) {
  EXPECT_EQ(trim(" \t KICKR CORE \r\n"), "KICKR CORE");
  EXPECT_EQ(trim(" \t\n"), "");
  EXPECT_EQ(trim(""), "");
  // A given set replaces the default one: only spaces go, so the tab behind the first space stays.
  EXPECT_EQ(trim(" \tW/\"a\" ", " "), "\tW/\"a\"");
}

TEST(Text, SplitKeepsEmptyPieces) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split("a,b", ','), (Pieces{"a", "b"}));
  EXPECT_EQ(split("a,,b,", ','), (Pieces{"a", "", "b", ""}));
  // There is one piece more than there are separators, so empty text gives one empty piece, not
  // none.
  EXPECT_EQ(split("", ','), (Pieces{""}));
}

}  // namespace
}  // namespace tavrin::testing
