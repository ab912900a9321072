/*
 * Builds and runs the server monitor window. The constructor creates a PanelWindow and lays out
 * the header, status grid, log and buttons. It also fills a Shared block with weak pointers to the
 * window and the log, and background threads copy that block. run() starts the server on a
 * detached thread through start_server, schedules the browser to open, shows the window and spins
 * a local event loop until the window is destroyed. Threads never touch widgets: log lines, status
 * changes and message boxes are posted to the main thread and dropped once the QPointer they check
 * is null. Stopping asks for confirmation, then deletes the window, which ends run().
 */
#include "launcher/server_panel.hpp"

#include <future>
#include <map>
#include <thread>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "launcher/capture.hpp"
#include "launcher/ui_style.hpp"

namespace vesk::launcher {
namespace {

const QColor kBackground("#0f172a");
const QColor kMuted("#64748b");
// Two text-format user properties mark each inserted run with its tag name and a running entry
// number, so entries() can split the document back into the appended entries.
constexpr int kTagProperty = QTextFormat::UserProperty;
constexpr int kEntryProperty = QTextFormat::UserProperty + 1;
// Milliseconds run() waits after showing the window before opening the portal in the browser.
constexpr int kBrowserDelayMs = 2500;

// Runs fn on the main thread's event loop, after what was posted before it.
void post_to_main(std::function<void()> fn) {
  // With no application instance the function is dropped. A queued connection defers the call to
  // the event loop even when the caller is already on the main thread.
  if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

// Passing the size keeps embedded NUL bytes and avoids a strlen over the buffer.
QString from_utf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

// ---------------------------------------------------------------------------------------

LogView::LogView(QWidget* parent) : QTextEdit(parent) {
  setReadOnly(true);
  setUndoRedoEnabled(false);
  setAcceptRichText(false);
  setFont(ui::mono_font(8));
  setFrameShape(QFrame::NoFrame);
  setLineWrapMode(QTextEdit::WidgetWidth);
  // A long run of text with no spaces breaks anywhere instead of running past the widget's width.
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  document()->setDocumentMargin(6);
  ui::set_colors(this, QColor("#94a3b8"), QColor("#020617"));
  // The viewport paints the text area itself, so it needs the same colours as the frame around it.
  ui::set_colors(viewport(), QColor("#94a3b8"), QColor("#020617"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// The height is nine lines plus the 6-pixel document margin above and below. For example, a line
// spacing of 13 gives 9*13+12 = 129 pixels. The width is left to QTextEdit.
QSize LogView::sizeHint() const { return {QTextEdit::sizeHint().width(), 9 * fontMetrics().lineSpacing() + 2 * 6}; }

QColor LogView::tag_color(const QString& tag) {
  // This is built once per process, and an unknown tag falls back to the "info" colour.
  static const std::map<QString, QColor> colors{{"ok", QColor("#22c55e")},
                                                {"warn", QColor("#f59e0b")},
                                                {"error", QColor("#ef4444")},
                                                {"server", QColor("#38bdf8")},
                                                {"info", QColor("#64748b")}};
  const auto it = colors.find(tag);
  return it != colors.end() ? it->second : colors.at("info");
}

void LogView::append_entry(const QString& text, const QString& tag) {
  QTextCharFormat format;
  format.setForeground(tag_color(tag));
  format.setProperty(kTagProperty, tag);
  // The number is pre-incremented, so the first entry is 1 and the value 0 in entries() means a
  // fragment belongs to no entry.
  format.setProperty(kEntryProperty, ++count_);
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  // Each newline inside the text and the trailing one become block breaks, so a multi-line entry
  // spans several blocks whose fragments all carry the same entry number.
  cursor.insertText(text + "\n", format);
  // Always follow the newest entry, even when the user had scrolled up.
  moveCursor(QTextCursor::End);
  ensureCursorVisible();
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

// Consecutive fragments with one entry number are joined, and a new number starts a new pair with
// that fragment's tag. For example, after append_entry("a\nb","ok") and append_entry("c","warn"),
// the blocks are "a","b","c","" and the result is {"a\nb","ok"},{"c","warn"}. An entry's own
// trailing newline is lost, since the empty block it leaves has no fragment to carry its number.
std::vector<std::pair<QString, QString>> LogView::entries() const {
  std::vector<std::pair<QString, QString>> out;
  int current = 0;
  for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      const int entry = fragment.charFormat().property(kEntryProperty).toInt();
      if (entry == 0) continue;
      if (entry != current) {
        out.emplace_back(QString(), fragment.charFormat().property(kTagProperty).toString());
        current = entry;
      }
      out.back().first += fragment.text();
    }
    // A break inside an entry belongs to it; the break after its last line does not.
    if (current != 0 && block.next().isValid()) {
      const QTextBlock next = block.next();
      bool continues = false;
      // The break is restored only when the next block holds a fragment of the same entry; an
      // empty next block never does.
      for (auto it = next.begin(); !it.atEnd(); ++it)
        if (it.fragment().charFormat().property(kEntryProperty).toInt() == current) continues = true;
      if (continues) out.back().first += "\n";
    }
  }
  return out;
}

PanelWindow::PanelWindow(std::function<void()> on_close) : on_close_(std::move(on_close)) {}

void PanelWindow::closeEvent(QCloseEvent* event) {
  // Ignoring the event keeps the window open whatever the callback decides. Any closing is left to
  // on_close_, which in the panel asks first.
  event->ignore();
  if (on_close_) on_close_();
}

void ClickableLabel::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) emit clicked();
  // The base handler still runs after the signal, so the label's default press handling is kept.
  QLabel::mousePressEvent(event);
}

std::pair<QString, QColor> status_look(PanelStatus status) {
  switch (status) {
    case PanelStatus::starting: return {"⏳  Iniciando...", QColor("#f59e0b")};
    case PanelStatus::active: return {"🟢  Servidor activo", QColor("#22c55e")};
    case PanelStatus::error: return {"🔴  Error al iniciar", QColor("#ef4444")};
    case PanelStatus::stopped: return {"⚫  Servidor detenido", QColor("#64748b")};
  }
  // This is reached only for a value outside the enum, and it gives empty text and an invalid
  // colour.
  return {};
}

// ---------------------------------------------------------------------------------------

// What the background threads may hold on to: nothing here dies with the panel.
struct ServerPanel::Shared {
  PanelOptions options;
  // These QPointers turn null when their widget is destroyed, and that is the check posted work
  // makes before touching the UI.
  QPointer<PanelWindow> root;
  QPointer<LogView> log_view;
  ServerPanel* panel = nullptr;  // valid while root is

  LogFn log() const {
    // Only the view pointer is captured, and UTF-8 conversion happens on the calling thread before
    // posting. Any thread may call the function, and lines arriving after the view is gone are
    // dropped.
    return [view = log_view](const std::string& text, const std::string& tag) {
      post_to_main([view, text = from_utf8(text), tag = from_utf8(tag)] {
        if (view) view->append_entry(text, tag);
      });
    };
  }

  void post_status(PanelStatus status) const {
    // The raw panel pointer is dereferenced only on the main thread and only while root is still
    // alive. set_status then filters the transition.
    post_to_main([root = root, panel = panel, status] {
      if (root) panel->set_status(status);
    });
  }

  // Shows the box on the main thread, modal to the window, and waits until it is dismissed.
  BoxFn box() const {
    // The dialogs object is captured by shared_ptr, so it outlives the panel. The promise is
    // shared with the posted lambda, and set_value runs even when the window is gone, so the
    // waiting thread is released without a box. The function must be called off the main thread,
    // because the main thread has to run the posted lambda before the wait can end.
    return [root = root, dialogs = options.dialogs](BoxKind kind, const std::string& title, const std::string& text) {
      auto shown = std::make_shared<std::promise<void>>();
      auto done = shown->get_future();
      post_to_main([root, dialogs, kind, title = from_utf8(title), text = from_utf8(text), shown] {
        if (root) {
          if (kind == BoxKind::info)
            dialogs->show_info(root, title, text);
          else if (kind == BoxKind::warning)
            dialogs->show_warning(root, title, text);
          else
            dialogs->show_error(root, title, text);
        }
        shown->set_value();
      });
      try {
        done.wait();
      } catch (...) {  // the event loop went away with the box unshown
      }
    };
  }
};

ServerPanel::ServerPanel(PanelOptions options)
    : port(options.port), url(options.url), shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
  shared_->panel = this;
  // The close box routes through _on_close, so it gets the same confirmation as the Detener
  // button.
  root = new PanelWindow([this] { _on_close(); });
  shared_->root = root;
  root->setWindowTitle("Dunmere VESK — Monitor");
  root->setFixedSize(520, 400);
  root->move(ui::centred_position(520, 400));
  ui::set_colors(root, QColor("#e2e8f0"), kBackground);
  _build_ui();
  // The log view exists only after _build_ui, so this assignment must follow it.
  shared_->log_view = _log;
}

// After _on_close's deleteLater has run, the QPointer is null and this deletes nothing.
ServerPanel::~ServerPanel() { delete root.data(); }

void ServerPanel::_build_ui() {
  // Widgets below are created without parents and are adopted by root once added into this layout
  // tree.
  auto* column = new QVBoxLayout(root);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Header.
  auto* header = new QWidget;
  auto* header_layout = new QVBoxLayout(header);
  header_layout->setContentsMargins(24, 20, 24, 0);
  header_layout->setSpacing(0);
  header_layout->addWidget(ui::make_label("Dunmere VESK", ui::ui_font(17, true), QColor("#38bdf8"), kBackground), 0,
                           Qt::AlignLeft);
  header_layout->addWidget(ui::make_label("Monitoreo Central", ui::ui_font(10), kMuted, kBackground), 0, Qt::AlignLeft);
  column->addWidget(header);

  auto* separator = new QFrame;
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Plain);
  separator->setFixedHeight(1);
  ui::set_colors(separator, QColor("#334155"), QColor("#334155"));
  column->addWidget(ui::padded(separator, 24, 12, 24, 12));

  // Status grid.
  auto* grid_frame = new QWidget;
  auto* grid = new QGridLayout(grid_frame);
  grid->setContentsMargins(24, 0, 24, 0);
  grid->setSpacing(0);
  const auto caption = [](const QString& text) {
    return ui::padded(ui::make_label(text, ui::ui_font(10, true), kMuted, kBackground), 0, 3, 0, 3);
  };
  const auto value = [](QWidget* w) { return ui::padded(w, 12, 0, 12, 0); };
  // The status line starts in the starting look, matching the initial value of status_.
  auto [status_text, status_color] = status_look(PanelStatus::starting);
  _status_lbl = ui::make_label(status_text, ui::ui_font(10, true), status_color, kBackground);
  _status_lbl->setObjectName("status");
  auto* url_label = new ClickableLabel(QString::fromStdString(url));
  url_label->setObjectName("url");
  url_label->setFont(ui::ui_font(10, true));
  url_label->setTextFormat(Qt::PlainText);
  ui::set_colors(url_label, QColor("#38bdf8"), kBackground);
  url_label->setCursor(Qt::PointingHandCursor);
  // Using root as the context disconnects the lambda when the window is destroyed, so a late click
  // never reaches a dead panel.
  QObject::connect(url_label, &ClickableLabel::clicked, root, [this] { open_portal(); });
  auto* port_label = ui::make_label(QString::number(port), ui::ui_font(10), QColor("#e2e8f0"), kBackground);
  port_label->setObjectName("port");
  grid->addWidget(caption("Estado:"), 0, 0, Qt::AlignLeft);
  grid->addWidget(value(_status_lbl), 0, 1, Qt::AlignLeft);
  grid->addWidget(caption("URL:"), 1, 0, Qt::AlignLeft);
  grid->addWidget(value(url_label), 1, 1, Qt::AlignLeft);
  grid->addWidget(caption("Puerto:"), 2, 0, Qt::AlignLeft);
  grid->addWidget(value(port_label), 2, 1, Qt::AlignLeft);
  // Stretching an empty third column keeps the caption and value columns at their natural widths
  // on the left.
  grid->setColumnStretch(2, 1);
  column->addWidget(grid_frame);

  column->addWidget(ui::padded(ui::make_label("Log del servidor:", ui::ui_font(9, true), kMuted, kBackground), 24, 14,
                               24, 2, Qt::AlignLeft));

  // Log: the panel with a scroll bar of its own on the right, as wide as the panel is high.
  auto* log_frame = new QWidget;
  auto* log_layout = new QHBoxLayout(log_frame);
  log_layout->setContentsMargins(24, 0, 24, 12);
  log_layout->setSpacing(0);
  _log = new LogView;
  _log->setObjectName("log");
  // The inner bar is hidden and mirrored by an external bar. Range and value are copied outward,
  // and the external value is copied back inward. The loop stops because setValue emits
  // valueChanged only when the value changes.
  _log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* scroll = new QScrollBar(Qt::Vertical);
  QScrollBar* inner = _log->verticalScrollBar();
  QObject::connect(inner, &QScrollBar::rangeChanged, scroll, &QScrollBar::setRange);
  QObject::connect(inner, &QScrollBar::valueChanged, scroll, &QScrollBar::setValue);
  QObject::connect(scroll, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
  log_layout->addWidget(_log, 1);
  log_layout->addWidget(scroll);
  column->addWidget(log_frame, 1);

  // Buttons.
  auto* buttons = new QWidget;
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(24, 0, 24, 18);
  row->setSpacing(0);
  // An invalid active_text makes make_button reuse the text colour while pressed. Only Detener
  // passes its own pressed text colour.
  const auto look = [](const char* bg, const char* active, QColor text = Qt::white, bool bold = true,
                       QColor active_text = {}) {
    return ui::ButtonLook{ui::ui_font(10, bold), text, QColor(bg), QColor(active), active_text, 10, 7};
  };
  auto* open = ui::make_button("🌐  Abrir", look("#0ea5e9", "#0284c7"));
  auto* internet = ui::make_button("🌍 Test Internet", look("#10b981", "#059669"));
  auto* cloud = ui::make_button("📡 Test Nube", look("#8b5cf6", "#7c3aed"));
  auto* stop = ui::make_button("⏹  Detener", look("#334155", "#ef4444", QColor("#94a3b8"), false, Qt::white));
  QObject::connect(open, &QPushButton::clicked, root, [this] { open_portal(); });
  QObject::connect(internet, &QPushButton::clicked, root, [this] { _test_internet_general(); });
  QObject::connect(cloud, &QPushButton::clicked, root, [this] { _test_internet(); });
  QObject::connect(stop, &QPushButton::clicked, root, [this] { _on_close(); });
  row->addWidget(open);
  row->addWidget(ui::padded(internet, 8, 0, 8, 0));
  row->addWidget(ui::padded(cloud, 8, 0, 8, 0));
  row->addStretch(1);
  row->addWidget(stop);
  column->addWidget(buttons);
}

// The match is on the exact text, such as "⏹  Detener" with its two spaces, and the first match in
// findChildren order is returned. The result is null when the window is gone or nothing matches.
QPushButton* ServerPanel::button(const QString& text) const {
  if (!root) return nullptr;
  for (auto* b : root->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

LogFn ServerPanel::log_fn() const { return shared_->log(); }

// A fresh log function is built for each call. The line goes through the same queued path, so even
// from the main thread it appears only once the event loop runs.
void ServerPanel::_log_write(const std::string& text, const std::string& tag) { shared_->log()(text, tag); }

// From starting, active or error is accepted. From active, error or stopped is accepted. From
// error or stopped, nothing is accepted. So a host reporting stopped while still starting leaves
// "Iniciando..." shown. Without the label, status_ also stays unchanged.
void ServerPanel::set_status(PanelStatus next) {
  // starting → active → error/stopped, or starting → error; nothing else.
  const bool allowed =
      (status_ == PanelStatus::starting && next != PanelStatus::stopped && next != PanelStatus::starting) ||
      (status_ == PanelStatus::active && (next == PanelStatus::error || next == PanelStatus::stopped));
  if (!allowed || !_status_lbl) return;
  status_ = next;
  auto [text, color] = status_look(next);
  _status_lbl->setText(text);
  ui::set_colors(_status_lbl, color, kBackground);
}

void ServerPanel::open_portal() {
  // An injected open_browser takes precedence over the desktop default.
  if (shared_->options.open_browser)
    shared_->options.open_browser(url);
  else
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

void ServerPanel::_test_internet_general() {
  // The thread is detached and copies the diagnostics options, the log and the box, so it holds
  // nothing of the panel and may outlive the window.
  std::thread([options = shared_->options.diagnostics, log = shared_->log(), box = shared_->box()] {
    run_general_internet_test(options, log, box);
  }).detach();
}

void ServerPanel::_test_internet() {
  std::thread([options = shared_->options.diagnostics, log = shared_->log(), box = shared_->box()] {
    run_web_admin_test(options, log, box);
  }).detach();
}

// start_server runs on the calling thread here, not on a new one.
void ServerPanel::_start_server() { start_server(shared_); }

// The server host's thread body; holds only what it shares with the window.
void ServerPanel::start_server(const std::shared_ptr<Shared>& shared) {
  const PanelOptions& options = shared->options;
  const LogFn log = shared->log();
  server::HostCallbacks callbacks;
  callbacks.on_log = log;
  // The callback owns a copy of shared, which keeps the Shared block alive while the host holds
  // its callbacks. Any host status other than active or error shows as stopped.
  callbacks.on_status = [shared](server::HostStatus status) {
    shared->post_status(status == server::HostStatus::active  ? PanelStatus::active
                        : status == server::HostStatus::error ? PanelStatus::error
                                                              : PanelStatus::stopped);
  };
  try {
    // current_path changes the working directory of the whole process, not just this thread.
    if (!options.working_dir.empty()) std::filesystem::current_path(options.working_dir);
  } catch (const std::exception& e) {
    log(std::string("ERROR CRÍTICO: ") + e.what(), "error");
    shared->post_status(PanelStatus::error);
    return;
  }
  // For the rest of the process: never restored, so the handle is let go on purpose.
  if (options.capture_output) {
    auto capture = capture_process_output(log);
    if (options.keep_capture)
      options.keep_capture(std::move(capture));
    else
      (void)capture.release();
  }

  if (options.serve) {
    // An injected serve replaces the default host and receives the same callbacks.
    options.serve(callbacks);
    return;
  }
  server::HostOptions host;
  host.port = static_cast<std::uint16_t>(options.port);
  host.url = options.url;
  host.base_dir = options.working_dir;
  // run() blocks this thread for as long as the host serves.
  server::ServerHost(std::move(host), std::move(callbacks)).run();
}

void ServerPanel::run() {
  // Once the window has been deleted, run does nothing.
  if (!root) return;
  // Detached: the server must never keep the process alive once the window is gone.
  std::thread([shared = shared_] { start_server(shared); }).detach();
  // Precise: a coarse timer may fire up to 5 % early.
  QTimer::singleShot(kBrowserDelayMs, Qt::PreciseTimer, root, [this] { open_portal(); });
  QEventLoop loop;
  // Connected before show, so no destruction is missed. The loop ends when _on_close's deleteLater
  // runs, and run then returns while the server thread keeps going.
  QObject::connect(root, &QObject::destroyed, &loop, &QEventLoop::quit);
  root->show();
  loop.exec();
}

void ServerPanel::_on_close() {
  if (!root) return;
  // If the user answers no, the window stays and the server keeps running.
  if (!shared_->options.dialogs->ask_yes_no(root, "Detener servidor", "¿Detener el servidor y cerrar?")) return;
  root->hide();
  // Deletion is deferred because this runs inside the window's own close event or a child button's
  // click.
  root->deleteLater();
}

}  // namespace vesk::launcher
