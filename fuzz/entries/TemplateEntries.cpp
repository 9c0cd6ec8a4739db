// The template file: read and walked the way a load does it, then forgotten.
#include "FuzzEntries.h"
#include "FuzzSupport.h"

#include "templates/parser/Parser.h"
#include "templates/parser/Templates.h"

#include <string>

namespace FuzzEntries {

int TemplateFile(const uint8_t* data, size_t size)
{
    FuzzSupport::Unattended unattended;
    Templates::Unload();
    {
        Templates::Parser parser;
        parser.SetReportSink([](const Templates::Parser::Report&) {});
        parser.ParseText(std::string(reinterpret_cast<const char*>(data), size), "templates.xml");
    }
    Templates::Unload();
    return 0;
}

} // namespace FuzzEntries
