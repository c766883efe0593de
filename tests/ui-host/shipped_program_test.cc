// The program a user runs carries no test seam: every environment variable
// name in it, and in the modules beside it, is one README lists for users.
// The program's test build, which tests start as a child, does carry them.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "ui-host/child_process.h"

namespace halvit {
namespace {

namespace fs = std::filesystem;

std::set<std::string> variableNames(const std::string& bytes) {
  std::set<std::string> names;
  static const std::regex name("HALVIT_[A-Z0-9_]*[A-Z0-9]");
  for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), name); it != std::sregex_iterator();
       ++it)
    names.insert(it->str());
  return names;
}

// The names README's list of environment variables gives.
std::set<std::string> readmeVariables() {
  const std::string readme = testing::readFile(fs::path(HALVIT_SOURCE_DIR) / "README.md");
  const auto start = readme.find("\n## Environment variables\n");
  if (start == std::string::npos) return {};
  const auto end = readme.find("\n## ", start + 1);
  std::set<std::string> names;
  static const std::regex item("`(HALVIT_[A-Z0-9_]+)`");
  const std::string section = readme.substr(start, end - start);
  for (auto it = std::sregex_iterator(section.begin(), section.end(), item);
       it != std::sregex_iterator(); ++it)
    names.insert((*it)[1].str());
  return names;
}

TEST(ShippedProgram, ReadsOnlyTheVariablesReadmeGivesUsers) {
  const std::set<std::string> listed = readmeVariables();
  ASSERT_FALSE(listed.empty()) << "README has no list of environment variables";
  const fs::path program = HALVIT_CLIENT_EXE;
  std::vector<fs::path> files = {program};
  for (const auto& entry : fs::directory_iterator(program.parent_path()))
    if (entry.path().extension() == ".so") files.push_back(entry.path());
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    for (const std::string& name : variableNames(testing::readFile(file))) {
      EXPECT_TRUE(listed.count(name)) << name << " is read but not listed for users";
      EXPECT_EQ(name.find("TEST"), std::string::npos) << name;
      EXPECT_EQ(name.find("FIXTURE"), std::string::npos) << name;
    }
  }
}

TEST(ShippedProgram, TheTestBuildCarriesTheSeams) {
  const auto names = variableNames(testing::readFile(HALVIT_SEAMS_EXE));
  EXPECT_TRUE(names.count("HALVIT_DISCOVERY_TEST_NETWORK"));
}

}  // namespace
}  // namespace halvit
