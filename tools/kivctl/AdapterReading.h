// SPDX-License-Identifier: Apache-2.0
// What the library's open makes of its adapter setting, by the library's own
// rules, so that kivctl config show says what the library will do.
#pragma once

#include "platform/AdapterSetting.h"

#include <string>

namespace kivctl
{

struct AdapterReading {
    enum class Outcome {
        Any,       // the library binds to any local address
        Address,   // it binds to `address`
        OpenFails, // it binds to an address that cannot be bound: its open fails
    };
    Outcome outcome = Outcome::Any;
    std::string address; // dotted; Address and OpenFails
    std::string text;    // the value's text as stored, up to its terminator
    std::string ignored; // Any: why an existing value is ignored, or empty
};

// The library reads at most 32 bytes and ignores a longer value or one it
// cannot read; it converts the text up to its terminator with the platform's
// inet_addr, which also takes octal, hex and short forms and ends the text
// at white space (a hand-written "127.0.0.1\n" is 127.0.0.1).
AdapterReading ReadingOf(const os::AdapterValue &value);

} // namespace kivctl
