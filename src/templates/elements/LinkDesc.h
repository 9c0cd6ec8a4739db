#pragma once
// The link marker of an element: the template view shows the element's value cell as a link, and
// a double-click opens the block whose number the value text gives (only for the value "*").

#include <string>

namespace Templates {

class StructWrapper;

class LinkDesc {
public:
    LinkDesc() = default;
    // The same check as setValue.
    explicit LinkDesc(const std::string& value) { setValue(value); }

    const std::string& value() const { return mvalue; }
    // Parse error "link value must be \"*\"" for any other text.
    void setValue(const std::string& value);
    // Nothing to bind; the element's fix-up reaches the link through here.
    void FixupStructAccess(StructWrapper*) {}

private:
    std::string mvalue;
};

} // namespace Templates
