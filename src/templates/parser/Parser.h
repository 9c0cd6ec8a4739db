#pragma once
// The reader of the template file: one parser per load. It reads the file into an XML document that
// keeps whitespace-only text and comments, walks its elements in document order (entry step,
// identifier scope, children, exit step), keeps the scoped symbols, the identifier scopes with their
// forward references, the recorded macros and the line counter, and ends a failed load with one
// parse-error report naming file, line and node.

#include "templates/parser/AutoReleaseDictAssignment.h"
#include "templates/parser/Registry.h"
#include "framework/RuntimeException.h"

#include <pugixml.hpp>

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class RuntimeException;

namespace Templates {

class AnyExpr;
class BaseElem;
class IntExpr;
class IntValProvider;
class StructElem;
class Template;
class UserAction;
using BaseElemPtr = std::shared_ptr<BaseElem>;
using IntValProviderPtr = std::shared_ptr<IntValProvider>;

class Parser {
public:
    // How deep elements may nest, counting the elements of every macro expansion: beyond it the
    // load ends with a "Stack Overflow" parse error (a macro that uses itself ends so).
    static constexpr int kMaxDepth = 200;

    Parser();
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Reads and walks the file; false after a parse error was reported (or the load was stopped).
    bool ParseFile(const std::filesystem::path& file);
    // Reads and walks a text as if it were the file of the given name (what ParseFile does after
    // reading the file).
    bool ParseText(std::string text, const std::string& fileName);

    // The parse assertion: raises "In node with <naming>:" + line end + message when the condition
    // is false, unless the program is quitting.
    void parseAssert(bool condition, const std::string& message);
    // The position text: the line counter in decimal.
    std::string currPos() const;
    int32_t CurrentLine() const { return currLineNum; }

    // Symbols, scopes and ids (used by the steps).
    std::string qualifiedID(const pugi::xml_node& element) const;
    std::string qualifiedID(const std::string& id) const;
    const SymbolTable& Symbols() const { return syms; }
    // The value under id in the innermost enclosing namespace that has it, else under the bare id.
    template <typename Value>
    const Value* lookup(const Registry<Value>& dict, const std::string& id) const
    {
        for (const std::any& ns : AutoReleaseDictAssignment::AllVersions(syms, "namespace")) {
            const auto& prefix = std::any_cast<const std::string&>(ns);
            if (const Value* found = dict.Find(prefix.empty() ? id : prefix + "." + id))
                return found;
        }
        return dict.Find(id);
    }
    void openIdentScope();
    void closeIdentScope();
    std::string replaceMacroArgs(const std::string& text) const;

    // The text content of a node (and, with allSiblings, its following siblings): its text
    // children in order; with counting, their line ends advance the line counter.
    std::string fetchText(pugi::xml_node node, bool counting, bool allSiblings);
    void countLines(pugi::xml_node node);

    // Where the parse-error report and the unknown-node message go; the module hands them to the
    // dialog seam, tests record them.
    struct Report {
        std::string message;
        std::string explanation;
    };
    using ReportSink = std::function<void(const Report&)>;
    void SetReportSink(ReportSink sink) { reportSink = std::move(sink); }

private:
    // What the walk keeps for one element while it handles it.
    struct Frame {
        pugi::xml_node node;
        std::string name;
        std::string pos; // the position text the walk handed the element
        std::vector<std::unique_ptr<AutoReleaseDictAssignment>> bindings;
        pugi::xml_node firstChild;
        std::string childrenPos;
        bool inMacro = false;
        bool skipExit = false;
        // Bindings are undone newest first, also when an error passes through the element.
        ~Frame()
        {
            while (!bindings.empty())
                bindings.pop_back();
        }
    };
    using Step = void (Parser::*)(Frame&);
    struct Steps {
        Step entry = nullptr;
        Step exit = nullptr;
        bool opensScope = false;
    };
    static const std::unordered_map<std::string, Steps>& StepTable();

    void walkFile();
    void parseNode(pugi::xml_node element, const std::string& pos, bool inMacro, int depth);
    void walkChildren(Frame& frame, int depth);
    void startLineCounter(const std::string& text, const pugi::xml_node& root);
    void reportFailure(const RuntimeException* error, const std::string& fileName);
    void show(const std::string& message, const std::string& explanation);
    std::string nodeNaming() const;

    void bind(Frame& frame, const std::string& key, std::any value);
    // A plain read of a bound symbol: "Key Not Found" when nothing binds it.
    const std::any& symbol(const std::string& key) const;
    // A read with a default: the value when bound, else an empty value.
    std::any symbolOr(const std::string& key) const;
    // The object bound to the key: "Key Not Found" when nothing binds it, "Nil Object" when it is
    // bound to nothing, "Illegal Cast" when it is of another class.
    template <typename T>
    std::shared_ptr<T> symbolAs(const std::string& key) const
    {
        std::shared_ptr<T> object = objectOf<T>(symbol(key), key);
        if (!object)
            throw NilObjectException("\"" + key + "\" holds nothing here");
        return object;
    }
    // The object bound to the key, or none when nothing (or nothing of that class) is bound.
    template <typename T>
    std::shared_ptr<T> symbolOrNull(const std::string& key) const
    {
        std::any value = symbolOr(key);
        const auto* object = std::any_cast<std::shared_ptr<T>>(&value);
        return object ? *object : nullptr;
    }
    template <typename T>
    static std::shared_ptr<T> objectOf(const std::any& value, const std::string& what)
    {
        if (!value.has_value())
            return nullptr;
        const auto* object = std::any_cast<std::shared_ptr<T>>(&value);
        if (!object)
            throw IllegalCastException("\"" + what + "\" holds an object of another kind");
        return *object;
    }
    // The expression in a "result" as the kind a rule needs: "Illegal Cast" for another kind.
    template <typename T>
    static std::shared_ptr<T> expressionAs(const std::any& result)
    {
        auto expression = std::dynamic_pointer_cast<T>(objectOf<AnyExpr>(result, "result"));
        if (!expression)
            throw IllegalCastException("the code gives an expression of another kind");
        return expression;
    }
    int32_t endianness() const;
    std::shared_ptr<Template> currentTemplate() const;
    void setContext(Template& t);
    // The integer expression of a count or size (a number, a script, "$path" or "%n").
    std::shared_ptr<IntExpr> makeIntExpr(const std::string& value, const std::string& elemId,
                                         const std::string& attribute, const std::string& pos);
    std::shared_ptr<AnyExpr> makeExpression(const Frame& frame, const std::string& type, const std::string& text);
    std::string ownText(const pugi::xml_node& node);
    void setSymbol(const std::string& key, std::any value); // a write in place

    // The global code in force (empty for none); valid until the symbols change.
    const std::string& globalCode() const;

    // Steps of the macros.
    void recordMacro(Frame& frame);
    void entryUseMacro(Frame& frame);
    // Steps of the declarations.
    void entryNamespace(Frame& frame);
    void entryEndianness(Frame& frame);
    void entryTemplate(Frame& frame);
    void exitTemplate(Frame& frame);
    void entryStructure(Frame& frame);
    void entrySelect(Frame& frame);
    void exitSelect(Frame& frame);
    void entryElement(Frame& frame);
    void exitElement(Frame& frame);
    void entryLink(Frame& frame);
    struct ElemTexts {
        std::string id, label, info;
    };
    BaseElemPtr makeElement(const Frame& frame, const ElemTexts& texts, IntValProviderPtr count,
                            IntValProviderPtr size);
    // Steps of code and rules.
    void exitCode(Frame& frame);
    void entryBindResult(Frame& frame);
    void exitMatch(Frame& frame);
    void exitSummary(Frame& frame);
    void exitValidation(Frame& frame);
    void entryViewFormatter(Frame& frame);
    void exitViewFormatter(Frame& frame);
    // Steps of contexts and their actions.
    void entryContext(Frame& frame);
    void exitContext(Frame& frame);
    void entryChildContext(Frame& frame);
    void exitChildContext(Frame& frame);
    void exitAddProperty(Frame& frame);
    void exitReadBlock(Frame& frame);
    void exitCopyProperty(Frame& frame);
    void exitSetTemplate(Frame& frame);
    void exitNewContainer(Frame& frame);
    void exitDisplayColumn(Frame& frame);
    void addAction(std::shared_ptr<UserAction> action);
    void entryTemplateTest(Frame& frame);
    void exitTemplateTest(Frame& frame);
    void exitHexdata(Frame& frame);

    SymbolTable syms;
    struct MacroRecord {
        pugi::xml_node node;
        std::string pos;
    };
    Registry<MacroRecord> macros;
    std::unique_ptr<pugi::xml_document> currDoc;
    pugi::xml_node currNode;
    std::vector<std::vector<std::pair<std::shared_ptr<StructElem>, std::string>>> scopeForwardRefs;
    int32_t currLineNum = 0;

    ReportSink reportSink;

    friend struct ParserTestAccess;
};

} // namespace Templates
