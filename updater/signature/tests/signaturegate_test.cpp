// The signature gate in this process: what it opens the archive from, and its record.
#include "signedupdate.h"

#include "archivereader.h"
#include "common.h"
#include "kobwriter.h"
#include "sigwriter.h"
#include "testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Three separate directories hold the keys, the update and the installation. The child bodies use
// relative names such as a and .qor-update, and mInstall is the directory handed to
// run_test_in_child for them.
class Gate : public ::testing::Test {
protected:
  // Writes the keys file and the archive but no signature: a test that needs one must write
  // update.kob.minisig itself. The checks are EXPECT because a constructor cannot use the
  // returning ASSERT macros.
  Gate() : mKey(0x1122334455667788ull) {
    EXPECT_TRUE(write_file(mKeys / "update-keys.pub", mKey.PublicKeyFile()));
    KobWriter writer;
    writer.AddItem("update.manifest", 0644, "add \"a\"\n");
    writer.AddItem("a", 0644, "the signed bytes\n");
    mArchive = writer.Bytes();
    EXPECT_TRUE(write_file(mUpdate / "update.kob", mArchive));
  }
  std::string keys() const { return mKeys / "update-keys.pub"; }
  std::string archive() const { return mUpdate / "update.kob"; }

  TempDir mKeys;
  TempDir mUpdate;
  TempDir mInstall;
  TestSigningKey mKey;
  std::string mArchive;
};

TEST_F(Gate, TheArchiveIsAppliedFromTheCheckedCopyWhateverHappensToTheFile) {
  // Bit 0 of kind picks the signature format, so 0 and 2 are hashed, 1 and 3 legacy.
  for (int kind = 0; kind < 4; ++kind) {
    bool legacy = kind & 1;
    bool inMemory = kind < 2; // else in the update directory
    SCOPED_TRACE(std::string(legacy ? "legacy" : "hashed") + (inMemory ? ", memory" : ", disk"));
    // Written anew each turn, because the child of the turn before left other bytes under this
    // name. The signature is made from mArchive, so the file must match it again.
    ASSERT_TRUE(write_file(mUpdate / "update.kob", mArchive));
    ASSERT_TRUE(write_file(mUpdate / "update.kob.minisig", mKey.Sign(mArchive, "seq=1", legacy)));
    EXPECT_EQ(
        0, run_test_in_child(
               [&] {
                 LogCapture log;
                 SignatureGate gate;
                 ASSERT_EQ(0, gate.Check(keys().c_str(), archive().c_str(), mUpdate.path().c_str()))
                     << log.text();
                 // A find result of 0 means the path begins with this text. Such a path names a
                 // descriptor of the calling process, so it is good only here and while that
                 // descriptor is open.
                 EXPECT_EQ(0u, std::string(gate.ArchivePath()).find("/proc/self/fd/"));
                 // The copy has no name: the update directory holds what it held.
                 EXPECT_EQ((std::set<std::string>{"update.kob", "update.kob.minisig"}),
                           dir_entries(mUpdate.path()));

                 // Another process rewrites the archive in place, then replaces it.
                 KobWriter other;
                 other.AddItem("update.manifest", 0644, "add \"a\"\n");
                 // Both the bytes and the mode differ from the signed item, so taking either from
                 // the changed file shows in the checks below.
                 other.AddItem("a", 04755, "bytes nobody signed\n");
                 ASSERT_TRUE(write_file(archive(), other.Bytes()));
                 ASSERT_TRUE(write_file(archive() + ".new", other.Bytes()));
                 // The rewrite in place would reach a reader that kept the original file open; the
                 // rename would reach one that opens the name again.
                 ASSERT_EQ(0, rename((archive() + ".new").c_str(), archive().c_str()));

                 // Compared inside EXPECT_TRUE so that a failure does not print two binary
                 // archives.
                 EXPECT_TRUE(read_file(gate.ArchivePath()) == mArchive);
                 ASSERT_EQ(0, gArchiveReader.Open(gate.ArchivePath()));
                 EXPECT_EQ(0, gArchiveReader.ExtractFile("a", "a"));
                 gArchiveReader.Close();
                 EXPECT_EQ("the signed bytes\n", read_file("a"));
                 // The mask keeps the setuid, setgid and sticky bits along with the permissions,
                 // so 04755 would not pass for 0644.
                 EXPECT_EQ(0644, file_mode("a") & 07777);
               },
               mInstall.path()));
  }
}

TEST_F(Gate, TheRecordHoldsTheSeqAndTheArchivesHash) {
  ASSERT_TRUE(write_file(mUpdate / "update.kob.minisig", mKey.Sign(mArchive, "seq=41")));
  EXPECT_EQ(
      0, run_test_in_child(
             [&] {
               LogCapture log;
               {
                 // This gate ends with the block, so the gates further down can know of seq 41
                 // only through the record on disk.
                 SignatureGate gate;
                 ASSERT_EQ(0,
                           gate.Check(keys().c_str(), archive().c_str(), mUpdate.path().c_str()));
                 ASSERT_EQ(0, gate.RecordSeq());
               }
               uint8_t hash[64];
               // No key and 64 bytes of output, the longest BLAKE2b digest; the record holds it as
               // 128 hex digits.
               crypto_generichash(hash, sizeof(hash),
                                  reinterpret_cast<const uint8_t *>(mArchive.data()),
                                  mArchive.size(), nullptr, 0);
               std::string hex;
               for (uint8_t b : hash) {
                 char two[3];
                 // The padding matters: byte 5 must give 05, or the digits would not line up with
                 // the record. The third char of two is for the terminating zero.
                 snprintf(two, sizeof(two), "%02x", b);
                 hex += two;
               }
               EXPECT_EQ("seq=41\nblake2b=" + hex + "\n", read_file(".qor-update/seq"));
               // Just the finished record may stay in the state directory, with no temporary file
               // beside it.
               EXPECT_EQ((std::set<std::string>{"seq"}), dir_entries(".qor-update"));
               EXPECT_NE(std::string::npos, log.text().find("SEQ 41 recorded\n"));

               // The same archive again passes; another one with the same seq does not.
               SignatureGate again;
               ASSERT_EQ(0, again.Check(keys().c_str(), archive().c_str(), mUpdate.path().c_str()));
               // The longer archive gets a valid signature of its own, so what refuses it is the
               // different hash under seq 41, not a bad signature.
               std::string other = mArchive + "more";
               ASSERT_TRUE(write_file(archive(), other));
               ASSERT_TRUE(write_file(archive() + ".minisig", mKey.Sign(other, "seq=41")));
               SignatureGate another;
               EXPECT_EQ(kResultOlderUpdate,
                         another.Check(keys().c_str(), archive().c_str(), mUpdate.path().c_str()));
             },
             mInstall.path()));
}

TEST_F(Gate, TheRecordIsNeverWrittenThroughALinkAtTheStateDirectory) {
  ASSERT_TRUE(write_file(mUpdate / "update.kob.minisig", mKey.Sign(mArchive, "seq=7")));
  TempDir outside;
  EXPECT_EQ(0, run_test_in_child(
                   [&] {
                     // The state directory's name is taken by a link before the gate runs. The
                     // record must end up in a real directory put in the link's place, with
                     // outside still empty.
                     ASSERT_EQ(0, symlink(outside.path().c_str(), ".qor-update"));
                     LogCapture log;
                     SignatureGate gate;
                     ASSERT_EQ(
                         0, gate.Check(keys().c_str(), archive().c_str(), mUpdate.path().c_str()));
                     EXPECT_EQ(0, gate.RecordSeq()) << log.text();
                     EXPECT_EQ(std::set<std::string>(), dir_entries(outside.path()));
                     struct stat st;
                     // lstat, because stat would follow a link left in place and report the
                     // directory behind it.
                     ASSERT_EQ(0, lstat(".qor-update", &st));
                     EXPECT_TRUE(S_ISDIR(st.st_mode));
                     EXPECT_EQ(0u, read_file(".qor-update/seq").find("seq=7\n"));
                   },
                   mInstall.path()));
}

TEST_F(Gate, WithoutKeysTheArchiveItselfIsOpenedAndNothingRecorded) {
  EXPECT_EQ(0, run_test_in_child(
                   [&] {
                     SignatureGate gate;
                     // The directory exists but holds no file of this name, which is the case of
                     // an installation without trusted keys.
                     std::string none = mKeys / "none.pub";
                     ASSERT_EQ(0,
                               gate.Check(none.c_str(), archive().c_str(), mUpdate.path().c_str()));
                     EXPECT_EQ(archive(), gate.ArchivePath());
                     EXPECT_EQ(0, gate.RecordSeq());
                     EXPECT_FALSE(path_exists(".qor-update"));
                   },
                   mInstall.path()));
}

// Unlike a missing keys file, which lets the archive through, not knowing where to look for the
// keys is a refusal.
TEST_F(Gate, AnUnknownPlaceOfTheProgramRefusesEveryUpdate) {
  LogCapture log;
  SignatureGate gate;
  EXPECT_EQ(kResultBadSignature, gate.Check("", archive().c_str(), mUpdate.path().c_str()));
  EXPECT_EQ("SIGNATURE REFUSED: the updater's own directory, and so its trusted keys, cannot be "
            "found\n",
            log.text());
}

TEST(TrustedKeysPath, IsBesideTheRunningProgram) {
  char path[kPathBufferSize];
  ASSERT_EQ(0, trusted_keys_path(path, sizeof(path)));
  char self[kPathBufferSize];
  // readlink adds no terminating zero, so one byte is held back for the one written below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  std::string dir(self);
  // Cuts at the last slash: /x/bin/prog becomes /x/bin.
  dir.resize(dir.rfind('/'));
  EXPECT_EQ(dir + "/update-keys.pub", path);
  // Too small for any result, as /update-keys.pub alone takes 16 characters and a zero. The call
  // must fail and leave an empty string, not a cut path.
  char tiny[8];
  EXPECT_EQ(-1, trusted_keys_path(tiny, sizeof(tiny)));
  EXPECT_STREQ("", tiny);
}

} // namespace
