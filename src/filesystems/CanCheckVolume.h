#pragma once
// A volume that can check its own structure.

class CanCheckVolume {
public:
    virtual void CheckVolume() = 0;

protected:
    ~CanCheckVolume() = default;
};
