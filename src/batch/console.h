// The console window that Explorer opens for a program dropped on or
// double-clicked, and closes as soon as the program ends.
#pragma once

#include <cstdio>

namespace m2lk::batch {

// A program that is the only process on its console was started by
// Explorer (files or folders dropped on it, or a double-click): nobody else
// would read what it printed once its window closes. Started from a console
// or a script, it shares the console with the shell, or has none at all.
bool startedWithItsOwnConsole(unsigned long processesOnConsole);

// Asks for Enter and waits for a line; the end of input ends the wait at once.
void waitForEnter(std::FILE* in, std::FILE* out);

// On Windows, waits for Enter when the program has its console to itself.
void holdWindowIfItsOwn();

} // namespace m2lk::batch
