#pragma once
// The template registry as the code below the parser reaches it. The parser's registry registers
// itself when the program starts; tests register one of their own. Every lookup first waits for a
// running template load, as the registry does.

#include <memory>
#include <string>
#include <vector>

class DataCache;
class ViewContext;

namespace Templates {

class StructWrapper;
class TemplateIntf;

class TemplateLookup {
public:
    virtual ~TemplateLookup() = default;

    // The template with the id in the namespace (empty or ending in "."), else in each enclosing
    // namespace outwards, last the bare id; none when there is no such template.
    virtual std::shared_ptr<TemplateIntf> TemplateByID(const std::string& id, const std::string& nameSpace) = 0;
    // The same walk for structures; none when there is no such structure.
    virtual std::shared_ptr<StructWrapper> StructByID(const std::string& id, const std::string& nameSpace) = 0;
    // The templates that match the block at offset 0 in the context, in the registry's order; best
    // is the only match, else the one match of the highest priority, else none.
    virtual std::vector<std::shared_ptr<TemplateIntf>> DetectTemplate(const std::shared_ptr<DataCache>& block,
                                                                      const std::shared_ptr<ViewContext>& context,
                                                                      std::shared_ptr<TemplateIntf>& best) = 0;
    // The label registered for a namespace of one level; empty for an empty namespace.
    virtual std::string NameSpaceLabel(const std::string& nameSpace) = 0;

    // The registry in use; none before one registers.
    static TemplateLookup* Get();
    static void Set(TemplateLookup* lookup);
};

} // namespace Templates
