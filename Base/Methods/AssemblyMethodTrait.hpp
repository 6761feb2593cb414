#pragma once
// A property method whose engine depends on the model it is assembled for (a reluctivity
// that reads the model's flux density, a conductivity that reads a coupled temperature),
// and which is either a scalar or a 3x3 tensor, fixed by each implementation.
#include <memory>
#include <variant>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Common {

// Alternative 0: a scalar engine; alternative 1: a 3x3 tensor engine.
using ScalarOrTensorEngine =
    std::variant<std::shared_ptr<mfem::Coefficient const>, std::shared_ptr<mfem::MatrixCoefficient const>>;

template <typename Model>
class AssemblyMethodTrait
{
  public:
    virtual ~AssemblyMethodTrait() = default;
    virtual ScalarOrTensorEngine getMethod(Model const& model) const = 0;
    // True when the value does not depend on the solution.
    virtual bool isConstant() const { return false; }
};

// The engine as a 3x3 tensor: a tensor unchanged (the same object), a scalar times the identity.
std::shared_ptr<mfem::MatrixCoefficient const> asTensor(ScalarOrTensorEngine const& engine);

} // namespace vornel::Common
