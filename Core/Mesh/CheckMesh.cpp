#include "Core/Mesh/CheckMesh.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <format>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <spanstream>
#include <string>
#include <system_error>
#include <type_traits>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vornel {

namespace {

// The signed Jacobian determinant where the reference and physical dimensions agree;
// elsewhere (surface meshes) the measure, which has no sign.
double signedDeterminant(mfem::ElementTransformation& transformation)
{
    auto const& jacobian = transformation.Jacobian();
    if (jacobian.Height() == jacobian.Width()) return jacobian.Det();
    return transformation.Weight();
}

// Whitespace-separated words of a mesh text; '#' starts a comment that runs to the end of
// the line. An empty word means the text has ended.
class Words
{
  public:
    explicit Words(std::string_view text) : text_(text) {}

    // The most words the rest of the text can hold (each takes a character and a separator):
    // what a count may reserve, whatever the count says.
    std::size_t mostLeft() const { return (text_.size() - std::min(position_, text_.size())) / 2 + 1; }

    std::string_view next()
    {
        std::size_t const size = text_.size();
        char const* const data = text_.data();
        while (position_ < size)
        {
            char const c = data[position_];
            if (c == '#')
            {
                position_ = std::min(text_.find('\n', position_), size);
                ++comments_;
            }
            else if (isSpace(c))
                ++position_;
            else
                break;
        }
        std::size_t const start = position_;
        while (position_ < size && !isSpace(data[position_])) ++position_;
        return text_.substr(start, position_ - start);
    }

    // The next word as a count or index: up to 18 digits and nothing else are read as
    // they are scanned, which is how nearly every word of a large file looks; any other
    // word is returned in `word` with no value, for the caller's full parse.
    std::optional<long long> nextIndex(std::string_view& word)
    {
        std::size_t const size = text_.size();
        char const* const data = text_.data();
        while (position_ < size && (isSpace(data[position_]) || data[position_] == '#'))
            if (data[position_] == '#')
            {
                position_ = std::min(text_.find('\n', position_), size);
                ++comments_;
            }
            else
            {
                ++position_;
            }
        std::size_t const start = position_;
        long long value = 0;
        while (position_ < size && data[position_] >= '0' && data[position_] <= '9' && position_ - start < 18)
            value = 10 * value + (data[position_++] - '0');
        bool const whole = position_ > start && (position_ == size || isSpace(data[position_]));
        while (position_ < size && !isSpace(data[position_])) ++position_;
        word = text_.substr(start, position_ - start);
        if (whole) return value;
        return std::nullopt;
    }

    // The next line from its first character that is not white space, without its end: how
    // the library's reader reads a line of text (a set's name), comments and all.
    std::string_view nextLine()
    {
        std::size_t const size = text_.size();
        while (position_ < size && isSpace(text_[position_])) ++position_;
        std::size_t const start = position_;
        position_ = std::min(text_.find('\n', position_), size);
        auto line = text_.substr(start, position_ - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        return line;
    }

    // Comments skipped so far.
    long long comments() const { return comments_; }

  private:
    // The "C" locale's white space, without a call per character.
    static bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

    std::string_view text_;
    std::size_t position_ = 0;
    long long comments_ = 0;
};

// The whole word as a number, or nothing: "1e8" is no integer and "nan" no coordinate
// the library's reader could read.
template <typename T>
std::optional<T> parseWhole(std::string_view word)
{
    T value{};
    auto const [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (word.empty() || error != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    if constexpr (std::is_floating_point_v<T>)
        if (!std::isfinite(value)) return std::nullopt;
    return value;
}

// Whether the whole word is a finite number, as parseWhole<double> decides. Converting
// every coordinate of a large file costs more than the rest of the text check together;
// the plain decimal forms that cannot overflow or underflow are recognised by their
// characters alone (isPlainNumber), and everything else is converted.
bool isPlainNumber(std::string_view word)
{
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t const n = word.size();
    std::size_t i = 0;
    if (i < n && word[i] == '-') ++i;
    std::size_t digits = 0;
    while (i < n && isDigit(word[i])) ++i, ++digits;
    if (i < n && word[i] == '.')
        for (++i; i < n && isDigit(word[i]); ++i) ++digits;
    bool plain = digits > 0 && digits <= 200;
    if (plain && i < n && (word[i] == 'e' || word[i] == 'E'))
    {
        ++i;
        if (i < n && (word[i] == '+' || word[i] == '-')) ++i;
        std::size_t exponentDigits = 0;
        while (i < n && isDigit(word[i])) ++i, ++exponentDigits;
        // Two exponent digits and two hundred significant ones stay far inside the range.
        plain = exponentDigits >= 1 && exponentDigits <= 2;
    }
    return plain && i == n;
}

bool isFiniteNumber(std::string_view word)
{
    return isPlainNumber(word) || parseWhole<double>(word).has_value();
}

void requireAttributeInRange(long long attribute, std::string_view what, long long index, std::string_view source)
{
    if (attribute < 1 || attribute > CheckMesh::maxAttribute)
        throw std::runtime_error(std::format("Mesh: {} {} in {} has attribute {}; attributes must lie between 1 and {}.",
                                             what, index, source, attribute, CheckMesh::maxAttribute));
}

// The corner that an element's list names twice, if any (the list is sorted on the way). The
// readers build an element's faces from its corners and fail deep inside on a repeated one: the
// VTK reader crashes, the others stop on an assertion of their face tables.
std::optional<long long> repeatedCorner(std::vector<long long>& corners)
{
    std::ranges::sort(corners);
    auto const twice = std::ranges::adjacent_find(corners);
    if (twice == corners.end()) return std::nullopt;
    return *twice;
}

// Vertices and dimension of the library's geometry types, by their number in the file.
struct GeometryShape
{
    int vertices;
    int dimension;
};
constexpr std::array<GeometryShape, 8> geometryShapes{{{1, 0}, {2, 1}, {3, 2}, {4, 2}, {4, 3}, {8, 3}, {6, 3}, {5, 3}}};

class MeshTextCheck
{
  public:
    // With `keep`, the check also keeps what it reads (CheckMesh::MeshText), as long as the
    // text stays one that it reads completely.
    MeshTextCheck(std::string_view text, std::string const& path, bool keep = false) : words_(text), path_(path)
    {
        if (keep) kept_.emplace();
    }

    void run()
    {
        // The header line; its version says which sections the reader requires.
        words_.next();
        words_.next();
        version_ = words_.next();
        openSection("dimension");
        auto const dimension = parseWhole<int>(words_.next());
        if (!dimension || *dimension < 1 || *dimension > 3) fail("the dimension is missing or not 1, 2 or 3.");
        dimension_ = *dimension;
        if (kept_) kept_->dimension = dimension_;
        openSection("elements");
        readElements("element", dimension_);
        // Sections of newer versions (attribute sets, refinement history) may lie between.
        readAttributeSetsIfAny("attribute_sets");
        openSection("boundary", true);
        readElements("boundary element", dimension_ - 1);
        readAttributeSetsIfAny("bdr_attribute_sets");
        openSection("vertices", true);
        if (readVertices()) requireEndTag(version_ == "v1.2" || version_ == "v1.3");
        noCommentsSinceSection();
        summary.mesh = std::move(kept_);
    }

  protected:
    // The word that opens a section, directly or (`skip`) after other words. The library's
    // reader takes comments only before these words; a text with comments elsewhere, or with
    // other words before one, is not kept, since that reader would not read it as this
    // check does.
    void openSection(std::string_view name, bool skip = false)
    {
        noCommentsSinceSection();
        if (!skip)
            expectSection(name);
        else if (skipToSection(name))
            kept_.reset();
        section_comments_ = words_.comments();
    }

    void noCommentsSinceSection()
    {
        if (kept_ && words_.comments() != section_comments_) kept_.reset();
    }

    [[noreturn]] void fail(std::string const& reason) const
    {
        throw std::runtime_error(std::format("Mesh: cannot read mesh file '{}': {}", path_, reason));
    }

    void expectSection(std::string_view name)
    {
        if (words_.next() != name) fail(std::format("the '{}' section is missing.", name));
    }

    // Whether words were skipped on the way. The sections a newer version puts between open
    // with a word of their own; a number there is an entry beyond the count of the section
    // before, which the reader would take for the next section's heading.
    bool skipToSection(std::string_view name)
    {
        bool skipped = false;
        for (auto word = words_.next(); word != name; word = words_.next(), skipped = true)
        {
            if (word.empty()) fail(std::format("the '{}' section is missing.", name));
            // Version 1.3 puts no other section between, so any word there is an entry too many.
            if (!skipped && !section_.empty() && (parseWhole<double>(word) || version_ == "v1.3"))
                fail(std::format("the '{}' section holds more entries than its count says ({}): '{}' follows them "
                                 "where the '{}' section should begin; correct the count, or write the file again.",
                                 section_, count_, word, name));
        }
        return skipped;
    }

    int readCount(std::string_view section)
    {
        auto const count = parseWhole<int>(words_.next());
        if (!count || *count < 0) fail(std::format("the '{}' section has no valid count.", section));
        section_ = section;
        count_ = *count;
        return *count;
    }

    // The text ended inside the counted section being read.
    [[noreturn]] void incomplete(std::string_view what, long long index) const
    {
        fail(std::format("{} {} is incomplete: the file ends inside its '{}' section, whose count says {}; the file is "
                         "cut short or the count is too high; write it again, or correct the count.",
                         what, index, section_, count_));
    }

    // An entry that should begin with a number begins with a word: where that word opens
    // another section, the section being read ended before its count.
    void requireNoSectionWord(std::string_view word, long long index) const
    {
        static constexpr std::array<std::string_view, 10> sections{
            "elements", "boundary", "vertices", "attribute_sets", "bdr_attribute_sets",
            "vertex_parents", "root_state", "coordinates", "nodes", "mfem_mesh_end"};
        if (std::ranges::find(sections, word) == sections.end()) return;
        fail(std::format("its '{}' section ends after {} of the {} entries its count says ('{}' follows); correct the "
                         "count, or write the file again.",
                         section_, index, count_, word));
    }

    void readElements(std::string_view what, int dimension)
    {
        int const count = readCount(what == "element" ? "elements" : "boundary");
        std::string const source = std::format("mesh file '{}'", path_);
        std::vector<int>* kept = nullptr;
        if (kept_)
        {
            kept = what == "element" ? &kept_->elements : &kept_->boundary;
            (what == "element" ? kept_->elementCount : kept_->boundaryCount) = count;
            // Every element of a mesh of one kind takes its attribute, type and vertices.
            constexpr std::array<std::size_t, 4> mostVertices{1, 2, 4, 8};
            kept->reserve(std::min(static_cast<std::size_t>(count) * (2 + mostVertices[static_cast<std::size_t>(dimension)]),
                                   words_.mostLeft()));
        }
        for (int i = 0; i < count; ++i)
        {
            std::string_view word;
            auto attribute = words_.nextIndex(word);
            if (word.empty()) incomplete(what, i);
            if (!attribute) attribute = parseWhole<long long>(word);
            if (!attribute) requireNoSectionWord(word, i);
            if (!attribute) fail(std::format("{} {} has an unreadable attribute '{}'.", what, i, word));
            requireAttributeInRange(*attribute, what, i, source);
            std::string_view typeWord;
            auto type = words_.nextIndex(typeWord);
            if (!type) type = parseWhole<int>(typeWord);
            if (!type || *type < 0 || *type >= static_cast<int>(geometryShapes.size()))
                fail(std::format("{} {} has no valid geometry type.", what, i));
            auto const shape = geometryShapes[static_cast<std::size_t>(*type)];
            if (shape.dimension != dimension)
                fail(std::format("{} {} has geometry type {} of dimension {}, not {}.", what, i, *type, shape.dimension,
                                 dimension));
            if (kept)
            {
                kept->push_back(static_cast<int>(*attribute));
                kept->push_back(static_cast<int>(*type));
            }
            corners_.clear();
            for (int k = 0; k < shape.vertices; ++k)
            {
                std::string_view vertexWord;
                auto vertex = words_.nextIndex(vertexWord);
                if (vertexWord.empty()) incomplete(what, i);
                if (!vertex) vertex = parseWhole<long long>(vertexWord);
                if (!vertex || *vertex < 0)
                    fail(std::format("{} {} has an invalid vertex index '{}'.", what, i, vertexWord));
                corners_.push_back(*vertex);
                if (*vertex > largest_vertex_)
                {
                    largest_vertex_ = *vertex;
                    largest_owner_ = {what, i};
                }
                // An index beyond an int is refused once the vertex count is known.
                if (kept) kept->push_back(static_cast<int>(std::min<long long>(*vertex, INT_MAX)));
            }
            if (auto const twice = repeatedCorner(corners_))
                fail(std::format("{} {} names vertex {} twice; its corners must be distinct vertices: correct it, or "
                                 "write the file again.",
                                 what, i, *twice));
        }
    }

    // Named sets of attributes, where the next word opens them: their count, and for each set
    // a line holding its name, then its attributes, counted. The reader trusts both counts: a
    // count beyond an int or beyond the text runs it round as often as the count says, and a
    // negative list count is a size it cannot make.
    void readAttributeSetsIfAny(std::string_view section)
    {
        Words ahead = words_;
        // Version 1.3 holds both sections, empty or not, and its reader requires them.
        if (ahead.next() != section && version_ != "v1.3") return;
        openSection(section);
        int const sets = readCount(section);
        for (int i = 0; i < sets; ++i)
        {
            auto const name = words_.nextLine();
            if (name.empty()) incomplete("set", i);
            requireNoSectionWord(name, i);
            auto const word = words_.next();
            if (word.empty()) incomplete("set", i);
            auto const size = parseWhole<int>(word);
            if (!size || *size < 0)
                fail(std::format("set {} ({}) of its '{}' section has no valid count of attributes ('{}').", i, name,
                                 section, word));
            for (int k = 0; k < *size; ++k)
            {
                auto const attribute = words_.next();
                if (attribute.empty()) incomplete("set", i);
                requireNoSectionWord(attribute, i);
                if (!parseWhole<int>(attribute))
                    fail(std::format("set {} ({}) of its '{}' section has an unreadable attribute '{}'.", i, name,
                                     section, attribute));
            }
        }
    }

    // Versions 1.2 and 1.3, and the non-conforming format, end with a line of their own,
    // which their reader requires.
    void requireEndTag(bool required)
    {
        if (!required) return;
        auto const word = words_.next();
        if (word == "mfem_mesh_end") return;
        if (word.empty())
            fail("the file ends without its 'mfem_mesh_end' line: it is cut short; write it again.");
        if (parseWhole<double>(word))
            fail(std::format("the '{}' section holds more entries than its count says ({}): '{}' follows them where "
                             "the 'mfem_mesh_end' line should stand; correct the count, or write the file again.",
                             section_, count_, word));
        fail(std::format("'{}' stands where the 'mfem_mesh_end' line should; write the file again.", word));
    }

    // Whether the vertices are given by their coordinates (not by a curved mesh's nodes, whose
    // values run to the end).
    bool readVertices()
    {
        int const count = readCount("vertices");
        if (kept_) kept_->vertexCount = count;
        if (largest_vertex_ >= count)
            fail(std::format("{} {} refers to vertex {}, but the file has {} vertices; the element or the 'vertices' "
                             "count is wrong: correct it, or write the file again.",
                             largest_owner_.first, largest_owner_.second, largest_vertex_, count));
        auto const word = words_.next();
        // Curved meshes give their geometry as a nodal field instead of coordinates.
        if (word == "nodes")
        {
            kept_.reset();
            readNodes();
            return false;
        }
        readCoordinates(word, count, "vertex");
        return true;
    }

  protected:
    // The coordinates after the count: the space dimension `first`, then `count` points.
    void readCoordinates(std::string_view first, long long count, std::string_view what)
    {
        auto const spaceDimension = parseWhole<int>(first);
        if (!spaceDimension || *spaceDimension < 1 || *spaceDimension > 3)
            fail(std::format("the {} space dimension is missing or not 1, 2 or 3.",
                             what == "vertex" ? "vertices'" : "coordinates'"));
        if (kept_ && what == "vertex")
        {
            keepCoordinates(*spaceDimension, count, what);
            return;
        }
        for (long long v = 0; v < count; ++v)
            for (int d = 0; d < *spaceDimension; ++d)
            {
                auto const coordinate = words_.next();
                if (coordinate.empty()) incomplete(what, v);
                if (!isFiniteNumber(coordinate))
                    fail(std::format("{} {} has an unreadable coordinate '{}'.", what, v, coordinate));
            }
    }

    // The coordinates converted as they are checked: the same words, the same refusals.
    void keepCoordinates(int spaceDimension, long long count, std::string_view what)
    {
        kept_->spaceDimension = spaceDimension;
        auto& coordinates = kept_->coordinates;
        coordinates.clear();
        coordinates.reserve(
            std::min(static_cast<std::size_t>(count) * static_cast<std::size_t>(spaceDimension), words_.mostLeft()));
        for (long long v = 0; v < count; ++v)
            for (int d = 0; d < spaceDimension; ++d)
            {
                auto const word = words_.next();
                if (word.empty()) incomplete(what, v);
                auto const value = parseWhole<double>(word);
                if (!value) fail(std::format("{} {} has an unreadable coordinate '{}'.", what, v, word));
                coordinates.push_back(*value);
            }
    }

    // A curved mesh's nodal field: its space, whose collection the library must know, and
    // its values, all of them numbers; how many it needs is known once the mesh is read.
    void readNodes()
    {
        expectSection("FiniteElementSpace");
        expectSection("FiniteElementCollection:");
        auto const name = words_.next();
        requireKnownCollection(name);
        expectSection("VDim:");
        auto const vdim = parseWhole<int>(words_.next());
        if (!vdim || *vdim < 1 || *vdim > 3) fail("the nodes' VDim is missing or not 1, 2 or 3.");
        expectSection("Ordering:");
        auto const ordering = parseWhole<int>(words_.next());
        if (!ordering || (*ordering != 0 && *ordering != 1)) fail("the nodes' Ordering is missing or not 0 or 1.");
        long long values = 0;
        // The values run to the end of the text or to a section delimiter such as
        // "mfem_mesh_end" or a parallel file's "mfem_serial_mesh_end".
        for (auto word = words_.next(); !word.empty() && !word.starts_with("mfem_"); word = words_.next(), ++values)
            if (!isFiniteNumber(word)) fail(std::format("node value {} is unreadable: '{}'.", values, word));
        summary.nodeValues = values;
    }

    void requireKnownCollection(std::string_view name)
    {
        // An order far beyond any curved geometry would make the library build enormous bases.
        if (auto const p = name.rfind("_P"); p != std::string_view::npos)
            if (auto const order = parseWhole<int>(name.substr(p + 2)); order && *order > maxNodesOrder)
                fail(std::format("the nodes' order {} is above {}.", *order, maxNodesOrder));
        std::unique_ptr<mfem::FiniteElementCollection> collection;
        try
        {
            collection.reset(mfem::FiniteElementCollection::New(std::string(name).c_str()));
        }
        catch (std::exception const&)
        {
        }
        if (!collection) fail(std::format("the nodes' finite-element collection '{}' is unknown.", name));
    }

    static constexpr int maxNodesOrder = 16;

  public:
    CheckMesh::TextSummary summary;

  protected:
    Words words_;
    std::optional<CheckMesh::MeshText> kept_;
    // Comments counted when the last section's opening word was read.
    long long section_comments_ = 0;
    std::string const& path_;
    // The counted section being read, and its count.
    std::string_view section_;
    long long count_ = 0;
    int dimension_ = 0;
    std::string_view version_;
    std::vector<long long> corners_; // of the element being read
    long long largest_vertex_ = -1;
    // Named only when the check fails: a new largest index comes with nearly every element.
    std::pair<std::string_view, int> largest_owner_;
};

// The faces of a cell of each geometry type (its edges in two dimensions, its ends in one), as
// places in its list of vertices, by the type's number in the file.
template <mfem::Geometry::Type T>
std::vector<std::vector<int>> cornersOfFaces()
{
    using Shape = mfem::Geometry::Constants<T>;
    std::vector<std::vector<int>> faces;
    if constexpr (Shape::Dimension == 3)
        for (int f = 0; f < Shape::NumFaces; ++f)
            faces.emplace_back(Shape::FaceVert[f],
                               Shape::FaceVert[f] + (Shape::FaceTypes[f] == mfem::Geometry::TRIANGLE ? 3 : 4));
    else if constexpr (Shape::Dimension == 2)
        for (int e = 0; e < Shape::NumEdges; ++e) faces.emplace_back(Shape::Edges[e], Shape::Edges[e] + 2);
    else
        faces = {{0}, {1}};
    return faces;
}

std::vector<std::vector<int>> const& facesOfGeometry(int type)
{
    using G = mfem::Geometry;
    static std::array<std::vector<std::vector<int>>, 8> const faces{
        std::vector<std::vector<int>>{},      cornersOfFaces<G::SEGMENT>(), cornersOfFaces<G::TRIANGLE>(),
        cornersOfFaces<G::SQUARE>(),          cornersOfFaces<G::TETRAHEDRON>(), cornersOfFaces<G::CUBE>(),
        cornersOfFaces<G::PRISM>(),           cornersOfFaces<G::PYRAMID>()};
    return faces[static_cast<std::size_t>(type)];
}

// A face's vertices in ascending order, padded after them: the same for every listing of one face.
using CornerSet = std::array<long long, 4>;

CornerSet cornerSet(std::span<long long const> corners)
{
    CornerSet key;
    key.fill(std::numeric_limits<long long>::max());
    std::copy(corners.begin(), corners.end(), key.begin());
    std::ranges::sort(key);
    return key;
}

struct CornerSetHash
{
    std::size_t operator()(CornerSet const& key) const
    {
        std::uint64_t hash = 1469598103934665603ull;
        for (long long const vertex : key) hash = (hash ^ static_cast<std::uint64_t>(vertex)) * 1099511628211ull;
        return static_cast<std::size_t>(hash);
    }
};

// The non-conforming format: elements carry their refinement, either the vertices of a
// leaf or the indices of the children of a refined element, and vertices are numbered
// sparsely, the top-level ones by their coordinates and the others by their parents.
class NcMeshTextCheck : private MeshTextCheck
{
  public:
    NcMeshTextCheck(std::string_view text, std::string const& path) : MeshTextCheck(text, path)
    {
        // The reader sizes its vertex table by the largest index; no valid file numbers
        // its vertices beyond a small multiple of its own length.
        largest_allowed_ = 16 * static_cast<long long>(text.size() / 2 + 1);
    }

    using MeshTextCheck::summary;

    void run()
    {
        for (int i = 0; i < 4; ++i) words_.next(); // the header line
        expectSection("dimension");
        auto const dimension = parseWhole<int>(words_.next());
        if (!dimension || *dimension < 1 || *dimension > 3) fail("the dimension is missing or not 1, 2 or 3.");
        dimension_ = *dimension;
        auto word = words_.next();
        if (word == "rank")
        {
            if (!parseWhole<int>(words_.next())) fail("the 'rank' section has no valid value.");
            word = words_.next();
        }
        if (word != "elements") fail("the 'elements' section is missing.");
        readElements();
        expectSection("boundary");
        readBoundary();
        word = words_.next();
        if (word == "vertex_parents")
        {
            auto const count = readCount("vertex_parents");
            for (int i = 0; i < count; ++i)
            {
                long long const vertex = readVertex("vertex parent", i);
                long long const first = readVertex("vertex parent", i);
                parents_[vertex] = {first, readVertex("vertex parent", i)};
            }
            word = words_.next();
        }
        if (word == "root_state")
        {
            auto const count = readCount("root_state");
            for (int i = 0; i < count; ++i)
                if (!parseWhole<int>(words_.next())) fail(std::format("root state {} is unreadable.", i));
            word = words_.next();
        }
        if (word == "nodes")
        {
            // The nodes give every vertex its place; only the parents must not loop.
            for (auto vertex : used_) requireAncestry(vertex, std::numeric_limits<long long>::max());
            readNodes();
            return;
        }
        if (word != "coordinates") fail("the 'coordinates' section is missing.");
        auto const count = readCount("coordinates");
        for (auto vertex : used_) requireAncestry(vertex, count);
        readCoordinates(words_.next(), count, "coordinate");
        requireEndTag(true);
    }

  private:
    // A vertex is placed by its coordinates (the first `count` indices) or by its parents,
    // which the reader follows recursively: each chain must end at coordinates and never
    // come back to a vertex on it. Walked with a stack of its own, chains can be long.
    void requireAncestry(long long start, long long count)
    {
        std::vector<std::pair<long long, bool>> stack{{start, false}};
        while (!stack.empty())
        {
            auto const [vertex, expanded] = stack.back();
            stack.pop_back();
            auto& state = ancestry_[vertex];
            if (expanded)
            {
                state = Ancestry::Placed;
                continue;
            }
            if (state == Ancestry::Placed) continue;
            if (state == Ancestry::Open) fail(std::format("vertex {} is its own ancestor.", vertex));
            auto const parents = parents_.find(vertex);
            if (parents == parents_.end())
            {
                if (vertex < count)
                {
                    state = Ancestry::Placed;
                    continue;
                }
                fail(std::format("vertex {} has neither coordinates nor parents.", vertex));
            }
            state = Ancestry::Open;
            stack.push_back({vertex, true});
            stack.push_back({parents->second.first, false});
            stack.push_back({parents->second.second, false});
        }
    }

    long long readVertex(std::string_view what, long long index)
    {
        auto const word = words_.next();
        if (word.empty()) incomplete(what, index);
        auto const vertex = parseWhole<long long>(word);
        if (!vertex || *vertex < 0 || *vertex > largest_allowed_)
            fail(std::format("{} {} has an invalid vertex index '{}'.", what, index, word));
        return *vertex;
    }

    // Children of a refined element by geometry and refinement type, 0 when the pair is
    // not one the library makes.
    static int childCount(int geometry, int refinement)
    {
        int const x = refinement & 1, y = (refinement >> 1) & 1, z = (refinement >> 2) & 1;
        switch (geometry)
        {
        case 1: return refinement == 1 ? 2 : 0;
        case 2: return refinement == 3 ? 4 : 0;
        case 3: return refinement <= 3 ? (1 << (x + y)) : 0;
        case 4: return refinement == 7 ? 8 : 0;
        case 5: return 1 << (x + y + z);
        case 6: return (refinement == 3 || refinement == 4 || refinement == 7) ? (x ? 4 : 1) * (z ? 2 : 1) : 0;
        case 7: return refinement == 7 ? 10 : 0;
        default: return 0;
        }
    }

    void readElements()
    {
        auto const count = readCount("elements");
        std::vector<char> hasParent(static_cast<std::size_t>(count), 0);
        std::string const source = std::format("mesh file '{}'", path_);
        for (int i = 0; i < count; ++i)
        {
            auto const rank = words_.next();
            if (rank.empty()) incomplete("element", i);
            if (!parseWhole<int>(rank)) requireNoSectionWord(rank, i);
            if (!parseWhole<int>(rank)) fail(std::format("element {} has an unreadable rank '{}'.", i, rank));
            auto const attributeWord = words_.next();
            auto const attribute = parseWhole<long long>(attributeWord);
            if (!attribute) fail(std::format("element {} has an unreadable attribute '{}'.", i, attributeWord));
            requireAttributeInRange(*attribute, "element", i, source);
            auto const type = parseWhole<int>(words_.next());
            if (!type || *type < 1 || *type >= static_cast<int>(geometryShapes.size()) ||
                geometryShapes[static_cast<std::size_t>(*type)].dimension != dimension_)
                fail(std::format("element {} has no valid geometry type.", i));
            auto const refinement = parseWhole<int>(words_.next());
            if (!refinement || *refinement < 0 || *refinement > 7)
                fail(std::format("element {} has no valid refinement type.", i));
            if (*refinement == 0)
            {
                std::array<long long, 8> corners{};
                for (int k = 0; k < geometryShapes[static_cast<std::size_t>(*type)].vertices; ++k)
                    used_.insert(corners[static_cast<std::size_t>(k)] = readVertex("element", i));
                std::array<long long, 4> face{};
                for (auto const& places : facesOfGeometry(*type))
                {
                    for (std::size_t k = 0; k < places.size(); ++k)
                        face[k] = corners[static_cast<std::size_t>(places[k])];
                    leafFaces_.insert(cornerSet(std::span(face.data(), places.size())));
                }
                continue;
            }
            int const children = childCount(*type, *refinement);
            if (children == 0) fail(std::format("element {} has refinement type {} its geometry does not take.", i, *refinement));
            for (int k = 0; k < children; ++k)
            {
                auto const word = words_.next();
                auto const child = parseWhole<long long>(word);
                // A child named twice, or an element its own child, would send the
                // reader round in circles.
                if (!child || *child < 0 || *child >= count || *child == i ||
                    hasParent[static_cast<std::size_t>(*child)]++)
                    fail(std::format("element {} has an invalid child '{}'.", i, word));
            }
        }
    }

    void readBoundary()
    {
        auto const count = readCount("boundary");
        std::string const source = std::format("mesh file '{}'", path_);
        for (int i = 0; i < count; ++i)
        {
            auto const word = words_.next();
            if (word.empty()) incomplete("boundary element", i);
            auto const attribute = parseWhole<long long>(word);
            if (!attribute) requireNoSectionWord(word, i);
            if (!attribute) fail(std::format("boundary element {} has an unreadable attribute '{}'.", i, word));
            requireAttributeInRange(*attribute, "boundary element", i, source);
            auto const type = parseWhole<int>(words_.next());
            if (!type || *type < 0 || *type >= static_cast<int>(geometryShapes.size()) ||
                geometryShapes[static_cast<std::size_t>(*type)].dimension != dimension_ - 1)
                fail(std::format("boundary element {} has no valid geometry type.", i));
            auto const vertices = static_cast<std::size_t>(geometryShapes[static_cast<std::size_t>(*type)].vertices);
            std::array<long long, 4> corners{};
            for (std::size_t k = 0; k < vertices; ++k) used_.insert(corners[k] = readVertex("boundary element", i));
            // The reader gives the attribute to the face that shares the element's three lowest
            // vertices, or to a face of no cell that it then drops: the element must be a face of a
            // cell the file lists.
            if (!leafFaces_.contains(cornerSet(std::span(corners.data(), vertices))))
                fail(CheckMesh::faceOfNoCell(i));
        }
    }

    enum class Ancestry
    {
        Unseen,
        Open,
        Placed
    };

    long long largest_allowed_ = 0;
    // Ordered, so a failure names the same vertex every time.
    std::set<long long> used_;
    std::unordered_map<long long, std::pair<long long, long long>> parents_;
    std::unordered_map<long long, Ancestry> ancestry_;
    // The faces of the cells the file lists with their vertices, those not refined.
    std::unordered_set<CornerSet, CornerSetHash> leafFaces_;
};

// The cells of a legacy VTK text, as its reader reads them: it trusts every count and index
// of the file, and crashes on a cell type it has no element for, on a cell with fewer points
// than its type has, and on a point index beyond the points; it refuses a points count beyond
// the text in its own words. What is refused names the file, the cell and the value. Only the
// text form of an unstructured grid with its cells in one list is read here; anything else
// goes to the reader.
class VtkLegacyCheck
{
  public:
    VtkLegacyCheck(std::string_view text, std::string const& path) : words_(text), path_(path) {}

    void run()
    {
        if (!seek("POINTS")) missing("POINTS");
        long long const points = count("POINTS");
        words_.next(); // the type of the coordinates
        for (long long v = 0; v < 3 * points; ++v)
        {
            auto const word = words_.next();
            if (word.empty())
                fail(std::format("it ends inside its POINTS section after {} of its {} points; write the file again.",
                                 v / 3, points));
            if (std::isupper(static_cast<unsigned char>(word.front())) != 0)
                fail(std::format("its POINTS section ends after {} of the {} points its count says ('{}' follows); "
                                 "correct the count, or write the file again.",
                                 v / 3, points, word));
            if (!isFiniteNumber(word))
                fail(std::format("point {} has the coordinate '{}', which is no finite number.", v / 3, word));
        }
        if (!seek("CELLS")) missing("CELLS");
        long long const cells = count("CELLS");
        // The reader reads this many numbers as the cells' list and places each cell by the
        // sizes it finds there.
        long long const listed = count("CELLS");
        std::vector<long long> sizes;
        std::vector<long long> corners;
        long long numbers = 0;
        for (long long c = 0; c < cells; ++c)
        {
            std::string_view word;
            auto const size = words_.nextIndex(word);
            if (word == "OFFSETS" && c == 0) return; // the form of version 5, which the reader reads itself
            if (!size || *size < 1)
                fail(std::format("cell {} should begin with its number of points, and holds '{}'.", c, word));
            corners.clear();
            for (long long k = 0; k < *size; ++k)
            {
                auto const index = words_.nextIndex(word);
                if (word.empty())
                    fail(std::format("it ends inside cell {}, which lists {} points; write the file again.", c, *size));
                if (!index || *index >= points)
                    fail(std::format("cell {} names point '{}', and the file has points 0 to {}.", c, word, points - 1));
                corners.push_back(*index);
            }
            if (auto const twice = repeatedCorner(corners))
                fail(std::format("cell {} names point {} twice; its points must be distinct: write the file again.", c,
                                 *twice));
            sizes.push_back(*size);
            numbers += 1 + *size;
        }
        if (numbers != listed)
            fail(std::format("its CELLS line says its {} cells take {} numbers, and they take {}; correct the count, "
                             "or write the file again.",
                             cells, listed, numbers));
        // The reader reads the types right after the cells.
        if (auto const next = words_.next(); next != "CELL_TYPES")
        {
            if (next.empty()) missing("CELL_TYPES");
            fail(std::format("'{}' follows its {} cells where its CELL_TYPES section should begin: the CELLS section "
                             "lists more than its count says, or the types are missing; correct the file, or write it "
                             "again.",
                             next, cells));
        }
        if (count("CELL_TYPES") != cells)
            fail(std::format("its CELL_TYPES section gives a type for another number of cells than the {} its CELLS "
                             "section lists.",
                             cells));
        int first = 0;
        for (long long c = 0; c < cells; ++c)
        {
            std::string_view word;
            auto const type = words_.nextIndex(word);
            if (word.empty()) fail(std::format("it ends inside its CELL_TYPES section after {} of its {} types.", c, cells));
            long long const size = sizes[static_cast<std::size_t>(c)];
            if (!type || !readable(*type, size))
                fail(std::format("cell {} is of type '{}' with {} points, which the reader cannot read: it reads the "
                                 "linear cells (types 3, 5, 9, 10, 12, 13, 14), the quadratic ones (22, 24, 28, 29) and "
                                 "the Lagrange ones (68 to 73), each with the points of its type; write the file again.",
                                 c, word, size));
            // The reader builds cells of one dimension only and stops on its own assertion at another.
            if (int const dimension = dimensionOf(*type); c == 0)
                first = dimension;
            else if (dimension != first)
                fail(std::format("cell {} is of type {}, of dimension {}, and cell 0 of dimension {}: the reader takes "
                                 "cells of one dimension only; write the file again with its cells alone.",
                                 c, *type, dimension, first));
        }
    }

  private:
    static int dimensionOf(long long type)
    {
        switch (type)
        {
        case 3: case 68: return 1;
        case 5: case 9: case 22: case 28: case 69: case 70: return 2;
        default: return 3;
        }
    }

    // Whether the reader builds a cell of `type` from `size` points.
    static bool readable(long long type, long long size)
    {
        auto const ofOrder = [&](auto points) {
            for (long long p = 1; points(p) <= size; ++p)
                if (points(p) == size) return true;
            return false;
        };
        switch (type)
        {
        case 3: return size == 2;
        case 5: return size == 3;
        case 9: case 10: return size == 4;
        case 12: return size == 8;
        case 13: return size == 6;
        case 14: return size == 5;
        case 22: return size == 6;
        case 24: return size == 10;
        case 28: return size == 9;
        case 29: return size == 27;
        case 68: return size >= 2;
        case 69: return ofOrder([](long long p) { return (p + 1) * (p + 2) / 2; });
        case 70: return ofOrder([](long long p) { return (p + 1) * (p + 1); });
        case 71: return ofOrder([](long long p) { return (p + 1) * (p + 2) * (p + 3) / 6; });
        case 72: return ofOrder([](long long p) { return (p + 1) * (p + 1) * (p + 1); });
        case 73: return ofOrder([](long long p) { return (p + 1) * (p + 1) * (p + 2) / 2; });
        default: return false;
        }
    }

    [[noreturn]] void missing(std::string_view section) const
    {
        fail(std::format("it has no {} section, which the reader requires: the file is cut short or damaged; write it "
                         "again.",
                         section));
    }

    bool seek(std::string_view section)
    {
        for (auto word = words_.next(); !word.empty(); word = words_.next())
            if (word == section) return true;
        return false;
    }

    long long count(std::string_view section)
    {
        std::string_view word;
        auto const value = words_.nextIndex(word);
        if (!value) fail(std::format("its {} section should begin with a count, and holds '{}'.", section, word));
        return *value;
    }

    [[noreturn]] void fail(std::string const& what) const
    {
        throw std::runtime_error(std::format("Mesh: cannot read mesh file '{}': {}", path_, what));
    }

    Words words_;
    std::string const& path_;
};

// A generated mesh: "key = value" settings (with or without spaces around the sign) of its
// type and, along each of its dimensions, its count of cells and its size. The reader stops on
// its own assertions where a setting lacks its sign, a count or size is missing or not above
// zero, and aborts on an unknown key or type; its sizes alone decide how many elements it
// builds on every process.
void checkInlineMesh(std::string_view text, std::string const& path)
{
    auto const fail = [&](std::string const& reason) {
        throw std::runtime_error(std::format("Mesh: cannot read mesh file '{}': {}", path, reason));
    };
    constexpr std::array<std::string_view, 7> keys{"type", "nx", "ny", "nz", "sx", "sy", "sz"};
    std::array<std::optional<std::string_view>, 7> given;
    Words words(text);
    for (int i = 0; i < 4; ++i) words.next(); // the header line
    std::string_view key;
    bool expectValue = false;
    auto const take = [&](std::string_view part) {
        if (expectValue)
        {
            given[static_cast<std::size_t>(std::ranges::find(keys, key) - keys.begin())] = part;
            key = {};
            expectValue = false;
            return;
        }
        if (!key.empty())
            fail(std::format("its setting '{}' is not followed by '='; write each setting as key = value.", key));
        if (std::ranges::find(keys, part) == keys.end())
            fail(std::format("'{}' is no setting of a generated mesh; it takes type, nx, ny, nz, sx, sy and sz.", part));
        key = part;
    };
    for (auto word = words.next(); !word.empty(); word = words.next())
        while (!word.empty())
        {
            auto const sign = word.find('=');
            auto const part = word.substr(0, sign);
            word = sign == std::string_view::npos ? std::string_view() : word.substr(sign + 1);
            if (!part.empty()) take(part);
            if (sign == std::string_view::npos) continue;
            if (key.empty() || expectValue) fail("it holds an '=' that follows no setting; write each setting as key = value.");
            expectValue = true;
        }
    if (!key.empty()) fail(std::format("its setting '{}' has no value; write each setting as key = value.", key));
    struct Kind
    {
        std::string_view name;
        int dimension;
        long long factor;
    };
    constexpr std::array<Kind, 7> kinds{{{"segment", 1, 1}, {"tri", 2, 2}, {"quad", 2, 1}, {"tet", 3, 6},
                                         {"hex", 3, 1}, {"wedge", 3, 2}, {"pyramid", 3, 6}}};
    if (!given[0]) fail("it gives no type; write type = segment, tri, quad, tet, hex, wedge or pyramid.");
    auto const kind = std::ranges::find(kinds, *given[0], &Kind::name);
    if (kind == kinds.end())
        fail(std::format("its type '{}' is none the reader generates: segment, tri, quad, tet, hex, wedge or pyramid.",
                         *given[0]));
    long long sizes[3] = {1, 1, 1};
    for (int d = 0; d < kind->dimension; ++d)
    {
        auto const count = static_cast<std::size_t>(1 + d), size = static_cast<std::size_t>(4 + d);
        for (auto const k : {count, size})
            if (!given[k])
                fail(std::format("it gives no {}, which a generated mesh of type {} needs.", keys[k], kind->name));
        auto const n = parseWhole<long long>(*given[count]);
        if (!n || *n < 1)
            fail(std::format("its {} is '{}'; it must be a whole number above zero.", keys[count], *given[count]));
        sizes[d] = *n;
        auto const extent = parseWhole<double>(*given[size]);
        if (!extent || !(*extent > 0.0))
            fail(std::format("its {} is '{}'; it must be a finite number above zero.", keys[size], *given[size]));
    }
    // Computed in floating point: the product of three absurd sizes overflows any integer.
    double elements = static_cast<double>(kind->factor);
    for (int d = 0; d < kind->dimension; ++d) elements *= static_cast<double>(sizes[d]);
    if (elements > static_cast<double>(CheckMesh::maxInlineElements))
        throw std::runtime_error(std::format(
            "Mesh: the generated mesh of '{}' would have {:.0f} elements; more than {} are refused.", path, elements,
            CheckMesh::maxInlineElements));
}

// The header of a Gmsh file of version 2.2, the only one the library's reader reads as it is
// written: its form (0 text, 1 binary) and the size of its real numbers. None for another
// version or a header that cannot be read.
struct GmshHeader
{
    bool binary = false;
    std::string size;
};

std::optional<GmshHeader> gmshHeaderOfVersion22(std::string_view text)
{
    std::ispanstream in(std::span<char const>(text.data(), text.size()));
    std::string word, version;
    int binary = 0;
    GmshHeader header;
    in >> word >> version >> binary >> header.size;
    if (!in || version != "2.2" || (binary != 0 && binary != 1)) return std::nullopt;
    header.binary = binary == 1;
    return header;
}

// The version line of a Gmsh file, as the file writes it.
std::string gmshHeader(std::string_view text)
{
    auto const first = text.find('\n');
    if (first == std::string_view::npos) return {};
    auto const end = text.find('\n', first + 1);
    std::string line(text.substr(first + 1, end == std::string_view::npos ? std::string_view::npos : end - first - 1));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.size() > 40)
    {
        line.resize(40);
        line.append("...");
    }
    return line;
}

// Nodes and dimension of the Gmsh element types, by their number in the file; 0 nodes for a
// type the reader cannot read: it has no node count for most of them, makes a vector of
// length -1 of one and crashes on the high-order prisms it lists.
struct GmshType
{
    int nodes;
    int dimension;
};

GmshType gmshType(long long type)
{
    switch (type)
    {
    case 15: return {1, 0};
    case 1: return {2, 1};
    case 8: return {3, 1};
    case 26: return {4, 1};
    case 27: return {5, 1};
    case 28: return {6, 1};
    case 2: return {3, 2};
    case 3: return {4, 2};
    case 9: return {6, 2};
    case 10: return {9, 2};
    case 16: return {8, 2};
    case 20: return {9, 2};
    case 21: return {10, 2};
    case 36: return {16, 2};
    case 4: return {4, 3};
    case 5: return {8, 3};
    case 6: return {6, 3};
    case 7: return {5, 3};
    case 11: return {10, 3};
    case 12: return {27, 3};
    case 13: return {18, 3};
    case 14: return {14, 3};
    case 17: return {20, 3};
    case 18: return {15, 3};
    case 19: return {13, 3};
    case 29: return {20, 3};
    case 30: return {35, 3};
    case 31: return {56, 3};
    default: break;
    }
    // The complete Lagrange elements of orders 6 to 10 (4 to 10 for hexahedra and pyramids),
    // which a file of curved elements may hold.
    auto const order = [&](long long first, long long from) { return static_cast<int>(type - first + from); };
    if (type >= 62 && type <= 66) return {order(62, 6) + 1, 1};
    if (type >= 42 && type <= 46)
    {
        int const p = order(42, 6);
        return {(p + 1) * (p + 2) / 2, 2};
    }
    if (type >= 47 && type <= 51)
    {
        int const p = order(47, 6);
        return {(p + 1) * (p + 1), 2};
    }
    if (type >= 71 && type <= 75)
    {
        int const p = order(71, 6);
        return {(p + 1) * (p + 2) * (p + 3) / 6, 3};
    }
    if (type >= 92 && type <= 98)
    {
        int const p = order(92, 3);
        return {(p + 1) * (p + 1) * (p + 1), 3};
    }
    if (type >= 118 && type <= 124)
    {
        int const p = order(118, 3);
        return {(p + 1) * (p + 2) * (2 * p + 3) / 6, 3};
    }
    switch (type)
    {
    case 23: return {15, 2};
    case 25: return {21, 2};
    // Incomplete triangles, whose nodes the reader reads and whose elements it leaves out.
    case 22: return {12, -1};
    case 24: return {15, -1};
    case 37: return {25, 2};
    case 38: return {36, 2};
    default: return {0, -1};
    }
}

// A Gmsh 2.2 file read line by line, and its binary entries entry by entry, as its reader
// reads them: a section that ends early or a line cut short would be filled with what follows
// it, an element naming a node that is not there would read outside the node table, and a
// binary block header that is damaged would send the reader beyond its tables or round in
// circles. What is refused names the file, the line (the byte, in the binary form) and what
// to do.
class GmshFileCheck
{
  public:
    // With `keep`, the check also keeps the mesh (CheckMesh::MeshText) when the text is one
    // whose reading it knows to the last detail: one $Nodes section numbered 1, 2, 3, ... in
    // order, with coordinates in plain decimal form that span three dimensions, and one
    // $Elements section of tetrahedra, triangles, lines and points whose tags are plain
    // numbers and whose tetrahedra and triangles use every node. The reader then keeps the
    // tetrahedra as the cells, the triangles as the boundary, both in file order with the
    // first tag as attribute (1 without tags), and drops the rest; the names of physical groups
    // of the cells' and the boundary's dimension become attribute sets. Anything else (other
    // sections, gaps in the numbering, other element types) goes to the reader.
    // With `binary`, the node and element entries are the binary ones of Gmsh's binary form,
    // whose other lines are text; such a file is never kept.
    GmshFileCheck(std::string_view text, std::string const& path, bool keep = false, bool binary = false)
        : text_(text), path_(path), binary_(binary)
    {
        if (keep && !binary) kept_.emplace();
    }

    // The mesh, where the text is one the check keeps.
    std::optional<CheckMesh::MeshText> kept() { return std::move(kept_); }

    void run()
    {
        bool nodes = false, elements = false;
        for (std::string_view line = nextLine(); !ended_; line = nextLine())
        {
            line = trim(line);
            if (line.empty()) continue;
            if (!line.starts_with("$"))
                fail(std::format("{} (\"{}\") lies outside any section; a section starts with a line such as "
                                 "$Nodes.",
                                 place(), shorten(line)));
            std::string_view const section = line.substr(1);
            if (section == "Nodes")
            {
                if (nodes) kept_.reset();
                readNodes();
                nodes = true;
            }
            else if (section == "Elements")
            {
                if (!nodes) fail("its $Elements section comes before any $Nodes section.");
                if (elements) kept_.reset();
                readElements();
                elements = true;
            }
            else if (section == "PhysicalNames")
            {
                readPhysicalNames();
            }
            else
            {
                if (section != "MeshFormat") kept_.reset();
                if (section == "MeshFormat" && binary_) readByteOrder();
                skipSection(section);
            }
        }
        if (!nodes || !elements)
            fail(std::format("it has no {} section: the file is cut short or is not a whole mesh; write it again "
                             "from Gmsh (Mesh.MshFileVersion = 2.2).",
                             nodes ? "$Elements" : "$Nodes"));
        if (kept_) finishKept();
    }

  private:
    std::string_view nextLine()
    {
        if (position_ >= text_.size())
        {
            ended_ = true;
            return {};
        }
        auto end = text_.find('\n', position_);
        if (end == std::string_view::npos) end = text_.size();
        std::string_view const line = text_.substr(position_, end - position_);
        line_start_ = position_;
        position_ = end + 1;
        ++number_;
        return line;
    }

    static std::string_view trim(std::string_view line)
    {
        auto const first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos) return {};
        auto const last = line.find_last_not_of(" \t\r");
        return line.substr(first, last - first + 1);
    }

    // The start of a line for a message; in a binary file, bytes that are not printable text
    // show as '?', since the line may run into binary entries.
    std::string shorten(std::string_view line) const
    {
        std::string shown(line.substr(0, std::min<std::size_t>(line.size(), 40)));
        if (binary_)
            for (char& c : shown)
                if (c < 0x20 || c > 0x7e) c = '?';
        if (line.size() > 40) shown.append("...");
        return shown;
    }

    [[noreturn]] void fail(std::string const& what) const
    {
        throw std::runtime_error(std::format("Mesh: cannot read mesh file '{}': {}", path_, what));
    }

    [[noreturn]] void cutShort(std::string_view section, std::string const& where) const
    {
        fail(std::format("it ends inside its ${} section ({}): the file is cut short; write it again from Gmsh.",
                         section, where));
    }

    // The next line of a section, which must exist. `where` (a text, or a function that
    // makes it) says where the section was cut short; it is made only then, since a large
    // file asks for a line millions of times.
    template <typename Where>
    std::string_view sectionLine(std::string_view section, Where const& where)
    {
        std::string_view line;
        do
        {
            line = nextLine();
            if (ended_)
            {
                if constexpr (std::is_invocable_v<Where const&>)
                    cutShort(section, where());
                else
                    cutShort(section, std::string(where));
            }
            line = trim(line);
        } while (line.empty());
        return line;
    }

    long long count(std::string_view section)
    {
        auto const line = sectionLine(section, "before its count");
        auto const value = parseWhole<long long>(line);
        if (!value || *value < 0)
            fail(std::format("{} should hold the number of entries of its ${} section, and holds \"{}\".",
                             place(), section, shorten(line)));
        return *value;
    }

    void closeSection(std::string_view section, std::string const& where)
    {
        auto const line = sectionLine(section, where);
        if (line != std::format("$End{}", section))
            fail(std::format("{} should close its ${} section with $End{} and holds \"{}\": the section has "
                             "more entries than its count says, or a line is broken; write the file again from Gmsh.",
                             place(), section, section, shorten(line)));
    }

    // A section line where an entry of the section should be: the section ended before its
    // count. `entries` names them in the plural ("names", "nodes").
    void requireEntry(std::string_view line, std::string_view section, std::string_view entries, long long read,
                      long long total) const
    {
        if (line.starts_with("$"))
            fail(std::format("{} (\"{}\") ends its ${} section after {} {}, and its count says {}; write the file "
                             "again from Gmsh (Mesh.MshFileVersion = 2.2).",
                             place(), shorten(line), section, read, entries, total));
    }

    // The reader takes the count for the number of name lines: another count makes it read a
    // name line as the end of the section, or the section's end as a name, and the elements
    // after it are lost.
    void readPhysicalNames()
    {
        long long const total = count("PhysicalNames");
        for (long long i = 0; i < total; ++i)
        {
            auto const line = sectionLine("PhysicalNames",
                                          [&] { return std::format("after {} of its {} names", i, total); });
            requireEntry(line, "PhysicalNames", "names", i, total);
            // The reader reads a sign, then digits, as far as they go.
            Words words(line);
            for (auto const* what : {"dimension", "group number"})
            {
                auto word = words.next();
                bool const negative = word.starts_with('-');
                if (negative || word.starts_with('+')) word.remove_prefix(1);
                word = word.substr(0, std::min(word.size(), word.find_first_not_of("0123456789")));
                while (word.size() > 1 && word.front() == '0') word.remove_prefix(1);
                if (word.size() > 10 || (word.size() == 10 && word > (negative ? "2147483648" : "2147483647")))
                    fail(std::format("{} holds the {} {}{} (\"{}\"), beyond the numbers the reader reads ({} to {}); "
                                     "number the groups of the file from 1, as Gmsh does.",
                                     place(), what, negative ? "-" : "", word, shorten(line), INT_MIN, INT_MAX));
            }
            if (kept_) keepPhysicalName(line);
        }
        closeSection("PhysicalNames", std::format("after its {} names", total));
    }

    // A name line as the reader takes it: the dimension and the number, then the rest of the
    // line without the white space around it and without enclosing quotes. A later line of the
    // same dimension and number replaces an earlier one. Lines the reader would read across
    // more than one line, or whose numbers it reads otherwise, go to the reader.
    void keepPhysicalName(std::string_view line)
    {
        Words words(line);
        std::string_view word;
        auto const dimension = words.nextIndex(word);
        auto const number = words.nextIndex(word);
        auto const end = word.empty() ? line.size() : static_cast<std::size_t>(word.data() - line.data()) + word.size();
        std::string_view name = line.substr(end);
        // The reader skips blanks and tabs before the name; the line has none after it.
        name.remove_prefix(std::min(name.size(), name.find_first_not_of(" \t")));
        auto const quote = [](char c) { return c == '"' || c == '\''; };
        if (!dimension || !number || *dimension > 3 || *number > INT_MAX || name.empty() ||
            (quote(name.front()) && name.size() < 2))
        {
            kept_.reset();
            return;
        }
        if (quote(name.front()) && quote(name.back())) name = name.substr(1, name.size() - 2);
        kept_->physicalNames[{static_cast<int>(*dimension), static_cast<int>(*number)}] = std::string(name);
    }

    void skipSection(std::string_view section)
    {
        std::string const end = std::format("$End{}", section);
        std::string const opened = place();
        while (true)
        {
            auto const line = nextLine();
            if (ended_) cutShort(section, std::format("opened at {}", opened));
            if (trim(line) == end) return;
        }
    }

    void readNodes()
    {
        long long const total = count("Nodes");
        expectNodes(total);
        if (binary_)
        {
            readBinaryNodes(total);
            return;
        }
        if (kept_ && total > INT_MAX) kept_.reset();
        if (kept_)
        {
            kept_->vertexCount = static_cast<int>(total);
            kept_->coordinates.clear();
            // A count beyond what the rest of the text can hold (a node line takes at least 8
            // bytes) is refused when the section ends early, not by the reservation.
            kept_->coordinates.reserve(3 * std::min(static_cast<std::size_t>(total), bytesLeft() / 8));
        }
        for (long long i = 0; i < total; ++i)
        {
            auto const line = sectionLine("Nodes", [&] { return std::format("after {} of its {} nodes", i, total); });
            requireEntry(line, "Nodes", "nodes", i, total);
            Words words(line);
            std::string_view word;
            auto const id = words.nextIndex(word);
            if (kept_ && id != i + 1) kept_.reset();
            int coordinates = 0;
            bool finite = true;
            for (auto w = words.next(); !w.empty(); w = words.next())
            {
                ++coordinates;
                // The reader converts the word as from_chars does where it is plain; what is not
                // plain is left to it.
                if (kept_ && coordinates <= 3 && isPlainNumber(w))
                    if (auto const value = parseWhole<double>(w))
                    {
                        kept_->coordinates.push_back(*value);
                        continue;
                    }
                kept_.reset();
                finite = finite && isFiniteNumber(w);
            }
            if (!id || *id < 1 || coordinates != 3 || !finite)
                fail(std::format("{} should hold a node (its number from 1 and three finite coordinates), and "
                                 "holds \"{}\".",
                                 place(), shorten(line)));
            requireInt(*id, "node number", line);
            know(*id);
        }
        closeSection("Nodes", std::format("after its {} nodes", total));
    }

    void readElements()
    {
        long long const total = count("Elements");
        if (binary_)
        {
            readBinaryElements(total);
            return;
        }
        if (kept_ && total > INT_MAX) kept_.reset();
        for (long long i = 0; i < total; ++i)
        {
            auto const line =
                sectionLine("Elements", [&] { return std::format("after {} of its {} elements", i, total); });
            requireEntry(line, "Elements", "elements", i, total);
            Words words(line);
            std::string_view word;
            auto const id = words.nextIndex(word);
            auto const type = words.nextIndex(word);
            auto const tags = words.nextIndex(word);
            if (!id || !type || !tags)
                fail(std::format("{} should hold an element (its number, type, tag count, tags and nodes), and "
                                 "holds \"{}\".",
                                 place(), shorten(line)));
            requireInt(*id, "element number", line);
            auto const shape = gmshType(*type);
            if (shape.nodes == 0)
                fail(std::format("element {} ({}) is of type {}, a type the reader does not know: the file is damaged "
                                 "or holds elements the reader cannot read; write it again from Gmsh.",
                                 *id, place(), *type));
            requireInt(*tags, "tag count", line);
            long long physical = 1;
            for (long long t = 0; t < *tags; ++t)
            {
                auto tag = words.nextIndex(word);
                if (!tag) tag = parseWhole<long long>(word);
                if (!tag)
                    fail(std::format("{} should hold {} tags of element {} and holds \"{}\".", place(), *tags,
                                     *id, shorten(line)));
                requireInt(*tag, "tag", line);
                if (t == 0) physical = *tag;
                if (kept_ && *tag < 0) kept_.reset();
            }
            // Where the element goes in the kept mesh: the cells, the boundary, or nowhere.
            std::vector<int>* kept = nullptr;
            if (kept_)
            {
                long long const attribute = *tags > 0 ? physical : 1;
                if (attribute < 1 || attribute > INT_MAX || (*type != 4 && *type != 2 && *type != 1 && *type != 15))
                    kept_.reset();
                else if (*type == 4 || *type == 2)
                {
                    kept = *type == 4 ? &kept_->elements : &kept_->boundary;
                    ++(*type == 4 ? kept_->elementCount : kept_->boundaryCount);
                    kept->push_back(static_cast<int>(attribute));
                    kept->push_back(*type == 4 ? mfem::Geometry::TETRAHEDRON : mfem::Geometry::TRIANGLE);
                }
            }
            int nodes = 0;
            corners_.clear();
            for (auto node = words.nextIndex(word); !word.empty(); node = words.nextIndex(word))
            {
                ++nodes;
                if (!node || !known(*node)) unknownNode(*id, word);
                corners_.push_back(*node);
                // Kept nodes are numbered 1, 2, 3, ... in file order.
                if (kept && kept_) kept->push_back(static_cast<int>(*node - 1));
            }
            if (shape.nodes > 0 && nodes != shape.nodes)
                fail(std::format("element {} ({}) has {} nodes where its type {} has {}: the line is cut short "
                                 "or broken; write the file again from Gmsh.",
                                 *id, place(), nodes, *type, shape.nodes));
            requireDistinctNodes(*id);
            noteGroup(shape.dimension, *id, *tags, physical);
        }
        closeSection("Elements", std::format("after its {} elements", total));
        requireGroupedCells();
    }

    // "line 12" in a text; in a binary file, whose lines cannot be counted past its first
    // binary entries, the byte where the line or entry begins.
    std::string place() const
    {
        return binary_ ? std::format("byte {}", line_start_) : std::format("line {}", number_);
    }

    // The reader reads every number of an entry but the coordinates as an int. One beyond that
    // range ends its reading there, and what it makes of the rest is a wrong mesh, an error in
    // its own words about something else, or a crash.
    void requireInt(long long value, std::string_view what, std::string_view line) const
    {
        if (value < INT_MIN || value > INT_MAX)
            fail(std::format("{} holds the {} {} (\"{}\"), beyond the numbers the reader reads ({} to {}); number the "
                             "nodes, elements and groups of the file from 1, as Gmsh does.",
                             place(), what, value, shorten(line), INT_MIN, INT_MAX));
    }

    // Node numbers are mostly 1, 2, 3, ...; a few far beyond the count (a mesh cut out of a
    // larger one) are kept in a set, so that a single large number costs no memory by its size.
    void know(long long id)
    {
        if (id < denseNodes_)
        {
            if (static_cast<std::size_t>(id) >= known_.size()) known_.resize(static_cast<std::size_t>(id) + 1, false);
            known_[static_cast<std::size_t>(id)] = true;
        }
        else
        {
            sparse_.insert(id);
        }
    }

    bool known(long long id) const
    {
        if (id >= 0 && static_cast<std::size_t>(id) < known_.size() && known_[static_cast<std::size_t>(id)]) return true;
        return sparse_.contains(id);
    }

    void expectNodes(long long total)
    {
        denseNodes_ = std::min<long long>(std::max<long long>(2 * total, 1 << 16), INT_MAX);
    }

    void requireDistinctNodes(long long element)
    {
        if (auto const twice = repeatedCorner(corners_))
            fail(std::format("element {} ({}) names node {} twice; its nodes must be distinct: write the file again "
                             "from Gmsh.",
                             element, place(), *twice));
    }

    [[noreturn]] void unknownNode(long long element, auto const& node) const
    {
        fail(std::format("element {} ({}) names node {}, which its $Nodes section does not hold; write the file again "
                         "from Gmsh.",
                         element, place(), node));
    }

    // Counts the element's physical group for the check that every cell has one.
    void noteGroup(int dimension, long long id, long long tags, long long physical)
    {
        if (dimension < 0) return;
        auto& seen = byDimension_[static_cast<std::size_t>(dimension)];
        if (tags == 0)
        {
            ++seen.bare; // read as attribute 1
            return;
        }
        if (physical > 0)
        {
            ++seen.grouped;
            return;
        }
        if (seen.firstUngrouped < 0)
        {
            seen.firstUngrouped = id;
            seen.ungroupedTag = physical;
            seen.where = place();
        }
    }

    void requireGroupedCells()
    {
        // Elements of the top dimension are the cells, one below it the boundary faces; points
        // and lines of a solid mesh are not read.
        int top = -1;
        for (int d = 3; d >= 0 && top < 0; --d)
            if (byDimension_[static_cast<std::size_t>(d)].present()) top = d;
        if (top < 0) return;
        auto const& cells = byDimension_[static_cast<std::size_t>(top)];
        if (cells.firstUngrouped >= 0 && cells.grouped > 0)
            fail(std::format("element {} ({}) belongs to no physical group (physical tag {}) while other cells do; "
                             "every cell needs one. Add it to a Physical Volume in Gmsh, or save only the elements of "
                             "physical groups (Mesh.SaveAll = 0).",
                             cells.firstUngrouped, cells.where, cells.ungroupedTag));
        // The reader takes the faces' tags as boundary attributes, and stops on one that is not
        // positive among faces in groups.
        if (top == 0) return;
        auto const& faces = byDimension_[static_cast<std::size_t>(top - 1)];
        if (faces.firstUngrouped >= 0 && faces.grouped > 0)
            fail(std::format("element {} ({}) belongs to no physical group (physical tag {}) while other boundary "
                             "faces do; every boundary face then needs one. Add it to a Physical Surface in Gmsh, or "
                             "save only the elements of physical groups (Mesh.SaveAll = 0).",
                             faces.firstUngrouped, faces.where, faces.ungroupedTag));
    }

    // The binary form: the version line is followed by the number 1 as the writer's machine
    // stores it, by which the reader knows the byte order of what follows.
    void readByteOrder()
    {
        sectionLine("MeshFormat", "before its version line");
        if (text_.size() - std::min(position_, text_.size()) < 4) cutShort("MeshFormat", "after its version line");
        line_start_ = position_;
        std::int32_t const one = binaryInt(position_);
        position_ += 4;
        if (one != 1)
            fail(std::format("it is in Gmsh's binary form, and the number after its version line reads {} where "
                             "Gmsh writes 1: the file was written on a machine of the other byte order, or is "
                             "damaged; write it again from Gmsh on this machine, or in text form (Mesh.Binary = 0).",
                             one));
    }

    std::int32_t binaryInt(std::size_t at) const
    {
        std::int32_t value = 0;
        std::memcpy(&value, text_.data() + at, sizeof value);
        return value;
    }

    std::size_t bytesLeft() const { return text_.size() - std::min(position_, text_.size()); }

    // Each node is its number and three coordinates, as 4- and 8-byte numbers.
    void readBinaryNodes(long long total)
    {
        constexpr std::size_t entry = 4 + 3 * 8;
        if (static_cast<unsigned long long>(total) > bytesLeft() / entry)
            cutShort("Nodes", std::format("after {} of its {} nodes", bytesLeft() / entry, total));
        for (long long i = 0; i < total; ++i, position_ += entry)
        {
            line_start_ = position_;
            std::int32_t const id = binaryInt(position_);
            double x[3];
            std::memcpy(x, text_.data() + position_ + 4, sizeof x);
            if (id < 1 || !std::isfinite(x[0]) || !std::isfinite(x[1]) || !std::isfinite(x[2]))
                fail(std::format("{} should hold a node (its number from 1 and three finite coordinates), and holds "
                                 "the number {} and the coordinates ({}, {}, {}).",
                                 place(), id, x[0], x[1], x[2]));
            know(id);
        }
        closeSection("Nodes", std::format("after its {} nodes", total));
    }

    // Elements come in blocks of one type and tag count: a header of three 4-byte numbers
    // (the type, the number of elements, the number of tags), then per element its number,
    // its tags and its nodes. The reader reads the blocks until their elements add up to the
    // section's count, trusting every header.
    void readBinaryElements(long long total)
    {
        long long read = 0;
        auto const shortAfter = [&](long long done) {
            cutShort("Elements", std::format("after {} of its {} elements", done, total));
        };
        while (read < total)
        {
            if (bytesLeft() < 12) shortAfter(read);
            line_start_ = position_;
            long long const type = binaryInt(position_);
            long long const count = binaryInt(position_ + 4);
            long long const tags = binaryInt(position_ + 8);
            auto const shape = gmshType(type);
            if (shape.nodes == 0)
                fail(std::format("{} begins a block of elements of type {}, a type the reader does not know: the "
                                 "file is damaged or holds elements the reader cannot read; write it again from "
                                 "Gmsh.",
                                 place(), type));
            if (count < 1 || count > total - read || tags < 0)
                fail(std::format("{} begins a block of {} elements of type {} with {} tags, and the section's count "
                                 "leaves {} elements after the {} before it: the file is damaged; write it again "
                                 "from Gmsh.",
                                 place(), count, type, tags, total - read, read));
            position_ += 12;
            auto const entry = static_cast<std::size_t>(1 + tags + shape.nodes) * 4;
            if (entry > bytesLeft() || static_cast<unsigned long long>(count) > bytesLeft() / entry)
                shortAfter(read + static_cast<long long>(bytesLeft() / entry));
            for (long long k = 0; k < count; ++k, position_ += entry)
            {
                line_start_ = position_;
                long long const id = binaryInt(position_);
                long long const physical = tags > 0 ? binaryInt(position_ + 4) : 1;
                corners_.clear();
                for (long long n = 0; n < shape.nodes; ++n)
                {
                    long long const node = binaryInt(position_ + static_cast<std::size_t>(1 + tags + n) * 4);
                    if (!known(node)) unknownNode(id, node);
                    corners_.push_back(node);
                }
                requireDistinctNodes(id);
                noteGroup(shape.dimension, id, tags, physical);
            }
            read += count;
        }
        closeSection("Elements", std::format("after its {} elements", total));
        requireGroupedCells();
    }

    // The reader makes a mesh of dimension three from the tetrahedra where it has any, and
    // takes the space dimension from the extent of the coordinates.
    void finishKept()
    {
        auto& mesh = *kept_;
        if (mesh.elementCount == 0 || mesh.vertexCount == 0)
        {
            kept_.reset();
            return;
        }
        mesh.dimension = 3;
        mesh.spaceDimension = 3;
        std::array<double, 3> low{}, high{};
        for (std::size_t v = 0; v < static_cast<std::size_t>(mesh.vertexCount); ++v)
            for (std::size_t d = 0; d < 3; ++d)
            {
                double const x = mesh.coordinates[3 * v + d];
                low[d] = v == 0 ? x : std::min(low[d], x);
                high[d] = v == 0 ? x : std::max(high[d], x);
            }
        double const size = std::max({high[0] - low[0], high[1] - low[1], high[2] - low[2]});
        if (!(high[1] - low[1] > size * 1e-14) || !(high[2] - low[2] > size * 1e-14))
        {
            kept_.reset();
            return;
        }
        // What becomes of a node that no tetrahedron or triangle uses is the reader's to say.
        std::vector<char> used(static_cast<std::size_t>(mesh.vertexCount), 0);
        for (auto const* list : {&mesh.elements, &mesh.boundary})
            for (std::size_t k = 0; k < list->size();)
            {
                std::size_t const corners = (*list)[k + 1] == mfem::Geometry::TETRAHEDRON ? 4 : 3;
                for (std::size_t c = 0; c < corners; ++c) used[static_cast<std::size_t>((*list)[k + 2 + c])] = 1;
                k += 2 + corners;
            }
        if (std::ranges::find(used, 0) != used.end()) kept_.reset();
    }

    struct Seen
    {
        long long grouped = 0;
        long long bare = 0;
        long long firstUngrouped = -1;
        long long ungroupedTag = 0; // its physical tag, 0 or below
        std::string where;
        bool present() const { return grouped > 0 || bare > 0 || firstUngrouped >= 0; }
    };

    std::string_view text_;
    std::string const& path_;
    std::size_t position_ = 0;
    int number_ = 0;
    std::size_t line_start_ = 0;
    bool binary_ = false;
    bool ended_ = false;
    std::vector<bool> known_;
    std::unordered_set<long long> sparse_;
    std::vector<long long> corners_; // of the element being read
    // Node numbers below this are marked in `known_`, the others kept in `sparse_`.
    long long denseNodes_ = 1 << 16;
    std::array<Seen, 4> byDimension_{};
    std::optional<CheckMesh::MeshText> kept_;
};

} // namespace

CheckMesh::TextSummary CheckMesh::checkMeshText(std::string_view text, std::string const& path)
{
    // The reader skips white space before the header, and so does the check. An empty text, and
    // one in a format the check does not read, go to the reader, which refuses what it cannot read.
    auto const start = text.find_first_not_of(" \t\n\v\f\r");
    if (start == std::string_view::npos) return {};
    auto const linesBefore = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(start), '\n');
    text.remove_prefix(start);
    if (text.starts_with("MFEM mesh v1."))
    {
        // Version 1.0 with straight sides is read completely.
        auto const header = text.substr(0, text.find('\n'));
        bool const keep = header == "MFEM mesh v1.0" || header == "MFEM mesh v1.0\r";
        MeshTextCheck check(text, path, keep);
        check.run();
        return std::move(check.summary);
    }
    if (text.starts_with("MFEM NC mesh v1.0"))
    {
        NcMeshTextCheck check(text, path);
        check.run();
        return check.summary;
    }
    if (text.starts_with("MFEM INLINE mesh v1.0")) checkInlineMesh(text, path);
    if (text.starts_with("# vtk DataFile Version"))
    {
        // The third line says the form; the binary one goes to the reader.
        std::size_t line = 0;
        for (int k = 0; k < 2 && line != std::string_view::npos; ++k)
            if ((line = text.find('\n', line)) != std::string_view::npos) ++line;
        if (line != std::string_view::npos && text.substr(line).starts_with("ASCII") &&
            text.find("UNSTRUCTURED_GRID") != std::string_view::npos)
            VtkLegacyCheck(text.substr(line), path).run(); // past the title, which may hold any word
        return {};
    }
    if (text.starts_with("$MeshFormat"))
    {
        // The library reads another version's sections as if they were 2.2's, and fails deep
        // inside on what it finds, or reads a wrong mesh without a word.
        auto const header = gmshHeaderOfVersion22(text);
        if (!header)
            throw std::runtime_error(std::format("Mesh: cannot read mesh file '{}': it is a Gmsh file of another "
                                                 "version than 2.2 (its header reads \"{}\"); write it again from "
                                                 "Gmsh with Mesh.MshFileVersion = 2.2.",
                                                 path, gmshHeader(text)));
        // The reader reads the size as an int and takes only 8, the size of its real numbers.
        int size = 0;
        auto const& word = header->size;
        if (std::from_chars(word.data(), word.data() + word.size(), size).ec != std::errc{} || size != 8)
            throw std::runtime_error(std::format(
                "Mesh: cannot read mesh file '{}': its header (line {}, \"{}\") gives {} as the size of its real "
                "numbers, and the reader reads only numbers of 8 bytes; write the file again from Gmsh "
                "(Mesh.MshFileVersion = 2.2).",
                path, linesBefore + 2, gmshHeader(text), word));
        GmshFileCheck check(text, path, header->size == "8", header->binary);
        check.run();
        TextSummary summary;
        summary.mesh = check.kept();
        return summary;
    }
    return {};
}

void CheckMesh::checkNodeCount(TextSummary const& summary, mfem::Mesh const& mesh, std::string const& path)
{
    auto const* nodes = mesh.GetNodes();
    if (!summary.nodeValues || !nodes) return;
    if (*summary.nodeValues < nodes->Size())
        throw std::runtime_error(std::format("Mesh: cannot read mesh file '{}': the nodes section holds {} values, "
                                             "and the mesh needs {}.",
                                             path, *summary.nodeValues, nodes->Size()));
}

namespace {

// Two elements whose vertex sets agree, the lowest pair first, or none. Each element's
// vertices are sorted and hashed, and only elements of one hash are compared, so the cost
// is that of one sort of the elements. Where the mesh has nodes (curved, or periodic with
// vertices shared across the period), elements on the same vertices are distinct cells
// unless their centres agree too.
std::optional<std::pair<int, int>> repeatedElement(mfem::Mesh const& mesh)
{
    auto const n = static_cast<std::size_t>(mesh.GetNE());
    // Each element's sorted vertices, one after the other.
    std::vector<int> vertices;
    std::vector<std::size_t> start(n + 1, 0);
    std::vector<std::pair<std::uint64_t, int>> hashed(n);
    for (std::size_t e = 0; e < n; ++e)
    {
        auto const* element = mesh.GetElement(static_cast<int>(e));
        start[e] = vertices.size();
        vertices.insert(vertices.end(), element->GetVertices(), element->GetVertices() + element->GetNVertices());
        std::sort(vertices.begin() + static_cast<std::ptrdiff_t>(start[e]), vertices.end());
        std::uint64_t hash = 1469598103934665603ull;
        for (std::size_t k = start[e]; k < vertices.size(); ++k)
            hash = (hash ^ static_cast<std::uint64_t>(static_cast<unsigned>(vertices[k]))) * 1099511628211ull;
        hashed[e] = {hash, static_cast<int>(e)};
    }
    start[n] = vertices.size();
    std::ranges::sort(hashed);
    auto const sortedVertices = [&](int e) {
        auto const i = static_cast<std::size_t>(e);
        return std::span<int const>(vertices.data() + start[i], start[i + 1] - start[i]);
    };
    auto& nodal = const_cast<mfem::Mesh&>(mesh);
    bool const placedByNodes = mesh.GetNodes() != nullptr;
    auto const sameCell = [&](int a, int b) {
        if (!std::ranges::equal(sortedVertices(a), sortedVertices(b))) return false;
        if (!placedByNodes) return true;
        mfem::Vector ca, cb;
        nodal.GetElementCenter(a, ca);
        nodal.GetElementCenter(b, cb);
        double scale = 0.0, apart = 0.0;
        for (int d = 0; d < ca.Size(); ++d)
        {
            scale = std::max({scale, std::abs(ca(d)), std::abs(cb(d))});
            apart = std::max(apart, std::abs(ca(d) - cb(d)));
        }
        return apart <= 1e-12 * std::max(scale, 1.0);
    };
    std::optional<std::pair<int, int>> first;
    for (std::size_t i = 0; i < hashed.size();)
    {
        std::size_t j = i + 1;
        while (j < hashed.size() && hashed[j].first == hashed[i].first) ++j;
        // Within one hash, in element order.
        for (std::size_t a = i; a < j; ++a)
            for (std::size_t b = a + 1; b < j; ++b)
                if (sameCell(hashed[a].second, hashed[b].second))
                {
                    std::pair const pair{hashed[a].second, hashed[b].second};
                    if (!first || pair < *first) first = pair;
                }
        i = j;
    }
    return first;
}

} // namespace

void CheckMesh::checkSerialMesh(mfem::Mesh const& mesh, std::string_view source)
{
    if (mesh.GetNE() == 0) throw std::runtime_error(std::format("Mesh: {} has no elements.", source));
    // The Gmsh reader gives the mesh as many space dimensions as its coordinates span next to
    // their largest extent: a coordinate far out flattens the others away, and cells of more
    // dimensions than their space have no measure the library can take.
    if (mesh.SpaceDimension() < mesh.Dimension())
    {
        mfem::Vector lowest, highest;
        const_cast<mfem::Mesh&>(mesh).GetBoundingBox(lowest, highest, 1);
        std::string extent;
        for (int d = 0; d < lowest.Size(); ++d)
            extent += std::format("{}{} to {}", d == 0 ? "" : ", ", lowest(d), highest(d));
        throw std::runtime_error(std::format("Mesh: {} holds cells of dimension {} in a space of dimension {}, as its "
                                             "reader reads the coordinates ({}): one coordinate lies so far out that "
                                             "the others vanish beside it; correct the coordinates, or write the file "
                                             "again.",
                                             source, mesh.Dimension(), mesh.SpaceDimension(), extent));
    }
    for (int e = 0; e < mesh.GetNE(); ++e) requireAttributeInRange(mesh.GetAttribute(e), "element", e, source);
    for (int b = 0; b < mesh.GetNBE(); ++b)
        requireAttributeInRange(mesh.GetBdrAttribute(b), "boundary element", b, source);
    if (auto const repeated = repeatedElement(mesh))
        throw std::runtime_error(std::format("Mesh: elements {} and {} in {} have the same vertices: the mesh holds "
                                             "one cell twice, which would be counted twice.",
                                             repeated->first, repeated->second, source));
}

std::string CheckMesh::faceOfNoCell(long long index)
{
    return std::format("boundary element {} (counted from 0 in the file's order of boundary elements) is no face of "
                       "any cell: its corners are wrong, or a line of the file is broken; correct it, or write the "
                       "file again.",
                       index);
}

void CheckMesh::requireBoundaryOnFaces(mfem::Mesh const& mesh, std::string const& path)
{
    // Edges and end points are looked up by all their vertices.
    if (mesh.Dimension() != 3 || !mesh.Conforming() || mesh.GetNFaces() == 0) return;
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        auto const* boundary = mesh.GetBdrElement(b);
        auto const* face = mesh.GetFace(mesh.GetBdrElementFaceIndex(b));
        int const n = boundary->GetNVertices();
        bool same = face->GetNVertices() == n;
        // Two triangles that share their three lowest vertices share them all.
        if (same && n > 3)
        {
            std::array<int, 4> corners{}, faceCorners{};
            std::copy_n(boundary->GetVertices(), n, corners.begin());
            std::copy_n(face->GetVertices(), n, faceCorners.begin());
            std::ranges::sort(corners);
            std::ranges::sort(faceCorners);
            same = corners == faceCorners;
        }
        if (!same)
            throw std::runtime_error(std::format("Mesh: cannot read mesh file '{}': {}", path, faceOfNoCell(b)));
    }
}

namespace {

// One walk over the local elements and boundary elements gathers what both geometric
// checks need: the signed Jacobian determinants at the probe points, and whether the
// geometry is finite.
struct GeometryScan
{
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    int inverted = 0;
    int slivers = 0;
    int worst = -1;
    double worstValue = std::numeric_limits<double>::infinity();
    int badElements = 0;
    int badBoundary = 0;
    int firstIndex = -1;
    int firstAttribute = -1;

    void element(int e, double elementMin)
    {
        if (elementMin <= 0.0)
        {
            ++inverted;
            if (elementMin < worstValue)
            {
                worstValue = elementMin;
                worst = e;
            }
        }
        else if (elementMin < 1e-14)
        {
            ++slivers;
        }
    }
};

using Point = std::array<double, 3>;

Point difference(double const* a, double const* b)
{
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

double tripleProduct(Point const& a, Point const& b, Point const& c)
{
    return a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
}

// The determinants of a straight-sided (trilinear) hexahedron in three dimensions, at its
// corners and centre. At a corner the Jacobian's columns are the three edges leaving it,
// oriented along the reference axes; at the centre they are the mean edge of each axis.
// The vertices follow the library's reference numbering: 0-3 the bottom face
// counter-clockwise from the origin, 4-7 the top face above them.
template <typename Record>
double probeHexahedron(mfem::Mesh const& mesh, int const* vertices, Record&& record)
{
    static constexpr int edges[3][4][2] = {{{0, 1}, {3, 2}, {4, 5}, {7, 6}},
                                           {{0, 3}, {1, 2}, {4, 7}, {5, 6}},
                                           {{0, 4}, {1, 5}, {2, 6}, {3, 7}}};
    // For each corner, the edge of each axis it lies on.
    static constexpr int cornerEdge[8][3] = {{0, 0, 0}, {0, 1, 1}, {1, 1, 2}, {1, 0, 3},
                                             {2, 2, 0}, {2, 3, 1}, {3, 3, 2}, {3, 2, 3}};
    double const* x[8];
    for (int v = 0; v < 8; ++v) x[v] = mesh.GetVertex(vertices[v]);
    std::array<std::array<Point, 4>, 3> edge;
    std::array<Point, 3> mean{};
    for (int axis = 0; axis < 3; ++axis)
        for (int k = 0; k < 4; ++k)
        {
            edge[axis][k] = difference(x[edges[axis][k][1]], x[edges[axis][k][0]]);
            for (int d = 0; d < 3; ++d) mean[axis][d] += 0.25 * edge[axis][k][d];
        }
    for (auto const& corner : cornerEdge) record(tripleProduct(edge[0][corner[0]], edge[1][corner[1]], edge[2][corner[2]]));
    double const centre = tripleProduct(mean[0], mean[1], mean[2]);
    record(centre);
    return centre;
}

// A straight-sided tetrahedron's Jacobian is constant.
double tetrahedronDeterminant(mfem::Mesh const& mesh, int const* vertices)
{
    double const* x0 = mesh.GetVertex(vertices[0]);
    return tripleProduct(difference(mesh.GetVertex(vertices[1]), x0), difference(mesh.GetVertex(vertices[2]), x0),
                         difference(mesh.GetVertex(vertices[3]), x0));
}

// Determinants at the element's nodes (curved meshes) and at its centre. A straight-sided
// mesh is probed at its vertices too when `atVertices` says it stands for the first-order
// nodes it is about to get, else at the centres only. Straight-sided hexahedra and
// tetrahedra in three dimensions take the closed forms above; the values agree with the
// general path's up to rounding.
GeometryScan scanGeometry(mfem::ParMesh& mesh, bool atVertices)
{
    GeometryScan scan;
    auto const* nodes = mesh.GetNodes();
    bool const solid = mesh.Dimension() == 3 && mesh.SpaceDimension() == 3;
    auto record = [&](double det, double& elementMin) {
        elementMin = std::min(elementMin, det);
        scan.min = std::min(scan.min, det);
        scan.max = std::max(scan.max, det);
    };

    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto const geometry = mesh.GetElementBaseGeometry(e);
        double elementMin = std::numeric_limits<double>::infinity();
        double centre = 0.0;
        if (!nodes && !atVertices)
        {
            auto* transformation = mesh.GetElementTransformation(e);
            transformation->SetIntPoint(&mfem::Geometries.GetCenter(geometry));
            centre = transformation->Weight();
            record(signedDeterminant(*transformation), elementMin);
        }
        else if (!nodes && solid && geometry == mfem::Geometry::CUBE)
        {
            centre = probeHexahedron(mesh, mesh.GetElement(e)->GetVertices(),
                                     [&](double det) { record(det, elementMin); });
        }
        else if (!nodes && solid && geometry == mfem::Geometry::TETRAHEDRON)
        {
            centre = tetrahedronDeterminant(mesh, mesh.GetElement(e)->GetVertices());
            record(centre, elementMin);
        }
        else
        {
            auto* transformation = mesh.GetElementTransformation(e);
            auto probe = [&](mfem::IntegrationPoint const& ip) {
                transformation->SetIntPoint(&ip);
                record(signedDeterminant(*transformation), elementMin);
            };
            auto const& points =
                nodes ? nodes->FESpace()->GetFE(e)->GetNodes() : *mfem::Geometries.GetVertices(geometry);
            for (int k = 0; k < points.GetNPoints(); ++k) probe(points.IntPoint(k));
            transformation->SetIntPoint(&mfem::Geometries.GetCenter(geometry));
            record(signedDeterminant(*transformation), elementMin);
            centre = transformation->Weight();
        }
        scan.element(e, elementMin);
        if (!std::isfinite(centre)) ++scan.badElements;
    }

    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        auto* transformation = mesh.GetBdrElementTransformation(b);
        transformation->SetIntPoint(&mfem::Geometries.GetCenter(mesh.GetBdrElementGeometry(b)));
        if (!std::isfinite(transformation->Weight()))
        {
            if (scan.badBoundary == 0)
            {
                scan.firstIndex = b;
                scan.firstAttribute = mesh.GetBdrAttribute(b);
            }
            ++scan.badBoundary;
        }
    }
    return scan;
}

// Collective; only logs.
void reportQuality(GeometryScan scan)
{
    Parallel::GlobalMax(scan.inverted);
    Parallel::GlobalMax(scan.slivers);
    Parallel::GlobalMin(scan.min);
    Parallel::GlobalMax(scan.max);

    if (scan.inverted > 0 && Logger::getLogLevel() <= Verbosity::WARNING)
    {
        std::string const rule(60, '=');
        Logger::log(Verbosity::WARNING,
                    "\n{0}\n!!  INVERTED MESH ELEMENTS DETECTED  !!\n{0}\n  Inverted element count : {1}\n  min "
                    "det(J)             : {2:.3e}\n  max det(J)             : {3:.3e}\n  worst local cell       : "
                    "{4}\n  Such elements will cause solver instability or incorrect results.\n  Fix the mesh before "
                    "trusting the solution -- typically by refining\n  near curved surfaces.\n{0}",
                    rule, scan.inverted, scan.min, scan.max, scan.worst);
    }
    if (scan.slivers > 0 && Logger::getLogLevel() <= Verbosity::WARNING)
        Logger::log(Verbosity::WARNING,
                    "Mesh contains {} nearly-degenerate (sliver) element(s) -- may slow solver convergence; improving "
                    "mesh quality is recommended.",
                    scan.slivers);
}

// Collective; every process throws when any process has non-finite geometry.
void reportNonFinite(GeometryScan scan)
{
    scan.badElements = Parallel::GetSum(scan.badElements);
    scan.badBoundary = Parallel::GetSum(scan.badBoundary);
    if (scan.badElements > 0 || scan.badBoundary > 0)
        throw std::runtime_error(std::format(
            "Mesh validation failed: {} element(s) and {} boundary face(s) have non-finite (NaN/Inf) Jacobians after "
            "load (first offending boundary face: index {}, attribute {}). The mesh geometry is corrupt -- check the "
            "mesh file and any interface (matching/merging) conditions.",
            scan.badElements, scan.badBoundary, scan.firstIndex, scan.firstAttribute));
}

} // namespace

namespace {

// How a cell of each kind lists its vertices so that it is not turned over.
std::string_view referenceOrder(mfem::Geometry::Type geometry)
{
    switch (geometry)
    {
    case mfem::Geometry::CUBE:
        return "a hexahedron lists its bottom face counter-clockwise seen from above, then the top face above it in "
               "the same order";
    case mfem::Geometry::PRISM:
        return "a prism lists its bottom triangle counter-clockwise seen from above, then the top triangle above it "
               "in the same order";
    case mfem::Geometry::PYRAMID:
        return "a pyramid lists its base counter-clockwise seen from the apex, then the apex";
    case mfem::Geometry::TETRAHEDRON:
        return "a tetrahedron lists its last vertex on the side of the first three from which they run "
               "counter-clockwise";
    default: return "a cell of the plane lists its vertices counter-clockwise";
    }
}

std::string_view cellKind(mfem::Geometry::Type geometry)
{
    switch (geometry)
    {
    case mfem::Geometry::CUBE: return "hexahedron";
    case mfem::Geometry::PRISM: return "prism";
    case mfem::Geometry::PYRAMID: return "pyramid";
    case mfem::Geometry::TETRAHEDRON: return "tetrahedron";
    case mfem::Geometry::TRIANGLE: return "triangle";
    case mfem::Geometry::SQUARE: return "quadrilateral";
    default: return "cell";
    }
}

} // namespace

void CheckMesh::requireOrientedCells(mfem::Mesh& mesh, std::string_view source)
{
    int const dimension = mesh.Dimension();
    if (dimension < 2 || dimension != mesh.SpaceDimension()) return;
    bool const straight = mesh.GetNodes() == nullptr;
    mfem::IsoparametricTransformation transformation;
    int first = -1;
    double firstValue = 0.0;
    int count = 0;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto const geometry = mesh.GetElementBaseGeometry(e);
        double determinant = 0.0;
        // Straight hexahedra and tetrahedra, nearly every solid mesh, in closed form; a curved
        // cell through its own transformation, which its nodes give.
        if (straight && dimension == 3 && geometry == mfem::Geometry::CUBE)
            determinant = probeHexahedron(mesh, mesh.GetElement(e)->GetVertices(), [](double) {});
        else if (straight && dimension == 3 && geometry == mfem::Geometry::TETRAHEDRON)
            determinant = tetrahedronDeterminant(mesh, mesh.GetElement(e)->GetVertices());
        else
        {
            mesh.GetElementTransformation(e, &transformation);
            transformation.SetIntPoint(&mfem::Geometries.GetCenter(geometry));
            determinant = transformation.Jacobian().Det();
        }
        if (!(determinant < 0.0)) continue;
        if (count++ == 0)
        {
            first = e;
            firstValue = determinant;
        }
    }
    if (count == 0) return;
    auto const geometry = mesh.GetElementBaseGeometry(first);
    mfem::Vector centre;
    mesh.GetElementCenter(first, centre);
    std::string where;
    for (int d = 0; d < centre.Size(); ++d) where += std::format("{}{:.6g}", d == 0 ? "" : ", ", centre(d));
    throw std::runtime_error(std::format(
        "Mesh: {} has a cell turned inside out: cell {} (counted from 0 in the file's order of cells; a {} of "
        "attribute {} centred at ({})) has the Jacobian determinant {:.3e} at its centre{}. Its vertices are listed in "
        "an order that mirrors it; {}.",
        source, first, cellKind(geometry), mesh.GetAttribute(first), where, firstValue,
        count > 1 ? std::format(", and {} other cell(s) are turned too", count - 1) : std::string(),
        referenceOrder(geometry)));
}

void CheckMesh::checkCurvedElementJacobians(mfem::ParMesh& mesh)
{
    reportQuality(scanGeometry(mesh, false));
}

void CheckMesh::validateFiniteGeometry(mfem::ParMesh& mesh)
{
    reportNonFinite(scanGeometry(mesh, false));
}

void CheckMesh::checkGeometry(mfem::ParMesh& mesh, bool atVertices)
{
    auto const scan = scanGeometry(mesh, atVertices);
    reportQuality(scan);
    reportNonFinite(scan);
}

} // namespace vornel
