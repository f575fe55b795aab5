#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM and SIGINT (a session logging out, Ctrl+C in a terminal) close the
// window like its close button, so the program ends by its one normal path.
class TerminationSignals final : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    void received();

private:
    QSocketNotifier* m_notifier = nullptr;
};
