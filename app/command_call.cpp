/*
 * Carries one command call from raw argument text to its answer. A bracket-counting scan bounds
 * the text's shape before the parser runs. The constructor parses the text and keeps either a
 * refusal or the tree, and run hands the tree to dispatch_command. answer then maps the refusal, a
 * missing command or the command's outcome to a CallStatus and its JSON, and call_command chains
 * the three on one thread.
 */
#include "app/command_call.h"

#include <cassert>
#include <utility>
#include <variant>

#include "core/util/wipe.h"

namespace qv::app {
namespace {

std::string json_text(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

}  // namespace

// Elements are counted without regard to nesting: the first non-blank character after an opener
// counts one, and each comma outside strings one more. So {"a":1,"b":[2,3]} counts 1 + 1 + 1 + 1 =
// 4.
Outcome<void> check_argument_shape(std::string_view arguments) {
  size_t depth = 0;
  size_t elements = 0;
  bool just_opened = false;  // the last container opened has no element yet
  for (size_t at = 0; at < arguments.size(); ++at) {
    const char c = arguments[at];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (just_opened && c != ']' && c != '}') ++elements;
    just_opened = false;
    switch (c) {
      case '"':
        // To the closing quote; an escaped quote does not end the string.
        for (++at; at < arguments.size() && arguments[at] != '"'; ++at) {
          // A backslash skips the character after it, so in \\" the second backslash is skipped
          // and the quote then ends the string.
          if (arguments[at] == '\\') ++at;
        }
        break;
      case '[':
      case '{':
        if (++depth > kArgumentDepthMax) {
          return app_error("the arguments nest deeper than those of any command (" +
                           std::to_string(kArgumentDepthMax) + " levels)");
        }
        just_opened = true;
        break;
      case ']':
      case '}':
        // A stray closer leaves depth at zero rather than wrapping it; the parser reports the
        // malformed text.
        if (depth > 0) --depth;
        break;
      case ',':
        ++elements;
        break;
      default:
        break;
    }
    if (elements > kArgumentElementsMax) {
      return app_error("the arguments hold more than " + std::to_string(kArgumentElementsMax) +
                       " elements, more than those of any command");
    }
  }
  return {};
}

CommandCall::CommandCall(std::string_view name, std::string& arguments) : name_(name) {
  // Parsed or refused, the text is of no more use, and may hold a secret:
  // wiped on every way out, running out of memory included.
  struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { wipe_and_release(text); }
  } wipe{arguments};
  // The shape check runs first so that the parser only sees text whose tree is bounded.
  if (auto shape = check_argument_shape(arguments); !shape) {
    refusal_ = std::move(shape).error();
  } else if (auto parsed = parse_json(arguments); parsed.index() == 1) {
    refusal_ = "the arguments are not valid JSON: " + std::get<1>(parsed).text();
  } else {
    arguments_.value = std::move(std::get<0>(parsed));
    if (arguments_.value.type() != JsonValue::Type::Object) {
      refusal_ = "the arguments must be a JSON object";
    }
  }
}

CommandCall::~CommandCall() {
  if (answer_ && answer_->ok()) answer_->value().wipe();
}

void CommandCall::run(CommandContext& context) {
  assert(ready() && !ran_);
  ran_ = true;
  answer_ = dispatch_command(name_, arguments_.value, context);
}

CallAnswer CommandCall::answer() const {
  if (refusal_) return {CallStatus::BadArguments, json_text(*refusal_)};
  assert(ran_);
  // No answer means dispatch_command knew no command of that name.
  if (!answer_) return {CallStatus::UnknownCommand, json_text(command_not_found_text(name_))};
  return {answer_->ok() ? CallStatus::Ok : CallStatus::CommandFailed, answer_->to_json()};
}

CallAnswer call_command(CommandContext& context, std::string_view name, std::string& arguments) {
  CommandCall call(name, arguments);
  if (call.ready()) call.run(context);
  return call.answer();
}

}  // namespace qv::app
