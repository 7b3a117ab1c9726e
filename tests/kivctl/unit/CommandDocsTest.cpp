// SPDX-License-Identifier: Apache-2.0
// The man page and the README name every command of kivctl's table, and the
// page every option of each, so that a new command or option does not go
// undocumented. The commands come from the command line kivctl builds.
#include "Cli.h"
#include "Commands.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace kivctl
{
namespace
{

struct Documented {
    std::string path;                 // "read", "config adapter"
    std::vector<std::string> options; // "--lba", "-o", "--output"
};

void Collect(const CLI::App &cmd, const std::string &path, std::vector<Documented> *out)
{
    const std::vector<const CLI::App *> subs =
        cmd.get_subcommands([](const CLI::App *) { return true; });
    if (subs.empty()) {
        Documented d{path, {}};
        for (const CLI::Option *o : cmd.get_options()) {
            for (const std::string &n : o->get_lnames()) {
                d.options.push_back("--" + n);
            }
            for (const std::string &n : o->get_snames()) {
                d.options.push_back("-" + n);
            }
        }
        out->push_back(d);
    }
    for (const CLI::App *s : subs) {
        Collect(*s, path.empty() ? s->get_name() : path + " " + s->get_name(), out);
    }
}

std::vector<Documented> TableCommands()
{
    CLI::App app;
    CommonOptions common;
    BuildCli(app, common);
    std::vector<Documented> all;
    for (const CLI::App *s : app.get_subcommands([](const CLI::App *) { return true; })) {
        Collect(*s, s->get_name(), &all);
    }
    return all;
}

std::string ReadSource(const std::string &name)
{
    std::ifstream in(std::string(KIVAPI_SOURCE_DIR) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The page as words: "\-" is a hyphen, font changes are nothing.
std::string Unescaped(std::string page)
{
    for (const char *from : {"\\-", "\\fB", "\\fR", "\\fI"}) {
        const std::string f = from;
        const std::string to = f == "\\-" ? "-" : "";
        for (size_t at = page.find(f); at != std::string::npos; at = page.find(f, at + to.size())) {
            page.replace(at, f.size(), to);
        }
    }
    return page;
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The lines of the section that starts at a line equal to `heading` and
// ends where a line starts with `next`.
std::vector<std::string> Section(const std::string &text, const std::string &heading,
                                 const std::string &next)
{
    std::vector<std::string> section;
    bool in = false;
    for (const std::string &line : Lines(text)) {
        if (in && line.rfind(next, 0) == 0) {
            break;
        }
        if (in) {
            section.push_back(line);
        }
        in = in || line == heading;
    }
    return section;
}

bool HasLine(const std::vector<std::string> &lines, const std::string &a, const std::string &b)
{
    for (const std::string &l : lines) {
        if (l == a || l == b) {
            return true;
        }
    }
    return false;
}

// What the man page lacks of the table: "read" when no synopsis line and no
// entry of COMMANDS names it, "read --lba" when the page never names that
// option.
std::vector<std::string> MissingFromPage(const std::string &rawPage,
                                         const std::vector<Documented> &commands)
{
    const std::string page = Unescaped(rawPage);
    const std::vector<std::string> synopsis = Section(page, ".SH SYNOPSIS", ".SH");
    const std::vector<std::string> entries = Section(page, ".SH COMMANDS", ".SH");
    std::vector<std::string> missing;
    for (const Documented &c : commands) {
        if (!HasLine(synopsis, ".B " + c.path, ".B kivctl " + c.path) ||
            !HasLine(entries, ".B " + c.path, ".B kivctl " + c.path)) {
            missing.push_back(c.path);
        }
        for (const std::string &o : c.options) {
            if (o != "--help" && o != "-h" && page.find(o) == std::string::npos) {
                missing.push_back(c.path + " " + o);
            }
        }
    }
    return missing;
}

// The commands that no line of the README's synopsis of kivctl shows.
std::vector<std::string> MissingFromReadme(const std::string &readme,
                                           const std::vector<Documented> &commands)
{
    const std::vector<std::string> section = Section(readme, "## Using kivctl", "## ");
    std::vector<std::string> missing;
    for (const Documented &c : commands) {
        const std::string shown = "kivctl " + c.path;
        bool found = false;
        for (const std::string &line : section) {
            for (size_t at = line.find(shown); at != std::string::npos && !found;
                 at = line.find(shown, at + 1)) {
                const size_t end = at + shown.size();
                found =
                    (at == 0 || line[at - 1] == ' ') && (end == line.size() || line[end] == ' ');
            }
        }
        if (!found) {
            missing.push_back(c.path);
        }
    }
    return missing;
}

std::string Without(const std::string &text, const std::vector<std::string> &dropped)
{
    std::string kept;
    for (const std::string &line : Lines(text)) {
        bool drop = false;
        for (const std::string &d : dropped) {
            drop = drop || line.find(d) != std::string::npos;
        }
        if (!drop) {
            kept += line + "\n";
        }
    }
    return kept;
}

// The checks below see every row of the table, and of a command with
// subcommands (config) the subcommands, which are what users type.
TEST(CommandDocs, TheChecksSeeEveryCommandOfTheTableWithItsSubcommands)
{
    const std::vector<Documented> commands = TableCommands();
    for (const Command *row = CommandsBegin(); row != CommandsEnd(); ++row) {
        const std::string name = row->name;
        bool seen = false;
        for (const Documented &c : commands) {
            seen = seen || c.path == name || c.path.rfind(name + " ", 0) == 0;
        }
        EXPECT_TRUE(seen) << name;
    }
    for (const Documented &c : commands) {
        EXPECT_NE(c.path, "config") << "a command with subcommands is checked by its subcommands";
    }
    EXPECT_NE(std::find_if(commands.begin(), commands.end(),
                           [](const Documented &c) { return c.path == "config adapter"; }),
              commands.end());
}

TEST(CommandDocs, ThePageAndTheReadmeNameEveryCommandAndOption)
{
    const std::string page = ReadSource("doc/man/kivctl.1");
    const std::string readme = ReadSource("README.md");
    ASSERT_FALSE(page.empty());
    ASSERT_FALSE(readme.empty());
    const std::vector<Documented> commands = TableCommands();
    const struct {
        const char *name;
        std::vector<std::string> found;
        std::vector<std::string> expected;
    } cases[] = {
        {"the man page", MissingFromPage(page, commands), {}},
        {"the README", MissingFromReadme(readme, commands), {}},
        // The checks themselves: a document without a command fails them.
        {"a page without report", MissingFromPage(Without(page, {"report"}), commands), {"report"}},
        {"a page without --stall-timeout",
         MissingFromPage(Without(page, {"stall\\-timeout"}), {{"read", {"--stall-timeout"}}}),
         {"read --stall-timeout"}},
        {"a README without demo",
         MissingFromReadme(Without(readme, {"kivctl demo"}), commands),
         {"demo"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.found, c.expected) << c.name;
    }
}

} // namespace
} // namespace kivctl
