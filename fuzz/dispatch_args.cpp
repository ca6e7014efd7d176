// Fuzz target: dispatch_command's matching of names and reading of
// arguments.
//
// Input: a command name, a line feed, then the JSON text of the arguments.
// The call runs with no database open and an application handle whose data
// directory cannot be found, so no command reaches the disk: every call ends
// in argument reading, "no database is open" or the handle's error.
//
// Properties: a name is answered exactly when it is one of the 21 commands;
// every answer writes as JSON; an argument failure names the command.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "app/dispatcher.h"
#include "core/util/json.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos) return 0;
  const std::string_view name = input.substr(0, line_end);
  auto parsed = qv::parse_json(input.substr(line_end + 1));
  if (parsed.index() != 0) return 0;

  qv::app::AppState state;
  auto app = qv::app::FixedAppHandle::failing(std::string(qv::app::kUnknownPathText));
  qv::app::CommandContext context{state, app};
  const auto answer = qv::app::dispatch_command(name, std::get<0>(parsed), context);
  const auto names = qv::app::command_names();
  const bool known = std::find(names.begin(), names.end(), name) != names.end();
  FUZZ_CHECK(answer.has_value() == known);
  if (!answer) return 0;
  const std::string json = answer->to_json();
  FUZZ_CHECK(qv::parse_json(json).index() == 0);
  if (!answer->ok() && answer->error().starts_with("invalid args `")) {
    FUZZ_CHECK(answer->error().find("` for command `" + std::string(name) + "`: ") !=
               std::string::npos);
  }
  return 0;
}
