/*
 * Shows a fixed-size, always-on-top window saying that the required port is taken, and names the
 * holding process when the lookup identified one. _show_port_conflict_dialog looks up the holder
 * first, builds the dialog and runs a local event loop until the dialog is destroyed. Stop asks
 * for confirmation, kills the holder, waits options.settle and tests the port again; Cancel or
 * closing the window ends without freeing it. finish() is the single exit: it emits finished once
 * with the outcome, hides the window and schedules its deletion, and that deletion ends the loop.
 */
#include "launcher/port_conflict_dialog.hpp"

#include <algorithm>
#include <thread>

#include <QCloseEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "launcher/ui_style.hpp"

namespace vesk::launcher {
namespace {

const QColor kBackground("#1e293b");
const QColor kBoxBackground("#0f172a");
const QColor kMuted("#94a3b8");
const QColor kOrange("#f97316");

// Fills in only the options left empty, so a test can inject a lookup, a port test or fake dialogs
// while the rest stay real.
PortGuardOptions with_defaults(PortGuardOptions options) {
  if (!options.lookup) options.lookup = make_port_owner_lookup();
  if (!options.port_is_free) options.port_is_free = _port_is_free;
  if (!options.dialogs) options.dialogs = std::make_shared<QtDialogs>();
  return options;
}

}  // namespace

// With no parent and Qt::Window, the dialog is a top-level window of its own.
PortConflictDialog::PortConflictDialog(ProcessInfo holder, PortGuardOptions options)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint),
      holder_(std::move(holder)),
      options_(with_defaults(std::move(options))) {
  const QString port = QString::number(options_.port);
  const QString name = QString::fromStdString(holder_.name);
  setWindowTitle("Puerto requerido ocupado");
  setFixedSize(460, 300);
  // Uses the same 460x300 size as setFixedSize so the window is centred exactly.
  move(ui::centred_position(460, 300));
  ui::set_colors(this, Qt::white, kBackground);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* heading = ui::make_label("🔒  Puerto requerido ocupado", ui::ui_font(13, true), kOrange, kBackground, this);
  heading->setObjectName("heading");
  column->addWidget(ui::padded(heading, 0, 22, 0, 8, Qt::AlignHCenter));

  auto* description = ui::make_label(
      "Esta aplicación REQUIRE el puerto " + port + " para funcionar.\nNo es posible usar un puerto distinto.",
      ui::ui_font(10), QColor("#cbd5e1"), kBackground, this);
  description->setObjectName("description");
  description->setAlignment(Qt::AlignHCenter);
  description->setWordWrap(true);
  // Wrap only past 400 pixels; a word-wrapping label left to itself picks a narrower width.
  int widest = 0;
  for (const QString& line : description->text().split('\n'))
    widest = std::max(widest, description->fontMetrics().horizontalAdvance(line) + 2);
  // Example: a longest line of 350 px gives a width of 352, so the label never wraps; a 500 px
  // line is held to 400 and wraps.
  description->setFixedWidth(std::min(400, widest));
  column->addWidget(ui::padded(description, 0, 0, 0, 8, Qt::AlignHCenter));

  auto* box = new QWidget(this);
  box->setObjectName("process_box");
  ui::set_colors(box, kMuted, kBoxBackground);
  auto* box_layout = new QVBoxLayout(box);
  box_layout->setContentsMargins(14, 10, 14, 10);
  box_layout->setSpacing(0);
  // Name and PID are shown only for an identified holder, meaning a PID that is present and not 0;
  // otherwise the box asks the user to close the service by hand.
  if (holder_.identified()) {
    auto* caption =
        ui::make_label("Proceso usando el puerto " + port + ":", ui::ui_font(9, true), kMuted, kBoxBackground, box);
    caption->setObjectName("process_caption");
    box_layout->addWidget(caption, 0, Qt::AlignLeft);
    auto* process = ui::make_label("  " + name + "   (PID: " + QString::number(*holder_.pid) + ")",
                                   ui::mono_font(10, true), kOrange, kBoxBackground, box);
    process->setObjectName("process_name");
    box_layout->addSpacing(2);
    box_layout->addWidget(process, 0, Qt::AlignLeft);
  } else {
    auto* unknown = ui::make_label(
        "No se pudo identificar el proceso en el puerto " + port + ".\nCierra manualmente el servicio que lo ocupa.",
        ui::ui_font(9), kMuted, kBoxBackground, box);
    unknown->setObjectName("process_unknown");
    unknown->setAlignment(Qt::AlignLeft);
    box_layout->addWidget(unknown, 0, Qt::AlignLeft);
  }
  auto* box_holder = ui::padded(box, 24, 4, 24, 4);
  column->addWidget(box_holder);

  auto* row = new QWidget(this);
  ui::set_colors(row, Qt::white, kBackground);
  auto* row_layout = new QHBoxLayout(row);
  row_layout->setContentsMargins(0, 0, 0, 0);
  row_layout->setSpacing(0);
  const auto add_button = [&](QPushButton* button) { row_layout->addWidget(ui::padded(button, 8, 0, 8, 0)); };
  // Without an identified holder there is no stop button, and stop_button_ stays null.
  if (holder_.identified()) {
    stop_button_ =
        ui::make_button("  ⏹  Detener '" + name + "' y continuar  ",
                        {ui::ui_font(10, true), Qt::white, QColor("#ef4444"), QColor("#dc2626"), {}, 12, 7}, row);
    connect(stop_button_, &QPushButton::clicked, this, &PortConflictDialog::stop_action);
    add_button(stop_button_);
  }
  cancel_button_ =
      ui::make_button("  Cancelar  ", {ui::ui_font(10), kMuted, QColor("#334155"), QColor("#475569"), {}, 12, 7}, row);
  connect(cancel_button_, &QPushButton::clicked, this, &PortConflictDialog::cancel_action);
  add_button(cancel_button_);
  column->addWidget(ui::padded(row, 0, 18, 0, 18, Qt::AlignHCenter));
  column->addStretch(1);
}

void PortConflictDialog::stop_action() {
  // Ignores a holder with no PID, and any click after the dialog has started to close.
  if (!holder_.identified() || finishing_) return;
  const QString pid = QString::number(*holder_.pid);
  const QString port = QString::number(options_.port);
  if (!options_.dialogs->ask_yes_no(this, "Confirmar",
                                    "¿Detener el proceso '" + QString::fromStdString(holder_.name) + "' (PID " + pid +
                                        ")\ny liberar el puerto " + port + "?"))
    return;
  // On failure the dialog stays open, so the user can try again or cancel.
  if (!options_.lookup->_kill_pid(*holder_.pid)) {
    options_.dialogs->show_error(
        this, "Sin permisos",
        "No se pudo terminar el proceso (PID " + pid + ").\nIntenta ejecutar este exe como Administrador.");
    return;
  }
  // The system may hold the port a moment after its owner is gone.
  std::this_thread::sleep_for(options_.settle);
  // The pause above blocks the GUI thread. If the port now binds, the outcome is freed and the
  // dialog closes; otherwise a warning is shown and the dialog stays for another try.
  if (options_.port_is_free(options_.port)) {
    freed_ = true;
    finish();
    return;
  }
  options_.dialogs->show_warning(this, "Puerto aún ocupado",
                                 "El proceso fue detenido pero el puerto " + port +
                                     "\naún no está libre. Espera unos segundos e intenta de nuevo.");
}

void PortConflictDialog::cancel_action() { finish(); }

// Closing the window counts as Cancel. The event is ignored so Qt does not close the window
// itself; finish() hides and deletes it instead.
void PortConflictDialog::closeEvent(QCloseEvent* event) {
  event->ignore();
  cancel_action();
}

// finishing_ makes this run only once. deleteLater leaves the deletion to the event loop, so the
// slot that called finish returns first; the destroyed signal then quits the loop in
// _show_port_conflict_dialog.
void PortConflictDialog::finish() {
  if (finishing_) return;
  finishing_ = true;
  emit finished(freed_);
  hide();
  deleteLater();
}

// Blocks the caller until the dialog is gone and returns the value that finished carried.
bool _show_port_conflict_dialog(PortGuardOptions options) {
  options = with_defaults(std::move(options));
  // Identify first: the commands may take seconds, and the dialog shows their answer.
  ProcessInfo holder = options.lookup->_get_pid_using_port(options.port);
  // The dialog deletes itself through deleteLater in finish(); nothing else owns it.
  auto* dialog = new PortConflictDialog(std::move(holder), std::move(options));
  bool freed = false;
  QEventLoop loop;
  // finished is emitted before deleteLater, so freed is set before destroyed quits the loop.
  QObject::connect(dialog, &PortConflictDialog::finished, [&freed](bool f) { freed = f; });
  QObject::connect(dialog, &QObject::destroyed, &loop, &QEventLoop::quit);
  dialog->show();
  loop.exec();
  return freed;
}

}  // namespace vesk::launcher
