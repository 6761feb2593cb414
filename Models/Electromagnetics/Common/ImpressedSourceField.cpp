#include "Models/Electromagnetics/Common/ImpressedSourceField.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Numerics/Cohomology/Cohomology.hpp"
#include "Numerics/Solvers/SolverAms.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace vornel::Electromagnetics::Common {

ImpressedSourceField::ImpressedSourceField(mfem::ParMesh& mesh, int order, Marker const& marker,
                                           std::shared_ptr<mfem::VectorCoefficient const> j0,
                                           std::set<int> ferromagneticAttributes)
    : marker_(marker), j0_(std::move(j0)), ferromagnetic_(std::move(ferromagneticAttributes)), order_(order),
      space_(std::make_shared<FeSpaceHCurl>(&mesh, order, mesh.Dimension(), 1, mfem::Ordering::byNODES)),
      t0_(std::make_shared<mfem::ParGridFunction>(space_.get()))
{
    *t0_ = 0.0;
}

ImpressedSourceField::~ImpressedSourceField() = default;

void ImpressedSourceField::build()
{
    buildFromLimitedSupport();
}

void ImpressedSourceField::buildFromLimitedSupport()
{
    PerformanceTracker timer("ImpressedSourceField::build");
    bool const global = !ferromagnetic_.empty();
    mfem::ParMesh* mesh = space_->GetParMesh();
    // The field goes before its space.
    t0_.reset();
    space_ = std::make_shared<FeSpaceHCurl>(mesh, global ? order_ : 1, mesh->Dimension(), 1, mfem::Ordering::byNODES);
    t0_ = std::make_shared<mfem::ParGridFunction>(space_.get());
    *t0_ = 0.0;
    mfem::Array<int> essential;

    if (global)
    {
        Logger::log(Verbosity::DEFAULT,
                    "ImpressedSourceField: ferromagnetic regions present - using the global-support source field.");
    }
    else
    {
        auto const& coil = marker_.getAssociatedAttributes();
        std::set<int> const S(coil.begin(), coil.end());
        std::vector<std::vector<Numerics::Cohomology::GeneratorEdge>> generators;
        {
            PerformanceTracker cut("ImpressedSourceField::cohomologyCut");
            generators = Numerics::Cohomology::computeFirstCohomologyGenerators(*mesh, S);
            if (!generators.empty())
                Logger::log(Verbosity::DEFAULT, "ImpressedSourceField: cohomology generator ({} generators, {} edges).",
                            generators.size(), generators.front().size());
        }
        int edges = generators.empty() ? 0 : static_cast<int>(generators.front().size());
        Parallel::AllReduce(&edges, 1);
        if (edges == 0) throw std::runtime_error("ImpressedSourceField: cohomology cut computation failed.");

        // Local edges by their vertex pair, lower vertex first.
        std::unordered_map<long long, int> edgeOfPair;
        edgeOfPair.reserve(static_cast<std::size_t>(2 * mesh->GetNEdges()));
        mfem::Array<int> vertices;
        for (int e = 0; e < mesh->GetNEdges(); ++e)
        {
            mesh->GetEdgeVertices(e, vertices);
            long long const lo = std::min(vertices[0], vertices[1]), hi = std::max(vertices[0], vertices[1]);
            edgeOfPair.emplace(lo * mesh->GetNV() + hi, e);
        }

        // Free: the coil's dofs and the cut's; every other dof keeps T0 = 0.
        mfem::Array<int> marks(space_->GetVSize());
        marks = 0;
        mfem::Array<int> dofs;
        for (int e = 0; e < mesh->GetNE(); ++e)
        {
            if (!S.contains(mesh->GetAttribute(e))) continue;
            space_->GetElementVDofs(e, dofs);
            for (int d : dofs) marks[mfem::FiniteElementSpace::DecodeDof(d)] = 1;
        }
        if (!generators.empty())
            for (auto const& edge : generators.front())
            {
                long long const lo = std::min(edge.fromVertex, edge.toVertex);
                long long const hi = std::max(edge.fromVertex, edge.toVertex);
                auto found = edgeOfPair.find(lo * mesh->GetNV() + hi);
                if (found == edgeOfPair.end()) continue;
                space_->GetEdgeVDofs(found->second, dofs);
                for (int d : dofs) marks[mfem::FiniteElementSpace::DecodeDof(d)] = 1;
            }
        mfem::GroupCommunicator& group = space_->GroupComm();
        group.Reduce<int>(marks.GetData(), mfem::GroupCommunicator::BitOR<int>);
        group.Bcast(marks);
        for (int d = 0; d < marks.Size(); ++d)
            if (marks[d] == 0)
            {
                int const t = space_->GetLocalTDofNumber(d);
                if (t >= 0) essential.Append(t);
            }
        essential.Sort();
        essential.Unique();
    }

    {
        PerformanceTracker solveTimer("ImpressedSourceField::sourceSolve");
        int const largest = mesh->attributes.Size() ? mesh->attributes.Max() : 0;
        // The gauge is what makes the curl-curl system definite: weak in air and coils, where
        // only curl T0 matters, strong in iron, where T0 enters the permeable material's load.
        mfem::Vector weights(std::max(largest, 0));
        weights = 1e-6;
        for (int k : ferromagnetic_)
            if (k > 0 && k <= largest) weights(k - 1) = 1.0;
        using Core::WeakForms::GeneralBilinearForm;
        using Core::WeakForms::GeneralLinearForm;
        namespace FA = Core::WeakForms::detail;
        Marker const everywhere(Where::Volume, true);
        WeakFormManager manager(*space_, AssemblyType::Legacy, false, MatrixType::General, false);
        manager.addForm<GeneralBilinearForm<FA::CurlCurlIntegratorFA, 2>>(
            "ImpressedSourceField::CurlCurl", everywhere,
            std::shared_ptr<mfem::Coefficient const>(std::make_shared<CffConstantScalar::CffEngine>(1.0)));
        manager.addForm<GeneralBilinearForm<FA::VectorFEMassIntegratorFA, 0>>(
            "ImpressedSourceField::CoulombGauge", everywhere,
            std::shared_ptr<mfem::Coefficient const>(std::make_shared<mfem::PWConstCoefficient>(weights)));
        manager.addForm<GeneralLinearForm<FA::VectorFEDomainLFCurlIntegratorFA, 2>>("ImpressedSourceField::Source",
                                                                                       marker_, j0_);
        manager.field(0).assembleAndFinalize();
        GfVariable variable(*space_);
        variable.getGridFunction() = 0.0;
        {
            PerformanceTracker amsTimer("ImpressedSourceField::amsSolve");
            if (!SolverAms::solve(manager, variable, essential, SolverAms::Settings{1e-8, 2000, false}))
                Logger::log(Verbosity::WARNING,
                            "ImpressedSourceField: the T_0 solve did not converge in 2000 iterations; the source "
                            "field may be inaccurate.");
        }
        *t0_ = variable.getGridFunction();
    }
    Logger::log(Verbosity::DEFAULT, "ImpressedSourceField: {} T_0 (curl=j_0 in coil; |T_0|_inf = {:.4e}).",
                global ? "global-support" : "limited-support (cut in air)", t0_->Normlinf());
}

std::shared_ptr<mfem::VectorCoefficient const> ImpressedSourceField::getCoefficient() const
{
    return std::make_shared<FastVectorGridFunctionCoefficient>(t0_.get());
}

} // namespace vornel::Electromagnetics::Common
