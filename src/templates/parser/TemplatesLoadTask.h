#pragma once
// The cooperative thread that loads the template file: it runs the parser once and hands the
// result to its callback. Its stack is twice the framework's default, since the parser descends
// once per nesting level of the file and through macros.

#include "framework/Thread.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace Templates {

class Parser;

class TemplatesLoadTask : public Thread {
public:
    using CallbackProc = std::function<void(bool ok)>;

    TemplatesLoadTask(std::filesystem::path file, std::shared_ptr<Parser> parser, CallbackProc callback);
    ~TemplatesLoadTask() override;

protected:
    void Body() override;

private:
    std::filesystem::path mFile;
    std::shared_ptr<Parser> mParser;
    CallbackProc mCallback;
};

} // namespace Templates
