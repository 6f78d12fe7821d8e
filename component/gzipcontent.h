// Byte ranges of the decompressed data of a gzip file.
#ifndef PARVEK_COMPONENT_GZIPCONTENT_H
#define PARVEK_COMPONENT_GZIPCONTENT_H

#include <stdint.h>

#include "nscore.h"

class nsACString;

// Decompresses the file at path from its start, skips offset bytes (an unsigned count), and
// appends the next length bytes to content, or every byte to the end when length is -1. A
// length below -1 asks for nothing. Consecutive gzip members are read as one stream; a file
// that is not gzip is read as it stands. Returns NS_OK on every path:
//  - the file cannot be opened: content becomes "can not fopen", as for bzip2 files;
//  - a read fails: nothing is appended for it and reading stops; content keeps what was
//    appended before.
// Memory does not depend on length: the bytes are read and appended block by block.
nsresult retrieve_gzip_content(const char *path, uint32_t offset, int32_t length,
                               nsACString &content);

#endif
