/*
 * Turns a written cycle index into JSON that tests can inspect, by running an embedded Python
 * script on VTK's own XML reader. The script goes to the working directory, is started as a child
 * process on rank 0, and leaves its result beside the index for parsing. Data passes between the
 * two languages only through that file.
 */
#include "ExportFixtures.hpp"

#include <cstdlib>
#include <fstream>

namespace vornel::test {

namespace {

// An empty partition still adds a piece with zero counts, so piece positions match partition
// positions. Array values are lists of tuples, so a scalar appears as a one-element list, and an
// unnamed partition gets a null name.
constexpr char const* readerScript = R"PY(
import json, sys
from vtkmodules.vtkIOXML import vtkXMLPartitionedDataSetCollectionReader
from vtkmodules.vtkCommonDataModel import vtkCompositeDataSet

reader = vtkXMLPartitionedDataSetCollectionReader()
reader.SetFileName(sys.argv[1])
reader.Update()
collection = reader.GetOutput()
result = {"partitions": []}
for i in range(collection.GetNumberOfPartitionedDataSets()):
    name = None
    if collection.HasMetaData(i) and collection.GetMetaData(i).Has(vtkCompositeDataSet.NAME()):
        name = collection.GetMetaData(i).Get(vtkCompositeDataSet.NAME())
    partitioned = collection.GetPartitionedDataSet(i)
    entry = {"name": name, "pieces": []}
    for j in range(partitioned.GetNumberOfPartitions()):
        grid = partitioned.GetPartition(j)
        piece = {"cells": 0, "points": 0, "cellTypes": [], "coords": [], "arrays": {}}
        if grid is not None:
            piece["cells"] = grid.GetNumberOfCells()
            piece["points"] = grid.GetNumberOfPoints()
            piece["cellTypes"] = sorted({grid.GetCellType(k) for k in range(grid.GetNumberOfCells())})
            piece["coords"] = [list(grid.GetPoint(k)) for k in range(grid.GetNumberOfPoints())]
            data = grid.GetPointData()
            for a in range(data.GetNumberOfArrays()):
                array = data.GetArray(a)
                piece["arrays"][array.GetName()] = [list(array.GetTuple(k)) for k in range(array.GetNumberOfTuples())]
        entry["pieces"].append(piece)
    result["partitions"].append(entry)
with open(sys.argv[2], "w") as out:
    json.dump(result, out)
)PY";

} // namespace

// Collective because of the barrier: every rank must call it, and only rank 0 can receive data.
nlohmann::json readBack(std::filesystem::path const& cycleIndex)
{
    MPI_Barrier(MPI_COMM_WORLD);
    if (worldRank() != 0) return nullptr;
    std::string const script = "read_back.py";
    std::string const output = cycleIndex.string() + ".json";
    {
        // The scope closes the file, flushing the script before Python opens it.
        std::ofstream out(script);
        out << readerScript;
    }
    std::string const command = "python3 " + script + " '" + cycleIndex.string() + "' '" + output + "'";
    int const status = std::system(command.c_str());
    // EXPECT_EQ records a failure but does not stop the function, so the explicit return keeps a
    // missing or stale result from being parsed.
    EXPECT_EQ(status, 0) << command;
    if (status != 0) return nullptr;
    std::ifstream in(output);
    return nlohmann::json::parse(in);
}

} // namespace vornel::test
