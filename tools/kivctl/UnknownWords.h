// SPDX-License-Identifier: Apache-2.0
// Names an unknown subcommand or option before the parser runs, with the
// nearest known word: the parser itself would first complain about what is
// missing ("--lba is required") and never name the word that was mistyped.
#pragma once

#include <string>
#include <vector>

namespace CLI
{
class App;
}

namespace kivctl
{

// The candidate nearest to `word` (by edits, a swap of two neighbours
// counting as one), if it is near enough to be a likely typo; else empty.
std::string Nearest(const std::string &word, const std::vector<std::string> &candidates);

// Throws Failure (usage) naming the first word of argv that is no
// subcommand or option where it stands.
void CheckWords(CLI::App &app, int argc, char **argv);

} // namespace kivctl
