// The built library, loaded with the platform's loader as the host loads it: its one export,
// its registration, and the objects it makes.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "nsHostComponentManager.h"
#include "nsIFactory.h"
#include "nsIGenericFactory.h"
#include "nsIParvek.h"
#include "nsParvek.h"
#include "testsupport.h"

namespace {

// An ID that the component's objects do not answer to and that no class is registered under; the
// tests use it to provoke refusals.
const nsIID kForeignIID = {
    0x74fed759, 0xefe2, 0x4086, {0xbb, 0xcd, 0x20, 0x3e, 0xa8, 0x5b, 0x5e, 0x69}};
const nsCID kParvekCID = NS_PARVEK_CID;

// Returns null after a recorded failure, since a fatal gtest assertion cannot be used in a
// function that returns a value. Callers therefore assert on the result before using it.
nsGetModuleProc load_entry() {
  ns_library_t lib = ns_platform_load_library(PARVEK_COMPONENT_PATH);
  EXPECT_NE(nullptr, lib) << ns_platform_library_error();
  if (!lib)
    return nullptr;
  // Never unloaded: the module says it must stay.
  return reinterpret_cast<nsGetModuleProc>(ns_platform_find_symbol(lib, NS_GET_MODULE_SYMBOL));
}

TEST(ComponentLibrary, ExportsNSGetModuleAlone) {
  // Lists the dynamic symbols that the library itself defines; the quotes keep a path with spaces
  // in one piece for the shell.
  std::string command = "nm -D --defined-only '" PARVEK_COMPONENT_PATH "'";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::set<std::string> names;
  char line[1024];
  while (fgets(line, sizeof(line), pipe)) {
    char address[128], kind[16], name[512];
    // A defined symbol's line has three fields: address, type letter and name. Each width is one
    // less than its array, which leaves room for the terminating null.
    if (sscanf(line, "%127s %15s %511s", address, kind, name) == 3)
      names.insert(name);
  }
  // Checks nm's exit status, so that a failed nm is reported as such and not as a wrong set of
  // names.
  ASSERT_EQ(0, pclose(pipe));
  EXPECT_EQ(std::set<std::string>{"NSGetModule"}, names);
}

// A manager whose registrar records one class and notes what standard output held then.
class RecordingManager final : public nsIComponentManager, public nsIComponentRegistrar {
public:
  // The class has two interface bases, each with its own nsISupports part, so each answer is cast
  // to the base asked for. nsISupports itself is answered through nsIComponentManager, which
  // avoids the ambiguity and gives the object one identity.
  nsresult NS_CALLCONV QueryInterface(const nsIID &iid, void **result) override {
    if (iid.Equals(nsIComponentRegistrar::GetIID())) {
      *result = static_cast<nsIComponentRegistrar *>(this);
    } else if (iid.Equals(nsIComponentManager::GetIID()) || iid.Equals(nsISupports::GetIID())) {
      *result = static_cast<nsIComponentManager *>(this);
    } else {
      *result = nullptr;
      return NS_ERROR_NO_INTERFACE;
    }
    AddRef();
    return NS_OK;
  }
  nsrefcnt NS_CALLCONV AddRef() override { return ++refs; }
  // Reaching 0 destroys nothing: the managers live on the tests' stacks, and refs is read after
  // the registration to see that it is back at 0.
  nsrefcnt NS_CALLCONV Release() override { return --refs; }
  nsresult NS_CALLCONV GetClassObject(const nsCID &, const nsIID &, void **) override {
    return NS_ERROR_FACTORY_NOT_REGISTERED;
  }
  nsresult NS_CALLCONV CreateInstanceByContractID(const char *, nsISupports *, const nsIID &,
                                                  void **) override {
    return NS_ERROR_FACTORY_NOT_REGISTERED;
  }
  nsresult NS_CALLCONV RegisterFactoryLocation(const nsCID &cid, const char *className,
                                               const char *contractID, nsIFile *location,
                                               const char *registryLocation,
                                               const char *componentType) override {
    ++records;
    recordedCID = cid;
    description = className;
    contract = contractID;
    recordedLocation = location;
    registry = registryLocation;
    type = componentType;
    struct stat st;
    // The size of the redirected standard output at the moment of recording: 0 means that nothing
    // had been written yet, -1 that the file could not be examined. The initial -2 remains when
    // the registrar was never called.
    outputSizeAtRecord = stat(outputPath.c_str(), &st) == 0 ? st.st_size : -1;
    return recordResult;
  }

  nsrefcnt refs = 0;
  // A test sets this to a failure to see how the module reacts when the registrar refuses.
  nsresult recordResult = NS_OK;
  int records = 0;
  nsCID recordedCID = {};
  std::string description, contract, registry, type;
  nsIFile *recordedLocation = nullptr;
  std::string outputPath;
  long long outputSizeAtRecord = -2;
};

// Bundles the arguments of register_module behind its single void pointer and carries the result
// back.
struct RegisterCall {
  nsIModule *module;
  RecordingManager *manager;
  nsresult result;
};

void register_module(void *arg) {
  RegisterCall *call = static_cast<RegisterCall *>(arg);
  // The file pointer is a made-up address that must not be dereferenced. Like the two strings, it
  // is passed only so that the test can find it unchanged in the record.
  call->result = call->module->RegisterSelf(call->manager, reinterpret_cast<nsIFile *>(0x1234),
                                            "registry-location", "native");
}

// Registers with descriptor 1 pointed at a file that the registrar can look at.
std::string register_capturing(RegisterCall *call, const TempDir &dir) {
  // Set before the registration starts, because the registrar examines this path while
  // RegisterSelf is still running.
  call->manager->outputPath = dir.path() + "/stdout";
  int fd = open(call->manager->outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  // Sends out what the test program has buffered, which would otherwise end up in the captured
  // file.
  fflush(stdout);
  int saved = dup(1);
  dup2(fd, 1);
  // Descriptor 1 now keeps the file open, so this one is no longer needed.
  close(fd);
  register_module(call);
  dup2(saved, 1);
  close(saved);
  return read_file(call->manager->outputPath);
}

// Calls the module directly, without the host manager, to see both what reaches the registrar and
// when. The order shows in the file size noted by the registrar: the line must not be there yet
// when the class is recorded.
TEST(ComponentRegistration, RecordsTheClassThenWritesOneLine) {
  nsGetModuleProc getModule = load_entry();
  ASSERT_NE(nullptr, getModule);
  nsIModule *module = nullptr;
  ASSERT_EQ(NS_OK, getModule(nullptr, nullptr, &module));
  ASSERT_NE(nullptr, module);

  TempDir dir;
  RecordingManager manager;
  // The result starts as a failure, so NS_OK can only come from RegisterSelf; the test of the
  // refused record starts from NS_OK for the same reason.
  RegisterCall call = {module, &manager, NS_ERROR_FAILURE};
  std::string output = register_capturing(&call, dir);
  EXPECT_EQ(NS_OK, call.result);
  EXPECT_EQ("parvek component loaded\n", output);
  EXPECT_EQ(1, manager.records);
  EXPECT_EQ(0, manager.outputSizeAtRecord) << "the class is recorded before the line";
  EXPECT_TRUE(manager.recordedCID.Equals(kParvekCID));
  EXPECT_EQ("parvek Component", manager.description);
  EXPECT_EQ("@parvek.org/cpp_nsParvek;1", manager.contract);
  EXPECT_EQ(reinterpret_cast<nsIFile *>(0x1234), manager.recordedLocation);
  EXPECT_EQ("registry-location", manager.registry);
  EXPECT_EQ("native", manager.type);
  EXPECT_EQ(0u, manager.refs) << "the registrar is released again";

  // Starts as the opposite of the expected answer, so that false has to come from the module.
  bool canUnload = true;
  EXPECT_EQ(NS_OK, module->CanUnload(nullptr, &canUnload));
  EXPECT_FALSE(canUnload);
  // A count of 0 shows that the caller held the only reference to the module.
  EXPECT_EQ(0u, module->Release());
}

TEST(ComponentRegistration, FailedRecordEndsItWithoutTheLine) {
  nsGetModuleProc getModule = load_entry();
  ASSERT_NE(nullptr, getModule);
  nsIModule *module = nullptr;
  ASSERT_EQ(NS_OK, getModule(nullptr, nullptr, &module));
  TempDir dir;
  RecordingManager manager;
  // With the record refused, the registration must hand this very code back and write no line.
  manager.recordResult = NS_ERROR_HOST_FULL;
  RegisterCall call = {module, &manager, NS_OK};
  EXPECT_EQ("", register_capturing(&call, dir));
  EXPECT_EQ(NS_ERROR_HOST_FULL, call.result);
  EXPECT_EQ(0u, manager.refs);
  module->Release();
}

// A host manager with the library loaded and registered, its line kept out of the test's output.
class LoadedComponent : public ::testing::Test {
protected:
  // Static because capture_stdout takes a plain function and one pointer, through which the
  // fixture is passed.
  static void Load(void *arg) {
    LoadedComponent *self = static_cast<LoadedComponent *>(arg);
    self->mLoadResult = self->mManager.LoadComponent(PARVEK_COMPONENT_PATH, nullptr, 0);
  }
  // Runs before each test with a fresh manager. The load result is only stored here, so each test
  // asserts on it first and stops if the library did not register.
  void SetUp() override { mOutput = capture_stdout(Load, this); }

  nsHostComponentManager mManager;
  nsresult mLoadResult = NS_ERROR_FAILURE;
  std::string mOutput;
};

TEST_F(LoadedComponent, RegistersUnderItsContractID) {
  ASSERT_EQ(NS_OK, mLoadResult);
  EXPECT_EQ("parvek component loaded\n", mOutput);
  ASSERT_EQ(1u, mManager.RegistrationCount());
  const nsHostRegistration *reg = mManager.Registration(0);
  EXPECT_TRUE(reg->cid.Equals(kParvekCID));
  EXPECT_STREQ("parvek Component", reg->description);
  EXPECT_STREQ("@parvek.org/cpp_nsParvek;1", reg->contractID);
  EXPECT_STREQ(PARVEK_COMPONENT_PATH, reg->location);
}

TEST_F(LoadedComponent, CountsReferencesAndAnswersForItsInterfaces) {
  ASSERT_EQ(NS_OK, mLoadResult);
  nsIParvek *parvek = nullptr;
  ASSERT_EQ(NS_OK,
            mManager.CreateInstanceByContractID(NS_PARVEK_CONTRACTID, nullptr, nsIParvek::GetIID(),
                                                reinterpret_cast<void **>(&parvek)));
  ASSERT_NE(nullptr, parvek);
  // The caller holds the only reference: AddRef makes it 2, Release 1 again.
  EXPECT_EQ(2u, parvek->AddRef());
  EXPECT_EQ(1u, parvek->Release());

  void *asSupports = nullptr;
  void *asParvek = nullptr;
  EXPECT_EQ(NS_OK, parvek->QueryInterface(nsISupports::GetIID(), &asSupports));
  EXPECT_EQ(NS_OK, parvek->QueryInterface(nsIParvek::GetIID(), &asParvek));
  // Both queries must give the object's own address, since callers compare nsISupports pointers to
  // tell whether two interfaces belong to one object.
  EXPECT_EQ(static_cast<void *>(parvek), asSupports);
  EXPECT_EQ(asSupports, asParvek);
  // One reference from the creation and two from the queries make 3, so AddRef returns 4 and the
  // Release after it 3.
  EXPECT_EQ(4u, parvek->AddRef()) << "each query adds one reference";
  EXPECT_EQ(3u, parvek->Release());

  // Starts non-null, so the null checked below must have been written by the refused query.
  void *foreign = reinterpret_cast<void *>(0x1);
  EXPECT_EQ(NS_ERROR_NO_INTERFACE, parvek->QueryInterface(kForeignIID, &foreign));
  EXPECT_EQ(nullptr, foreign);
  EXPECT_EQ(4u, parvek->AddRef()) << "a refused query leaves the count";
  EXPECT_EQ(3u, parvek->Release());

  // Gives back the three references through one pointer, which works because all three pointers
  // are to the same object and share its count.
  EXPECT_EQ(2u, parvek->Release());
  EXPECT_EQ(1u, parvek->Release());
  EXPECT_EQ(0u, parvek->Release()); // destroyed here; the leak check sees it otherwise
}

TEST_F(LoadedComponent, FactoryRefusesAggregationAndForeignInterfaces) {
  ASSERT_EQ(NS_OK, mLoadResult);
  nsIFactory *factory = nullptr;
  ASSERT_EQ(NS_OK, mManager.GetClassObject(kParvekCID, nsIFactory::GetIID(),
                                           reinterpret_cast<void **>(&factory)));
  // A real component object serves as the outer one; the first creation, without an outer object,
  // must succeed.
  nsIParvek *outer = nullptr;
  ASSERT_EQ(NS_OK, factory->CreateInstance(nullptr, nsIParvek::GetIID(),
                                           reinterpret_cast<void **>(&outer)));

  void *result = reinterpret_cast<void *>(0x1);
  EXPECT_EQ(NS_ERROR_NO_AGGREGATION, factory->CreateInstance(outer, nsIParvek::GetIID(), &result));
  EXPECT_EQ(nullptr, result);
  // Set again because the refusal before has cleared it.
  result = reinterpret_cast<void *>(0x1);
  // The new object goes again with the balancing Release; the leak check sees it otherwise.
  EXPECT_EQ(NS_ERROR_NO_INTERFACE, factory->CreateInstance(nullptr, kForeignIID, &result));
  EXPECT_EQ(nullptr, result);

  // Reaches 0 only if the refused aggregation kept no reference to the outer object.
  EXPECT_EQ(0u, outer->Release());
  EXPECT_EQ(0u, factory->Release());
  // A class that was never registered must be refused by the manager itself, with the result
  // cleared as well.
  void *none = reinterpret_cast<void *>(0x1);
  EXPECT_EQ(NS_ERROR_FACTORY_NOT_REGISTERED,
            mManager.GetClassObject(kForeignIID, nsIFactory::GetIID(), &none));
  EXPECT_EQ(nullptr, none);
}

TEST_F(LoadedComponent, ReadsThroughTheInterface) {
  ASSERT_EQ(NS_OK, mLoadResult);
  nsIParvek *parvek = nullptr;
  ASSERT_EQ(NS_OK,
            mManager.CreateInstanceByContractID(NS_PARVEK_CONTRACTID, nullptr, nsIParvek::GetIID(),
                                                reinterpret_cast<void **>(&parvek)));
  TempDir dir;
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  std::string bz = dir.write("a.bz2", bzip2_compress(std::string("bzip2\0data", 10)));
  std::string gz = dir.write("a.gz", gzip_compress("gzip data"));
  TestString content(">");
  // Offset 5 skips "bzip2" and appends the zero byte and "data", 5 bytes. The gzip read then adds
  // "gzip", so with the ">" in front the string holds 1 + 5 + 4 = 10 bytes.
  EXPECT_EQ(NS_OK, parvek->RetrieveBzip2Content(bz.c_str(), 5, -1, content.str()));
  EXPECT_EQ(NS_OK, parvek->RetrieveGzipContent(gz.c_str(), 0, 4, content.str()));
  EXPECT_EQ(std::string(">\0datagzip", 10), content.bytes());
  // The message for a missing file replaces everything collected so far instead of being appended
  // to it.
  EXPECT_EQ(NS_OK,
            parvek->RetrieveGzipContent((dir.path() + "/none").c_str(), 0, 4, content.str()));
  EXPECT_EQ("can not fopen", content.bytes());
  EXPECT_EQ(0u, parvek->Release());
}

} // namespace
