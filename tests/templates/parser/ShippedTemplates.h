#pragma once
// The templates file Dravik ships, loaded through the real parser, and what its templates and
// context rules make of real disk images.

#include "DiskImages.h"
#include "TestSupport.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "templates/elements/DataView.h"
#include "templates/elements/StructWrapper.h"
#include "templates/parser/Parser.h"
#include "templates/parser/Template.h"
#include "templates/parser/Templates.h"
#include "templates/scripts/StrExpr.h"
#include "templates/scripts/ViewContext.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace Shipped {

inline std::filesystem::path File()
{
    return TestSupport::SourceDir() / "Resources" / "templates.xml";
}

// Empties the registries and loads the shipped file; the reports of a failed load, joined.
inline std::string Load()
{
    Templates::Unload();
    std::string reports;
    Templates::Parser parser;
    parser.SetReportSink([&reports](const Templates::Parser::Report& r) {
        reports += r.message + "\n" + r.explanation + "\n";
    });
    if (!parser.ParseFile(File()) && reports.empty())
        reports = "the load failed without a report";
    return reports;
}

// Loads the shipped file for a test; a parse error fails the test.
#define ASSERT_SHIPPED_LOADS() ASSERT_EQ(Shipped::Load(), "") << "loading " << Shipped::File()

// A plain view of a whole container, as the block viewer makes one.
inline std::shared_ptr<ViewContext> PlainView(const std::shared_ptr<Container>& container)
{
    return std::make_shared<ViewContext>("partition", "Partition", container);
}

// One block of a context's container decoded by the template that the block viewer would pick.
struct Decoded {
    std::shared_ptr<ViewContext> context;
    std::shared_ptr<DataCache> block;
    std::shared_ptr<Templates::Template> tmpl; // none when no single template is best

    std::string Id() const { return tmpl ? tmpl->id : std::string("(none)"); }
    // The text of a script expression run at the template's root structure.
    std::string Eval(const std::string& expression) const
    {
        Templates::StrExpr expr(expression, nullptr, 0, "", "", "test");
        return expr.StrVal(Templates::DataView::New(context, block, tmpl, 0).get());
    }
    std::string Str(const std::string& path) const { return Eval("ElemStr(\"" + path + "\")"); }
    std::string Int(const std::string& path) const { return Eval("Str(ElemInt(\"" + path + "\"))"); }
    // The summary of a global structure laid over the block at a byte offset.
    std::string StructSummary(const std::string& structId, int32_t offset) const
    {
        auto s = Templates::Structs().Get(structId);
        EXPECT_NE(s, nullptr) << structId;
        if (!s)
            return "";
        auto cursor = Templates::DataView::New(context, block, tmpl, offset);
        return s->SummaryExpr()->StrVal(cursor->EnterStruct(s.get(), 0).get());
    }
    // The root structure's summary.
    std::string Summary() const
    {
        auto root = tmpl->TheStruct();
        auto cursor = Templates::DataView::New(context, block, tmpl, 0);
        return root->SummaryExpr()->StrVal(cursor->EnterStruct(root.get(), 0).get());
    }
};

inline Decoded Decode(const std::shared_ptr<ViewContext>& context, int64_t blockNumber)
{
    Decoded d;
    d.context = context;
    d.block = context->TheContainer()->ReadBlockAt(blockNumber);
    Templates::DetectTemplate(d.block, context, d.tmpl);
    return d;
}

inline Decoded Decode(const std::shared_ptr<Container>& container, int64_t blockNumber)
{
    return Decode(PlainView(container), blockNumber);
}

// A partition as the containers window gives it: first disk sector and sector count.
struct Range {
    int64_t start = 0;
    int64_t size = 0;
    bool operator==(const Range&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Range& r)
{
    return os << r.start << "+" << r.size;
}

// Where a context lies on its disk, in sectors of the given size: the disk offset of its first
// block, and its blocks ("blkCount", else the container's).
inline Range DiskRange(const ViewContext& c, int64_t sector = 512)
{
    const auto& container = c.TheContainer();
    std::optional<IntRange> first = container->PhysExtents(0, 1).AtOffset(0);
    int64_t blocks = container->BlockCount();
    auto count = c.Props().find("blkCount");
    if (count != c.Props().end())
        blocks = ViewContext::ValueAsInt("blkCount", count->second);
    return {first ? first->Offset() / sector : -1, blocks * container->BlockSize() / sector};
}

// A text property of a context ("" when absent).
inline std::string Prop(const ViewContext& c, const std::string& name)
{
    auto it = c.Props().find(name);
    return it == c.Props().end() ? std::string() : ViewContext::ValueAsText(name, it->second);
}

// One value that blkid's low-level probe reports for an image ("" when it reports none).
inline std::string Blkid(const std::filesystem::path& image, const std::string& tag)
{
    std::string out;
    DiskImages::RunTool({"blkid", "-p", "-s", tag, "-o", "value", image.string()}, &out);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The number in front of key on its line ("      2048 bytes per cluster"); -1 when absent.
inline int64_t NumberBefore(const std::string& text, const std::string& key)
{
    size_t at = text.find(key);
    if (at == std::string::npos)
        return -1;
    size_t end = at;
    while (end > 0 && text[end - 1] == ' ')
        --end;
    size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1])))
        --begin;
    return begin == end ? -1 : std::stoll(text.substr(begin, end - begin));
}

// Copies a file into an image at a byte offset (a volume into its partition).
inline void Embed(const std::filesystem::path& image, const std::filesystem::path& volume, int64_t offset)
{
    std::string bytes = TestSupport::ReadFile(volume);
    std::FILE* f = std::fopen(image.c_str(), "r+b");
    ASSERT_NE(f, nullptr) << image;
    ASSERT_EQ(std::fseek(f, long(offset), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

// The output of a tool, which must succeed.
inline std::string ToolOutput(const std::vector<std::string>& argv)
{
    std::string out;
    int rc = DiskImages::RunTool(argv, &out);
    EXPECT_EQ(rc, 0) << argv[0] << " failed: " << out;
    return out;
}

// The value after "key" up to the end of its line in a tool's output ("" when absent).
inline std::string Field(const std::string& text, const std::string& key)
{
    size_t at = text.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    size_t end = text.find('\n', at);
    std::string v = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\r' || v.back() == '"'))
        v.pop_back();
    while (!v.empty() && (v.front() == ' ' || v.front() == '"'))
        v.erase(0, 1);
    return v;
}

} // namespace Shipped
