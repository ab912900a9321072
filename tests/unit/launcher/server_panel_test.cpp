/*
 * Drives the server monitor window under the offscreen Qt platform, with ScriptedDialogs answering
 * its questions, a recorder in place of the browser and a FakeHost in place of the server run.
 * FakeHost::serve() returns the function the panel runs as its server: it plays the test's script
 * callbacks, blocks on a condition variable until finish() is called, then plays the after
 * callbacks. The Panel fixture builds PanelOptions from those pieces and calls finish() again in
 * TearDown, so a host still waiting can return. Tests that need the panel's own event loop queue
 * their checks with QTimer::singleShot before run(), then queue a yes and call _on_close so that
 * run() returns.
 */
#include "launcher/server_panel.hpp"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "qt_support.hpp"

namespace vesk::launcher {
namespace {

using testing::app;
using testing::ScriptedDialogs;
using testing::wait_until;
using Entries = std::vector<std::pair<QString, QString>>;

// Stands in for the server host: the test decides what it reports and when it returns.
struct FakeHost {
  // Guards release; cv is what the waiting serve function sleeps on until finish() sets the flag.
  std::mutex mutex;
  std::condition_variable cv;
  std::function<void(const server::HostCallbacks&)> script;  // before serving
  std::function<void(const server::HostCallbacks&)> after;   // once released
  // Once set it stays true, so a finish() made before serve() runs lets the wait pass at once,
  // which StatusTransitions relies on.
  bool release = false;

  // The returned function captures this, so the FakeHost must outlive every call to it; as a
  // fixture member it lives until after TearDown. An empty script or after is skipped.
  std::function<void(server::HostCallbacks)> serve() {
    return [this](server::HostCallbacks cb) {
      if (script) script(cb);
      {
        std::unique_lock lock(mutex);
        // The predicate form ignores spurious wakeups and returns at once when release was already
        // set.
        cv.wait(lock, [this] { return release; });
      }
      if (after) after(cb);
    };
  }
  // May be called more than once; it only sets the flag again and wakes any waiter.
  void finish() {
    std::lock_guard lock(mutex);
    release = true;
    cv.notify_all();
  }
};

class Panel : public ::testing::Test {
 protected:
  // app() builds the one QApplication on first use, so the offscreen platform is in force before
  // any widget exists.
  void SetUp() override { app(); }
  // Without this a server function still waiting in serve() would never return.
  void TearDown() override { host.finish(); }

  // Every call makes fresh options that share this fixture's dialogs, opened list and host, so
  // tests can queue answers and read calls after the panel is built.
  PanelOptions options() {
    PanelOptions o;
    o.dialogs = dialogs;
    // Records each URL rather than launching anything, so tests compare opened with the portal
    // URL.
    o.open_browser = [this](const std::string& url) { opened.push_back(url); };
    o.working_dir.clear();
    o.capture_output = false;
    o.serve = host.serve();
    return o;
  }

  // Held as a shared_ptr because the panel's options keep a reference to the same object the test
  // inspects.
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::vector<std::string> opened;
  FakeHost host;
};

// Looks a label up by object name; a missing name gives null, so these checks also prove the panel
// names its url and port labels.
QLabel* label(const ServerPanel& panel, const char* name) { return panel.root->findChild<QLabel*>(name); }

// The window is a fixed 520x400 dark frame that opens in the starting state with an amber status
// text and an empty log.
TEST_F(Panel, WindowLayoutTextsAndColours) {
  ServerPanel panel(options());
  EXPECT_EQ(panel.port, 2625);
  EXPECT_EQ(panel.url, server::portal_url());
  EXPECT_EQ(panel.root->windowTitle(), "Dunmere VESK — Monitor");
  EXPECT_EQ(panel.root->size(), QSize(520, 400));
  // Equal minimum and maximum sizes mean the window cannot be resized.
  EXPECT_EQ(panel.root->minimumSize(), panel.root->maximumSize());
  EXPECT_EQ(panel.root->palette().color(QPalette::Window), QColor("#0f172a"));
  EXPECT_EQ(panel.status(), PanelStatus::starting);
  EXPECT_EQ(panel._status_lbl->text(), "⏳  Iniciando...");
  EXPECT_EQ(panel._status_lbl->palette().color(QPalette::WindowText), QColor("#f59e0b"));
  EXPECT_EQ(label(panel, "url")->text().toStdString(), panel.url);
  EXPECT_EQ(label(panel, "url")->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(label(panel, "port")->text(), "2625");

  QStringList texts;
  for (auto* l : panel.root->findChildren<QLabel*>()) texts << l->text();
  for (const char* t : {"Dunmere VESK", "Monitoreo Central", "Estado:", "URL:", "Puerto:", "Log del servidor:"})
    EXPECT_TRUE(texts.contains(t)) << t;

  EXPECT_TRUE(panel._log->isReadOnly());
  EXPECT_EQ(panel._log->font().families().value(0), "Consolas");
  EXPECT_EQ(panel._log->font().pointSize(), 8);
  EXPECT_EQ(panel._log->palette().color(QPalette::Base), QColor("#020617"));
  EXPECT_EQ(panel._log->lineWrapMode(), QTextEdit::WidgetWidth);
  EXPECT_TRUE(panel._log->entries().empty());

  for (const char* t : {"🌐  Abrir", "🌍 Test Internet", "📡 Test Nube", "⏹  Detener"}) {
    QPushButton* b = panel.button(t);
    ASSERT_NE(b, nullptr) << t;
    EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor) << t;
  }
}

TEST_F(Panel, ButtonsShowTheirColoursAndActiveColours) {
  ServerPanel panel(options());
  panel.root->show();
  // Grabbing pixels needs an exposed window, otherwise the colours sampled below would not come
  // from a real paint.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.root));
  const struct {
    const char* text;
    const char* normal;
    const char* active;
  } cases[] = {{"🌐  Abrir", "#0ea5e9", "#0284c7"},
               {"🌍 Test Internet", "#10b981", "#059669"},
               {"📡 Test Nube", "#8b5cf6", "#7c3aed"},
               {"⏹  Detener", "#334155", "#ef4444"}};
  for (const auto& c : cases) {
    QPushButton* b = panel.button(c.text);
    // Pixel (2,2) lies just inside the button's edge, in its fill; setDown(true) paints the
    // pressed colour without needing a click.
    EXPECT_EQ(b->grab().toImage().pixelColor(2, 2), QColor(c.normal)) << c.text;
    b->setDown(true);
    EXPECT_EQ(b->grab().toImage().pixelColor(2, 2), QColor(c.active)) << c.text;
    b->setDown(false);
  }
  // Everything is inside the fixed window.
  for (QPushButton* b : panel.root->findChildren<QPushButton*>())
    EXPECT_TRUE(panel.root->rect().contains(QRect(b->mapTo(panel.root, QPoint(0, 0)), b->size())))
        << b->text().toStdString();
}

TEST_F(Panel, LogEntriesKeepTheirTagColourAndFollowTheNewest) {
  ServerPanel panel(options());
  panel.root->show();
  // With no tag the entry is stored as info, as the first expected entry shows.
  panel._log_write("aviso propio");
  const char* tags[] = {"ok", "warn", "error", "server", "info"};
  for (int i = 0; i < 40; ++i) panel._log_write("línea " + std::to_string(i), tags[i % 5]);
  // The embedded newline stays inside one entry rather than splitting it in two.
  panel._log_write("dos\nlíneas", "error");
  // 1 + 40 + 1 = 42 entries; writes may arrive through the event loop, hence the wait.
  EXPECT_TRUE(wait_until([&] { return panel._log->entries().size() == 42; }));
  const Entries entries = panel._log->entries();
  EXPECT_EQ(entries.front(), (std::pair<QString, QString>{"aviso propio", "info"}));
  EXPECT_EQ(entries[3], (std::pair<QString, QString>{"línea 2", "error"}));
  EXPECT_EQ(entries.back(), (std::pair<QString, QString>{"dos\nlíneas", "error"}));
  const QScrollBar* bar = panel._log->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  // The view follows the newest entry, so the bar sits at its maximum.
  EXPECT_EQ(bar->value(), bar->maximum());

  // Even after the user scrolled up.
  panel._log->verticalScrollBar()->setValue(0);
  // Written after the bar was moved to the top, this entry must still pull it back to the bottom.
  panel._log_write("la más nueva", "ok");
  EXPECT_TRUE(wait_until([&] { return panel._log->entries().size() == 43; }));
  EXPECT_EQ(bar->value(), bar->maximum());

  const std::map<QString, QColor> colours{{"ok", QColor("#22c55e")},
                                          {"warn", QColor("#f59e0b")},
                                          {"error", QColor("#ef4444")},
                                          {"server", QColor("#38bdf8")},
                                          {"info", QColor("#64748b")}};
  for (const auto& [tag, colour] : colours) EXPECT_EQ(LogView::tag_color(tag), colour) << tag.toStdString();
  // The colour is on the text itself.
  QTextCursor cursor(panel._log->document());
  // One step in, charFormat reports the format of the first character, so the colour is that of
  // the opening info entry.
  cursor.movePosition(QTextCursor::NextCharacter);
  EXPECT_EQ(cursor.charFormat().foreground().color(), QColor("#64748b"));
}

TEST_F(Panel, LogWritesFromOtherThreadsArriveInPostingOrder) {
  ServerPanel panel(options());
  // log_fn gives a callable the writer thread can use; entries are handed to the panel rather than
  // written directly.
  LogFn log = panel.log_fn();
  std::thread writer([log] {
    for (int i = 0; i < 100; ++i) log(std::to_string(i), "server");
  });
  // Joining first queues all 100 writes before the loop runs, so the order checked is the posting
  // order.
  writer.join();
  ASSERT_TRUE(wait_until([&] { return panel._log->entries().size() == 100; }));
  const Entries entries = panel._log->entries();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(entries[i].first, QString::number(i));
}

// A LogFn kept past its panel's lifetime must not write into a later panel.
TEST_F(Panel, EntriesPostedAfterTheWindowIsGoneAreDropped) {
  LogFn log;
  {
    ServerPanel panel(options());
    log = panel.log_fn();
  }
  ServerPanel other(options());
  // This entry must reach no one: the panel behind log has been destroyed.
  log("nadie escucha", "info");
  other._log_write("propia");
  ASSERT_TRUE(wait_until([&] { return !other._log->entries().empty(); }));
  EXPECT_EQ(other._log->entries(), (Entries{{"propia", "info"}}));
}

TEST_F(Panel, SuccessfulStartShowsActiveThenTheTwoEntries) {
  host.script = [](const server::HostCallbacks& cb) {
    cb.on_status(server::HostStatus::active);
    cb.on_log("Servidor iniciado en http://localhost:2625", "ok");
    cb.on_log("Directorio: /opt/vesk", "info");
  };
  // Runs only after finish() releases the host and reports that the run ended.
  host.after = [](const server::HostCallbacks& cb) { cb.on_status(server::HostStatus::stopped); };
  ServerPanel panel(options());
  // Zero delay queues these checks to run inside run()'s event loop; wait_until spins that loop
  // further.
  QTimer::singleShot(0, [&] {
    EXPECT_TRUE(wait_until([&] { return panel._log->entries().size() == 2; }));
    EXPECT_EQ(panel.status(), PanelStatus::active);
    EXPECT_EQ(panel._status_lbl->text(), "🟢  Servidor activo");
    EXPECT_EQ(panel._status_lbl->palette().color(QPalette::WindowText), QColor("#22c55e"));
    const Entries expected{{"Servidor iniciado en http://localhost:2625", "ok"}, {"Directorio: /opt/vesk", "info"}};
    EXPECT_EQ(panel._log->entries(), expected);
    host.finish();  // the server's run ends without failure
    // stopped is accepted here because active came first.
    EXPECT_TRUE(wait_until([&] { return panel.status() == PanelStatus::stopped; }));
    EXPECT_EQ(panel._status_lbl->text(), "⚫  Servidor detenido");
    dialogs->answer({true});
    // With a yes queued the window closes; root then reads null, and run() returns.
    panel._on_close();
  });
  panel.run();
  EXPECT_TRUE(panel.root.isNull());
}

// A sequence of host reports and the single status the panel must end up showing; name becomes the
// test name's suffix.
struct StatusCase {
  const char* name;
  std::vector<server::HostStatus> reported;
  PanelStatus shown;
};

class StatusTransitions : public Panel, public ::testing::WithParamInterface<StatusCase> {};

// The cases together fix the rules: error is final, stopped is taken only after active, and a lone
// stopped leaves the panel at starting.
TEST_P(StatusTransitions, OnlyTheAllowedOnesAreTaken) {
  ServerPanel panel(options());
  const auto& c = GetParam();
  host.script = [&](const server::HostCallbacks& cb) {
    for (auto s : c.reported) cb.on_status(s);
    cb.on_log("fin", "info");
  };
  // Released up front so the host does not block this thread once its script is done.
  host.finish();
  panel._start_server();  // on this thread; its posts wait for the event loop
  // The fin entry is logged after every status, so once it arrives all the status posts ahead of
  // it have been handled.
  ASSERT_TRUE(wait_until([&] { return panel._log->entries().size() == 1; }));
  EXPECT_EQ(panel.status(), c.shown);
  // status_look pairs a status with its label text (first) and colour.
  EXPECT_EQ(panel._status_lbl->text(), status_look(c.shown).first);
}

using HS = server::HostStatus;
INSTANTIATE_TEST_SUITE_P(Cases, StatusTransitions,
                         ::testing::Values(StatusCase{"load_fails", {HS::error}, PanelStatus::error},
                                           StatusCase{"run_fails", {HS::active, HS::error}, PanelStatus::error},
                                           StatusCase{"run_ends", {HS::active, HS::stopped}, PanelStatus::stopped},
                                           StatusCase{"error_is_final", {HS::error, HS::stopped}, PanelStatus::error},
                                           StatusCase{"stopped_needs_active", {HS::stopped}, PanelStatus::starting}),
                         [](const auto& info) { return info.param.name; });

// The browser opens on a timer regardless of how the start went.
TEST_F(Panel, BrowserOpensAfterTwoAndAHalfSecondsEvenWhenTheServerFailed) {
  host.script = [](const server::HostCallbacks& cb) {
    cb.on_log("ERROR CRÍTICO: csrf_secret is not set", "error");
    cb.on_status(server::HostStatus::error);
  };
  ServerPanel panel(options());
  QElapsedTimer clock;
  clock.start();  // before run() arms the browser timer, so the measured wait is never shorter
  QTimer::singleShot(0, [&] {
    // A limit above the default gives room beyond the 2.5 second delay.
    EXPECT_TRUE(wait_until([&] { return !opened.empty(); }, std::chrono::seconds(20)));
    EXPECT_GE(clock.elapsed(), 2500);
    EXPECT_EQ(panel.status(), PanelStatus::error);
    dialogs->answer({true});
    panel._on_close();
  });
  panel.run();
  // Exactly one open of the portal, checked after run() has returned.
  EXPECT_EQ(opened, (std::vector<std::string>{server::portal_url()}));
}

TEST_F(Panel, CloseAsksAndOnlyAYesClosesTheWindow) {
  ServerPanel panel(options());
  panel.root->show();
  panel.root->close();                                              // the close box: declined
  QTest::mouseClick(panel.button("⏹  Detener"), Qt::LeftButton);  // declined again
  QApplication::processEvents();
  // No answers are queued, so both questions get no and the window survives.
  ASSERT_FALSE(panel.root.isNull());
  EXPECT_TRUE(panel.root->isVisible());
  const auto questions = dialogs->calls_of("question");
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0].title, "Detener servidor");
  EXPECT_EQ(questions[0].text, "¿Detener el servidor y cerrar?");
  // The question box is parented to the monitor window.
  EXPECT_EQ(questions[0].parent, panel.root.data());

  dialogs->answer({true});
  panel.root->close();
  // Deletion can be deferred; wait_until also delivers DeferredDelete events.
  EXPECT_TRUE(wait_until([&] { return panel.root.isNull(); }));
}

TEST_F(Panel, OpenButtonAndUrlClickOpenThePortal) {
  ServerPanel panel(options());
  panel.root->show();
  QTest::mouseClick(panel.button("🌐  Abrir"), Qt::LeftButton);
  QTest::mouseClick(label(panel, "url"), Qt::LeftButton);
  // The right click opens nothing, so three clicks give two opens.
  QTest::mouseClick(label(panel, "url"), Qt::RightButton);
  EXPECT_EQ(opened, (std::vector<std::string>(2, server::portal_url())));
}

}  // namespace
}  // namespace vesk::launcher
