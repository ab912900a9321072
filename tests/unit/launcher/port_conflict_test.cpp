/*
 * Tests the dialog shown when the required port 2625 is already taken, and the startup order
 * around it. FakeLookup scripts who holds the port and whether a kill works, and records the
 * calls. ScriptedDialogs answers confirmation boxes and records every box, and options() wires
 * both into PortGuardOptions with a counting port_is_free and no settle delay. The tests check the
 * dialog's text and colours and the stop flow: confirm, kill, check the port again, then finish
 * with freed. RealHolder runs a child process that holds a loopback port, to exercise the system
 * lookup and kill.
 */
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "launcher/launcher.hpp"
#include "launcher/port_conflict_dialog.hpp"
#include "qt_support.hpp"

namespace vesk::launcher {
namespace {

using testing::app;
using testing::ScriptedDialogs;
using testing::wait_until;

// A lookup that answers from a script and counts what it was asked.
class FakeLookup : public PortOwnerLookup {
 public:
  // By default the holder is unknown: no pid and the name "?".
  ProcessInfo holder{std::nullopt, "?"};
  bool kill_result = true;
  int lookups = 0;
  std::vector<long long> kills;

  // Returns the scripted holder whatever port is asked about, and counts the call.
  ProcessInfo _get_pid_using_port(int) override {
    ++lookups;
    return holder;
  }
  bool _kill_pid(long long pid) override {
    kills.push_back(pid);
    return kill_result;
  }
};

// A missing label yields a text that names it, so a failed comparison shows which label is absent.
QString label_text(QWidget* w, const char* name) {
  auto* label = w->findChild<QLabel*>(name);
  return label ? label->text() : QString("<missing %1>").arg(name);
}

class PortConflict : public ::testing::Test {
 protected:
  void SetUp() override { app(); }

  // free_after decides whether the port is free when checked after a kill, and port_tests counts
  // those checks; settle is zero so the flow does not wait after a kill.
  PortGuardOptions options(std::function<bool(int)> free_after = [](int) { return true; }) {
    PortGuardOptions o;
    o.port = 2625;
    o.lookup = lookup;
    o.dialogs = dialogs;
    o.port_is_free = [this, free_after](int port) {
      ++port_tests;
      return free_after(port);
    };
    o.settle = std::chrono::milliseconds(0);
    return o;
  }

  std::shared_ptr<FakeLookup> lookup = std::make_shared<FakeLookup>();
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  int port_tests = 0;
};

TEST_F(PortConflict, IdentifiedHolderForm) {
  PortConflictDialog dialog({7788, "node.exe"}, options());
  EXPECT_EQ(dialog.windowTitle(), "Puerto requerido ocupado");
  // Fixed at 460x300; equal minimum and maximum sizes mean the dialog cannot be resized.
  EXPECT_EQ(dialog.size(), QSize(460, 300));
  EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());  // not resizable
  EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(dialog.palette().color(QPalette::Window), QColor("#1e293b"));
  EXPECT_EQ(label_text(&dialog, "heading"), "🔒  Puerto requerido ocupado");
  EXPECT_EQ(label_text(&dialog, "description"),
            "Esta aplicación REQUIRE el puerto 2625 para funcionar.\nNo es posible usar un puerto distinto.");
  EXPECT_EQ(label_text(&dialog, "process_caption"), "Proceso usando el puerto 2625:");
  EXPECT_EQ(label_text(&dialog, "process_name"), "  node.exe   (PID: 7788)");
  ASSERT_NE(dialog.stop_button(), nullptr);
  EXPECT_EQ(dialog.stop_button()->text(), "  ⏹  Detener 'node.exe' y continuar  ");
  EXPECT_EQ(dialog.cancel_button()->text(), "  Cancelar  ");
  EXPECT_EQ(dialog.stop_button()->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(dialog.cancel_button()->cursor().shape(), Qt::PointingHandCursor);

  auto* name = dialog.findChild<QLabel*>("process_name");
  EXPECT_EQ(name->palette().color(QPalette::WindowText), QColor("#f97316"));
  EXPECT_EQ(name->palette().color(QPalette::Window), QColor("#0f172a"));
  EXPECT_TRUE(name->font().bold());
  EXPECT_EQ(name->font().pointSize(), 10);
  EXPECT_EQ(name->font().families().value(0), "Consolas");
  EXPECT_TRUE(QFontInfo(name->font()).fixedPitch());  // a monospaced stand-in where Consolas is missing
  auto* heading = dialog.findChild<QLabel*>("heading");
  EXPECT_EQ(heading->font().families().value(0), "Segoe UI");
  EXPECT_EQ(heading->font().pointSize(), 13);
  EXPECT_EQ(heading->palette().color(QPalette::WindowText), QColor("#f97316"));
}

TEST_F(PortConflict, UnidentifiedHolderOffersOnlyCancel) {
  // A missing pid and pid 0 both count as unidentified: no stop button, no process name, only
  // Cancel and a hint to close the service by hand.
  for (const ProcessInfo& holder : {ProcessInfo{std::nullopt, "?"}, ProcessInfo{0, "System Idle Process"}}) {
    PortConflictDialog dialog(holder, options());
    EXPECT_EQ(dialog.stop_button(), nullptr);
    EXPECT_EQ(dialog.findChildren<QPushButton*>().size(), 1);
    EXPECT_EQ(dialog.findChild<QLabel*>("process_name"), nullptr);
    EXPECT_EQ(label_text(&dialog, "process_unknown"),
              "No se pudo identificar el proceso en el puerto 2625.\nCierra manualmente el servicio que lo ocupa.");
  }
}

TEST_F(PortConflict, ButtonsAreFlatWithTheirActiveColourWhilePressed) {
  PortConflictDialog dialog({7788, "node.exe"}, options());
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  // Pixel (2,2) lies inside the button away from its text, so it shows the background colour;
  // setDown(true) shows the pressed colour without a click.
  const auto colour_at_corner = [](QPushButton* b) { return b->grab().toImage().pixelColor(2, 2); };
  EXPECT_EQ(colour_at_corner(dialog.stop_button()), QColor("#ef4444"));
  EXPECT_EQ(colour_at_corner(dialog.cancel_button()), QColor("#334155"));
  dialog.cancel_button()->setDown(true);
  EXPECT_EQ(colour_at_corner(dialog.cancel_button()), QColor("#475569"));
  dialog.stop_button()->setDown(true);
  EXPECT_EQ(colour_at_corner(dialog.stop_button()), QColor("#dc2626"));
  dialog.hide();
}

TEST_F(PortConflict, ConfirmedStopThatFreesThePortClosesWithFreed) {
  // One scripted "yes" confirms the stop.
  dialogs->answer({true});
  // Created with new and never deleted here: once it finishes, the dialog deletes itself, which
  // the QPointer becoming null proves.
  auto* dialog = new PortConflictDialog({7788, "node.exe"}, options());
  bool done = false, freed = false;
  // The comma operator sets both flags in one statement.
  QObject::connect(dialog, &PortConflictDialog::finished, [&](bool f) { done = true, freed = f; });
  QPointer<PortConflictDialog> alive(dialog);
  QTest::mouseClick(dialog->stop_button(), Qt::LeftButton);
  // finished has already fired when the click returns, so the whole stop flow runs inside the
  // click.
  EXPECT_TRUE(done && freed);
  EXPECT_EQ(lookup->kills, (std::vector<long long>{7788}));
  const auto questions = dialogs->calls_of("question");
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].title, "Confirmar");
  EXPECT_EQ(questions[0].text, "¿Detener el proceso 'node.exe' (PID 7788)\ny liberar el puerto 2625?");
  EXPECT_EQ(questions[0].parent, dialog);
  EXPECT_TRUE(wait_until([&] { return alive.isNull(); }));
}

TEST_F(PortConflict, DecliningRunsNoCommand) {
  PortConflictDialog dialog({7788, "node.exe"}, options());
  // With no scripted answer, the question is asked once and treated as "no": nothing is killed and
  // the port is not checked.
  dialog.stop_action();
  EXPECT_TRUE(lookup->kills.empty());
  EXPECT_EQ(port_tests, 0);
  EXPECT_TRUE(dialogs->calls_of("question").size() == 1 && dialogs->calls().size() == 1);
}

TEST_F(PortConflict, FailedKillShowsSinPermisosAndStaysOpen) {
  lookup->kill_result = false;
  dialogs->answer({true, true});
  PortConflictDialog dialog({31, "svc.exe"}, options());
  bool done = false;
  QObject::connect(&dialog, &PortConflictDialog::finished, [&](bool) { done = true; });
  dialog.stop_action();
  dialog.stop_action();  // the user may try again
  const auto errors = dialogs->calls_of("error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].title, "Sin permisos");
  EXPECT_EQ(errors[0].text, "No se pudo terminar el proceso (PID 31).\nIntenta ejecutar este exe como Administrador.");
  // After a failed kill the port is never checked and finished is not emitted, so the user can
  // press Stop again.
  EXPECT_EQ(port_tests, 0);
  EXPECT_FALSE(done);
  EXPECT_FALSE(dialog.freed());
}

TEST_F(PortConflict, PortStillBusyWarnsAndAsksAgainNextTime) {
  dialogs->answer({true, true});
  int attempt = 0;
  // The port reads as busy on the first check and free on the second: the first stop kills and
  // warns, and the second confirms again, kills again and finishes with freed.
  PortConflictDialog dialog({7788, "node.exe"}, options([&](int) { return ++attempt == 2; }));
  bool freed = false;
  QObject::connect(&dialog, &PortConflictDialog::finished, [&](bool f) { freed = f; });
  dialog.stop_action();
  const auto warnings = dialogs->calls_of("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].title, "Puerto aún ocupado");
  EXPECT_EQ(warnings[0].text,
            "El proceso fue detenido pero el puerto 2625\naún no está libre. Espera unos segundos e intenta de nuevo.");
  EXPECT_FALSE(freed);
  dialog.stop_action();
  EXPECT_EQ(dialogs->calls_of("question").size(), 2u);
  EXPECT_EQ(lookup->kills, (std::vector<long long>{7788, 7788}));
  EXPECT_TRUE(freed);
}

// _show_port_conflict_dialog blocks in its own event loop; the zero-delay timer fires inside it,
// finds the visible dialog, and cancels or closes it. Each pass looks up the holder once (two
// lookups in all) and shows no box.
TEST_F(PortConflict, CancelAndCloseBoxBothAnswerFalse) {
  for (bool use_close_box : {false, true}) {
    lookup->holder = {7788, "node.exe"};
    QTimer::singleShot(0, [use_close_box] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<PortConflictDialog*>(w);
        if (!dialog || !dialog->isVisible()) continue;
        if (use_close_box)
          dialog->close();
        else
          QTest::mouseClick(dialog->cancel_button(), Qt::LeftButton);
      }
    });
    EXPECT_FALSE(_show_port_conflict_dialog(options()));
  }
  EXPECT_EQ(lookup->lookups, 2);
  EXPECT_TRUE(lookup->kills.empty());
  EXPECT_TRUE(dialogs->calls().empty());
}

// main checks port 2625 first. If it is free, main goes straight to the window; if not, it shows
// the dialog and opens the window only when the dialog returns true.
TEST(Startup, FreePortGoesStraightToTheWindow) {
  std::vector<std::string> steps;
  Startup s;
  s.port_is_free = [&](int port) {
    steps.push_back("test " + std::to_string(port));
    return true;
  };
  s.show_port_conflict_dialog = [&] {
    steps.push_back("dialog");
    return true;
  };
  s.run_monitor_window = [&] { steps.push_back("window"); };
  main(s);
  EXPECT_EQ(steps, (std::vector<std::string>{"test 2625", "window"}));

  steps.clear();
  // This replacement records nothing, so from here on the steps show only the dialog and the
  // window.
  s.port_is_free = [&](int) { return false; };
  main(s);
  EXPECT_EQ(steps, (std::vector<std::string>{"dialog", "window"}));

  steps.clear();
  s.show_port_conflict_dialog = [&] {
    steps.push_back("dialog");
    return false;
  };
  main(s);
  EXPECT_EQ(steps, (std::vector<std::string>{"dialog"}));
}

// The real thing on this system: a child process holds a loopback port.
class RealHolder : public ::testing::Test {
 protected:
  // The child is asked for port 0, prints the port the system gave it on its first line, and keeps
  // it bound until it is killed.
  void SetUp() override {
    app();
    holder.start(testing::bin_dir() + "/launcher-holder", {"0"});
    ASSERT_TRUE(holder.waitForStarted(10000));
    ASSERT_TRUE(holder.waitForReadyRead(10000));
    port = holder.readLine().trimmed().toInt();
    ASSERT_GT(port, 0);
    pid = holder.processId();
  }
  // Kills the child even when the test already stopped it, so no process outlives the test.
  void TearDown() override {
    holder.kill();
    holder.waitForFinished(5000);
  }
  QProcess holder;
  int port = 0;
  long long pid = 0;
};

TEST_F(RealHolder, IsFoundByPortAndNamed) {
  // The port reads as busy, and the system lookup names the child by its pid and program name.
  EXPECT_FALSE(_port_is_free(port));
  const ProcessInfo info = make_port_owner_lookup()->_get_pid_using_port(port);
  EXPECT_EQ(info.pid, pid);
  EXPECT_EQ(info.name, "launcher-holder");
}

TEST_F(RealHolder, CanBeStoppedThroughTheDialog) {
  auto dialogs = std::make_shared<ScriptedDialogs>();
  dialogs->answer({true});
  PortGuardOptions options;
  options.port = port;
  options.dialogs = dialogs;
  // Clicks Stop on the visible dialog once the modal loop runs; the scripted "yes" then confirms
  // the kill.
  QTimer::singleShot(0, [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<PortConflictDialog*>(w); d && d->isVisible() && d->stop_button())
        QTest::mouseClick(d->stop_button(), Qt::LeftButton);
  });
  EXPECT_TRUE(_show_port_conflict_dialog(options));
  ASSERT_EQ(dialogs->calls_of("question").size(), 1u);
  EXPECT_NE(dialogs->calls()[0].text.find("'launcher-holder' (PID " + std::to_string(pid) + ")"), std::string::npos);
  EXPECT_TRUE(_port_is_free(port));
  // Waits for the child to exit, so its state can be checked.
  holder.waitForFinished(5000);
  EXPECT_EQ(holder.state(), QProcess::NotRunning);
  EXPECT_EQ(holder.exitStatus(), QProcess::CrashExit);  // ended by a signal
}

TEST(PortIsFree, NobodyOnThePortMeansFreeAndUnknown) {
  // Ask the system for a port nobody uses, then let it go.
  boost::asio::io_context io;
  // Binding to port 0 and closing the acceptor again yields a port no one is listening on.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  acceptor.close();
  EXPECT_TRUE(_port_is_free(port));
  const ProcessInfo info = make_port_owner_lookup()->_get_pid_using_port(port);
  EXPECT_FALSE(info.identified());
  EXPECT_EQ(info.name, "?");
}

// Pid 0, -1 and the test's own pid are all refused, so the lookup never ends the test process or
// anything beyond a single named process.
TEST(KillPid, RefusesProcessGroupsAndOurselves) {
  auto lookup = make_port_owner_lookup();
  EXPECT_FALSE(lookup->_kill_pid(0));
  EXPECT_FALSE(lookup->_kill_pid(-1));
  EXPECT_FALSE(lookup->_kill_pid(QCoreApplication::applicationPid()));
}

}  // namespace
}  // namespace vesk::launcher
