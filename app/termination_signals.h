#pragma once

#include <QObject>

#include <csignal>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP (a session logging out, Ctrl+C in a terminal,
// the terminal closing) close the window like its close button, so the
// program ends by its one normal path, with exit code 0. One that was
// ignored when the program started (nohup) stays ignored.
class TerminationSignals final : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    // Gives the signals back their earlier handling, unless the program is
    // ending (ignoreFromNowOn).
    ~TerminationSignals() override;

    // The program has begun to end: a further signal must not cut short the
    // closing of every listener and connection, so from now on until the
    // process exits the three signals are ignored.
    void ignoreFromNowOn();

signals:
    void received();

private:
    int m_pipe[2] = { -1, -1 };
    struct sigaction m_previous[3] {}; // SIGTERM, SIGINT, SIGHUP
    bool m_ignoring = false;
    QSocketNotifier* m_notifier = nullptr;
};

// A write to a peer that has gone is an error for the caller to handle,
// never a way for the process to die: SIGPIPE is ignored process-wide, even
// when sent from outside. Call before any thread starts.
void ignoreBrokenPipes();
