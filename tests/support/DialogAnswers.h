#pragma once
// Answers every dialog with the next button of a queue (the action button once it is empty) and
// keeps the requests, for tests that script a window's questions.

#include "framework/Seams.h"

#include <deque>
#include <vector>

namespace TestSupport {

// Both containers must outlive the responder (Seams::Reset ends it after every test).
inline void AnswerDialogsFrom(std::vector<Seams::DialogRequest>& shown,
                              std::deque<Seams::DialogAnswer::Button>& answers)
{
    Seams::SetDialogResponder([&shown, &answers](const Seams::DialogRequest& request) {
        shown.push_back(request);
        Seams::DialogAnswer answer;
        if (!answers.empty()) {
            answer.button = answers.front();
            answers.pop_front();
        }
        return answer;
    });
}

} // namespace TestSupport
