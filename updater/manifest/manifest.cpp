/*
 * Cuts the manifest text into lines and each line into a keyword and the rest, which the action
 * created for that keyword parses. The cuts write nulls into the caller's text and the actions
 * keep pointers into it, so the buffer must be writable and outlive the list.
 */
#include "manifest.h"

#include "common.h"
#include "pathpolicy.h"

#include <cstring>

const char kNL[] = "\r\n";
const char kWhitespace[] = " \t";
const char kQuote[] = "\"";

char *mstrtok(const char *delims, char **cursor) {
  char *p = *cursor;
  if (!p || !*p)
    return nullptr;
  // A run of delimiters counts as one, so CRLF endings and empty lines give no empty token.
  p += strspn(p, delims);
  if (!*p) {
    *cursor = p;
    return nullptr;
  }
  char *token = p;
  p += strcspn(p, delims);
  if (*p) {
    *p = '\0';
    *cursor = p + 1;
  } else {
    *cursor = nullptr;
  }
  return token;
}

char *next_argument(char **cursor) { return mstrtok(kQuote, cursor); }

char *next_target_argument(char **cursor) {
  char *path = next_argument(cursor);
  if (!path || check_target_path(path) != kResultOk)
    return nullptr;
  return path;
}

char *next_guard_argument(char **cursor) {
  // The guard is only tested for existence, so it may lie anywhere.
  char *guard = next_argument(cursor);
  // With "g" "t", the first call gives g and this one takes the space between the quotes, leaving
  // t for the next.
  if (!guard || !next_argument(cursor))
    return nullptr;
  return guard;
}

int parse_manifest(char *text, ActionList *list) {
  char *cursor = text;
  char *line;
  while ((line = mstrtok(kNL, &cursor)) != nullptr) {
    if (line[0] == '#')
      continue;
    char *rest = line;
    char *keyword = mstrtok(kWhitespace, &rest);
    if (!keyword) {
      LogPrintf("manifest: a line holds no keyword\n");
      return kResultBadSyntax;
    }
    const KeywordRow *row = nullptr;
    for (size_t i = 0; i < kKeywordCount; i++) {
      if (strcmp(kKeywordTable[i].keyword, keyword) == 0) {
        row = &kKeywordTable[i];
        break;
      }
    }
    if (!row) {
      LogPrintf("manifest: unknown keyword: %s\n", keyword);
      return kResultBadSyntax;
    }
    Action *action = row->create();
    if (!action)
      return kResultNoMemory;
    if (action->Parse(rest) != kResultOk) {
      LogPrintf("manifest: %s: an argument is missing or refused\n", keyword);
      // The list owns only what was appended, so this action is deleted here; those of earlier
      // lines stay in the list.
      delete action;
      return kResultBadSyntax;
    }
    list->Append(action);
  }
  return kResultOk;
}
