// Byte ranges of the decompressed data of a bzip2 file.
#ifndef PARVEK_COMPONENT_BZIP2CONTENT_H
#define PARVEK_COMPONENT_BZIP2CONTENT_H

#include <stdint.h>

#include "nscore.h"

class nsACString;

// Decompresses the file at path from its start, skips offset bytes (an unsigned count), and
// appends the next length bytes to content, or every byte to the end when length is -1. A
// length below -1 asks for nothing. Only the file's first bzip2 stream is read. Returns NS_OK
// on every path:
//  - the file cannot be opened: content becomes "can not fopen";
//  - the decoder cannot be set up: content becomes "can not BZ2_bzReadOpen";
//  - damaged data: read to the end, content keeps what it held plus the blocks decoded before
//    the damage; in a fixed-length read it keeps only what it held, so that fewer bytes than
//    asked mean that the data ended.
// Memory does not depend on length: the bytes are read and appended block by block.
nsresult retrieve_bzip2_content(const char *path, uint32_t offset, int32_t length,
                                nsACString &content);

#endif
