// Loading the shipped templates file (Resources/templates.xml) as the program does at its start:
// the time of a load against its goal, the resident memory the first load adds against its goal,
// and, for scale, the time of parsing the same text with pugixml alone (no goal).
//   bench_TemplateLoad [--runs N]
#include "PerfRows.h"

#include "framework/Thread.h"
#include "templates/parser/Templates.h"

#include <QCoreApplication>

#include <pugixml.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

const std::filesystem::path resources = std::filesystem::path(DRAVIK_SOURCE_DIR) / "Resources";

std::string FileText()
{
    std::ifstream in(resources / "templates.xml");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The largest resident size the process has had, in MiB.
double PeakMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// The resident size now, in MiB.
double ResidentMiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / double(1 << 20);
}

std::string Load()
{
    if (!Templates::Init(resources))
        return "failed: templates.xml is missing";
    Templates::WaitForLoadToFinish();
    return Templates::Tmpls().Size() > 0 ? std::to_string(Templates::Tmpls().Size()) + " templates"
                                          : "failed: no templates loaded";
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    PerfRows::ParseArguments(argc, argv);
    const std::string text = FileText();
    if (text.empty()) {
        PerfRows::Miss("Template load", "no " + (resources / "templates.xml").string());
        return PerfRows::ExitCode();
    }
    // The memory first: the growth of the peak resident size over the first load.
    const double before = ResidentMiB();
    const std::string first = Load();
    const double added = PeakMiB() - before;
    PerfRows::Alone("Load the shipped templates file (" + std::to_string(text.size() / 1024) + " KiB)",
                    {"Dravik template load", Load}, 0.050);
    PerfRows::Figure("Resident memory the first load of the shipped templates file adds (" + first + ")", added, 15.0,
                     "MiB");
    PerfRows::Row("The same load against parsing the file with pugixml alone (for scale)",
                  {"Dravik template load", Load},
                  {"pugixml alone",
                   [&] {
                       pugi::xml_document doc;
                       const bool ok = doc.load_buffer(text.data(), text.size(), pugi::parse_default |
                                                                                     pugi::parse_ws_pcdata |
                                                                                     pugi::parse_comments);
                       return ok ? std::string("parsed") : std::string("failed: pugixml");
                   }},
                  0, false);
    Templates::Unload();
    return PerfRows::ExitCode();
}
