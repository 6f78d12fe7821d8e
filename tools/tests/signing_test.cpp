// Signatures both ways between the tools and the stock minisign tool: kobtool sign and mkupdate
// --sign write what "minisign -V" accepts, kobtool verify and check accept what "minisign -S"
// writes (both kinds), and a signed update from mkupdate is applied by the updater.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testutil.h"
#include "tooltest.h"

namespace {

// Runs kobtool, mkupdate, the updater and minisign as child processes on files in a temporary
// directory and compares exit statuses, messages and files. The fixture Signing makes key pairs a
// and b and a file of random bytes that stands in for an archive, enough for sign and verify;
// SignedMkupdate adds an old and a new tree for tests that need a real update. The tools are
// expected to exit with 2 for wrong usage and 1 for a refusal or failure. Shell commands go
// through this helper, which gives 128 when the command did not exit normally.
int shell(const std::string &command) {
  int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Takes the last word of the file's first line, the comment in which minisign writes the key's ID.
// The file must have a newline.
std::string key_id_of(const std::string &pubPath) {
  std::string line = read_file(pubPath);
  line.resize(line.find('\n'));
  return line.substr(line.rfind(' ') + 1);
}

class Signing : public ::testing::Test {
protected:
  void SetUp() override {
    // -W leaves out the password and -f replaces existing files, so SetUp can run again in the
    // same directory and then makes new keys.
    for (const char *name : {"a", "b"})
      ASSERT_EQ(0, shell("minisign -G -f -W -p '" + Key(name, "pub") + "' -s '" + Key(name, "key") +
                         "' </dev/null >/dev/null"));
    // Signing treats the file as plain bytes. kobtool check does not: it finds no archive here and
    // exits with 1 whatever the signature is.
    ASSERT_TRUE(write_file(Archive(), random_bytes(300000, 7)));
  }
  std::string Key(const char *name, const char *kind) const {
    return mDir / (std::string(name) + "." + kind);
  }
  std::string Archive() const { return mDir / "update.kob"; }
  ToolRun Kobtool(const std::vector<std::string> &args) {
    return run_tool(KOBTOOL_PATH, args, mDir.path());
  }
  // minisign -V of the archive with a key; gives its exit status.
  int MinisignVerify(const char *name) {
    // minisign looks for the signature under the archive's name with .minisig added, the same
    // place kobtool writes it to.
    return shell("minisign -V -q -p '" + Key(name, "pub") + "' -m '" + Archive() +
                 "' >/dev/null 2>&1");
  }
  TempDir mDir;
};

TEST_F(Signing, KobtoolSignaturesVerifyWithMinisign) {
  ToolRun signed_ = Kobtool({"sign", Archive(), "--key", Key("a", "key"), "--seq", "42"});
  ASSERT_EQ(0, signed_.status) << signed_.err;
  EXPECT_EQ(Archive() + ".minisig: signed with key " + key_id_of(Key("a", "pub")) +
                ", trusted comment: seq=42\n",
            signed_.out);
  EXPECT_EQ(0, MinisignVerify("a"));
  // The counterpart to the line above: it shows that minisign really tells the keys apart.
  EXPECT_NE(0, MinisignVerify("b"));
  EXPECT_NE(std::string::npos,
            read_file(Archive() + ".minisig").find("\ntrusted comment: seq=42\n"));
  // No partial file may be left beside the finished signature.
  EXPECT_FALSE(path_exists(Archive() + ".minisig.part"));

  // Without a seq nothing is written: the good signature stays as it was.
  std::string good = read_file(Archive() + ".minisig");
  // Tried first with a signature in place, which must survive, and then, after the unlink, with
  // none, where none may appear.
  ToolRun noSeq = Kobtool({"sign", Archive(), "--key", Key("a", "key")});
  EXPECT_EQ(2, noSeq.status);
  EXPECT_EQ("", noSeq.out);
  EXPECT_NE(std::string::npos, noSeq.err.find("kobtool: sign: --seq N is needed (the updater "
                                              "refuses a signature without one); nothing written"))
      << noSeq.err;
  EXPECT_EQ(good, read_file(Archive() + ".minisig"));
  ASSERT_EQ(0, unlink((Archive() + ".minisig").c_str()));
  EXPECT_EQ(2, Kobtool({"sign", Archive(), "--key", Key("a", "key")}).status);
  EXPECT_FALSE(path_exists(Archive() + ".minisig"));
}

// A signature by the stock tool without a seq is good, but not for the updater.
TEST_F(Signing, VerifyRefusesAGoodSignatureWithoutSeq) {
  // -t sets the trusted comment. This one has no seq, while the signature itself is valid.
  ASSERT_EQ(0, shell("minisign -S -s '" + Key("a", "key") + "' -m '" + Archive() +
                     "' -t 'file:update.kob' </dev/null >/dev/null"));
  ToolRun verified = Kobtool({"verify", Archive(), "--keys", Key("a", "pub")});
  EXPECT_EQ(1, verified.status);
  EXPECT_NE(std::string::npos, verified.err.find("has no single seq=N: the updater refuses it"))
      << verified.err;
  // In JSON, good speaks only of the cryptographic check, so it is true although the exit status
  // is 1. A caller must look at the status or at seq as well.
  ToolRun json = Kobtool({"verify", "--json", Archive(), "--keys", Key("a", "pub")});
  EXPECT_EQ(1, json.status);
  EXPECT_EQ("true", json_pick(json.out, "[\"good\"]", mDir.path())) << json.out;
  EXPECT_EQ("null", json_pick(json.out, "[\"seq\"]", mDir.path())) << json.out;
  EXPECT_EQ("\"file:update.kob\"", json_pick(json.out, "[\"trusted_comment\"]", mDir.path()));
}

TEST_F(Signing, VerifyAndCheckAsJson) {
  ASSERT_EQ(0, Kobtool({"sign", Archive(), "--key", Key("a", "key"), "--seq", "42"}).status);
  std::string id = "\"" + key_id_of(Key("a", "pub")) + "\"";
  // The options before, between or after the operand.
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"verify", Archive(), "--keys", Key("a", "pub"), "--json"},
           {"verify", "--json", "--keys", Key("a", "pub"), Archive()}}) {
    ToolRun run = Kobtool(args);
    EXPECT_EQ(0, run.status) << run.err;
    // The first newline is also the last character, so the output is a single line.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line: " << run.out;
    EXPECT_EQ("\"" + Archive() + "\"", json_pick(run.out, "[\"archive\"]", mDir.path()));
    EXPECT_EQ("true", json_pick(run.out, "[\"good\"]", mDir.path()));
    EXPECT_EQ(id, json_pick(run.out, "[\"key\"]", mDir.path()));
    EXPECT_EQ("42", json_pick(run.out, "[\"seq\"]", mDir.path()));
    EXPECT_EQ("\"seq=42\"", json_pick(run.out, "[\"trusted_comment\"]", mDir.path()));
    EXPECT_EQ("null", json_pick(run.out, "[\"error\"]", mDir.path()));
  }
  // With a key that does not match, the JSON still comes on stdout and carries the reason in
  // error, while the status is 1.
  ToolRun other = Kobtool({"verify", Archive(), "--json", "--keys", Key("b", "pub")});
  EXPECT_EQ(1, other.status);
  EXPECT_EQ("false", json_pick(other.out, "[\"good\"]", mDir.path())) << other.out;
  EXPECT_NE(std::string::npos,
            json_pick(other.out, "[\"error\"]", mDir.path()).find("which is not a trusted key"));

  // check: the signature's state with and without keys (the file is no archive, so unsound).
  ToolRun unverified = Kobtool({"check", "--json", Archive()});
  EXPECT_EQ(1, unverified.status);
  EXPECT_EQ("\"unverified\"", json_pick(unverified.out, "[\"signature\"][\"state\"]", mDir.path()))
      << unverified.out;
  // Without --keys the ID comes from the signature file itself and is therefore only a claim; the
  // state unverified says so.
  EXPECT_EQ(id, json_pick(unverified.out, "[\"signature\"][\"key\"]", mDir.path()));
  // From here on the status is left untested: the file is no archive, so it would say nothing
  // about the signature.
  ToolRun good = Kobtool({"check", Archive(), "--keys", Key("a", "pub"), "--json"});
  EXPECT_EQ("\"good\"", json_pick(good.out, "[\"signature\"][\"state\"]", mDir.path()));
  EXPECT_EQ("\"seq=42\"", json_pick(good.out, "[\"signature\"][\"trusted_comment\"]", mDir.path()));
  ToolRun refused = Kobtool({"check", Archive(), "--keys", Key("b", "pub"), "--json"});
  EXPECT_EQ("\"refused\"", json_pick(refused.out, "[\"signature\"][\"state\"]", mDir.path()));
  // A refused signature reports no key, unlike an unverified one.
  EXPECT_EQ("null", json_pick(refused.out, "[\"signature\"][\"key\"]", mDir.path()));
}

TEST_F(Signing, MinisignSignaturesOfBothKindsVerifyWithKobtool) {
  // With -l minisign signs the bytes of the file directly; the hashed kind signs a hash of them.
  // kobtool has to tell the two apart from the signature file. The second pass replaces the
  // signature of the first.
  for (const char *legacy : {"", "-l "}) {
    SCOPED_TRACE(*legacy ? "legacy" : "hashed");
    // The seq is one word among others in the trusted comment here, and must be found all the
    // same.
    ASSERT_EQ(0, shell(std::string("minisign -S ") + legacy + "-s '" + Key("b", "key") + "' -m '" +
                       Archive() + "' -t 'seq=7 file:update.kob' </dev/null >/dev/null"));
    // The key that signed comes second in the file, so a reader that stops at the first key would
    // fail.
    ASSERT_TRUE(
        write_file(mDir / "both.pub", read_file(Key("a", "pub")) + read_file(Key("b", "pub"))));
    ToolRun run = Kobtool({"verify", Archive(), "--keys", mDir / "both.pub"});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(Archive() + ": good signature by key " + key_id_of(Key("b", "pub")) +
                  "\ntrusted comment: seq=7 file:update.kob\n",
              run.out);

    ToolRun check = Kobtool({"check", Archive(), "--keys", mDir / "both.pub"});
    // Not an update archive, but the signature is reported as good all the same.
    EXPECT_EQ(std::string::npos, check.err.find("signature")) << check.err;
  }
}

// One way to spoil a signed archive, and the message that verify must give for it.
struct VerifyRefusal {
  const char *what;
  const char *change; // a shell command run in the test directory after signing with "a"
  const char *keys;   // the key file to verify with
  const char *err;    // a part of the message
};

TEST_F(Signing, KobtoolVerifyRefusesEachTamperedCase) {
  // The edited comment shows why a signature file holds two signatures: the one over the data is
  // still good after seq=5 becomes seq=6, but the second one also covers the trusted comment. In
  // the flipped case conv=notrunc keeps dd from cutting the file off after the byte it writes.
  const VerifyRefusal cases[] = {
      {"another key", "", "b.pub", "which is not a trusted key"},
      {"data flipped", "printf 'X' | dd of=update.kob bs=1 seek=1000 conv=notrunc 2>/dev/null",
       "a.pub", "does not match the signed file"},
      {"comment edited", "sed -i 's/seq=5/seq=6/' update.kob.minisig", "a.pub",
       "the trusted comment does not match its signature"},
      {"no signature", "rm update.kob.minisig", "a.pub", "update.kob.minisig: missing"},
      {"not a signature", "echo hello > update.kob.minisig", "a.pub", "not a signature file"},
      {"keys not parsable", "echo hello > a.pub", "a.pub", "a.pub: not a public key file"},
  };
  for (const VerifyRefusal &c : cases) {
    SCOPED_TRACE(c.what);
    // The cases damage the archive, the signature or a.pub, so each starts from fresh keys and a
    // fresh archive. The sign below then replaces any signature left by the case before.
    SetUp();
    ASSERT_EQ(0, Kobtool({"sign", Archive(), "--key", Key("a", "key"), "--seq", "5"}).status);
    // An empty change runs true, since the shell needs a command after &&.
    ASSERT_EQ(0, shell("cd '" + mDir.path() + "' && " + (*c.change ? c.change : "true")));
    ToolRun run = Kobtool({"verify", Archive(), "--keys", mDir / c.keys});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_NE(std::string::npos, run.err.find(c.err)) << run.err;
  }
}

TEST_F(Signing, PasswordProtectedKeysSignWithAPasswordFile) {
  // Without -W minisign asks for the password twice; the two lines from printf answer it.
  ASSERT_EQ(0, shell("printf 'secret\\nsecret\\n' | minisign -G -p '" + Key("p", "pub") + "' -s '" +
                     Key("p", "key") + "' >/dev/null 2>&1"));
  ASSERT_TRUE(write_file(mDir / "password", "secret\n"));
  ASSERT_TRUE(write_file(mDir / "wrong", "guess\n"));
  // The wrong password goes first, while no signature exists, so that the check below can show
  // that none was written.
  ToolRun wrong = Kobtool({"sign", Archive(), "--key", Key("p", "key"), "--seq", "1",
                           "--password-file", mDir / "wrong"});
  EXPECT_EQ(1, wrong.status);
  EXPECT_NE(std::string::npos, wrong.err.find("wrong password")) << wrong.err;
  EXPECT_FALSE(path_exists(Archive() + ".minisig"));

  ToolRun run = Kobtool({"sign", Archive(), "--key", Key("p", "key"), "--seq", "1",
                         "--password-file", mDir / "password"});
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ(0, MinisignVerify("p"));
}

// Without a terminal and without --password-file, the message names the key that wants one.
TEST_F(Signing, PasswordWithoutTerminalNamesTheKey) {
  // The password is known to the test but is not given to the tools below, so they have to ask for
  // it.
  ASSERT_EQ(0, shell("printf 'secret\\nsecret\\n' | minisign -G -p '" + Key("p", "pub") + "' -s '" +
                     Key("p", "key") + "' >/dev/null 2>&1"));
  std::string err = mDir / "err";
  ASSERT_TRUE(make_tree(mDir / "tree", {{"a", {"a\n", 0644}}}));
  for (const char *tool : {KOBTOOL_PATH, MKUPDATE_PATH}) {
    SCOPED_TRACE(tool);
    // mkupdate gets the same tree as old and new; that does not matter, as the run has to end at
    // the key, before the output directory is made.
    std::string args = std::string(tool) == KOBTOOL_PATH
                           ? "sign '" + Archive() + "' --key '" + Key("p", "key") + "' --seq 1"
                           : "--sign '" + Key("p", "key") + "' --seq 1 '" + (mDir / "tree") +
                                 "' '" + (mDir / "tree") + "' '" + (mDir / "out") + "'";
    // setsid: a session of its own, without a controlling terminal.
    EXPECT_EQ(1, shell("setsid -w '" + std::string(tool) + "' " + args +
                       " </dev/null >/dev/null 2>'" + err + "'"));
    EXPECT_NE(std::string::npos,
              read_file(err).find(Key("p", "key") +
                                  ": the secret key has a password and there is no terminal to "
                                  "ask for it (give --password-file)"))
        << read_file(err);
    EXPECT_FALSE(path_exists(Archive() + ".minisig"));
    EXPECT_FALSE(path_exists(mDir / "out"));
  }
}

TEST_F(Signing, SignUsageAndDamagedKeys) {
  // Besides missing options, these are numbers that must be refused whole instead of being read in
  // part: a sign, a trailing letter, a second number, and twenty nines, which is above the 64-bit
  // maximum of 18446744073709551615. The last one gives --key where verify takes --keys.
  const std::vector<std::vector<std::string>> usage = {
      {"sign", Archive()},
      {"sign", Archive(), "--seq", "1"},
      {"sign", Archive(), "--key", Key("a", "key"), "--seq", "-1"},
      {"sign", Archive(), "--key", Key("a", "key"), "--seq", "1x"},
      {"sign", Archive(), "--key", Key("a", "key"), "--seq", "1 2"},
      {"sign", Archive(), "--key", Key("a", "key"), "--seq", "99999999999999999999"},
      {"verify", Archive()},
      {"verify", Archive(), "--key", Key("a", "pub")},
  };
  for (const auto &args : usage)
    EXPECT_EQ(2, Kobtool(args).status) << args.back();

  std::string key = read_file(Key("a", "key"));
  // A byte of the secret seed changed: the key's halves no longer belong together.
  size_t at = key.find('\n') + 1 + 100;
  // The position is 100 characters into the base64 line, which is 75 bytes into the key data.
  // Swapping in A or B keeps the line valid base64 and is sure to change it, so the damage is
  // found by comparing the halves and not by the decoder.
  key[at] = key[at] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(write_file(mDir / "damaged.key", key));
  ToolRun damaged = Kobtool({"sign", Archive(), "--key", mDir / "damaged.key", "--seq", "1"});
  EXPECT_EQ(1, damaged.status);
  EXPECT_NE(std::string::npos, damaged.err.find("a damaged secret key")) << damaged.err;
  // A FIFO is neither signed nor verified, and neither waits for a writer.
  ASSERT_EQ(0, mkfifo((mDir / "pipe").c_str(), 0644));
  // Opening a FIFO for reading blocks until a writer comes, so a tool that did not look at the
  // file type first would hang the test here.
  ToolRun pipe = Kobtool({"sign", mDir / "pipe", "--key", Key("a", "key"), "--seq", "1"});
  EXPECT_EQ(1, pipe.status);
  EXPECT_NE(std::string::npos, pipe.err.find("pipe: not a regular file")) << pipe.err;
  ASSERT_EQ(0, Kobtool({"sign", Archive(), "--key", Key("a", "key"), "--seq", "1"}).status);
  // verify needs a signature beside the pipe to get as far as the signed file, so a real one is
  // moved there. The move also leaves the archive without a signature, which the last check of
  // this test relies on.
  ASSERT_EQ(0, rename((Archive() + ".minisig").c_str(), (mDir / "pipe.minisig").c_str()));
  ToolRun pipeVerify = Kobtool({"verify", mDir / "pipe", "--keys", Key("a", "pub")});
  EXPECT_EQ(1, pipeVerify.status);
  EXPECT_NE(std::string::npos, pipeVerify.err.find("the signed file is not a regular file"))
      << pipeVerify.err;

  // A public key file has the same layout of a comment and a base64 line, but its data is too
  // short for a secret key.
  ToolRun publicKey = Kobtool({"sign", Archive(), "--key", Key("a", "pub"), "--seq", "1"});
  EXPECT_EQ(1, publicKey.status);
  EXPECT_NE(std::string::npos, publicKey.err.find("not the base64 of a secret key"))
      << publicKey.err;
  EXPECT_FALSE(path_exists(Archive() + ".minisig"));
}

// Adds two small trees that differ in the three possible ways: a.txt changes, gone is removed and
// bin/b is new. The archive under test is the one Out() names; Archive() still names the random
// file of the base class.
class SignedMkupdate : public Signing {
protected:
  void SetUp() override {
    // The base has to run first: it makes the keys that the tests sign with.
    Signing::SetUp();
    ASSERT_TRUE(make_tree(mDir / "old", {{"a.txt", {"old a\n", 0644}}, {"gone", {"x\n", 0644}}}));
    ASSERT_TRUE(make_tree(mDir / "new", {{"a.txt", {"new a\n", 0644}}, {"bin/b", {"b\n", 0755}}}));
  }
  // The operands follow the options in the order old, new, out. Calling it twice in a test writes
  // to the same output directory.
  ToolRun Mkupdate(std::vector<std::string> options) {
    for (const char *dir : {"old", "new", "out"})
      options.push_back(mDir / dir);
    return run_tool(MKUPDATE_PATH, options, mDir.path());
  }
  std::string Out() const { return mDir / "out/update.kob"; }
};

TEST_F(SignedMkupdate, SignsInOneStepAndTheUpdaterAppliesIt) {
  ToolRun made = Mkupdate({"--sign", Key("a", "key"), "--seq", "12"});
  ASSERT_EQ(0, made.status) << made.err;
  EXPECT_NE(std::string::npos,
            made.err.find("update.kob.minisig: signed with key " + key_id_of(Key("a", "pub")) +
                          ", trusted comment: seq=12\n"))
      << made.err;
  EXPECT_EQ(0, shell("minisign -V -q -p '" + Key("a", "pub") + "' -m '" + Out() + "'"));
  ToolRun check = Kobtool({"check", Out(), "--keys", Key("a", "pub")});
  EXPECT_EQ(0, check.status) << check.err;
  EXPECT_NE(std::string::npos,
            check.out.find(": good signature by key " + key_id_of(Key("a", "pub")) +
                           ", trusted comment: seq=12\n"))
      << check.out;
  // The archive is sound, so the exit status of check now depends on the signature alone: 0 with
  // the right key, 1 with the wrong one.
  ToolRun wrongKey = Kobtool({"check", Out(), "--keys", Key("b", "pub")});
  EXPECT_EQ(1, wrongKey.status);
  EXPECT_NE(std::string::npos, wrongKey.err.find("which is not a trusted key")) << wrongKey.err;
  // Not giving keys is no problem in itself: check says that it did not verify and still exits
  // with 0.
  ToolRun noKeys = Kobtool({"check", Out()});
  EXPECT_EQ(0, noKeys.status) << noKeys.err;
  EXPECT_NE(std::string::npos,
            noKeys.out.find("(not verified: no --keys), trusted comment: seq=12"))
      << noKeys.out;

  // The updater, with the key trusted beside it, applies the update.
  ASSERT_EQ(0, mkdir((mDir / "bin").c_str(), 0755));
  // The / binds tighter than the +, so the closing quote is part of the path's last piece and ends
  // up after the full path.
  ASSERT_EQ(0, shell("cp '" UPDATER_PATH "' '" + mDir / "bin/updater'"));
  // The updater takes its trusted keys from update-keys.pub in its own directory. It is therefore
  // run from a copy, so that the built one gets no key file beside it.
  ASSERT_EQ(0, shell("cp '" + Key("a", "pub") + "' '" + mDir / "bin/update-keys.pub'"));
  ASSERT_TRUE(copy_tree(mDir / "old", mDir / "install"));
  ToolRun applied =
      run_tool(mDir / "bin/updater", {mDir / "out", "0"}, mDir.path(), mDir / "install");
  EXPECT_EQ(0, applied.status);
  EXPECT_EQ("succeeded\n", read_file(mDir / "out/update.status"))
      << read_file(mDir / "out/update.log");
  Tree installed = read_tree(mDir / "install");
  // The updater keeps its own two files in the installed tree. They are checked and then taken
  // out, so that the rest can be compared exactly with the new tree. A missing file would read as
  // empty here and fail both checks.
  EXPECT_EQ(0u, installed[".qor-update/seq"].content.find("seq=12\n"));
  installed.erase(".qor-update/seq");
  EXPECT_EQ(65u, installed[".qor-update/applied"].content.size());
  installed.erase(".qor-update/applied");
  EXPECT_TRUE(read_tree(mDir / "new") == installed);
}

// The release's hashes are signed with the rest of the archive: the signed archive carries them
// and passes kobtool check, and a byte changed in them breaks the signature.
TEST_F(SignedMkupdate, TheHashesItemIsSignedWithTheArchive) {
  ASSERT_EQ(0, Mkupdate({"--sign", Key("a", "key"), "--seq", "3"}).status);
  ToolRun check = Kobtool({"check", Out(), "--keys", Key("a", "pub"), "--against", mDir / "old"});
  EXPECT_EQ(0, check.status) << check.err;
  // The operand - sends the item to stdout.
  ToolRun hashes = Kobtool({"extract", Out(), "update.hashes", "-"});
  ASSERT_EQ(0, hashes.status) << hashes.err;
  // The number before the mode is the file's size: "new a\n" has 6 bytes and "b\n" has 2. The hash
  // in front of it is not compared.
  EXPECT_NE(std::string::npos, hashes.out.find(" 6 0644 a.txt\n")) << hashes.out;
  EXPECT_NE(std::string::npos, hashes.out.find(" 2 0755 bin/b\n")) << hashes.out;
  ToolRun list = Kobtool({"list", Out()});
  ASSERT_EQ(0, list.status);
  size_t at = list.out.find("update.hashes\t");
  ASSERT_NE(std::string::npos, at) << list.out;
  // The last byte of the item's stored bytes (its bzip2 stream's CRC) changed.
  std::istringstream fields(list.out.substr(at + 14));
  std::string mode;
  size_t length = 0, offset = 0;
  // A line of the list has the name, then mode, length and offset. The name with its tab takes 14
  // characters, which the substr above skips.
  fields >> mode >> length >> offset;
  std::string archive = read_file(Out());
  ASSERT_LT(offset + length, archive.size());
  // For an item at offset 500 with length 120, this is byte 619. XOR with 1 flips a single bit, so
  // the byte surely differs while the archive keeps its size.
  archive[offset + length - 1] ^= 1;
  ASSERT_TRUE(write_file(Out(), archive));
  // verify and not check: it looks at the signature alone, so the refusal cannot come from the
  // damaged item.
  ToolRun verify = Kobtool({"verify", Out(), "--keys", Key("a", "pub")});
  EXPECT_EQ(1, verify.status);
  EXPECT_NE(std::string::npos, verify.err.find("does not match the signed file")) << verify.err;
}

TEST_F(SignedMkupdate, AnUnsignedUpdateRemovesAStaleSignature) {
  ASSERT_EQ(0, Mkupdate({"--sign", Key("a", "key"), "--seq", "1"}).status);
  ASSERT_TRUE(path_exists(Out() + ".minisig"));
  // The second run writes its archive over the first. The old signature would no longer belong to
  // it, and a reader would take the update for a tampered one.
  ToolRun unsigned_ = Mkupdate({});
  ASSERT_EQ(0, unsigned_.status) << unsigned_.err;
  EXPECT_FALSE(path_exists(Out() + ".minisig"));
  ToolRun check = Kobtool({"check", Out()});
  EXPECT_NE(std::string::npos, check.out.find(": not signed (no " + Out() + ".minisig)"))
      << check.out;
}

TEST_F(SignedMkupdate, CheckReportsAMalformedSignatureAsAProblem) {
  ASSERT_EQ(0, Mkupdate({}).status);
  // A signature file has four lines: a comment, the signature, the trusted comment and the
  // signature that covers it. No keys are given below, so the form is checked even when nothing is
  // verified.
  ASSERT_TRUE(write_file(Out() + ".minisig", "untrusted comment: x\nnot base64\n"));
  ToolRun check = Kobtool({"check", Out()});
  EXPECT_EQ(1, check.status);
  EXPECT_NE(std::string::npos, check.err.find("update.kob.minisig: not a signature file: has 2 "
                                              "lines, not 4"))
      << check.err;
  // Exactly one problem, so the archive itself was found sound.
  EXPECT_NE(std::string::npos, check.err.find("1 problem found")) << check.err;
}

TEST_F(SignedMkupdate, SeqAndKeyGoTogether) {
  // Each option alone is wrong usage and gives 2. The password file does not exist, which does not
  // matter, as the options are refused first.
  EXPECT_EQ(2, Mkupdate({"--seq", "1"}).status);
  EXPECT_EQ(2, Mkupdate({"--sign", Key("a", "key")}).status);
  EXPECT_EQ(2, Mkupdate({"--password-file", mDir / "p"}).status);
  // Here the options are complete and the key file is the wrong one, a failure with status 1.
  ToolRun badKey = Mkupdate({"--sign", Key("a", "pub"), "--seq", "1"});
  EXPECT_EQ(1, badKey.status);
  EXPECT_FALSE(path_exists(Out())) << "the key is read before any work";
}

} // namespace
