// dispatch_command: the one command handler of the application.
//
// The page calls commands by name with one JSON object of arguments. The
// handler matches the name exactly (byte for byte, case-sensitive) against
// the 21 commands, reads the command's arguments by key in a fixed order,
// runs the command to completion on the calling thread and gives its one
// answer. It keeps no state of its own between calls.
//
// Arguments are read before anything is locked; the first one that is
// missing or of the wrong kind ends the call with
//   invalid args `{key}` for command `{name}`: {reason}
// and no later argument is read. The keys `app` and `state` never come from
// the page (the handler supplies them), so JSON members of those names are
// ignored, as are keys no command reads.
//
// Every matched call is answered exactly once: an exception that escapes a
// command body is caught here and answered as an error text (it has already
// poisoned any mutex it unwound through).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "app/data_dir.h"
#include "app/state.h"
#include "core/util/json.h"

namespace qv::app {

// What a command may use besides its JSON arguments.
struct CommandContext {
  AppState& state;
  AppHandle& app;
};

// The names of the 21 commands, in the order of their registration (read
// from the dispatcher's one table of commands).
[[nodiscard]] std::span<const std::string_view> command_names();

// The answer of a matched command, or nothing when `name` is no command: the
// caller then rejects the call with command_not_found_text(name).
[[nodiscard]] std::optional<CommandAnswer> dispatch_command(std::string_view name,
                                                            const JsonValue& args,
                                                            CommandContext& context) noexcept;

// "Command {name} not found".
[[nodiscard]] std::string command_not_found_text(std::string_view name);

}  // namespace qv::app
