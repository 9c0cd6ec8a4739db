/*
 * Keeps one handler per item name in a map: adding a name again replaces its handler, and a name
 * without one is answered with false before anything runs.
 */
#include "app/MenuCommandTarget.h"

MenuCommandTarget::~MenuCommandTarget() = default;

void MenuCommandTarget::AddMenuHandler(const std::string& itemName, Handler handler)
{
    handlers_[itemName] = std::move(handler);
}

bool MenuCommandTarget::HasMenuHandler(const std::string& itemName) const
{
    return handlers_.count(itemName) != 0;
}

bool MenuCommandTarget::HandleMenuCommand(const std::string& itemName)
{
    auto it = handlers_.find(itemName);
    if (it == handlers_.end())
        return false;
    // A copy: the handler may rebind or close its own target.
    Handler handler = it->second;
    return handler();
}
