// One call of a command, as both hosts make it: the window's bridge and the
// loopback page host each hand over a command's name and the raw text of its
// arguments, and get back how the call ended and the answer's JSON. Each
// host adds only its transport (the bridge's "1"/"0" before the answer, the
// page host's HTTP status), so the two answer every call with the same text.
//
// The steps, in this order, the first that fails ending the call:
//   1. the arguments' shape (check_argument_shape): refused with its reason;
//   2. the arguments parsed: "the arguments are not valid JSON: {reason}";
//   3. an object: "the arguments must be a JSON object";
//   4. the command run through dispatch_command: its answer, or, for a name
//      that is no command, "Command {name} not found".
// Refusals and failures are answered as the text in a JSON string.
//
// Secrets: the arguments may hold a passphrase, a password or a key. The raw
// text is wiped (all of its storage, with OPENSSL_cleanse) and emptied as
// soon as it has been read, parsed or refused, and the parsed tree when the
// call ends; both on every path, a std::bad_alloc included (a failed parse
// wipes what it had read itself). The dispatcher wipes its own copies.
// Copies made before the text reached the host are the host's to mind.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/outcome.h"
#include "core/util/json.h"

namespace qv::app {

// The most a command's arguments need: an object (level 1) of texts and
// numbers, and of one array of bytes (level 2, the key of save_key).
inline constexpr size_t kArgumentDepthMax = 2;
inline constexpr size_t kArgumentElementsMax = 4096;

// Whether `arguments` can be a command's arguments by its shape alone, found
// without building a tree; the reason when it cannot (too deep, too many
// elements), which bounds the tree that parsing it builds. Strings are
// skipped whole; anything else is left to the parser.
[[nodiscard]] Outcome<void> check_argument_shape(std::string_view arguments);

enum class CallStatus {
  Ok,              // the command's answer
  CommandFailed,   // the command's error text
  BadArguments,    // refused before any command ran: shape, JSON, not an object
  UnknownCommand,  // "Command {name} not found"
};

struct CallAnswer {
  CallStatus status = CallStatus::Ok;
  // Compact JSON: the command's answer, or the error text as a JSON string.
  std::string json;

  [[nodiscard]] bool ok() const { return status == CallStatus::Ok; }
};

// A call in two steps, for a host that must wait for its turn between
// reading the arguments and running the command:
//   CommandCall call(name, text);    // text: wiped and emptied here
//   if (call.ready()) { wait for the turn; call.run(context); end the turn; }
//   reply with call.answer();        // encoded after the command's turn
// The argument tree is wiped when the call is destroyed.
class CommandCall {
 public:
  CommandCall(std::string_view name, std::string& arguments);
  CommandCall(const CommandCall&) = delete;
  CommandCall& operator=(const CommandCall&) = delete;
  // Wipes the command's answer too: load_password and load_key answer secrets.
  ~CommandCall();

  // Whether the arguments were taken: the command may run.
  [[nodiscard]] bool ready() const { return !refusal_.has_value(); }
  // Runs the command, on the calling thread; only when ready(), and once.
  void run(CommandContext& context);
  // The answer: the refusal of the arguments, or, after run(), the
  // command's. Writing it takes no lock: the command has let go of the
  // database by then.
  [[nodiscard]] CallAnswer answer() const;

 private:
  // The parsed arguments, wiped when released, however the call ends.
  struct WipedTree {
    JsonValue value;
    WipedTree() = default;
    WipedTree(const WipedTree&) = delete;
    WipedTree& operator=(const WipedTree&) = delete;
    ~WipedTree() { value.wipe(); }
  };

  std::string name_;
  WipedTree arguments_;
  std::optional<std::string> refusal_;
  std::optional<CommandAnswer> answer_;  // after run(); none for no command
  bool ran_ = false;
};

// Both steps at once: the call answered on the calling thread. `arguments`
// is wiped and emptied.
[[nodiscard]] CallAnswer call_command(CommandContext& context, std::string_view name,
                                      std::string& arguments);

}  // namespace qv::app
