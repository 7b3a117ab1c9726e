// SPDX-License-Identifier: Apache-2.0
#include "UnknownWords.h"

#include "Failure.h"
#include "UnitRecord.h"

#include <CLI/CLI.hpp>
#include <algorithm>

namespace kivctl
{
namespace
{

// Optimal string alignment distance.
size_t Distance(const std::string &a, const std::string &b)
{
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

struct Known {
    std::vector<std::string> names;  // "--lba", "-o"
    std::vector<std::string> valued; // those of them that take a value
};

// The options valid in `app`: its own, and with fallthrough its parents'.
Known OptionsOf(CLI::App *app)
{
    Known k;
    for (CLI::App *a = app; a != nullptr; a = a->get_fallthrough() ? a->get_parent() : nullptr) {
        for (const CLI::Option *o : a->get_options()) {
            if (o->get_positional()) {
                continue;
            }
            std::vector<std::string> names;
            for (const std::string &n : o->get_lnames()) {
                names.push_back("--" + n);
            }
            for (const std::string &n : o->get_snames()) {
                names.push_back("-" + n);
            }
            for (const std::string &n : names) {
                k.names.push_back(n);
                if (o->get_expected_min() > 0) {
                    k.valued.push_back(n);
                }
            }
        }
    }
    return k;
}

std::vector<std::string> SubcommandNames(CLI::App *app)
{
    std::vector<std::string> names;
    for (const CLI::App *s : app->get_subcommands([](CLI::App *) { return true; })) {
        names.push_back(s->get_name());
    }
    return names;
}

CLI::App *FindSubcommand(CLI::App *app, const std::string &name)
{
    for (CLI::App *s : app->get_subcommands([](CLI::App *) { return true; })) {
        if (s->get_name() == name) {
            return s;
        }
    }
    return nullptr;
}

bool Contains(const std::vector<std::string> &v, const std::string &s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

std::string Suggestion(const std::string &word, const std::vector<std::string> &candidates)
{
    const std::string near = Nearest(word, candidates);
    return near.empty() ? "" : "; did you mean " + near + "?";
}

} // namespace

std::string Nearest(const std::string &word, const std::vector<std::string> &candidates)
{
    std::string best;
    size_t bestDistance = 0;
    for (const std::string &c : candidates) {
        const size_t d = Distance(word, c);
        if (best.empty() || d < bestDistance) {
            best = c;
            bestDistance = d;
        }
    }
    // A third of the word may be mistyped, at least one letter of it.
    const size_t allowed = std::max<size_t>(1, word.size() / 3);
    return !best.empty() && bestDistance <= allowed ? best : "";
}

void CheckWords(CLI::App &app, int argc, char **argv)
{
    CLI::App *current = &app;
    bool subcommandDone = false; // the innermost subcommand has taken a positional
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            return;
        }
        if (arg.size() > 1 && arg[0] == '-') {
            const std::string name = arg.substr(0, arg.find('='));
            const Known k = OptionsOf(current);
            const bool shortBundle = name.size() > 2 && name[1] != '-';
            const std::string option = shortBundle ? name.substr(0, 2) : name;
            if (!Contains(k.names, option)) {
                const std::string where = current == &app ? "" : " for " + current->get_name();
                throw Failure(kExitUsage, "unknown option " + Printable(name) + where +
                                              Suggestion(name, k.names));
            }
            // Its value is the next word unless given with '=' or joined.
            if (Contains(k.valued, option) && arg.find('=') == std::string::npos && !shortBundle) {
                ++i;
            }
            continue;
        }
        if (subcommandDone) {
            continue;
        }
        if (CLI::App *sub = FindSubcommand(current, arg)) {
            current = sub;
            continue;
        }
        const std::vector<std::string> subs = SubcommandNames(current);
        if (!subs.empty() && current->get_require_subcommand_min() > 0) {
            const std::string where = current == &app ? "" : " of " + current->get_name();
            throw Failure(kExitUsage,
                          "unknown command " + Printable(arg) + where + Suggestion(arg, subs));
        }
        subcommandDone = true; // a positional: words after it are values
    }
}

} // namespace kivctl
