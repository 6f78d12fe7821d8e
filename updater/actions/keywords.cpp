// The manifest keywords and the classes of their actions, in the order they are compared.
#include "actions.h"
#include "manifest.h"
#include "patchactions.h"

#include <new>

const KeywordRow kKeywordTable[] = {
    {"remove", []() -> Action * { return new (std::nothrow) RemoveFile; }},
    {"add", []() -> Action * { return new (std::nothrow) AddFile; }},
    {"patch", []() -> Action * { return new (std::nothrow) PatchFile; }},
    {"add-if", []() -> Action * { return new (std::nothrow) AddIfFile; }},
    {"patch-if", []() -> Action * { return new (std::nothrow) PatchIfFile; }},
};

const size_t kKeywordCount = sizeof(kKeywordTable) / sizeof(kKeywordTable[0]);
