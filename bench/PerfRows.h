#pragma once
// The rows of the performance table: each side of a row run several times, the two sides taking
// turns (ours, then the reference, then ours again...), so that a change of load hits both alike;
// a first pair runs before them and does not count.
// A row prints min/median/max seconds of each side, the ratio of the medians and its goal, and the
// machine's load average before and after its runs: a row that ran on a busy machine says so. A
// row with a goal prints the spread of its runs: the middle half of the ratios of its pairs (each
// run of ours against the reference's run in the same turn, so that a change of load that hits
// both sides of a turn alike leaves its ratio as it was). It meets its goal only when the ratio of
// the medians and the whole spread are within it: a ratio of medians under the goal with a spread
// reaching over it is "too close to call", a goal met by chance, and misses. While its pairs are
// too close to call, a row with a goal takes further turns (up to MaxRuns()): a passing disturbance
// (the dirty pages of the row before written out, a pause of the machine) that slowed a few of its
// first pairs is then a few among many, and no longer decides the verdict. A row misses too when
// the two sides' results differ. MissList() names every row that missed, and a program exits with
// ExitCode().
//
// A row comparing work that is not the same (an in-process call against a tool launch that does
// more) prints both sides' times and no ratio, and has no goal. A row on a machine made busy on
// purpose is judged by BusyRow instead.

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace PerfRows {

struct Side {
    std::string name;
    std::function<std::string()> run; // gives its result, for the check that both sides agree
    std::function<void()> before = {}; // off the clock, before every run (may be empty)
    // Off the clock, after every run: what the run left looked at, giving the result compared in
    // place of the run's own (may be empty).
    std::function<std::string(const std::string&)> judge = {};
};

// A side's runs, or a row's pairs (each pair's ratio in place of seconds).
struct Times {
    std::vector<double> seconds; // sorted
    double Min() const { return seconds.front(); }
    double Median() const { return seconds[seconds.size() / 2]; }
    double Max() const { return seconds.back(); }
    // The first and third quartiles: the middle half of the runs lies between them.
    double Low() const { return seconds[(seconds.size() - 1) / 4]; }
    double High() const { return seconds[seconds.size() - 1 - (seconds.size() - 1) / 4]; }
};

inline int& Runs()
{
    static int runs = 9;
    return runs;
}

// A row runs more than Runs() times until each side's counted runs add up to this many seconds
// (at most MaxRuns() times): a pause of the machine lasts a second or two (here a virtual machine's
// memory faulted back in from its host), which is a third of the runs of a row whose sides take a
// quarter of a second each, and would move the quartiles; among the runs of 4 seconds it is a few.
inline double& MinSeconds()
{
    static double seconds = 4;
    return seconds;
}

inline int MaxRuns()
{
    return 6 * Runs();
}

// Only the rows whose label holds this text run ("" for all).
inline std::string& Only()
{
    static std::string only;
    return only;
}

// Rows whose label holds any of these texts do not run: a row whose label is part of a longer one
// (the busy-machine twin of a row) is picked alone with --only and --skip together.
inline std::vector<std::string>& Skip()
{
    static std::vector<std::string> skip;
    return skip;
}

inline std::vector<std::string>& MissList()
{
    static std::vector<std::string> misses;
    return misses;
}

// Reads "--runs N", "--seconds S", "--only TEXT" and "--skip TEXT" (any number of them) from the
// command line.
inline void ParseArguments(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--runs")
            Runs() = std::max(1, std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--seconds")
            MinSeconds() = std::max(0.0, std::atof(argv[i + 1]));
        if (std::string(argv[i]) == "--only")
            Only() = argv[i + 1];
        if (std::string(argv[i]) == "--skip")
            Skip().push_back(argv[i + 1]);
    }
}

inline bool Wanted(const std::string& label)
{
    return label.find(Only()) != std::string::npos &&
           std::none_of(Skip().begin(), Skip().end(),
                        [&label](const std::string& text) { return label.find(text) != std::string::npos; });
}

inline void Miss(const std::string& label, const std::string& why)
{
    MissList().push_back(label + ": " + why);
    std::printf("  MISSED: %s\n", why.c_str());
    std::fflush(stdout);
}

// The load averages over 1, 5 and 15 minutes as /proc/loadavg gives them, and the processors.
inline std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(in >> one >> five >> fifteen))
        return "load average unknown";
    return "load average " + one + " " + five + " " + fifteen + " on " +
           std::to_string(std::thread::hardware_concurrency()) + " processors";
}

// Whether a row's runs meet its goal: the ratio of the medians and the third quartile of its pairs'
// ratios are both within it.
inline bool Met(const Times& pairs, double ratio, double goal)
{
    return ratio <= goal && pairs.High() <= goal;
}

// The verdict on a ratio of medians against its goal, with "too close to call" when the middle half
// of the pairs' ratios reaches over the goal.
inline std::string Verdict(const Times& pairs, double ratio, double goal)
{
    char spread[112];
    std::snprintf(spread, sizeof spread, "%s (middle half of the pairs %.2fx to %.2fx)",
                  ratio <= goal && !Met(pairs, ratio, goal) ? ", too close to call" : "", pairs.Low(), pairs.High());
    return (Met(pairs, ratio, goal) ? "met" : "MISSED") + std::string(spread);
}

inline double Seconds(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline void PrintTimes(const std::string& name, const Times& t)
{
    std::printf("  %-30s min %8.4f  median %8.4f  max %8.4f s\n", name.c_str(), t.Min(), t.Median(), t.Max());
}

// The ratios of the pairs so far (sorted); true when they settle the row's verdict.
using Settled = std::function<bool(const std::vector<double>& ratios)>;

// Runs both sides Runs() times, taking turns, and prints the label and both sides' times; the
// results of the last runs in resultA/resultB, and the ratio of each turn's two runs in pairs.
// With settled, the turns go on past their usual number (up to MaxRuns()) until it says so.
inline void Interleave(const std::string& label, const Side& ours, const Side& reference, Times& a, Times& b,
                       std::string& resultA, std::string& resultB, Times& pairs, const Settled& settled = nullptr)
{
    std::printf("%s\n  before: %s\n", label.c_str(), LoadAverage().c_str());
    std::fflush(stdout);
    const auto pair = [&](std::vector<double>& timesA, std::vector<double>& timesB) {
        if (ours.before)
            ours.before();
        timesA.push_back(Seconds([&] { resultA = ours.run(); }));
        if (ours.judge)
            resultA = ours.judge(resultA);
        if (reference.before)
            reference.before();
        timesB.push_back(Seconds([&] { resultB = reference.run(); }));
        if (reference.judge)
            resultB = reference.judge(resultB);
    };
    // A first pair that does not count: the first runs of a row pay for what the row before left
    // behind (its dirty pages being written back, the memory it freed, its spinning processes
    // winding down), whichever side happens to run first.
    std::vector<double> warmA, warmB;
    pair(warmA, warmB);
    const auto ratios = [&] {
        std::vector<double> r;
        for (size_t k = 0; k < a.seconds.size(); ++k)
            r.push_back(b.seconds[k] > 0 ? a.seconds[k] / b.seconds[k] : HUGE_VAL);
        std::sort(r.begin(), r.end());
        return r;
    };
    const auto enough = [&] {
        const auto sum = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); };
        const int runs = int(a.seconds.size());
        return runs >= MaxRuns() ||
               (runs >= Runs() && sum(a.seconds) >= MinSeconds() && sum(b.seconds) >= MinSeconds() &&
                (!settled || settled(ratios())));
    };
    while (!enough())
        pair(a.seconds, b.seconds);
    std::printf("  first pair, not counted (s): %.3f/%.3f\n", warmA.front(), warmB.front());
    // The runs in the order they ran, so that a spread can be told from a slow start.
    std::string order;
    for (size_t k = 0; k < a.seconds.size(); ++k) {
        char pair[48];
        std::snprintf(pair, sizeof pair, " %.3f/%.3f", a.seconds[k], b.seconds[k]);
        order += pair;
        pairs.seconds.push_back(b.seconds[k] > 0 ? a.seconds[k] / b.seconds[k] : HUGE_VAL);
    }
    std::sort(pairs.seconds.begin(), pairs.seconds.end());
    std::sort(a.seconds.begin(), a.seconds.end());
    std::sort(b.seconds.begin(), b.seconds.end());
    std::printf("  after:  %s\n  runs in order (s):%s\n", LoadAverage().c_str(), order.c_str());
    PrintTimes(ours.name, a);
    PrintTimes(reference.name, b);
}

// A row of the same work done two ways. goal > 0: the ratio of the medians (ours / reference) must
// be at most goal. sameResults false: the sides' results are told apart by nature (a row for scale)
// and not compared. Returns the ratio (0 when the row did not run).
inline double Row(const std::string& label, const Side& ours, const Side& reference, double goal,
                  bool sameResults = true)
{
    if (!Wanted(label))
        return 0;
    Times a, b, pairs;
    std::string resultA, resultB;
    // Settled once the middle half of the pairs lies within the goal, or their median over it.
    const Settled settled = [goal](const std::vector<double>& ratios) {
        const Times sofar{ratios};
        return sofar.High() <= goal || sofar.Median() > goal;
    };
    Interleave(label, ours, reference, a, b, resultA, resultB, pairs, goal > 0 ? settled : Settled());
    const double ratio = b.Median() > 0 ? a.Median() / b.Median() : 0;
    char line[256];
    if (goal > 0)
        std::snprintf(line, sizeof line, "ratio %.2fx (goal at most %.2fx: %s)", ratio, goal,
                      Verdict(pairs, ratio, goal).c_str());
    else
        std::snprintf(line, sizeof line, "ratio %.2fx (no goal)", ratio);
    if (sameResults)
        std::printf("  %s, results %s: %s\n", line, resultA == resultB ? "agree" : "DIFFER", resultA.c_str());
    else
        std::printf("  %s: %s / %s\n", line, resultA.c_str(), resultB.c_str());
    if (sameResults && resultA != resultB)
        Miss(label, "the results differ: " + resultA + " / " + resultB);
    for (const std::string* result : {&resultA, &resultB})
        if (result->rfind("failed", 0) == 0)
            Miss(label, *result);
    if (goal > 0 && !Met(pairs, ratio, goal))
        Miss(label, line);
    std::fflush(stdout);
    return ratio;
}

// The bounds within which the median of the pairs' ratios lies, 19 times in 20, whatever their
// spread: the order statistics around the middle (the sign test's interval; the whole range for
// fewer than six pairs).
inline std::pair<double, double> MedianBounds(const std::vector<double>& sorted)
{
    const double n = double(sorted.size());
    const double half = 0.98 * std::sqrt(n); // 1.96 standard deviations of a binomial count, halved
    const size_t low = size_t(std::max(0.0, std::floor(n / 2 - half)));
    const size_t high = size_t(std::min(n - 1, std::ceil(n / 2 + half - 1)));
    return {sorted[std::min(low, sorted.size() - 1)], sorted[high]};
}

// A row on a machine made busy on purpose: every run waits on the scheduler, whose pauses make
// single pairs spread far on both sides of their middle (dd itself from 0.3 s to 1.4 s), so that the
// middle half of the pairs straddles any goal and a verdict taken from it flips between runs. Here
// the verdict is on the median of the pairs' ratios: the turns go on until the bounds within which
// that median lies, 19 times in 20, are both within the goal (met) or both over it (missed), or
// MaxRuns() turns were taken; bounds still around the goal then are "too close to call", a miss.
inline double BusyRow(const std::string& label, const Side& ours, const Side& reference, double goal)
{
    if (!Wanted(label))
        return 0;
    Times a, b, pairs;
    std::string resultA, resultB;
    const Settled settled = [goal](const std::vector<double>& ratios) {
        const auto [low, high] = MedianBounds(ratios);
        return high <= goal || low > goal;
    };
    Interleave(label, ours, reference, a, b, resultA, resultB, pairs, settled);
    const double median = pairs.Median();
    const auto [low, high] = MedianBounds(pairs.seconds);
    const bool met = high <= goal;
    char line[256];
    std::snprintf(line, sizeof line,
                  "median of the %zu pairs' ratios %.2fx (goal at most %.2fx: %s%s (it lies between %.2fx and %.2fx, "
                  "19 times in 20))",
                  pairs.seconds.size(), median, goal, met ? "met" : "MISSED",
                  !met && low <= goal ? ", too close to call" : "", low, high);
    std::printf("  %s, results %s: %s\n", line, resultA == resultB ? "agree" : "DIFFER", resultA.c_str());
    if (resultA != resultB)
        Miss(label, "the results differ: " + resultA + " / " + resultB);
    for (const std::string* result : {&resultA, &resultB})
        if (result->rfind("failed", 0) == 0)
            Miss(label, *result);
    if (!met)
        Miss(label, line);
    std::fflush(stdout);
    return median;
}

// A row of two pieces of work that are not the same: both timed, taking turns, and no ratio.
inline void Unlike(const std::string& label, const Side& ours, const Side& other)
{
    if (!Wanted(label))
        return;
    Times a, b, pairs;
    std::string resultA, resultB;
    Interleave(label, ours, other, a, b, resultA, resultB, pairs);
    std::printf("  not the same work: no ratio, no goal (%s / %s)\n", resultA.c_str(), resultB.c_str());
    std::fflush(stdout);
}

// One side against a time of its own: the median and the third quartile must be at most
// goalSeconds. A result starting with "failed" is a miss too.
inline void Alone(const std::string& label, const Side& side, double goalSeconds)
{
    if (!Wanted(label))
        return;
    Times a;
    std::string result;
    std::printf("%s\n  before: %s\n", label.c_str(), LoadAverage().c_str());
    std::fflush(stdout);
    // As in a row of two sides, the first run does not count, and a quick side runs more often.
    double counted = 0;
    for (int k = 0; k <= Runs() || (counted < MinSeconds() && k <= MaxRuns()); ++k) {
        if (side.before)
            side.before();
        const double seconds = Seconds([&] { result = side.run(); });
        if (k > 0) {
            a.seconds.push_back(seconds);
            counted += seconds;
        }
    }
    std::sort(a.seconds.begin(), a.seconds.end());
    std::printf("  after:  %s\n", LoadAverage().c_str());
    PrintTimes(side.name, a);
    char line[256];
    const bool met = a.Median() <= goalSeconds && a.High() <= goalSeconds;
    std::snprintf(line, sizeof line, "median %.1f ms (goal at most %.0f ms: %s%s)", a.Median() * 1e3, goalSeconds * 1e3,
                  met ? "met" : "MISSED", a.Median() <= goalSeconds && !met ? ", too close to call" : "");
    std::printf("  %s: %s\n", line, result.c_str());
    if (result.rfind("failed", 0) == 0)
        Miss(label, result);
    if (!met)
        Miss(label, line);
    std::fflush(stdout);
}

// A figure against its goal (the figure at most the goal), printed as "<what> <value> <unit>".
inline void Figure(const std::string& label, double value, double goal, const char* unit)
{
    if (!Wanted(label))
        return;
    char line[160];
    std::snprintf(line, sizeof line, "%.2f %s (goal at most %.2f %s)", value, unit, goal, unit);
    std::printf("%s\n  %s\n", label.c_str(), line);
    if (!(value <= goal))
        Miss(label, line);
    std::fflush(stdout);
}

// Prints the rows that missed; 0 when none did.
inline int ExitCode()
{
    for (const std::string& miss : MissList())
        std::printf("missed: %s\n", miss.c_str());
    std::fflush(stdout);
    return MissList().empty() ? 0 : 1;
}

} // namespace PerfRows
