#pragma once
// Qt under the offscreen platform, and message boxes that the tests answer.
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>

#include "launcher/dialogs.hpp"

namespace vesk::launcher::testing {

inline QApplication& app() {
  static QApplication* instance = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "launcher-tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);  // lives as long as the process
  }();
  return *instance;
}

// Where the build puts executables: VESK_BIN_DIR, else beside this test.
inline QString bin_dir() {
  const QString dir = qEnvironmentVariable("VESK_BIN_DIR");
  return dir.isEmpty() ? QCoreApplication::applicationDirPath() : dir;
}

// Runs the event loop until pred holds; false when it never did.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  QElapsedTimer clock;
  clock.start();
  while (!pred()) {
    if (clock.elapsed() > limit.count()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

class ScriptedDialogs : public Dialogs {
 public:
  struct Call {
    std::string kind, title, text;
    QWidget* parent;
  };

  // Answers to yes/no questions, in order; "no" once they run out.
  void answer(std::initializer_list<bool> answers) {
    std::lock_guard lock(mutex_);
    answers_.insert(answers_.end(), answers);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Call> calls_of(const std::string& kind) const {
    std::vector<Call> out;
    for (auto& c : calls())
      if (c.kind == kind) out.push_back(c);
    return out;
  }
  // Runs while a box is "open", e.g. to look at the window behind it.
  std::function<void(const Call&)> on_call;

  bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override {
    record("question", parent, title, text);
    std::lock_guard lock(mutex_);
    if (answers_.empty()) return false;
    const bool yes = answers_.front();
    answers_.pop_front();
    return yes;
  }
  void show_info(QWidget* p, const QString& t, const QString& x) override { record("info", p, t, x); }
  void show_warning(QWidget* p, const QString& t, const QString& x) override { record("warning", p, t, x); }
  void show_error(QWidget* p, const QString& t, const QString& x) override { record("error", p, t, x); }

 private:
  void record(const char* kind, QWidget* parent, const QString& title, const QString& text) {
    Call call{kind, title.toStdString(), text.toStdString(), parent};
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    if (on_call) on_call(call);
  }

  mutable std::mutex mutex_;
  std::deque<bool> answers_;
  std::vector<Call> calls_;
};

}  // namespace vesk::launcher::testing
