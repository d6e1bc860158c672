#include "platform/ui/RecentList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vcl::TRecentList;
using vcl::TRecordLimits;

// An entry of text counts its own size and its bytes.
constexpr std::size_t Own = sizeof(std::string);

struct TCase {
  const char* Name;
  TRecordLimits Limits;
  std::vector<std::string> Recorded;
  std::vector<std::string> Kept;
};

void PrintTo(const TCase& c, std::ostream* os) { *os << c.Name; }

class RecentListTest : public ::testing::TestWithParam<TCase> {};

TEST_P(RecentListTest, KeepsTheNewestWithinBothBoundsAndCountsTheOthers) {
  const TCase& c = GetParam();
  TRecentList<std::string> list(c.Limits);
  for (const auto& entry : c.Recorded) list.push_back(entry);
  EXPECT_EQ(list, c.Kept);
  EXPECT_EQ(list.Dropped(), c.Recorded.size() - c.Kept.size());
  EXPECT_EQ(list.Recorded(), c.Recorded.size());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Bounds, RecentListTest, ::testing::Values(
    TCase{"WithinBoth", {3, 3 * Own + 3}, {"a", "b", "c"}, {"a", "b", "c"}},
    TCase{"PastTheEntries", {2, 0}, {"a", "b", "c", "d"}, {"c", "d"}},
    TCase{"PastTheBytes", {0, 2 * Own + 6}, {"aaa", "bbb", "ccc"}, {"bbb", "ccc"}},
    TCase{"TheTighterBoundHolds", {3, 2 * Own + 2}, {"a", "b", "c", "d"}, {"c", "d"}},
    TCase{"TheNewestAlwaysStays", {1, 1}, {"a", "too large for any bound"}, {"too large for any bound"}},
    TCase{"NoBound", {0, 0}, {"a", "b", "c"}, {"a", "b", "c"}}),
    [](const auto& info) { return std::string(info.param.Name); });
// clang-format on

TEST(RecentListNumbersTest, AnEntryIsFoundByItsNumberUntilItIsLetGo) {
  TRecentList<int> list({.Entries = 2});
  for (int n = 0; n < 5; ++n) list.push_back(n * 10);
  EXPECT_EQ(list.Numbered(2), nullptr);
  ASSERT_NE(list.Numbered(3), nullptr);
  EXPECT_EQ(*list.Numbered(3), 30);
  EXPECT_EQ(*list.Numbered(4), 40);
  EXPECT_EQ(list.Numbered(5), nullptr);

  list.SetLimits({.Entries = 1});  // at once
  EXPECT_EQ(list, std::vector<int>{40});
  EXPECT_EQ(list.Dropped(), 4u);

  list.clear();  // forgets the count too, as a test starting afresh wants
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.Dropped(), 0u);
  EXPECT_EQ(list.Recorded(), 0u);
}

}  // namespace
