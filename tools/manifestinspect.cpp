/*
 * Turns manifest text into records of what each action line names, by running the updater's own
 * Parse on it. inspect_manifest cuts a private copy into lines, inspect_line picks the action
 * class from the keyword, and parse_with parses the arguments and has the instance's Tell copy the
 * paths into the record. A line that fails is still recorded, with its result, and reading goes
 * on.
 */
#include "manifestinspect.h"

#include <cstring>

#include "actions.h"
#include "common.h"
#include "manifest.h"
#include "patchactions.h"

namespace {

// A null path becomes an empty string, since std::string must not be built from a null pointer.
std::string text_of(const char *p) { return p ? std::string(p) : std::string(); }

// Subclasses that only read back what the updater's Parse stored.
class InspectAdd : public AddFile {
public:
  void Tell(ManifestLine *line) const { line->item = line->target = text_of(mTargetPath); }
};

class InspectAddIf : public AddIfFile {
public:
  void Tell(ManifestLine *line) const {
    line->guard = text_of(mGuardPath);
    line->item = line->target = text_of(mTargetPath);
  }
};

class InspectRemove : public RemoveFile {
public:
  void Tell(ManifestLine *line) const { line->target = text_of(mTargetPath); }
};

class InspectPatch : public PatchFile {
public:
  void Tell(ManifestLine *line) const {
    line->patch = true;
    line->item = text_of(mPatchItem);
    line->target = text_of(mTargetPath);
  }
};

class InspectPatchIf : public PatchIfFile {
public:
  void Tell(ManifestLine *line) const {
    line->patch = true;
    line->guard = text_of(mGuardPath);
    line->item = text_of(mPatchItem);
    line->target = text_of(mTargetPath);
  }
};

template <class Inspector> int parse_with(char *rest, ManifestLine *line) {
  Inspector inspector;
  int rc = inspector.Parse(rest);
  // A refused line keeps its path fields empty and patch false, even when its keyword is patch.
  // Tell copies the strings because the inspector is gone once this returns.
  if (rc == kResultOk)
    inspector.Tell(line);
  return rc;
}

// Reads one action line the way the manifest parser does: the keyword ends at the first space or
// tab, and the rest of the line after that one delimiter goes to the action's Parse.
int inspect_line(char *text, ManifestLine *line) {
  char *cursor = text;
  char *keyword = mstrtok(kWhitespace, &cursor);
  if (!keyword)
    return kResultBadSyntax;
  line->keyword = keyword;
  if (strcmp(keyword, "add") == 0)
    return parse_with<InspectAdd>(cursor, line);
  if (strcmp(keyword, "add-if") == 0)
    return parse_with<InspectAddIf>(cursor, line);
  if (strcmp(keyword, "remove") == 0)
    return parse_with<InspectRemove>(cursor, line);
  if (strcmp(keyword, "patch") == 0)
    return parse_with<InspectPatch>(cursor, line);
  if (strcmp(keyword, "patch-if") == 0)
    return parse_with<InspectPatchIf>(cursor, line);
  return kResultBadSyntax;
}

} // namespace

int inspect_manifest(const char *text, std::vector<ManifestLine> *lines) {
  lines->clear();
  std::string copy(text);
  std::vector<char> all(copy.begin(), copy.end());
  all.push_back('\0');
  int result = kResultOk;
  char *cursor = all.data();
  for (char *raw = mstrtok(kNL, &cursor); raw; raw = mstrtok(kNL, &cursor)) {
    // Only a # in the first column makes a comment; after a space it reaches inspect_line and the
    // line is refused.
    if (raw[0] == '#')
      continue;
    ManifestLine line;
    line.text = raw;
    // A second copy, because inspect_line cuts its buffer up while line.text must stay as written.
    std::vector<char> own(line.text.begin(), line.text.end());
    own.push_back('\0');
    line.parseResult = inspect_line(own.data(), &line);
    if (line.parseResult != kResultOk)
      result = kResultBadSyntax;
    lines->push_back(line);
  }
  return result;
}
