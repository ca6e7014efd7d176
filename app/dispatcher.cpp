/*
 * Routes a named command from the page to its body: find_command looks the name up in the constant
 * kCommands table, and dispatch_command wraps the JSON arguments in an Arguments reader, runs the
 * entry's body and turns any escaping exception into an error answer. Bodies read their arguments
 * in a fixed order joined by short-circuit operators, and Arguments keeps the first failure so the
 * body can simply return args.failure(). Passphrases, passwords and keys are read into Secret
 * wrappers, which wipe their buffer when the body's scope ends, including during exception
 * unwinding.
 */
#include "app/dispatcher.h"

#include <openssl/crypto.h>

#include <array>
#include <exception>
#include <iterator>
#include <utility>

#include "app/device_keys.h"

namespace qv::app {
namespace {

// An argument that held a secret (passphrase, password, key); wiped when the
// call ends.
template <typename Buffer>
struct Secret {
  Buffer value;
  Secret() = default;
  // Deleting the copy members also suppresses the implicit moves, so the wrapper itself can never
  // be duplicated and its destructor wipes the one buffer it holds.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() {
    if (!value.empty()) OPENSSL_cleanse(value.data(), value.size());
  }
};
using SecretText = Secret<std::string>;
using SecretBytes = Secret<Bytes>;

// Reads a command's arguments by key. The first failure is kept and every
// later read fails at once, so a body reads its arguments with `&&`.
class Arguments {
 public:
  Arguments(const JsonValue& args, std::string_view command) : args_(args), command_(command) {}

  // lookup yields null both for a missing key and after any earlier failure, so the reader is
  // skipped and false is returned. check records a reader's reason as the failure.
  [[nodiscard]] bool text(std::string_view key, std::string& out) {
    const JsonValue* value = lookup(key);
    return value != nullptr && check(key, json_read_string(*value, out));
  }
  [[nodiscard]] bool u64(std::string_view key, uint64_t& out) {
    const JsonValue* value = lookup(key);
    return value != nullptr && check(key, json_read_u64(*value, out));
  }
  [[nodiscard]] bool u32(std::string_view key, uint32_t& out) {
    const JsonValue* value = lookup(key);
    return value != nullptr && check(key, json_read_u32(*value, out));
  }
  // An array of integers from 0 to 255.
  [[nodiscard]] bool byte_array(std::string_view key, Bytes& out) {
    const JsonValue* value = lookup(key);
    if (value == nullptr) return false;
    if (value->type() != JsonValue::Type::Array) {
      // A non-array value such as a string fails here with a type reason, before any element is
      // read.
      return check(key, invalid_type_reason(*value, "a sequence"));
    }
    out.reserve(value->as_array().size());
    for (const JsonValue& element : value->as_array()) {
      uint8_t byte = 0;
      // The first element outside 0..255 stops the read with out still holding the bytes taken so
      // far. For a 10001-element key ending in 256, the reason is "invalid value: integer `256`,
      // expected u8".
      if (!check(key, json_read_u8(element, byte))) return false;
      out.push_back(byte);
    }
    return true;
  }

  // Meaningful only after a read returned false. Before that, failure_ is empty.
  [[nodiscard]] CommandAnswer failure() const { return app_error(failure_); }

 private:
  const JsonValue* lookup(std::string_view key) {
    // Makes failure sticky: once failure_ is set, every later read fails without looking at its
    // key, so only the first problem is reported.
    if (!failure_.empty()) return nullptr;
    const JsonValue* value = args_.find(key);
    if (value == nullptr) {
      // A missing "id" for get gives "invalid args `id` for command `get`: command get missing
      // required key id".
      fail(key, "command " + std::string(command_) + " missing required key " + std::string(key));
    }
    return value;
  }
  bool check(std::string_view key, const std::optional<std::string>& reason) {
    if (!reason) return true;
    fail(key, *reason);
    return false;
  }
  void fail(std::string_view key, const std::string& reason) {
    failure_ = "invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
               "`: " + reason;
  }

  // Held by reference, so an Arguments must not outlive the JSON it reads. dispatch_command keeps
  // it inside its try block. command_ views the table's static name.
  const JsonValue& args_;
  std::string_view command_;
  std::string failure_;
};

// Maps a command with no result to JSON null on success, or to its error text.
CommandAnswer null_or_failure(const Outcome<void>& done) {
  if (!done) return app_error(done.error());
  return JsonValue::null();
}

// Three answers: the load's error, null when nothing is stored, or the key as an array of byte
// numbers.
CommandAnswer run_load_key(AppHandle& app) {
  auto loaded = load_key(app);
  if (!loaded) return app_error(std::move(loaded).error());
  auto& key = *loaded;
  if (!key) return JsonValue::null();
  JsonValue::Array numbers;
  numbers.reserve(key->size());
  for (const uint8_t byte : *key) numbers.push_back(JsonValue::unsigned_integer(byte));
  // Wipes the loaded key's bytes once they have been turned into JSON numbers. The answer itself
  // still carries them.
  OPENSSL_cleanse(key->data(), key->size());
  return JsonValue::array(std::move(numbers));
}

// Like run_load_key, but the stored password is moved into a JSON string answer with no separate
// wipe here.
CommandAnswer run_load_password(AppHandle& app) {
  auto loaded = load_password(app);
  if (!loaded) return app_error(std::move(loaded).error());
  auto& password = *loaded;
  if (!password) return JsonValue::null();
  return JsonValue::string(std::move(*password));
}

// One command: its name, matched exactly, and its body, which reads the
// arguments in their fixed order and runs the command.
struct CommandEntry {
  std::string_view name;
  // A plain function pointer is enough because every body is a capture-less lambda. That
  // conversion lets the whole table be constexpr.
  CommandAnswer (*run)(Arguments& args, CommandContext& context);
};

// The 21 commands, in the order of their registration.
constexpr CommandEntry kCommands[] = {
    {"page_count", [](Arguments&, CommandContext& context) { return page_count(context.state); }},
    {"save_password",
     [](Arguments& args, CommandContext& context) {
       SecretText password;
       // When "password" is missing, the Secret stays empty and its destructor has nothing to
       // wipe.
       if (!args.text("password", password.value)) return args.failure();
       return null_or_failure(save_password(context.app, password.value));
     }},
    {"save_key",
     [](Arguments& args, CommandContext& context) {
       SecretBytes key;
       if (!args.byte_array("key", key.value)) return args.failure();
       return null_or_failure(save_key(context.app, key.value));
     }},
    {"load_key", [](Arguments&, CommandContext& context) { return run_load_key(context.app); }},
    {"delete_key",
     [](Arguments&, CommandContext& context) { return null_or_failure(delete_key(context.app)); }},
    {"load_password",
     [](Arguments&, CommandContext& context) { return run_load_password(context.app); }},
    {"delete_password",
     [](Arguments&, CommandContext& context) {
       return null_or_failure(delete_password(context.app));
     }},
    {"open_db",
     [](Arguments& args, CommandContext& context) {
       std::string db_name;
       SecretText passphrase;
       // Short-circuiting means a missing "name" is reported and "passphrase" is never read.
       if (!args.text("name", db_name) || !args.text("passphrase", passphrase.value)) {
         return args.failure();
       }
       return open_db(context.app, db_name, passphrase.value, context.state);
     }},
    {"close_db", [](Arguments&, CommandContext& context) { return close_db(context.state); }},
    {"put",
     [](Arguments& args, CommandContext& context) {
       std::string collection, payload;
       if (!args.text("collection", collection) || !args.text("payload", payload)) {
         return args.failure();
       }
       return put(collection, payload, context.state);
     }},
    {"get",
     [](Arguments& args, CommandContext& context) {
       uint64_t id = 0;
       if (!args.u64("id", id)) return args.failure();
       return get(id, context.state);
     }},
    {"index_term_count",
     [](Arguments&, CommandContext& context) { return index_term_count(context.state); }},
    {"list",
     [](Arguments& args, CommandContext& context) {
       std::string collection;
       if (!args.text("collection", collection)) return args.failure();
       return list(collection, context.state);
     }},
    {"search",
     [](Arguments& args, CommandContext& context) {
       std::string query;
       if (!args.text("query", query)) return args.failure();
       return search(query, context.state);
     }},
    {"history",
     [](Arguments& args, CommandContext& context) {
       uint64_t id = 0;
       if (!args.u64("id", id)) return args.failure();
       return history(id, context.state);
     }},
    {"restore",
     [](Arguments& args, CommandContext& context) {
       uint64_t id = 0;
       uint32_t version = 0;
       // "id" is read before "version", so with both bad, the reason names id.
       if (!args.u64("id", id) || !args.u32("version", version)) return args.failure();
       return restore(id, version, context.state);
     }},
    {"delete",
     [](Arguments& args, CommandContext& context) {
       uint64_t id = 0;
       if (!args.u64("id", id)) return args.failure();
       return delete_record(id, context.state);
     }},
    {"update",
     [](Arguments& args, CommandContext& context) {
       uint64_t id = 0;
       std::string payload;
       if (!args.u64("id", id) || !args.text("payload", payload)) return args.failure();
       return update(id, payload, context.state);
     }},
    {"export_json", [](Arguments&, CommandContext& context) { return export_json(context.state); }},
    {"export_encrypted",
     [](Arguments& args, CommandContext& context) {
       SecretText passphrase;
       if (!args.text("passphrase", passphrase.value)) return args.failure();
       return export_encrypted(passphrase.value, context.state);
     }},
    {"import_json",
     [](Arguments& args, CommandContext& context) {
       std::string document;
       if (!args.text("json", document)) return args.failure();
       return import_json(document, context.state);
     }},
};

// Built at compile time from kCommands, so the name list always has the table's size and order.
constexpr auto kCommandNames = [] {
  std::array<std::string_view, std::size(kCommands)> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

// Byte for byte, case-sensitive: no folding, no trimming.
const CommandEntry* find_command(std::string_view name) {
  // A linear scan where the first exact match wins, so a duplicated name would hide its later
  // entry.
  for (const CommandEntry& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace

std::span<const std::string_view> command_names() { return kCommandNames; }

std::optional<CommandAnswer> dispatch_command(std::string_view name, const JsonValue& args,
                                              CommandContext& context) noexcept {
  const CommandEntry* command = find_command(name);
  // An unknown name reads no arguments and runs nothing. The caller answers with
  // command_not_found_text.
  if (command == nullptr) return std::nullopt;
  // The page waits for exactly one answer, whatever happens in the body.
  try {
    // The table's own name equals the matched one byte for byte and has static storage, which
    // outlives the call.
    Arguments arguments(args, command->name);
    return command->run(arguments, context);
  } catch (const std::exception& error) {
    // The text quotes the exception, e.g. "command put failed: " followed by what() of the
    // exception.
    return CommandAnswer(app_error("command " + std::string(name) + " failed: " + error.what()));
  } catch (...) {
    return CommandAnswer(app_error("command " + std::string(name) + " failed: unknown error"));
  }
}

// "foo" gives "Command foo not found".
std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace qv::app
