#pragma once
// Every process runs the same script and so builds the same set-up. A process whose set-up
// differs (a value read from a per-process source, a branch on the rank) meets the others in
// collective calls that do not match: MPI aborts, the run hangs, or the answer mixes two
// set-ups. Before a run the processes compare their saved records, which hold the whole set-up.
#include <nlohmann/json.hpp>

#include <exception>
#include <string>

namespace vornel {

// The path of the first key, in key order, at which the two records differ, written
// "ModelManager/Models/0/Order"; empty when they agree. The "ID" of an object names it to a
// control-server client only and is not compared.
std::string firstDifferingKey(nlohmann::json const& one, nlohmann::json const& other);

// Collective. Does nothing when every process holds the same record; otherwise every process
// raises the same runtime error naming the first key that differs. A process whose record
// could not be made passes its failure, and every process then raises the lowest failing
// process's error.
void requireSameOnEveryProcess(nlohmann::json const& record, std::exception_ptr failure);

} // namespace vornel
