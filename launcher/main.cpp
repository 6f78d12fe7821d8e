#include <QApplication>

#include "appimpl.h"

int main(int argc, char *argv[]) {
  // The third argument tells Qt which version the program was built against.
  QApplication app(argc, argv, QApplication::ApplicationFlags);
  AppImpl dialog;
  dialog.setVisible(true);
  QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
  // The dialog goes before the application, as the order of the locals says.
  return app.exec();
}
