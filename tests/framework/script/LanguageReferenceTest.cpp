// Runs every example of docs/script-language.md and compares what it prints with the output
// block that follows it, so the reference cannot drift from the engine.
#include "ScriptTestSupport.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

struct Example {
    int line;
    bool compileError;
    std::string code;
    bool hasOutput = false;
    std::string output;
};

std::vector<Example> Examples()
{
    std::istringstream in(TestSupport::ReadFile(TestSupport::SourceDir() / "docs" / "script-language.md"));
    std::vector<Example> examples;
    std::string line;
    int number = 0;
    std::string fence;  // the kind of block we are in, empty outside
    std::string body;
    int start = 0;
    bool afterExample = false;
    while (std::getline(in, line)) {
        ++number;
        if (fence.empty()) {
            if (line.rfind("```", 0) == 0 && line.size() > 3) {
                fence = line.substr(3);
                body.clear();
                start = number;
            } else if (!line.empty() && line.rfind("```", 0) != 0) {
                afterExample = false;
            }
            continue;
        }
        if (line != "```") {
            body += line + "\n";
            continue;
        }
        if (fence == "vxs" || fence == "vxs-compile-error") {
            examples.push_back({start, fence == "vxs-compile-error", body, false, {}});
            afterExample = true;
        } else if (fence == "output" && afterExample && !examples.empty()) {
            examples.back().hasOutput = true;
            examples.back().output = body;
            afterExample = false;
        }
        fence.clear();
    }
    return examples;
}

} // namespace

TEST(ScriptLanguageReference, EveryExampleRunsAsDocumented)
{
    std::vector<Example> examples = Examples();
    ASSERT_GE(examples.size(), 20u);
    for (const Example& ex : examples) {
        // The examples of host members run against the test host, which has PropInt, Data_uint8
        // and the p_ properties; the others do not notice it.
        TestHost host;
        RecordingScript script(ex.code, &host);
        if (ex.compileError) {
            EXPECT_FALSE(script.Precompile()) << "example at line " << ex.line;
            ASSERT_FALSE(script.compileErrors.empty()) << "example at line " << ex.line;
            std::string got = "line " + std::to_string(script.compileErrors[0].line) + ": " + script.compileErrors[0].message + "\n";
            EXPECT_EQ(got, ex.output) << "example at line " << ex.line;
            continue;
        }
        script.RunOnce();
        EXPECT_EQ(script.FirstError(), "") << "example at line " << ex.line;
        std::string printed;
        for (const auto& p : script.printed)
            printed += p + "\n";
        if (ex.hasOutput)
            EXPECT_EQ(printed, ex.output) << "example at line " << ex.line;
        else
            EXPECT_EQ(printed, "") << "example at line " << ex.line;
    }
}
