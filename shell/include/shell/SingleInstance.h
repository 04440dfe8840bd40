#pragma once

// One running station per user: the first process listens on a local socket
// named for the user; a later launch finds it, asks it to show its window and
// then exits.
//
// Thread safety: a QObject of the main thread.

#include <QObject>
#include <QString>

class QLocalServer;

namespace sorvel {

class SingleInstance : public QObject {
    Q_OBJECT

public:
    // `serverName` empty: "sorvel-<user id>".
    explicit SingleInstance(QString serverName = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is now the one instance. False when another one
    // runs; it has then been asked to show its window (see runningWindowShown).
    bool becomePrimary();
    // After becomePrimary() answered false: whether the running instance was
    // given the request to show its window.
    bool runningWindowShown() const { return requestDelivered; }
    // The line a second launch prints when it has shown the running window.
    static const char* alreadyRunningNotice();

    const QString& serverName() const { return name; }

signals:
    // A later launch asked this instance to show itself.
    void showRequested();

private:
    QString name;
    QLocalServer* server = nullptr;
    bool requestDelivered = false;
};

} // namespace sorvel
