#pragma once
// The files of one output cycle: each process's piece of each body (through the
// finite-element library's ParaView collection), the cycle index that lists the pieces
// of all processes per body, and the series file that lists every cycle with its time.
#include <fem/datacollection.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::FieldOutput {

inline constexpr char const* seriesFileName = "Output.vtpc.series";

struct BodyEntry
{
    int attribute;
    std::string name;
};

// A process's piece of a body, relative to the output directory.
std::string piecePath(int attribute, int cycle, int rank);
// "Output_<cycle>.vtpc".
std::string cycleIndexName(int cycle);

// The collection that writes the body's pieces of this cycle. Over a sub-mesh of the
// distributed mesh its Save() is collective; over a process's own piece (a mesh of one
// process) writePiece writes this process's file alone.
class BodyCollection : public mfem::ParaViewDataCollection
{
  public:
    using mfem::ParaViewDataCollection::ParaViewDataCollection;

    // The subdivision of each element in the piece: what SetLevelsOfDetail was given.
    int levels = 1;

  private:
    friend void writePiece(BodyCollection& collection, std::filesystem::path const& file);
};
std::unique_ptr<BodyCollection> makeDataCollection(std::filesystem::path const& directory, int attribute,
                                                   mfem::ParMesh& mesh, int order, int cycle);
// Writes the collection's mesh and fields as the piece file of this process, making its
// directory; what the library's Save() writes per process, without the files it writes for
// all of them together from process 0 of the mesh, which a mesh of one process would make
// every process write.
void writePiece(BodyCollection& collection, std::filesystem::path const& file);

// Written by one process; one that cannot be written is left so, without a word.
void writeCycleIndex(std::filesystem::path const& directory, int cycle, std::vector<BodyEntry> const& bodies,
                     int processes);
// Written by one process: entry i is the cycle index of save i with its cycle value, for every
// save of the exporter. A file that cannot be opened is reported on standard error and the save
// goes on.
void writeSeriesFile(std::filesystem::path const& directory, std::vector<double> const& cycleValues);

// "FieldExporter: saved cycle {} (t = {}) to {}" with the series file's absolute path.
std::string completionLine(int cycle, double time, std::filesystem::path const& directory);

} // namespace vornel::FieldOutput
