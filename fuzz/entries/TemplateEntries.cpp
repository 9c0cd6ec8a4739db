// The template file: read and walked the way a load does it, then forgotten. And blocks of a disk
// decoded through the templates Dravik ships, the way the block viewer's Template tab and the
// containers window meet them.
#include "FuzzEntries.h"
#include "FuzzSupport.h"

#include "model/Container.h"
#include "model/DataCache.h"
#include "model/IntRange.h"
#include "templates/parser/Parser.h"
#include "templates/parser/Template.h"
#include "templates/parser/Templates.h"
#include "templates/scripts/ViewContext.h"
#include "templates/view/TemplateView.h"
#include "widgets/HierListBox.h"

#include <algorithm>
#include <string>
#include <vector>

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

namespace {

// The shipped templates, loaded again whenever another input (the template file target in the
// same process) left the registries with something else.
const std::vector<std::shared_ptr<Templates::Template>>& ShippedTemplates()
{
    static std::vector<std::shared_ptr<Templates::Template>> loaded;
    if (!loaded.empty() && Templates::Tmpls().Entries().size() == loaded.size() &&
        Templates::Tmpls().Entries().front().value == loaded.front())
        return loaded;
    loaded.clear();
    Templates::Unload();
    Templates::Parser parser;
    std::string failure;
    parser.SetReportSink([&failure](const Templates::Parser::Report& r) { failure += r.message + "\n"; });
    if (!parser.ParseFile(std::filesystem::path(DRAVIK_RESOURCES_DIR) / "templates.xml")) {
        std::fprintf(stderr, "the shipped templates do not load: %s", failure.c_str());
        FuzzSupport::Fault("no shipped templates");
    }
    for (const auto& entry : Templates::Tmpls().Entries())
        loaded.push_back(entry.value);
    return loaded;
}

// Shows the block in the view, through the template when one is given, and opens every folder
// row the way a user clicking down the list would, up to a bound on rows (widgets are slow under
// the sanitizers, and the rows past it decode like the ones before).
void ShowEverything(TemplateView& view, const std::shared_ptr<DataCache>& block,
                    const std::shared_ptr<ViewContext>& context, const std::shared_ptr<Templates::Template>& tmpl)
{
    view.SetDataAndContext(block, context, true);
    if (tmpl)
        view.SetTemplate(tmpl);
    constexpr int kMaxRows = 100;
    for (int row = 0; row < view.lb->ListCount() && row < kMaxRows; ++row)
        if (view.lb->RowIsFolder(row) && !view.lb->Expanded(row))
            view.lb->SetExpanded(row, true);
    view.SelectAll();
    view.SelectRange(IntRange(1, 13));
}

} // namespace

void PrepareTemplatedBlock()
{
    ShippedTemplates();
    // The first view to draw text fills the font caches, which live as long as the program: done
    // here, they are not taken for a leak of the first input.
    const uint8_t warmUp[2 + 1024] = {1, 0};
    TemplatedBlock(warmUp, sizeof warmUp);
}

int TemplatedBlock(const uint8_t* data, size_t size)
{
    // Two bytes of settings lead: the template (0: the one the view picks) and the block size,
    // whether hidden elements show and which block of the disk is shown. The rest is the disk.
    if (size < 2)
        return 0;
    FuzzSupport::Unattended unattended;
    const auto& shipped = ShippedTemplates();
    const size_t choice = data[0] % (shipped.size() + 1);
    const bool showHidden = data[1] & 1;
    const int32_t blockSize = data[1] & 2 ? 2048 : 512;
    const int64_t shown = data[1] >> 2;
    data += 2;
    size -= 2;
    std::vector<uint8_t> bytes(data, data + size);
    bytes.resize(std::max<size_t>(bytes.size(), size_t(blockSize)));
    std::shared_ptr<Container> disk = FuzzSupport::MemoryDisk(bytes.data(), bytes.size(), blockSize);

    TemplateView view;
    view.resize(600, 400);
    view.OnShowHidden = [showHidden] { return showHidden; };
    const auto plain = ViewContext::NewPartition(disk);
    ShowEverything(view, disk->ReadBlockAt(std::min(shown, disk->BlockCount() - 1)), plain,
                   choice ? shipped[choice - 1] : nullptr);

    // The containers window: every context the rules find (the first of them shown at its first
    // block, through the template the view picks for it).
    const auto contexts = Templates::FindAllViewContexts(disk);
    if (contexts.empty())
        return 0;
    const std::shared_ptr<ViewContext>& context = contexts.front();
    const std::shared_ptr<Container>& container = context->TheContainer();
    if (!container || container->BlockCount() <= 0)
        return 0;
    int64_t start = 0;
    if (auto at = context->Props().find("startBlk"); at != context->Props().end())
        start = std::clamp<int64_t>(ViewContext::ValueAsInt(at->first, at->second), 0, container->BlockCount() - 1);
    ShowEverything(view, container->ReadBlockAt(start), context, nullptr);
    return 0;
}

} // namespace FuzzEntries
