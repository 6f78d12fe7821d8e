// The launcher's dialog: the banner and three buttons that start the application or its
// installer by relative command lines, or leave the menu.
#ifndef PARVEK_LAUNCHER_APPIMPL_H
#define PARVEK_LAUNCHER_APPIMPL_H

#include <QDialog>

#include "ui_app.h"

class AppImpl : public QDialog, public Ui::App {
  Q_OBJECT

public:
  explicit AppImpl(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
  ~AppImpl() override;

public slots:
  // Starts the application maximised, then closes the dialog.
  void launch();
  // Starts the installer, then closes the dialog.
  void install();
  // Starts the clean-up program, then closes the dialog. No control leads here; it is there to
  // be invoked by name.
  void clean();
  // Closes the dialog.
  void quit();
};

#endif
