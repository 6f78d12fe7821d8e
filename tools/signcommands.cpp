/*
 * Runs the sign and verify commands and gives "check" its findings on a signature, leaving keys,
 * hashing and signatures to the functions of signing.h and sigverify.h. The seq travels inside the
 * trusted comment: sign_command writes it as "seq=N", and the checking side reads it back with
 * sig_parse_seq, which also judges the --seq option. verify_command and check_signature share
 * verify_archive, which loads the keys, then the signature, then opens the archive. A good
 * signature without a seq still counts as a failure for verify_command.
 */
#include "signcommands.h"

#include "common.h"
#include "jsonout.h"
#include "signing.h"
#include "sigverify.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int sign_usage(const ToolCommandLine &tool) {
  return cli_bad_usage(tool, "sign: wrong operands; expected ARCHIVE --key SECRETKEY --seq N "
                             "[--password-file FILE]");
}

// Verifies archive against "<archive>.minisig" with the keys of keysPath. Gives 0 with *out
// filled, or the failure with *why.
int verify_archive(const char *archive, const char *keysPath, SigVerified *out, std::string *why) {
  std::vector<SigPublicKey> keys;
  int rc = sig_load_keys(keysPath, &keys, why);
  if (rc != kResultOk)
    return rc;
  SigFile sig;
  std::string sigPath = std::string(archive) + ".minisig";
  rc = sig_load_signature(sigPath.c_str(), &sig, why);
  if (rc != kResultOk)
    return rc;
  // Without blocking on a FIFO: the check refuses anything but a regular file.
  int fd = open(archive, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *why = std::string(archive) + ": " + strerror(errno);
    return kResultCannotRead;
  }
  // The descriptor is closed whatever the check gives, as rc alone carries the outcome.
  rc = sig_verify_file(fd, -1, 0, keys, sig, out, why);
  close(fd);
  return rc;
}

} // namespace

bool parse_seq_option(const char *text, unsigned long long *seq) {
  // Null comes from a "--seq" that is the last word of the command line.
  if (!text)
    return false;
  std::string word = std::string("seq=") + text;
  // The parser is made for whole trusted comments, so blanks are refused here: "7 x" would reach
  // it as the two words "seq=7 x".
  return strchr(text, ' ') == nullptr && strchr(text, '\t') == nullptr &&
         sig_parse_seq(word, seq) == kResultOk;
}

int sign_command(const ToolCommandLine &tool, int argc, char **argv) {
  if (argc < 1)
    return sign_usage(tool);
  const char *archive = argv[0];
  const char *keyPath = nullptr;
  const char *passwordFile = nullptr;
  bool haveSeq = false;
  unsigned long long seq = 0;
  for (int i = 1; i < argc; ++i) {
    // Null when the option is the last word; "--key" and "--password-file" then match no branch
    // and end in the usage message.
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (strcmp(argv[i], "--key") == 0 && value)
      keyPath = value;
    else if (strcmp(argv[i], "--password-file") == 0 && value)
      passwordFile = value;
    else if (strcmp(argv[i], "--seq") == 0 && parse_seq_option(value, &seq))
      haveSeq = true;
    else if (strcmp(argv[i], "--seq") == 0)
      return cli_bad_usage(tool, "--seq: expected a decimal number of at most 19 digits, got %s",
                           value ? value : "nothing");
    else
      return sign_usage(tool);
    // Steps over the value, since the options that get here all take one. If an option is
    // repeated, its last value holds.
    ++i;
  }
  if (!keyPath)
    return sign_usage(tool);
  // A signature without a seq is one that every signed installation refuses: it would only
  // take the place of a good one.
  if (!haveSeq)
    return cli_bad_usage(tool, "sign: --seq N is needed (the updater refuses a signature "
                               "without one); nothing written");
  // Its destructor clears the secret on each way out of this function.
  SigningKey key;
  std::string why;
  if (load_secret_key(keyPath, passwordFile, &key, &why) != kResultOk) {
    fprintf(stderr, "kobtool: %s\n", why.c_str());
    return 1;
  }
  // Made from the parsed number, not from the text typed. This is the comment that verify_command
  // later searches for its seq.
  std::string comment = "seq=" + std::to_string(seq);
  if (write_signature(key, archive, comment, &why) != kResultOk) {
    fprintf(stderr, "kobtool: %s\n", why.c_str());
    return 1;
  }
  printf("%s.minisig: signed with key %llX, trusted comment: %s\n", archive, sig_key_id(key.id),
         comment.c_str());
  return 0;
}

std::string key_id_text(unsigned long long id) {
  // A 64-bit id has at most 16 hexadecimal digits, so it fits with its NUL. Leading zeros are not
  // printed: 0x0A1 gives "A1".
  char text[24];
  snprintf(text, sizeof(text), "%llX", id);
  return text;
}

int verify_command(const ToolCommandLine &tool, int argc, char **argv) {
  const char *keysPath = nullptr;
  bool json = false;
  const CliOption options[] = {{"--keys", &keysPath, nullptr}, {"--json", nullptr, &json}};
  std::vector<const char *> operands;
  // A result of 0 or more is an exit status and ends the command; a negative one means that the
  // options were read and work goes on.
  if (int rc = cli_parse_options(tool, "verify", argc, argv, options, 2, &operands); rc >= 0)
    return rc;
  if (operands.size() != 1 || !keysPath)
    return cli_bad_usage(tool, "verify: wrong operands; expected ARCHIVE --keys FILE [--json]");
  const char *archive = operands[0];
  SigVerified verified;
  std::string why;
  bool good = verify_archive(archive, keysPath, &verified, &why) == kResultOk;
  unsigned long long seq = 0;
  // The comment is parsed only after the signature has verified, so a seq is never reported from a
  // refused one.
  bool haveSeq = good && sig_parse_seq(verified.trustedComment, &seq) == kResultOk;
  if (!good)
    fprintf(stderr, "kobtool: %s: %s\n", archive, why.c_str());
  else if (!haveSeq)
    fprintf(stderr,
            "kobtool: %s: the trusted comment has no single seq=N: the updater refuses it\n",
            archive);
  // The object is written for a refused signature too, with null facts and the reason in "error".
  // A good signature without a seq has "good" true and "error" null, yet the exit status is 1.
  if (json) {
    fputs("{\"archive\": ", stdout);
    json_put_string(archive, stdout);
    fprintf(stdout, ", \"good\": %s, \"key\": ", good ? "true" : "false");
    // The temporary string lives until the end of this statement, so its pointer holds for the
    // call.
    json_put_string_or_null(good ? key_id_text(verified.keyId).c_str() : nullptr, stdout);
    fputs(", \"trusted_comment\": ", stdout);
    json_put_string_or_null(good ? verified.trustedComment.c_str() : nullptr, stdout);
    if (haveSeq)
      fprintf(stdout, ", \"seq\": %llu", seq);
    else
      fputs(", \"seq\": null", stdout);
    fputs(", \"error\": ", stdout);
    json_put_string_or_null(good ? nullptr : why.c_str(), stdout);
    fputc('}', stdout);
    // Output is buffered, so a full disk or a closed pipe may show only here; the status must then
    // not be 0.
    if (json_finish(stdout) != 0) {
      fprintf(stderr, "kobtool: cannot write to standard output: %s\n", strerror(errno));
      return 1;
    }
  } else if (good) {
    printf("%s: good signature by key %llX\ntrusted comment: %s\n", archive, verified.keyId,
           verified.trustedComment.c_str());
  }
  // haveSeq implies good, so this one flag covers both conditions.
  return haveSeq ? 0 : 1;
}

void check_signature(const char *archive, const char *keysPath, std::string *line,
                     SignatureFacts *facts, std::vector<std::string> *problems) {
  std::string sigPath = std::string(archive) + ".minisig";
  // Holds just the fixed words and the id. The trusted comment, whose length varies, is appended
  // as a string so that it is not cut.
  char text[160];
  if (keysPath) {
    SigVerified verified;
    std::string why;
    // With keys given, a missing signature file fails here and is "refused", whereas without keys
    // it is "none".
    if (verify_archive(archive, keysPath, &verified, &why) != kResultOk) {
      problems->push_back(why);
      *line = std::string(archive) + ": signature: refused";
      facts->state = "refused";
      return;
    }
    snprintf(text, sizeof(text), ": good signature by key %llX, trusted comment: ", verified.keyId);
    *line = archive + std::string(text) + verified.trustedComment;
    facts->state = "good";
    facts->keyId = key_id_text(verified.keyId);
    facts->trustedComment = verified.trustedComment;
    unsigned long long seq = 0;
    // The state stays "good", as the signature does verify; the missing seq is reported as a
    // problem beside it.
    if (sig_parse_seq(verified.trustedComment, &seq) != kResultOk)
      problems->push_back("the trusted comment has no single seq=N: the updater refuses it");
    return;
  }
  SigFile sig;
  std::string why;
  // Only a file that does not exist counts as unsigned. Any other failure of access() goes on to
  // the load below, which can report it; facts keeps its default "none" here.
  if (access(sigPath.c_str(), F_OK) != 0 && errno == ENOENT) {
    *line = std::string(archive) + ": not signed (no " + sigPath + ")";
    return;
  }
  if (sig_load_signature(sigPath.c_str(), &sig, &why) != kResultOk) {
    problems->push_back(why);
    *line = std::string(archive) + ": signature: refused";
    facts->state = "refused";
    return;
  }
  // The id and comment are what the file claims, as no key has confirmed them; hence the state
  // "unverified".
  snprintf(text, sizeof(text), ": signature by key %llX (not verified: no --keys), ",
           sig_key_id(sig.keyId));
  *line = archive + std::string(text) + "trusted comment: " + sig.trustedComment;
  facts->state = "unverified";
  facts->keyId = key_id_text(sig_key_id(sig.keyId));
  facts->trustedComment = sig.trustedComment;
}
