#include "diagnostics/process_services.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "diagnostics/build_info.h"
#include "os/com_apartment.h"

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

TEST(ProcessServices, BuildBanner) {
  const std::string banner = buildVersionString();
  EXPECT_TRUE(std::regex_match(
      banner, std::regex(R"(1\.0\.0\.52 \(git 72b9d4841, built \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\))")))
      << banner;
  EXPECT_EQ(exeBuildTime().size(), 19u);
}

}  // namespace
}  // namespace halvit
