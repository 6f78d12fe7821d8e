// Verifying a file against its minisign signature with a set of trusted keys: the key and
// signature files loaded and parsed, and the file read once, hashed (and, for the updater,
// copied) on the way.
#ifndef PARVEK_UPDATER_SIGVERIFY_H
#define PARVEK_UPDATER_SIGVERIFY_H

#include "signature.h"

#include <string>
#include <vector>

// What a good signature tells.
struct SigVerified {
  unsigned long long keyId = 0; // the signing key's id, for "%llX"
  std::string trustedComment;
  uint8_t hash[kSigHashSize] = {}; // BLAKE2b-512 of the file's bytes as they were read
};

// Reads and parses a trusted keys file. Gives 0; 9 when it cannot be read (whatever the
// reason) or parsed, and then *keys is empty and *why says why.
int sig_load_keys(const char *path, std::vector<SigPublicKey> *keys, std::string *why);

// Reads and parses a signature file. Gives 0; 9 when it is missing, cannot be read or is not a
// signature file (*why says which).
int sig_load_signature(const char *path, SigFile *sig, std::string *why);

// Checks the signature over the bytes of fd, read once from offset 0 to the end of the file:
// the signature's key id must be among keys, its global signature must cover its trusted
// comment, and its data signature the bytes read. With copyFd (not -1: a new, empty file open
// for reading and writing), every byte read is also written there; a legacy signature is then
// checked over the copy, which the caller keeps from other writers, so that the bytes checked
// are the bytes copied. More than maxSize bytes (0: no limit) are never read or copied, so that
// a file that keeps growing cannot fill the copy's disk.
// Gives 0; 9 for a signature that fails a check (*why names the check and the key id); 6 when
// fd cannot be read; 7 when the copy cannot be written; 8 when the file holds more than maxSize
// bytes; 1 when a legacy signature's bytes cannot be held in memory. *out is filled on success
// only.
int sig_verify_file(int fd, int copyFd, unsigned long long maxSize,
                    const std::vector<SigPublicKey> &keys, const SigFile &sig, SigVerified *out,
                    std::string *why);

#endif
