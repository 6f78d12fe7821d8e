// nsParvek.dll loaded by the host side as the host runtime loads it, on Windows: its line
// reaches standard output through the runtime library's printf, and its objects answer through
// tables of __stdcall methods across the DLL boundary.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "nsHostComponentManager.h"
#include "nsIFactory.h"
#include "nsIParvek.h"
#include "nsParvek.h"
#include "nsStringAPI.h"

namespace {

const nsIID kForeignIID = {
    0x3c1e5a40, 0x7d2b, 0x4f61, {0x9a, 0x0e, 0x51, 0xc4, 0x28, 0xd7, 0x66, 0x03}};
const nsCID kParvekCID = NS_PARVEK_CID;

// A new file name in the system's temporary directory; the file is removed with the object.
class TempFile {
public:
  TempFile() {
    char dir[MAX_PATH];
    DWORD n = GetTempPathA(sizeof(dir), dir);
    if (n == 0 || n >= sizeof(dir) || GetTempFileNameA(dir, "pvk", 0, mPath) == 0)
      mPath[0] = '\0';
  }
  ~TempFile() {
    if (mPath[0])
      DeleteFileA(mPath);
  }
  const char *path() const { return mPath; }
  std::string read() const {
    std::string bytes;
    FILE *fp = fopen(mPath, "rb");
    if (!fp)
      return bytes;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), fp)) > 0)
      bytes.append(buf, got);
    fclose(fp);
    return bytes;
  }

private:
  char mPath[MAX_PATH];
};

// Points descriptor fd at file while it lives, flushing the stream first and last. The file is
// opened in text mode, as standard output is when a program's output goes to a file.
class Redirect {
public:
  Redirect(int fd, FILE *stream, const TempFile &file) : mFd(fd), mStream(stream) {
    fflush(mStream);
    mSaved = _dup(fd);
    int to = _open(file.path(), _O_WRONLY | _O_TRUNC | _O_TEXT);
    EXPECT_GE(mSaved, 0);
    EXPECT_GE(to, 0);
    if (to >= 0) {
      _dup2(to, fd);
      _close(to);
    }
  }
  ~Redirect() {
    fflush(mStream);
    if (mSaved >= 0) {
      _dup2(mSaved, mFd);
      _close(mSaved);
    }
  }

private:
  int mFd;
  FILE *mStream;
  int mSaved;
};

class LoadedComponent : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(mOut.path()[0] && mErr.path()[0]);
    Redirect out(1, stdout, mOut);
    Redirect err(2, stderr, mErr);
    mLoadResult = mManager.LoadComponent(PARVEK_COMPONENT_PATH, mError, sizeof(mError));
  }

  TempFile mOut;
  TempFile mErr;
  nsHostComponentManager mManager;
  nsresult mLoadResult = NS_ERROR_FAILURE;
  char mError[1024] = "";
};

TEST_F(LoadedComponent, WritesOneLineToStandardOutputWithPrintf) {
  ASSERT_EQ(NS_OK, mLoadResult) << mError;
  // printf's line break on a stream in text mode.
  EXPECT_EQ("parvek component loaded\r\n", mOut.read());
  EXPECT_EQ("", mErr.read());
  ASSERT_EQ(1u, mManager.RegistrationCount());
  const nsHostRegistration *reg = mManager.Registration(0);
  EXPECT_TRUE(reg->cid.Equals(kParvekCID));
  EXPECT_STREQ("parvek Component", reg->description);
  EXPECT_STREQ(NS_PARVEK_CONTRACTID, reg->contractID);
}

TEST_F(LoadedComponent, CountsReferencesAcrossTheDllBoundary) {
  ASSERT_EQ(NS_OK, mLoadResult) << mError;
  nsIParvek *parvek = nullptr;
  ASSERT_EQ(NS_OK,
            mManager.CreateInstanceByContractID(NS_PARVEK_CONTRACTID, nullptr, nsIParvek::GetIID(),
                                                reinterpret_cast<void **>(&parvek)));
  ASSERT_NE(nullptr, parvek);
  EXPECT_EQ(2u, parvek->AddRef()) << "the caller holds the only reference";
  EXPECT_EQ(1u, parvek->Release());

  void *asSupports = nullptr;
  void *asParvek = nullptr;
  EXPECT_EQ(NS_OK, parvek->QueryInterface(nsISupports::GetIID(), &asSupports));
  EXPECT_EQ(NS_OK, parvek->QueryInterface(nsIParvek::GetIID(), &asParvek));
  EXPECT_EQ(static_cast<void *>(parvek), asSupports);
  EXPECT_EQ(asSupports, asParvek);
  void *foreign = reinterpret_cast<void *>(0x1);
  EXPECT_EQ(NS_ERROR_NO_INTERFACE, parvek->QueryInterface(kForeignIID, &foreign));
  EXPECT_EQ(nullptr, foreign);
  EXPECT_EQ(2u, parvek->Release());
  EXPECT_EQ(1u, parvek->Release());
  EXPECT_EQ(0u, parvek->Release());
}

TEST_F(LoadedComponent, FactoryRefusesAggregation) {
  ASSERT_EQ(NS_OK, mLoadResult) << mError;
  nsIFactory *factory = nullptr;
  ASSERT_EQ(NS_OK, mManager.GetClassObject(kParvekCID, nsIFactory::GetIID(),
                                           reinterpret_cast<void **>(&factory)));
  nsISupports *outer = nullptr;
  ASSERT_EQ(NS_OK, factory->CreateInstance(nullptr, nsISupports::GetIID(),
                                           reinterpret_cast<void **>(&outer)));
  void *result = reinterpret_cast<void *>(0x1);
  EXPECT_EQ(NS_ERROR_NO_AGGREGATION, factory->CreateInstance(outer, nsIParvek::GetIID(), &result));
  EXPECT_EQ(nullptr, result);
  EXPECT_EQ(0u, outer->Release());
  factory->Release();
}

TEST_F(LoadedComponent, RetrievalArgumentsArriveInOrder) {
  ASSERT_EQ(NS_OK, mLoadResult) << mError;
  nsIParvek *parvek = nullptr;
  ASSERT_EQ(NS_OK,
            mManager.CreateInstanceByContractID(NS_PARVEK_CONTRACTID, nullptr, nsIParvek::GetIID(),
                                                reinterpret_cast<void **>(&parvek)));
  // A plain file through gzip is read as it stands: offset 6 and length 4 pick "text".
  TempFile plain;
  FILE *fp = fopen(plain.path(), "wb");
  ASSERT_NE(nullptr, fp);
  fputs("plain text, not compressed\n", fp);
  fclose(fp);

  nsCStringContainer content;
  NS_CStringContainerInit2(content, "old:", 4, 0);
  EXPECT_EQ(NS_OK, parvek->RetrieveGzipContent(plain.path(), 6, 4, content));
  const char *data;
  EXPECT_EQ("old:text", std::string(data, NS_CStringGetData(content, &data, nullptr)));
  EXPECT_EQ(NS_OK, parvek->RetrieveBzip2Content("Z:\\no\\such\\file.bz2", 0, -1, content));
  EXPECT_EQ("can not fopen", std::string(data, NS_CStringGetData(content, &data, nullptr)));
  NS_CStringContainerFinish(content);
  EXPECT_EQ(0u, parvek->Release());
}

} // namespace
