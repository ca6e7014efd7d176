#include "app/dispatcher.h"

#include <openssl/crypto.h>

#include <exception>
#include <utility>

#include "app/device_keys.h"

namespace qv::app {
namespace {

enum class Command {
  PageCount,
  SavePassword,
  SaveKey,
  LoadKey,
  DeleteKey,
  LoadPassword,
  DeletePassword,
  OpenDb,
  CloseDb,
  Put,
  Get,
  IndexTermCount,
  List,
  Search,
  History,
  Restore,
  Delete,
  Update,
  ExportJson,
  ExportEncrypted,
  ImportJson,
};

// The length first, then the bytes: no name is shorter than 3 or longer
// than 16 bytes, and names of one length differ in their bytes.
std::optional<Command> match_command(std::string_view name) {
  switch (name.size()) {
    case 3:
      if (name == "put") return Command::Put;
      if (name == "get") return Command::Get;
      break;
    case 4:
      if (name == "list") return Command::List;
      break;
    case 6:
      if (name == "search") return Command::Search;
      if (name == "delete") return Command::Delete;
      if (name == "update") return Command::Update;
      break;
    case 7:
      if (name == "open_db") return Command::OpenDb;
      if (name == "history") return Command::History;
      if (name == "restore") return Command::Restore;
      break;
    case 8:
      if (name == "save_key") return Command::SaveKey;
      if (name == "load_key") return Command::LoadKey;
      if (name == "close_db") return Command::CloseDb;
      break;
    case 10:
      if (name == "page_count") return Command::PageCount;
      if (name == "delete_key") return Command::DeleteKey;
      break;
    case 11:
      if (name == "export_json") return Command::ExportJson;
      if (name == "import_json") return Command::ImportJson;
      break;
    case 13:
      if (name == "save_password") return Command::SavePassword;
      if (name == "load_password") return Command::LoadPassword;
      break;
    case 15:
      if (name == "delete_password") return Command::DeletePassword;
      break;
    case 16:
      if (name == "index_term_count") return Command::IndexTermCount;
      if (name == "export_encrypted") return Command::ExportEncrypted;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// A text argument that held a secret (passphrase, password); wiped when the
// call ends.
struct SecretText {
  std::string text;
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

struct SecretBytes {
  Bytes bytes;
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// Reads a command's arguments by key. The first failure is kept and every
// later read fails at once, so a body reads its arguments with `&&`.
class Arguments {
 public:
  Arguments(const JsonValue& args, std::string_view command) : args_(args), command_(command) {}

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
      return check(key, invalid_type_reason(*value, "a sequence"));
    }
    out.reserve(value->as_array().size());
    for (const JsonValue& element : value->as_array()) {
      uint8_t byte = 0;
      if (!check(key, json_read_u8(element, byte))) return false;
      out.push_back(byte);
    }
    return true;
  }

  [[nodiscard]] CommandAnswer failure() const { return CommandAnswer::failure(failure_); }

 private:
  const JsonValue* lookup(std::string_view key) {
    if (!failure_.empty()) return nullptr;
    const JsonValue* value = args_.find(key);
    if (value == nullptr) {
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

  const JsonValue& args_;
  std::string_view command_;
  std::string failure_;
};

CommandAnswer null_or_failure(const Outcome<void>& done) {
  if (!done) return CommandAnswer::failure(done.error());
  return CommandAnswer::success(JsonValue::null());
}

CommandAnswer run_load_key(AppHandle& app) {
  auto loaded = load_key(app);
  if (!loaded) return CommandAnswer::failure(std::move(loaded).error());
  auto& key = *loaded;
  if (!key) return CommandAnswer::success(JsonValue::null());
  JsonValue::Array numbers;
  numbers.reserve(key->size());
  for (const uint8_t byte : *key) numbers.push_back(JsonValue::unsigned_integer(byte));
  OPENSSL_cleanse(key->data(), key->size());
  return CommandAnswer::success(JsonValue::array(std::move(numbers)));
}

CommandAnswer run_load_password(AppHandle& app) {
  auto loaded = load_password(app);
  if (!loaded) return CommandAnswer::failure(std::move(loaded).error());
  auto& password = *loaded;
  if (!password) return CommandAnswer::success(JsonValue::null());
  return CommandAnswer::success(JsonValue::string(std::move(*password)));
}

CommandAnswer run(Command command, std::string_view name, const JsonValue& json, CommandContext& context) {
  Arguments args(json, name);
  AppState& state = context.state;
  AppHandle& app = context.app;
  switch (command) {
    case Command::PageCount:
      return page_count(state);
    case Command::SavePassword: {
      SecretText password;
      if (!args.text("password", password.text)) return args.failure();
      return null_or_failure(save_password(app, password.text));
    }
    case Command::SaveKey: {
      SecretBytes key;
      if (!args.byte_array("key", key.bytes)) return args.failure();
      return null_or_failure(save_key(app, key.bytes));
    }
    case Command::LoadKey:
      return run_load_key(app);
    case Command::DeleteKey:
      return null_or_failure(delete_key(app));
    case Command::LoadPassword:
      return run_load_password(app);
    case Command::DeletePassword:
      return null_or_failure(delete_password(app));
    case Command::OpenDb: {
      std::string db_name;
      SecretText passphrase;
      if (!args.text("name", db_name) || !args.text("passphrase", passphrase.text)) return args.failure();
      return open_db(app, db_name, passphrase.text, state);
    }
    case Command::CloseDb:
      return close_db(state);
    case Command::Put: {
      std::string collection, payload;
      if (!args.text("collection", collection) || !args.text("payload", payload)) return args.failure();
      return put(collection, payload, state);
    }
    case Command::Get: {
      uint64_t id = 0;
      if (!args.u64("id", id)) return args.failure();
      return get(id, state);
    }
    case Command::IndexTermCount:
      return index_term_count(state);
    case Command::List: {
      std::string collection;
      if (!args.text("collection", collection)) return args.failure();
      return list(collection, state);
    }
    case Command::Search: {
      std::string query;
      if (!args.text("query", query)) return args.failure();
      return search(query, state);
    }
    case Command::History: {
      uint64_t id = 0;
      if (!args.u64("id", id)) return args.failure();
      return history(id, state);
    }
    case Command::Restore: {
      uint64_t id = 0;
      uint32_t version = 0;
      if (!args.u64("id", id) || !args.u32("version", version)) return args.failure();
      return restore(id, version, state);
    }
    case Command::Delete: {
      uint64_t id = 0;
      if (!args.u64("id", id)) return args.failure();
      return delete_record(id, state);
    }
    case Command::Update: {
      uint64_t id = 0;
      std::string payload;
      if (!args.u64("id", id) || !args.text("payload", payload)) return args.failure();
      return update(id, payload, state);
    }
    case Command::ExportJson:
      return export_json(state);
    case Command::ExportEncrypted: {
      SecretText passphrase;
      if (!args.text("passphrase", passphrase.text)) return args.failure();
      return export_encrypted(passphrase.text, state);
    }
    case Command::ImportJson: {
      std::string document;
      if (!args.text("json", document)) return args.failure();
      return import_json(document, state);
    }
  }
  return CommandAnswer::failure(command_not_found_text(name));  // not reached: every command is listed
}

}  // namespace

std::optional<CommandAnswer> dispatch_command(std::string_view name, const JsonValue& args,
                                              CommandContext& context) noexcept {
  const std::optional<Command> command = match_command(name);
  if (!command) return std::nullopt;
  // The page waits for exactly one answer, whatever happens in the body.
  try {
    return run(*command, name, args, context);
  } catch (const std::exception& error) {
    return CommandAnswer::failure("command " + std::string(name) + " failed: " + error.what());
  } catch (...) {
    return CommandAnswer::failure("command " + std::string(name) + " failed: unknown error");
  }
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace qv::app
