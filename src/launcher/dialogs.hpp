#pragma once
// Every message box of the launcher goes through this, so tests can answer them.
#include <QString>

class QWidget;

namespace vesk::launcher {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A yes/no question, modal to parent; true when the user agrees.
  virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void show_info(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void show_warning(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void show_error(QWidget* parent, const QString& title, const QString& text) = 0;
};

// Real message boxes.
class QtDialogs : public Dialogs {
 public:
  bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
  void show_info(QWidget* parent, const QString& title, const QString& text) override;
  void show_warning(QWidget* parent, const QString& title, const QString& text) override;
  void show_error(QWidget* parent, const QString& title, const QString& text) override;
};

}  // namespace vesk::launcher
