/*
 * Checks how one engine, built from a model's materials, picks the coefficient to evaluate from an
 * element's attribute. Fake models supply attributes and engines, two thin subclasses build the
 * scalar and the tensor lookup in their constructors, and the tests then evaluate at chosen
 * attributes. The nan flag settles what a covered attribute without a material yields: NaN when
 * set, the first material's value otherwise. Building comes before any evaluation, so a model must
 * be complete by then, and unusable models are refused at that point.
 */
#include "Base/Methods/CffMaterialEngine.hpp"
#include "Core/Coefficients/CoefficientTestUtils.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace vornel;

namespace {

// Attributes the model covers, whether or not a material claims them; the gap between the two is
// what the nan flag acts on.
struct FakeMarker
{
    mfem::Array<int> attributes;
    int size() const { return attributes.Size(); }
    mfem::Array<int> const& getAssociatedAttributes() const { return attributes; }
};

struct FakeMaterial
{
    double value = 0.0;
    mfem::Array<int> attributes;
    std::shared_ptr<mfem::Coefficient const> engine;

    mfem::Array<int> const& getAttributes() const { return attributes; }
    std::shared_ptr<mfem::Coefficient const> getEngine() const { return engine; }
    // Makes a new engine from value on each call and ignores the engine field, so a custom scalar
    // engine has no effect on the tensor.
    std::shared_ptr<mfem::MatrixCoefficient const> getTensor() const
    {
        return std::make_shared<CffConstantMatrix::CffEngine>(FixedMatrix::Isotropic(value));
    }
};

struct FakeModel
{
    FakeMarker marker;
    std::vector<std::shared_ptr<FakeMaterial>> materials;
    FakeMarker const& getMarker() const { return marker; }
    std::vector<std::shared_ptr<FakeMaterial>> const& getMaterials() const { return materials; }

    // The order of calls matters, since a later material takes over shared attributes. Passing no
    // engine gives a constant one of the given value, so a material without an engine has to be
    // made by clearing the field afterwards.
    void add(double value, std::initializer_list<int> attributes,
             std::shared_ptr<mfem::Coefficient const> engine = nullptr)
    {
        auto m = std::make_shared<FakeMaterial>();
        m->value = value;
        for (int a : attributes) m->attributes.Append(a);
        m->engine = engine ? engine : std::make_shared<CffConstantScalar::CffEngine>(value);
        materials.push_back(m);
    }
};

class ScalarMaterialEngine : public CffMaterialEngine<CffEngineValueType::Scalar>
{
  public:
    // A member function pointer is enough here because the getter needs only the material; a
    // refusal leaves through this constructor.
    ScalarMaterialEngine(FakeModel const& model, bool nan) { initialize(model, &FakeMaterial::getEngine, nan); }
};

class TensorMaterialEngine : public CffMaterialEngine<CffEngineValueType::Matrix>
{
  public:
    TensorMaterialEngine(FakeModel const& model, bool nan)
    {
        // This form hands the callable the model as well as the material, though the tensor needs
        // only the latter.
        initialize_with_model(model, [](FakeMaterial const& m, FakeModel const&) { return m.getTensor(); }, nan);
    }
};

// A linear engine that knows its order.
class OrderedEngine final : public ScalarEngine<OrderedEngine>, public CoefficientOrderTrait
{
  public:
    explicit OrderedEngine(int order) : order_(order) {}
    // Value and order are the same number, which leaves one parameter to set per engine.
    double evaluate(mfem::ElementTransformation&, mfem::IntegrationPoint const&) const { return order_; }
    int coefficientOrder() const override { return order_; }

  private:
    int order_;
};

// Lacks the order trait, so its order is unknown to whoever combines it with others.
class PlainEngine final : public ScalarEngine<PlainEngine>
{
  public:
    double evaluate(mfem::ElementTransformation&, mfem::IntegrationPoint const&) const { return -1; }
};

struct MaterialFixture : ::testing::Test
{
    // Turns MFEM errors into exceptions, which the test of refused engines catches; by default
    // MFEM would abort the process.
    test::ThrowOnLibraryError throwing;
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::HEXAHEDRON);

    double at(mfem::Coefficient const& c, int attribute)
    {
        test::ElementPoint p(mesh, 0);
        // Overwriting the transformation's attribute lets a mesh of one element stand for any
        // attribute, even 17 or -1.
        p.T.Attribute = attribute;
        // MFEM declares Eval non-const, hence the cast.
        return const_cast<mfem::Coefficient&>(c).Eval(p.T, p.ip);
    }
};

} // namespace

TEST_F(MaterialFixture, LaterMaterialsWinSharedAttributes)
{
    FakeModel model;
    model.add(10, {1, 2});
    model.add(20, {2, 3});
    ScalarMaterialEngine engine(model, false);
    EXPECT_EQ(at(engine, 1), 10);
    EXPECT_EQ(at(engine, 2), 20);
    EXPECT_EQ(at(engine, 3), 20);
    // Sharing attribute 2 adds no third engine: the count follows the materials.
    EXPECT_EQ(engine.engineCount(), 2u);
}

TEST_F(MaterialFixture, UnassignedAttributes)
{
    FakeModel model;
    model.marker.attributes.Append(1);
    model.marker.attributes.Append(2);
    model.marker.attributes.Append(3);
    model.add(10, {1});
    model.add(30, {3});

    ScalarMaterialEngine first(model, false);
    // Attribute 2 is covered but unclaimed, so without the flag it falls back to the first
    // material, 10.
    EXPECT_EQ(at(first, 2), 10);

    ScalarMaterialEngine flagged(model, true);
    EXPECT_TRUE(std::isnan(at(flagged, 2)));
    EXPECT_EQ(at(flagged, 1), 10);
    EXPECT_EQ(at(flagged, 3), 30);
    // Outside the table, or negative: the first engine, never the unassigned one.
    EXPECT_EQ(at(flagged, 17), 10);
    EXPECT_EQ(at(flagged, -1), 10);

    TensorMaterialEngine tensor(model, true);
    test::ElementPoint p(mesh, 0);
    p.T.Attribute = 2;
    mfem::DenseMatrix K;
    tensor.Eval(K, p.T, p.ip);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_TRUE(std::isnan(K(i, j)));
    // Same point, new attribute: K still holds NaN from the previous call, so the off-diagonal
    // zero shows that the whole matrix is overwritten.
    p.T.Attribute = 3;
    tensor.Eval(K, p.T, p.ip);
    EXPECT_EQ(K(1, 1), 30);
    EXPECT_EQ(K(0, 1), 0);
}

TEST_F(MaterialFixture, NoMaterials)
{
    FakeModel model;
    model.marker.attributes.Append(4);
    ScalarMaterialEngine nanEverywhere(model, true);
    EXPECT_TRUE(std::isnan(at(nanEverywhere, 4)));
    // Attribute 1 is outside the marker, but with no first engine to fall back on it gives NaN
    // too.
    EXPECT_TRUE(std::isnan(at(nanEverywhere, 1)));

    // Refused when built, on every process alike, not when a process with elements evaluates.
    EXPECT_THROW_MSG(ScalarMaterialEngine(model, false), std::runtime_error,
                     "CffMaterialEngine: the model has no materials, so there is no engine to evaluate.");
}

TEST_F(MaterialFixture, CombinedOrder)
{
    FakeModel model;
    model.add(0, {1}, std::make_shared<OrderedEngine>(0));
    model.add(0, {2}, std::make_shared<OrderedEngine>(2));
    EXPECT_EQ(ScalarMaterialEngine(model, false).coefficientOrder(), 2);
    // The NaN for unassigned attributes does not spoil the order: the largest of 0 and 2 still
    // counts.
    EXPECT_EQ(ScalarMaterialEngine(model, true).coefficientOrder(), 2);
    model.add(0, {3}, std::make_shared<PlainEngine>());
    // One engine of unknown order makes the combined order unknown, -1, whatever the others
    // report.
    EXPECT_EQ(ScalarMaterialEngine(model, false).coefficientOrder(), -1);
}

TEST_F(MaterialFixture, RefusesMissingAndNonReentrantEngines)
{
    FakeModel model;
    model.add(1, {1});
    model.materials.front()->engine = nullptr;
    EXPECT_THROW_MSG(ScalarMaterialEngine(model, false), std::runtime_error,
                     "CffMaterialEngine: material 0 of the model hands out no engine.");

    FakeModel gfModel;
    // This coefficient is refused when the lookup is built, before any evaluation, and through
    // MFEM's own exception type.
    gfModel.add(1, {1}, std::make_shared<mfem::GridFunctionCoefficient>());
    try
    {
        ScalarMaterialEngine engine(gfModel, false);
        ADD_FAILURE();
    }
    catch (mfem::ErrorException const& e)
    {
        // Only a fragment is compared, because MFEM adds its own text around the message.
        EXPECT_NE(std::string(e.what()).find("CffMaterialEngine: coefficient mfem::GridFunctionCoefficient"),
                  std::string::npos);
    }
}

TEST_F(MaterialFixture, EightThreads)
{
    mfem::Mesh cube = mfem::Mesh::MakeCartesian3D(4, 1, 1, mfem::Element::HEXAHEDRON);
    // Elements 0 to 3 get attributes 1 to 4. Element 2 therefore reads 1.5 and element 1 reads
    // 2.5, while attribute 4 has no material and falls back to the first, 1.5.
    for (int e = 0; e < cube.GetNE(); ++e) cube.SetAttribute(e, e + 1);
    FakeModel model;
    model.add(1.5, {1, 3});
    model.add(2.5, {2});
    ScalarMaterialEngine engine(model, false);
    EXPECT_EQ(test::evalScalar(engine, cube, 2), 1.5);
    EXPECT_EQ(test::evalScalar(engine, cube, 1), 2.5);
    EXPECT_TRUE(test::threadedMatchesSerial(engine, cube));
}
