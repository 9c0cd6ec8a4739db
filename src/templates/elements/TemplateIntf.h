#pragma once
// The template as the cursor and the template scripts see it; the registry's Template implements
// it, so code below the parser reaches templates without including the parser.

#include <cstdint>
#include <memory>
#include <string>

class DataCache;

namespace Templates {

class StructWrapper;
class ViewContextIntf;

class TemplateIntf {
public:
    virtual ~TemplateIntf() = default;
    // The template's label; the cursor puts it into its description.
    virtual std::string DebugDescription() const = 0;
    virtual const std::string& ID() const = 0;
    // With the namespace's label in front ("label:template label") when asked and there is one.
    virtual std::string Label(bool withNamespace) const = 0;
    virtual int32_t Priority() const = 0;
    // The root structure, or none.
    virtual std::shared_ptr<StructWrapper> TheStruct() const = 0;
    // True when the template's context, location and content rules accept the block at the offset.
    virtual bool Matches(const std::shared_ptr<ViewContextIntf>& context, const std::shared_ptr<DataCache>& block,
                         int32_t tmplOfs) = 0;
};

} // namespace Templates
