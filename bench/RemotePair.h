#pragma once
// Two cores of the remote protocol in this process, connected over 127.0.0.1: the host serves one
// image file, and the client sees it as a peer's disk. Every question of the host is answered yes.

#include "framework/Seams.h"
#include "localdisk/LocalDisks.h"
#include "localdisk/LocalFile.h"
#include "remote/RemoteConnection.h"

#include <QCoreApplication>
#include <QTcpServer>

#include <filesystem>
#include <memory>
#include <vector>

class RemotePair {
public:
    explicit RemotePair(const std::filesystem::path& image)
    {
        Seams::SetDialogResponder([](const Seams::DialogRequest&) { return Seams::DialogAnswer{}; });
        auto localDisks = std::make_shared<LocalDisks>();
        if (!localDisks->AddFile(std::make_shared<LocalFile>(image, false, 512)))
            return;
        host = std::make_shared<RemoteConnection>(localDisks);
        client = std::make_shared<RemoteConnection>(localDisks);
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        const int32_t port = probe.serverPort();
        probe.close();
        host->Start(false, "", port, QHostAddress::LocalHost);
        client->Start(true, "127.0.0.1", port);
        for (int i = 0; i < 5000 && !(host->IsConnected() && client->IsConnected()); ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        std::vector<std::shared_ptr<DiskAccessor>> disks;
        if (client->AskToSeeDisks(5) == RemoteConnection::ListAnswer::Granted)
            client->FindDisks(disks);
        // The host lists this machine's devices too; the image is the one named after its file.
        for (const auto& d : disks)
            if (d->LocalName().find(image.filename().string()) != std::string::npos)
                disk = d;
    }
    ~RemotePair()
    {
        if (client)
            client->Stop();
    }
    RemotePair(const RemotePair&) = delete;
    RemotePair& operator=(const RemotePair&) = delete;

    // The image as the client reads it; null when connecting or listing failed.
    std::shared_ptr<DiskAccessor> Disk() const { return disk; }

private:
    std::shared_ptr<RemoteConnection> host, client;
    std::shared_ptr<DiskAccessor> disk;
};
