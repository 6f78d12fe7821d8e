// The dialog as a user and the meta-object system see it: its widgets, texts and directions,
// what each button starts, and how closing it ends the event loop.
#include "appimpl.h"
#include "winexec_recorder.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QMetaMethod>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>

namespace {

const char kRunText[] = "شغّل Parvek من هنا";
const char kInstallText[] = "ثبت Parvek على القرص الصلب";
const char kQuitText[] = "اخرج من هذه القائمة";
const char kTitle[] = "Zentha من Parvek";

TEST(AppImplForm, WidgetsNamesGeometryDirectionsAndTexts) {
  AppImpl dialog;
  EXPECT_EQ(dialog.objectName(), "App");
  EXPECT_EQ(dialog.size(), QSize(296, 301));
  EXPECT_EQ(dialog.layoutDirection(), Qt::RightToLeft);
  EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8(kTitle));
  EXPECT_EQ(dialog.parent(), nullptr);
  EXPECT_EQ(dialog.windowType(), Qt::Dialog);
  QImage icon(":/resource1/parvek.xpm");
  ASSERT_FALSE(icon.isNull());
  EXPECT_EQ(dialog.windowIcon().pixmap(icon.size()).toImage().convertToFormat(icon.format()), icon);

  struct Row {
    const char *name;
    const char *className;
    QRect geometry;
    const char *text; // null: the label, whose content is the banner
  };
  const Row rows[] = {
      {"label_logo", "QLabel", QRect(0, 0, 300, 200), nullptr},
      {"pushButton_run", "QPushButton", QRect(0, 210, 291, 27), kRunText},
      {"pushButton_install", "QPushButton", QRect(0, 240, 291, 27), kInstallText},
      {"pushButton_quit", "QPushButton", QRect(0, 270, 291, 27), kQuitText},
  };
  QWidget *const fields[] = {dialog.label_logo, dialog.pushButton_run, dialog.pushButton_install,
                             dialog.pushButton_quit};
  // The widgets are the dialog's children in the order of creation, which is also the order in
  // which the keyboard focus moves.
  QList<QWidget *> children = dialog.findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
  ASSERT_EQ(children.size(), 4);
  for (int i = 0; i < 4; i++) {
    const Row &row = rows[i];
    SCOPED_TRACE(row.name);
    QWidget *w = children[i];
    EXPECT_EQ(w, fields[i]);
    EXPECT_EQ(w->objectName(), row.name);
    EXPECT_STREQ(w->metaObject()->className(), row.className);
    EXPECT_EQ(w->parentWidget(), &dialog);
    EXPECT_EQ(w->geometry(), row.geometry);
    EXPECT_EQ(w->windowType(), Qt::Widget);
    EXPECT_EQ(w->layoutDirection(), Qt::RightToLeft);
    EXPECT_TRUE(w->styleSheet().isEmpty());
    // The label takes its direction from the dialog; each button has it set for itself.
    EXPECT_EQ(w->testAttribute(Qt::WA_SetLayoutDirection), row.text != nullptr);
    if (row.text) {
      EXPECT_EQ(static_cast<QPushButton *>(w)->text(), QString::fromUtf8(row.text));
    }
  }
  QLabel *label = dialog.label_logo;
  EXPECT_TRUE(label->text().isEmpty());
  QImage banner(":/resource1/autorun.png");
  ASSERT_EQ(banner.size(), QSize(300, 200));
  EXPECT_EQ(label->pixmap(Qt::ReturnByValue).toImage().convertToFormat(banner.format()), banner);
  EXPECT_FALSE(label->hasScaledContents());

  QWidget *w = &dialog;
  QList<QWidget *> focusOrder;
  while ((w = w->nextInFocusChain()) != &dialog) {
    if (w->focusPolicy() & Qt::TabFocus)
      focusOrder.append(w);
  }
  EXPECT_EQ(focusOrder, (QList<QWidget *>{dialog.pushButton_run, dialog.pushButton_install,
                                          dialog.pushButton_quit}));
  for (QWidget *button : focusOrder)
    EXPECT_FALSE(static_cast<QPushButton *>(button)->isDefault());
}

TEST(AppImplForm, SetUpNamesOnlyAnUnnamedDialog) {
  QDialog named;
  named.setObjectName("Named");
  Ui::App namedForm;
  namedForm.setupUi(&named);
  EXPECT_EQ(named.objectName(), "Named");
  EXPECT_EQ(namedForm.pushButton_quit->objectName(), "pushButton_quit");

  QDialog unnamed;
  Ui::App unnamedForm;
  unnamedForm.setupUi(&unnamed);
  EXPECT_EQ(unnamed.objectName(), "App");
}

// Answers every text of the context "App" with a marked copy, and records what it was asked.
class MarkingTranslator : public QTranslator {
public:
  bool isEmpty() const override { return false; }
  QString translate(const char *context, const char *sourceText, const char *disambiguation,
                    int) const override {
    mAsked.append(QString::fromUtf8(context) + "|" + QString::fromUtf8(sourceText) + "|" +
                  (disambiguation ? "comment" : ""));
    if (qstrcmp(context, "App") != 0)
      return QString();
    return "T:" + QString::fromUtf8(sourceText);
  }
  mutable QStringList mAsked;
};

TEST(AppImplForm, TextsComeThroughTranslateInTheContextApp) {
  MarkingTranslator translator;
  ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
  {
    AppImpl dialog;
    EXPECT_EQ(dialog.windowTitle(), "T:" + QString::fromUtf8(kTitle));
    EXPECT_EQ(dialog.pushButton_run->text(), "T:" + QString::fromUtf8(kRunText));
    EXPECT_EQ(dialog.pushButton_install->text(), "T:" + QString::fromUtf8(kInstallText));
    EXPECT_EQ(dialog.pushButton_quit->text(), "T:" + QString::fromUtf8(kQuitText));
    // The empty label text is not looked up, and the banner stays.
    EXPECT_TRUE(dialog.label_logo->text().isEmpty());
    EXPECT_FALSE(dialog.label_logo->pixmap(Qt::ReturnByValue).isNull());
  }
  QCoreApplication::removeTranslator(&translator);
  QStringList app = translator.mAsked.filter(QRegularExpression("^App\\|"));
  EXPECT_EQ(app, (QStringList{"App|" + QString::fromUtf8(kTitle) + "|",
                              "App|" + QString::fromUtf8(kRunText) + "|",
                              "App|" + QString::fromUtf8(kInstallText) + "|",
                              "App|" + QString::fromUtf8(kQuitText) + "|"}));
}

TEST(AppImplMetaObject, FourPublicSlotsAndNothingElse) {
  AppImpl dialog;
  const QMetaObject *mo = dialog.metaObject();
  EXPECT_EQ(mo, &AppImpl::staticMetaObject);
  EXPECT_STREQ(mo->className(), "AppImpl");
  EXPECT_EQ(mo->superClass(), &QDialog::staticMetaObject);
  const char *const kSlotSignatures[] = {"launch()", "install()", "clean()", "quit()"};
  ASSERT_EQ(mo->methodCount() - mo->methodOffset(), 4);
  for (int i = 0; i < 4; i++) {
    QMetaMethod m = mo->method(mo->methodOffset() + i);
    EXPECT_EQ(m.methodSignature(), kSlotSignatures[i]);
    EXPECT_EQ(m.methodType(), QMetaMethod::Slot);
    EXPECT_EQ(m.access(), QMetaMethod::Public);
    EXPECT_EQ(m.returnType(), int(QMetaType::Void));
  }
  EXPECT_EQ(mo->propertyCount(), mo->propertyOffset());
  EXPECT_EQ(mo->enumeratorCount(), mo->enumeratorOffset());
  EXPECT_EQ(mo->classInfoCount(), mo->classInfoOffset());

  EXPECT_EQ(dialog.qt_metacast("AppImpl"), static_cast<void *>(&dialog));
  EXPECT_EQ(dialog.qt_metacast("Ui::App"), static_cast<void *>(static_cast<Ui::App *>(&dialog)));
  EXPECT_NE(dialog.qt_metacast("Ui::App"), static_cast<void *>(&dialog));
  EXPECT_EQ(dialog.qt_metacast("QDialog"), static_cast<void *>(static_cast<QDialog *>(&dialog)));
  EXPECT_EQ(dialog.qt_metacast("Ui_App"), nullptr);

  // An index past the four slots comes back less four, and runs none of them.
  WinExecRecorder recorder;
  EXPECT_EQ(dialog.qt_metacall(QMetaObject::InvokeMetaMethod, mo->methodOffset() + 6, nullptr), 2);
  EXPECT_TRUE(recorder.mCalls.empty());
}

struct Command {
  const char *slot;
  const char *button;  // null: no control leads to the slot
  const char *cmdLine; // null: starts nothing
  UINT cmdShow;
};

const Command kCommands[] = {
    {"launch", "pushButton_run", "..\\parvek\\parvek.exe", SW_SHOWMAXIMIZED},
    {"install", "pushButton_install", "..\\installer\\parvek-setup.exe", SW_SHOWNORMAL},
    {"clean", nullptr, "..\\installer\\parvek-clean.exe", SW_SHOWNORMAL},
    {"quit", "pushButton_quit", nullptr, 0},
};

WinExecRecorder::Calls expected_calls(const Command &c) {
  WinExecRecorder::Calls calls;
  if (c.cmdLine)
    calls.emplace_back(c.cmdLine, c.cmdShow);
  return calls;
}

TEST(AppImplCommands, EachButtonStartsItsCommandAndClosesTheDialog) {
  for (const Command &c : kCommands) {
    if (!c.button)
      continue;
    SCOPED_TRACE(c.button);
    WinExecRecorder recorder;
    AppImpl dialog;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QPushButton *button = dialog.findChild<QPushButton *>(c.button);
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(recorder.mCalls, expected_calls(c));
    EXPECT_FALSE(dialog.isVisible());
  }
}

TEST(AppImplCommands, EachSlotInvokedByNameOrIndexStartsItsCommand) {
  for (int byIndex = 0; byIndex < 2; byIndex++) {
    for (int i = 0; i < 4; i++) {
      const Command &c = kCommands[i];
      SCOPED_TRACE(std::string(c.slot) + (byIndex ? " by index" : " by name"));
      WinExecRecorder recorder;
      AppImpl dialog;
      dialog.show();
      if (byIndex) {
        const QMetaObject *mo = dialog.metaObject();
        ASSERT_TRUE(mo->method(mo->methodOffset() + i).invoke(&dialog));
      } else {
        ASSERT_TRUE(QMetaObject::invokeMethod(&dialog, c.slot));
      }
      EXPECT_EQ(recorder.mCalls, expected_calls(c));
      EXPECT_FALSE(dialog.isVisible());
    }
  }
}

// The three buttons together lead only to their own slots, never to clean().
TEST(AppImplCommands, NoControlLeadsToClean) {
  WinExecRecorder recorder;
  AppImpl dialog;
  for (QPushButton *button : dialog.findChildren<QPushButton *>()) {
    dialog.show();
    QTest::mouseClick(button, Qt::LeftButton);
  }
  for (const auto &call : recorder.mCalls)
    EXPECT_NE(call.first, "..\\installer\\parvek-clean.exe");
  EXPECT_EQ(recorder.mCalls.size(), 2u);
}

// The event loop as the program entry runs it: the dialog is the last window, and its closing
// ends the loop with 0.
int run_until_closed(AppImpl &dialog, const std::function<void()> &act) {
  dialog.setVisible(true);
  QMetaObject::Connection quit =
      QObject::connect(qApp, &QApplication::lastWindowClosed, qApp, &QApplication::quit);
  QTimer::singleShot(0, act);
  // A dialog that failed to close would hang the loop; end it with a code that shows that. The
  // guard stops with this loop, so that it cannot end a later one.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  guard.start(5000);
  int result = QApplication::exec();
  QObject::disconnect(quit);
  return result;
}

TEST(AppImplLoop, ClickingAButtonEndsTheLoopWithZero) {
  for (const Command &c : kCommands) {
    if (!c.button)
      continue;
    SCOPED_TRACE(c.button);
    WinExecRecorder recorder;
    AppImpl dialog;
    QPushButton *button = dialog.findChild<QPushButton *>(c.button);
    EXPECT_EQ(run_until_closed(dialog, [button] { QTest::mouseClick(button, Qt::LeftButton); }), 0);
    EXPECT_EQ(recorder.mCalls, expected_calls(c));
  }
}

TEST(AppImplLoop, TheCloseBoxEndsTheLoopWithZeroAndStartsNothing) {
  WinExecRecorder recorder;
  AppImpl dialog;
  // What the window system sends when the close box is pressed.
  EXPECT_EQ(run_until_closed(dialog,
                             [&dialog] {
                               QCloseEvent close;
                               QApplication::sendEvent(dialog.windowHandle(), &close);
                             }),
            0);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_TRUE(recorder.mCalls.empty());
}

// Started where no program lies beside it, the launcher still closes and says nothing.
TEST(AppImplLoop, AMissingProgramStillClosesTheDialogSilently) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QString saved = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.path()));
  {
    AppImpl dialog;
    EXPECT_EQ(run_until_closed(
                  dialog, [&dialog] { QTest::mouseClick(dialog.pushButton_run, Qt::LeftButton); }),
              0);
    for (QWidget *w : QApplication::topLevelWidgets())
      EXPECT_FALSE(w->isVisible()) << w->metaObject()->className();
  }
  EXPECT_TRUE(QDir::setCurrent(saved));
  EXPECT_TRUE(QDir(dir.path()).isEmpty());
}

} // namespace
