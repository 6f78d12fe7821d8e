#include "appimpl.h"

#include "winexec.h"

// The programs lie in sibling folders of the launcher's own folder on the medium; Windows
// resolves the paths against the current directory. Whether a start worked is not looked at:
// the menu closes either way.
static const char kApplicationCommand[] = "..\\parvek\\parvek.exe";
static const char kInstallerCommand[] = "..\\installer\\parvek-setup.exe";
static const char kCleanCommand[] = "..\\installer\\parvek-clean.exe";

AppImpl::AppImpl(QWidget *parent, Qt::WindowFlags flags) : QDialog(parent, flags) {
  setupUi(this);
  connect(pushButton_run, &QPushButton::clicked, this, &AppImpl::launch);
  connect(pushButton_install, &QPushButton::clicked, this, &AppImpl::install);
  connect(pushButton_quit, &QPushButton::clicked, this, &AppImpl::quit);
}

AppImpl::~AppImpl() {}

void AppImpl::launch() {
  WinExec(kApplicationCommand, SW_SHOWMAXIMIZED);
  close();
}

void AppImpl::install() {
  WinExec(kInstallerCommand, SW_SHOWNORMAL);
  close();
}

void AppImpl::clean() {
  WinExec(kCleanCommand, SW_SHOWNORMAL);
  close();
}

void AppImpl::quit() { close(); }
