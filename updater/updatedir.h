// The update directory (gSourcePath) as one open descriptor, and the only ways the updater
// reads or writes a file there. Whoever may write that directory may put a link, a FIFO or a
// device at any name in it: no file there is opened through a link, waited on, or written
// through; a file the updater writes is made afresh under a temporary name and renamed over
// whatever has the name.
#ifndef PARVEK_UPDATER_UPDATEDIR_H
#define PARVEK_UPDATER_UPDATEDIR_H

#include <cstddef>
#include <string>
#include <sys/types.h>

// The descriptor of the update directory named by gSourcePath (opened when first asked, and
// again when gSourcePath names another), or -1 when there is none or it cannot be opened.
int update_dir_fd();

// Opens name in the update directory for reading, never through a link and never waiting on a
// FIFO. Gives the descriptor of a regular file, or -1 with errno set (ELOOP for a link, EINVAL
// for anything else that is not a regular file).
int update_dir_open_file(const char *name);

// Makes name afresh in the update directory: a new file (mode less the umask) under the
// temporary name "<name>.part", renamed over whatever has the name; the rename replaces a link
// or a FIFO itself and never follows it. Gives the descriptor, open for writing, or -1 (nothing
// is left at the temporary name). A directory at name stays, and the call fails.
int update_dir_create(const char *name, mode_t mode);

// Puts the size bytes of data at name in the update directory, whole or not at all: written
// under "<name>.part", flushed, renamed over name, and the directory flushed. Gives true when
// the bytes are durable at name; on failure nothing is left at the temporary name.
bool update_dir_replace(const char *name, const void *data, size_t size, mode_t mode);

#endif
