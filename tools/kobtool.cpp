// kobtool: makes, lists, extracts and checks update archives.
//   kobtool create ARCHIVE [-C DIR] NAME...   items named by their paths relative to DIR
//   kobtool list [--json] ARCHIVE             name, mode, stored length, data offset
//   kobtool extract [--force] ARCHIVE NAME [DEST]
//                                             DEST a file, a directory or "-" (standard output)
//   kobtool check ARCHIVE [--against DIR] [--keys FILE] [--json]
//   kobtool sign ARCHIVE --key SECRETKEY --seq N [--password-file FILE]
//   kobtool verify ARCHIVE --keys FILE [--json]
//                                             ARCHIVE.minisig checked with trusted keys
//   kobtool verify-install [--json] DIR ARCHIVE
//                                             DIR checked against the release's hashes
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "archivereader.h"
#include "bytebuffer.h"
#include "cli.h"
#include "common.h"
#include "jsonout.h"
#include "kob_read.h"
#include "kob_write.h"
#include "kobcheck.h"
#include "signcommands.h"
#include "verifyinstall.h"

namespace {

const char kUsage[] =
    "Usage: kobtool create ARCHIVE [-C DIR] NAME...\n"
    "       kobtool list ARCHIVE [--json]\n"
    "       kobtool extract [--force] ARCHIVE NAME [DEST]\n"
    "       kobtool check ARCHIVE [--against DIR] [--keys FILE] [--json]\n"
    "       kobtool sign ARCHIVE --key SECRETKEY --seq N [--password-file FILE]\n"
    "       kobtool verify ARCHIVE --keys FILE [--json]\n"
    "       kobtool verify-install [--json] DIR ARCHIVE\n"
    "  create   writes ARCHIVE from the files NAME..., read relative to DIR (-C DIR,\n"
    "           default the current directory)\n"
    "  list     prints each item's name, mode, stored length and data offset\n"
    "  extract  writes the item NAME to DEST (\"-\": standard output; a directory, or no\n"
    "           DEST: the item's last name component there or in the current directory);\n"
    "           an existing file is overwritten only with --force\n"
    "  check    runs the updater's own checks on ARCHIVE; --against DIR also its Prepare\n"
    "           phase with DIR as the installation, changing nothing; --keys FILE also\n"
    "           checks ARCHIVE.minisig with the trusted public keys in FILE\n"
    "  sign     writes ARCHIVE.minisig, signed with the minisign secret key SECRETKEY\n"
    "           (its password asked on the terminal, or the first line of --password-file\n"
    "           FILE), trusted comment \"seq=N\"; without --seq N nothing is written\n"
    "  verify   checks ARCHIVE.minisig with the trusted public keys in FILE; prints the\n"
    "           key id and the trusted comment; status 0 only for a good signature with a seq\n"
    "  verify-install  checks the installation DIR against the release whose hashes\n"
    "           ARCHIVE carries (its item update.hashes): every file missing, with other\n"
    "           bytes or another mode, and every regular file not in the release\n"
    "           (.qor-update/ aside); status 0 when DIR is the release, 1 when it\n"
    "           differs, 2 when something cannot be read\n"
    "  Options may come before, between or after the operands.\n"
    "  --json     for list, check, verify and verify-install: one JSON object on standard\n"
    "             output instead of the text\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";

const ToolCommandLine kTool = {"kobtool", kUsage};

// The hint for a command given the wrong number of operands.
int usage(const char *command) {
  return cli_bad_usage(kTool, "%s: wrong operands; expected %s", command,
                       strcmp(command, "create") == 0    ? "ARCHIVE [-C DIR] NAME..."
                       : strcmp(command, "list") == 0    ? "ARCHIVE [--json]"
                       : strcmp(command, "extract") == 0 ? "[--force] ARCHIVE NAME [DEST]"
                                                         : "ARCHIVE [--against DIR] [--keys FILE] "
                                                           "[--json]");
}

// What failed, for a result code: the system's text for the error in `err` when the code is of a
// failed open, read or write and the system said why, else the code.
std::string failure(int rc, int err) {
  if (rc == kResultNoMemory)
    return "out of memory";
  if ((rc == kResultCannotRead || rc == kResultCannotWrite) && err != 0)
    return strerror(err);
  return "result " + std::to_string(rc);
}

// Item names are relative paths that stay inside DIR.
bool sound_name(const char *name) {
  if (name[0] == '\0' || name[0] == '/')
    return false;
  for (const char *p = name; *p;) {
    const char *end = strchr(p, '/');
    size_t length = end ? size_t(end - p) : strlen(p);
    if (length == 2 && p[0] == '.' && p[1] == '.')
      return false;
    if (!end)
      break;
    p = end + 1;
  }
  return true;
}

int create(int argc, char **argv) {
  if (argc < 1)
    return usage("create");
  const char *archive = argv[0];
  const char *dir = ".";
  int first = 1;
  if (argc >= 3 && strcmp(argv[1], "-C") == 0) {
    dir = argv[2];
    first = 3;
  }
  if (first >= argc)
    return usage("create");
  // Written beside the archive and renamed over it at the end, so that a create that fails
  // leaves an archive made before as it was.
  std::string part = std::string(archive) + ".part";
  KobArchiveWriter writer;
  errno = 0;
  int opened = writer.Open(part.c_str());
  if (opened != kResultOk) {
    fprintf(stderr, "kobtool: %s: cannot open for writing: %s\n", part.c_str(),
            failure(opened, errno).c_str());
    return 1;
  }
  for (int i = first; i < argc; ++i) {
    const char *name = argv[i];
    if (!sound_name(name)) {
      fprintf(stderr, "kobtool: %s: not a relative path inside %s\n", name, dir);
      return 1;
    }
    std::string path = std::string(dir) + "/" + name;
    struct stat st;
    ByteBuffer data;
    int rc =
        stat(path.c_str(), &st) != 0 ? kResultCannotRead : read_whole_file(path.c_str(), &data);
    if (rc != kResultOk) {
      fprintf(stderr, "kobtool: %s: cannot read: %s\n", path.c_str(),
              rc == kResultBadData ? "not a regular file, or it changed while read"
                                   : failure(rc, errno).c_str());
      return 1;
    }
    errno = 0;
    rc = writer.AddData(name, st.st_mode & 07777, data.Data(), data.Size());
    if (rc == kResultBadData) {
      fprintf(stderr, "kobtool: %s: named twice\n", name);
      return 1;
    }
    if (rc != kResultOk) {
      fprintf(stderr, "kobtool: %s: cannot write the item %s: %s\n", part.c_str(), name,
              errno == 0 && rc == kResultCannotWrite ? "the archive would reach 2 GiB"
                                                     : failure(rc, errno).c_str());
      return 1;
    }
  }
  errno = 0;
  if (writer.Finish() != kResultOk) {
    fprintf(stderr, "kobtool: %s: cannot write the index: %s\n", part.c_str(),
            failure(kResultCannotWrite, errno).c_str());
    return 1;
  }
  if (rename(part.c_str(), archive) != 0) {
    int err = errno;
    unlink(part.c_str());
    fprintf(stderr, "kobtool: %s: cannot write: %s\n", archive, strerror(err));
    return 1;
  }
  return 0;
}

int collect(KobFile *, KobItem *item, void *closure) {
  static_cast<std::vector<KobItem *> *>(closure)->push_back(item);
  return 0;
}

// The reader tells only that an archive did not open; a file that opens then was no sound
// archive. Gives 0, or 1 with *why set.
int open_archive(const char *archive, std::string *why) {
  FILE *probe = fopen(archive, "rb");
  if (!probe) {
    *why = std::string("cannot open: ") + strerror(errno);
    return 1;
  }
  fclose(probe);
  if (gArchiveReader.Open(archive) != kResultOk) {
    *why = "cannot be opened as an update archive (not one, or its header or index is damaged)";
    return 1;
  }
  return 0;
}

int open_archive(const char *archive) {
  std::string why;
  if (open_archive(archive, &why) == 0)
    return 0;
  fprintf(stderr, "kobtool: %s: %s\n", archive, why.c_str());
  return 1;
}

// Ends a JSON object on standard output: the exit status, 1 when it cannot be written.
int finish_json(int status) {
  if (json_finish(stdout) == 0)
    return status;
  fprintf(stderr, "kobtool: cannot write to standard output: %s\n", strerror(errno));
  return 1;
}

int list(int argc, char **argv) {
  bool json = false;
  const CliOption options[] = {{"--json", nullptr, &json}};
  std::vector<const char *> operands;
  if (int rc = cli_parse_options(kTool, "list", argc, argv, options, 1, &operands); rc >= 0)
    return rc;
  if (operands.size() != 1)
    return usage("list");
  const char *archive = operands[0];
  std::string why;
  if (open_archive(archive, &why) != 0) {
    fprintf(stderr, "kobtool: %s: %s\n", archive, why.c_str());
    if (!json)
      return 1;
    fputs("{\"archive\": ", stdout);
    json_put_string(archive, stdout);
    fputs(", \"items\": [], \"error\": ", stdout);
    json_put_string(why, stdout);
    fputc('}', stdout);
    return finish_json(1);
  }
  std::vector<KobItem *> items;
  kob_enum_items(gArchiveReader.File(), collect, &items);
  // In the order of the stored bytes, which is the order they were written in.
  std::stable_sort(items.begin(), items.end(), [](const KobItem *a, const KobItem *b) {
    return a->dataOffset < b->dataOffset;
  });
  if (json) {
    fputs("{\"archive\": ", stdout);
    json_put_string(archive, stdout);
    fputs(", \"items\": [", stdout);
    for (size_t i = 0; i < items.size(); ++i) {
      fputs(i ? ", {\"name\": " : "{\"name\": ", stdout);
      json_put_string(items[i]->name, stdout);
      printf(", \"mode\": %u, \"stored\": %u, \"offset\": %u}", items[i]->mode,
             items[i]->dataLength, items[i]->dataOffset);
    }
    fputs("], \"error\": null}", stdout);
  } else {
    for (const KobItem *item : items)
      printf("%s\t%04o\t%u\t%u\n", item->name, item->mode, item->dataLength, item->dataOffset);
  }
  gArchiveReader.Close();
  return json ? finish_json(0) : 0;
}

// Decompresses item into a file at dest, created with the item's permission bits less the
// umask. An existing file is left alone (*existed tells so) unless force, and then it is
// truncated and keeps its own mode. Gives 0, 7 when dest cannot be opened or written, or the
// result of ExtractItemToStream. A file this call created is removed again when it fails.
int extract_to_file(KobItem *item, const char *dest, bool force, bool *existed) {
  *existed = false;
  int fd =
      open(dest, O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(item->mode & kPermissionBits));
  bool created = fd >= 0;
  if (fd < 0 && errno == EEXIST) {
    *existed = true;
    if (!force)
      return kResultCannotWrite;
    fd = open(dest, O_WRONLY | O_TRUNC);
  }
  if (fd < 0)
    return kResultCannotWrite;
  FILE *fp = fdopen(fd, "wb");
  if (!fp) {
    close(fd);
    if (created)
      unlink(dest);
    return kResultCannotWrite;
  }
  int rc = gArchiveReader.ExtractItemToStream(item, fp);
  // Buffered output that cannot be written when the stream closes is a failed write too.
  if (fclose(fp) != 0 && rc == kResultOk)
    rc = kResultCannotWrite;
  if (rc != kResultOk && created)
    unlink(dest);
  return rc;
}

int extract(int argc, char **argv) {
  bool force = false;
  std::vector<const char *> args;
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--force") == 0)
      force = true;
    else
      args.push_back(argv[i]);
  }
  if (args.size() != 2 && args.size() != 3)
    return usage("extract");
  const char *archive = args[0];
  const char *name = args[1];
  const char *destArg = args.size() == 3 ? args[2] : nullptr;
  if (open_archive(archive) != 0)
    return 1;
  KobItem *item = kob_find_item(gArchiveReader.File(), name);
  if (!item) {
    fprintf(stderr, "kobtool: %s: no item named %s\n", archive, name);
    gArchiveReader.Close();
    return 1;
  }
  int rc;
  bool existed = false;
  std::string dest;
  if (destArg && strcmp(destArg, "-") == 0) {
    dest = "standard output";
    errno = 0;
    rc = gArchiveReader.ExtractItemToStream(item, stdout);
    if (fflush(stdout) != 0 && rc == kResultOk)
      rc = kResultCannotWrite;
  } else {
    // Without DEST, or into a directory, the item's last name component.
    const char *slash = strrchr(name, '/');
    std::string base = slash ? slash + 1 : name;
    struct stat st;
    bool named = true; // false when the item's name ends in '/' and gives no file name
    if (!destArg) {
      dest = base;
      named = !base.empty();
    } else if (stat(destArg, &st) == 0 && S_ISDIR(st.st_mode)) {
      dest = destArg;
      if (dest.back() != '/')
        dest += '/';
      dest += base;
      named = !base.empty();
    } else {
      dest = destArg;
    }
    errno = 0;
    rc = named ? extract_to_file(item, dest.c_str(), force, &existed) : kResultCannotWrite;
  }
  int err = errno;
  gArchiveReader.Close();
  if (existed && !force) {
    fprintf(stderr, "kobtool: %s exists; --force overwrites it\n", dest.c_str());
    return 1;
  }
  if (rc != kResultOk) {
    fprintf(stderr, "kobtool: %s: cannot extract %s to %s: %s\n", archive, name, dest.c_str(),
            rc == kResultBadData ? "the item's data is damaged (result 8)"
                                 : failure(rc, err).c_str());
    return 1;
  }
  return 0;
}

// check's findings as one JSON object on standard output.
void write_check_json(const char *archive, const char *against, bool sound,
                      const CheckReport &report, const SignatureFacts &signature) {
  fputs("{\"archive\": ", stdout);
  json_put_string(archive, stdout);
  printf(", \"sound\": %s, \"items\": %zu, \"actions\": %zu, \"against\": ",
         sound ? "true" : "false", report.items, report.actions);
  json_put_string_or_null(against, stdout);
  fputs(", \"problems\": ", stdout);
  json_put_list(report.problems, stdout);
  fputs(", \"consequences\": ", stdout);
  json_put_list(report.consequences, stdout);
  printf(", \"signature\": {\"state\": \"%s\", \"key\": ", signature.state);
  json_put_string_or_null(signature.keyId.empty() ? nullptr : signature.keyId.c_str(), stdout);
  fputs(", \"trusted_comment\": ", stdout);
  bool commented =
      strcmp(signature.state, "good") == 0 || strcmp(signature.state, "unverified") == 0;
  json_put_string_or_null(commented ? signature.trustedComment.c_str() : nullptr, stdout);
  fputs("}}", stdout);
}

int check(int argc, char **argv) {
  const char *against = nullptr;
  const char *keys = nullptr;
  bool json = false;
  const CliOption options[] = {
      {"--against", &against, nullptr}, {"--keys", &keys, nullptr}, {"--json", nullptr, &json}};
  std::vector<const char *> operands;
  if (int rc = cli_parse_options(kTool, "check", argc, argv, options, 3, &operands); rc >= 0)
    return rc;
  if (operands.size() != 1)
    return usage("check");
  const char *archive = operands[0];
  CheckReport report;
  int rc = check_archive(archive, against, &report);
  std::string signature;
  SignatureFacts facts;
  check_signature(archive, keys, &signature, &facts, &report.problems);
  for (const std::string &problem : report.problems)
    fprintf(stderr, "kobtool: %s: %s\n", archive, problem.c_str());
  for (const std::string &consequence : report.consequences)
    fprintf(stderr, "kobtool: %s: so %s\n", archive, consequence.c_str());
  bool sound = rc == 0 && report.problems.empty();
  if (!sound)
    fprintf(stderr, "kobtool: %s: %zu problem%s found\n", archive, report.problems.size(),
            report.problems.size() == 1 ? "" : "s");
  if (json) {
    write_check_json(archive, against, sound, report, facts);
    return finish_json(sound ? 0 : 1);
  }
  if (!sound)
    return 1;
  printf("%s: sound: %zu items, %zu actions%s%s\n", archive, report.items, report.actions,
         against ? ", prepared against " : "", against ? against : "");
  printf("%s\n", signature.c_str());
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  int status = 0;
  if (cli_help_or_version(kTool, argc, argv, &status))
    return status;
  if (argc < 2)
    return cli_bad_usage(
        kTool, "expected a command: create, list, extract, check, sign, verify or verify-install");
  const char *command = argv[1];
  if (strcmp(command, "create") == 0)
    return create(argc - 2, argv + 2);
  if (strcmp(command, "list") == 0)
    return list(argc - 2, argv + 2);
  if (strcmp(command, "extract") == 0)
    return extract(argc - 2, argv + 2);
  if (strcmp(command, "check") == 0)
    return check(argc - 2, argv + 2);
  if (strcmp(command, "sign") == 0)
    return sign_command(kTool, argc - 2, argv + 2);
  if (strcmp(command, "verify") == 0)
    return verify_command(kTool, argc - 2, argv + 2);
  if (strcmp(command, "verify-install") == 0)
    return verify_install_command(kTool, argc - 2, argv + 2);
  return cli_bad_usage(kTool,
                       "%s: unknown command; expected create, list, extract, check, sign, verify "
                       "or verify-install",
                       command);
}
