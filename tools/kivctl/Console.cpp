// SPDX-License-Identifier: Apache-2.0
#include "Console.h"

#include "platform/Stdio.h"

#include <cstdio>

namespace kivctl
{
namespace
{

FILE *g_out = nullptr;

FILE *OutStream()
{
    return g_out != nullptr ? g_out : stdout;
}

} // namespace

void ConsoleInit()
{
    if (g_out == nullptr) {
        g_out = os::OpenConsoleOut();
    }
}

void Out(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), OutStream());
}

void OutFlush()
{
    std::fflush(OutStream());
}

void Note(const std::string &line)
{
    OutFlush(); // keeps results and messages in order on a shared terminal
    std::fprintf(stderr, "kivctl: %s\n", line.c_str());
    std::fflush(stderr);
}

bool StderrIsTerminal()
{
    return os::IsTerminal(stderr);
}

} // namespace kivctl
