#pragma once
// Declarations of the MFEM types our headers name only by pointer or reference, so that a
// header needs no MFEM header of its own. Add a type here rather than declaring it locally.
namespace mfem {

template <class T>
class Array;
class BilinearFormIntegrator;
class BlockOperator;
class BlockVector;
class Coefficient;
class ConstrainedOperator;
class DenseMatrix;
class Device;
class DofToQuad;
class ElementTransformation;
class FaceElementTransformations;
class FaceGeometricFactors;
enum class FaceType : bool;
class FiniteElement;
class FiniteElementCollection;
class FiniteElementSpace;
class GeometricFactors;
class GMRESSolver;
class GridFunction;
class HypreAMS;
class HypreBoomerAMG;
class HyprePCG;
class HypreParMatrix;
class ComplexHypreParMatrix;
class HypreParVector;
class IntegrationPoint;
class IntegrationRule;
class IterativeSolver;
class LinearFormIntegrator;
class MatrixCoefficient;
class ODESolver;
enum class MemoryType;
class Mesh;
class Operator;
class ParBilinearForm;
class ParComplexGridFunction;
class ParComplexLinearForm;
class ParFiniteElementSpace;
class ParGridFunction;
class ParLinearForm;
class ParMesh;
class ParMixedBilinearForm;
class ParSesquilinearForm;
class ParSubMesh;
class ParaViewDataCollection;
class RAPOperator;
struct Refinement;
class Solver;
class SparseMatrix;
class Vector;
class VectorCoefficient;

} // namespace mfem
