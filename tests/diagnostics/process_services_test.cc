#include "diagnostics/process_services.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "diagnostics/build_info.h"
#include "os/com_apartment.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

TEST(ProcessServices, Utf8ToWide) {
  EXPECT_TRUE(utf8ToWide("").empty());
  EXPECT_EQ(utf8ToWide("a\xC3\xA9"), u"a\u00e9");
  EXPECT_EQ(utf8ToWide(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
  EXPECT_EQ(utf8ToWide("x\xFFy"), u"x\uFFFDy");
}

TEST(ProcessServices, ComGuardJoinsAndBalances) {
  std::thread([] {
    {
      ScopedComInit a;
      EXPECT_TRUE(a.initialized());
      {
        ScopedComInit b;  // already in the apartment: S_FALSE still counts
        EXPECT_TRUE(b.initialized());
        EXPECT_EQ(os::apartmentInitCount(), 2);
      }
      EXPECT_EQ(os::currentApartment(), os::Apartment::multiThreaded);
    }
    EXPECT_EQ(os::currentApartment(), os::Apartment::none);
  }).join();
}

TEST(ProcessServices, ComGuardLeavesASingleThreadedApartmentAlone) {
  std::thread([] {
    ASSERT_EQ(os::comInitialize(os::Apartment::singleThreaded), os::S_OK);
    {
      ScopedComInit guard;
      EXPECT_FALSE(guard.initialized());
    }
    EXPECT_EQ(os::currentApartment(), os::Apartment::singleThreaded);
    EXPECT_EQ(os::apartmentInitCount(), 1);
    os::comUninitialize();
  }).join();
}

std::string shellOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The commit the build script writes for the tree at `dir`.
std::string builtCommit(const std::filesystem::path& dir, const std::filesystem::path& header) {
  shellOutput(std::string(HALVIT_CMAKE_COMMAND) + " -DSOURCE_DIR='" + dir.string() + "' -DOUTPUT='" +
              header.string() + "' -P " + HALVIT_SOURCE_DIR "/cmake/BuildCommit.cmake");
  std::ifstream in(header);
  std::stringstream text;
  text << in.rdbuf();
  std::smatch m;
  const std::string s = text.str();
  return std::regex_search(s, m, std::regex("HALVIT_BUILD_COMMIT \"([^\"]*)\"")) ? m[1].str() : "(none)";
}

// The banner names a commit of this tree: HEAD when it was built, so HEAD
// or one of its ancestors now ("unknown" outside a checkout).
TEST(ProcessServices, BuildBannerNamesTheCommitBuiltFrom) {
  const std::string banner = buildVersionString();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(banner, m,
                               std::regex(R"(1\.0\.0\.52 \(git ([0-9a-f]{9}|unknown), built \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\))")))
      << banner;
  const std::string git = "git -C " HALVIT_SOURCE_DIR " ";
  const bool checkout = !shellOutput(git + "rev-parse --short=9 HEAD 2>/dev/null").empty();
  if (!checkout) {
    EXPECT_EQ(m[1].str(), "unknown");
  } else {
    EXPECT_EQ(shellOutput(git + "merge-base --is-ancestor " + m[1].str() + " HEAD 2>&1 && echo yes"), "yes")
        << banner;
  }
  EXPECT_EQ(exeBuildTime().size(), 19u);
}

// Each build looks the commit up again: a new HEAD reaches the header with
// no new configure; a tree that is no checkout of its own says "unknown",
// also when it lies inside another repository.
TEST(ProcessServices, BuildCommitFollowsHeadAndKnowsATarball) {
  if (shellOutput("git --version").empty()) GTEST_SKIP() << "no git here";
  const auto root = testing::freshFolder("build-commit");
  const auto tree = root / "tree";
  const auto header = root / "build_commit.h";
  const std::string git = "git -C '" + tree.string() + "' -c user.name=t -c user.email=t@localhost ";
  std::filesystem::create_directories(tree);
  shellOutput(git + "init -q && " + git + "commit -q --allow-empty -m one");
  const std::string first = shellOutput(git + "rev-parse --short=9 HEAD");
  ASSERT_EQ(first.size(), 9u);
  EXPECT_EQ(builtCommit(tree, header), first);
  const auto written = std::filesystem::last_write_time(header);
  EXPECT_EQ(builtCommit(tree, header), first);
  EXPECT_EQ(std::filesystem::last_write_time(header), written);  // unchanged: nothing rebuilds

  shellOutput(git + "commit -q --allow-empty -m two");
  const std::string second = shellOutput(git + "rev-parse --short=9 HEAD");
  ASSERT_NE(second, first);
  EXPECT_EQ(builtCommit(tree, header), second);

  const auto unpacked = tree / "unpacked";  // a tarball inside another checkout
  std::filesystem::create_directories(unpacked);
  EXPECT_EQ(builtCommit(unpacked, root / "unpacked.h"), "unknown");
  std::filesystem::remove_all(tree / ".git");
  EXPECT_EQ(builtCommit(tree, header), "unknown");
}

}  // namespace
}  // namespace halvit
