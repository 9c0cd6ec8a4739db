#include "model/AutoReleaser.h"

#include "model/Releasable.h"

AutoReleaser::AutoReleaser(std::shared_ptr<Releasable> releasable)
    : what(std::move(releasable))
{
}

AutoReleaser::~AutoReleaser()
{
    ReleaseNow();
}

AutoReleaser::AutoReleaser(AutoReleaser&& other) noexcept
    : what(std::move(other.what))
{
}

AutoReleaser& AutoReleaser::operator=(AutoReleaser&& other) noexcept
{
    if (this != &other) {
        ReleaseNow();
        what = std::move(other.what);
    }
    return *this;
}

void AutoReleaser::ReleaseNow()
{
    // Taken out first, so that a Release that reaches this guard again finds it empty.
    std::shared_ptr<Releasable> held = std::move(what);
    what.reset();
    if (held)
        held->Release();
}
