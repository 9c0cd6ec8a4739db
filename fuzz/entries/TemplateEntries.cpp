// The template file: read and walked the way a load does it, then forgotten. And blocks of a disk
// decoded through the templates Dravik ships, the way the block viewer's Template tab and the
// containers window meet them: without a window (TemplatedBlock) and in the template view itself
// (TemplatedBlockInView).
#include "FuzzEntries.h"
#include "FuzzSupport.h"

#include "core/Globals.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "model/IntRange.h"
#include "templates/elements/LinkDesc.h"
#include "templates/parser/LinkBase.h"
#include "templates/parser/Parser.h"
#include "templates/parser/Template.h"
#include "templates/parser/Templates.h"
#include "templates/scripts/TemplateRows.h"
#include "templates/scripts/ViewContext.h"
#include "templates/view/TemplateView.h"
#include "widgets/HierListBox.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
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

using TemplatePtr = std::shared_ptr<Templates::Template>;

// The shipped templates, loaded again whenever another input (the template file target in the
// same process) left the registries with something else.
const std::vector<TemplatePtr>& ShippedTemplates()
{
    static std::vector<TemplatePtr> loaded;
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

// An input: what the two settings bytes ahead of the disk say, and the disk.
struct Input {
    TemplatePtr chosen; // the template picked by hand in the pop-up; none for the view's own choice
    bool showHidden = false;
    int32_t blockSize = 512;
    int64_t shown = 0; // the block of the disk shown first
    std::shared_ptr<Container> disk;
};

// None when the input is too short.
std::optional<Input> Unpack(const uint8_t* data, size_t size)
{
    if (size < 2)
        return std::nullopt;
    const auto& shipped = ShippedTemplates();
    Input input;
    const size_t choice = data[0] % (shipped.size() + 1);
    input.chosen = choice ? shipped[choice - 1] : nullptr;
    input.showHidden = data[1] & 1;
    input.blockSize = data[1] & 2 ? 2048 : 512;
    // A disk has a block at least; MemoryDisk pads the last one with zeros.
    static const uint8_t zero = 0;
    input.disk = size > 2 ? FuzzSupport::MemoryDisk(data + 2, size - 2, input.blockSize)
                          : FuzzSupport::MemoryDisk(&zero, 1, input.blockSize);
    input.shown = std::min<int64_t>(data[1] >> 2, input.disk->BlockCount() - 1);
    return input;
}

// Where a context's view starts: its "startBlk", kept inside its container.
int64_t StartBlock(const ViewContext& context)
{
    const Container& container = *context.TheContainer();
    if (auto at = context.Props().find("startBlk"); at != context.Props().end())
        return std::clamp<int64_t>(ViewContext::ValueAsInt(at->first, at->second), 0, container.BlockCount() - 1);
    return 0;
}

// The Template tab without its window: a block decoded through every template that matches it and
// through the one picked by hand, every row made with its texts, every folder opened as a user
// opens it after the rows are made, every link followed to its block. The blocks the links lead to
// and the contexts' first blocks are decoded the same way, up to bounds that keep an input quick
// (the rows and blocks past them decode like the ones before).
class HeadlessTab {
public:
    explicit HeadlessTab(const Input& input)
        : input(input)
    {
        rows.OnShowHidden = [this] { return this->input.showHidden; };
        rows.OnLinkNote = [this](int64_t number) { return base->Note(number); };
        rows.OnRow = [this](const Templates::TemplateRow& row) { take(row); };
    }

    // Queues a block of a container to be shown in the context.
    void Queue(const std::shared_ptr<Container>& container, int64_t block, const std::shared_ptr<ViewContext>& context)
    {
        if (container && block >= 0 && block < container->BlockCount() &&
            queued.insert({container.get(), block}).second)
            pending.push_back({container, block, context});
    }
    // Shows the queued blocks, and the ones their links lead to, up to kMaxBlocks.
    void ShowQueued()
    {
        for (size_t at = 0; at < pending.size() && at < kMaxBlocks; ++at) {
            const Pending next = pending[at];
            show(next.container, next.block, next.context);
        }
    }
    // The contexts the rules find on the disk, found once. A block of a partition is read in them
    // too (the deepest one holding it is its home, as over the partition's own contexts): running
    // the rules again over each partition shown took most of the time of such an input, and the
    // code it reaches is the code their run over the disk reaches (a map read over a partition is
    // read by the same reader as a map read over the disk).
    const Templates::ViewContextList& DiskContexts()
    {
        if (!contexts)
            contexts = Templates::FindAllViewContexts(input.disk);
        return *contexts;
    }

private:
    static constexpr size_t kMaxBlocks = 8;
    static constexpr size_t kMaxRows = 1000;

    // Thrown from a row past kMaxRows, it ends the template's rows at once (it is no std::exception,
    // which the decoding takes for a damaged element).
    struct Enough {};

    struct Pending {
        std::shared_ptr<Container> container;
        int64_t block;
        std::shared_ptr<ViewContext> context;
    };

    void show(const std::shared_ptr<Container>& container, int64_t block, const std::shared_ptr<ViewContext>& context)
    {
        const std::shared_ptr<DataCache> data = container->ReadBlockAt(block);
        if (!data)
            return;
        // As the view reads it: the block of the partition or volume that holds it, in that context.
        const Templates::LinkBase linkBase = Templates::LinkBase::Find(container, block, DiskContexts());
        std::shared_ptr<ViewContext> env = context;
        std::shared_ptr<DataCache> interpreted = linkBase.AtHome(*data);
        if (interpreted)
            env = linkBase.Home();
        else
            interpreted = data;
        // A block reached twice (a partition's first block as the disk's block a link names, and as
        // the partition's own first block) is read in the same home both times: decoded once.
        if (!decoded.insert({env.get(), interpreted->Container().get(), interpreted->BlockNumber()}).second)
            return;
        base = &linkBase;
        TemplatePtr best;
        std::vector<TemplatePtr> chosen = Templates::DetectTemplate(interpreted, env, best);
        if (input.chosen && std::find(chosen.begin(), chosen.end(), input.chosen) == chosen.end())
            chosen.push_back(input.chosen);
        for (const TemplatePtr& tmpl : chosen) {
            if (!tmpl->TheStruct())
                continue;
            shownIn = {container, context};
            made = 0;
            closed.clear();
            try {
                rows.Build(Templates::DataView::New(env, interpreted, tmpl, 0), tmpl->TheStruct().get());
                openFolders(std::move(closed));
            } catch (const Enough&) {
            }
        }
        base = nullptr;
    }

    // The user opening, from the top down, every folder the rows did not open themselves: the
    // children of each come right below it and are opened in turn, before the folder's next sibling.
    void openFolders(std::vector<Templates::TemplateRow> folders)
    {
        for (const Templates::TemplateRow& folder : folders) {
            if (made >= kMaxRows)
                return;
            std::vector<Templates::TemplateRow> inside;
            std::swap(closed, inside);
            rows.Expand(folder);
            std::swap(closed, inside);
            openFolders(std::move(inside));
        }
    }

    // A row made: counted, opened at once when it says so (as the view does), else kept for the
    // user to open when it is a folder; its link followed to the block the value names.
    void take(const Templates::TemplateRow& row)
    {
        if (++made > kMaxRows)
            throw Enough{};
        if (row.link && row.link->value() == "*")
            if (const std::optional<int64_t> target = base->Target(Globals::IntVal(row.value, false)))
                Queue(shownIn.first, *target, shownIn.second);
        if (row.folder && row.expand)
            rows.Expand(row);
        else if (row.folder)
            closed.push_back(row);
    }

    const Input& input;
    Templates::TemplateRows rows;
    size_t made = 0;                              // rows made through the template shown
    std::vector<Templates::TemplateRow> closed; // folders made at the level being made, to open
    const Templates::LinkBase* base = nullptr;
    std::pair<std::shared_ptr<Container>, std::shared_ptr<ViewContext>> shownIn;
    std::optional<Templates::ViewContextList> contexts; // the disk's
    std::vector<Pending> pending;
    std::set<std::pair<const Container*, int64_t>> queued;
    std::set<std::tuple<const ViewContext*, const Container*, int64_t>> decoded; // in their homes
};

// Shows the block in the view, through the template when one is given, and opens every folder
// row the way a user clicking down the list would, up to a bound on rows (widgets are slow under
// the sanitizers, and the rows past it decode like the ones before).
void ShowEverything(TemplateView& view, const std::shared_ptr<DataCache>& block,
                    const std::shared_ptr<ViewContext>& context, const TemplatePtr& tmpl)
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
}

int TemplatedBlock(const uint8_t* data, size_t size)
{
    const std::optional<Input> input = Unpack(data, size);
    if (!input)
        return 0;
    FuzzSupport::Unattended unattended;
    HeadlessTab tab(*input);
    tab.Queue(input->disk, input->shown, ViewContext::NewPartition(input->disk));
    // The containers window: every context the rules find, its columns, and its view at its first block.
    for (const std::shared_ptr<ViewContext>& context : tab.DiskContexts()) {
        for (const ViewContext::Column& column : context->DisplayColumn())
            ViewContext::ValueAsText(column.first, column.second);
        if (context->TheContainer() && context->TheContainer()->BlockCount() > 0)
            tab.Queue(context->TheContainer(), StartBlock(*context), context);
    }
    tab.ShowQueued();
    return 0;
}

void PrepareTemplatedBlockInView()
{
    ShippedTemplates();
    // The first view to draw text fills the font caches, which live as long as the program: done
    // here, they are not taken for a leak of the first input.
    const uint8_t warmUp[2 + 1024] = {1, 0};
    TemplatedBlockInView(warmUp, sizeof warmUp);
}

int TemplatedBlockInView(const uint8_t* data, size_t size)
{
    const std::optional<Input> input = Unpack(data, size);
    if (!input)
        return 0;
    FuzzSupport::Unattended unattended;
    TemplateView view;
    view.resize(600, 400);
    view.OnShowHidden = [&input] { return input->showHidden; };
    ShowEverything(view, input->disk->ReadBlockAt(input->shown), ViewContext::NewPartition(input->disk), input->chosen);

    // The containers window: the first context the rules find, shown at its first block through
    // the template the view picks for it.
    const auto contexts = Templates::FindAllViewContexts(input->disk);
    if (contexts.empty())
        return 0;
    const std::shared_ptr<ViewContext>& context = contexts.front();
    const std::shared_ptr<Container>& container = context->TheContainer();
    if (!container || container->BlockCount() <= 0)
        return 0;
    ShowEverything(view, container->ReadBlockAt(StartBlock(*context)), context, nullptr);
    return 0;
}

} // namespace FuzzEntries
