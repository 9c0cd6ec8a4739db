#include "templates/scripts/TmplScript.h"

#include "core/Exceptions.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "framework/script/Lexer.h"
#include "templates/elements/BaseElem.h"
#include "templates/elements/DataNeedsSizeParm.h"
#include "templates/elements/StructWrapper.h"
#include "templates/elements/TemplateConstants.h"
#include "templates/elements/TypeAsStringIntf.h"
#include "templates/scripts/NamespaceCode.h"
#include "templates/scripts/ScriptSource.h"
#include "templates/scripts/TmplScriptContext.h"

#include <optional>

namespace Templates {

namespace {

const char* const kEndiannessMissing = "endianness must be specified";
const char* const kUnknownRuntimeError = "A runtime error (exception) occured in the script";

// What an element access with a resolved path becomes, or none where it stays a run-time call: a
// size or an offset known without data, or a direct read that the host has, of a single integer
// (ElemInt) or a single text (ElemStr) whose size is known without data.
std::optional<std::string> replacementFor(ScriptSource::ElemAccess::Kind kind, const BaseElem& elem, int64_t offset,
                                          const HostBinding& host)
{
    using Kind = ScriptSource::ElemAccess::Kind;
    if (kind == Kind::Ofs)
        return std::to_string(offset);
    const int32_t size = elem.TotalSize(nullptr);
    if (kind == Kind::Size)
        return size >= 0 ? std::optional<std::string>(std::to_string(size)) : std::nullopt;
    auto* typed = dynamic_cast<const TypeAsStringIntf*>(&elem);
    if (!typed || elem.IsArray())
        return std::nullopt;
    const std::string type = typed->TypeAsString();
    if (!host.Methods(Lexer::Lowered("data_" + type)))
        return std::nullopt;
    const bool isText = dynamic_cast<const DataNeedsSizeParm*>(&elem) != nullptr;
    const bool isInteger = type.rfind("int", 0) == 0 || type.rfind("uint", 0) == 0;
    if (kind == Kind::Int && isInteger && !isText)
        return "Data_" + type + "(" + std::to_string(offset) + ")";
    if (kind == Kind::Str && isText && size >= 0)
        return "Data_" + type + "(" + std::to_string(offset) + "," + std::to_string(size) + ")";
    return std::nullopt;
}

// Lets the other cooperative threads run now and then during a rewrite on a fiber (the template
// loader's); on the main context a yield would handle events in the middle of it.
class RewriteYield {
public:
    void Step()
    {
        if (++steps_ % 64 == 0 && !Thread::OnMainContext())
            Thread::YieldNow();
    }

private:
    int steps_ = 0;
};

} // namespace

TmplScript::TmplScript() = default;

TmplScript::TmplScript(const std::string& source, const BaseElem* elem, int32_t endianness,
                       const std::string& globalCode, std::string nameSpace, std::string where,
                       const std::string& subroutines)
    : mContext(std::make_unique<TmplScriptContext>())
    , mOrigEndian(endianness)
    , mNamespace(std::move(nameSpace))
    , mStructElem(elem)
    , mWhere(std::move(where))
{
    setup(source, globalCode, subroutines, true);
}

TmplScript::TmplScript(std::unique_ptr<TmplScriptContext> context, const std::string& source)
    : mContext(std::move(context))
{
    setup(source, "", "", false);
}

TmplScript::TmplScript(TwinTag, const TmplScript& original)
    : mContext(original.newContext())
    , mOrigSrc(original.mOrigSrc)
    , mOrigEndian(original.mOrigEndian)
    , mOrigSubroutines(original.mOrigSubroutines)
    , mIsDynamic(original.mIsDynamic)
    , mNamespace(original.mNamespace)
    , mStructElem(original.mStructElem)
    , mWhere(original.mWhere)
    , shared_(original.shared_)
    , missingByteOrder_(original.missingByteOrder_)
{
    SetSource(original.Source());
    SetLibrary(original.Library());
    SetContext(mContext.get());
    Prepare();
}

TmplScript::~TmplScript() = default;

void TmplScript::setup(const std::string& source, const std::string& globalCode, const std::string& subroutines,
                       bool wrapped)
{
    mOrigSrc = ScriptSource::Normalise(source);
    mOrigSubroutines = ScriptSource::Normalise(subroutines);
    std::string text = ScriptSource::Wrap(mOrigSrc, mOrigSubroutines);
    missingByteOrder_ = !ScriptSource::FixupEndianAccess(text, mOrigEndian);
    // Unwrapped code has no byte order to add (only the check above), and keeps its lines as the
    // user numbers them.
    SetSource(wrapped ? std::move(text) : mOrigSrc);
    SetContext(mContext.get());
    mIsDynamic = true;
    if (!wrapped || globalCode.empty())
        return;
    shared_ = NamespaceCode::For(globalCode, mOrigEndian, mContext->ScriptBinding());
    missingByteOrder_ = missingByteOrder_ || shared_->MissingByteOrder();
    if (shared_->Library())
        SetLibrary(shared_->Library());
    else
        compileAsOneText();
}

void TmplScript::compileAsOneText()
{
    SetLibrary(nullptr);
    SetSource(shared_->Prepared() + "\n" + Source());
}

const std::string& TmplScript::globalCode() const
{
    static const std::string none;
    return shared_ ? shared_->Text() : none;
}

std::unique_ptr<TmplScriptContext> TmplScript::newContext() const
{
    return std::make_unique<TmplScriptContext>();
}

bool TmplScript::Prepare()
{
    mErrMsg.clear();
    if (missingByteOrder_) {
        mErrMsg = kEndiannessMissing;
    } else if (!Precompile() && LibraryConflict()) {
        compileAsOneText();
        Precompile();
    }
    prepared_ = mErrMsg.empty();
    return prepared_;
}

TmplScriptContext& TmplScript::Execute(const DataViewPtr& cursor)
{
    if (IsRunning())
        return idleTwin().Execute(cursor);
    if (!prepared_ && !Prepare())
        throw VxScriptException(mErrMsg);
    mErrMsg.clear();
    TmplScriptContext& host = *mContext;
    host.m_SetEnv(cursor, mNamespace);
    host.p_HadRuntimeError = false;
    host.p_RuntimeErrorMsg.clear();
    host.p_Where = mWhere;
    struct ResetAtEnd {
        TmplScriptContext& host;
        ~ResetAtEnd() { host.m_Reset(); }
    } resetAtEnd{host};
    Reset();
    Run();
    if (host.p_HadRuntimeError) {
        mErrMsg = host.p_RuntimeErrorMsg.empty() ? std::string(kUnknownRuntimeError) : host.p_RuntimeErrorMsg;
        throw VxScriptException(mErrMsg + " (line " + errorWhere() + ")");
    }
    return host;
}

TmplScript& TmplScript::idleTwin()
{
    for (const std::unique_ptr<TmplScript>& twin : twins_)
        if (!twin->IsRunning())
            return *twin;
    twins_.push_back(std::unique_ptr<TmplScript>(new TmplScript(TwinTag{}, *this)));
    return *twins_.back();
}

void TmplScript::FixupStructAccess(StructWrapper* root)
{
    Exceptions::Assert(!fixupDone, "double fixup - clone missing?");
    fixupDone = true;
    std::string text = " " + Source() + " ";
    RewriteYield yield;
    bool replaced = false;
    size_t end = text.size();
    // From the last access to the first, as a search for the last remaining access would go; an
    // access that cannot be resolved without data ends the rewrite, so it and every access in
    // front of it stay run-time calls.
    while (std::optional<ScriptSource::ElemAccess> access = ScriptSource::FindLastElemAccess(text, end)) {
        end = access->start;
        DataViewPtr at = root ? DataView::New()->EnterStruct(root, 0) : nullptr;
        BaseElemPtr elem;
        bool found = false;
        try {
            found = root && root->GetElemInfo(access->path, mStructElem, at, elem);
        } catch (const RuntimeException&) {
            found = false;
        }
        if (!found || !elem)
            break;
        std::optional<std::string> replacement =
            replacementFor(access->kind, *elem, at->Offset(LevelElement), mContext->ScriptBinding());
        if (replacement) {
            text.replace(access->start, access->length, *replacement);
            replaced = true;
        }
        yield.Step();
    }
    // Code without a replacement stands as it was compiled.
    if (!replaced && prepared_)
        return;
    SetSource(text);
    if (!Prepare())
        throw VxScriptException(mErrMsg);
}

void TmplScript::CompilerError(int line, int errorNumber, const std::string& message)
{
    mErrMsg = ScriptSource::CompileErrorText(Source(), line, errorNumber, message);
}

void TmplScript::RuntimeError(int, const RuntimeException& error)
{
    mContext->p_HadRuntimeError = true;
    if (!error.Message().empty())
        mContext->p_RuntimeErrorMsg = error.Message();
}

void TmplScript::Print(const std::string& text)
{
    Seams::DialogRequest request;
    request.message = text;
    request.icon = "note";
    Seams::AskUser(request);
}

std::string TmplScript::Input(const std::string&)
{
    return {};
}

} // namespace Templates
