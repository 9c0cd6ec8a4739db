#pragma once
// How a long operation reports its progress and learns that it has to stop.

#include <cstdint>
#include <string>

class ProgressReports {
public:
    virtual ~ProgressReports() = default;

    // True once the display is closing or gone; a worker may poll it.
    virtual bool IsClosing() = 0;
    // total and done count units (usually blocks) of unitSize bytes (0: no byte amounts); a negative
    // block number means none. finished marks the last report; message is shown with the report
    // (empty: none); force asks for an immediate redraw. True while the work may go on; false when it
    // has to stop (Abort, the finished report, or the display closing or gone).
    virtual bool SetProgress(double total, double done, int32_t unitSize, int64_t blockNumber, bool finished,
                             const std::string& message, bool force) = 0;
    // Tells a stop by the user apart from a normal finish.
    virtual bool WasStopped() = 0;
};
