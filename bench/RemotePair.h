#pragma once
// Two ends of the remote protocol over 127.0.0.1, as users run them: the host in a process of its
// own serving one image file (the benchmark program started again with --remote-host), and the
// client in this process, seeing the image as a peer's disk. Every question is answered yes.
//
// A benchmark program that makes a pair calls RemotePair::ServeIfAsked first thing in main.

#include "framework/Seams.h"
#include "localdisk/LocalDisks.h"
#include "localdisk/LocalFile.h"
#include "remote/RemoteConnection.h"

#include "LinkRelay.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

class RemotePair {
public:
    // In the host's process (argv: --remote-host <image> <port>): serves the image until the peer
    // leaves, and returns the exit code. Elsewhere: -1.
    static int ServeIfAsked(int argc, char** argv)
    {
        if (argc < 4 || std::string(argv[1]) != "--remote-host")
            return -1;
        QCoreApplication app(argc, argv);
        Seams::SetDialogResponder([](const Seams::DialogRequest&) { return Seams::DialogAnswer{}; });
        auto localDisks = std::make_shared<LocalDisks>();
        if (!localDisks->AddFile(std::make_shared<LocalFile>(argv[2], false, 512)))
            return 2;
        auto host = std::make_shared<RemoteConnection>(localDisks);
        QObject::connect(host.get(), &RemoteConnection::ConnectionEnded, &app, &QCoreApplication::quit);
        if (!host->Start(false, "", std::atoi(argv[3]), QHostAddress::LocalHost))
            return 3;
        return app.exec();
    }

    // link: the client connects through a relay of that shape (LinkRelay) instead of directly.
    explicit RemotePair(const std::filesystem::path& image, std::optional<LinkRelay::Shape> link = std::nullopt)
    {
        Seams::SetDialogResponder([](const Seams::DialogRequest&) { return Seams::DialogAnswer{}; });
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        const std::string port = std::to_string(probe.serverPort());
        probe.close();
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::vector<std::string> argv = {self, "--remote-host", image.string(), port};
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&hostPid, self.c_str(), nullptr, nullptr, args.data(), environ) != 0)
            return;
        auto localDisks = std::make_shared<LocalDisks>();
        client = std::make_shared<RemoteConnection>(localDisks);
        int connectPort = std::atoi(port.c_str());
        if (link) {
            relay = std::make_unique<LinkRelay>(uint16_t(connectPort), *link);
            connectPort = relay->Port();
        }
        // The host listens once its process is up: connect again until it answers.
        QElapsedTimer waited;
        waited.start();
        while (!client->IsConnected() && waited.elapsed() < 10000) {
            if (client->IsIdle())
                client->Start(true, "127.0.0.1", connectPort);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (!client->IsConnected())
                usleep(10000);
        }
        std::vector<std::shared_ptr<DiskAccessor>> disks;
        if (client->IsConnected() && client->AskToSeeDisks(5) == RemoteConnection::ListAnswer::Granted)
            client->FindDisks(disks);
        // The host lists its machine's devices too; the image is the one named after its file.
        for (const auto& d : disks)
            if (d->LocalName().find(image.filename().string()) != std::string::npos)
                disk = d;
    }
    ~RemotePair()
    {
        disk.reset();
        if (client)
            client->Stop();
        if (hostPid > 0) {
            int status = 0;
            for (int i = 0; i < 200 && waitpid(hostPid, &status, WNOHANG) == 0; ++i)
                usleep(10000);
            if (waitpid(hostPid, &status, WNOHANG) == 0) {
                kill(hostPid, SIGKILL);
                waitpid(hostPid, &status, 0);
            }
        }
        relay.reset();
    }
    RemotePair(const RemotePair&) = delete;
    RemotePair& operator=(const RemotePair&) = delete;

    // The image as the client reads it; null when starting the host, connecting or listing failed.
    std::shared_ptr<DiskAccessor> Disk() const { return disk; }
    // The host's process, whose work a row counts.
    pid_t HostPid() const { return hostPid; }

private:
    pid_t hostPid = -1;
    std::unique_ptr<LinkRelay> relay;
    std::shared_ptr<RemoteConnection> client;
    std::shared_ptr<DiskAccessor> disk;
};
