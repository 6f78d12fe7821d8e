// A callback program for the updater's tests: writes what it was started with (its arguments,
// working directory, the updater's two environment entries in environment order, and its limit of
// open files) to the file named by its first argument.

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  FILE *out = fopen(argv[1], "w");
  if (!out)
    return 3;
  fprintf(out, "argc=%d\n", argc);
  for (int i = 0; i < argc; ++i)
    fprintf(out, "argv[%d]=%s\n", i, argv[i]);
  char cwd[PATH_MAX];
  fprintf(out, "cwd=%s\n", getcwd(cwd, sizeof(cwd)) ? cwd : "?");
  for (char **entry = environ; *entry; ++entry) {
    if (strncmp(*entry, "NO_EM_RESTART", 13) == 0 || strncmp(*entry, "QOR_LAUNCHED_CHILD", 18) == 0)
      fprintf(out, "env %s\n", *entry);
  }
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
    fprintf(out, "nofile=%llu\n", static_cast<unsigned long long>(limit.rlim_cur));
  return fclose(out) == 0 ? 0 : 4;
}
