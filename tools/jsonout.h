// Pieces of the tools' JSON output, written straight to a stream.
#ifndef PARVEK_TOOLS_JSONOUT_H
#define PARVEK_TOOLS_JSONOUT_H

#include <cstdio>
#include <string>
#include <vector>

// A JSON string: quotes, backslashes and control bytes escaped; other bytes as they are, since
// paths are bytes and the trees' names are normally UTF-8.
void json_put_string(const std::string &text, FILE *out);

// A JSON string, or null when `text` is null.
void json_put_string_or_null(const char *text, FILE *out);

// A JSON array of strings.
void json_put_list(const std::vector<std::string> &items, FILE *out);

// Ends the output with a line break and flushes it: 0, or -1 when the stream failed.
int json_finish(FILE *out);

#endif
