#pragma once
// Shown when the portal's port is taken: names the holder and offers to stop it.
#include <chrono>
#include <functional>
#include <memory>

#include <QWidget>

#include "launcher/dialogs.hpp"
#include "launcher/port_guard.hpp"

class QPushButton;
class QLabel;

namespace vesk::launcher {

struct PortGuardOptions {
  int port = REQUIRED_PORT;
  std::shared_ptr<PortOwnerLookup> lookup;  // empty: this system's
  std::function<bool(int)> port_is_free;    // empty: _port_is_free
  std::shared_ptr<Dialogs> dialogs;         // empty: real message boxes
  std::chrono::milliseconds settle{800};    // after a kill, before testing the port again
};

class PortConflictDialog : public QWidget {
  Q_OBJECT

 public:
  PortConflictDialog(ProcessInfo holder, PortGuardOptions options);

  bool freed() const { return freed_; }
  // Absent in the form for a holder we could not identify.
  QPushButton* stop_button() const { return stop_button_; }
  QPushButton* cancel_button() const { return cancel_button_; }

  void stop_action();
  void cancel_action();

 signals:
  // Emitted once, just before the dialog goes away.
  void finished(bool freed);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void finish();

  ProcessInfo holder_;
  PortGuardOptions options_;
  bool freed_ = false;
  bool finishing_ = false;
  QPushButton* stop_button_ = nullptr;
  QPushButton* cancel_button_ = nullptr;
};

// Identifies the holder, shows the dialog and runs its event loop; true when the port was freed.
bool _show_port_conflict_dialog(PortGuardOptions options = {});

}  // namespace vesk::launcher
