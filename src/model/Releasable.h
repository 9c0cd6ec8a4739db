#pragma once
// Something that gives up what it holds once asked.

class Releasable {
public:
    virtual ~Releasable() = default;
    virtual void Release() = 0;
};
