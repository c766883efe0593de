/*
 * Checks that COM initialisation is counted per thread, and that an apartment lasts until its last
 * balancing uninitialise.
 */
#include "os/com_apartment.h"

#include <gtest/gtest.h>

#include <thread>

namespace halvit::os {
namespace {

TEST(ComApartment, JoinRejoinAndChangedMode) {
  // A new thread starts with no apartment, whatever the test runner's own thread holds.
  std::thread([] {
    EXPECT_EQ(comInitialize(Apartment::multiThreaded), S_OK);
    EXPECT_EQ(comInitialize(Apartment::multiThreaded), S_FALSE);
    EXPECT_EQ(comInitialize(Apartment::singleThreaded), RPC_E_CHANGED_MODE);
    // The refused change of mode adds nothing, so two uninitialise calls empty the count.
    EXPECT_EQ(apartmentInitCount(), 2);
    comUninitialize();
    EXPECT_EQ(currentApartment(), Apartment::multiThreaded);
    comUninitialize();
    EXPECT_EQ(currentApartment(), Apartment::none);
    // An unbalanced uninitialise is harmless.
    comUninitialize();
    EXPECT_EQ(apartmentInitCount(), 0);
  }).join();
}

TEST(ComApartment, IsPerThread) {
  ASSERT_EQ(comInitialize(Apartment::singleThreaded), S_OK);
  std::thread([] { EXPECT_EQ(currentApartment(), Apartment::none); }).join();
  comUninitialize();
}

}  // namespace
}  // namespace halvit::os
