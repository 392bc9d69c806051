// Runs open programs (gifsicle, gifbuild, ImageMagick, exiftool...) as test
// oracles and fixture makers: an argument vector, never a shell, so no
// argument is ever split or expanded; stdout comes back as bytes.
//
// A missing program or library is a visible skip with a message, except in
// CI (environment variable CI == "true"), where it is a failure: CI must
// never pass by skipping its oracles. In a test body:
//
//   QV_REQUIRE_PROGRAM("gifsicle");                  // skip or fail
//   auto r = qvtest::runProgram({"gifsicle", "-I", path});
//   ASSERT_EQ(r.exitCode, 0) << r.err;
//
// Host only (POSIX spawn and pipes).
#ifndef QV_TESTS_PROGRAM_RUNNER_H
#define QV_TESTS_PROGRAM_RUNNER_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

struct ProgramResult {
  bool started = false;           // false: the program could not be run
  int exitCode = -1;              // the exit status; -1 when killed by a signal
  std::vector<std::uint8_t> out;  // everything written to stdout
  std::string err;                // everything written to stderr
};

// True when `name` is an executable found along PATH (or a path to one).
bool programAvailable(const std::string& name);
// Runs argv[0] (looked up along PATH) with the arguments, feeding `input`
// to its stdin (none: stdin is empty), and waits for it.
ProgramResult runProgram(const std::vector<std::string>& argv, const std::vector<std::uint8_t>& input = {});
// True when the environment says that tests run in CI (CI == "true").
bool ciCannotSkip();

}  // namespace qvtest

// A missing oracle: skip with the message, or fail in CI.
#define QV_MISSING_ORACLE(message)          \
  do {                                      \
    if (::qvtest::ciCannotSkip()) {         \
      FAIL() << message << " (CI cannot skip)"; \
    }                                       \
    GTEST_SKIP() << message;                \
  } while (0)

#define QV_REQUIRE_PROGRAM(name)                                                       \
  do {                                                                                 \
    if (!::qvtest::programAvailable(name)) QV_MISSING_ORACLE("program " << (name) << " not found"); \
  } while (0)

#endif
