#include "Core/Mesh/AdjacentElement.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vornel {

VolumeAcross volumeOnSide(mfem::Mesh const& mesh, int face, int side)
{
    VolumeAcross result;
    auto const info = mesh.GetFaceInformation(face);
    auto const& element = info.element[side];
    if (element.index < 0) return result;
    if (element.location == mfem::Mesh::ElementLocation::Local)
    {
        result.element = element.index;
        result.attribute = mesh.GetAttribute(element.index);
    }
    else if (element.location == mfem::Mesh::ElementLocation::FaceNbr)
    {
        auto const* parallel = dynamic_cast<mfem::ParMesh const*>(&mesh);
        if (parallel == nullptr || element.index >= parallel->face_nbr_elements.Size()) return result;
        result.element = element.index;
        result.neighbour = true;
        result.attribute = parallel->face_nbr_elements[element.index]->GetAttribute();
    }
    return result;
}

namespace {

// The sheet faces of the conforming mesh a nonconforming one was made from, found by
// position through a grid of cells about as large as the largest face.
class Sheets
{
  public:
    explicit Sheets(mfem::Mesh const& serial)
    {
        int const sdim = serial.SpaceDimension();
        if (sdim != 3 || serial.Dimension() != 3) return;
        mfem::Array<int> corners;
        for (int b = 0; b < serial.GetNBE(); ++b)
        {
            int e1 = -1, e2 = -1;
            serial.GetFaceElements(serial.GetBdrElementFaceIndex(b), &e1, &e2);
            if (e2 < 0) continue;
            Face face;
            face.attribute = serial.GetBdrAttribute(b);
            serial.GetBdrElementVertices(b, corners);
            for (int v : corners)
                face.corners.push_back({serial.GetVertex(v)[0], serial.GetVertex(v)[1], serial.GetVertex(v)[2]});
            // The normal of the corners' polygon (Newell's sum), the boundary element's as given.
            std::array<double, 3> n{0.0, 0.0, 0.0};
            for (std::size_t i = 0; i < face.corners.size(); ++i)
            {
                auto const& a = face.corners[i];
                auto const& c = face.corners[(i + 1) % face.corners.size()];
                n[0] += (a[1] - c[1]) * (a[2] + c[2]);
                n[1] += (a[2] - c[2]) * (a[0] + c[0]);
                n[2] += (a[0] - c[0]) * (a[1] + c[1]);
            }
            double const length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            if (!(length > 0.0)) continue;
            for (auto& c : n) c /= length;
            face.normal = n;
            for (auto const& a : face.corners)
                for (auto const& c : face.corners)
                    face.size = std::max(face.size, std::hypot(a[0] - c[0], a[1] - c[1], a[2] - c[2]));
            cell_ = std::max(cell_, face.size);
            faces_.push_back(std::move(face));
        }
        index();
    }

    void scale(double factor)
    {
        for (auto& face : faces_)
        {
            for (auto& corner : face.corners)
                for (auto& c : corner) c *= factor;
            face.size *= std::abs(factor);
            if (factor < 0.0)
                for (auto& c : face.normal) c = -c; // a point reflection turns every face over
        }
        cell_ *= std::abs(factor);
        index();
    }

    // The recorded normal of the face of `attribute` that holds x, if one does.
    bool normalAt(int attribute, mfem::Vector const& x, mfem::Vector& normal) const
    {
        if (!(cell_ > 0.0)) return false;
        auto const found = grid_.find(key(cellOf(x(0)), cellOf(x(1)), cellOf(x(2))));
        if (found == grid_.end()) return false;
        for (int const f : found->second)
        {
            auto const& face = faces_[static_cast<std::size_t>(f)];
            if (face.attribute != attribute || !holds(face, x)) continue;
            for (int i = 0; i < 3; ++i) normal(i) = face.normal[static_cast<std::size_t>(i)];
            return true;
        }
        return false;
    }

    bool empty() const { return faces_.empty(); }

  private:
    struct Face
    {
        int attribute = 0;
        std::vector<std::array<double, 3>> corners;
        std::array<double, 3> normal{};
        double size = 0.0;
    };

    static bool holds(Face const& face, mfem::Vector const& x)
    {
        double const tolerance = 1e-8 * face.size;
        auto const& n = face.normal;
        auto const& o = face.corners.front();
        if (std::abs(n[0] * (x(0) - o[0]) + n[1] * (x(1) - o[1]) + n[2] * (x(2) - o[2])) > tolerance) return false;
        for (std::size_t i = 0; i < face.corners.size(); ++i)
        {
            auto const& a = face.corners[i];
            auto const& c = face.corners[(i + 1) % face.corners.size()];
            double const e[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
            double const d[3] = {x(0) - a[0], x(1) - a[1], x(2) - a[2]};
            double const cross[3] = {e[1] * d[2] - e[2] * d[1], e[2] * d[0] - e[0] * d[2], e[0] * d[1] - e[1] * d[0]};
            if (cross[0] * n[0] + cross[1] * n[1] + cross[2] * n[2] < -tolerance * face.size) return false;
        }
        return true;
    }

    long cellOf(double c) const { return static_cast<long>(std::floor(c / cell_)); }

    static std::uint64_t key(long i, long j, long k)
    {
        auto const part = [](long v) { return static_cast<std::uint64_t>(v) & 0x1fffffULL; };
        return part(i) | (part(j) << 21) | (part(k) << 42);
    }

    void index()
    {
        grid_.clear();
        if (!(cell_ > 0.0)) return;
        for (std::size_t f = 0; f < faces_.size(); ++f)
        {
            std::array<double, 3> low{}, high{};
            low.fill(std::numeric_limits<double>::max());
            high.fill(std::numeric_limits<double>::lowest());
            for (auto const& corner : faces_[f].corners)
                for (std::size_t d = 0; d < 3; ++d)
                {
                    low[d] = std::min(low[d], corner[d] - 1e-8 * cell_);
                    high[d] = std::max(high[d], corner[d] + 1e-8 * cell_);
                }
            for (long i = cellOf(low[0]); i <= cellOf(high[0]); ++i)
                for (long j = cellOf(low[1]); j <= cellOf(high[1]); ++j)
                    for (long k = cellOf(low[2]); k <= cellOf(high[2]); ++k)
                        grid_[key(i, j, k)].push_back(static_cast<int>(f));
        }
    }

    std::vector<Face> faces_;
    double cell_ = 0.0;
    std::unordered_map<std::uint64_t, std::vector<int>> grid_;
};

std::atomic<std::shared_ptr<Sheets const>>& recorded()
{
    static std::atomic<std::shared_ptr<Sheets const>> instance;
    return instance;
}

// Whether the sheet's normal at the boundary element's current point x points into
// `element`, whose centre lies on the side of the face it points to.
bool normalPointsInto(mfem::ElementTransformation& boundary, mfem::Mesh const& mesh, int element,
                      mfem::Vector const& x)
{
    int const dim = mesh.SpaceDimension();
    mfem::Vector normal(dim);
    auto const sheets = mesh.Nonconforming() ? recorded().load() : nullptr;
    if (!sheets || !sheets->normalAt(mesh.GetBdrAttribute(boundary.ElementNo), x, normal))
        mfem::CalcOrtho(boundary.Jacobian(), normal);
    mfem::IsoparametricTransformation volume;
    mesh.GetElementTransformation(element, &volume);
    mfem::Vector centre(dim);
    volume.Transform(mfem::Geometries.GetCenter(mesh.GetElementBaseGeometry(element)), centre);
    centre -= x;
    return normal * centre > 0.0;
}

// Never destroyed: fields held by other process-wide stores leave it at exit.
std::mutex& registryMutex()
{
    static auto* instance = new std::mutex;
    return *instance;
}

std::vector<mfem::ParGridFunction*>& registry()
{
    static auto* instance = new std::vector<mfem::ParGridFunction*>;
    return *instance;
}

} // namespace

bool onAdjacentVolume(mfem::ElementTransformation& boundary, std::function<bool(int)> const& inside,
                      std::function<void(mfem::ElementTransformation&, mfem::IntegrationPoint const&)> const& evaluate)
{
    if (boundary.ElementType != mfem::ElementTransformation::BDR_ELEMENT || boundary.mesh == nullptr) return false;
    mfem::Mesh const& mesh = *boundary.mesh;
    int const b = boundary.ElementNo;
    if (b < 0 || b >= mesh.GetNBE()) return false;
    int element = -1;
    int info = 0;
    mesh.GetBdrElementAdjacentElement(b, element, info);
    if (element < 0) return false;

    mfem::IsoparametricTransformation volume;
    mfem::IntegrationPoint point;
    int const dim = mesh.Dimension();
    VolumeAcross const other = volumeOnSide(mesh, mesh.GetBdrElementFaceIndex(b), 1);
    bool useOther = false;
    mfem::Vector x(mesh.SpaceDimension());
    if (other.element >= 0)
    {
        boundary.Transform(boundary.GetIntPoint(), x);
        bool const here = inside(mesh.GetAttribute(element));
        bool const there = inside(other.attribute);
        // Between two volumes of the model, or two outside it, the side is the sheet's own:
        // the face's numbering and the partition differ from mesh to mesh, its normal does not.
        useOther = here != there ? there : normalPointsInto(boundary, mesh, element, x);
    }
    if (useOther)
    {
        // The library describes the face only from its first element's side, so the point
        // is found back from its position.
        if (other.neighbour)
            static_cast<mfem::ParMesh const&>(mesh).GetFaceNbrElementTransformation(other.element, volume);
        else
            mesh.GetElementTransformation(other.element, &volume);
        mfem::InverseElementTransformation inverse(&volume);
        inverse.SetReferenceTol(1e-14);
        inverse.SetPhysicalRelTol(1e-14);
        inverse.Transform(x, point);
    }
    else
    {
        mesh.GetElementTransformation(element, &volume);
        // Reference boundary element to reference element: the local map takes the
        // orientation of the face seen from the boundary element, the inverse of the one
        // reported.
        int const orientation = mfem::Geometry::GetInverseOrientation(mesh.GetBdrElementGeometry(b),
                                                                      mfem::Mesh::DecodeFaceInfoOrientation(info));
        mfem::IsoparametricTransformation local;
        mesh.GetLocalFaceTransformation(mesh.GetBdrElementType(b), mesh.GetElementType(element), local,
                                        mfem::Mesh::EncodeFaceInfo(mfem::Mesh::DecodeFaceInfoLocalIndex(info),
                                                                   orientation));
        mfem::Vector reference(dim);
        local.Transform(boundary.GetIntPoint(), reference);
        point.Set(reference.GetData(), dim);
    }
    point.weight = boundary.GetIntPoint().weight;
    volume.SetIntPoint(&point);
    evaluate(volume, point);
    return true;
}

int outwardSign(mfem::Mesh const& mesh, int b, std::function<bool(int)> const& inside)
{
    if (b < 0 || b >= mesh.GetNBE()) return 1;
    int element = -1;
    int info = 0;
    mesh.GetBdrElementAdjacentElement(b, element, info);
    if (element < 0) return 1;
    // A boundary element on a face with hanging faces lies on a fine one, whose cell across
    // is the coarse cell.
    VolumeAcross const other = volumeOnSide(mesh, mesh.GetBdrElementFaceIndex(b), 1);
    if (other.element < 0) return 1;
    bool const here = inside(mesh.GetAttribute(element));
    if (here == inside(other.attribute)) return 1;
    // The face is numbered as its first element sees it, with the normal pointing out of
    // that element; an odd orientation of the boundary element against it is a reflection.
    bool const intoElement = mfem::Mesh::DecodeFaceInfoOrientation(info) % 2 == 1;
    return intoElement == here ? -1 : 1;
}

void recordSheets(mfem::Mesh const& serial)
{
    auto sheets = std::make_shared<Sheets const>(serial);
    recorded().store(sheets->empty() ? nullptr : std::move(sheets));
}

void clearSheets()
{
    recorded().store(nullptr);
}

void scaleSheets(double factor)
{
    auto const sheets = recorded().load();
    if (!sheets) return;
    auto scaled = std::make_shared<Sheets>(*sheets);
    scaled->scale(factor);
    recorded().store(std::move(scaled));
}

void registerFaceNeighbourField(mfem::ParGridFunction& field)
{
    std::lock_guard lock(registryMutex());
    registry().push_back(&field);
}

void unregisterFaceNeighbourField(mfem::ParGridFunction& field)
{
    std::lock_guard lock(registryMutex());
    auto& fields = registry();
    fields.erase(std::remove(fields.begin(), fields.end(), &field), fields.end());
}

void exchangeFaceNeighbourValues(mfem::ParMesh& mesh, std::function<bool(int)> const& marked)
{
    if (mesh.GetNRanks() < 2) return;
    // Until the neighbours are exchanged, a face on the partition reads as an outer one.
    mesh.ExchangeFaceNbrData();
    int sheet = 0;
    for (int b = 0; b < mesh.GetNBE() && sheet == 0; ++b)
        if (marked(mesh.GetBdrAttribute(b)) && !mesh.GetFaceInformation(mesh.GetBdrElementFaceIndex(b)).IsBoundary())
            sheet = 1;
    MPI_Allreduce(MPI_IN_PLACE, &sheet, 1, MPI_INT, MPI_MAX, mesh.GetComm());
    if (sheet == 0) return;
    std::vector<mfem::ParGridFunction*> fields;
    {
        std::lock_guard lock(registryMutex());
        fields = registry();
    }
    for (auto* field : fields)
        if (field->ParFESpace() != nullptr && field->ParFESpace()->GetParMesh() == &mesh) field->ExchangeFaceNbrData();
}

} // namespace vornel
