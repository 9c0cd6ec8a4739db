/*
 * Records the raw call stack when an exception is constructed and looks up the names only when
 * Stack is called; copies of an exception share the recorded frames.
 */
#include "framework/RuntimeException.h"

#include "framework/StackNames.h"

#include <boost/stacktrace.hpp>

struct RuntimeException::Frames {
    boost::stacktrace::stacktrace trace;
};

// Skips the innermost frame and keeps at most 64, so deep recursion loses its outermost callers.
RuntimeException::RuntimeException(std::string message, int errorNumber)
    : message_(std::move(message))
    , errorNumber_(errorNumber)
    , frames_(std::make_shared<Frames>(Frames{boost::stacktrace::stacktrace(1, 64)}))
{
}

RuntimeException::~RuntimeException() = default;
RuntimeException::RuntimeException(const RuntimeException&) = default;
RuntimeException& RuntimeException::operator=(const RuntimeException&) = default;

std::vector<std::string> RuntimeException::Stack() const
{
    if (fixedStack_)
        return *fixedStack_;
    std::vector<std::string> names;
    if (!frames_)
        return names;
    for (const auto& frame : frames_->trace) {
        std::string name = StackNames::Normalise(frame.name());
        // Frames of the exception machinery itself are not the caller's.
        if (name.empty() || StackNames::IsExceptionConstructor(name))
            continue;
        names.push_back(std::move(name));
    }
    return names;
}

void RuntimeException::SetStack(std::vector<std::string> stack)
{
    // A new vector instead of a write into the old one, which earlier copies may share.
    fixedStack_ = std::make_shared<std::vector<std::string>>(std::move(stack));
}

std::string RuntimeException::ClassName() const
{
    return StackNames::ClassName(typeid(*this));
}

std::unique_ptr<RuntimeException> RuntimeException::Clone() const
{
    // Copies as the base class: a derived kind must override this to keep its type.
    return std::make_unique<RuntimeException>(*this);
}
