#pragma once
// A guard that releases one Releasable once: on ReleaseNow or when the guard is destroyed.
// Move-only; a default-made or moved-from guard holds nothing.

#include <memory>

class Releasable;

class AutoReleaser {
public:
    AutoReleaser() = default;
    explicit AutoReleaser(std::shared_ptr<Releasable> releasable);
    ~AutoReleaser();
    AutoReleaser(AutoReleaser&& other) noexcept;
    AutoReleaser& operator=(AutoReleaser&& other) noexcept;
    AutoReleaser(const AutoReleaser&) = delete;
    AutoReleaser& operator=(const AutoReleaser&) = delete;

    // Releases what it holds, then holds nothing; does nothing when it holds nothing.
    void ReleaseNow();
    bool Holds() const { return what != nullptr; }

private:
    std::shared_ptr<Releasable> what;
};
