// SPDX-License-Identifier: Apache-2.0
// How a command ends early: one line for the user, with the remedy where
// there is one, and the documented exit code.
#pragma once

#include <stdexcept>
#include <string>

namespace kivctl
{

enum ExitCode : int {
    kExitOk = 0,
    kExitUnitError = 1, // the unit reported an error (or stopped answering)
    kExitUsage = 2,
    kExitNoUnit = 3,  // no such unit, or none answered
    kExitLocalIo = 4, // a local file, the network stack or the library's open
    kExitInterrupted = 130,
};

class Failure : public std::runtime_error
{
  public:
    Failure(int code, const std::string &message) : std::runtime_error(message), m_code(code) {}
    int Code() const { return m_code; }

  private:
    int m_code;
};

} // namespace kivctl
