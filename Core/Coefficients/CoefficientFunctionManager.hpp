#pragma once
// The registry of a simulation's named coefficient functions: built-in mesh quantities,
// the runner's time functions, model outputs and user functions. The last registration
// of a name wins, whatever its kind.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Support/SimulationBound.hpp"

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vornel {

template <typename T>
concept CoefficientFunctionClass =
    (int(std::derived_from<T, CffScalarVariableTrait>) + int(std::derived_from<T, CffVectorVariableTrait>) +
     int(std::derived_from<T, CffMatrixVariableTrait>) + int(std::derived_from<T, CffComplexVectorVariableTrait>)) ==
    1;

class CoefficientFunctionManager : public SerializableObject, public SerializationTrait, public SimulationBound
{
  public:
    VORNEL_CLASS_KEY("CoefficientFunctionManager")

    struct Entry
    {
        std::shared_ptr<CffVariableTrait> function;
        CffEngineValueType type = CffEngineValueType::Scalar;
        bool user = false; // registered by the script under a name of its choosing
    };

    CoefficientFunctionManager();
    explicit CoefficientFunctionManager(Properties const& properties);
    ~CoefficientFunctionManager() override;

    void registerBuiltins();

    void registerCff(std::shared_ptr<CffScalarVariableTrait> function);
    void registerCff(std::shared_ptr<CffVectorVariableTrait> function);
    void registerCff(std::shared_ptr<CffMatrixVariableTrait> function);
    void registerCff(std::shared_ptr<CffComplexVectorVariableTrait> function);

    template <CoefficientFunctionClass T, typename... Args>
    void registerCff(Args&&... args)
    {
        auto function = std::make_shared<T>(std::forward<Args>(args)...);
        if constexpr (std::derived_from<T, CffScalarVariableTrait>)
            registerCff(std::shared_ptr<CffScalarVariableTrait>(std::move(function)));
        else if constexpr (std::derived_from<T, CffVectorVariableTrait>)
            registerCff(std::shared_ptr<CffVectorVariableTrait>(std::move(function)));
        else if constexpr (std::derived_from<T, CffMatrixVariableTrait>)
            registerCff(std::shared_ptr<CffMatrixVariableTrait>(std::move(function)));
        else
            registerCff(std::shared_ptr<CffComplexVectorVariableTrait>(std::move(function)));
    }

    void registerUserCff(std::string const& name, std::shared_ptr<CffScalarVariableTrait> const& function);
    void registerUserCff(std::string const& name, std::shared_ptr<CffVectorVariableTrait> const& function);
    void registerUserCff(std::string const& name, std::shared_ptr<CffMatrixVariableTrait> const& function);
    void registerUserCff(std::string const& name, std::shared_ptr<CffComplexVectorVariableTrait> const& function);

    std::shared_ptr<CffScalarVariableTrait> getCffScalar(std::string const& name) const;
    std::shared_ptr<CffVectorVariableTrait> getCffVector(std::string const& name) const;
    std::shared_ptr<CffMatrixVariableTrait> getCffMatrix(std::string const& name) const;
    std::shared_ptr<CffComplexVectorVariableTrait> getCffComplexVector(std::string const& name) const;

    bool hasCffScalar(std::string const& name) const;
    bool hasCffVector(std::string const& name) const;
    bool hasCffMatrix(std::string const& name) const;
    bool hasCffComplexVector(std::string const& name) const;

    CffEngineValueType queryCffType(std::string_view name) const;

    // "<name>-Real" / "<name>-Imag" of a registered complex-vector function: that half as a
    // real vector engine which keeps the whole complex engine alive. Empty otherwise.
    std::shared_ptr<mfem::VectorCoefficient const> resolveComplexVectorHalf(std::string const& name) const;

    std::unordered_map<std::string, std::shared_ptr<CffScalarVariableTrait>> getCffScalarMap() const;
    std::unordered_map<std::string, std::shared_ptr<CffVectorVariableTrait>> getCffVectorMap() const;

    std::vector<CoefficientProperty> listFunctions() const;

    // The function the script registered under `name`, or null.
    CffVariableTrait const* findUserFunction(std::string const& name) const;

    void load(Properties const& properties) override;
    // The bare record: no function is written, so a restored manager holds the built-ins
    // alone until the runner, the models and the script register theirs again.
    void save(Properties& properties) const override;

  private:
    void store(std::string name, std::shared_ptr<CffVariableTrait> function, CffEngineValueType type,
               bool user = false);
    Entry const& lookup(std::string const& name, CffEngineValueType type, char const* label) const;
    bool has(std::string const& name, CffEngineValueType type) const;

    std::unordered_map<std::string, Entry> registry_;
};

} // namespace vornel
