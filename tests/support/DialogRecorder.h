#pragma once
// Answers every dialog with one chosen button and keeps the requests, for as long as it lives.

#include "framework/Seams.h"

#include <vector>

struct DialogRecorder {
    std::vector<Seams::DialogRequest> shown;
    Seams::DialogAnswer::Button answer = Seams::DialogAnswer::Button::Action;

    DialogRecorder()
    {
        Seams::SetDialogResponder([this](const Seams::DialogRequest& r) {
            shown.push_back(r);
            return Seams::DialogAnswer{answer, {}};
        });
    }
    ~DialogRecorder() { Seams::SetDialogResponder(nullptr); }
};
