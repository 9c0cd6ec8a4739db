#pragma once
// Seeds of the sizes the program meets, beside the small ones of fuzz/corpus: libFuzzer makes its
// inputs from the seeds, and a reader never sees a file much larger than the largest of them. They
// run to megabytes, so they are made when a fuzzing run starts (fuzz_seeds, called by
// scripts/fuzz) instead of being kept in the source tree, by the program's own writers where it
// has one; test_fuzz runs them through the entries as it runs the kept seeds.

#include <string>
#include <string_view>
#include <vector>

namespace LargeSeeds {

struct Seed {
    std::string name; // its file name in the target's folder of seeds
    std::string bytes;
};

// The large seeds of the target named; none for a target that has none.
std::vector<Seed> For(std::string_view target);

// The parts, for the checks that they are what they claim to be:
// a backup of the used blocks of the journal target's disk, as a backup writes it, long enough
// that a check and a write-back go through it in pieces on workers;
std::string Backup();
// a disk's own journal after many sessions of writes, blocks saved again and again, some entries
// freed by rollbacks;
std::string SessionsJournal();
// a template file of made-up formats larger than the shipped one: deep chains of structures, wide
// records behind a select, macros with arguments and a long library of global code;
std::string MadeUpTemplateFile();
// a long script: that library of functions, and a main part that calls each of them.
std::string LongScript();

} // namespace LargeSeeds
