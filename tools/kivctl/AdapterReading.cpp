// SPDX-License-Identifier: Apache-2.0
#include "AdapterReading.h"

#include "Address.h"
#include "platform/System.h"

#include <cstdio>

namespace kivctl
{
namespace
{

constexpr uint32_t kMalformed = 0xFFFFFFFFu; // inet_addr's answer to malformed text

std::string Dotted(uint32_t addrNet)
{
    const auto *b = reinterpret_cast<const uint8_t *>(&addrNet);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

} // namespace

AdapterReading ReadingOf(const os::AdapterValue &value)
{
    AdapterReading r;
    switch (value.kind) {
    case os::AdapterValue::Kind::Missing:
        return r;
    case os::AdapterValue::Kind::TooLong:
        r.ignored = "the value is " + std::to_string(value.size) + " bytes, more than the " +
                    std::to_string(os::kAdapterValueSize) + " the library reads";
        return r;
    case os::AdapterValue::Kind::NotAValue:
        r.ignored = "the value is not a regular file";
        return r;
    case os::AdapterValue::Kind::Bytes:
        break;
    }
    const size_t nul = value.bytes.find('\0');
    r.text = value.bytes.substr(0, nul);
    if (r.text.empty()) {
        return r; // the empty string: any address
    }
    r.outcome = AdapterReading::Outcome::OpenFails;
    // A full buffer without a terminator has no end the library could
    // trust: it counts as malformed.
    if (nul == std::string::npos && value.bytes.size() >= os::kAdapterValueSize) {
        r.address = Dotted(kMalformed);
        return r;
    }
    const uint32_t addr = os::InetAddr(r.text);
    r.address = Dotted(addr);
    if (addr == 0) {
        r.outcome = AdapterReading::Outcome::Any;
    } else if (addr != kMalformed && AdapterAddressProblem(r.address).empty()) {
        r.outcome = AdapterReading::Outcome::Address;
    }
    return r;
}

} // namespace kivctl

namespace kivctl::os
{

bool ReadAdapterSetting(std::string *text, bool *present, std::string *error)
{
    AdapterValue value;
    text->clear();
    *present = false;
    if (!ReadAdapterValue(&value, error)) {
        return false;
    }
    *present = value.kind != AdapterValue::Kind::Missing;
    *text = value.bytes.substr(0, value.bytes.find('\0'));
    return true;
}

} // namespace kivctl::os
