/*
 * Checks how AuthorizationShell starts a program through pkexec and talks to it over a pipe, with
 * a shell script standing in for pkexec. The fixture puts that script first on PATH, so a launch
 * runs from AuthorizeAndExecute through the script to a second script acting as the program, whose
 * first output line is the answer the launch waits for. Later output is gathered by Poll and taken
 * with ReadAll. The last test takes the other side: a forked child plays the relaunched copy and
 * calls AnswerRelaunch.
 */
#include "platform/AuthorizationShell.h"
#include "platform/PlatformCF.h"

#include "framework/Seams.h"
#include "framework/Thread.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Puts a folder with a fake pkexec first on PATH (and only it, when asked), and restores PATH and
// the display variables afterwards. The real pkexec never runs in tests.
class FakePkexec : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A variable that was not set is kept as nullopt, so TearDown can unset it again instead
        // of leaving it set to an empty text.
        for (const char* name : {"PATH", "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"}) {
            const char* value = std::getenv(name);
            saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
        }
        // Fixed values make the argument vector predictable; with WAYLAND_DISPLAY unset, the
        // expected list holds just DISPLAY and XAUTHORITY.
        setenv("DISPLAY", ":42", 1);
        setenv("XAUTHORITY", "/home/u/.Xauthority", 1);
        unsetenv("WAYLAND_DISPLAY");
    }
    void TearDown() override
    {
        for (auto& [name, value] : saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

    std::filesystem::path Script(const std::string& name, const std::string& body)
    {
        auto path = dir / name;
        TestSupport::WriteFile(path, "#!/bin/sh\n" + body);
        // Without the execute bit the script could not be started, neither by path nor through the
        // PATH search.
        chmod(path.c_str(), 0755);
        return path;
    }
    void UsePkexec(const std::string& body, bool onlyIt = false)
    {
        Script("pkexec", body);
        // The new PATH is built as a separate string before setenv replaces the value that getenv
        // points to. Each call puts the folder in front again, which leaves the search result the
        // same.
        std::string path = dir.Path().string();
        if (!onlyIt)
            path += ":" + std::string(std::getenv("PATH"));
        setenv("PATH", path.c_str(), 1);
    }
    // Waits (bounded) until the child has made the file.
    bool WaitFor(const std::filesystem::path& file)
    {
        // 2000 rounds of 10 ms give the child about 20 seconds before the wait gives up.
        for (int i = 0; i < 2000 && !std::filesystem::exists(file); ++i)
            Thread::Sleep(10);
        return std::filesystem::exists(file);
    }

    TestSupport::TempDir dir;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

} // namespace

TEST_F(FakePkexec, RefusedOrFailedLaunchesReportTheReason)
{
    // The program exists, so the failures in the table come from pkexec; none of the fakes goes on
    // to run it.
    auto program = Script("program", "exit 0\n");
    struct Row {
        const char* name;
        const char* pkexec; // none: no pkexec on PATH at all
        int errorNumber;
        const char* text;   // told to the user
    };
    // Status 126 counts as the user's own choice, with number 0 and no text. Other statuses become
    // the error number, with the error output as text less its last newline; a silent 127 gets a
    // text of its own. The row without pkexec comes last because it replaces PATH, on which
    // UsePkexec builds.
    const Row rows[] = {
        {"user dismissed the request", "echo 'Error executing command as another user: Request dismissed' >&2\nexit 126\n",
         0, ""},
        {"not authorised, in pkexec's words",
         "echo 'Error executing command as another user: Not authorized' >&2\necho 'more' >&2\nexit 127\n", 127,
         "Error executing command as another user: Not authorized\nmore"},
        {"not authorised without a word", "exit 127\n", 127, "pkexec refused the request (not authorised)."},
        {"no agent", "echo 'No session for cookie' >&2\nexit 1\n", 1, "No session for cookie"},
        {"pkexec missing", nullptr, ENOENT, "pkexec could not be started: No such file or directory."},
    };
    for (const Row& row : rows) {
        if (row.pkexec)
            UsePkexec(row.pkexec);
        else
            setenv("PATH", (dir.Path() / "empty").c_str(), 1);
        AuthorizationShell shell;
        EXPECT_FALSE(shell.AuthorizeAndExecute(program.string(), nullptr)) << row.name;
        EXPECT_EQ(shell.ErrorNumber(), row.errorNumber) << row.name;
        EXPECT_EQ(shell.ErrorText(), row.text) << row.name;
        EXPECT_FALSE(shell.IsLive()) << row.name;
        // Removing a file that is not there is no error, so the row without pkexec passes here
        // too.
        std::filesystem::remove(dir / "pkexec");
    }
    AuthorizationShell shell;
    EXPECT_FALSE(shell.AuthorizeAndExecute((dir / "no such program").string(), nullptr));
    EXPECT_NE(shell.ErrorNumber(), 0);
}

TEST_F(FakePkexec, StartsTheCanonicalProgramWithAnArgumentVectorAndWaitsForItsAnswer)
{
    // The fake records its arguments one per line and runs them as pkexec would.
    UsePkexec("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/argv\"\nexec \"$@\"\n");
    // The program exits with 3 unless the variable given through env reached it. Its first line is
    // the answer; "hello" is ordinary output that must arrive later through Poll.
    auto program = Script("program",
                          "[ \"$DRAVIK_RELAUNCHED\" = 1 ] || exit 3\n"
                          "printf 'dravik: started as root\\nhello\\n'\n"
                          // Written whole before it has its name: the test reads it once it is there.
                          "echo \"$DISPLAY|$XAUTHORITY|$DRAVIK_PREFERENCES_FOLDER\" > \"$(dirname \"$0\")/env.part\"\n"
                          "mv \"$(dirname \"$0\")/env.part\" \"$(dirname \"$0\")/env\"\n");
    // Launching through a link makes the path passed in differ from the canonical one expected in
    // the arguments.
    std::filesystem::create_directory(dir / "link");
    std::filesystem::create_symlink(program, dir / "link" / "program");

    // A shell would act on these characters; they must arrive unchanged, each as one argument.
    const std::vector<std::string> args = {"a b; rm -rf /tmp/x", "$(id)"};
    AuthorizationShell shell;
    ASSERT_TRUE(shell.AuthorizeAndExecute((dir / "link" / "program").string(), &args));
    EXPECT_EQ(shell.ErrorNumber(), 0);
    EXPECT_TRUE(shell.IsLive());

    const std::string canonical = std::filesystem::canonical(program).string();
    // No wait is needed: the fake finishes this file before it runs the program, and the launch
    // returned after the program's answer.
    std::string argv = TestSupport::ReadFile(dir / "argv");
    // The comparison stops before the preferences folder, whose value depends on the machine; the
    // env file checks it below.
    EXPECT_EQ(argv.substr(0, argv.find("DRAVIK_PREFERENCES_FOLDER=")),
              "/usr/bin/env\nDISPLAY=:42\nXAUTHORITY=/home/u/.Xauthority\n");
    EXPECT_NE(argv.find("\nDRAVIK_RELAUNCHED=1\n" + canonical + "\na b; rm -rf /tmp/x\n$(id)\n"), std::string::npos)
        << argv;
    ASSERT_TRUE(WaitFor(dir / "env"));
    EXPECT_EQ(TestSupport::ReadFile(dir / "env"), ":42|/home/u/.Xauthority|" + PlatformCF::PreferencesFolder() + "\n");

    // What the new copy writes after its answer reaches Poll; the end of its output ends the shell.
    int completed = 0;
    shell.Completed = [&] {
        ++completed;
        shell.Write("ignored\n"); // the pipe is closed already
    };
    std::string output;
    // Reading straight after each Poll also catches text that arrives in the same round that ends
    // the shell. The answer line is not in the output, as the launch has used it up.
    for (int i = 0; i < 2000 && shell.IsLive(); ++i) {
        shell.Poll();
        output += shell.ReadAll();
        Thread::Sleep(5);
    }
    EXPECT_EQ(output, "hello\n");
    EXPECT_EQ(completed, 1);
    EXPECT_FALSE(shell.IsLive());
}

TEST_F(FakePkexec, PollReadsWhatWaitsInChunksAndKeepsItUntilTaken)
{
    UsePkexec("exec \"$@\"\n");
    // The program stays silent until it is sent a line, then writes 2500 bytes and makes "written"
    // after them. The closing cat keeps it running while its input is open, so the shell is still
    // live at the end.
    auto program = Script("program",
                          "printf 'dravik: started as root\\n'\n"
                          "read go\n"
                          "head -c 2500 /dev/zero | tr '\\0' x\n"
                          "touch \"$(dirname \"$0\")/written\"\n"
                          "cat > /dev/null\n");
    AuthorizationShell shell;
    int available = 0;
    shell.DataAvailable = [&] { ++available; };
    // Polling before the launch must do nothing and announce nothing.
    shell.Poll();
    ASSERT_TRUE(shell.AuthorizeAndExecute(program.string(), nullptr));
    shell.Poll();
    EXPECT_EQ(available, 0);
    shell.WriteLine("go");
    // Once the file exists all 2500 bytes are waiting in the pipe, so a single Poll can be
    // expected to gather them.
    ASSERT_TRUE(WaitFor(dir / "written"));

    // The count is shared by the whole process, so the difference is compared.
    const int beeps = Seams::BeepCount();
    shell.Poll();
    EXPECT_EQ(Seams::BeepCount() - beeps, 3); // 1024, 1024 and 452 bytes
    EXPECT_EQ(available, 1);
    shell.Poll(); // not taken: still there, announced again
    EXPECT_EQ(available, 2);
    EXPECT_EQ(shell.ReadAll(), std::string(2500, 'x'));
    EXPECT_EQ(shell.ReadAll(), "");
    EXPECT_TRUE(shell.IsLive());
}

TEST(AuthorizationShell, TheNewCopyAnswersOnceThenLeavesThePipe)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The environment changes and redirected outputs stay in the child and cannot disturb other
    // tests.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(p[1], STDOUT_FILENO);
        dup2(p[1], STDERR_FILENO); // pkexec hands the old copy both outputs
        setenv("DRAVIK_RELAUNCHED", "1", 1);
        setenv("DRAVIK_PREFERENCES_FOLDER", "/home/u/.config/Dravik", 1);
        AuthorizationShell::AnswerRelaunch();
        AuthorizationShell::AnswerRelaunch(); // the variables are gone: nothing more
        (void)!write(STDOUT_FILENO, "lost", 4);
        (void)!write(STDERR_FILENO, "lost", 4);
        // The report goes through p[1], which still leads to the pipe after both standard outputs
        // have left it. It shows that the folder is still known although its variable is gone.
        std::string report = PlatformCF::PreferencesFolder() + (std::getenv("DRAVIK_RELAUNCHED") ? "|set" : "|unset");
        (void)!write(p[1], report.data(), report.size());
        // Leaves without running the exit handlers or flushing the buffers copied from the test
        // process.
        _exit(0);
    }
    // While the parent held its own write end open, the read loop would never see the end of the
    // pipe.
    close(p[1]);
    std::string got;
    char chunk[256];
    for (ssize_t n; (n = read(p[0], chunk, sizeof chunk)) > 0;)
        got.append(chunk, size_t(n));
    close(p[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // One answer despite two calls, and neither "lost", shows that both outputs were moved off the
    // pipe.
    EXPECT_EQ(got, "dravik: started as root\n/home/u/.config/Dravik|unset");
}
