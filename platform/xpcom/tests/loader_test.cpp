// The host's loader refusing what is not a component, and a manager with nothing registered.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "nsHostComponentManager.h"
#include "nsISupports.h"

namespace {

TEST(HostLoader, MissingLibraryIsNamedInTheError) {
  nsHostComponentManager manager;
  char error[512];
  EXPECT_EQ(NS_ERROR_HOST_CANNOT_LOAD,
            manager.LoadComponent("/nonexistent/nsNothing.so", error, sizeof(error)));
  // Looks for the start of the message and not for the whole text, because the system's own reason
  // differs between platforms.
  EXPECT_NE(nullptr, strstr(error, "cannot load /nonexistent/nsNothing.so")) << error;
  EXPECT_EQ(0u, manager.RegistrationCount());
}

TEST(HostLoader, LibraryWithoutEntryIsRefused) {
  nsHostComponentManager manager;
  char error[512];
  // XPCOM_HOST_PATH names a file that loads but has no NSGetModule, so this reaches the check
  // after loading, unlike the missing file above.
  EXPECT_EQ(NS_ERROR_HOST_NO_ENTRY, manager.LoadComponent(XPCOM_HOST_PATH, error, sizeof(error)));
  EXPECT_EQ(std::string("no NSGetModule in ") + XPCOM_HOST_PATH + ": not a component",
            std::string(error));
  EXPECT_EQ(0u, manager.RegistrationCount());
}

TEST(HostLoader, NothingRegisteredCreatesNothing) {
  nsHostComponentManager manager;
  // Points at itself so that it is not null before the call; the check below then shows that a
  // failed creation clears it.
  void *result = &result;
  EXPECT_EQ(NS_ERROR_FACTORY_NOT_REGISTERED,
            manager.CreateInstanceByContractID("@parvek.org/cpp_nsParvek;1", nullptr,
                                               nsISupports::GetIID(), &result));
  EXPECT_EQ(nullptr, result);
}

} // namespace
