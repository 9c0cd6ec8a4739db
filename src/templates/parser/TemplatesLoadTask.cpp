/*
 * Runs the parser over the file on a cooperative thread and hands the outcome to the callback as
 * the last step.
 */
#include "templates/parser/TemplatesLoadTask.h"

#include "templates/parser/Parser.h"

namespace Templates {

TemplatesLoadTask::TemplatesLoadTask(std::filesystem::path file, std::shared_ptr<Parser> parser,
                                     CallbackProc callback)
    : mFile(std::move(file))
    , mParser(std::move(parser))
    , mCallback(std::move(callback))
{
    // Done in the constructor, so the size is set before Run is called.
    SetStackSize(StackSize() * 2);
}

TemplatesLoadTask::~TemplatesLoadTask() = default;

void TemplatesLoadTask::Body()
{
    bool ok = mParser->ParseFile(mFile);
    mCallback(ok);
}

} // namespace Templates
