#pragma once
// The monitor window: status, address and log of the portal's server, which it hosts on a
// background thread, plus the browser, the two connectivity tests and stop.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QLabel>
#include <QPointer>
#include <QTextEdit>
#include <QWidget>

#include "launcher/capture.hpp"
#include "launcher/diagnostics.hpp"
#include "launcher/dialogs.hpp"
#include "launcher/log_writer.hpp"
#include "launcher/port_guard.hpp"
#include "server/server_host.hpp"

class QPushButton;

namespace vesk::launcher {

enum class PanelStatus { starting, active, error, stopped };

// The log panel: read-only, nine lines high, one coloured entry per append.
class LogView : public QTextEdit {
  Q_OBJECT

 public:
  explicit LogView(QWidget* parent = nullptr);
  void append_entry(const QString& text, const QString& tag);
  // Every entry with its tag, in order.
  std::vector<std::pair<QString, QString>> entries() const;
  static QColor tag_color(const QString& tag);
  QSize sizeHint() const override;

 private:
  int count_ = 0;
};

// The top-level window; its close box asks the panel instead of closing.
class PanelWindow : public QWidget {
  Q_OBJECT

 public:
  explicit PanelWindow(std::function<void()> on_close);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<void()> on_close_;
};

// A label that acts on a click of the first mouse button.
class ClickableLabel : public QLabel {
  Q_OBJECT

 public:
  using QLabel::QLabel;

 signals:
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};

struct PanelOptions {
  int port = REQUIRED_PORT;
  std::string url = server::portal_url();
  std::shared_ptr<Dialogs> dialogs = std::make_shared<QtDialogs>();
  std::function<void(const std::string& url)> open_browser;  // empty: the default web browser
  // The server's working directory; empty: leave it alone.
  std::filesystem::path working_dir = server::base_dir();
  // Route the process's standard output and error into the log panel, for good.
  bool capture_output = true;
  // Receives the capture once installed; empty: it stays until the process ends.
  std::function<void(std::unique_ptr<OutputCapture>)> keep_capture;
  // Runs the server once output is captured; empty: a ServerHost on 0.0.0.0:port.
  std::function<void(server::HostCallbacks)> serve;
  DiagnosticOptions diagnostics;
};

class ServerPanel {
 public:
  explicit ServerPanel(PanelOptions options = {});
  ~ServerPanel();
  ServerPanel(const ServerPanel&) = delete;
  ServerPanel& operator=(const ServerPanel&) = delete;

  int port;
  std::string url;
  QPointer<PanelWindow> root;
  QPointer<QLabel> _status_lbl;
  QPointer<LogView> _log;

  void _log_write(const std::string& text, const std::string& tag = "info");
  void _test_internet();
  void _test_internet_general();
  void _start_server();
  void run();
  void _on_close();

  // A log function that any thread may keep and call, also after the window is gone.
  LogFn log_fn() const;
  PanelStatus status() const { return status_; }
  QPushButton* button(const QString& text) const;

 private:
  struct Shared;

  static void start_server(const std::shared_ptr<Shared>& shared);
  void _build_ui();
  void set_status(PanelStatus next);
  void open_portal();

  PanelStatus status_ = PanelStatus::starting;
  std::shared_ptr<Shared> shared_;
};

// Status-line text and colour of a state.
std::pair<QString, QColor> status_look(PanelStatus status);

}  // namespace vesk::launcher
