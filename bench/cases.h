// The benchmark cases: the engine's operations, the same through the command
// layer (dispatch_command), and the SQLite reference beside them, each at
// every fixture size of the run.
//
// register_cases() registers them with Google Benchmark, always in the same
// order: the report lists them as they ran.
#pragma once

namespace qv::bench {

void register_cases();

}  // namespace qv::bench
