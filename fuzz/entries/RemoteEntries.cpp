// The peer's side of a connection: the byte stream it sends cut into frames, and its disk requests
// served from a disk in memory, with the local user agreeing to everything asked.
#include "FuzzEntries.h"
#include "FuzzSupport.h"

#include "FakeDisk.h"

#include "localdisk/DiskContentInfo.h"
#include "localdisk/DisksHost.h"
#include "remote/DiskCommandServer.h"
#include "remote/FrameCodec.h"
#include "remote/RemoteConnection.h"

#include <algorithm>
#include <string>
#include <vector>

namespace FuzzEntries {

namespace {

class OneDiskHost : public DisksHost {
public:
    void FindDisks(std::vector<std::shared_ptr<DiskAccessor>>& disks) override { disks.push_back(disk); }
    DiskContentInfo GetDiskContentInfo(const std::shared_ptr<DiskAccessor>&) override { return {}; }
    std::string HostName() override { return "fuzz"; }

    std::shared_ptr<FakeDisk> disk = FuzzSupport::FreshFakeDisk();
};

// Reads end wherever the network happened to cut the stream.
constexpr size_t kPiece = 61;

void Serve(DiskCommandServer& server, int32_t id, const std::string& payload)
{
    switch (id) {
    case RemoteConnection::MsgAskDiskListPermission:
        if (payload == "?")
            server.AskToShowList();
        return;
    case RemoteConnection::MsgDiskListRequest:
        server.DiskList();
        return;
    case RemoteConnection::MsgDiskRequest:
        server.HandleRequest(payload);
        if (std::shared_ptr<DiskAccessor> disk = server.TakePendingWriteEnable())
            disk->EnableWriting();
        return;
    default:
        return;
    }
}

} // namespace

int RemoteFrames(const uint8_t* data, size_t size)
{
    FuzzSupport::Unattended unattended;
    auto host = std::make_shared<OneDiskHost>();
    DiskCommandServer server(host, {[] { return std::string("127.0.0.1"); }, [] {}, [] { return nullptr; }});
    server.StartConnection();
    // The peer has asked for the list and got it, so its requests reach the disk.
    server.AskToShowList();
    server.DiskList();
    FrameCodec codec;
    const std::string_view stream(reinterpret_cast<const char*>(data), size);
    for (size_t at = 0; at < stream.size(); at += kPiece) {
        codec.Append(stream.substr(at, kPiece));
        int32_t id = 0;
        std::string payload;
        FrameCodec::Cut cut;
        while ((cut = codec.Next(id, payload)) == FrameCodec::Cut::Complete)
            Serve(server, id, payload);
        if (cut == FrameCodec::Cut::Damaged)
            return 0;
    }
    return 0;
}

} // namespace FuzzEntries
