// SPDX-License-Identifier: Apache-2.0
#include "support/TraceTarget.h"

#include "KivSettings.h"
#include "trace/Trace.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kivtest
{

namespace
{
// Changes process-wide state for one test and puts it back: the trace's environment variable and
// descriptors 1 and 2, with a temporary directory beside them. Constructors make the change and
// destructors undo it. ReadFd and FileText then fetch what was written.
constexpr const char *kVariable = kivsettings::kTraceVariable;

std::string ReadFd(int fd)
{
    std::string text;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    // pread leaves the file offset alone. Descriptors 1 and 2 share it with m_file after dup2, so
    // plain reads would move the place where the next output lands.
    while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return text;
}
} // namespace

TraceVariable::TraceVariable(const std::optional<std::string> &value)
{
    if (const char *old = std::getenv(kVariable)) {
        // Copied, because a later setenv may invalidate getenv's pointer. An unset variable leaves
        // nullopt, which makes the destructor unset it again.
        m_old = old;
    }
    Set(value);
    TraceForgetSettingForTest();
}

TraceVariable::~TraceVariable()
{
    Set(m_old);
    TraceForgetSettingForTest();
}

void TraceVariable::Set(const std::optional<std::string> &value)
{
    if (value) {
        setenv(kVariable, value->c_str(), 1);
    } else {
        unsetenv(kVariable);
    }
}

TempDir::TempDir()
{
    std::string tmpl = (fs::temp_directory_path() / "kivtrace.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_dir = tmpl;
}

TempDir::~TempDir()
{
    // With an error_code, a failed removal cannot throw out of the destructor.
    std::error_code ec;
    fs::remove_all(m_dir, ec);
}

StdStreams::StdStreams()
{
    // Text buffered earlier must reach the old targets before the descriptors change.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i) {
        char path[] = "/tmp/kivstd.XXXXXX";
        m_file[i] = mkstemp(path);
        if (m_file[i] < 0) {
            throw std::runtime_error("mkstemp failed");
        }
        // The file has no name from here on and vanishes when its last descriptor is closed.
        unlink(path);
        m_saved[i] = dup(i + 1);
        dup2(m_file[i], i + 1);
    }
}

StdStreams::~StdStreams()
{
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i) {
        dup2(m_saved[i], i + 1);
        close(m_saved[i]);
        close(m_file[i]);
    }
}

std::string StdStreams::Out() const
{
    std::fflush(stdout);
    return ReadFd(m_file[0]);
}

std::string StdStreams::Err() const
{
    std::fflush(stderr);
    return ReadFd(m_file[1]);
}

std::optional<std::string> FileText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace kivtest
