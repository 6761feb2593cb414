/*
 * Copies the input into a 3x3 work array and rotates its off-diagonal entries to zero pair by
 * pair, until the diagonal holds the eigenvalues; n above 3 would overrun that array.
 */
#include "Core/Coefficients/SymmetricEigenvalues.hpp"

#include <cmath>

namespace vornel::detail {

void symmetricEigenvalues(int n, double const* a, double* eigenvalues)
{
    double m[3][3] = {};
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) m[i][j] = a[i * n + j];

    // Cyclic Jacobi converges quadratically; 50 sweeps is far beyond what 3x3 needs.
    for (int sweep = 0; sweep < 50; ++sweep)
    {
        double off = 0.0;
        for (int p = 0; p < n; ++p)
            for (int q = p + 1; q < n; ++q) off += m[p][q] * m[p][q];
        if (off == 0.0) break;
        for (int p = 0; p < n; ++p)
        {
            for (int q = p + 1; q < n; ++q)
            {
                // Skipping a zero entry also keeps the division by m[p][q] below defined.
                if (m[p][q] == 0.0) continue;
                double const theta = (m[q][q] - m[p][p]) / (2.0 * m[p][q]);
                // This is the smaller root, a turn of at most 45 degrees. For rows (2, 1) and (1,
                // 2), theta is 0, t is 1, c and s are 0.7071, and the diagonal becomes 1 and 3.
                double const t = (theta >= 0.0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
                double const c = 1.0 / std::sqrt(t * t + 1.0);
                double const s = t * c;
                for (int k = 0; k < n; ++k)
                {
                    double const mkp = m[k][p];
                    double const mkq = m[k][q];
                    m[k][p] = c * mkp - s * mkq;
                    m[k][q] = s * mkp + c * mkq;
                }
                // The columns were turned first; turning the rows of that result completes the
                // similarity transform, which preserves the eigenvalues.
                for (int k = 0; k < n; ++k)
                {
                    double const mpk = m[p][k];
                    double const mqk = m[q][k];
                    m[p][k] = c * mpk - s * mqk;
                    m[q][k] = s * mpk + c * mqk;
                }
            }
        }
    }
    for (int i = 0; i < n; ++i) eigenvalues[i] = m[i][i];
}

} // namespace vornel::detail
