// The peer's side of a connection: the byte stream it sends cut into frames, and its disk requests
// served from a disk in memory. The first byte sets what the local user allows (its two low bits:
// nothing, the list only, the list and reading, everything) and whether a frame that the input
// leaves unfinished is filled up to the length its head claims (bit 2: the frame limit's frames
// without inputs of that size); the rest is the stream.
#include "FuzzEntries.h"
#include "FuzzSupport.h"

#include "FakeDisk.h"

#include "framework/Seams.h"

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
            server.EnableWriting(*disk);
        return;
    default:
        return;
    }
}

} // namespace

int RemoteFrames(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    enum Consent { Nothing, ListOnly, Read, Modify };
    const int consent = data[0] & 3;
    const bool fill = (data[0] & 4) != 0;
    FuzzSupport::Unattended unattended;
    Seams::SetDialogResponder([consent](const Seams::DialogRequest& request) {
        const std::string& asked = request.message;
        const bool allowed = asked.find(" modify disk ") != std::string::npos      ? consent >= Modify
                             : asked.find(" read from disk ") != std::string::npos ? consent >= Read
                                                                                   : consent >= ListOnly;
        Seams::DialogAnswer answer;
        answer.button = allowed ? Seams::DialogAnswer::Button::Action : Seams::DialogAnswer::Button::Cancel;
        return answer;
    });
    auto host = std::make_shared<OneDiskHost>();
    DiskCommandServer server(host, {[] { return std::string("127.0.0.1"); }, [] {}, [] { return nullptr; }});
    server.StartConnection();
    // The peer has asked for the list and got it (empty while the list is not allowed).
    server.AskToShowList();
    server.DiskList();
    FrameCodec codec;
    const auto take = [&] {
        int32_t id = 0;
        std::string payload;
        FrameCodec::Cut cut;
        while ((cut = codec.Next(id, payload)) == FrameCodec::Cut::Complete)
            Serve(server, id, payload);
        return cut != FrameCodec::Cut::Damaged;
    };
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    for (size_t at = 0; at < stream.size(); at += kPiece) {
        codec.Append(stream.substr(at, kPiece));
        if (!take())
            return 0;
    }
    if (fill && !stream.empty()) {
        // The last byte of the stream again and again, as a peer that sends the whole frame would.
        const std::string filler(1 << 20, stream.back());
        while (size_t missing = codec.MissingBytes()) {
            codec.Append(std::string_view(filler).substr(0, std::min(missing, filler.size())));
            if (!take())
                return 0;
        }
    }
    return 0;
}

} // namespace FuzzEntries
