// Where the tests find their pictures: fixtures made by
// tests/fixtures/make_fixtures.sh, and the shared test pictures.
#ifndef QV_TESTS_PATHS_H
#define QV_TESTS_PATHS_H

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

std::string fixturePath(const std::string& name);
std::string testdataPath(const std::string& name);
// A fresh path in the build's scratch folder (the file is not created).
std::string scratchPath(const std::string& name);
std::vector<std::uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace qvtest

#endif
