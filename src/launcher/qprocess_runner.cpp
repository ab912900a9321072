/*
 * Runs an external command with QProcess under one time budget that covers both starting and
 * finishing. Standard error is discarded and standard output is captured only when asked for. The
 * result records whether the command started, whether it timed out, and its exit code.
 */
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "launcher/port_guard.hpp"

namespace vesk::launcher {
namespace {

class QProcessRunner : public CommandRunner {
 public:
  CommandResult run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                    bool capture_output) override {
    CommandResult result;
    QStringList arguments;
    for (const auto& a : args) arguments << QString::fromStdString(a);

    QProcess process;
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!capture_output) process.setStandardOutputFile(QProcess::nullDevice());

    QElapsedTimer clock;
    clock.start();
    process.start(QString::fromStdString(program), arguments);
    // A failed start returns the default result: started false and exit_code -1.
    if (!process.waitForStarted(static_cast<int>(timeout.count()))) return result;
    result.started = true;

    // Example: a 5000 ms budget with 300 ms spent starting leaves 4700 ms for finishing; the
    // remainder never goes below 0.
    const auto left = std::max<qint64>(0, timeout.count() - clock.elapsed());
    if (!process.waitForFinished(static_cast<int>(left))) {
      result.timed_out = true;
      // An overrunning command is killed, and the runner waits up to 1 s for it to end.
      process.kill();
      process.waitForFinished(1000);
      return result;
    }
    // A crash counts as exit code -1, so succeeded() is false.
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // The commands answer in the system's code page, not necessarily UTF-8.
    if (capture_output) result.output = QString::fromLocal8Bit(process.readAllStandardOutput()).toStdString();
    return result;
  }
};

}  // namespace

// Each call returns a new runner, and the runner keeps no state between runs.
std::unique_ptr<CommandRunner> make_qprocess_runner() { return std::make_unique<QProcessRunner>(); }

}  // namespace vesk::launcher
