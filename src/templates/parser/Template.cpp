/*
 * Decides whether a template applies to a data block. Matches places a cursor on the block, enters
 * the root structure and puts the context, location and content rules through check. The parser
 * fills in the structure and rules first and then calls FixupStructAccess, which binds the rules
 * to that structure. Clone passes the same structure and rules on to a copy.
 */
#include "templates/parser/Template.h"

#include "core/Exceptions.h"
#include "framework/RuntimeException.h"
#include "model/DataCache.h"
#include "templates/elements/DataView.h"
#include "templates/elements/StructWrapper.h"
#include "templates/elements/TemplateChecks.h"
#include "templates/scripts/BoolExpr.h"

namespace Templates {

Template::Template(std::string id, std::string label, std::string labelNS)
    : id(std::move(id))
    , mLabel(std::move(label))
    , mLabelNS(std::move(labelNS))
{
}

bool Template::Matches(const std::shared_ptr<ViewContextIntf>& context, const std::shared_ptr<DataCache>& data,
                       int32_t offset)
{
    Exceptions::Assert(context != nullptr, "context missing");
    if (!data || data->Size() == 0)
        return false;
    DataViewPtr cursor = DataView::New(context, data, shared_from_this(), offset);
    // Each rule runs in the template's structure: entered here once, not by every rule.
    if (theStruct)
        DataView::Enter(cursor, theStruct.get(), 0);
    // Stops at the first rule that is not satisfied, so the content rule runs only when context
    // and location fit.
    return MatchesContext(*cursor) && MatchesLocation(*cursor) && MatchesData(*cursor);
}

bool Template::MatchesData(const DataView& cursor) const
{
    // Without a content rule a template does not match, whereas a missing location or context rule
    // sets no limit.
    return check(depContent, cursor, false, "Templates.Template.MatchesData");
}

bool Template::MatchesLocation(const DataView& cursor) const
{
    return check(depLocation, cursor, true, "Templates.Template.MatchesLocation");
}

bool Template::MatchesContext(const DataView& cursor) const
{
    return check(depEnv, cursor, true, "Templates.Template.MatchesContext");
}

bool Template::check(const std::shared_ptr<BoolExpr>& rule, const DataView& cursor, bool whenAbsent,
                     const char* place) const
{
    if (!rule)
        return whenAbsent;
    try {
        return rule->EvalsTrue(&cursor);
    } catch (const ThreadEndException&) {
        throw; // the thread is being ended: not a rule that failed
    } catch (const EndException&) {
        throw;
    } catch (const RuntimeException& e) {
        // A failing rule is logged and counts as no match, whatever whenAbsent says.
        LogExceptionIgnored(e, place);
        return false;
    }
}

std::string Template::Label(bool withNamespace) const
{
    if (withNamespace && !mLabelNS.empty())
        return mLabelNS + ":" + mLabel;
    return mLabel;
}

void Template::FixupStructAccess()
{
    if (!theStruct)
        throw NilObjectException("the template \"" + id + "\" has no structure");
    // The structure comes first, as the rules are then bound to it.
    theStruct->FixupStructAccess(theStruct.get());
    for (const auto& rule : {depContent, depEnv, depLocation})
        if (rule)
            rule->FixupStructAccess(theStruct.get());
}

std::shared_ptr<Template> Template::Clone() const
{
    auto copy = std::make_shared<Template>(id, mLabel, mLabelNS);
    // Pointers are shared here, unlike in Parser::setContext, which clones the rules.
    copy->theStruct = theStruct;
    copy->depLocation = depLocation;
    copy->depContent = depContent;
    copy->depEnv = depEnv;
    return copy;
}

} // namespace Templates
