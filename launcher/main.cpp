#include <QApplication>
#include <QStringList>
#include <cstdio>
#include <cstring>

#include "appimpl.h"

namespace {

const char kUsage[] = "Usage: launcher [Qt options]\n"
                      "  Shows the autorun menu of the medium; its buttons start the programs by\n"
                      "  paths relative to the current directory.\n"
                      "  --help     print this text and exit\n"
                      "  --version  print the version and exit\n";

// "--help" or "--version" as the only argument is answered before any window or display is
// needed; gives true with the exit status in *status.
bool help_or_version(int argc, char **argv, int *status) {
  if (argc != 2)
    return false;
  if (strcmp(argv[1], "--help") == 0)
    fputs(kUsage, stdout);
  else if (strcmp(argv[1], "--version") == 0)
    printf("launcher %s\n", PARVEK_VERSION);
  else
    return false;
  *status = fflush(stdout) == 0 ? 0 : 1;
  return true;
}

} // namespace

int main(int argc, char *argv[]) {
  int status = 0;
  if (help_or_version(argc, argv, &status))
    return status;
  // The third argument tells Qt which version the program was built against.
  QApplication app(argc, argv, QApplication::ApplicationFlags);
  // Qt has taken its own options out; whatever is left is not the launcher's.
  QStringList rest = QApplication::arguments();
  if (rest.size() > 1) {
    fprintf(stderr, "launcher: %s: unknown argument\nTry 'launcher --help'.\n",
            rest.at(1).toLocal8Bit().constData());
    return 2;
  }
  AppImpl dialog;
  dialog.setVisible(true);
  QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
  // The dialog goes before the application, as the order of the locals says.
  return app.exec();
}
