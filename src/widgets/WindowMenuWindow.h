#pragma once
// A window that may keep itself out of the Window menu.

class WindowMenuWindow {
public:
    virtual ~WindowMenuWindow() = default;
    virtual bool IncludeInWindowMenu() const = 0;
};
