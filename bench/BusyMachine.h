#pragma once
// A machine made busy on purpose, for the rows judged there (PerfRows::BusyRow).

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Three processes per processor spinning at normal priority while it lives: the load average
// climbs to about three times the processors, as on a machine busy with builds.
class BusyMachine {
public:
    BusyMachine()
    {
        const unsigned spinners = 3 * std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < spinners; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                // Ends with the benchmark, however that ends.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile uint64_t turn = 0;
                for (;;)
                    turn = turn + 1;
            }
            if (pid > 0)
                pids.push_back(pid);
        }
    }
    ~BusyMachine()
    {
        for (pid_t pid : pids)
            ::kill(pid, SIGKILL);
        for (pid_t pid : pids)
            ::waitpid(pid, nullptr, 0);
    }
    BusyMachine(const BusyMachine&) = delete;
    BusyMachine& operator=(const BusyMachine&) = delete;

private:
    std::vector<pid_t> pids;
};
