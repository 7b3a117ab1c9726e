// SPDX-License-Identifier: Apache-2.0
#include "SimCase.h"

#include <array>
#include <sstream>
#include <utility>

namespace sim
{
namespace
{

// Turns a simulated case into one line of key=value words and back, and gives the fault rates for
// each mix. Format and Parse share the same name tables, searched by value in one direction and by
// name in the other, so a line written by one is read back by the other. A value absent from its
// table is written as "?", which Parse refuses.
template <typename E, size_t N>
const char *NameOf(const std::array<std::pair<const char *, E>, N> &names, E v)
{
    for (const auto &n : names)
        if (n.second == v)
            return n.first;
    return "?";
}

// Leaves *v alone when the name is not found, so the false result is what tells the caller.
template <typename E, size_t N>
bool ValueOf(const std::array<std::pair<const char *, E>, N> &names, const std::string &s, E *v)
{
    for (const auto &n : names)
        if (s == n.first) {
            *v = n.second;
            return true;
        }
    return false;
}

// An enum value added elsewhere needs an entry in its table here, and the array size raised with
// it. Renaming an entry makes lines already kept under the old name fail to parse.
constexpr std::array<std::pair<const char *, AckForm>, 4> kAcks{{{"echo", AckForm::Echo},
                                                                 {"next", AckForm::Next},
                                                                 {"first", AckForm::First},
                                                                 {"zero", AckForm::Zero}}};
constexpr std::array<std::pair<const char *, Serve>, 2> kServes{
    {{"restart", Serve::Restart}, {"queue", Serve::Queue}}};
constexpr std::array<std::pair<const char *, Extra>, 4> kExtras{{{"none", Extra::None},
                                                                 {"twice", Extra::AnswersTwice},
                                                                 {"busy", Extra::Busy},
                                                                 {"refuses", Extra::RefusesRange}}};
constexpr std::array<std::pair<const char *, Mix>, 7> kMixes{{{"clean", Mix::Clean},
                                                              {"loss", Mix::Loss},
                                                              {"dup", Mix::Dup},
                                                              {"reorder", Mix::Reorder},
                                                              {"late", Mix::Late},
                                                              {"partition", Mix::Partition},
                                                              {"all", Mix::All}}};

} // namespace

// Writes out every field, defaults included, so the line still means the same case if a default
// changes.
std::string Format(const SimCase &c)
{
    std::ostringstream o;
    o << "seed=" << c.seed << " ack=" << NameOf(kAcks, c.ack)
      << " serve=" << NameOf(kServes, c.serve) << " extra=" << NameOf(kExtras, c.extra)
      << " net=" << NameOf(kMixes, c.mix) << " recovery=" << c.recoveryMs << " ops=" << c.ops;
    return o.str();
}

// Words may come in any order; a key left out keeps its default, and a repeated key takes its last
// value. Empty text is therefore the default case.
bool Parse(const std::string &text, SimCase *c, std::string *error)
{
    std::istringstream in(text);
    std::string word;
    SimCase out;
    while (in >> word) {
        const size_t eq = word.find('=');
        // Without a '=' the find gives npos and the key is the whole word. The value is then
        // empty, which the number conversions answer by throwing and the tables by finding
        // nothing.
        const std::string key = word.substr(0, eq);
        const std::string val = eq == std::string::npos ? "" : word.substr(eq + 1);
        bool ok = true;
        try {
            if (key == "seed")
                out.seed = std::stoull(val);
            else if (key == "recovery")
                out.recoveryMs = std::stoi(val);
            else if (key == "ops")
                out.ops = std::stoi(val);
            else if (key == "ack")
                ok = ValueOf(kAcks, val, &out.ack);
            else if (key == "serve")
                ok = ValueOf(kServes, val, &out.serve);
            else if (key == "extra")
                ok = ValueOf(kExtras, val, &out.extra);
            else if (key == "net")
                ok = ValueOf(kMixes, val, &out.mix);
            else
                ok = false;
        } catch (...) {
            // The number conversions throw on text that is no number or is out of range; both end
            // as a refused word.
            ok = false;
        }
        if (!ok) {
            *error = "not a case word: " + word;
            return false;
        }
    }
    *c = out;
    return true;
}

// Rates are in thousandths, so 30 is 3 %. Fields not set here keep the defaults of Faults. Runner
// gives the whole set to the world and also draws on partitionPerMille itself, once per operation.
Faults FaultsOf(Mix mix)
{
    Faults f;
    switch (mix) {
    case Mix::Clean:
        break;
    case Mix::Loss:
        f.lossPerMille = 30;
        f.burstPerMille = 4;
        break;
    case Mix::Dup:
        f.dupPerMille = 60;
        break;
    case Mix::Reorder:
        f.reorderPerMille = 60;
        break;
    case Mix::Late:
        f.latePerMille = 80;
        f.lossPerMille = 5;
        break;
    case Mix::Partition:
        f.partitionPerMille = 400;
        break;
    // Each rate is half or less of the one in that fault's own mix, as here they all act together.
    case Mix::All:
        f.lossPerMille = 15;
        f.burstPerMille = 2;
        f.dupPerMille = 30;
        f.reorderPerMille = 30;
        f.latePerMille = 30;
        f.partitionPerMille = 150;
        break;
    }
    return f;
}

} // namespace sim
