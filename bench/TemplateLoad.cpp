// Loading a template file: the whole load (XML, walk, declarations, compiled expressions) against
// parsing the same text with pugixml alone. The file is a fixture made here, in the shape of a real
// template file (namespaces, macros, templates with match rules, structures, selects, contexts),
// since the shipped one is still nearly empty. Peak memory is reported as the process's maximum
// resident size after the loads.
#include "RatioMain.h"

#include "framework/Thread.h"
#include "templates/parser/Parser.h"
#include "templates/parser/Templates.h"

#include <pugixml.hpp>

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>

namespace {

std::map<std::string, double> seconds;
const std::filesystem::path scratch = std::filesystem::temp_directory_path() / "dravik-bench-template-load";

std::string Namespace(int n)
{
    std::string id = "ns" + std::to_string(n);
    std::string body = "<namespace id=\"" + id + "\" label=\"Kind " + std::to_string(n) + "\">\n"
                       "<endianness type=\"little-endian\">\n"
                       "<code type=\"global\">function Twice(x as Int64) as Int64\n  return x * 2\nend function</code>\n"
                       "<macro id=\"entry\">\n"
                       "  <element id=\"kind\" type=\"uint8\" view=\"format=hex\"/>\n"
                       "  <element id=\"len\" type=\"uint16\"/>\n"
                       "  <element id=\"name\" type=\"char\" count=\"$len\"/>\n"
                       "  <element id=\"pad\" type=\"skip\" count=\"%4\"/>\n"
                       "</macro>\n"
                       "<structure id=\"entry\" label=\"Entry\"><use-macro ref=\"entry\"/></structure>\n"
                       "<select id=\"" + id + "sel\">\n"
                       "  <element id=\"a\" type=\"uint32\"><match><code type=\"bool-expr\">Data_uint8(0) = 1</code></match></element>\n"
                       "  <element id=\"b\" type=\"uint16\" count=\"2\"><match><code type=\"bool-expr\">Data_uint8(0) = 2</code></match></element>\n"
                       "</select>\n";
    for (int t = 0; t < 5; ++t) {
        body += "<template id=\"t" + std::to_string(t) + "\" label=\"Block " + std::to_string(t) +
                "\" priority=\"" + std::to_string(t) + "\">\n"
                "  <match kind=\"content\"><code type=\"bool-expr\">Data_uint16(0) = &H" + std::to_string(1000 + t) +
                "</code></match>\n"
                "  <structure>\n"
                "    <element id=\"magic\" type=\"uint16\" view=\"format=hex\"/>\n"
                "    <element id=\"count\" type=\"uint32\"/>\n"
                "    <element id=\"first\" type=\"uint64\"/>\n"
                "    <element id=\"entries\" type=\"struct\" ref=\"entry\" count=\"$count\"/>\n"
                "    <element id=\"choice\" type=\"select\" ref=\"" + id + "sel\"/>\n"
                "    <element id=\"size\" type=\"int32\"><summary><code type=\"str-expr\">Str(Twice(ElemInt(\"count\")))</code></summary></element>\n"
                "  </structure>\n"
                "</template>\n";
    }
    body += "<context id=\"vol\" forTypes=\"part\">\n"
            "  <child-context type=\"sub\" label=\"Sub\"><code type=\"bool-expr\">true</code>\n"
            "    <add-property name=\"startBlk\"><code type=\"int-expr\">1</code></add-property>\n"
            "  </child-context>\n"
            "</context>\n"
            "</endianness>\n</namespace>\n";
    return body;
}

const std::filesystem::path& Fixture()
{
    static const std::filesystem::path file = [] {
        std::filesystem::create_directories(scratch);
        std::ofstream out(scratch / "templates.xml");
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<templates>\n";
        for (int n = 0; n < 100; ++n)
            out << Namespace(n);
        out << "</templates>\n";
        return scratch / "templates.xml";
    }();
    return file;
}

std::string FixtureText()
{
    std::ifstream in(Fixture());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

double PeakMegabytes()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

void Record(const benchmark::State& state, const char* name, double total)
{
    if (state.iterations())
        seconds[name] = total / double(state.iterations());
}

void TemplateFileLoadTimed(benchmark::State& state)
{
    double total = 0;
    std::filesystem::path folder = Fixture().parent_path();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        Templates::Init(folder);
        Templates::WaitForLoadToFinish();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    Record(state, "ours", total);
    state.counters["peak_MB"] = PeakMegabytes();
}

void PugixmlAloneTimed(benchmark::State& state)
{
    std::string text = FixtureText();
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        pugi::xml_document doc;
        benchmark::DoNotOptimize(doc.load_buffer(text.data(), text.size(),
                                                 pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    Record(state, "pugixml", total);
}

} // namespace

BENCHMARK(TemplateFileLoadTimed)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(PugixmlAloneTimed)->Unit(benchmark::kMillisecond)->MinTime(1.0);

int main(int argc, char** argv)
{
    return RatioMain::Run(argc, argv, scratch, seconds, "ours", "pugixml",
                          "Template file load: %.1fx the time of parsing it with pugixml alone\n");
}
