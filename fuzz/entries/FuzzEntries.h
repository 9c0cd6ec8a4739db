#pragma once
// The entry functions of the fuzz targets: each takes one input, hands it to one reader of outside
// data the way the program meets it, and returns 0. A fault is whatever the sanitizers, an
// exception that escapes or a hang report; nothing is checked here beyond that the reader survives.
// The libFuzzer programs and the regression test call the same functions.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace FuzzEntries {

using Entry = int (*)(const uint8_t* data, size_t size);

// The disk is the input: its partition map, each partition's volume and the FAT's used blocks.
int PartitionMaps(const uint8_t* data, size_t size);
// The input is the firmware partition: its header, directory and sub-directories.
int IPodFirmware(const uint8_t* data, size_t size);
// The input is a journal (or backup) file: listed, every entry fetched and rolled back onto a disk.
int Journal(const uint8_t* data, size_t size);
// The input is the preferences file: read, written out as XML and read again.
int Preferences(const uint8_t* data, size_t size);
// The input is one block of a disc: its UDF and ISO 9660 dumps.
int DiscDump(const uint8_t* data, size_t size);
// The input is a script: compiled and run for a bounded number of steps.
int Script(const uint8_t* data, size_t size);
// The input is the template file.
int TemplateFile(const uint8_t* data, size_t size);
// The input is a disk behind two bytes of settings (the template picked by hand, then the block
// size, whether hidden elements show and the block shown): the block decoded as the Template tab
// decodes it, without a window, through every shipped template that matches it and the one
// picked, every row's texts made, every folder opened and every link followed; the blocks the
// links lead to, and the first block of every context the rules find, decoded the same way.
int TemplatedBlock(const uint8_t* data, size_t size);
// The same input shown in the template view itself: its rows put in the list, folders opened,
// rows selected both ways; the first context found shown too.
int TemplatedBlockInView(const uint8_t* data, size_t size);
// The input is the byte stream a peer sends: cut into frames and served as disk commands.
int RemoteFrames(const uint8_t* data, size_t size);

// Load what the templated-block targets read every input through (the shipped templates, and for
// the view the fonts), so that the first input is not charged with it.
void PrepareTemplatedBlock();
void PrepareTemplatedBlockInView();

struct Target {
    std::string_view name; // the folder of its corpus and regression inputs
    Entry entry;
    void (*prepare)() = nullptr; // run once before the first input, where the target needs it
};
const std::vector<Target>& All();
// The target of that name, or none.
const Target* Find(std::string_view name);

} // namespace FuzzEntries
