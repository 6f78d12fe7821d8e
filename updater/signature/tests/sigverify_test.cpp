/*
 * Checks that verification accepts a correctly signed file and refuses each kind of mismatch with
 * its own message, and how it reports limits and failed copies. The fixture's key signs generated
 * data in memory; Verify then writes the file, its signature and the key to the temporary
 * directory, loads the last two and hands descriptors of the file and an optional copy to
 * sig_verify_file. Tests that need their own descriptors or limit go through ParseKeyAndSignature
 * and call sig_verify_file directly.
 */
#include "sigverify.h"

#include "common.h"
#include "sigwriter.h"
#include "testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const uint64_t kTrustedId = 0x8877665544332211ull;

// A signed file, its signature and a key file in a temporary directory.
class SignedFile : public ::testing::Test {
protected:
  SignedFile() : mKey(kTrustedId), mData(random_data()) {}

  // The bytes are the same on every run, so a failure can be repeated: each is the low byte of a
  // scaled index shifted right by 13. Byte 1 is 2654435761 >> 13 = 324027, cut to 187. The 2097485
  // bytes make two full pieces and a last one of 333.
  static std::string random_data() {
    // More than one piece of the reading (1 MiB), and not a multiple of it.
    std::string data(2 * 1024 * 1024 + 333, '\0');
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<char>((i * 2654435761u) >> 13);
    return data;
  }

  // Verifies mDir/file with the signature text and the trusted key, copying when asked. Gives
  // the result; *copy holds what was copied.
  int Verify(const std::string &sigText, bool copy, SigVerified *out, std::string *why,
             std::string *copied = nullptr) {
    // The ASSERT macros return without a value, so a function giving int has to use EXPECT and
    // goes on after a failed write.
    EXPECT_TRUE(write_file(mDir / "file", mData));
    EXPECT_TRUE(write_file(mDir / "file.minisig", sigText));
    std::vector<SigPublicKey> keys;
    EXPECT_TRUE(write_file(mDir / "keys.pub", mKey.PublicKeyFile()));
    EXPECT_EQ(0, sig_load_keys((mDir / "keys.pub").c_str(), &keys, why));
    SigFile sig;
    int rc = sig_load_signature((mDir / "file.minisig").c_str(), &sig, why);
    // A signature that does not parse ends here, before any descriptor is open, with out and
    // copied untouched.
    if (rc != kResultOk)
      return rc;
    int fd = open((mDir / "file").c_str(), O_RDONLY);
    int copyFd = copy ? open((mDir / "copy").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600) : -1;
    rc = sig_verify_file(fd, copyFd, 0, keys, sig, out, why);
    close(fd);
    if (copyFd >= 0)
      close(copyFd);
    // Meaningful only when a copy was asked for: the directory lasts for the whole test, so a
    // later call without one can read what an earlier call left.
    if (copied)
      *copied = read_file(mDir / "copy");
    return rc;
  }

  // Writes mDir/file and parses the trusted key and a signature of mData from memory.
  void ParseKeyAndSignature(std::vector<SigPublicKey> *keys, SigFile *sig) {
    // A failed ASSERT leaves only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop too.
    ASSERT_TRUE(write_file(mDir / "file", mData));
    std::string why;
    std::string keyText = mKey.PublicKeyFile();
    ASSERT_EQ(0, sig_parse_public_keys(keyText.data(), keyText.size(), keys, &why));
    std::string sigText = mKey.Sign(mData, "seq=1");
    ASSERT_EQ(0, sig_parse_signature(sigText.data(), sigText.size(), sig, &why));
  }

  TempDir mDir;
  TestSigningKey mKey;
  std::string mData;
};

TEST_F(SignedFile, GoodSignaturesOfBothKindsWithAndWithoutACopy) {
  for (bool legacy : {false, true}) {
    for (bool copy : {false, true}) {
      SCOPED_TRACE(std::string(legacy ? "legacy" : "hashed") + (copy ? ", copied" : ""));
      SigVerified out;
      std::string why, copied;
      ASSERT_EQ(kResultOk,
                Verify(mKey.Sign(mData, "seq=3 file:x", legacy), copy, &out, &why, &copied))
          << why;
      EXPECT_EQ(kTrustedId, out.keyId);
      EXPECT_EQ("seq=3 file:x", out.trustedComment);
      uint8_t hash[kSigHashSize];
      // Computed here without a key over the whole data; out.hash must equal it for both kinds,
      // copied or not.
      crypto_generichash(hash, sizeof(hash), reinterpret_cast<const uint8_t *>(mData.data()),
                         mData.size(), nullptr, 0);
      EXPECT_EQ(0, memcmp(hash, out.hash, sizeof(hash)));
      if (copy) {
        EXPECT_TRUE(copied == mData) << "the copy holds the file's bytes";
      }
    }
  }
}

// The text in why may stand anywhere in the message, since a message can begin with a path in the
// temporary directory.
struct Refusal {
  const char *what;
  int result;
  const char *why;
};

TEST_F(SignedFile, EachFailedCheckIsNamedWithTheKeyId) {
  // Messages print ids in hex without padding, so this id's leading zero is absent from the
  // expected text.
  TestSigningKey stranger(0x0102030405060708ull);
  std::string good = mKey.Sign(mData, "seq=3");
  std::string edited = good;
  // Only the comment changes, so the signature of the data still matches and the comment's own
  // check has to refuse.
  edited.replace(edited.find("seq=3"), 5, "seq=4");
  std::string otherData = mKey.Sign(mData + "!", "seq=3");
  const std::pair<std::string, Refusal> cases[] = {
      {stranger.Sign(mData, "seq=3"),
       {"stranger", 9, "signed by key 102030405060708, which is not a trusted key"}},
      {edited,
       {"edited comment", 9,
        "the trusted comment does not match its signature by key 8877665544332211"}},
      {otherData,
       {"other data", 9, "the signature by key 8877665544332211 does not match the signed file"}},
      {mKey.Sign(mData + "!", "seq=3", true),
       {"other data, legacy", 9,
        "the signature by key 8877665544332211 does not match the signed file"}},
      {"not a signature\n", {"garbage", 9, "/file.minisig: not a signature file: has 1 lines"}},
  };
  for (const auto &c : cases) {
    for (bool copy : {false, true}) {
      SCOPED_TRACE(c.second.what);
      SigVerified out;
      out.keyId = 42;
      std::string why;
      EXPECT_EQ(c.second.result, Verify(c.first, copy, &out, &why));
      EXPECT_NE(std::string::npos, why.find(c.second.why)) << why;
      EXPECT_EQ(42u, out.keyId) << "nothing is given for a refused signature";
    }
  }
}

TEST_F(SignedFile, MissingAndUnreadableFilesAreRefusals) {
  std::vector<SigPublicKey> keys;
  SigFile sig;
  std::string why;
  EXPECT_EQ(kResultBadSignature, sig_load_signature((mDir / "none.minisig").c_str(), &sig, &why));
  EXPECT_EQ(mDir / "none.minisig: missing", why);
  EXPECT_EQ(kResultBadSignature, sig_load_signature(mDir.path().c_str(), &sig, &why));
  EXPECT_EQ(mDir.path() + ": cannot be read: not a regular file", why);

  EXPECT_EQ(kResultBadSignature, sig_load_keys((mDir / "none.pub").c_str(), &keys, &why));
  EXPECT_EQ(mDir / "none.pub: cannot be read: No such file or directory", why);
  ASSERT_TRUE(write_file(mDir / "bad.pub", "untrusted comment: x\nRWQ=\n"));
  EXPECT_EQ(kResultBadSignature, sig_load_keys((mDir / "bad.pub").c_str(), &keys, &why));
  EXPECT_EQ(mDir / "bad.pub: not a public key file: line 2: not the base64 of a public key", why);
  EXPECT_TRUE(keys.empty());
}

TEST_F(SignedFile, NoMoreThanTheLimitIsReadOrCopied) {
  std::vector<SigPublicKey> keys;
  SigFile sig;
  ASSERT_NO_FATAL_FAILURE(ParseKeyAndSignature(&keys, &sig));
  std::string why;
  int fd = open((mDir / "file").c_str(), O_RDONLY);
  SigVerified out;
  // The limit is inclusive: 2097485 bytes pass with a limit of 2097485 and are refused with
  // 2097484. The descriptor is not rewound between the calls, so the second result must not depend
  // on where the first left the offset.
  EXPECT_EQ(kResultOk, sig_verify_file(fd, -1, mData.size(), keys, sig, &out, &why)) << why;
  EXPECT_EQ(kResultBadData, sig_verify_file(fd, -1, mData.size() - 1, keys, sig, &out, &why));
  EXPECT_EQ("the signed file holds more than " + std::to_string(mData.size() - 1) + " bytes", why);
  close(fd);
}

TEST_F(SignedFile, ACopyThatCannotBeWrittenIsAWriteFailure) {
  std::vector<SigPublicKey> keys;
  SigFile sig;
  ASSERT_NO_FATAL_FAILURE(ParseKeyAndSignature(&keys, &sig));
  std::string why;
  int fd = open((mDir / "file").c_str(), O_RDONLY);
  // Writing to a descriptor opened read-only fails whatever the user's privileges, so this holds
  // for root too, unlike a file made unwritable by its mode.
  int readOnly = open((mDir / "file").c_str(), O_RDONLY);
  SigVerified out;
  EXPECT_EQ(kResultCannotWrite, sig_verify_file(fd, readOnly, 0, keys, sig, &out, &why));
  EXPECT_EQ(0u, why.find("the copy of the signed file cannot be written")) << why;
  close(readOnly);
  close(fd);
}

} // namespace
