// Signed updates through the updater program: a copy of the program in a directory of its own
// with its trusted keys file, keys and signatures made by the stock minisign tool, and the
// installation compared whole before and after each refused update.

#include "kobwriter.h"
#include "testprocess.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// Every entry under root, dot files included: a file as its mode and bytes, a directory as its
// mode alone.
typedef std::map<std::string, std::string> Snapshot;

// Two snapshots compare equal when names, types, modes and file bytes agree. Times are not part of
// it, so a file rewritten with the same bytes and mode goes unnoticed.
Snapshot snapshot(const std::string &root) {
  Snapshot s;
  walk_tree(root, [&](const std::string &path, const struct stat &st) {
    std::string mode = std::to_string(st.st_mode);
    // st_mode includes the file type: a 0644 file holding x is stored as "33188 x". The slash
    // after a directory's name keeps its key apart from that of a file of the same name.
    if (S_ISDIR(st.st_mode))
      s[path + "/"] = mode;
    else
      s[path] = mode + " " + read_file(root + "/" + path);
  });
  return s;
}

// Runs a shell command line; gives its exit status.
int shell(const std::string &command) {
  // system gives a wait status, not an exit code. A shell ended by a signal gives 128 here, so
  // callers that compare with 0 see a failure.
  int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The key id minisign prints in a public key file's comment: its last word.
std::string key_id_of(const std::string &pubPath) {
  // Only the first line counts, as the second holds the key itself. A line ending in "public key
  // ABCD" gives ABCD; a line without a space is returned whole, since npos + 1 wraps to 0.
  std::string text = read_file(pubPath);
  std::string line = text.substr(0, text.find('\n'));
  return line.substr(line.rfind(' ') + 1);
}

// Its helpers are public, for the table of refusals to use.
class SignedUpdate : public ::testing::Test {
public:
  // Builds a new tree under mRoot for each test. No keys file is written here, so signatures are
  // checked only after a test calls Trust.
  void SetUp() override {
    for (const std::string &dir : {bin(), install(), update(), keys(), work()})
      ASSERT_EQ(0, mkdir(dir.c_str(), 0755)) << dir;
    // The program finds its keys beside itself: a link to the built program where the file
    // system allows one, else a copy.
    std::string program = bin() + "/updater";
    // A hard link, not a symbolic one: /proc/self/exe resolves symbolic links, so the program
    // would look for its keys beside the built program instead of in bin. Hard links fail across
    // file systems, hence the copy.
    if (link(UPDATER_PATH, program.c_str()) != 0) {
      ASSERT_EQ(0, shell("cp '" UPDATER_PATH "' '" + program + "'"));
    }
    ASSERT_EQ(0, shell("cp '" UPDATER_INI_PATH "' '" + bin() + "/updater.ini'"));
    // -W makes keys without a password, and with input from /dev/null minisign cannot stop to wait
    // for one. Both pairs exist in every test; which of them is trusted is up to Trust.
    for (const char *name : {"a", "b"})
      ASSERT_EQ(0, shell("minisign -G -W -p '" + keys() + "/" + name + ".pub' -s '" + keys() + "/" +
                         name + ".key' </dev/null >/dev/null"));
    // The starting point for WriteUpdate: one file to change and one to remove. There is no sub
    // directory yet, so the update has to create it.
    ASSERT_TRUE(write_file(install() + "/a.txt", "a, version 1\n"));
    ASSERT_TRUE(write_file(install() + "/gone.txt", "removed by the update\n"));
  }

  std::string bin() const { return mRoot / "bin"; }
  std::string install() const { return mRoot / "install"; }
  std::string update() const { return mRoot / "update"; }
  std::string keys() const { return mRoot / "keys"; }
  std::string work() const { return mRoot / "work"; }
  std::string archive() const { return update() + "/update.kob"; }
  std::string status() const { return read_file(update() + "/update.status"); }
  std::string log() const { return read_file(update() + "/update.log"); }
  std::string id(const char *name) const { return key_id_of(keys() + "/" + name + ".pub"); }

  // Trusts the keys named, in that order.
  void Trust(const std::vector<std::string> &names) {
    // A keys file for several keys is simply their public key files one after the other. Each call
    // replaces the list from the call before.
    std::string text;
    for (const std::string &name : names)
      text += read_file(keys() + "/" + name + ".pub");
    ASSERT_TRUE(write_file(bin() + "/update-keys.pub", text));
  }

  // Writes an update that changes a.txt, adds sub/b.txt and removes gone.txt; version makes
  // the archives of different releases differ.
  void WriteUpdate(const std::string &version = "2") {
    // Overwrites the archive and leaves any signature file as it was, so Sign must come after this
    // or the old signature no longer fits.
    KobWriter writer;
    writer.AddItem("update.manifest", 0644,
                   "add \"a.txt\"\nadd \"sub/b.txt\"\nremove \"gone.txt\"\n");
    writer.AddItem("a.txt", 0644, "a, version " + version + "\n");
    writer.AddItem("sub/b.txt", 0600, "b is new in " + version + "\n");
    ASSERT_TRUE(writer.Write(archive()));
  }

  // Signs the archive with minisign: key "a" or "b", the trusted comment, legacy with -l.
  void Sign(const char *key, const std::string &comment, bool legacy = false) {
    // minisign writes the signature beside the archive as update.kob.minisig, replacing an earlier
    // one. The comment stands in single quotes in the shell line, so it must not contain one
    // itself.
    ASSERT_EQ(0, shell(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + keys() + "/" +
                       key + ".key' -m '" + archive() + "' -t '" + comment +
                       "' </dev/null >/dev/null"));
  }

  // Runs the updater with the callback probe; gives its exit status.
  int RunUpdater() {
    // Removes the probe's output from an earlier run, so that CallbackRan speaks of this run
    // alone.
    unlink(probeOut().c_str());
    ProgramRun run;
    run.file = bin() + "/updater";
    // The last two arguments are the callback and the file it is to write. The run starts in the
    // installation, which is why the log names the record by the relative path .qor-update/seq.
    run.argv = {run.file, update(), "0", work(), CALLBACK_PROBE_PATH, probeOut()};
    run.cwd = install();
    // Taken out so that the session in which the tests are run does not influence the updater.
    run.unset = {"DISPLAY", "WAYLAND_DISPLAY", "NO_EM_RESTART", "QOR_LAUNCHED_CHILD"};
    run.stderrPath = mRoot / "stderr";
    return RunToEnd(run);
  }

  bool CallbackRan() const { return path_exists(probeOut()); }
  std::string probeOut() const { return mRoot / "probe.txt"; }

  // Applies a signed update of the given seq and checks that it succeeded.
  void ApplySigned(const std::string &version, const std::string &seq) {
    // Key "a" must be trusted already. A failed ASSERT here leaves only this helper, and the
    // calling test goes on.
    WriteUpdate(version);
    Sign("a", "seq=" + seq);
    ASSERT_EQ(0, RunUpdater());
    ASSERT_EQ("succeeded\n", status()) << log();
  }

  void ExpectNewTree(const std::string &version) {
    EXPECT_EQ("a, version " + version + "\n", read_file(install() + "/a.txt"));
    EXPECT_EQ("b is new in " + version + "\n", read_file(install() + "/sub/b.txt"));
    EXPECT_FALSE(path_exists(install() + "/gone.txt"));
  }

  TempDir mRoot;
};

// One refused update: how to prepare it after the keys "a" are trusted and the update is
// written and signed with "a" and "seq=5", the status, and a line the log must hold.
struct Refusal {
  // Also the last part of the test's name, so it may hold only letters, digits and underscores and
  // must be unique. The log line is built by a function because paths and key ids differ in every
  // run.
  const char *what;
  std::function<void(SignedUpdate *)> prepare;
  const char *status;
  std::function<std::string(SignedUpdate *)> logLine;
};

// GoogleTest finds this by argument type; without it a failing case would be shown as the raw
// bytes of the struct.
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.what; }

// Flips one bit of the file at offset from its end (negative) or start.
void flip_byte(const std::string &path, long offset) {
  std::string bytes = read_file(path);
  // Offset -1 in a file of 100 bytes gives index 99, and 28 gives index 28. The offset must lie
  // inside the file, as the index is not checked.
  size_t at = offset < 0 ? bytes.size() - static_cast<size_t>(-offset) : size_t(offset);
  bytes[at] ^= 0x20;
  ASSERT_TRUE(write_file(path, bytes));
}

// Each case is a test of its own with its own SetUp, so a record or damage left by one case cannot
// reach the next.
class SignedUpdateRefusal : public SignedUpdate, public ::testing::WithParamInterface<Refusal> {};

// Starts from an update that would be applied, then lets the case spoil it. The refusal can
// therefore be traced to what prepare did.
TEST_P(SignedUpdateRefusal, ChangesNothingAndStartsTheCallback) {
  Trust({"a"});
  WriteUpdate();
  Sign("a", "seq=5");
  GetParam().prepare(this);
  // Left by an update applied in the preparation.
  unlink((update() + "/update.manifest").c_str());
  // Taken after the preparation, since some cases apply a whole update first and thereby change
  // the installation.
  Snapshot before = snapshot(install());

  // The exit status is 0 for a refused update too; the outcome is told by update.status.
  EXPECT_EQ(0, RunUpdater());

  EXPECT_EQ(GetParam().status, status());
  std::string line = GetParam().logLine(this);
  EXPECT_NE(std::string::npos, log().find(line)) << "wanted: " << line << "\nlog:\n" << log();
  // The refusal has to come before the updater starts preparing the update, so no trace of that
  // step may be in the log.
  EXPECT_EQ(std::string::npos, log().find("PREPARE")) << log();
  EXPECT_TRUE(before == snapshot(install())) << "the installation changed";
  EXPECT_FALSE(path_exists(update() + "/update.manifest")) << "nothing is extracted";
  EXPECT_TRUE(CallbackRan());
}

// The cases go from the signature and the keys, through files of the wrong type, to the seq.
// Status 9 is a signature that cannot be accepted, 10 a seq that conflicts with the record, and 6
// an archive that is no regular file.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignedUpdateRefusal,
    ::testing::Values(
        Refusal{"no_signature_file",
                [](SignedUpdate *t) { ASSERT_EQ(0, unlink((t->archive() + ".minisig").c_str())); },
                "failed: 9\n",
                [](SignedUpdate *t) {
                  // Once a keys file exists, an absent signature is a refusal, not a reason to go
                  // on unchecked.
                  return "SIGNATURE REFUSED: " + t->archive() + ".minisig: missing\n";
                }},
        Refusal{"signature_by_another_key", [](SignedUpdate *t) { t->Sign("b", "seq=5"); },
                "failed: 9\n",
                [](SignedUpdate *t) {
                  // The signature itself is good for this archive; only the key is unknown to the
                  // keys file. The log names the signing key b, not the trusted one.
                  return "SIGNATURE REFUSED: signed by key " + t->id("b") +
                         ", which is not a trusted key\n";
                }},
        Refusal{"data_byte_flipped",
                // The first stored byte after the header: the manifest's bzip2 stream.
                [](SignedUpdate *t) { flip_byte(t->archive(), 8 + 20); }, "failed: 9\n",
                [](SignedUpdate *t) {
                  return "SIGNATURE REFUSED: the signature by key " + t->id("a") +
                         " does not match the signed file\n";
                }},
        Refusal{"index_byte_flipped",
                // The last byte of the file: the zero that ends the last item's name.
                [](SignedUpdate *t) { flip_byte(t->archive(), -1); }, "failed: 9\n",
                [](SignedUpdate *t) {
                  return "SIGNATURE REFUSED: the signature by key " + t->id("a") +
                         " does not match the signed file\n";
                }},
        Refusal{"legacy_signature_data_byte_flipped",
                [](SignedUpdate *t) {
                  // Signed again before the damage: the other way round the signature would cover
                  // the damaged bytes and fit them.
                  t->Sign("a", "seq=5", true);
                  flip_byte(t->archive(), 8 + 20);
                },
                "failed: 9\n",
                [](SignedUpdate *t) {
                  return "SIGNATURE REFUSED: the signature by key " + t->id("a") +
                         " does not match the signed file\n";
                }},
        Refusal{"trusted_comment_edited",
                [](SignedUpdate *t) {
                  std::string sig = read_file(t->archive() + ".minisig");
                  // The archive and its own signature stay good here. Only the second signature in
                  // the file, which covers the trusted comment, can tell that the seq was raised
                  // from 5 to 9.
                  sig.replace(sig.find("seq=5"), 5, "seq=9");
                  ASSERT_TRUE(write_file(t->archive() + ".minisig", sig));
                },
                "failed: 9\n",
                [](SignedUpdate *t) {
                  return "SIGNATURE REFUSED: the trusted comment does not match its signature "
                         "by key " +
                         t->id("a") + "\n";
                }},
        Refusal{"signature_file_that_is_not_one",
                [](SignedUpdate *t) {
                  // A signature file has four lines: a comment, the signature, the trusted comment
                  // and the signature over that.
                  ASSERT_TRUE(write_file(t->archive() + ".minisig", "signed, honestly\n"));
                },
                "failed: 9\n",
                [](SignedUpdate *t) {
                  return "SIGNATURE REFUSED: " + t->archive() +
                         ".minisig: not a signature file: has 1 lines, not 4\n";
                }},
        Refusal{"key_file_that_cannot_be_parsed",
                [](SignedUpdate *t) {
                  std::string text = read_file(t->bin() + "/update-keys.pub");
                  ASSERT_TRUE(write_file(t->bin() + "/update-keys.pub", text.substr(1)));
                },
                "failed: 9\n",
                [](SignedUpdate *t) {
                  return "SIGNATURE REFUSED: " + t->bin() +
                         "/update-keys.pub: not a public key file: line 1: not \"untrusted "
                         "comment: \" and text\n";
                }},
        Refusal{"key_file_that_cannot_be_read",
                [](SignedUpdate *t) {
                  ASSERT_EQ(0, unlink((t->bin() + "/update-keys.pub").c_str()));
                  // A directory of that name can be opened for reading but is no regular file. It
                  // must count as an unreadable keys file, not as a missing one.
                  ASSERT_EQ(0, mkdir((t->bin() + "/update-keys.pub").c_str(), 0755));
                },
                "failed: 9\n",
                [](SignedUpdate *t) {
                  return "SIGNATURE REFUSED: " + t->bin() +
                         "/update-keys.pub: cannot be read: not a regular file\n";
                }},
        Refusal{"key_file_a_dangling_link",
                [](SignedUpdate *t) {
                  ASSERT_EQ(0, unlink((t->bin() + "/update-keys.pub").c_str()));
                  // Opening this gives the same error as a missing file, yet it must not be
                  // treated as one: without a keys file the update would be applied unchecked.
                  ASSERT_EQ(0, symlink("nowhere.pub", (t->bin() + "/update-keys.pub").c_str()));
                },
                "failed: 9\n",
                [](SignedUpdate *t) {
                  return "SIGNATURE REFUSED: " + t->bin() +
                         "/update-keys.pub: cannot be read: No such file or directory\n";
                }},
        Refusal{"signature_file_a_fifo",
                [](SignedUpdate *t) {
                  ASSERT_EQ(0, unlink((t->archive() + ".minisig").c_str()));
                  // A plain open for reading would wait for a writer that never comes, so the
                  // updater has to refuse a fifo without hanging on it.
                  ASSERT_EQ(0, mkfifo((t->archive() + ".minisig").c_str(), 0644));
                },
                "failed: 9\n",
                [](SignedUpdate *t) {
                  return "SIGNATURE REFUSED: " + t->archive() +
                         ".minisig: cannot be read: not a regular file\n";
                }},
        Refusal{"archive_a_fifo",
                [](SignedUpdate *t) {
                  ASSERT_EQ(0, unlink(t->archive().c_str()));
                  // The archive's type is reported with status 6 and without the SIGNATURE REFUSED
                  // prefix, unlike a fifo in the signature's place.
                  ASSERT_EQ(0, mkfifo(t->archive().c_str(), 0644));
                },
                "failed: 6\n",
                [](SignedUpdate *t) { return t->archive() + ": refused: not a regular file\n"; }},
        Refusal{"no_seq_in_the_trusted_comment", [](SignedUpdate *t) { t->Sign("a", "release 5"); },
                "failed: 9\n",
                [](SignedUpdate *t) {
                  // The signature is good and the key trusted, but without a seq the update could
                  // not be ordered against the installed one.
                  return "SIGNATURE REFUSED: the trusted comment \"release 5\" carries no single "
                         "seq=N (key " +
                         t->id("a") + ")\n";
                }},
        Refusal{"older_seq",
                [](SignedUpdate *t) {
                  // Applying seq 5 first writes the record that the validly signed seq 4 then runs
                  // into.
                  t->ApplySigned("2", "5");
                  t->WriteUpdate("1");
                  t->Sign("a", "seq=4");
                },
                "failed: 10\n",
                [](SignedUpdate *t) {
                  return "SIGNATURE REFUSED: seq 4 is below the installed seq 5 (key " +
                         t->id("a") + ")\n";
                }},
        Refusal{"equal_seq_from_another_archive",
                [](SignedUpdate *t) {
                  t->ApplySigned("2", "5");
                  // Another version string gives other archive bytes, so the hash differs from the
                  // recorded one although the seq is equal.
                  t->WriteUpdate("2b");
                  t->Sign("a", "seq=5");
                },
                "failed: 10\n",
                [](SignedUpdate *t) {
                  return "SIGNATURE REFUSED: seq 5 is installed already, from another archive "
                         "(key " +
                         t->id("a") + ")\n";
                }},
        Refusal{"damaged_seq_record",
                [](SignedUpdate *t) {
                  t->ApplySigned("2", "5");
                  // Keeps the seq line but drops the hash line. Seq 6 would be new enough, so the
                  // incomplete record alone causes the refusal: it is not taken for an
                  // installation without a record.
                  ASSERT_TRUE(write_file(t->install() + "/.qor-update/seq", "seq=5\n"));
                  t->WriteUpdate("3");
                  t->Sign("a", "seq=6");
                },
                "failed: 10\n",
                [](SignedUpdate *) {
                  return std::string("SIGNATURE REFUSED: .qor-update/seq: not a record of an "
                                     "installed seq\n");
                }}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.what); });

TEST_F(SignedUpdate, SignatureByTheSecondOfTwoKeysIsApplied) {
  // Key "a" comes first and does not fit the signature, so the search must go on to the second
  // key.
  Trust({"a", "b"});
  WriteUpdate();
  Sign("b", "seq=1");
  ASSERT_EQ(0, RunUpdater());
  EXPECT_EQ("succeeded\n", status()) << log();
  ExpectNewTree("2");
  EXPECT_NE(std::string::npos,
            log().find("SIGNATURE OK: key " + id("b") + ", trusted comment: seq=1\n"))
      << log();
  std::string record = read_file(install() + "/.qor-update/seq");
  EXPECT_EQ(0u, record.find("seq=1\nblake2b=")) << record;
  EXPECT_TRUE(CallbackRan());
}

TEST_F(SignedUpdate, LegacySignaturesOfTheStockToolAreApplied) {
  Trust({"a"});
  WriteUpdate();
  // With -l minisign signs the file's own bytes instead of their hash.
  Sign("a", "seq=3", true);
  ASSERT_EQ(0, RunUpdater());
  EXPECT_EQ("succeeded\n", status()) << log();
  ExpectNewTree("2");
}

TEST_F(SignedUpdate, NewerSeqsAreAppliedOneAfterTheOther) {
  Trust({"a"});
  ApplySigned("2", "5");
  ExpectNewTree("2");
  ApplySigned("3", "6");
  ExpectNewTree("3");
  // The trusted comment may hold more than the seq.
  WriteUpdate("4");
  // The seq is picked out from among other words. Going from 6 to 70 also shows that a seq need
  // only be higher, not the next one.
  Sign("a", "timestamp:1700000000 seq=70 file:update.kob");
  ASSERT_EQ(0, RunUpdater());
  EXPECT_EQ("succeeded\n", status()) << log();
  ExpectNewTree("4");
  // The newline in the searched text makes sure the recorded number ends there.
  EXPECT_EQ(0u, read_file(install() + "/.qor-update/seq").find("seq=70\n"));
}

TEST_F(SignedUpdate, TheSameArchiveAgainIsAppliedAlreadyAndChangesNothing) {
  Trust({"a"});
  ApplySigned("2", "5");
  // The application removes what it no longer needs; a changed file stays as the user made it.
  ASSERT_EQ(0, unlink((update() + "/update.manifest").c_str()));
  // If the archive were applied a second time, this edit would be overwritten and the snapshots
  // would differ.
  ASSERT_TRUE(write_file(install() + "/a.txt", "edited by the user\n"));
  Snapshot before = snapshot(install());

  ASSERT_EQ(0, RunUpdater());
  EXPECT_EQ("succeeded\n", status()) << log();
  // Both log lines are searched as one text, so nothing may be logged between the accepted
  // signature and the early end.
  EXPECT_NE(std::string::npos, log().find("SIGNATURE OK: key " + id("a") +
                                          ", trusted comment: seq=5\nupdate already applied\n"))
      << log();
  EXPECT_TRUE(before == snapshot(install()));
  // The manifest from the first run was removed above, so finding one now would mean that the
  // archive was extracted again.
  EXPECT_FALSE(path_exists(update() + "/update.manifest"));
  EXPECT_TRUE(CallbackRan());
}

TEST_F(SignedUpdate, ARecordThatCannotBeWrittenChangesNothing) {
  Trust({"a"});
  // A directory where the record's temporary file belongs.
  ASSERT_EQ(0, mkdir((install() + "/.qor-update").c_str(), 0755));
  // Opening a directory for writing fails with "Is a directory", also for root, whom a read-only
  // mode would not stop.
  ASSERT_EQ(0, mkdir((install() + "/.qor-update/seq.part").c_str(), 0755));
  WriteUpdate();
  Sign("a", "seq=5");
  Snapshot before = snapshot(install());
  ASSERT_EQ(0, RunUpdater());
  EXPECT_EQ("failed: 7\n", status()) << log();
  EXPECT_NE(std::string::npos, log().find("SEQ RECORD FAILED: .qor-update/seq: Is a directory\n"))
      << log();
  // The record is written before the first change to the installation, so when that fails there is
  // nothing to roll back.
  EXPECT_EQ(std::string::npos, log().find("EXECUTE")) << log();
  EXPECT_TRUE(before == snapshot(install())) << "the installation changed";
  EXPECT_TRUE(CallbackRan());
}

TEST_F(SignedUpdate, AFailedUpdateKeepsItsSeqAndTheSameArchiveCanBeAppliedAgain) {
  Trust({"a"});
  WriteUpdate();
  Sign("a", "seq=5");
  // Kept because WriteUpdate and Sign overwrite both files below, and the last run needs the very
  // archive whose hash was recorded.
  std::string archiveBytes = read_file(archive());
  std::string signature = read_file(archive() + ".minisig");
  // A directory with a file in it where the update adds sub/b.txt: the update fails and rolls
  // back.
  ASSERT_TRUE(write_file(install() + "/sub/b.txt/keep", "x\n"));
  ASSERT_EQ(0, RunUpdater());
  ASSERT_NE("succeeded\n", status()) << log();
  EXPECT_EQ("a, version 1\n", read_file(install() + "/a.txt"));
  // The record was made before the failure, and the rollback that restored a.txt leaves it in
  // place.
  EXPECT_EQ(0u, read_file(install() + "/.qor-update/seq").find("seq=5\n"));

  // The seq stays: another archive of seq 5 is refused, the same archive is applied.
  ASSERT_EQ(0, unlink((install() + "/sub/b.txt/keep").c_str()));
  ASSERT_EQ(0, rmdir((install() + "/sub/b.txt").c_str()));
  WriteUpdate("2b");
  Sign("a", "seq=5");
  ASSERT_EQ(0, RunUpdater());
  EXPECT_EQ("failed: 10\n", status()) << log();
  // The same seq and hash as recorded, but unlike an archive that was applied successfully, this
  // one is carried out and not reported as already applied.
  ASSERT_TRUE(write_file(archive(), archiveBytes));
  ASSERT_TRUE(write_file(archive() + ".minisig", signature));
  ASSERT_EQ(0, RunUpdater());
  EXPECT_EQ("succeeded\n", status()) << log();
  ExpectNewTree("2");
}

TEST_F(SignedUpdate, WithoutAKeysFileUpdatesAreAppliedUnchecked) {
  // Neither Trust nor Sign is called: with no keys file a missing signature does not matter, and
  // no seq is recorded.
  WriteUpdate();
  ASSERT_EQ(0, RunUpdater());
  EXPECT_EQ("succeeded\n", status()) << log();
  ExpectNewTree("2");
  EXPECT_EQ(std::string::npos, log().find("SIGNATURE")) << log();
  EXPECT_FALSE(path_exists(install() + "/.qor-update/seq"));
}

TEST_F(SignedUpdate, NoCopyOfTheArchiveIsLeftInTheUpdateDirectory) {
  Trust({"a"});
  ApplySigned("2", "5");
  DIR *d = opendir(update().c_str());
  ASSERT_NE(nullptr, d);
  std::vector<std::string> names;
  // Names that begin with a dot are left out, among them the entries . and .. that readdir gives
  // as well.
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.')
      names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  // The manifest stays behind after a successful update, which is why other tests delete it before
  // they check that none was extracted. The names are sorted because readdir gives them in no
  // fixed order.
  EXPECT_EQ((std::vector<std::string>{"update.kob", "update.kob.minisig", "update.log",
                                      "update.manifest", "update.status"}),
            names);
}

} // namespace
