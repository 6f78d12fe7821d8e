// The manifest's text: its tokenizer, the argument readers of the actions' Parse, the keyword
// table and the parser that turns the lines into an action list.
#ifndef PARVEK_UPDATER_MANIFEST_H
#define PARVEK_UPDATER_MANIFEST_H

#include "actionlist.h"

#include <cstddef>

extern const char kNL[];         // "\r\n": any run of these separates manifest lines
extern const char kWhitespace[]; // " \t": ends a keyword
extern const char kQuote[];      // "\"": the only delimiter of the argument text

// Gives the next token of the writable text at *cursor, or null. Skips delimiters, ends the
// token at the next delimiter (overwritten with a zero byte; the cursor moves past it) or at the
// end of the text (the cursor becomes null). Runs of delimiters never give empty tokens.
char *mstrtok(const char *delims, char **cursor);

// Parses the whole manifest text (writable, zero-terminated; the actions keep pointers into
// it, so it must outlive list) into list. Gives 0, or 5 for a line without a keyword, with an
// unknown keyword or a missing or refused argument; list then holds the actions of the lines
// before it.
int parse_manifest(char *text, ActionList *list);

// The argument readers of the actions' Parse. Each gives the next quoted argument at *cursor
// and moves the cursor, or gives null when it is missing. next_target_argument also gives null
// for a path that check_target_path refuses; next_guard_argument also consumes the separator
// token after the guard and gives null when that is missing.
char *next_argument(char **cursor);
char *next_target_argument(char **cursor);
char *next_guard_argument(char **cursor);

// The keyword table: each manifest keyword with the function that makes a new action of its
// class in its initial state. Keywords are compared whole and byte for byte.
typedef Action *(*ActionFactory)();
struct KeywordRow {
  const char *keyword;
  ActionFactory create;
};
extern const KeywordRow kKeywordTable[];
extern const size_t kKeywordCount;

#endif
