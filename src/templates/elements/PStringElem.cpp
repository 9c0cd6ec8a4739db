/*
 * Sets up a text field of single bytes, sized by the declared count or else by the length byte in
 * front of the text.
 */
#include "templates/elements/PStringElem.h"

#include "templates/elements/DataView.h"
#include "templates/elements/FixedIntVal.h"
#include "templates/elements/StringSizeProvider.h"

namespace Templates {

// One length byte has no byte order, hence the 0 given as endianness.
PStringElem::PStringElem(std::string id_, std::string label, std::string info, IntValProviderPtr count,
                         const std::string& view)
    : BaseElem(std::move(id_), std::move(label), std::move(info), std::make_shared<FixedIntVal>(1), view,
               StringSizeProvider::CountOrDefault(count, StringSizeProvider::Kind::PString, 0))
{
}

std::string PStringElem::Text(const DataView* view, bool item) const
{
    return prefixedText(view, item, 1);
}

} // namespace Templates
