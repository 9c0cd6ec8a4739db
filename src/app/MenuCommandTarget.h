#pragma once
// Anything that menu commands reach by item name: a window, a control, or the application. It binds
// handlers to item names and enables the items it serves at every menu update.

#include <functional>
#include <map>
#include <string>

class MenuCommandTarget {
public:
    // A handler returns true when it has dealt with the command.
    using Handler = std::function<bool()>;

    virtual ~MenuCommandTarget();

    void AddMenuHandler(const std::string& itemName, Handler handler);
    bool HasMenuHandler(const std::string& itemName) const;
    // Runs the handler bound to the name; false when there is none or it did not deal with it.
    bool HandleMenuCommand(const std::string& itemName);
    // The enabling handler: turns on the items this object serves that are not auto-enabled.
    virtual void EnableMenuItems() {}

private:
    std::map<std::string, Handler> handlers_;
};
