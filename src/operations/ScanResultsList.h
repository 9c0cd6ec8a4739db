#pragma once
// Where a scan script lists the blocks it wants the user to look at: the window layer supplies it
// (the Scan Results window), the runner only adds rows.

#include <cstdint>
#include <string>

class ScanResultsList {
public:
    virtual ~ScanResultsList() = default;

    // False once the user has closed the list; the runner then opens another for the next row.
    virtual bool IsOpen() const = 0;
    virtual void AddBlock(int64_t block, const std::string& description) = 0;
};
