// What the two content readers share: the block size and the ways they change the output.
#ifndef PARVEK_COMPONENT_CONTENT_H
#define PARVEK_COMPONENT_CONTENT_H

#include <stdint.h>

class nsACString;

// Unit of skipping and of reading; also the size of the discard area and of the read buffer.
const uint32_t kContentBlockSize = 0x20000;

// The error texts that replace the output; they are the only messages of the readers.
extern const char kCannotFopen[];      // "can not fopen"
extern const char kCannotBzReadOpen[]; // "can not BZ2_bzReadOpen"

// Appends count bytes of data, zero bytes included, after what content holds. false when the
// string cannot grow (content is then unchanged and reading should stop).
bool content_append(nsACString &content, const char *data, uint32_t count);

// The number of bytes content holds.
uint32_t content_length(const nsACString &content);

// Cuts content back to its first length bytes.
void content_truncate(nsACString &content, uint32_t length);

// Replaces the whole of content with text, through a dependent string container.
void content_replace(nsACString &content, const char *text);

#endif
