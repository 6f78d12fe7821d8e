// Result codes of the tools: the updater's own, so that a tool's failure reads the same as the
// updater's would.
#ifndef PARVEK_TOOLS_TOOLRESULT_H
#define PARVEK_TOOLS_TOOLRESULT_H

const int kResultOk = 0;
const int kResultNoMemory = 1;
const int kResultBadChecksum = 4;
const int kResultBadSyntax = 5;
const int kResultCannotRead = 6;
const int kResultCannotWrite = 7;
const int kResultBadData = 8;

#endif
