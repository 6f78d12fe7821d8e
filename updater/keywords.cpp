// The manifest keywords and the classes of their actions, in the order they are compared.
#include "actionlist.h"
#include "actions.h"

#include <new>

const KeywordRow kKeywordTable[] = {
    {"remove", []() -> Action * { return new (std::nothrow) RemoveFile; }},
    {"add", []() -> Action * { return new (std::nothrow) AddFile; }},
    {"add-if", []() -> Action * { return new (std::nothrow) AddIfFile; }},
};

const size_t kKeywordCount = sizeof(kKeywordTable) / sizeof(kKeywordTable[0]);
