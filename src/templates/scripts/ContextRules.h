#pragma once
// A context rule from a "context" element of the template file: the id its contexts get, its
// label, the child-context types it serves (none: a root rule, applied to every container), the
// condition a context it makes must meet, and its child-context declarations. The registry keeps
// the rules, selects them by type and walks the tree of contexts of a container.

#include <memory>
#include <string>
#include <vector>

namespace Templates {

class BoolExpr;
class ContextCreator;

class ContextRules {
public:
    ContextRules(std::string id, std::string label, std::vector<std::string> forTypes, std::string nameSpace);

    // The declarations' fix-ups in order; an error in one is ignored and ends the fix-ups.
    void FixupStructAccess();

    std::shared_ptr<BoolExpr> mValidation;
    std::vector<std::shared_ptr<ContextCreator>> mChildContext;
    std::vector<std::string> mForTypes;
    std::string mID;
    std::string mLabel;
    std::string mNS;
};

} // namespace Templates
