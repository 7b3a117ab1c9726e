// SPDX-License-Identifier: Apache-2.0
// kivctl config: the adapter address the library binds to.
#include "AdapterReading.h"
#include "Address.h"
#include "CommandTable.h"
#include "Commands.h"
#include "Console.h"
#include "Failure.h"
#include "KivSettings.h"
#include "UnitRecord.h"
#include "platform/AdapterSetting.h"
#include "platform/System.h"

#include <nlohmann/json.hpp>

namespace kivctl
{
namespace
{

// A registry root that does not exist is named: one named by the
// environment is not made on a guess (it may be a typo); the default one
// is made, which needs administrator rights.
std::string MissingRoot()
{
    // Returns an empty string when the root exists, so callers use the result both as a test and
    // as message text.
    std::string root;
    bool fromEnvironment = false;
    if (os::RegistryRootExists(&root, &fromEnvironment)) {
        return "";
    }
    return fromEnvironment ? "the registry root " + root + " named by " +
                                 kivsettings::kRegistryRootVariable + " does not exist"
                           : "the registry root " + root + " does not exist";
}

// Writes text as the setting, where an empty text clears it, and reports what with the location
// once the write has succeeded. Throws Failure with kExitLocalIo otherwise.
void Store(const std::string &text, const std::string &what)
{
    const std::string missing = MissingRoot();
    std::string root;
    bool fromEnvironment = false;
    // Asked again because MissingRoot returns wording alone, and the choice below needs to know
    // where the root's name came from.
    os::RegistryRootExists(&root, &fromEnvironment);
    // A missing default root passes this test and goes on to the write. If that fails too, the
    // message below joins both causes with "and".
    if (!missing.empty() && fromEnvironment) {
        throw Failure(kExitLocalIo, missing + ": create it (mkdir -p " + root + ") or unset " +
                                        kivsettings::kRegistryRootVariable +
                                        "; nothing was changed");
    }
    std::string error;
    if (!os::WriteAdapterSetting(text, &error)) {
        throw Failure(kExitLocalIo, "cannot store the adapter address: " +
                                        (missing.empty() ? "" : missing + " and ") + error +
                                        " (writing the setting needs administrator rights)");
    }
    Out(what + " (" + os::AdapterSettingLocation() + ")\n");
}

// The library's open fails on an address that is not this machine's; it is
// stored anyway only when the user insists (an adapter not yet up).
void CheckLocal(const std::string &address, bool force)
{
    std::string mine;
    // Only a result of 0 counts as "not local"; any other value lets the address through without a
    // message.
    if (os::IsLocalAddress(address, &mine) != 0) {
        return;
    }
    const std::string why = address + " is not an address of this machine" +
                            (mine.empty() ? "" : " (its addresses: " + mine + ")") +
                            ", so the library's open would fail with 10049";
    // Refusing here leaves the old setting in place, since RunConfig calls Store after this check.
    // With --force the same reason becomes a warning and control returns to the caller.
    if (!force) {
        throw Failure(kExitUsage, why + "; add --force to store it anyway; nothing was changed");
    }
    Note("warning: " + why + "; stored as --force asks");
}

// What the library's open will make of the stored value, in its own terms.
std::string Describe(const AdapterReading &r)
{
    // The stored bytes go through Printable because this text is headed for a terminal. The JSON
    // form in Show leaves that out, as JSON has its own escapes.
    const std::string stored = Printable(FieldText(r.text.data(), r.text.size()));
    switch (r.outcome) {
    case AdapterReading::Outcome::Address:
        return stored == r.address ? r.address : r.address + " (stored as \"" + stored + "\")";
    case AdapterReading::Outcome::OpenFails:
        return stored + " (not usable: the library's open will fail; set it with kivctl config "
                        "adapter IP, or --clear)";
    case AdapterReading::Outcome::Any:
        break;
    }
    // The reason is tested before the text, because an ignored value may have text as well and
    // would otherwise be shown as if it were in use.
    if (!r.ignored.empty()) {
        return "not usable (" + r.ignored +
               "; the library ignores it and binds to any local address; set it with kivctl "
               "config adapter IP, or --clear)";
    }
    if (!r.text.empty()) {
        return stored + " (the library binds to any local address)";
    }
    return "not set (the library binds to any local address)";
}

void Show(bool json)
{
    os::AdapterValue value;
    std::string error;
    // A setting that does not exist is no read failure: it arrives as Kind::Missing and is shown
    // as not set.
    if (!os::ReadAdapterValue(&value, &error)) {
        throw Failure(kExitLocalIo, "cannot read the adapter address: " + error +
                                        " (the library cannot either: it binds to any local "
                                        "address)");
    }
    const AdapterReading r = ReadingOf(value);
    if (json) {
        nlohmann::json binds = nullptr; // the library's open fails
        if (r.outcome != AdapterReading::Outcome::OpenFails) {
            binds = r.outcome == AdapterReading::Outcome::Address ? r.address : "0.0.0.0";
        }
        // A missing setting counts as valid, since nothing is ignored and the open does not fail;
        // readers of the JSON tell it apart by "present".
        const bool usable = r.outcome != AdapterReading::Outcome::OpenFails && r.ignored.empty();
        Out(nlohmann::json{{"location", os::AdapterSettingLocation()},
                           {"present", value.kind != os::AdapterValue::Kind::Missing},
                           {"adapter", FieldText(r.text.data(), r.text.size())},
                           {"valid", usable},
                           {"binds", binds}}
                .dump(2) +
            "\n");
        return;
    }
    Out("adapter address: " + Describe(r) + "\nstored in: " + os::AdapterSettingLocation() + "\n");
    // Reached for the text form alone. A missing root is a note here and not a failure, because
    // showing the setting writes nothing.
    const std::string missing = MissingRoot();
    if (!missing.empty()) {
        Out("note: " + missing + "\n");
    }
}

struct ConfigOptions {
    enum class Action { Show, SetAdapter, ClearAdapter };
    Action action = Action::Show;
    std::string address;
    bool json = false;
    bool force = false; // store an address that is not this machine's
};

// Carries out one action and flushes its output. For SetAdapter both checks come before Store, so
// an address they refuse never reaches the stored setting.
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
        // The form is checked before CheckLocal, so the lookup of this machine's addresses gets
        // strict dotted text.
        const std::string problem = AdapterAddressProblem(o.address);
        if (!problem.empty()) {
            throw Failure(kExitUsage, Printable(problem) + "; nothing was changed");
        }
        CheckLocal(o.address, o.force);
        Store(o.address, "adapter address set to " + o.address);
        break;
    }
    }
    OutFlush();
    return kExitOk;
}

// Holds what CLI11 writes into. The clear flag stays outside ConfigOptions because it becomes an
// Action after it has been weighed against the address.
struct ConfigWords {
    ConfigOptions options;
    bool clear = false;
};

} // namespace

CommandRun DeclareConfig(CLI::App &cmd)
{
    // CLI11 keeps references to these fields and fills them after this function has returned. The
    // returned run holds a copy of the pointer, which keeps them alive until it is called.
    auto w = std::make_shared<ConfigWords>();
    cmd.require_subcommand(1);
    CLI::App *adapter =
        cmd.add_subcommand("adapter", "set (IP) or clear (--clear) the adapter address");
    adapter->add_option("IP", w->options.address, "dotted IPv4 address of this machine's adapter");
    adapter->add_flag("--clear", w->clear, "remove the setting: bind to any local address");
    adapter->add_flag("--force", w->options.force,
                      "store IP even when it is not an address of this machine");
    CLI::App *show = cmd.add_subcommand("show", "show the adapter address and where it is stored");
    show->add_flag("--json", w->options.json, "as JSON");
    // BuildCli sets the footer of cmd before it calls this function, so both subcommands show the
    // config command's own exit codes and examples.
    adapter->footer(cmd.get_footer());
    show->footer(cmd.get_footer());
    return [w, adapter](const CommonOptions &) {
        ConfigOptions o = w->options;
        if (adapter->parsed()) {
            if (w->clear == !o.address.empty()) {
                throw Failure(kExitUsage, "config adapter takes either an IP address or --clear");
            }
            // When show was the subcommand this block is skipped and action keeps its initial
            // value, Show.
            o.action =
                w->clear ? ConfigOptions::Action::ClearAdapter : ConfigOptions::Action::SetAdapter;
        }
        return RunConfig(o);
    };
}

} // namespace kivctl
