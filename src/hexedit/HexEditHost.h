#pragma once
// What the hex editor control asks of the object that embeds it. The control holds no data: every
// byte, length and change passes through these calls. Each one is optional; a host that does not
// override one gets 0, false or the empty string. Byte strings are raw bytes, one char per byte.

#include <cstdint>
#include <string>

class HexEditHost {
public:
    virtual ~HexEditHost() = default;

    virtual void DeleteData(int32_t /*length*/, int32_t /*start*/) {}
    virtual std::string GetData(int32_t /*length*/, int32_t /*start*/) { return {}; }
    virtual std::string GetFont() { return {}; }
    virtual int32_t GetFontSize() { return 0; }
    virtual int32_t GetTotalDataLength() { return 0; }
    virtual void InsertData(const std::string& /*data*/, int32_t /*start*/) {}
    // Every key reaches the host first; true keeps the control from handling it.
    virtual bool KeyDown(const std::string& /*key*/) { return false; }
    // An edit while the control is not writeable; true means the host dealt with it.
    virtual bool ModificationAttempt() { return false; }
    // Every click reaches the host first; true keeps the control from handling it.
    virtual bool MouseDown(int32_t /*x*/, int32_t /*y*/) { return false; }
    virtual void MouseEnter() {}
    virtual void Open() {}
    virtual void ReplaceData(const std::string& /*data*/, int32_t /*start*/, int32_t /*length*/) {}
    virtual void SelectionChanged() {}
    virtual void SetScrollMaximum(int32_t /*lines*/) {}
    virtual void SetScrollPageIncrement(int32_t /*lines*/) {}
    virtual void SetScrollPosition(int32_t /*line*/) {}
    virtual void ViewChanged() {}

    // Pointer events the control leaves to its host.
    virtual void MouseMove(int32_t /*x*/, int32_t /*y*/) {}
    virtual void MouseExit() {}
    // Deltas in lines, positive towards the end of the data; true when the host took the wheel.
    virtual bool MouseWheel(int32_t /*x*/, int32_t /*y*/, int32_t /*deltaX*/, int32_t /*deltaY*/) { return false; }
};
