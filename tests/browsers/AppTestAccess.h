#pragma once
// The application's door for the tests of this program: one definition for all of them.

#include "app/App.h"

#include <functional>

struct AppTestAccess {
    static void StartUp() { App::StartUp({}); }
    static void Reset() { App::ResetForTest(); }
    static void SetProcessEnder(std::function<void(int)> ender) { App::SetProcessEnderForTest(std::move(ender)); }
};
