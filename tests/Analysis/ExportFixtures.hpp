#pragma once
// What the field-export tests share: a three-body hexahedral bar loaded into a live
// simulation, a runner whose cycle value the test sets, coefficient functions with known
// values, and a read-back of written output through the VTK readers that ParaView uses.
#include "Analysis/FieldExporter.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Simulation/RunnerTrait.hpp"
#include "Core/Simulation/Simulation.hpp"

#include "Core/Mesh/MeshTestUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vornel::test {

class FixedRunner : public RunnerTrait
{
  public:
    void registerCoefficientFunctions(CoefficientFunctionManager&) override {}
    void initialize() override {}
    void run() override {}
    void reset() override {}
    double getCycleValue() const override { return value; }
    // Not restorable: tests that load files install a runner of the library.
    void load(Properties const&) override {}
    void save(Properties&) const override {}

    double value = 0.0;
};

using PointFunction = std::function<double(mfem::Vector const& x, mfem::ElementTransformation const& T)>;

class ScalarFunction : public CffScalarVariableTrait
{
  public:
    ScalarFunction(std::string name, FieldSupport support, PointFunction f)
        : name_(std::move(name)), support_(support), f_(std::move(f))
    {
    }
    std::string_view getName() const override { return name_; }
    FieldSupport getFieldSupport() const override { return support_; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override { return std::make_shared<Engine>(f_); }

  private:
    class Engine : public ScalarEngine<Engine>
    {
      public:
        explicit Engine(PointFunction f) : f_(std::move(f)) {}
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            mfem::Vector x(3);
            T.Transform(ip, x);
            return f_(x, T);
        }

      private:
        PointFunction f_;
    };
    std::string name_;
    FieldSupport support_;
    PointFunction f_;
};

// The first `components` coordinates of the point.
class PositionFunction : public CffVectorVariableTrait
{
  public:
    PositionFunction(std::string name, FieldSupport support, int components = 3)
        : name_(std::move(name)), support_(support), components_(components)
    {
    }
    std::string_view getName() const override { return name_; }
    FieldSupport getFieldSupport() const override { return support_; }
    CffEnginePtr<CffEngineValueType::Vector> getEngine() const override
    {
        return std::make_shared<Engine>(components_);
    }

  private:
    class Engine : public VectorEngine<Engine>
    {
      public:
        explicit Engine(int components) : VectorEngine<Engine>(components) {}
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            mfem::Vector x(3);
            T.Transform(ip, x);
            V.SetSize(vdim);
            for (int i = 0; i < vdim; ++i) V(i) = x(i);
        }
    };
    std::string name_;
    FieldSupport support_;
    int components_;
};

// The constant matrix with entry (i, j) = 10 (i + 1) + (j + 1).
class IndexMatrixFunction : public CffMatrixVariableTrait
{
  public:
    explicit IndexMatrixFunction(std::string name, int size = 3) : name_(std::move(name)), size_(size) {}
    std::string_view getName() const override { return name_; }
    CffEnginePtr<CffEngineValueType::Matrix> getEngine() const override { return std::make_shared<Engine>(size_); }

  private:
    class Engine : public MatrixEngine<Engine>
    {
      public:
        explicit Engine(int size) : MatrixEngine<Engine>(size, size) {}
        void evaluate(mfem::DenseMatrix& K, mfem::ElementTransformation&, mfem::IntegrationPoint const&) const
        {
            K.SetSize(height, width);
            for (int i = 0; i < height; ++i)
                for (int j = 0; j < width; ++j) K(i, j) = 10.0 * (i + 1) + (j + 1);
        }
    };
    std::string name_;
    int size_;
};

// Real part: the coordinates; imaginary part: (1, 2, 3).
class WaveFunction : public CffComplexVectorVariableTrait
{
  public:
    WaveFunction(std::string name, FieldSupport support) : name_(std::move(name)), support_(support) {}
    std::string_view getName() const override { return name_; }
    FieldSupport getFieldSupport() const override { return support_; }
    CffEnginePtr<CffEngineValueType::ComplexVector> getEngine() const override { return std::make_shared<Engine>(); }

  private:
    class Engine : public ComplexVectorEngine<Engine>
    {
      public:
        Engine() : ComplexVectorEngine<Engine>(3) {}
        void evaluate(ComplexVector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            mfem::Vector x(3);
            T.Transform(ip, x);
            V.SetSize(3);
            for (int i = 0; i < 3; ++i) V(i) = {x(i), double(i + 1)};
        }
    };
    std::string name_;
    FieldSupport support_;
};

inline double quadratic(mfem::Vector const& x)
{
    return x(0) * x(0) + 2.0 * x(1) * x(2) + x(2);
}

// A 3 x 2 x 2 bar of hexahedra on [0,3] x [0,1] x [0,1]; attribute 1, 2 or 3 by the unit
// slab of x, with the named element attribute sets given.
inline mfem::Mesh makeBar(std::vector<std::pair<std::string, std::vector<int>>> const& sets,
                          std::vector<int> const& slabAttributes = {1, 2, 3})
{
    auto mesh = mfem::Mesh::MakeCartesian3D(3, 2, 2, mfem::Element::HEXAHEDRON, 3.0, 1.0, 1.0);
    mfem::Vector center(3);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mesh.GetElementCenter(e, center);
        mesh.SetAttribute(e, slabAttributes[static_cast<std::size_t>(center(0))]);
    }
    mesh.SetAttributes();
    for (auto const& [name, attributes] : sets) mesh.attribute_sets.SetAttributeSet(name, toArray(attributes));
    return mesh;
}

// A live simulation on the bar with the test runner and the test functions registered.
class ExportFixture : public ::testing::Test
{
  protected:
    void SetUp() override { start(makeBar({{"coil", {2}}, {"iron", {1, 3}}})); }

    void start(mfem::Mesh mesh)
    {
        meshFile = std::make_unique<TempMeshFile>(mesh, "export");
        simulation = Simulation::New("export-test", meshFile->path(), false, Verbosity::WARNING, MeshOrdering::NONE);
        runner = std::make_shared<FixedRunner>();
        simulation->setRunner(runner);
        auto& functions = *simulation->getCoefficientManager();
        functions.registerCff(std::make_shared<ScalarFunction>(
            "f", FieldSupport::Continuous, [](mfem::Vector const& x, auto const&) { return quadratic(x); }));
        functions.registerCff(std::make_shared<ScalarFunction>(
            "attr", FieldSupport::PerCell, [](auto const&, mfem::ElementTransformation const& T) {
                return double(T.Attribute);
            }));
        functions.registerCff(std::make_shared<ScalarFunction>(
            "seven", FieldSupport::Uniform, [](auto const&, auto const&) { return 7.0; }));
        functions.registerCff(std::make_shared<ScalarFunction>(
            "disc", FieldSupport::Discontinuous, [](mfem::Vector const& x, auto const&) { return x(0); }));
        functions.registerCff(std::make_shared<PositionFunction>("pos", FieldSupport::Continuous));
        functions.registerCff(std::make_shared<IndexMatrixFunction>("tensor"));
        functions.registerCff(std::make_shared<WaveFunction>("wave", FieldSupport::Continuous));
    }

    void TearDown() override
    {
        simulation.reset();
        meshFile.reset();
    }

    // A directory name of this test, shared by all processes.
    static std::string outputName()
    {
        auto const* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::string("out-") + info->test_suite_name() + "-" + info->name();
    }

    FieldExporter& exporter() { return simulation->getFieldExporter(); }

    std::unique_ptr<TempMeshFile> meshFile;
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<FixedRunner> runner;
};

// Reads a cycle index back with the VTK readers, on the main process (after every
// process finished writing); elsewhere returns null. Per partition: its name and, per
// piece, the cell types, the number of cells and points, the point coordinates and every
// point-data array.
nlohmann::json readBack(std::filesystem::path const& cycleIndex);

} // namespace vornel::test
