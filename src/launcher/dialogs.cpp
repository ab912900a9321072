/*
 * Implements Dialogs with Qt's static message boxes; each is modal to the given parent and returns
 * once dismissed.
 */
#include "launcher/dialogs.hpp"

#include <QMessageBox>

namespace vesk::launcher {

bool QtDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
  // Yes is the default button; any other result, including closing the box, counts as No.
  return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) ==
         QMessageBox::Yes;
}

void QtDialogs::show_info(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::information(parent, title, text);
}

void QtDialogs::show_warning(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::warning(parent, title, text);
}

void QtDialogs::show_error(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::critical(parent, title, text);
}

}  // namespace vesk::launcher
