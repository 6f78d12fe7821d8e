#include "readstrings.h"

#include "common.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {

// Keeps what follows the first "=" of a line, without the line's own line feed. Only a line feed
// is dropped: a last line that ends without one keeps all of its text.
int TakeValue(char *text) {
  size_t len = strlen(text);
  if (len > 0 && text[len - 1] == '\n')
    text[--len] = '\0';
  char *eq = strchr(text, '=');
  if (!eq)
    return kResultBadSyntax;
  memmove(text, eq + 1, strlen(eq + 1) + 1);
  return kResultOk;
}

} // namespace

int ReadStrings(const char *path, StringTable *results) {
  FILE *fp = fopen(path, "r");
  if (!fp)
    return kResultCannotRead;

  int rv = kResultOk;
  // Lines 1 to 3 land in the title field in turn, so that line 3 remains.
  for (int line = 0; line < 3 && rv == kResultOk; ++line) {
    if (!fgets(results->titleText, sizeof(results->titleText), fp))
      rv = kResultCannotRead;
  }
  if (rv == kResultOk && !fgets(results->labelText, sizeof(results->labelText), fp))
    rv = kResultCannotRead;
  if (rv == kResultOk)
    rv = TakeValue(results->titleText);
  if (rv == kResultOk)
    rv = TakeValue(results->labelText);

  fclose(fp);
  return rv;
}

const char *strings_problem(const char *path, int rv) {
  if (rv == kResultBadSyntax)
    return "line 3 or 4 has no \"=\"";
  FILE *fp = fopen(path, "r");
  if (!fp)
    return strerror(errno);
  fclose(fp);
  return "it has fewer than four lines";
}
