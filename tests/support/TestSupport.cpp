#include "TestSupport.h"

#include <QProcess>
#include <QStandardPaths>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace TestSupport {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "dravik-test-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    path_ = made ? made : pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path SourceDir()
{
    const char* dir = std::getenv("DRAVIK_SOURCE_DIR");
    return dir ? dir : DRAVIK_SOURCE_DIR_DEFAULT;
}

std::filesystem::path TestDataDir()
{
    const char* dir = std::getenv("DRAVIK_TESTDATA");
    return dir ? std::filesystem::path(dir) : std::filesystem::path(DRAVIK_TESTDATA_DEFAULT);
}

int Run(const std::vector<std::string>& argv, std::string* output)
{
    return RunWithInput(argv, {}, output);
}

int RunWithInput(const std::vector<std::string>& argv, const std::filesystem::path& input, std::string* output)
{
    if (argv.empty())
        return -1;
    QProcess process;
    QStringList args;
    for (size_t i = 1; i < argv.size(); ++i)
        args << QString::fromStdString(argv[i]);
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!input.empty())
        process.setStandardInputFile(QString::fromStdString(input.string()));
    process.start(QString::fromStdString(argv[0]), args);
    if (!process.waitForStarted(10000))
        return -1;
    if (input.empty())
        process.closeWriteChannel();
    process.waitForFinished(-1);
    if (output)
        *output = process.readAll().toStdString();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool HaveTool(const std::string& name)
{
    if (!QStandardPaths::findExecutable(QString::fromStdString(name)).isEmpty())
        return true;
    return !QStandardPaths::findExecutable(QString::fromStdString(name), {"/sbin", "/usr/sbin"}).isEmpty();
}

bool IsRoot()
{
    return geteuid() == 0;
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace TestSupport
