#include "actionlist.h"

#include "common.h"
#include "fileutils.h"

#include <cstring>

const char kNL[] = "\r\n";
const char kWhitespace[] = " \t";
const char kQuote[] = "\"";

char *mstrtok(const char *delims, char **cursor) {
  char *p = *cursor;
  if (!p || !*p)
    return nullptr;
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

ActionList::~ActionList() {
  Action *action = mHead;
  while (action) {
    Action *next = action->mNext;
    delete action;
    action = next;
  }
}

void ActionList::Append(Action *action) {
  if (mTail)
    mTail->mNext = action;
  else
    mHead = action;
  mTail = action;
  action->mBackups = mBackups;
  mActionCount++;
}

int ActionList::Prepare() {
  if (mActionCount == 0) {
    LogPrintf("empty action list\n");
    return kResultBadData;
  }
  for (Action *action = mHead; action; action = action->mNext) {
    int rv = action->Prepare();
    if (rv != kResultOk)
      return rv;
  }
  Report(1.0f);
  return kResultOk;
}

int ActionList::Execute() {
  float step = mActionCount / 98.0f;
  int i = 0;
  for (Action *action = mHead; action; action = action->mNext, i++) {
    Report(1.0f + i / step);
    int rv = action->Execute();
    if (rv != kResultOk) {
      LogPrintf("### execution failed\n");
      return rv;
    }
  }
  // The changed files must be on disk before Finish deletes the backups that protect them.
  return sync_installation();
}

void ActionList::Finish(int status) {
  for (Action *action = mHead; action; action = action->mNext)
    action->Finish(status);
  Report(100.0f);
}

int check_target_path(const char *path) {
  bool refused = path[0] == '/';
  // A ".." component anywhere: at the start or after a '/', and followed by '/' or the end.
  for (const char *p = path; !refused && *p; p++) {
    if ((p == path || p[-1] == '/') && p[0] == '.' && p[1] == '.' && (p[2] == '/' || !p[2]))
      refused = true;
  }
  if (refused) {
    LogPrintf("refusing path outside the installation: %s\n", path);
    return kResultBadSyntax;
  }
  return kResultOk;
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
    if (!keyword)
      return kResultBadSyntax;
    const KeywordRow *row = nullptr;
    for (size_t i = 0; i < kKeywordCount; i++) {
      if (strcmp(kKeywordTable[i].keyword, keyword) == 0) {
        row = &kKeywordTable[i];
        break;
      }
    }
    if (!row)
      return kResultBadSyntax;
    Action *action = row->create();
    if (!action)
      return kResultNoMemory;
    if (action->Parse(rest) != kResultOk) {
      delete action;
      return kResultBadSyntax;
    }
    list->Append(action);
  }
  return kResultOk;
}
