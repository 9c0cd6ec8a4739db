/*
 * Checks how a script's run ends when something other than its last statement ends it: a stop
 * request, the death of its fiber, an exhausted stack or a call back into itself. The fiber tests
 * put Run inside a Thread and drive the scheduler by hand, RunRound for single rounds and
 * RunUntilIdle to let everything finish. What happened is then read from the lists that
 * RecordingScript filled.
 */
#include "ScriptTestSupport.h"

#include "framework/Thread.h"

#include <gtest/gtest.h>

TEST(ScriptRunControl, RunawayLoopOnAFiberStopsOnRequestWhileAnotherFiberRuns)
{
    // An empty loop, and loops whose bodies of integer assignments run as one code.
    for (const char* loop : {"While True : Wend", "While True : s = s Xor 1 : Wend",
                             "For i As Int64 = 1 To 9223372036854775807 : s = s + i : Next"}) {
        SCOPED_TRACE(loop);
        RecordingScript script(std::string("Dim s As Int64 : Try : ") + loop + " : Catch : Print \"caught\" : End Try");
        ASSERT_TRUE(script.Precompile());
        bool scriptReturned = false;
        int otherTurns = 0;
        bool stopOther = false;
        Thread runner([&] {
            script.Run();
            scriptReturned = true;
        });
        Thread other([&] {
            while (!stopOther) {
                ++otherTurns;
                Thread::YieldNow();
            }
        });
        runner.Run();
        other.Run();
        // Fifty turns for the other fiber mean that the endless script loop keeps handing control
        // back; the cap on rounds ends the wait if the turns do not come.
        for (int round = 0; round < 10000 && otherTurns < 50; ++round)
            Thread::RunRound();
        EXPECT_GE(otherTurns, 50);
        EXPECT_TRUE(runner.IsRunning());
        script.RequestStop();
        // Has to be set before RunUntilIdle: while it is false the other fiber keeps yielding and
        // never ends.
        stopOther = true;
        ASSERT_TRUE(Thread::RunUntilIdle(10000));
        EXPECT_TRUE(scriptReturned);
        EXPECT_TRUE(script.printed.empty());  // the script's own Try does not catch a stop
        ASSERT_EQ(script.runtimeErrors.size(), 1u);
        EXPECT_EQ(script.runtimeErrors[0].message, "ScriptStoppedException: The script was stopped");
        EXPECT_EQ(script.runtimeErrors[0].line, 1);
        EXPECT_FALSE(script.IsRunning());
    }
}

TEST(ScriptRunControl, KillingTheFiberEndsTheScript)
{
    RecordingScript script("Try\nDo\nLoop\nCatch\nPrint \"caught\"\nEnd Try");
    bool returned = false;
    Thread runner([&] {
        script.Run();
        returned = true;
    });
    runner.Run();
    for (int round = 0; round < 5; ++round)
        Thread::RunRound();
    runner.Kill();
    ASSERT_TRUE(Thread::RunUntilIdle(10000));
    // Unlike a requested stop, a kill does not let Run return, so the statement after it is never
    // reached, and no error is recorded either.
    EXPECT_FALSE(returned);
    EXPECT_TRUE(script.printed.empty());
    EXPECT_TRUE(script.runtimeErrors.empty());
    EXPECT_FALSE(script.IsRunning());
}

TEST(ScriptRunControl, RecursionOnAFiberEndsInAnErrorNotACrash)
{
    RecordingScript script("Function R(n As Integer, s As String) As Integer\nReturn R(n + 1, s + \"x\") + 1\nEnd Function\n"
                           "x = R(0, \"\")");
    Thread runner([&] { script.Run(); });
    runner.SetStackSize(256 * 1024);
    runner.Run();
    ASSERT_TRUE(Thread::RunUntilIdle(10000));
    ASSERT_EQ(script.runtimeErrors.size(), 1u);
    EXPECT_EQ(script.runtimeErrors[0].line, 2);
    EXPECT_NE(script.runtimeErrors[0].message.find("StackOverflowException"), std::string::npos);
}

namespace {

// A host whose method runs the very script that calls it.
class ReenteringHost : public ScriptHost {
public:
    const HostBinding& ScriptBinding() const override
    {
        static const HostBinding binding = HostBinding().Method("RunAgain", &ReenteringHost::RunAgain);
        return binding;
    }
    void RunAgain() { script->Run(); }
    VxScript* script = nullptr;
};

} // namespace

TEST(ScriptRunControl, AScriptCannotRunInsideItsOwnRun)
{
    ReenteringHost host;
    RecordingScript script("RunAgain", &host);
    // Host and script refer to each other, so this can be set only once the script exists, yet
    // before the run, as RunAgain uses the pointer unchecked.
    host.script = &script;
    script.RunOnce();
    ASSERT_EQ(script.runtimeErrors.size(), 1u);
    EXPECT_EQ(script.runtimeErrors[0].message, "VxScriptAlreadyRunningException: The script is already running");
    EXPECT_FALSE(script.IsRunning());
}
