/*
 * Names and writes the files of one output cycle: a binary VTU piece per body and process, an XML
 * index of those pieces, and a JSON series over all cycles. The files are tied together only by
 * their names: the index finds a piece through piecePath, and the series finds an index through
 * its numbered name. No state is kept between calls, so the caller passes the cycle number and the
 * full list of times. FieldExporter::save writes the pieces first, then the index, then the
 * series.
 */
#include "Analysis/FieldOutputFiles.hpp"

#include <mfem.hpp>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <format>
#include <fstream>
#include <iostream>

namespace vornel::FieldOutput {

std::string piecePath(int attribute, int cycle, int rank)
{
    // Attribute 3, cycle 12, rank 0 gives "field_3/Cycle000012/proc000000.vtu". The path is
    // relative because the index, which lies in the output directory, quotes it as it stands.
    return std::format("field_{}/Cycle{:06}/proc{:06}.vtu", attribute, cycle, rank);
}

std::string cycleIndexName(int cycle)
{
    return std::format("Output_{}.vtpc", cycle);
}

std::unique_ptr<BodyCollection> makeDataCollection(std::filesystem::path const& directory, int attribute,
                                                   mfem::ParMesh& mesh, int order, int cycle)
{
    // The collection's default padding of six digits for cycle and rank gives exactly
    // the piece paths that the cycle index refers to.
    auto collection =
        std::make_unique<BodyCollection>(directory.string() + "/field_" + std::to_string(attribute), &mesh);
    // Order 1 keeps plain linear cells and levels = 1. From order 2 on, the level of detail is
    // also copied into levels, since writePiece passes it to SaveDataVTU itself.
    if (order >= 2)
    {
        collection->SetHighOrderOutput(true);
        collection->SetLevelsOfDetail(order);
        collection->levels = order;
    }
    collection->SetDataFormat(mfem::VTKFormat::BINARY);
#ifdef MFEM_USE_ZLIB
    collection->SetCompressionLevel(1);
#else
    // A library built without zlib aborts when asked to compress; its pieces are then
    // written uncompressed, which the readers take just as well.
    collection->SetCompressionLevel(0);
#endif
    collection->SetCycle(cycle);
    return collection;
}

void writePiece(BodyCollection& collection, std::filesystem::path const& file)
{
    // The error code keeps this call from throwing; a directory that could not be made shows up as
    // a stream that does not open.
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    std::ofstream out(file, std::ios::trunc);
    // Nothing is reported here: FieldExporter::save removes an old piece beforehand and fails when
    // no non-empty file exists afterwards.
    if (!out) return;
    out.precision(collection.precision);
    collection.SaveDataVTU(out, collection.levels);
}

void writeCycleIndex(std::filesystem::path const& directory, int cycle, std::vector<BodyEntry> const& bodies,
                     int processes)
{
    pugi::xml_document document;
    auto declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";

    auto root = document.append_child("VTKFile");
    root.append_attribute("type") = "vtkPartitionedDataSetCollection";
    root.append_attribute("version") = "1.0";
    root.append_attribute("byte_order") = "LittleEndian";
    root.append_attribute("header_type") = "UInt32";
    root.append_attribute("compressor") = "vtkZLibDataCompressor";

    auto collection = root.append_child("vtkPartitionedDataSetCollection");
    for (std::size_t i = 0; i < bodies.size(); ++i)
    {
        auto partitions = collection.append_child("Partitions");
        // The index is the position in the list, not the attribute: bodies with attributes 2 and 5
        // become 0 and 1. pugixml copies the text, so the temporary strings may end with the
        // statement.
        partitions.append_attribute("index") = std::to_string(i).c_str();
        partitions.append_attribute("name") = bodies[i].name.c_str();
        // Every process is listed: one that owns no element of the body still wrote an
        // empty piece.
        for (int rank = 0; rank < processes; ++rank)
        {
            auto dataSet = partitions.append_child("DataSet");
            dataSet.append_attribute("index") = std::to_string(rank).c_str();
            dataSet.append_attribute("file") = piecePath(bodies[i].attribute, cycle, rank).c_str();
        }
    }
    std::string const path = directory.string() + "/" + cycleIndexName(cycle);
    document.save_file(path.c_str(), "  ", pugi::format_indent);
}

void writeSeriesFile(std::filesystem::path const& directory, std::vector<double> const& cycleValues)
{
    nlohmann::json files = nlohmann::json::array();
    // The names must match cycleIndexName, and position i must be cycle i. The whole list is
    // written anew at each save.
    for (std::size_t i = 0; i < cycleValues.size(); ++i)
        files.push_back({{"name", std::format("Output_{}.vtpc", i)}, {"time", cycleValues[i]}});
    nlohmann::json series = {{"file-series-version", "1.0"}, {"files", std::move(files)}};

    std::string const path = directory.string() + "/" + seriesFileName;
    std::ofstream out(path, std::ios::trunc);
    if (!out)
    {
        std::cerr << "Failed to open file: " << path << std::endl;
        return;
    }
    out << series.dump(2);
}

std::string completionLine(int cycle, double time, std::filesystem::path const& directory)
{
    return std::format("FieldExporter: saved cycle {} (t = {}) to {}", cycle, time,
                       std::filesystem::absolute(directory / seriesFileName).string());
}

} // namespace vornel::FieldOutput
