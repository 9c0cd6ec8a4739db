#pragma once
// Template code, or a scan script, as a program of the script engine run against a data cursor
// through its host context. The code is wrapped so that a run-time error is caught inside the
// script, integer reads without a byte order get the template's, and element accesses with a literal
// path become constants or direct reads once the structure layout is known (FixupStructAccess).
// Compile errors come back as a text quoting the lines; a run-time error raises VxScriptException
// with the message and " (line N)", N being the code's line in the templates file.
//
// Compiled once, run any number of times. One object may be evaluated again while a run of it is
// suspended on another cooperative thread (template copies and fibers share expressions): such a
// run gets a twin of its own with its own host and engine state.

#include "framework/script/VxScript.h"
#include "templates/elements/DataView.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Templates {

class BaseElem;
class NamespaceCode;
class StructWrapper;
class TmplScriptContext;

class TmplScript : public VxScript {
public:
    // Template code: a new host, the wrapper text, the byte-order rewrite with the element's byte
    // order code (negative little-endian, positive big-endian, 0 none). Does not compile. The
    // namespace's global code is compiled once for all expressions that share it (NamespaceCode);
    // subroutines are the expression's own functions, which stand after it.
    TmplScript(const std::string& source, const BaseElem* elem, int32_t endianness, const std::string& globalCode,
               std::string nameSpace, std::string where, const std::string& subroutines = {});
    ~TmplScript() override;

    // Compiles; false with ErrorMessage set when the code does not compile (also for a bare 16-,
    // 32- or 64-bit read without a byte order: "endianness must be specified").
    bool Prepare();
    // One run against the cursor (none allowed); returns the host that ran it, whose p_ properties
    // hold the results. Raises VxScriptException for a run-time error or code that does not compile.
    TmplScriptContext& Execute(const DataViewPtr& cursor);
    const std::string& ErrorMessage() const { return mErrMsg; }
    // Replaces element accesses with a literal path that the layout resolves without data, then
    // compiles again (VxScriptException with the compile error text when that fails). Once per
    // object: a second call asserts "double fixup - clone missing?".
    void FixupStructAccess(StructWrapper* root);
    const std::string& DebugDescription() const { return mOrigSrc; }
    // The context the engine runs the code against.
    TmplScriptContext& Context() const { return *mContext; }

protected:
    // A script without code (the fixed integer expressions).
    TmplScript();
    // A script with its own host (scan scripts): no byte order, namespace, where text, element or
    // global code. It runs as written, without the wrapper that catches errors, so that an error
    // ends the run through RuntimeError with its own message and the line of the source.
    TmplScript(std::unique_ptr<TmplScriptContext> context, const std::string& source);

    void CompilerError(int line, int errorNumber, const std::string& message) override;
    void RuntimeError(int line, const RuntimeException& error) override;
    void Print(const std::string& text) override;
    std::string Input(const std::string& prompt) override;
    // A fresh host of the kind this script runs against, for its twins.
    virtual std::unique_ptr<TmplScriptContext> newContext() const;
    // The position named in a run-time error's " (line ...)": the template code's line.
    virtual std::string errorWhere() const { return mWhere; }

    // The namespace's global code as given (empty for none).
    const std::string& globalCode() const;

    std::unique_ptr<TmplScriptContext> mContext;
    std::string mErrMsg;
    bool fixupDone = false;
    std::string mOrigSrc;
    int32_t mOrigEndian = 0;
    // The expression's own functions; the namespace's global code is shared_.
    std::string mOrigSubroutines;
    bool mIsDynamic = false;
    std::string mNamespace;
    const BaseElem* mStructElem = nullptr;
    std::string mWhere;

private:
    struct TwinTag {};
    TmplScript(TwinTag, const TmplScript& original);
    // The wrapper constructor's work: normalise, wrap, rewrite byte orders, set source and host.
    void setup(const std::string& source, const std::string& globalCode, const std::string& subroutines,
               bool wrapped);
    // From here on the global code and the own code are compiled as one text.
    void compileAsOneText();
    // A twin that is not running, made on first need.
    TmplScript& idleTwin();

    std::shared_ptr<const NamespaceCode> shared_;
    bool missingByteOrder_ = false;
    bool prepared_ = false;
    std::vector<std::unique_ptr<TmplScript>> twins_;
};

} // namespace Templates
