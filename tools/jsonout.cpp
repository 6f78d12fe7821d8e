/*
 * Writes JSON pieces straight to a stream without checking single writes; a failure stays in the
 * stream's error flag until json_finish tests it.
 */
#include "jsonout.h"

void json_put_string(const std::string &text, FILE *out) {
  fputc('"', out);
  for (unsigned char c : text) {
    if (c == '"' || c == '\\')
      fprintf(out, "\\%c", c);
    else if (c < 0x20)
      fprintf(out, "\\u%04x", c);
    else
      fputc(c, out);
  }
  fputc('"', out);
}

void json_put_string_or_null(const char *text, FILE *out) {
  if (text)
    json_put_string(text, out);
  else
    fputs("null", out);
}

void json_put_list(const std::vector<std::string> &items, FILE *out) {
  fputc('[', out);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i)
      fputs(", ", out);
    json_put_string(items[i], out);
  }
  fputc(']', out);
}

int json_finish(FILE *out) {
  fputc('\n', out);
  return fflush(out) == 0 && !ferror(out) ? 0 : -1;
}
