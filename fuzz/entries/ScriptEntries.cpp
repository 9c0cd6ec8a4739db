// The script engine: a text compiled and run for a bounded number of steps on a cooperative thread,
// the way templates and scan scripts run.
#include "FuzzEntries.h"
#include "FuzzSupport.h"

#include "framework/Thread.h"
#include "framework/script/VxScript.h"

#include <string>

namespace FuzzEntries {

namespace {

// Rounds of the scheduler the script may run for; each lets it take a few thousand steps.
constexpr int kRounds = 50;

class QuietScript : public VxScript {
protected:
    void Print(const std::string&) override {}
    std::string Input(const std::string&) override { return "1"; }
};

} // namespace

int Script(const uint8_t* data, size_t size)
{
    FuzzSupport::Unattended unattended;
    QuietScript script;
    script.SetSource(std::string(reinterpret_cast<const char*>(data), size));
    if (!script.Precompile())
        return 0;
    Thread runner([&script] { script.Run(); });
    runner.Run();
    for (int round = 0; round < kRounds && runner.IsRunning(); ++round)
        Thread::RunRound();
    script.RequestStop();
    runner.Kill();
    if (!Thread::RunUntilIdle(10000))
        FuzzSupport::Fault("the script did not stop");
    return 0;
}

} // namespace FuzzEntries
