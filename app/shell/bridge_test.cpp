// The native end of the window's bridge, without a web view: the reply text
// the page object turns into a resolved or rejected promise.
#include "app/shell/bridge.h"

#include <gtest/gtest.h>

#include <set>

#include "app/testing/command_call_cases.h"
#include "app/testing/command_fixture.h"
#include "core/testing/heap.h"

namespace qv::shell {
namespace {

class BridgeTest : public app::testing::CommandFixture {
 protected:
  std::string reply(std::string_view command, std::string body) {
    return answer_bridge_call(context, command, body);
  }
};

TEST_F(BridgeTest, EveryCallGetsOneReplyWithTheSharedTexts) {
  for (const app::testing::CommandCallCase& c : app::testing::command_call_cases()) {
    std::string body = c.arguments;
    const std::string answer = answer_bridge_call(context, c.name, body);
    EXPECT_EQ(answer, (c.status == app::CallStatus::Ok ? "1" : "0") + c.json)
        << c.name << " " << c.arguments.substr(0, 40);
    EXPECT_TRUE(body.empty()) << "the body may hold a secret: it is wiped";
  }
}

TEST_F(BridgeTest, OpensAndUsesADatabase) {
  const std::string opened = reply("open_db", R"({"name":"notes","passphrase":"pw"})");
  ASSERT_EQ(opened.substr(0, 2), "1{") << opened;
  EXPECT_EQ(reply("put", R"({"collection":"notes","payload":"hello"})"), "11");
  EXPECT_EQ(reply("page_count", "{}"), "13");
}

// Running out of memory at each allocation of a call in turn: the page still
// gets its one answer, and the exception never reaches the web view.
TEST_F(BridgeTest, AnswersWhenMemoryRunsOut) {
  for (long countdown = 0;; ++countdown) {
    std::string body = R"({"password":"a device password"})";
    std::string answer;
    qv::testing::heap::fail_countdown = countdown;
    // One allocation fails, the ones after it succeed.
    EXPECT_NO_THROW(answer = answer_bridge_call(context, "save_password", body)) << countdown;
    const bool reached = qv::testing::heap::fail_countdown < 0;
    qv::testing::heap::fail_countdown = -1;
    if (!reached) {
      EXPECT_EQ(answer, "1null");
      break;
    }
    EXPECT_TRUE(answer == "1null" || answer.rfind("0\"", 0) == 0) << countdown << ": " << answer;
    ASSERT_LT(countdown, 10'000);
  }
}

TEST(BridgeToken, FreshHexEveryTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string token = new_bridge_token();
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(BridgeToken, Comparison) {
  const std::string token = new_bridge_token();
  EXPECT_TRUE(same_token(token, token));
  EXPECT_FALSE(same_token(token, token.substr(1)));
  EXPECT_FALSE(same_token(token, ""));
  EXPECT_FALSE(same_token("", ""));  // no token was made: nothing matches
  std::string other = token;
  other.back() = other.back() == '0' ? '1' : '0';
  EXPECT_FALSE(same_token(token, other));
}

}  // namespace
}  // namespace qv::shell
