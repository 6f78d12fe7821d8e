// kobtool's signature commands: "sign" writes ARCHIVE.minisig, "verify" checks it with trusted
// keys, and the line "check" gives about it.
#ifndef PARVEK_TOOLS_SIGNCOMMANDS_H
#define PARVEK_TOOLS_SIGNCOMMANDS_H

#include "cli.h"

#include <string>
#include <vector>

// kobtool sign ARCHIVE --key SECRETKEY --seq N [--password-file FILE]. Gives the exit status:
// 0 when the signature was written, 1 when it could not be, 2 for bad usage (also without a
// seq: nothing is written then).
int sign_command(const ToolCommandLine &tool, int argc, char **argv);

// kobtool verify ARCHIVE --keys FILE [--json]: prints the signing key's id and the trusted comment
// of a good signature. Gives 0 only for a good signature whose trusted comment carries a seq, as
// the updater wants it; 1 otherwise; 2 for bad usage.
int verify_command(const ToolCommandLine &tool, int argc, char **argv);

// What "check" found of ARCHIVE.minisig.
struct SignatureFacts {
  const char *state = "none"; // "none", "unverified" (no keys given), "good" or "refused"
  std::string keyId;          // the signing key's id in hexadecimal; empty for none or refused
  std::string trustedComment; // empty for none or refused
};

// What "check" says of ARCHIVE.minisig: the line for standard output, its facts, and a problem
// when keysPath (null for none) is given and the signature is missing or does not verify with
// its keys, or when the signature file is malformed.
void check_signature(const char *archive, const char *keysPath, std::string *line,
                     SignatureFacts *facts, std::vector<std::string> *problems);

// A key id as the tools print it: hexadecimal digits, capitals.
std::string key_id_text(unsigned long long id);

// Parses a seq for "--seq": a decimal number of at most 19 digits. Gives true when it is one.
bool parse_seq_option(const char *text, unsigned long long *seq);

#endif
