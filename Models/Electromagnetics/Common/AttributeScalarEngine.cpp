/*
 * Evaluates a scalar by looking up the element's attribute in a map of coefficients, and derives
 * one order for the whole map.
 */
#include "Models/Electromagnetics/Common/AttributeScalarEngine.hpp"

#include <mfem.hpp>

#include <algorithm>

namespace vornel::Electromagnetics::Common {

double AttributeScalarEngine::evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
{
    auto found = by_attribute_.find(T.Attribute);
    if (found == by_attribute_.end()) return 0.0;
    return const_cast<mfem::Coefficient&>(*found->second).Eval(T, ip);
}

int AttributeScalarEngine::coefficientOrder() const
{
    int order = 0;
    for (auto const& [attribute, engine] : by_attribute_)
    {
        int const o = coefficientOrderOf(*engine);
        // One unknown order makes the whole unknown; otherwise orders 1 and 3 give 3, and an empty
        // map gives 0.
        if (o < 0) return -1;
        order = std::max(order, o);
    }
    return order;
}

} // namespace vornel::Electromagnetics::Common
