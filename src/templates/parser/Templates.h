#pragma once
// The template module: everything the template file declares, for the life of the program. Init
// starts loading the file on a cooperative thread; every reader first waits for the load to end
// (WaitForLoadToFinish), then looks templates and structures up by namespaced id. The registries'
// keys compare without regard to letter case and enumerate in the order they were entered.

#include "templates/parser/Registry.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class Container;
class DataCache;
class MemoryBlock;
class RuntimeException;
class ViewContext;

namespace Templates {

class ContextCreator;
class ContextRules;
class DataView;
class Parser;
class StructWrapper;
class SwitchWrapper;
class Template;
class ViewFormatter;

// A template test of the file: the qualified id of the tested template and its test bytes.
struct TemplateTest {
    std::string id;
    std::shared_ptr<MemoryBlock> data; // none when the test has no bytes
};

// --- the registries (filled by the parser while a load runs) ---------------------------------------
Registry<std::shared_ptr<Template>>& Tmpls();
Registry<std::shared_ptr<StructWrapper>>& Structs();
Registry<std::shared_ptr<SwitchWrapper>>& Switches();
Registry<std::shared_ptr<ContextRules>>& Contexts();
Registry<std::shared_ptr<ViewFormatter>>& ViewFormatters();
Registry<std::string>& NameSpaceLabels();
std::vector<TemplateTest>& Tests();
// Enter a global structure or selection. One that replaces an earlier declaration of the same id
// keeps the earlier one for Unload to release: it may be embedded elsewhere, and may embed itself.
void DeclareStructure(const std::string& id, std::shared_ptr<StructWrapper> w);
void DeclareSelect(const std::string& id, std::shared_ptr<SwitchWrapper> w);

// --- loading ------------------------------------------------------------------------------------------
// Starts loading "templates.xml" of the resources folder and returns true. When the file is missing,
// asks "Essential file missing" (Quit / Ignore) and returns false when the program is to quit.
bool Init(const std::filesystem::path& resourcesFolder);
// Empties every registry and marks the templates as not loaded.
void Reset();
// Stops a load that runs and forgets everything: the state before Init (tests, the program's end).
void Unload();
// The end of a load, on the loader thread.
void notifyTemplatesLoaded(bool ok);
// Returns when no load runs any more. On the main context it shows the modal "Loading
// Templates..." window meanwhile (one window for nested waits); on another cooperative thread it
// yields until the load has ended (the loader thread itself never waits). The first wait after a
// failed load reports "Loading the Templates failed".
void WaitForLoadToFinish();
bool IsLoading();
// The parser of the load in progress, or none.
Parser* CurrentParser();

// The modal window in which the main context waits; the windows library supplies it, tests replace
// it. Without one the main context waits by running the event loop's rounds.
class WaitWindow {
public:
    virtual ~WaitWindow() = default;
    // Shows the window modally; returns once it has been hidden.
    virtual void ShowUntilHidden() = 0;
    // Asks for the window to be hidden from the main event loop; callable from any fiber.
    virtual void DoHide() = 0;
};
using WaitWindowFactory = std::function<std::unique_ptr<WaitWindow>()>;
void SetWaitWindowFactory(WaitWindowFactory factory);

// --- lookups --------------------------------------------------------------------------------------
// All templates sorted by qualified id, letter case ignored.
std::vector<std::shared_ptr<Template>> All();
// ns + id, then id in each enclosing namespace, then the bare id. ns is empty or ends in ".".
std::shared_ptr<Template> TemplateByID(const std::string& id, const std::string& ns);
// As TemplateByID, but the bare id is tried only with an empty ns.
std::shared_ptr<StructWrapper> StructByID(const std::string& id, const std::string& ns);
// The display label of a namespace ("n", "n." or "n.m."): for a nested one the labels of its
// enclosing namespaces joined by ":"; empty for the empty text.
std::string NameSpaceLabel(const std::string& ns);

// Makes this registry the one that the code below it reaches (template lookups, view formatters).
void InstallLookups();

// --- matching -------------------------------------------------------------------------------------
// The templates that match the block at offset 0 in the context, in the registry's order; best is
// the only match, else the match of the unique highest priority, else none.
std::vector<std::shared_ptr<Template>> DetectTemplate(const std::shared_ptr<DataCache>& data,
                                                      const std::shared_ptr<ViewContext>& context,
                                                      std::shared_ptr<Template>& best);

// --- context discovery ----------------------------------------------------------------------------
using ViewContextList = std::vector<std::shared_ptr<ViewContext>>;
// The view contexts of a container, depth first: each root rule's context, then everything derived
// from it. A rule or declaration that fails is left out (and logged); the walk is bounded.
ViewContextList FindAllViewContexts(const std::shared_ptr<Container>& container);
// Derives the children of the cursor's context by the declarations, appending them to result.
void analyseChildren(const std::vector<std::shared_ptr<ContextCreator>>& declarations, const DataView& cursor,
                     ViewContextList& result, int depth);
// The rules that serve the type (letter case ignored); for the empty type, the root rules.
std::vector<std::shared_ptr<ContextRules>> contextsForType(const std::string& type);
bool Contains(const ViewContextList& list, const ViewContext& context);
// Whether a context equal to this one stands in the list before the context itself.
bool OccursPreviously(const ViewContext& context, const ViewContextList& list);

} // namespace Templates
