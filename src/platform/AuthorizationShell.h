#pragma once
// Starts a program with administrator rights through pkexec and keeps a pipe to its standard input
// and output. The relaunch as root uses it on the program's own executable: the new copy answers
// with a start-up line over the pipe (AnswerRelaunch), so the old copy knows it may quit.
//
// pkexec clears the environment, so DISPLAY, XAUTHORITY, WAYLAND_DISPLAY and the user's
// preferences folder are handed over explicitly through env(1), as separate arguments: nothing is
// ever parsed by a shell, and no password passes through the pipe (pkexec asks through the
// desktop's own agent).

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

class AuthorizationShell {
public:
    AuthorizationShell();
    // Closes the pipe; a started program keeps running.
    virtual ~AuthorizationShell();
    AuthorizationShell(const AuthorizationShell&) = delete;
    AuthorizationShell& operator=(const AuthorizationShell&) = delete;

    // Starts the executable (its canonical path) as root and waits, yielding, until it has answered
    // the start-up line or ended. False when it did not start: ErrorNumber is then 0 when the user
    // cancelled the request for consent, else the reason (127: not authorised, or the errno of a
    // pkexec that cannot be started).
    virtual bool AuthorizeAndExecute(const std::string& path, const std::vector<std::string>* arguments);
    // Reads what the program wrote, without blocking; raises DataAvailable while output waits and
    // Completed when the program's output has ended.
    virtual void Poll();
    virtual std::string ReadAll();
    // To the program's input, only while live.
    virtual void Write(const std::string& text);
    virtual void WriteLine(const std::string& text);
    virtual int32_t ErrorNumber() const;
    // Why the last start failed, in words for the user: pkexec's own message when it gave one.
    // Empty after a success and when the user cancelled.
    const std::string& ErrorText() const { return errorText_; }
    bool IsLive() const { return live_; }

    std::function<void()> DataAvailable;
    std::function<void()> Completed;

    // The canonical path of the running executable.
    static std::string RunningExecutable();
    // In the copy started by AuthorizeAndExecute: tells the old copy that this one runs, then
    // detaches from the pipe, and switches the preferences to the user's folder. Does nothing in
    // a copy started otherwise. Call early at start-up.
    static void AnswerRelaunch();

private:
    void ClosePipe();
    bool WaitForStart();
    void readErrors();

    std::string buffer_;
    int toChild_ = -1;
    int fromChild_ = -1;
    int errorsFromChild_ = -1;
    std::string errorText_;
    pid_t child_ = -1;
    int32_t errNum_ = 0;
    bool live_ = false;
};
