/*
 * Lets a test run script text and look at the outcome as plain data. RecordingScript overrides the
 * engine's callbacks for errors, printing and input, and stores what they receive; RunOnce and
 * FirstError turn that into short strings to compare. TestHost is the optional other side, whose
 * methods and fields a script can use by name. Its state is public, so a test can prepare it
 * before a run and inspect it afterwards.
 */
#pragma once
// An engine that records its events, and a host that shows every kind of binding.

#include "framework/script/HostBinding.h"
#include "framework/script/VxScript.h"

#include <map>
#include <string>
#include <vector>

struct RecordedError {
    int line;
    int number;
    std::string message;
};

class RecordingScript : public VxScript {
public:
    explicit RecordingScript(const std::string& source, ScriptHost* host = nullptr)
    {
        SetSource(source);
        SetContext(host);
    }

    std::vector<RecordedError> compileErrors;
    // RunOnce empties only the printed lines; this class never clears either error list, so
    // FirstError after a second run can still report an error from the first.
    std::vector<RecordedError> runtimeErrors;
    std::vector<std::string> printed;
    std::string inputAnswer;
    std::string lastPrompt;

    // Compiles and runs once; the printed lines joined by "|".
    std::string RunOnce()
    {
        printed.clear();
        // Reset comes before Run so that a repeated RunOnce starts the script afresh.
        Reset();
        Run();
        std::string out;
        // The separator depends on the text so far, not on the position: an empty first line
        // followed by "a" gives "a", not "|a".
        for (const auto& p : printed)
            out += (out.empty() ? "" : "|") + p;
        return out;
    }
    std::string FirstError() const
    {
        // A compile error takes precedence over a runtime error. An empty result means neither was
        // recorded.
        if (!compileErrors.empty())
            return "compile " + std::to_string(compileErrors[0].line) + ": " + compileErrors[0].message;
        if (!runtimeErrors.empty())
            return "runtime " + std::to_string(runtimeErrors[0].line) + ": " + runtimeErrors[0].message;
        return "";
    }

protected:
    void CompilerError(int line, int number, const std::string& message) override
    {
        compileErrors.push_back({line, number, message});
    }
    void RuntimeError(int line, const RuntimeException& error) override
    {
        // The class name goes in front of the message, which lets tests tell exception types apart
        // by text alone.
        runtimeErrors.push_back({line, error.ErrorNumber(), error.ClassName() + ": " + error.Message()});
    }
    void Print(const std::string& text) override { printed.push_back(text); }
    std::string Input(const std::string& prompt) override
    {
        // Answers at once with the text the test prepared, and keeps only the latest prompt.
        lastPrompt = prompt;
        return inputAnswer;
    }
};

// A host shaped like the template scripts' one: overloads, ByRef, assignment forms, properties.
class TestHost : public ScriptHost {
public:
    const HostBinding& ScriptBinding() const override;

    bool p_HadRuntimeError = false;
    bool p_resultBool = false;
    int64_t p_resultInt = 0;
    std::string p_resultStr;
    double p_ratio = 0;
    int32_t p_small = 0;

    // The literal is split after \x08 because a hex escape would otherwise swallow the letters A
    // to F. The explicit length of 18 keeps the zero at position 14 and the three letters behind
    // it.
    std::string bytes = std::string("\x01\x02\x03\x04\x05\x06\x07\x08" "ABCDEF\0xyz", 18);
    std::map<std::string, int64_t> props;
    std::map<std::string, std::string> textProps;
    std::vector<std::string> log;

    int32_t Data_uint8(int32_t ofs);
    int32_t Data_uint8(int32_t ofs, int32_t level);
    int64_t Data_uint32le(int32_t ofs);
    int32_t Data_cstrlen(int32_t ofs);
    uint64_t BigValue();
    std::string Describe(int64_t v);
    std::string Describe(double v);
    std::string Describe(const std::string& v);
    int64_t PropInt(const std::string& name);
    int64_t PropInt(const std::string& name, int64_t fallback);
    void SetPropInt(const std::string& name, int64_t value);
    std::string PropStr(const std::string& name);
    void SetPropStr(const std::string& name, const std::string& value);
    double SplitDate(int64_t seconds, int32_t& year, int32_t& month, int32_t& day);
    bool DetectTemplate(std::string& best);
    std::vector<std::string> Names();
    void Error(const std::string& message);
    void DebugLog(const std::string& message) { log.push_back(message); }
};
