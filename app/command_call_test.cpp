/*
 * Checks the call steps three ways: the shared table of calls through call_command, a two-step
 * CommandCall that runs and one that is refused, and the shape scan's limits on their own.
 */
#include "app/command_call.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/testing/command_call_cases.h"
#include "app/testing/command_fixture.h"

namespace qv::app {
namespace {

class CommandCallTest : public testing::CommandFixture {};

TEST_F(CommandCallTest, AnswersTheTableOfCalls) {
  for (const testing::CommandCallCase& c : testing::command_call_cases()) {
    std::string arguments = c.arguments;
    const CallAnswer answer = call_command(context, c.name, arguments);
    EXPECT_EQ(answer.status, c.status) << c.name << " " << c.arguments.substr(0, 40);
    EXPECT_EQ(answer.json, c.json) << c.name << " " << c.arguments.substr(0, 40);
    EXPECT_EQ(answer.ok(), c.status == CallStatus::Ok);
    // Whatever the outcome, the text is gone.
    EXPECT_TRUE(arguments.empty());
    // A capacity equal to a fresh string's shows that the storage was released, not only cleared.
    EXPECT_EQ(arguments.capacity(), std::string().capacity());
  }
}

TEST_F(CommandCallTest, RunsAndAnswersInTwoSteps) {
  std::string text = R"({"name":"notes","passphrase":"pw"})";
  CommandCall open("open_db", text);
  EXPECT_TRUE(text.empty());
  ASSERT_TRUE(open.ready());
  open.run(context);
  const CallAnswer opened = open.answer();
  EXPECT_EQ(opened.status, CallStatus::Ok);
  EXPECT_EQ(opened.json.rfind(R"({"path":)", 0), 0u) << opened.json;

  // Refused arguments: not ready, and answered without running anything.
  std::string bad = R"({"collection":"notes","payload":"x"})";
  // Swapping the final } for ] keeps the shape within bounds, so the refusal comes from the
  // parser.
  bad.back() = ']';
  const CommandCall refused("put", bad);
  EXPECT_FALSE(refused.ready());
  EXPECT_EQ(refused.answer().status, CallStatus::BadArguments);
  // The refused call ran nothing: the database opened above still answers, with no notes in it.
  EXPECT_EQ(call("list", R"({"collection":"notes"})"), "ok []");
}

TEST(ArgumentShape, RefusesArgumentsNoCommandsCouldHave) {
  const std::string deep = "the arguments nest deeper than those of any command (2 levels)";
  const std::string many =
      "the arguments hold more than 4096 elements, more than those of any command";
  std::string key_array = R"({"key":[)";
  // One first element plus 3999 commas makes 4000 elements, under 4096, at depth 2.
  for (int i = 0; i < 4000; ++i) key_array += (i == 0 ? "" : ",") + std::to_string(i % 256);
  key_array += "]}";
  std::string zeros = "[";
  // This gives 5001 elements. The 5000 bare commas below exceed the limit too, since commas count
  // at any depth, even zero.
  for (int i = 0; i < 5000; ++i) zeros += "0,";
  zeros += "0]";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"{}", std::nullopt},
      {R"({"collection":"notes","payload":"[[[{{{"})", std::nullopt},  // brackets in a string
      {R"({"json":"a\"[[[\\"})", std::nullopt},  // escaped quotes and backslashes too
      {R"({"key":[1,2,3]})", std::nullopt},
      {key_array, std::nullopt},
      {"[[]]", std::nullopt},
      {R"({"id":[[1]]})", deep},
      {"[[[", deep},
      {zeros, many},
      {std::string(5000, ','), many},
      {"", std::nullopt},  // left to the parser, which gives its own reason
      {"{", std::nullopt},
  };
  for (const auto& [arguments, expected] : cases) {
    const auto shape = check_argument_shape(arguments);
    // A passing shape maps to nullopt, so both outcomes compare as one optional.
    EXPECT_EQ(shape ? std::nullopt : std::optional<std::string>(shape.error()), expected)
        << arguments.substr(0, 40);
  }
}

}  // namespace
}  // namespace qv::app
