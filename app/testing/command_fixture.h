// Test helpers for the command layer: one call through dispatch_command with
// JSON text in and the page's view of the answer out, and a fixture whose
// application data directory lies in a fresh temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/data_dir.h"
#include "app/dispatcher.h"
#include "app/state.h"
#include "core/testing/temp_dir.h"
#include "core/util/json.h"

namespace qv::app::testing {

// The answer as the page sees it: "ok <json>" or "error <json text>".
inline std::string call(CommandContext& context, std::string_view name, std::string_view args) {
  auto parsed = parse_json(args);
  if (parsed.index() != 0) return "bad test arguments";
  auto answer = dispatch_command(name, std::get<0>(parsed), context);
  if (!answer) return "not handled";
  return (answer->ok() ? "ok " : "error ") + answer->to_json();
}

// "error" and the text as a JSON string, as call() shows a failure.
inline std::string error(std::string_view text) {
  std::string out = "error ";
  append_json_string(out, text);
  return out;
}

class CommandFixture : public ::testing::Test {
 protected:
  qv::testing::TempDir temp;  // first: the members below are made from it
  std::string dir = temp.file("data/local.quelvarin");
  FixedAppHandle app = FixedAppHandle::directory(dir);
  AppState state;
  CommandContext context{state, app};

  std::string call(std::string_view name, std::string_view args = "{}") {
    return testing::call(context, name, args);
  }
};

}  // namespace qv::app::testing
