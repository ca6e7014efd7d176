// Helpers shared by the fuzz targets.
//
// Every target is a plain libFuzzer entry point,
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// built two ways: with clang's -fsanitize=fuzzer by fuzz/run, and with the
// replay driver (replay_main.cpp) in the ordinary build, where ctest feeds it
// the seed corpus and every regression input. A target reports a broken
// property through FUZZ_CHECK, which aborts, so both the fuzzer and the
// replay test see it as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                    \
  do {                                                                                           \
    if (!(condition)) {                                                                          \
      std::fprintf(stderr, "%s:%d: fuzz property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                              \
    }                                                                                            \
  } while (false)
