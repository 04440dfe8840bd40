/*
 * Uses a local socket name as the mark of a running instance. becomePrimary first tries to
 * connect: an answer means another instance is running, so it is sent a show line and this process
 * gets false. Without an answer this process listens under the name itself, and later show lines
 * arrive through the event loop as showRequested.
 */
#include "shell/SingleInstance.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <unistd.h>

namespace sorvel {

namespace {

constexpr int kConnectTimeoutMilliseconds = 1000;
const QByteArray kShowMessage = "show\n";

} // namespace

// The user id keeps the instances of different users apart: for uid 1000 an empty name becomes
// "sorvel-1000".
SingleInstance::SingleInstance(QString serverName, QObject* parent)
    : QObject(parent), name(serverName.isEmpty() ? QStringLiteral("sorvel-%1").arg(getuid()) : std::move(serverName))
{
}

SingleInstance::~SingleInstance() = default;

const char* SingleInstance::alreadyRunningNotice()
{
    return "Sorvel is already running; its window has been shown.";
}

bool SingleInstance::becomePrimary()
{
    QLocalSocket probe;
    probe.connectToServer(name);
    if (probe.waitForConnected(kConnectTimeoutMilliseconds)) {
        requestDelivered = probe.write(kShowMessage) == kShowMessage.size()
                           && (probe.bytesToWrite() == 0 || probe.waitForBytesWritten(kConnectTimeoutMilliseconds));
        probe.disconnectFromServer();
        return false;
    }

    server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(name)) {
        // Nobody answered, so a socket file left by a crashed instance is stale.
        QLocalServer::removeServer(name);
        server->listen(name);
    }
    connect(server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* connection = server->nextPendingConnection()) {
            connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
            connect(connection, &QLocalSocket::readyRead, this, [this, connection] {
                // Data may arrive in pieces or as several lines at once; a partial line stays
                // buffered until its newline comes.
                while (connection->canReadLine())
                    if (connection->readLine() == kShowMessage)
                        emit showRequested();
            });
        }
    });
    return true;
}

} // namespace sorvel
