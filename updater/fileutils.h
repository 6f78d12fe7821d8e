// File operations every change of the installation goes through: permissions, removal, parent
// directories, copies, new files and flushes. Paths are relative to the working directory; while
// a run holds the installation's directories (helddirs.h), they are reached through those.
#ifndef PARVEK_UPDATER_FILEUTILS_H
#define PARVEK_UPDATER_FILEUTILS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// Adds the owner-write bit to the file at path when it is missing. A path that cannot be
// examined, or is a symbolic link, is left alone; a failing chmod is ignored.
void ensure_write_permissions(const char *path);

// Whether something exists at path (access with F_OK): 1 when it does, 0 when it does not (no
// such entry, or a component that is not a directory), -1 when that cannot be told, for
// instance after an I/O error (logged as "file_exists: failed to examine: %s,%d\n"). Callers
// fail on -1 rather than take the file for missing, which would skip its backup or a guarded
// action and still report success.
int file_exists(const char *path);

// ensure_write_permissions, then open(path, flags, mode). Gives the descriptor or -1.
int ensure_open(const char *path, int flags, unsigned int mode);

// Removes the file, or else the empty directory, at path, as remove does. Gives 0 or -1.
int remove_path(const char *path);

// ensure_write_permissions, then remove_path (a file or an empty directory). Gives 0, or -1 after
// logging "remove failed: %d,%d (%s)\n".
int ensure_remove(const char *path);

// Creates every missing directory that leads to the last component of path (mode 0755 less the
// umask); the last component itself is never created. Gives 0, or 7 when a directory cannot be
// created or path does not fit a path buffer (logged). An existing entry of a directory's name
// is accepted whatever it is. A created directory takes the owner of the directory it is made
// in (keeps_owners).
int ensure_parent_dir(const char *path);

// Copies the bytes of src to dest, creating dest's parent directories; a new dest gets src's
// permission bits less the umask, an existing one keeps its mode (with owner write added) and
// is truncated. dest is flushed to disk before it is closed. Gives 0; 6 when src cannot be
// opened, examined or read; 7 when a directory or dest cannot be created, or a write or the
// flush fails. A dest that was partly written stays as it is.
int copy_file(const char *src, const char *dest);

// copy_file, but dest ends with src's permission bits even when it existed before (a restored
// file whose mode cannot be set is a failed copy, 7).
int copy_file_with_mode(const char *src, const char *dest);
// copy_file_with_mode between two names in the directory open at dirFd, neither of them followed
// when it is a link (a restore reached through the directory's descriptor).
int copy_file_with_mode_at(int dirFd, const char *src, const char *dest);

// Flushes the directory that holds path, so that entries created, renamed or removed in it are
// durable. Gives 0, or -1 with errno set.
int sync_parent_dir(const char *path);
// The same for the directory dir itself.
int sync_dir(const char *dir);
// Flushes the directory open for reading at fd and closes it. Gives 0, or -1 with errno set
// (for an fd of -1, a failed open's).
int sync_and_close(int fd);
// stat of the directory dir (following a link at its place, as stat does).
int stat_dir(const char *dir, struct stat *st);
// Opens the directory dir for reading (a flush, syncfs). Gives the descriptor or -1.
int open_dir_for_reading(const char *dir);

// Writes all size bytes of data to fd, retrying short writes and EINTR. Gives false, with errno
// set, when a write fails or takes nothing.
bool write_all(int fd, const void *data, size_t size);
// The same at offset, the descriptor's position unchanged.
bool pwrite_all(int fd, const void *data, size_t size, uint64_t offset);
// The one read loop: reads from fd until size bytes are in buf or the file ends, retrying short
// reads and EINTR, at most INT_MAX bytes a call. Gives the count read (less than size only at
// the end of the file), or -1 with errno set when a read fails.
ssize_t read_all(int fd, void *buf, size_t size);
// The same at offset, the descriptor's position unchanged.
ssize_t pread_all(int fd, void *buf, size_t size, uint64_t offset);

// What read_small_file found.
enum SmallFileRead {
  kSmallFileRead,       // *text holds the whole file
  kSmallFileUnreadable, // it cannot be opened, examined or read (errno set)
  kSmallFileNotRegular, // something other than a regular file is there
  kSmallFileTooLarge,   // it holds more than the limit's bytes
};

// The one reader of the small files the updater trusts no further than their size: the whole
// regular file at path, of at most limit bytes, into *text (empty unless it was read). The open
// never waits on a FIFO in the file's place; flags are added to its flags (O_NOFOLLOW: never
// through a link). A file that grows while it is read is read to its end, within the limit.
SmallFileRead read_small_file(const char *path, size_t limit, int flags, std::string *text);
// The same for path relative to the directory descriptor dir (or AT_FDCWD).
SmallFileRead read_small_file_at(int dir, const char *path, size_t limit, int flags,
                                 std::string *text);

// Whether the calling process may give files to other users, so that files it creates take
// the owners of the installation rather than its own.
bool keeps_owners();

// Gives the file open at fd the owner and group in st, when keeps_owners(). Gives 0, or -1.
int take_owner(int fd, const struct stat &st);

// Makes room for a new file at path: removes what is there (never following a link, and never
// a directory), or creates path's missing parent directories. Gives 0, or 7.
int clear_new_file_place(const char *path);

// The owner and group a new file at path takes: those of the directory it is created in.
// Gives false when that directory cannot be examined.
bool parent_owner(const char *path, struct stat *st);

// Creates path anew (it must not exist; a symbolic link there is never followed) with mode
// less the umask and writes the length bytes of data to it; with owner (null for none) the file
// takes owner's owner and group. Gives 0; 7 when it cannot be created or written (a partly
// written file stays for the caller to remove).
int write_new_file(const char *path, const unsigned char *data, size_t length, unsigned int mode,
                   const struct stat *owner);

#endif
