// The glue over records made here: QueryInterface, the generic module and its factories.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nsGenericModule.h"
#include "nsIComponentManager.h"
#include "nsIComponentRegistrar.h"
#include "nsIFactory.h"
#include "nsIGenericFactory.h"
#include "nsIModule.h"
#include "nsISupportsImpl.h"

namespace {

// The three IDs share their first 15 bytes and differ in the last one alone (7, 8, 9), so a
// comparison that stops early would confuse them.
const nsIID kFirstIID = {0x11111111, 0x2222, 0x3333, {0, 1, 2, 3, 4, 5, 6, 7}};
const nsIID kSecondIID = {0x11111111, 0x2222, 0x3333, {0, 1, 2, 3, 4, 5, 6, 8}};
const nsIID kThirdIID = {0x11111111, 0x2222, 0x3333, {0, 1, 2, 3, 4, 5, 6, 9}};

// An object with its interfaces at two different offsets.
class First : public nsISupports {};
class Second : public nsISupports {};
class Both final : public First, public Second {
public:
  nsresult NS_CALLCONV QueryInterface(const nsIID &iid, void **result) override {
    // Each entry pairs an ID with the byte offset of its base inside the object, and the null
    // entry ends the table. Being static, the table is filled on the first call from that object's
    // address; the offset is the same for every Both, so later objects can share it.
    static const QITableEntry table[] = {
        {&kFirstIID, 0},
        {&kSecondIID, static_cast<int32_t>(reinterpret_cast<char *>(static_cast<Second *>(this)) -
                                           reinterpret_cast<char *>(this))},
        {&nsISupports::GetIID(), 0},
        {nullptr, 0},
    };
    return NS_TableDrivenQI(this, table, iid, result);
  }
  // Neither count function deletes: the tests keep these objects on the stack and read refs
  // afterwards.
  nsrefcnt NS_CALLCONV AddRef() override { return ++refs; }
  nsrefcnt NS_CALLCONV Release() override { return --refs; }
  nsrefcnt refs = 0;
};

TEST(TableDrivenQI, FindsTheEntryComparingAllSixteenBytes) {
  Both object;
  void *result = nullptr;
  ASSERT_EQ(NS_OK, object.QueryInterface(kSecondIID, &result));
  EXPECT_EQ(static_cast<void *>(static_cast<Second *>(&object)), result);
  EXPECT_EQ(1u, object.refs);
  ASSERT_EQ(NS_OK, object.QueryInterface(kFirstIID, &result));
  EXPECT_EQ(static_cast<void *>(static_cast<First *>(&object)), result);
  EXPECT_EQ(2u, object.refs);

  // Differs from both entries only in the last byte.
  result = &object;
  EXPECT_EQ(NS_ERROR_NO_INTERFACE, object.QueryInterface(kThirdIID, &result));
  // The slot held the object's address before the call, so null here shows that a failed query
  // clears it. The count stays at 2 because no reference was given out.
  EXPECT_EQ(nullptr, result);
  EXPECT_EQ(2u, object.refs);
  EXPECT_EQ(NS_ERROR_NULL_POINTER, object.QueryInterface(kFirstIID, nullptr));
}

// What the records below see happen, in order.
std::vector<std::string> sEvents;

// Plays the host during RegisterSelf: it is passed in as the component manager, is asked for its
// registrar interface, and logs each class registered through that in sEvents.
class Registrar final : public nsIComponentManager, public nsIComponentRegistrar {
public:
  nsresult NS_CALLCONV QueryInterface(const nsIID &iid, void **result) override {
    if (iid.Equals(nsIComponentRegistrar::GetIID())) {
      *result = static_cast<nsIComponentRegistrar *>(this);
      // The reference belongs to the caller, which has to release it; the tests check that refs is
      // back at 0 after RegisterSelf.
      ++refs;
      return NS_OK;
    }
    *result = nullptr;
    return NS_ERROR_NO_INTERFACE;
  }
  nsrefcnt NS_CALLCONV AddRef() override { return ++refs; }
  nsrefcnt NS_CALLCONV Release() override { return --refs; }
  nsresult NS_CALLCONV GetClassObject(const nsCID &, const nsIID &, void **) override {
    return NS_ERROR_FACTORY_NOT_REGISTERED;
  }
  nsresult NS_CALLCONV CreateInstanceByContractID(const char *, nsISupports *, const nsIID &,
                                                  void **) override {
    return NS_ERROR_FACTORY_NOT_REGISTERED;
  }
  nsresult NS_CALLCONV RegisterFactoryLocation(const nsCID &, const char *className,
                                               const char *contractID, nsIFile *,
                                               const char *registryLocation,
                                               const char *componentType) override {
    // Logged before the result is chosen, so a registration that is made to fail still shows up in
    // sEvents.
    sEvents.push_back(std::string("record ") + className + " " + contractID + " " +
                      registryLocation + " " + componentType);
    return std::string(className) == failOn ? NS_ERROR_FAILURE : NS_OK;
  }
  nsrefcnt refs = 0;
  std::string failOn;
};

// record_constructor stores its arguments here as raw addresses, so that a test can prove that the
// factory passes them on unchanged.
nsISupports *sOuterSeen;
const nsIID *sIIDSeen;
void **sResultSeen;

nsresult NS_CALLCONV record_constructor(nsISupports *outer, const nsIID &iid, void **result) {
  sOuterSeen = outer;
  sIIDSeen = &iid;
  sResultSeen = result;
  // A failure code that nothing else here returns: when CreateInstance gives it back, it can only
  // be the constructor's own result.
  return 0x80001234;
}

nsresult NS_CALLCONV record_registration(nsIComponentManager *, nsIFile *, const char *,
                                         const char *, const nsModuleComponentInfo *info) {
  sEvents.push_back(std::string("proc ") + info->mDescription);
  return NS_OK;
}

// The entries cover a constructor with a registration function, the function alone and the
// constructor alone. The last entry has both again, which shows that the walk goes on past the
// incomplete ones.
const nsModuleComponentInfo kComponents[] = {
    {"one",
     {1, 0, 0, {0}},
     "@test/one;1",
     record_constructor,
     record_registration,
     nullptr,
     nullptr,
     nullptr,
     nullptr,
     nullptr,
     0},
    // No constructor: not registered and no factory.
    {"none",
     {2, 0, 0, {0}},
     "@test/none;1",
     nullptr,
     record_registration,
     nullptr,
     nullptr,
     nullptr,
     nullptr,
     nullptr,
     0},
    {"two",
     {3, 0, 0, {0}},
     "@test/two;1",
     record_constructor,
     nullptr,
     nullptr,
     nullptr,
     nullptr,
     nullptr,
     nullptr,
     0},
    {"three",
     {4, 0, 0, {0}},
     "@test/three;1",
     record_constructor,
     record_registration,
     nullptr,
     nullptr,
     nullptr,
     nullptr,
     nullptr,
     0},
};

// The 4 is the number of entries in kComponents and has to change with it.
const nsModuleInfo kModule = {
    NS_MODULEINFO_VERSION, "testModule", kComponents, 4, nullptr, nullptr};

class GenericModule : public ::testing::Test {
protected:
  void SetUp() override {
    // sEvents is shared by the tests, so entries left by an earlier one would spoil the
    // comparisons.
    sEvents.clear();
    ASSERT_EQ(NS_OK, NS_NewGenericModule2(&kModule, &mModule));
    ASSERT_NE(nullptr, mModule);
  }
  // Only the reference from SetUp may be left here. A count above 0 means that a test, or the
  // module code it ran, kept one.
  void TearDown() override { EXPECT_EQ(0u, mModule->Release()); }
  nsIModule *mModule = nullptr;
};

TEST_F(GenericModule, RegistersEachClassThenCallsItsFunction) {
  Registrar registrar;
  EXPECT_EQ(NS_OK, mModule->RegisterSelf(&registrar, nullptr, "where", "native"));
  // The entry none has a registration function but no constructor, so neither of its events
  // appears; two has no function, so only its record does.
  const std::vector<std::string> expected = {
      "record one @test/one;1 where native",
      "proc one",
      "record two @test/two;1 where native",
      "record three @test/three;1 where native",
      "proc three",
  };
  EXPECT_EQ(expected, sEvents);
  EXPECT_EQ(0u, registrar.refs);
}

// With two failing, the events of one stay in the log and three is not reached. The registrar
// reference has to be given back on this path as well.
TEST_F(GenericModule, FirstFailureEndsTheRegistration) {
  Registrar registrar;
  registrar.failOn = "two";
  EXPECT_EQ(NS_ERROR_FAILURE, mModule->RegisterSelf(&registrar, nullptr, "where", "native"));
  const std::vector<std::string> expected = {
      "record one @test/one;1 where native",
      "proc one",
      "record two @test/two;1 where native",
  };
  EXPECT_EQ(expected, sEvents);
  EXPECT_EQ(0u, registrar.refs);
}

TEST_F(GenericModule, FactoryPassesItsArgumentsToTheConstructor) {
  // The ID of the entry two.
  const nsCID cid = {3, 0, 0, {0}};
  nsIFactory *factory = nullptr;
  ASSERT_EQ(NS_OK, mModule->GetClassObject(nullptr, cid, nsIFactory::GetIID(),
                                           reinterpret_cast<void **>(&factory)));
  Both outer;
  void *slot = nullptr;
  // Both contains nsISupports twice, so the cast to First picks which of the two is passed as the
  // outer object; the check below compares against the same one.
  EXPECT_EQ(0x80001234u, factory->CreateInstance(static_cast<First *>(&outer), kFirstIID, &slot));
  EXPECT_EQ(static_cast<nsISupports *>(static_cast<First *>(&outer)), sOuterSeen);
  EXPECT_EQ(&kFirstIID, sIIDSeen);
  EXPECT_EQ(&slot, sResultSeen);
  // GetClassObject gave out the factory with exactly one reference, owned by the caller, so this
  // release is the last.
  EXPECT_EQ(0u, factory->Release());
}

TEST_F(GenericModule, UnknownOrUnregisteredClassHasNoFactory) {
  const nsCID unknown = {9, 0, 0, {0}};
  const nsCID withoutConstructor = {2, 0, 0, {0}};
  // Starts as its own address, not null, so that the check after the call shows that a failure
  // clears the slot.
  void *slot = &slot;
  EXPECT_EQ(NS_ERROR_FACTORY_NOT_REGISTERED,
            mModule->GetClassObject(nullptr, unknown, nsIFactory::GetIID(), &slot));
  EXPECT_EQ(nullptr, slot);
  EXPECT_EQ(NS_ERROR_FACTORY_NOT_REGISTERED,
            mModule->GetClassObject(nullptr, withoutConstructor, nsIFactory::GetIID(), &slot));
  // A factory asked for an interface it lacks goes again at once (the leak check sees it).
  const nsCID one = {1, 0, 0, {0}};
  EXPECT_EQ(NS_ERROR_NO_INTERFACE, mModule->GetClassObject(nullptr, one, kFirstIID, &slot));
  EXPECT_EQ(nullptr, slot);
}

TEST_F(GenericModule, CannotBeUnloaded) {
  // Starts as true, so the test fails if CanUnload leaves it untouched.
  bool canUnload = true;
  EXPECT_EQ(NS_OK, mModule->CanUnload(nullptr, &canUnload));
  EXPECT_FALSE(canUnload);
}

TEST_F(GenericModule, CountsReferencesAtomically) {
  nsIModule *module = mModule;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads make 800000 balanced pairs in all, while the fixture's reference keeps the
    // count from reaching 0. A lost update would shift the final count away from 1, and the AddRef
    // after the joins would then not give 2.
    threads.emplace_back([module] {
      for (int i = 0; i < 200000; ++i) {
        module->AddRef();
        module->Release();
      }
    });
  }
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(2u, mModule->AddRef());
  EXPECT_EQ(1u, mModule->Release());
}

TEST(NewGenericModule, RefusesOtherRecordLayouts) {
  // The copy differs from kModule in its version alone, so the refusal can have no other cause.
  nsModuleInfo other = kModule;
  other.mVersion = 0x00014000;
  // This address is not dereferenced; it is there to be overwritten with null when the call fails.
  nsIModule *module = reinterpret_cast<nsIModule *>(0x1);
  EXPECT_EQ(NS_ERROR_INVALID_ARG, NS_NewGenericModule2(&other, &module));
  EXPECT_EQ(nullptr, module);
  EXPECT_EQ(NS_ERROR_NULL_POINTER, NS_NewGenericModule2(nullptr, &module));
}

} // namespace
