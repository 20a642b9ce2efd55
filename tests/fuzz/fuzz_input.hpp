// What every fuzz target shares: the entry point libFuzzer calls, the logs kept quiet (a line per input would
// be all the fuzzer measures), and a failed invariant that stops the run with the input kept.
#pragma once

#include "support/log.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace bx::fuzz {

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Once per process, before the first input.
inline void QuietLogs() {
  static const bool done = [] {
    support::StdLog().SetOutput(nullptr);
    support::DebugLog().SetOutput(nullptr);
    return true;
  }();
  (void)done;
}

// An invariant that does not hold is a finding like a crash: abort, so libFuzzer keeps the input.
inline void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

}  // namespace bx::fuzz
