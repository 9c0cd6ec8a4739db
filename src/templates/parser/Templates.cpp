/*
 * Keeps the declarations of the template file in one module state, loads them on a cooperative
 * thread and answers lookups and matching from them. Init creates the parser and the load task;
 * the task ends in notifyTemplatesLoaded, which drops the parser, and that is the change waiting
 * code watches for. Lookups by id search outwards through the namespaces, while DetectTemplate
 * tries the templates against a block. Unload has to release the wrappers before Reset empties the
 * registries. InstallLookups offers the same functions to other layers through TemplateLookup.
 */
#include "templates/parser/Templates.h"

#include "core/Exceptions.h"
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "templates/parser/Parser.h"
#include "templates/parser/Template.h"
#include "templates/parser/TemplatesLoadTask.h"
#include "templates/parser/ViewFormatter.h"
#include "templates/elements/StructWrapper.h"
#include "templates/elements/SwitchWrapper.h"
#include "templates/elements/TemplateChecks.h"
#include "templates/elements/ViewFormatters.h"
#include "templates/scripts/TemplateLookup.h"
#include "templates/scripts/ViewContext.h"

#include <algorithm>
#include <climits>

namespace Templates {

namespace {

struct ModuleState {
    Registry<std::shared_ptr<Template>> tmpls;
    Registry<std::shared_ptr<StructWrapper>> structs;
    Registry<std::shared_ptr<SwitchWrapper>> switches;
    Registry<std::shared_ptr<ContextRules>> contexts;
    Registry<std::shared_ptr<ViewFormatter>> viewFormatters;
    Registry<std::string> nameSpaceLabels;
    std::vector<TemplateTest> tests;
    std::vector<std::shared_ptr<StructWrapper>> replacedStructs;
    std::vector<std::shared_ptr<SwitchWrapper>> replacedSwitches;

    // Doubles as the flag for a load in progress, which IsLoading tests: Init sets it before the
    // task runs, and notifyTemplatesLoaded or Unload clears it.
    std::shared_ptr<Parser> pCurrParser;
    std::unique_ptr<TemplatesLoadTask> loadTask;
    // Not owned: it points at the window held by the WaitForLoadToFinish call that is showing it.
    WaitWindow* pProgressWin = nullptr;
    // Also set once a failed load has been reported, so true does not prove that the templates
    // loaded.
    bool pTemplatesOK = false;
    // A wait reports a failed load only once the program has tried to start one.
    bool started = false;
    WaitWindowFactory waitWindowFactory;
};

ModuleState& State()
{
    static ModuleState state;
    return state;
}

void ShowNote(const std::string& message, const std::string& explanation)
{
    Seams::DialogRequest request;
    request.message = message;
    request.explanation = explanation;
    request.icon = "note";
    Seams::AskUser(request);
}

// ns without its innermost name: "a.b." gives "a.", "a." gives ".".
std::string Outer(const std::string& ns)
{
    // The search starts at size - 2 to step over the closing dot, which would otherwise be the one
    // found.
    Exceptions::Assert(!ns.empty() && ns.back() == '.', "internal error: ns should end in '.'");
    size_t dot = ns.rfind('.', ns.size() - 2);
    return dot == std::string::npos ? "." : ns.substr(0, dot + 1);
}

// Searches from the innermost namespace outwards. For id "x" and ns "a.b." it tries "a.b.x", then
// "a.x", then "x" if bareIdLast is set; an empty ns tries "x" alone. When nothing is found the
// result is an empty Value, a null pointer for the registries used here.
template <typename Value>
Value ByID(const Registry<Value>& dict, const std::string& id, std::string ns, bool bareIdLast)
{
    while (true) {
        if (const Value* found = dict.Find(ns + id))
            return *found;
        if (ns.empty())
            return Value{};
        ns = Outer(ns);
        if (ns == ".") {
            if (!bareIdLast)
                return Value{};
            // The next round then looks up the bare id, and the test for an empty ns ends the loop
            // after it.
            ns.clear();
        }
        // Other cooperative threads may run here. No pointer from Find is held across the yield,
        // as each round looks up afresh.
        Thread::YieldNow();
    }
}

// Enters w under id; the declaration it replaces is kept in replaced for Unload to release.
template <typename Wrapper>
void Declare(Registry<std::shared_ptr<Wrapper>>& registry, std::vector<std::shared_ptr<Wrapper>>& replaced,
             const std::string& id, std::shared_ptr<Wrapper> w)
{
    // A null entry is not kept, because Unload calls ReleaseNow on the replaced wrappers without
    // testing them.
    if (const auto* earlier = registry.Find(id); earlier && *earlier)
        replaced.push_back(*earlier);
    registry.Set(id, std::move(w));
}

} // namespace

Registry<std::shared_ptr<Template>>& Tmpls() { return State().tmpls; }
Registry<std::shared_ptr<StructWrapper>>& Structs() { return State().structs; }
Registry<std::shared_ptr<SwitchWrapper>>& Switches() { return State().switches; }
Registry<std::shared_ptr<ContextRules>>& Contexts() { return State().contexts; }
Registry<std::shared_ptr<ViewFormatter>>& ViewFormatters() { return State().viewFormatters; }
Registry<std::string>& NameSpaceLabels() { return State().nameSpaceLabels; }
std::vector<TemplateTest>& Tests() { return State().tests; }

void DeclareStructure(const std::string& id, std::shared_ptr<StructWrapper> w)
{
    Declare(State().structs, State().replacedStructs, id, std::move(w));
}

void DeclareSelect(const std::string& id, std::shared_ptr<SwitchWrapper> w)
{
    Declare(State().switches, State().replacedSwitches, id, std::move(w));
}

// --- loading ------------------------------------------------------------------------------------------

bool Init(const std::filesystem::path& resourcesFolder)
{
    ModuleState& s = State();
    InstallLookups();
    // The program loads once; a second start (tests) replaces the first.
    if (s.loadTask)
        Unload();
    // Set after Unload, which clears it, and before the file check. If the file is missing and the
    // user picks Ignore, the first wait therefore still reports the failed load.
    s.started = true;
    std::filesystem::path file = resourcesFolder / "templates.xml";
    std::error_code ec;
    // With the error_code overload, a check that fails counts as a missing file instead of
    // throwing.
    if (!std::filesystem::exists(file, ec)) {
        Seams::DialogRequest request;
        request.icon = "stop";
        request.actionCaption = "Quit";
        request.cancelCaption = "Ignore";
        request.message = "Essential file missing";
        request.explanation = "The templates file can't be found (name: " + file.string() + ").";
        // Cancel carries the caption "Ignore", so ignoring gives true and the program goes on
        // without templates.
        return Seams::AskUser(request).button == Seams::DialogAnswer::Button::Cancel;
    }
    Reset();
    // The parser must be in place before the task runs: from here on IsLoading is true, and
    // lookups wait for the load rather than read a partly filled registry.
    s.pCurrParser = std::make_shared<Parser>();
    s.pCurrParser->SetReportSink([](const Parser::Report& report) { ShowNote(report.message, report.explanation); });
    s.loadTask = std::make_unique<TemplatesLoadTask>(file, s.pCurrParser, notifyTemplatesLoaded);
    s.loadTask->Run();
    return true;
}

// Leaves the parser, the load task and the started flag alone, so Init can call it just before it
// sets up a load. It does not call ReleaseNow; Unload does that first.
void Reset()
{
    ModuleState& s = State();
    s.pTemplatesOK = false;
    s.tmpls.Clear();
    s.structs.Clear();
    s.switches.Clear();
    s.contexts.Clear();
    s.viewFormatters.Clear();
    s.nameSpaceLabels.Clear();
    s.tests.clear();
    s.replacedStructs.clear();
    s.replacedSwitches.clear();
}

void Unload()
{
    // The wrappers are reached through the registries and the replaced lists, so ReleaseNow has to
    // run before Reset clears these. Afterwards wrappers that embed each other could no longer be
    // reached.
    ModuleState& s = State();
    // Structures and selects that embed themselves, directly or through others, would keep each
    // other alive.
    for (const auto& entry : s.structs.Entries())
        if (entry.value)
            entry.value->ReleaseNow();
    for (const auto& entry : s.switches.Entries())
        if (entry.value)
            entry.value->ReleaseNow();
    for (const auto& w : s.replacedStructs)
        w->ReleaseNow();
    for (const auto& w : s.replacedSwitches)
        w->ReleaseNow();
    Reset();
    s.loadTask.reset(); // a running load stops at its next yield, silently
    s.pCurrParser.reset();
    s.pProgressWin = nullptr;
    s.pTemplatesOK = false;
    s.started = false;
}

void notifyTemplatesLoaded(bool ok)
{
    ModuleState& s = State();
    // Dropping the parser ends the load for IsLoading. It comes before DoHide, so a main context
    // returning from its window finds the load over and does not go on waiting.
    s.pCurrParser.reset();
    s.pTemplatesOK = ok;
    if (s.pProgressWin)
        s.pProgressWin->DoHide();
    // Comes last, when the result is stored and the window has been told to hide, so a failing
    // check does not keep the waiting code waiting.
    Exceptions::Assert(s.tests.empty(), "<test> only allowed in selftest file");
}

bool IsLoading()
{
    return State().pCurrParser != nullptr;
}

Parser* CurrentParser()
{
    return State().pCurrParser.get();
}

void SetWaitWindowFactory(WaitWindowFactory factory)
{
    State().waitWindowFactory = std::move(factory);
}

void WaitForLoadToFinish()
{
    ModuleState& s = State();
    if (IsLoading()) {
        if (!Thread::OnMainContext()) {
            // A cooperative thread waits too, so that no lookup walks a registry being filled; the
            // loader itself goes on (its own steps look templates up).
            if (Thread::Current() != s.loadTask.get())
                while (IsLoading())
                    Thread::Sleep(5);
        } else if (!s.pProgressWin && s.waitWindowFactory) {
            std::unique_ptr<WaitWindow> window = s.waitWindowFactory();
            // Published before the window shows: notifyTemplatesLoaded needs the pointer to hide
            // it, and a nested wait sees it and opens no second window. It is cleared again before
            // the local owner destroys the window.
            s.pProgressWin = window.get();
            window->ShowUntilHidden();
            s.pProgressWin = nullptr;
        }
        // A nested wait shares the window that shows; every wait on the main context returns only
        // once the load has ended. While the loader has work it runs without pauses in between.
        while (IsLoading() && Thread::OnMainContext()) {
            // Yielding gives a running loader its next turn at once; when the loader is itself
            // pausing, the sleep keeps this loop from spinning.
            if (s.loadTask && s.loadTask->GetState() == Thread::State::Running)
                Thread::YieldNow();
            else
                Thread::Sleep(1);
        }
    }
    if (!s.pTemplatesOK && !IsLoading() && s.started) {
        // Set before the note is shown, so a wait that starts while the dialog is open does not
        // report the failure again.
        s.pTemplatesOK = true;
        ShowNote("Loading the Templates failed", "");
    }
}

// --- lookups --------------------------------------------------------------------------------------

std::vector<std::shared_ptr<Template>> All()
{
    WaitForLoadToFinish();
    // Pointers are sorted instead of the entries, so the registry keeps its order of entry, in
    // which DetectTemplate lists its matches. They stay valid because nothing yields before the
    // templates are copied out.
    std::vector<const Registry<std::shared_ptr<Template>>::Entry*> entries;
    for (const auto& entry : Tmpls().Entries())
        entries.push_back(&entry);
    std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
        return Registry<int>::Fold(a->key) < Registry<int>::Fold(b->key);
    });
    std::vector<std::shared_ptr<Template>> all;
    for (const auto* entry : entries)
        all.push_back(entry->value);
    return all;
}

std::shared_ptr<Template> TemplateByID(const std::string& id, const std::string& ns)
{
    // On the loader thread this returns at once, so a lookup made while parsing sees only the
    // templates entered so far.
    WaitForLoadToFinish();
    return ByID(Tmpls(), id, ns, true);
}

std::shared_ptr<StructWrapper> StructByID(const std::string& id, const std::string& ns)
{
    WaitForLoadToFinish();
    return ByID(Structs(), id, ns, false);
}

std::string NameSpaceLabel(const std::string& ns)
{
    std::vector<std::string> parts = SplitText(ns, '.');
    // Drops the empty part that a closing dot leaves, so "n.m." and "n.m" both look up "n.m". A
    // text of dots alone ends up with no parts and gives the empty label.
    while (!parts.empty() && parts.back().empty())
        parts.pop_back();
    if (parts.empty())
        return {};
    // A nested namespace has the composed label its declaration registered under the qualified id.
    std::string qid = parts.front();
    for (size_t i = 1; i < parts.size(); ++i)
        qid += "." + parts[i];
    return NameSpaceLabels().Get(qid);
}

// --- matching -------------------------------------------------------------------------------------

std::vector<std::shared_ptr<Template>> DetectTemplate(const std::shared_ptr<DataCache>& data,
                                                      const std::shared_ptr<ViewContext>& context,
                                                      std::shared_ptr<Template>& best)
{
    // The loop below yields between templates, so the load has to be over first; otherwise the
    // parser could add entries during the walk.
    WaitForLoadToFinish();
    std::vector<std::shared_ptr<Template>> matching;
    for (const auto& entry : Tmpls().Entries()) {
        if (entry.value->Matches(context, data, 0))
            matching.push_back(entry.value);
        Thread::YieldNow();
    }
    best = nullptr;
    // A single match wins whatever its priority. The loop below would miss one of priority
    // INT32_MIN, as it equals the starting value and would count as a tie.
    if (matching.size() == 1) {
        best = matching.front();
        return matching;
    }
    // The unique highest priority wins; a tie at the top leaves no best.
    int32_t bestPriority = INT32_MIN;
    // Priorities 5, 7, 7 leave no best, because the second 7 clears it; with 7, 7, 9 the 9 sets it
    // again. A match below the current top changes nothing.
    for (const auto& t : matching) {
        if (t->Priority() > bestPriority) {
            bestPriority = t->Priority();
            best = t;
        } else if (t->Priority() == bestPriority) {
            best = nullptr;
        }
    }
    return matching;
}

// --- the registry as the layers below reach it -------------------------------------------------

namespace {

class RegistryLookup : public TemplateLookup {
public:
    std::shared_ptr<TemplateIntf> TemplateByID(const std::string& id, const std::string& ns) override
    {
        // The namespace qualifier is needed: inside the class the bare name finds this member,
        // which would call itself.
        return Templates::TemplateByID(id, ns);
    }
    std::shared_ptr<StructWrapper> StructByID(const std::string& id, const std::string& ns) override
    {
        return Templates::StructByID(id, ns);
    }
    std::vector<std::shared_ptr<TemplateIntf>> DetectTemplate(const std::shared_ptr<DataCache>& block,
                                                              const std::shared_ptr<ViewContext>& context,
                                                              std::shared_ptr<TemplateIntf>& best) override
    {
        // The reference parameter has another pointer type and can't be passed on, so the result
        // goes through a local and is converted afterwards.
        std::shared_ptr<Template> chosen;
        std::vector<std::shared_ptr<Template>> found = Templates::DetectTemplate(block, context, chosen);
        best = chosen;
        return {found.begin(), found.end()};
    }
    std::string NameSpaceLabel(const std::string& ns) override { return Templates::NameSpaceLabel(ns); }
};

} // namespace

void InstallLookups()
{
    // Static, so that the pointer handed to TemplateLookup stays valid after this function
    // returns.
    static RegistryLookup lookup;
    TemplateLookup::Set(&lookup);
    // The registry is searched at each call, so formatters entered after this point, or by a later
    // load, are found too.
    SetViewFormatterLookup([](const std::string& name) -> std::shared_ptr<StrValProvider> {
        return ViewFormatters().Get(name);
    });
}

} // namespace Templates
