#include "app/page_host/body_allowance.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qv::app {
namespace {

// Every request let in now, as "id:room".
std::vector<std::string> let_in_all(BodyAllowance& allowance) {
  std::vector<std::string> let;
  while (const auto next = allowance.let_in())
    let.push_back(std::to_string(next->id) + ":" + std::to_string(next->room));
  return let;
}

TEST(BodyAllowance, CountsWhatFitsAndLinesUpTheRest) {
  BodyAllowance allowance(100, 10);
  EXPECT_TRUE(allowance.reserve(1, 0, 60));
  EXPECT_TRUE(allowance.reserve(2, 0, 40));  // exactly full
  EXPECT_EQ(allowance.held(), 100u);
  EXPECT_FALSE(allowance.reserve(3, 0, 30));
  EXPECT_TRUE(allowance.is_waiting(3));
  EXPECT_EQ(allowance.held(), 100u);  // a waiting request holds nothing yet
  EXPECT_EQ(let_in_all(allowance), std::vector<std::string>{});
  allowance.release(60);
  EXPECT_EQ(let_in_all(allowance), std::vector<std::string>{"3:30"});
  EXPECT_EQ(allowance.held(), 70u);
  EXPECT_FALSE(allowance.is_waiting(3));
}

TEST(BodyAllowance, SmallBodiesNeverWait) {
  BodyAllowance allowance(100, 10);
  ASSERT_TRUE(allowance.reserve(1, 0, 100));
  ASSERT_FALSE(allowance.reserve(2, 0, 50));
  // Small in all, chunk by chunk, even past the allowance and with others
  // in line; the chunk that makes it large waits.
  EXPECT_TRUE(allowance.reserve(3, 0, 6));
  EXPECT_TRUE(allowance.reserve(3, 6, 4));
  EXPECT_FALSE(allowance.reserve(3, 10, 1));
  EXPECT_EQ(allowance.held(), 110u);
}

TEST(BodyAllowance, TheFrontOfTheLineIsNeverOvertaken) {
  BodyAllowance allowance(100, 10);
  ASSERT_TRUE(allowance.reserve(1, 0, 90));
  EXPECT_FALSE(allowance.reserve(2, 0, 50));
  // Would fit beside the 90, but 2 came first.
  EXPECT_FALSE(allowance.reserve(3, 0, 11));
  allowance.release(30);  // 60 held: 2 still does not fit, so neither goes
  EXPECT_EQ(let_in_all(allowance), std::vector<std::string>{});
  allowance.release(60);
  EXPECT_EQ(let_in_all(allowance), (std::vector<std::string>{"2:50", "3:11"}));
}

TEST(BodyAllowance, ABodyLargerThanTheWholeRoomGoesInAlone) {
  BodyAllowance allowance(100, 10);
  EXPECT_TRUE(allowance.reserve(1, 0, 500));  // nothing held
  EXPECT_FALSE(allowance.reserve(2, 0, 20));
  allowance.release(500);
  EXPECT_FALSE(allowance.reserve(3, 0, 400));
  EXPECT_EQ(let_in_all(allowance), std::vector<std::string>{"2:20"});
  allowance.release(20);
  EXPECT_EQ(let_in_all(allowance), std::vector<std::string>{"3:400"});
}

TEST(BodyAllowance, OneThatLeavesTheLineLetsTheNextIn) {
  BodyAllowance allowance(100, 10);
  ASSERT_TRUE(allowance.reserve(1, 0, 80));
  ASSERT_FALSE(allowance.reserve(2, 0, 90));
  ASSERT_FALSE(allowance.reserve(3, 0, 20));
  allowance.leave(2);
  EXPECT_EQ(allowance.waiting(), 1u);
  EXPECT_EQ(let_in_all(allowance), std::vector<std::string>{"3:20"});
  allowance.leave(3);  // gone from the line already: nothing changes
  EXPECT_EQ(allowance.held(), 100u);
  allowance.clear();
  EXPECT_EQ(allowance.held(), 0u);
}

}  // namespace
}  // namespace qv::app
