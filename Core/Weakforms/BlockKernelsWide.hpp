#pragma once
// The block forms' face-jump and convection kernels once more for processors with AVX2, four
// faces or four elements to a vector, each lane doing the arithmetic of the one-at-a-time
// kernel in the same order and without fused multiply-adds, so that both give the same bits.
// The unit that holds them is compiled for that instruction set: this header declares plain
// data and functions only, so that no inline function built there stands in for one elsewhere.

namespace vornel::Core::WeakForms::wide {

// Faces or elements to a vector.
constexpr int lanes = 4;

// Whether the members below serve: the processor runs them and no device holds the data.
bool available();
// For tests: whether they may serve, where the processor runs them; returns the previous choice.
bool use(bool wanted);

// As dgmaxwell::JumpGroupTerm.
struct JumpTerm
{
    int column;
    double const* weights;
    unsigned char const* acts;
    double same, other, second;
    double const* laneWeights; // null, or as dgmaxwell::JumpGroupTerm::laneWeights
};

// As dgmaxwell::PAJumpGroupApply3D, the rows given as the terms of row r at
// terms[rowStart[r] .. rowStart[r + 1]) and its values at rowValues[r]; `order` lists the
// faces in the order their lanes are filled (all nf of them). `scratch` holds
// jumpScratchSize(columns) doubles. False, having done nothing, for sizes without a member.
int jumpScratchSize(int d1d, int q1d, int columns);
bool jumpGroup(int nf, int d1d, int q1d, double const* B, double const* Bt, double const* const* columns,
               int columnCount, JumpTerm const* terms, int const* rowStart, int rowCount, double* const* rowValues,
               int const* order, double* scratch);

// As convection::Column and convection::Term.
struct ConvectionColumn
{
    double const* values;
    unsigned derivatives;
};
struct ConvectionTerm
{
    int column;
    double scale;
    double const* data;
    int count;
    int directions[3];
};

// As convection::apply3D, the rows given as for jumpGroup.
int convectionScratchSize(int d1d, int q1d, int columns);
bool convection(int ne, int d1d, int q1d, double const* B, double const* G, double const* Bt,
                ConvectionColumn const* columns, int columnCount, ConvectionTerm const* terms, int const* rowStart,
                int rowCount, double* const* rowValues, double* scratch);

// As BlockFormsPA's terms of restricted blocks: for each of `entities` entities e, with
// v(k) = x[inputs[e n + k]], adds scale (M_e v)(i) to y[outputs[e n + i]] where that is not
// negative. M_e is stored transposed and padded, M_e(i, k) at matrices[offsets[e] + k stride + i]
// with stride = subsetStride(n), so that four rows take one vector; each row sums its
// products in the order of k. `scratch` holds n doubles. False, having done nothing, for
// matrices of more than 64 rows.
int subsetStride(int n);
bool subset(int entities, int n, int const* inputs, int const* outputs, double const* matrices, int const* offsets,
            double scale, double const* x, double* y, double* scratch);

} // namespace vornel::Core::WeakForms::wide
