// Signing files in the format of the stock "minisign" tool, so that "minisign -V" and the
// updater accept the signatures: the secret key file read (and decrypted when it is
// password-protected), and the "ED" signature of a file's BLAKE2b-512 hash written.
//
// Secret key file: "untrusted comment: " text, then the base64 of 158 bytes:
//     0   2  signature algorithm "Ed"
//     2   2  KDF algorithm: "Sc" (scrypt) or two zero bytes for no password
//     4   2  checksum algorithm "B2"
//     6  32  KDF salt
//    38   8  KDF opslimit, little-endian
//    46   8  KDF memlimit, little-endian
//    54 104  key id (8), Ed25519 secret key (64: seed and public key), checksum (32): the
//            BLAKE2b-256 of the algorithm, the key id and the secret key, or zero in a key
//            without a password as "minisign -G -W" writes it. With "Sc" these 104 bytes are
//            XORed with as many bytes that scrypt derives from the password.
#ifndef PARVEK_TOOLS_SIGNING_H
#define PARVEK_TOOLS_SIGNING_H

#include "signature.h"

#include <cstdint>
#include <string>

constexpr size_t kSecretKeyLineBytes = 158;
constexpr size_t kSecretKeySize = 64;

// A secret key file as it stands, its key still encrypted when it has a password.
struct SecretKeyFile {
  bool encrypted = false;
  uint8_t bytes[kSecretKeyLineBytes] = {};
};

struct SigningKey {
  uint8_t id[kSigKeyIdSize] = {};
  uint8_t secret[kSecretKeySize] = {};
  ~SigningKey();
};

// Parses the text of a secret key file. Gives 0, or 9 when it is not one (*why says why).
int parse_secret_key(const std::string &text, SecretKeyFile *file, std::string *why);

// The key of a parsed file: decrypted with the password when the file has one (the password is
// ignored otherwise). Gives 0; 9 when the checksum does not match or the secret key's halves do
// not belong together (a wrong password, or a damaged file) or the key cannot be derived; *why
// says which.
int unlock_secret_key(const SecretKeyFile &file, const std::string &password, SigningKey *key,
                      std::string *why);

// Reads the password of an encrypted key: the first line of passwordFile when given (not
// null), else from the terminal with echo off after "Password: " on it. Gives 0, or 6 when
// neither can be read (*why says why).
int read_password(const char *passwordFile, std::string *password, std::string *why);

// Reads, parses and unlocks a secret key file, asking for its password only when it has one.
// Gives 0, 6 or 9 as the steps above.
int load_secret_key(const char *path, const char *passwordFile, SigningKey *key, std::string *why);

// The signature file text for the bytes of fd (read from its start to its end) with the trusted
// comment, which must be one line. Gives 0; 6 when fd cannot be read; 9 when the comment holds a
// line end or a zero byte.
int sign_file(const SigningKey &key, int fd, const std::string &trustedComment,
              std::string *signatureText, std::string *why);

// Signs the file at path with the trusted comment and writes "<path>.minisig" (through a
// temporary name beside it, renamed at the end). Gives 0, or 6, 7 or 9 with *why.
int write_signature(const SigningKey &key, const char *path, const std::string &trustedComment,
                    std::string *why);

#endif
