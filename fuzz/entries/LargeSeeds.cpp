/*
 * Composes large inputs as strings: two journals, a file of made-up templates and a long script,
 * which For hands out by target name together with the shipped template file. Both journals begin
 * with a file head and grow by marker and block entries added at the end of the string, their
 * block contents computed with FakeDisk::Pattern. The template file and the script share one
 * generated library of functions, escaped for XML in the first and plain in the second.
 */
#include "LargeSeeds.h"

#include "FakeDisk.h"
#include "FuzzSupport.h"

#include "journal/JournalRecords.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace LargeSeeds {

namespace {

// The block size FreshFakeDisk gives its disk as well. Block numbers are turned into byte offsets
// with it, so the two have to change together.
constexpr uint32_t kBlockSize = 512;
const std::string kDiskName = "/dev/fake0";

// Numbers that look drawn at random and are the same in every run (a linear congruential
// generator).
class Draws {
public:
    uint32_t Next(uint32_t below)
    {
        // The multiplication wraps at 64 bits, which is the generator's modulus. The result comes
        // from the upper 31 bits because the low bits of such a generator repeat after short
        // periods. It lies between 0 and below - 1, so below must not be zero.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t((state >> 33) % below);
    }

private:
    // Each object starts from this state, so the two journals do not influence each other's draws.
    // One draw more or less in a journal changes everything drawn after it.
    uint64_t state = 76;
};

std::string Stamp(int day, int minutes)
{
    char text[32];
    // The remainders keep each field in range for any day and minutes from zero up, with 28 as the
    // highest day of the month. Stamp(3, 600) gives day 04 and the time 10:00:21, since (3 * 7 +
    // 600) % 60 is 21.
    std::snprintf(text, sizeof text, "2024-03-%02d %02d:%02d:%02d", 1 + day % 28, minutes / 60 % 24, minutes % 60,
                  (day * 7 + minutes) % 60);
    return text;
}

// Block blk of the journal target's disk as it is before an input writes to it.
std::string DiskBlock(int64_t blk)
{
    std::string bytes(kBlockSize, '\0');
    // The pattern goes by the byte's place on the whole disk, not within the block: block 2 starts
    // at offset 1024.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(FakeDisk::Pattern(blk * kBlockSize + int64_t(i)));
    return bytes;
}

void AppendBlock(std::string& file, int64_t blk, const std::string& data, const std::string& stamp)
{
    // The file's length before the call is passed as the place of the new entry. Only a pointer to
    // the data goes along, so data must hold at least kBlockSize bytes.
    JournalFormat::AppendBlockEntry(file, int64_t(file.size()), blk, reinterpret_cast<const uint8_t*>(data.data()),
                                    kBlockSize, stamp);
}

std::string Escaped(const std::string& code)
{
    // Element text needs just these two characters replaced; quotes and > may stand as they are.
    // The library's &HFFFF, for example, becomes &amp;HFFFF.
    std::string xml;
    for (char c : code) {
        if (c == '<')
            xml += "&lt;";
        else if (c == '&')
            xml += "&amp;";
        else
            xml += c;
    }
    return xml;
}

std::string Num(int64_t n)
{
    return std::to_string(n);
}

// Function k of the library: loops of every kind, a Select Case, an array, text functions and an
// error caught, each with constants of its own.
std::string LibraryFunction(int k)
{
    // The loops end for any n: the For makes at most 16 passes, the Do at most 9, and the While
    // divides s by 3 until it is small enough. The divisor n Mod (k % 4 + 1) is zero when n is a
    // multiple of k % 4 + 1, which for k = 0, 4, 8 and so on is every n; that is why the division
    // stands inside the Try.
    const std::string K = Num(k);
    return "' Mixes n with the bytes of a made-up record of kind " + K + ".\n"
           "Function MadeMix" + K + "(n As Int64) As Int64\n"
           "  Dim s As Int64 = " + K + "\n"
           "  Dim parts() As String\n"
           "  For i As Int64 = 0 To n Mod 16\n"
           "    Select Case (i + " + K + ") Mod 6\n"
           "    Case 0\n"
           "      s = s + i * " + Num(k % 7 + 1) + "\n"
           "    Case 1, 2\n"
           "      s = s Xor (i Shl " + Num(k % 5) + ")\n"
           "    Case 3 To 4\n"
           "      Append parts, Hex(s And &HFFFF)\n"
           "    Case Is > 4\n"
           "      s = s - Len(Format(i, \"#,##0.0\"))\n"
           "    End Select\n"
           "  Next\n"
           "  Dim j As Int64 = 0\n"
           "  Do Until j >= " + Num(k % 9 + 1) + "\n"
           "    j = j + 1\n"
           "    If j Mod 3 = 0 Then\n"
           "      s = s + Len(Join(parts, \",\"))\n"
           "    ElseIf j Mod 3 = 1 Then\n"
           "      s = s - InStr(Mid(\"made-up record " + K + "\", 2), \"rec\")\n"
           "    Else\n"
           "      s = s Or j\n"
           "    End If\n"
           "  Loop\n"
           "  For Each part As String In Split(\"a" + K + " b c\")\n"
           "    s = s + Len(Uppercase(part))\n"
           "  Next\n"
           "  Try\n"
           "    s = s \\ (n Mod " + Num(k % 4 + 1) + ")\n"
           "    If s < 0 Then Raise \"below zero\", " + K + "\n"
           "  Catch e\n"
           "    s = Abs(s) + e.ErrorNumber\n"
           "  End Try\n"
           "  While s > 1000000\n"
           "    s = s \\ 3\n"
           "  Wend\n"
           "  Return s\n"
           "End Function\n\n";
}

// Must stay at 8 or more, because the made-up template file calls MadeMix7 by its fixed name. Its
// summary calls the last function, now MadeMix49, and follows this number.
constexpr int kLibraryFunctions = 50;

std::string Library()
{
    std::string code;
    for (int k = 0; k < kLibraryFunctions; ++k)
        code += LibraryFunction(k);
    return code;
}

// Structure i of a chain in which each level holds the next.
std::string Level(int i, int levels)
{
    const std::string I = Num(i);
    std::string xml = "      <structure id=\"level" + I + "\" label=\"Level " + I + "\">\n"
                      "        <element id=\"tag\" label=\"Tag\" type=\"uint16\" view=\"format=hex\"/>\n"
                      "        <element id=\"length\" label=\"Length\" type=\"uint16\" view=\"size\"/>\n";
    // The chain has to end somewhere: with 60 levels, i = 59 finds no level after it and gets a
    // rest counted by its own length field, where a reference would name a level60 that is not
    // defined.
    if (i + 1 < levels)
        xml += "        <element id=\"next\" label=\"Level " + Num(i + 1) + "\" type=\"struct\" ref=\"level" +
               Num(i + 1) + "\" view=\"expand\"/>\n";
    else
        xml += "        <element id=\"rest\" label=\"Rest\" type=\"uint8\" count=\"$length\" view=\"collapse\"/>\n";
    xml += "        <summary><code type=\"str-expr\">\"level " + I + ", tag \" + Str(ElemInt(\"tag\"))</code></summary>\n"
           "      </structure>\n";
    return xml;
}

// Record k: a row of fields of every kind.
std::string Record(int k)
{
    // This text does not pass through Escaped, so the comparison in its code is written with &lt;
    // by hand. The gap runs from 1 to 5 with k, which shifts the fields behind it: record 7 has a
    // gap of 3.
    const std::string K = Num(k);
    return "      <structure id=\"record" + K + "\" label=\"Record " + K + "\">\n"
           "        <element id=\"kind\" label=\"Kind\" type=\"uint8\"/>\n"
           "        <element id=\"flags\" label=\"Flags\" type=\"uint8\" count=\"3\" view=\"format=hex,collapse\"/>\n"
           "        <element id=\"size\" label=\"Size\" type=\"uint32\" view=\"size\" info=\"bytes\"/>\n"
           "        <element id=\"first\" label=\"First block\" type=\"uint64\" link=\"*\"/>\n"
           "        <element id=\"delta\" label=\"Delta\" type=\"int16\"/>\n"
           "        <element id=\"small\" label=\"Small\" type=\"int8\" count=\"2\"/>\n"
           "        <element id=\"le\" label=\"Little-endian count\" type=\"uint32le\"/>\n"
           "        <element id=\"name\" label=\"Name\" type=\"char\" count=\"12\"/>\n"
           "        <element id=\"title\" label=\"Title\" type=\"utf16\" count=\"6\"/>\n"
           "        <element id=\"note\" label=\"Note\" type=\"pstring\" count=\"16\"/>\n"
           "        <element id=\"gap\" label=\"Gap\" type=\"skip\" count=\"" + Num(k % 5 + 1) + "\"/>\n"
           "        <element id=\"pad\" label=\"Padding\" type=\"uint8\" count=\"%8\" view=\"collapse\"/>\n"
           "        <summary><code type=\"str-function\">\n"
           "Dim s As String = \"record " + K + " of \" + Str(ElemInt(\"size\")) + \" bytes\"\n"
           "If ElemInt(\"delta\") &lt; 0 Then s = s + \", going back\"\n"
           "Return s\n"
           "        </code></summary>\n"
           "      </structure>\n";
}

constexpr int kLevels = 60;
// The select tells records apart by a first byte equal to k, so numbers above 255 could never
// match. It must also stay above 77, the highest kind the record templates ask for.
constexpr int kRecords = 90;

} // namespace

std::string Backup()
{
    const std::string stamp = Stamp(3, 600);
    std::string file = JournalFileHead::ForDisk(kDiskName, kBlockSize).Bytes();
    JournalFormat::AppendMarkerEntry(file, "Backup of " + kDiskName + " (fuzz disk), on " + stamp, stamp);
    // The used blocks: all but a few free stretches, as a file system leaves them.
    Draws draws;
    for (int64_t blk = 0; blk < FuzzSupport::kJournalDiskBlocks; ++blk) {
        // Blocks 0 to 64 are saved without a draw. After that about one step in 400 leaves out 1
        // to 48 blocks: a draw of 10 at block 100 skips 100 to 110 and goes on with 111, which is
        // saved without a draw of its own.
        if (blk > 64 && draws.Next(400) == 0)
            blk += 1 + draws.Next(48);
        // A stretch skipped near the end can carry blk past the last block, and then there is
        // nothing left to save.
        if (blk < FuzzSupport::kJournalDiskBlocks)
            AppendBlock(file, blk, DiskBlock(blk), stamp);
    }
    return file;
}

std::string SessionsJournal()
{
    std::string file = JournalFileHead::ForDisk(kDiskName, kBlockSize).Bytes();
    Draws draws;
    // Where the newest saved contents of each block lie.
    std::vector<int64_t> newest(FuzzSupport::kJournalDiskBlocks, -1);
    constexpr int kSessions = 40;
    for (int session = 0; session < kSessions; ++session) {
        const std::string stamp = Stamp(session / 8, session * 37);
        JournalFormat::AppendMarkerEntry(file, "Starting new session", stamp);
        // Writes of one to eight blocks, most of them into a few busy places (the maps and the
        // tables of a volume), the others anywhere.
        for (int entries = 0; entries < 55;) {
            // Both choices leave room for a run of eight: the busy places end at 5 * 2048 + 39 + 7
            // = 10286, the others at 20471 + 7 = 20478, below the 20480 elements of newest. The
            // loop's limit is tested only between runs, so a session makes 55 to 62 entries.
            const int64_t at = draws.Next(4) > 0 ? int64_t(draws.Next(6)) * 2048 + draws.Next(40)
                                                 : int64_t(draws.Next(uint32_t(FuzzSupport::kJournalDiskBlocks - 8)));
            const int count = 1 + int(draws.Next(8));
            for (int b = 0; b < count; ++b, ++entries) {
                std::string data = DiskBlock(at + b);
                // Seven letters and the session's own one replace exactly eight bytes, so the
                // block keeps its length. Saves of one block in different sessions thus differ,
                // until the letters start over at session 26.
                data.replace(0, 8, "session" + std::string(1, char('A' + session % 26)));
                // Taken before the append, this is where the entry will start. A later save of the
                // same block overwrites it, so only the newest entry can be marked freed below.
                // That marking replaces as many bytes as it writes and leaves the other offsets
                // valid.
                newest[size_t(at + b)] = int64_t(file.size());
                AppendBlock(file, at + b, data, stamp);
            }
        }
    }
    // Rollbacks freed the newest entries of some blocks: their type is all that changed.
    for (size_t blk = 0; blk < newest.size(); ++blk)
        if (newest[blk] >= 0 && draws.Next(20) == 0)
            file.replace(size_t(newest[blk] + JournalFormat::kTypeOffsetInHead), JournalFormat::kTypeFreed.size(),
                         JournalFormat::kTypeFreed);
    return file;
}

std::string MadeUpTemplateFile()
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!-- Made-up formats, larger than the shipped templates: a library of global code,\n"
                      "     a chain of structures each holding the next, records of every kind of field\n"
                      "     behind a select, and macros with arguments. -->\n"
                      "<templates>\n"
                      "  <namespace id=\"made\" label=\"Made-up\">\n"
                      "    <namespace id=\"lib\" label=\"Library\">\n"
                      "      <code type=\"global\">\n" +
                      Escaped(Library()) +
                      "      </code>\n"
                      "      <template id=\"mixed\" label=\"Mixed record\">\n"
                      "        <structure>\n"
                      "          <element id=\"head\" label=\"Head\" type=\"uint32le\"/>\n"
                      "          <summary><code type=\"str-expr\">\"mixed \" + Str(MadeMix" +
                      Num(kLibraryFunctions - 1) + "(3))</code></summary>\n"
                      "        </structure>\n"
                      "        <match kind=\"content\"><code type=\"bool-expr\">MadeMix7(Data_uint32le(0)) = " +
                      Num(kLibraryFunctions) + "</code></match>\n"
                      "      </template>\n"
                      "    </namespace>\n"
                      "    <macro id=\"kindIs\">\n"
                      "      <match kind=\"content\"><code type=\"bool-expr\">Data_uint8(0) $1</code></match>\n"
                      "    </macro>\n"
                      "    <endianness type=\"big-endian\">\n";
    for (int i = 0; i < kLevels; ++i)
        xml += Level(i, kLevels);
    for (int k = 0; k < kRecords; ++k)
        xml += Record(k);
    xml += "      <select id=\"madeRecord\">\n";
    // One choice for each record structure, picked by the first byte of the data, which is also
    // the record's kind field.
    for (int k = 0; k < kRecords; ++k)
        xml += "        <element id=\"r" + Num(k) + "\" label=\"Record " + Num(k) + "\" type=\"struct\" ref=\"record" +
               Num(k) + "\">\n"
               "          <match><code type=\"bool-expr\">Data_uint8(0) = " + Num(k) + "</code></match>\n"
               "        </element>\n";
    xml += "      </select>\n"
           "      <template id=\"deep\" label=\"Made-up levels\">\n"
           "        <structure>\n"
           "          <element id=\"root\" label=\"Level 0\" type=\"struct\" ref=\"level0\" view=\"expand\"/>\n"
           "        </structure>\n"
           "        <match kind=\"content\"><code type=\"bool-expr\">Data_uint16be(0) = 51966</code></match>\n"
           "      </template>\n";
    // Eight templates share the select and differ in the kind they match, 0 to 77 in steps of 11.
    // For t = 2 the argument "= 22" takes the place of $1 in the macro, giving Data_uint8(0) = 22.
    for (int t = 0; t < 8; ++t)
        xml += "      <template id=\"records" + Num(t) + "\" label=\"Made-up records " + Num(t) + "\">\n"
               "        <structure>\n"
               "          <element id=\"records\" label=\"Records\" type=\"select\" ref=\"madeRecord\" count=\"*\"/>\n"
               "        </structure>\n"
               "        <use-macro ref=\"kindIs\" args=\"= " + Num(t * 11) + "\"/>\n"
               "      </template>\n";
    xml += "    </endianness>\n"
           "  </namespace>\n"
           "</templates>\n";
    return xml;
}

std::string LongScript()
{
    std::string script = "' A long script: a library of functions, then a run of calls to each.\n" + Library() +
                         "Dim total As Int64 = 0\n";
    // Each function is called once with an argument of its own, from MadeMix0(5) to
    // MadeMix49(642), and its result is folded into the total that the script prints.
    for (int k = 0; k < kLibraryFunctions; ++k)
        script += "total = total Xor MadeMix" + Num(k) + "(" + Num(k * 13 + 5) + ")\n";
    script += "Print \"total \" + Str(total)\n";
    return script;
}

std::vector<Seed> For(std::string_view target)
{
    // The names compared here have to match those in the table of FuzzEntries::All; an unknown
    // name falls through to the empty list.
    if (target == "journal")
        return {{"backup-used-blocks", Backup()}, {"sessions", SessionsJournal()}};
    if (target == "templatefile") {
        // Opened as binary so that the seed holds the file's bytes unchanged.
        std::ifstream shipped(std::filesystem::path(DRAVIK_RESOURCES_DIR) / "templates.xml", std::ios::binary);
        return {{"shipped-templates.xml", {std::istreambuf_iterator<char>(shipped), std::istreambuf_iterator<char>()}},
                {"made-up-templates.xml", MadeUpTemplateFile()}};
    }
    if (target == "script")
        return {{"long-script", LongScript()}};
    return {};
}

} // namespace LargeSeeds
