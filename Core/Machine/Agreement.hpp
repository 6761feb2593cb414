#pragma once
// Every process runs the same script and so makes the same calls with the same arguments and
// builds the same set-up. A process that differs (a value read from a per-process source, a
// branch on the rank) meets the others in collective calls that do not match: MPI aborts, the
// run hangs, or the answer mixes two set-ups. Before the first collective step of a call that
// leads into them, and before a run, the processes compare what they were given.
//
// Every comparison takes the same collective steps whatever it compares, so a process that
// makes another call than the others (or one call more) meets them in their comparison and is
// refused there with them, rather than in a collective step of its own that nobody else takes.
#include <nlohmann/json.hpp>

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace vornel {

// The path of the first key, in key order, at which the two records differ, written
// "ModelManager/Models/0/Order"; empty when they agree. The "ID" of an object names it to a
// control-server client only and is not compared.
std::string firstDifferingKey(nlohmann::json const& one, nlohmann::json const& other);

// Collective. Does nothing when every process holds the same record; otherwise every process
// raises the same runtime error naming the first key that differs ("The set-up differs between
// processes at ..."). `call` names what compares its set-up (a run, an initialisation) to the
// error of a process that makes another call meanwhile. A process whose record could not be
// made passes its failure, and every process then raises the lowest failing process's error.
void requireSameOnEveryProcess(nlohmann::json const& record, std::exception_ptr failure,
                               std::string_view call = "Simulation.run");

// Collective, one reduction when every process agrees. Before the collective steps of `call`
// ("Domain.load_mesh"): every process must make it with the same `arguments` (an object of
// the arguments and settings that lead into collective steps, named as the script names them)
// and at the same verbosity. Otherwise every process raises the same runtime error naming the
// call and the first argument that differs, or the two calls where a process makes another.
void requireSameCall(std::string_view call, nlohmann::json const& arguments, std::exception_ptr failure = nullptr);

// Collective, inside a call the processes have agreed on (`call`, which takes the file under
// the argument `argument`): the main process reads a file for all (SharedFile), so a process
// that names a file of its own (a copy in a directory of its own) must hold what the main
// process's file holds, or every process raises the same runtime error as requireSameCall,
// naming "<argument>/bytes" or "<argument>/digest". A process that cannot read a file at its
// path (it is on the main process's disk only) takes the main process's, and nothing is
// compared when the main process cannot read its own: the read then fails there for all.
void requireSameFileContent(std::string_view call, std::string_view argument, std::filesystem::path const& path);

// The name a verbosity is compared and shown by.
std::string verbosityName();

} // namespace vornel
