#pragma once
// Which threads wait for the user's answer to a question (a message, a file dialog): from the
// moment it is shown until it is answered. A window that says what a thread waits for has nothing
// to say while the thread waits for the user, and would cover the question it waits for.

class Thread;

namespace QuestionsAsked {

// One question of the current thread (none: the main context) for as long as it lives.
class Asking {
public:
    Asking();
    ~Asking();
    Asking(const Asking&) = delete;
    Asking& operator=(const Asking&) = delete;

private:
    const Thread* thread_;
};

// Whether a question of the thread (none: the main context) waits for its answer.
bool WaitsForAnswer(const Thread* thread);

} // namespace QuestionsAsked
