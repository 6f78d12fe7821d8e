// kobtool's signature commands: "sign" writes ARCHIVE.minisig, "verify" checks it with trusted
// keys, and the line "check" gives about it.
#ifndef PARVEK_TOOLS_SIGNCOMMANDS_H
#define PARVEK_TOOLS_SIGNCOMMANDS_H

#include "cli.h"

#include <string>
#include <vector>

// kobtool sign ARCHIVE --key SECRETKEY [--seq N] [--password-file FILE]. Gives the exit status:
// 0 when the signature was written, 1 when it could not be, 2 for bad usage.
int sign_command(const ToolCommandLine &tool, int argc, char **argv);

// kobtool verify ARCHIVE --keys FILE: prints the signing key's id and the trusted comment of a
// good signature. Gives 0 only for a good signature whose trusted comment carries a seq, as the
// updater wants it; 1 otherwise; 2 for bad usage.
int verify_command(const ToolCommandLine &tool, int argc, char **argv);

// What "check" says of ARCHIVE.minisig: the line for standard output, and a problem when
// keysPath (null for none) is given and the signature is missing or does not verify with its
// keys, or when the signature file is malformed.
void check_signature(const char *archive, const char *keysPath, std::string *line,
                     std::vector<std::string> *problems);

// Parses a seq for "--seq": a decimal number of at most 19 digits. Gives true when it is one.
bool parse_seq_option(const char *text, unsigned long long *seq);

#endif
