// Ctrl-C: the handler only raises a flag; the operation loop sees it and
// cancels, so the map is saved before kivctl exits.
#pragma once

namespace kivctl::os
{

void InstallInterruptHandler();
bool Interrupted();

} // namespace kivctl::os
