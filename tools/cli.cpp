/*
 * Answers --help and --version, checks numeric arguments and sorts a command's arguments into
 * options and operands. Both parsers report bad input through cli_bad_usage, which prints the
 * message and supplies the exit status. No state is kept between calls: results go out through the
 * caller's pointers.
 */
#include "cli.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool cli_help_or_version(const ToolCommandLine &tool, int argc, char **argv, int *status) {
  if (argc < 2)
    return false;
  if (strcmp(argv[1], "--help") == 0)
    fputs(tool.usage, stdout);
  else if (strcmp(argv[1], "--version") == 0)
    printf("%s %s\n", tool.name, PARVEK_VERSION);
  else
    return false;
  // A closed or full standard output is a failure, not a silent success.
  *status = fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
  if (*status != 0)
    fprintf(stderr, "%s: cannot write to standard output: %s\n", tool.name, strerror(errno));
  return true;
}

int cli_bad_usage(const ToolCommandLine &tool, const char *fmt, ...) {
  fprintf(stderr, "%s: ", tool.name);
  va_list args;
  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
  fprintf(stderr, "\nTry '%s --help'.\n", tool.name);
  return kExitUsage;
}

bool cli_parse_number(const ToolCommandLine &tool, const char *option, const char *text,
                      unsigned long long min, unsigned long long max, unsigned long long *value) {
  if (!text) {
    cli_bad_usage(tool, "%s: expected a number from %llu to %llu, got nothing", option, min, max);
    return false;
  }
  // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge value, so the
  // first character must be a digit.
  bool sound = text[0] >= '0' && text[0] <= '9';
  char *end = nullptr;
  // Overflow shows only in errno, which strtoull does not clear on success.
  errno = 0;
  unsigned long long parsed = sound ? strtoull(text, &end, 10) : 0;
  // The order matters: end is still null when the first character was refused.
  sound = sound && errno == 0 && *end == '\0' && parsed >= min && parsed <= max;
  if (!sound) {
    cli_bad_usage(tool, "%s: expected a number from %llu to %llu, got %s", option, min, max, text);
    return false;
  }
  *value = parsed;
  return true;
}

int cli_parse_options(const ToolCommandLine &tool, const char *command, int argc, char **argv,
                      const CliOption *options, size_t count, std::vector<const char *> *operands) {
  const char *prefix = command ? command : "";
  const char *colon = command ? ": " : "";
  std::vector<bool> seen(count, false);
  for (int i = 0; i < argc; ++i) {
    const char *arg = argv[i];
    if (strcmp(arg, "--") == 0) {
      for (++i; i < argc; ++i)
        operands->push_back(argv[i]);
      break;
    }
    // An empty argument is an operand too.
    if (arg[0] != '-' || arg[1] == '\0') {
      operands->push_back(arg);
      continue;
    }
    size_t k = 0;
    // Names must match whole, so "--name=value" is unknown.
    while (k < count && strcmp(arg, options[k].name) != 0)
      ++k;
    if (k == count)
      return cli_bad_usage(tool, "%s%s%s: unknown option", prefix, colon, arg);
    if (seen[k])
      return cli_bad_usage(tool, "%s%s%s: given twice", prefix, colon, arg);
    seen[k] = true;
    // The next argument is taken even if it starts with a dash: "--" here becomes the value and
    // does not end the options.
    if (options[k].value) {
      if (i + 1 >= argc)
        return cli_bad_usage(tool, "%s%s%s: expected a value", prefix, colon, arg);
      *options[k].value = argv[++i];
    }
    if (options[k].given)
      *options[k].given = true;
  }
  // Negative, so it cannot be mistaken for an exit status; operands may still be empty.
  return -1;
}
