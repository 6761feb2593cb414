#pragma once
// Several partially assembled convection forms (beta . grad u, v) between scalar blocks of one
// tensor-product space, applied together element by element: each column's reference
// derivatives once at the element's points, every form's point data there, and one
// projection back per row. A form applied alone differentiates its column and projects its
// row by itself, so a column read by k forms is differentiated k times.
#include <vector>

namespace vornel::Core::WeakForms::convection {

// A column read by the forms: its element values (d, d, d, element), lexicographic, and
// which reference derivatives the forms read of it (bit j: direction j).
struct Column
{
    double const* values;
    unsigned derivatives;
};

// One form's part of a row: its column, its scale, and its point data on the reference
// directions that are not zero everywhere, `directions[0..count)`, stored per element as
// `count` planes of q*q*q values.
struct Term
{
    int column;
    double scale;
    double const* data;
    int count;
    int directions[3];
};

// A row: its terms, and its element values (d, d, d, element), which the apply overwrites.
struct Row
{
    std::vector<Term> terms;
    double* values;
};

// B, G: the basis and its derivative at the points (q, d); Bt: B transposed (d, q).
// `scratch` is resized as needed and reused across calls.
void apply3D(int ne, int d1d, int q1d, double const* B, double const* G, double const* Bt,
             std::vector<Column> const& columns, std::vector<Row> const& rows, std::vector<double>& scratch);

} // namespace vornel::Core::WeakForms::convection
