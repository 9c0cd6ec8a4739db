#pragma once
// Parsing a small template file held in the test, with the reports it makes recorded.

#include "templates/parser/Parser.h"
#include "templates/parser/Templates.h"

#include <string>
#include <vector>

namespace ParserTest {

struct Outcome {
    bool ok = false;
    std::vector<Templates::Parser::Report> reports;
    // The parse-error report, or an empty one when there is none.
    Templates::Parser::Report Failure() const { return reports.empty() ? Templates::Parser::Report{} : reports.back(); }
};

// Parses the text as the file "t.xml" after emptying the registries.
inline Outcome Parse(const std::string& xml)
{
    Templates::Unload();
    Outcome outcome;
    Templates::Parser parser;
    parser.SetReportSink([&outcome](const Templates::Parser::Report& report) { outcome.reports.push_back(report); });
    outcome.ok = parser.ParseText(xml, "t.xml");
    return outcome;
}

// Wraps declarations in a root element on the first line.
inline std::string File(const std::string& body)
{
    return "<templates>" + body + "</templates>";
}

} // namespace ParserTest
