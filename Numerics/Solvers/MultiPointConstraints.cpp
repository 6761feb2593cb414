#include "Numerics/Solvers/MultiPointConstraints.hpp"

MultiPointConstraints::MultiPointConstraints(int rows, int cols) : constraintMatrix(rows, cols), rhs(rows)
{
    rhs = 0.0;
}
