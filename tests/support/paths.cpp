// Where the tests find their files: fixtures and shared test pictures (the
// build's directories, or QV_FIXTURES / QV_TESTDATA when set), a per-process
// scratch name, and whole-file reads and writes that fail the test, not the
// program, when a file is missing.
#include "support/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace qvtest {

namespace {
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}
}  // namespace

std::string fixturePath(const std::string& name) {
  return envOr("QV_FIXTURES", QV_FIXTURES_DIR) + "/" + name;
}

std::string testdataPath(const std::string& name) {
  return envOr("QV_TESTDATA", QV_TESTDATA_DIR) + "/" + name;
}

std::string scratchPath(const std::string& name) {
  const std::string dir = envOr("QV_FIXTURES", QV_FIXTURES_DIR) + "/scratch";
  std::string cmd = "mkdir -p '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot make " << dir;
  return dir + "/" + std::to_string(::getpid()) + "_" + name;
}

std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace qvtest
