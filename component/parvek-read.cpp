// parvek-read: a command-line host for the component. It loads the component library the way
// the host runtime does (NSGetModule, registration, creation by contract ID, QueryInterface for
// nsIParvek), calls one retrieval operation on an empty string and writes the string's bytes to
// standard output exactly as they are.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nsHostComponentManager.h"
#include "nsIParvek.h"
#include "nsParvek.h"
#include "nsStringAPI.h"

namespace {

const int kExitOk = 0;
const int kExitFailure = 1; // the component cannot be loaded or used, or output failed
const int kExitUsage = 2;

const char kUsage[] =
    "Usage: parvek-read [--component LIBRARY] bzip2|gzip FILE OFFSET LENGTH\n"
    "  Loads the component as the host runtime does and writes LENGTH bytes of FILE's\n"
    "  decompressed data from OFFSET on to standard output (LENGTH -1: to the end).\n"
    "  --component LIBRARY  the component library (default: ../lib/nsParvek.so from the\n"
    "                       program's directory)\n"
    "  --help               print this text and exit\n"
    "  --version            print the version and exit\n";

// Names what was wrong with the command line, with a hint to the usage text.
int bad_usage(const char *what) {
  fprintf(stderr, "parvek-read: %s\nTry 'parvek-read --help'.\n", what);
  return kExitUsage;
}

// --help and --version as the only argument print to standard output.
bool help_or_version(int argc, char **argv, int *status) {
  // Only a lone option counts: "--help extra" is left to main, which reports --help as an unknown
  // option.
  if (argc != 2)
    return false;
  if (strcmp(argv[1], "--help") == 0)
    fputs(kUsage, stdout);
  else if (strcmp(argv[1], "--version") == 0)
    printf("parvek-read %s\n", PARVEK_VERSION);
  else
    return false;
  *status = fflush(stdout) == 0 ? kExitOk : kExitFailure;
  // True means the argument was dealt with, even if the flush failed; the caller then exits with
  // the status set above.
  return true;
}

// A whole decimal number within [min, max]; false for anything else.
bool parse_number(const char *text, long long min, long long max, long long *value) {
  // Without this check an empty string would pass as 0, because strtoll then leaves end at the
  // terminating null.
  if (!*text)
    return false;
  // strtoll sets errno on overflow but does not clear it on success, so an older error would look
  // like a bad number.
  errno = 0;
  char *end = nullptr;
  long long n = strtoll(text, &end, 10);
  // A nonzero *end means that text follows the digits, as in "12x".
  if (errno || *end || n < min || n > max)
    return false;
  *value = n;
  return true;
}

// Registers the library with standard output pointed at standard error, so that the
// component's registration line never mixes with the content.
nsresult load_quietly(nsHostComponentManager &manager, const char *library, char *error,
                      size_t errorSize) {
  // Text already buffered belongs to the real standard output and must leave before descriptor 1
  // changes.
  fflush(stdout);
  int saved = ns_platform_dup(1);
  if (saved < 0 || ns_platform_dup2(2, 1) < 0) {
    // When only the second step failed, the duplicate exists and has to be closed here.
    if (saved >= 0)
      ns_platform_close(saved);
    snprintf(error, errorSize, "cannot redirect standard output");
    return NS_ERROR_FAILURE;
  }
  nsresult rv = manager.LoadComponent(library, error, errorSize);
  // Anything still in the stdio buffer must go out while descriptor 1 means standard error;
  // flushed later, it would land in front of the content.
  fflush(stdout);
  ns_platform_dup2(saved, 1);
  ns_platform_close(saved);
  return rv;
}

// Takes the component from loading to output and returns the exit status. Each step that can fail
// has its own message, so the text on standard error tells how far the run got.
int run(const char *library, const char *format, const char *file, uint32_t offset,
        int32_t length) {
  nsHostComponentManager manager;
  char error[1024];
  nsresult rv = load_quietly(manager, library, error, sizeof(error));
  if (NS_FAILED(rv)) {
    if (error[0])
      fprintf(stderr, "parvek-read: %s\n", error);
    else
      fprintf(stderr, "parvek-read: cannot register %s: error 0x%08X\n", library,
              static_cast<unsigned>(rv));
    return kExitFailure;
  }

  nsISupports *object = nullptr;
  rv = manager.CreateInstanceByContractID(NS_PARVEK_CONTRACTID, nullptr, nsISupports::GetIID(),
                                          reinterpret_cast<void **>(&object));
  if (NS_FAILED(rv)) {
    fprintf(stderr, "parvek-read: %s does not make %s: error 0x%08X\n", library,
            NS_PARVEK_CONTRACTID, static_cast<unsigned>(rv));
    return kExitFailure;
  }
  nsIParvek *parvek = nullptr;
  rv = object->QueryInterface(nsIParvek::GetIID(), reinterpret_cast<void **>(&parvek));
  // Done before rv is looked at because it is due either way: after a successful query parvek
  // holds a reference of its own, and after a refused one nothing else here needs the object.
  object->Release();
  if (NS_FAILED(rv)) {
    fprintf(stderr, "parvek-read: the object of %s has no nsIParvek: error 0x%08X\n", library,
            static_cast<unsigned>(rv));
    return kExitFailure;
  }

  nsCStringContainer content;
  // The string starts empty, so the output is just what the operation put there. From here on
  // there is no early return, because the container has to be finished on every path.
  NS_CStringContainerInit2(content, nullptr, 0, 0);
  // main has let only "bzip2" and "gzip" through, so the else branch means gzip.
  if (strcmp(format, "bzip2") == 0)
    rv = parvek->RetrieveBzip2Content(file, offset, length, content);
  else
    rv = parvek->RetrieveGzipContent(file, offset, length, content);
  parvek->Release();

  int status = kExitOk;
  // A file that cannot be opened does not come this way: the operation returns NS_OK with "can not
  // fopen" as the content, which is written out like any data and gives exit status 0.
  if (NS_FAILED(rv)) {
    fprintf(stderr, "parvek-read: reading %s failed: error 0x%08X\n", file,
            static_cast<unsigned>(rv));
    status = kExitFailure;
  } else {
    const char *data;
    // The count comes from the string, not from strlen, so zero bytes in the data do not cut the
    // output short.
    uint32_t count = NS_CStringGetData(content, &data, nullptr);
    ns_platform_binary_stdout();
    // The flush belongs to the check: a write that only filled the buffer may fail as late as
    // here, for example on a full disk.
    if (fwrite(data, 1, count, stdout) != count || fflush(stdout) != 0) {
      fprintf(stderr, "parvek-read: cannot write to standard output\n");
      status = kExitFailure;
    }
  }
  NS_CStringContainerFinish(content);
  return status;
}

} // namespace

int main(int argc, char **argv) {
  int status = kExitOk;
  if (help_or_version(argc, argv, &status))
    return status;
  int arg = 1;
  const char *library = nullptr;
  char defaultLibrary[4096];
  char message[256];
  // The option is recognized only in front of the format; arg then moves from 1 to 3, and the four
  // operands are counted from there.
  if (arg < argc && strcmp(argv[arg], "--component") == 0) {
    if (arg + 1 >= argc)
      return bad_usage("--component: expected the path of a library, got nothing");
    library = argv[arg + 1];
    arg += 2;
  }
  // Only the argument in the format's place is tested, so a LENGTH of -1 is not taken for an
  // option. A second --component is refused here.
  if (arg < argc && argv[arg][0] == '-' && argv[arg][1] == '-') {
    snprintf(message, sizeof(message), "%.200s: unknown option", argv[arg]);
    return bad_usage(message);
  }
  // Without the option argc must be 5, with it 7.
  if (argc - arg != 4) {
    snprintf(message, sizeof(message), "expected bzip2|gzip FILE OFFSET LENGTH, got %d argument%s",
             argc - arg, argc - arg == 1 ? "" : "s");
    return bad_usage(message);
  }
  const char *format = argv[arg];
  if (strcmp(format, "bzip2") != 0 && strcmp(format, "gzip") != 0) {
    snprintf(message, sizeof(message), "%.200s: unknown format; expected bzip2 or gzip", format);
    return bad_usage(message);
  }
  long long offset, length;
  if (!parse_number(argv[arg + 2], 0, 0xFFFFFFFFLL, &offset)) {
    // The cut at 200 characters keeps the whole message within its 256 bytes: the fixed text here
    // takes 52, and 53 in the LENGTH message below, which with the terminating null makes 254 at
    // most.
    snprintf(message, sizeof(message), "OFFSET: expected a number from 0 to 4294967295, got %.200s",
             argv[arg + 2]);
    return bad_usage(message);
  }
  // The limits of both numbers are those of the types that run takes, so the casts at the end of
  // main lose nothing.
  if (!parse_number(argv[arg + 3], -1, 0x7FFFFFFFLL, &length)) {
    snprintf(message, sizeof(message),
             "LENGTH: expected a number from -1 to 2147483647, got %.200s", argv[arg + 3]);
    return bad_usage(message);
  }

  if (!library) {
    // The library built beside the program.
    if (ns_platform_program_dir(defaultLibrary, sizeof(defaultLibrary)) != 0 ||
        strlen(defaultLibrary) + sizeof(NS_PLATFORM_COMPONENT_RELPATH) > sizeof(defaultLibrary)) {
      fprintf(stderr, "parvek-read: cannot find the program's own directory\n");
      return kExitFailure;
    }
    // The check above counted the suffix together with its terminating null, so a total of exactly
    // 4096 bytes still fits.
    strcat(defaultLibrary, NS_PLATFORM_COMPONENT_RELPATH);
    library = defaultLibrary;
  }
  return run(library, format, argv[arg + 1], static_cast<uint32_t>(offset),
             static_cast<int32_t>(length));
}
