// The native end of the window's bridge, without a web view: the reply text
// the page object turns into a resolved or rejected promise.
#include "app/shell/bridge.h"

#include <gtest/gtest.h>

#include <set>

#include "app/testing/command_fixture.h"

namespace qv::shell {
namespace {

class BridgeTest : public app::testing::CommandFixture {};

TEST_F(BridgeTest, EveryCallGetsOneReply) {
  struct Case {
    const char* command;
    std::string body;
    std::string reply;
  };
  const Case cases[] = {
      {"close_db", "{}", "1null"},
      {"get", R"({"id":1})", "0\"no database is open\""},
      {"get", "{}",
       "0\"invalid args `id` for command `get`: command get missing required key id\""},
      {"no_such_command", "{}", "0\"Command no_such_command not found\""},
      {"PUT", "{}", "0\"Command PUT not found\""},
      {"close_db", "[]", "0\"the arguments must be a JSON object\""},
      {"close_db", std::string("{}\0x", 4), ""},  // checked below: not JSON
  };
  for (const Case& c : cases) {
    const std::string reply = answer_bridge_call(context, c.command, c.body);
    if (c.reply.empty()) {
      EXPECT_EQ(reply.substr(0, 1), "0") << reply;
    } else {
      EXPECT_EQ(reply, c.reply) << c.command << " " << c.body;
    }
  }
  // A name with a NUL byte inside is not the command before the NUL.
  EXPECT_EQ(answer_bridge_call(context, std::string_view("close_db\0x", 10), "{}").substr(0, 9),
            "0\"Command");
}

TEST_F(BridgeTest, OpensAndUsesADatabase) {
  const std::string opened =
      answer_bridge_call(context, "open_db", R"({"name":"notes","passphrase":"pw"})");
  ASSERT_EQ(opened.substr(0, 2), "1{") << opened;
  EXPECT_EQ(answer_bridge_call(context, "put", R"({"collection":"notes","payload":"hello"})"),
            "11");
  EXPECT_EQ(answer_bridge_call(context, "page_count", "{}"), "13");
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
