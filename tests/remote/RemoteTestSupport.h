#pragma once
// What the remote-disk tests share: a host of in-memory disks standing for this machine, a pair of
// connections linked over 127.0.0.1, and a scripted peer that speaks raw frames.

#include "FakeDisk.h"
#include "localdisk/DisksHost.h"
#include "remote/FrameCodec.h"
#include "remote/RemoteConnection.h"
#include "remote/RemoteDisk.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace RemoteTest {

// Runs the event loop until the condition holds or the time is up; returns the condition.
inline bool PumpUntil(const std::function<bool()>& done, int milliseconds = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

inline void Pump(int milliseconds)
{
    PumpUntil([] { return false; }, milliseconds);
}

// A port nobody listens on at this moment.
inline int32_t FreePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// This machine's disks as the tests want them: in-memory disks of the host "local", so that their
// changes count as changes of raw devices.
class FakeHost : public DisksHost {
public:
    void FindDisks(std::vector<std::shared_ptr<DiskAccessor>>& out) override
    {
        out.insert(out.end(), disks.begin(), disks.end());
    }
    DiskContentInfo GetDiskContentInfo(const std::shared_ptr<DiskAccessor>&) override { return info; }
    std::string HostName() override { return "local"; }

    std::vector<std::shared_ptr<DiskAccessor>> disks;
    DiskContentInfo info;
};

// Two connections in this process: host serves its FakeHost's disks, client uses them.
struct LoopbackPair {
    std::shared_ptr<FakeHost> hostDisks = std::make_shared<FakeHost>();
    std::shared_ptr<RemoteConnection> host = std::make_shared<RemoteConnection>(hostDisks);
    std::shared_ptr<RemoteConnection> client = std::make_shared<RemoteConnection>(std::make_shared<FakeHost>());

    // Ends the connection, so that the client's disks let it go.
    ~LoopbackPair()
    {
        if (client)
            client->Stop();
        if (host)
            host->Stop();
    }

    // Listens, connects and waits until both sides are connected.
    bool Connect()
    {
        const int32_t port = FreePort();
        if (!host->Start(false, "", port, QHostAddress::LocalHost) || !client->Start(true, "127.0.0.1", port))
            return false;
        return PumpUntil([this] { return host->IsConnected() && client->IsConnected(); });
    }
    // Asks for the list (the host's user is asked through the dialog responder) and lists it.
    std::vector<std::shared_ptr<DiskAccessor>> ListDisks()
    {
        std::vector<std::shared_ptr<DiskAccessor>> disks;
        if (client->AskToSeeDisks(5) == RemoteConnection::ListAnswer::Granted)
            client->FindDisks(disks);
        return disks;
    }
};

// A peer that speaks raw frames: it accepts one connection, records every message and answers each
// with what the script returns (nothing when it returns none).
class ScriptedPeer {
public:
    using Script = std::function<std::optional<std::pair<int32_t, std::string>>(int32_t id, const std::string& payload)>;

    ScriptedPeer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            socket = server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, [this] { read(); });
        });
    }
    int32_t Port() const { return server.serverPort(); }
    bool Connected() const { return socket && socket->state() == QAbstractSocket::ConnectedState; }
    void Send(int32_t id, const std::string& payload) { SendRaw(FrameCodec::Write(id, payload)); }
    void SendRaw(const std::string& bytes)
    {
        socket->write(bytes.data(), qint64(bytes.size()));
        socket->flush();
    }
    // A client connection to this peer.
    std::shared_ptr<RemoteConnection> ConnectClient(std::shared_ptr<DisksHost> disks = std::make_shared<FakeHost>())
    {
        auto client = std::make_shared<RemoteConnection>(std::move(disks));
        client->Start(true, "127.0.0.1", Port());
        PumpUntil([&] { return client->IsConnected() && Connected(); });
        return client;
    }

    Script script;
    std::vector<std::pair<int32_t, std::string>> received;
    QTcpSocket* socket = nullptr;

private:
    void read()
    {
        const QByteArray bytes = socket->readAll();
        codec.Append(std::string_view(bytes.constData(), size_t(bytes.size())));
        int32_t id = 0;
        std::string payload;
        while (codec.Next(id, payload) == FrameCodec::Cut::Complete) {
            received.emplace_back(id, payload);
            if (script)
                if (auto reply = script(id, payload))
                    Send(reply->first, reply->second);
        }
    }

    QTcpServer server;
    FrameCodec codec;
};

} // namespace RemoteTest
