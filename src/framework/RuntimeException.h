#pragma once
// The framework's exception kinds. Every error the program raises on purpose derives from
// RuntimeException, which carries a message and the call stack at the point of construction.

#include <memory>
#include <string>
#include <vector>

class RuntimeException : public std::exception {
public:
    explicit RuntimeException(std::string message = {}, int errorNumber = 0);
    ~RuntimeException() override;
    RuntimeException(const RuntimeException&);
    RuntimeException& operator=(const RuntimeException&);

    const std::string& Message() const { return message_; }
    void SetMessage(std::string message) { message_ = std::move(message); }
    int ErrorNumber() const { return errorNumber_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // The call stack, innermost first, one "Module.Function" entry per frame.
    virtual std::vector<std::string> Stack() const;
    void SetStack(std::vector<std::string> stack);

    // Full class name with "." between scopes ("Templates.TemplateException").
    virtual std::string ClassName() const;
    // A heap copy of the same dynamic type; lets callers leave a catch block before yielding.
    virtual std::unique_ptr<RuntimeException> Clone() const;

private:
    struct Frames;
    std::string message_;
    int errorNumber_ = 0;
    std::shared_ptr<Frames> frames_;
    std::shared_ptr<std::vector<std::string>> fixedStack_;
};

// Declares a framework exception kind derived from Base.
#define DRAVIK_EXCEPTION(Name, Base)                                                   \
    class Name : public Base {                                                         \
    public:                                                                            \
        using Base::Base;                                                              \
        std::unique_ptr<RuntimeException> Clone() const override                       \
        {                                                                              \
            return std::make_unique<Name>(*this);                                      \
        }                                                                              \
    };

DRAVIK_EXCEPTION(IllegalCastException, RuntimeException)
DRAVIK_EXCEPTION(KeyNotFoundException, RuntimeException)
DRAVIK_EXCEPTION(NilObjectException, RuntimeException)
DRAVIK_EXCEPTION(OutOfBoundsException, RuntimeException)
DRAVIK_EXCEPTION(OutOfMemoryException, RuntimeException)
DRAVIK_EXCEPTION(VxScriptAlreadyRunningException, RuntimeException)
DRAVIK_EXCEPTION(RegExException, RuntimeException)
DRAVIK_EXCEPTION(ShellNotRunningException, RuntimeException)
DRAVIK_EXCEPTION(StackOverflowException, RuntimeException)
DRAVIK_EXCEPTION(TypeMismatchException, RuntimeException)
DRAVIK_EXCEPTION(UnsupportedFormatException, RuntimeException)
DRAVIK_EXCEPTION(InvalidParentException, RuntimeException)
DRAVIK_EXCEPTION(ThreadEndException, RuntimeException)
DRAVIK_EXCEPTION(EndException, RuntimeException)
DRAVIK_EXCEPTION(RegExSearchPatternException, RegExException)
DRAVIK_EXCEPTION(ShellNotAvailableException, RuntimeException)
DRAVIK_EXCEPTION(VxScriptException, RuntimeException)
DRAVIK_EXCEPTION(XmlException, RuntimeException)
DRAVIK_EXCEPTION(FunctionNotFoundException, RuntimeException)
