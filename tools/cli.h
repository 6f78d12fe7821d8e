// Command-line conventions the tools share: --help on standard output with status 0, --version,
// and a bad argument named on standard error with a hint to --help and status 2.
#ifndef PARVEK_TOOLS_CLI_H
#define PARVEK_TOOLS_CLI_H

#include <cstddef>
#include <vector>

constexpr int kExitUsage = 2; // the command line could not be understood

// A tool's name as its messages start and its usage text (ends in a line break).
struct ToolCommandLine {
  const char *name;
  const char *usage;
};

// When argv[1] is "--help" or "--version", prints the usage or "NAME VERSION" to standard output
// and gives true with *status set (0, or 1 when standard output cannot be written); else false.
bool cli_help_or_version(const ToolCommandLine &tool, int argc, char **argv, int *status);

// Writes "NAME: MESSAGE" and "Try 'NAME --help'." to standard error and gives kExitUsage.
int cli_bad_usage(const ToolCommandLine &tool, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// A decimal number from min to max, nothing else (no sign, blanks or trailing text). On failure
// says so as "NAME: OPTION: expected a number from MIN to MAX, got TEXT" and gives false.
bool cli_parse_number(const ToolCommandLine &tool, const char *option, const char *text,
                      unsigned long long min, unsigned long long max, unsigned long long *value);

// An option of a command: "--name" alone (a flag), or followed by its value.
struct CliOption {
  const char *name;
  const char **value; // where the value goes; null for a flag
  bool *given;        // set when the option is given; may be null for one with a value
};

// Sorts a command's arguments into options and operands in any order, as getopt's permutation
// does: options may come before, between or after the operands, and every argument after "--"
// is an operand ("-" alone is one too). An unknown option, one given twice or one without its
// value is named, after `command` when that is not null, and gives kExitUsage; else -1.
int cli_parse_options(const ToolCommandLine &tool, const char *command, int argc, char **argv,
                      const CliOption *options, size_t count, std::vector<const char *> *operands);

#endif
