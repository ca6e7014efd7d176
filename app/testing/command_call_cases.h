// The one table of command calls that the tests of call_command and of both
// hosts (the window's bridge, the page host) run through their own entry
// point: each host may add only its transport to these answers.
#pragma once

#include <string>
#include <vector>

#include "app/command_call.h"

namespace qv::app::testing {

struct CommandCallCase {
  std::string name;
  std::string arguments;
  CallStatus status;
  std::string json;  // the answer's JSON, as the host's transport carries it
};

// With no database open.
inline std::vector<CommandCallCase> command_call_cases() {
  std::string many = "[";
  for (int i = 0; i < 5000; ++i) many += "0,";
  many += "0]";
  return {
      {"close_db", "{}", CallStatus::Ok, "null"},
      {"close_db", R"({"app":1,"state":[],"other":"x"})", CallStatus::Ok, "null"},
      {"get", R"({"id":1})", CallStatus::CommandFailed, R"("no database is open")"},
      {"get", "{}", CallStatus::CommandFailed,
       R"("invalid args `id` for command `get`: command get missing required key id")"},
      {"close_db", "{", CallStatus::BadArguments,
       R"("the arguments are not valid JSON: EOF while parsing an object at line 1 column 1")"},
      {"close_db", "", CallStatus::BadArguments,
       R"("the arguments are not valid JSON: EOF while parsing a value at line 1 column 0")"},
      {"close_db", std::string("{}\0x", 4), CallStatus::BadArguments,
       R"("the arguments are not valid JSON: trailing characters at line 1 column 3")"},
      {"close_db", "[]", CallStatus::BadArguments, R"("the arguments must be a JSON object")"},
      {"close_db", "null", CallStatus::BadArguments, R"("the arguments must be a JSON object")"},
      {"close_db", R"({"id":[[1]]})", CallStatus::BadArguments,
       R"x("the arguments nest deeper than those of any command (2 levels)")x"},
      {"close_db", many, CallStatus::BadArguments,
       R"("the arguments hold more than 4096 elements, more than those of any command")"},
      {"PUT", "{}", CallStatus::UnknownCommand, R"("Command PUT not found")"},
      {"put ", "{}", CallStatus::UnknownCommand, R"("Command put  not found")"},
      {std::string("close_db\0x", 10), "{}", CallStatus::UnknownCommand,
       std::string(R"("Command close_db\u0000x not found")")},
      // The arguments are read before the name is looked up.
      {"PUT", "[]", CallStatus::BadArguments, R"("the arguments must be a JSON object")"},
  };
}

}  // namespace qv::app::testing
