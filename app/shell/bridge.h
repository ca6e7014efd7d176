// The native end of the window's command bridge, apart from the web view.
//
// The page object posts { token, command, body } to the window's message
// handler (see message_handler_transport in app/bridge_script.h). The window
// checks where the message comes from and hands the command and body here;
// answer_bridge_call runs the command through call_command (as the page host
// does, with the same texts) on the calling thread and gives the one reply
// the page's promise receives.
#pragma once

#include <string>
#include <string_view>

#include "app/command_call.h"

namespace qv::shell {

// The name of the web view's message handler.
inline constexpr std::string_view kMessageHandlerName = "qv";

// A fresh secret for one run of the window: 32 hexadecimal digits from the
// operating system's random source; empty if that source fails.
[[nodiscard]] std::string new_bridge_token();

// Compares two tokens in time that does not depend on where they differ.
[[nodiscard]] bool same_token(std::string_view expected, std::string_view given);

// The reply text for one call: "1" and the answer's compact JSON, or "0" and
// the error text as a JSON string. Refused arguments and a name that is no
// command are errors too ("Command {name} not found"), and so is running out
// of memory ("command {name} failed: {reason}"). `body` is wiped and emptied:
// it may hold a secret.
[[nodiscard]] std::string answer_bridge_call(app::CommandContext& context, std::string_view command,
                                             std::string& body);

}  // namespace qv::shell
