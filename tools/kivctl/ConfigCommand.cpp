// kivctl config: the adapter address the library binds to.
#include "Address.h"
#include "Commands.h"
#include "Console.h"
#include "Failure.h"
#include "UnitRecord.h"
#include "platform/AdapterSetting.h"

#include <nlohmann/json.hpp>

namespace kivctl
{
namespace
{

// Stores the text first and prints what was done only after the write succeeded. A failed write
// throws with exit code 4, so no success line appears for a setting that was not stored.
void Store(const std::string &text, const std::string &what)
{
    std::string error;
    if (!plat::WriteAdapterSetting(text, &error)) {
        throw Failure(kExitLocalIo, "cannot store the adapter address: " + error +
                                        " (writing the setting needs administrator rights)");
    }
    Out(what + " (" + plat::AdapterSettingLocation() + ")\n");
}

// Reads the setting before printing anything, so a failed read leaves no partial output. The text
// form treats an absent and an empty setting alike; JSON still tells them apart by "present".
void Show(bool json)
{
    std::string text, error;
    bool present = false;
    if (!plat::ReadAdapterSetting(&text, &present, &error)) {
        throw Failure(kExitLocalIo, "cannot read the adapter address: " + error);
    }
    // Only a non-empty address is checked. An absent or empty one leaves the problem text empty,
    // so JSON reports it as valid, because it means binding to any address.
    const std::string problem = present && !text.empty() ? AdapterAddressProblem(text) : "";
    if (json) {
        Out(nlohmann::json{{"location", plat::AdapterSettingLocation()},
                           {"present", present},
                           {"adapter", FieldText(text.data(), text.size())},
                           {"valid", problem.empty()}}
                .dump(2) +
            "\n");
        return;
    }
    std::string line = "adapter address: ";
    if (!present || text.empty()) {
        line += "not set (the library binds to any local address)";
    } else if (!problem.empty()) {
        line += Printable(FieldText(text.data(), text.size())) +
                " (not usable: the library's open will fail; set it with kivctl config adapter IP, "
                "or --clear)";
    } else {
        line += text;
    }
    Out(line + "\nstored in: " + plat::AdapterSettingLocation() + "\n");
}

} // namespace

int RunConfig(const ConfigOptions &o)
{
    switch (o.action) {
    case ConfigOptions::Action::Show:
        Show(o.json);
        break;
    case ConfigOptions::Action::ClearAdapter:
        // The empty string is the library's own "no setting": bind to any address.
        Store("", "adapter address cleared: the library binds to any local address");
        break;
    case ConfigOptions::Action::SetAdapter: {
        // The check comes before Store, so a bad address ends with exit code 2 and the setting
        // keeps its old value.
        const std::string problem = AdapterAddressProblem(o.address);
        if (!problem.empty()) {
            throw Failure(kExitUsage, Printable(problem) + "; nothing was changed");
        }
        Store(o.address, "adapter address set to " + o.address);
        break;
    }
    }
    // Store and Show only queue their text through Out; this flush pushes it out before the
    // command returns.
    OutFlush();
    return kExitOk;
}

} // namespace kivctl
