#ifndef PARVEK_UPDATER_READSTRINGS_H
#define PARVEK_UPDATER_READSTRINGS_H

// The progress window's two texts, read from the strings file beside the program.
struct StringTable {
  char titleText[200]; // the window title
  char labelText[200]; // the text above the progress bar
};

// Reads the strings file at path: lines 1 and 2 are skipped, line 3 holds "key=title" and line 4
// "key=label" (everything after the first "=" is the value; a final line feed is dropped). Lines
// are read 199 bytes at a time, so a longer line's remainder counts as the next line.
// Gives 0; 6 (kResultCannotRead) when the file cannot be opened or has fewer than four lines;
// 5 (kResultBadSyntax) when line 3 or 4 has no "=". On failure the table's contents are undefined.
int ReadStrings(const char *path, StringTable *results);

// Why ReadStrings gave rv for path, in words for the log: the system's reason when the file
// cannot be opened, "it has fewer than four lines", or "line 3 or 4 has no \"=\"".
const char *strings_problem(const char *path, int rv);

#endif
