#pragma once
// What the finite-element library writes to its console stream (its Krylov methods' summaries
// and warnings) goes through the log, at a level of its own, like every other line of a run.

namespace vornel::LibraryOutput {

// Routes the library's console stream through the log. Once per process, at the machine's start.
void install();

} // namespace vornel::LibraryOutput
