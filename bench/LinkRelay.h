#pragma once
// A link between two machines, played on 127.0.0.1 by a forwarder of the benchmark's own (this
// kernel has no queueing discipline that delays): every connection made to Port() is carried to a
// target port, each direction through a line that holds the rate to bitsPerSecond and delivers each
// byte half the round trip after it left, as a real link of that rate and length does. A line holds
// what is on its way (the rate times the delay) and a router's buffer in front of it; while both are
// full the forwarder reads no more, and TCP holds the sender back. A line without a rate (a fast
// link, whose rate is whatever the ends and the forwarder reach) only delays, holding up to
// kUnheldBytes on its way. Each direction is a thread.
//
// Used by a row that reads a peer's disk across a link: a reader that waits for one reply before it
// asks for the next pays the round trip for every reply, which loopback hides.

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

class LinkRelay {
public:
    struct Shape {
        std::chrono::microseconds roundTrip;
        double bitsPerSecond; // 0: no rate, the line only delays
    };
    // A router's buffer in front of the line, in bytes.
    static constexpr int64_t kBufferBytes = 1 << 20;
    // What a line without a rate holds on its way at most: more than 10 Gbit/s for 100 ms.
    static constexpr int64_t kUnheldBytes = int64_t(256) << 20;

    LinkRelay(uint16_t target, Shape shape) : target(target), shape(shape)
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        socklen_t size = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port = ntohs(address.sin_port);
        accepting = std::thread([this] { acceptLoop(); });
    }
    ~LinkRelay()
    {
        stopping = true;
        if (listener >= 0)
            ::shutdown(listener, SHUT_RDWR);
        if (accepting.joinable())
            accepting.join();
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& connection : connections)
            for (int fd : {connection->client, connection->server})
                ::shutdown(fd, SHUT_RDWR);
        for (auto& connection : connections) {
            for (std::thread& line : connection->lines)
                line.join();
            ::close(connection->client);
            ::close(connection->server);
        }
        if (listener >= 0)
            ::close(listener);
    }
    LinkRelay(const LinkRelay&) = delete;
    LinkRelay& operator=(const LinkRelay&) = delete;

    // 0 when the relay could not listen.
    uint16_t Port() const { return port; }

private:
    struct Connection {
        int client = -1;
        int server = -1;
        std::vector<std::thread> lines;
    };
    using Clock = std::chrono::steady_clock;

    static sockaddr_in Loopback(uint16_t port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }

    void acceptLoop()
    {
        while (!stopping) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            const int server = connectToTarget();
            if (server < 0) {
                ::close(client);
                continue;
            }
            auto connection = std::make_unique<Connection>();
            connection->client = client;
            connection->server = server;
            connection->lines.emplace_back([this, client, server] { carry(client, server); });
            connection->lines.emplace_back([this, client, server] { carry(server, client); });
            std::lock_guard<std::mutex> lock(mutex);
            connections.push_back(std::move(connection));
        }
    }

    // The target may not listen yet (a host process starting): asked again for up to 10 seconds.
    int connectToTarget() const
    {
        const sockaddr_in address = Loopback(target);
        for (int attempt = 0; attempt < 1000 && !stopping; ++attempt) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                const int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                return fd;
            }
            if (fd >= 0)
                ::close(fd);
            usleep(10000);
        }
        return -1;
    }

    // One direction: what comes from `from` goes to `to` once the line has carried it.
    void carry(int from, int to) const
    {
        // Sleeps end when they should, not up to the default slack later.
        ::prctl(PR_SET_TIMERSLACK, 1UL);
        const int on = 1;
        ::setsockopt(to, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const auto oneWay = std::chrono::duration_cast<Clock::duration>(shape.roundTrip) / 2;
        const bool rated = shape.bitsPerSecond > 0;
        const double nanosecondsPerByte = rated ? 8e9 / shape.bitsPerSecond : 0;
        const int64_t capacity =
            rated ? int64_t(shape.bitsPerSecond / 8 * std::chrono::duration<double>(oneWay).count()) + kBufferBytes
                 : kUnheldBytes;
        struct Piece {
            Clock::time_point due;
            std::string bytes;
            size_t sent = 0;
        };
        std::deque<Piece> line;
        int64_t held = 0;
        Clock::time_point lineFree = Clock::now();
        bool ended = false;
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            Clock::time_point now = Clock::now();
            // What has arrived at the far end is handed on (a blocking write: a reader that does
            // not take it holds the line, as TCP would).
            while (!line.empty() && line.front().due <= now) {
                Piece& piece = line.front();
                const ssize_t n = ::send(to, piece.bytes.data() + piece.sent, piece.bytes.size() - piece.sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return;
                piece.sent += size_t(n);
                if (piece.sent == piece.bytes.size()) {
                    held -= int64_t(piece.bytes.size());
                    line.pop_front();
                }
                now = Clock::now();
            }
            if (ended && line.empty()) {
                ::shutdown(to, SHUT_WR);
                return;
            }
            int timeoutMs = -1;
            if (!line.empty())
                timeoutMs = int(std::max<int64_t>(
                    0, std::chrono::duration_cast<std::chrono::microseconds>(line.front().due - now).count() / 1000));
            if (ended || held >= capacity) {
                sleepUntil(line.front().due);
                continue;
            }
            // Precise to the microsecond: poll's milliseconds would round every piece's delivery.
            const auto precise = !line.empty() ? line.front().due : Clock::time_point::max();
            pollfd watch{from, POLLIN, 0};
            const int ready = ::poll(&watch, 1, timeoutMs);
            if (ready < 0 && errno != EINTR)
                return;
            if (ready <= 0) {
                if (precise != Clock::time_point::max())
                    sleepUntil(precise);
                continue;
            }
            const size_t room = size_t(std::min<int64_t>(int64_t(buffer.size()), capacity - held));
            const ssize_t n = ::recv(from, buffer.data(), room, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ended = true;
                continue;
            }
            // Its last byte leaves once the line has sent what came before and itself; it arrives
            // the delay later.
            now = Clock::now();
            lineFree = std::max(lineFree, now) +
                       std::chrono::nanoseconds(int64_t(double(n) * nanosecondsPerByte));
            line.push_back({lineFree + oneWay, std::string(buffer.data(), size_t(n))});
            held += n;
        }
    }

    static void sleepUntil(Clock::time_point when) { std::this_thread::sleep_until(when); }

    uint16_t target;
    Shape shape;
    int listener = -1;
    uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::thread accepting;
    std::mutex mutex;
    std::vector<std::unique_ptr<Connection>> connections;
};
