/*
 * Gathers the fill ratios of the model's stranded coils into one coefficient that can be evaluated
 * in any element. The constructor asks each wire specification for its ratio once and files it
 * under the coil's attributes. Evaluation then looks up the element's attribute, forwards the
 * point to the stored ratio and bounds the result.
 */
#include "Models/Electromagnetics/ExcitationCoil/StrandedCoilFillRatio.hpp"

#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilOutputs.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"

#include <mfem.hpp>

#include <unordered_map>

namespace vornel::Electromagnetics::ExcitationCoil {

namespace {

class FillRatioByAttribute : public ScalarEngine<FillRatioByAttribute>
{
  public:
    explicit FillRatioByAttribute(ExcitationCoilModel const& model)
    {
        // One cross-section engine serves all coils; a ratio that depends on the area holds a
        // share of it, so it lives on after this constructor.
        std::shared_ptr<mfem::Coefficient const> area = std::make_shared<CffCoilCrossSection::CffEngine>(model);
        for (auto const& coil : model.getCoilSpecifications())
        {
            auto const* stranded = dynamic_cast<CoilTypeStranded const*>(&coil->getType());
            if (!stranded || !stranded->getWireSpecificationPtr()) continue;
            auto ratio = stranded->getWireSpecification().getFillRatio(
                static_cast<int>(stranded->getNumberOfTurns()), area);
            for (int attribute : coil->getMarker().getAssociatedAttributes()) by_attribute_[attribute] = ratio;
        }
    }

    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        auto const found = by_attribute_.find(T.Attribute);
        if (found == by_attribute_.end()) return 1.0;
        double x = const_cast<mfem::Coefficient&>(*found->second).Eval(T, ip);
        // Comparisons, not std::clamp: a NaN must come through unchanged.
        if (1e-14 > x) x = 1e-14;
        // 120 wires of area 1e-6 in a bundle of 1e-4 give 1.2, returned as 1.
        if (1.0 < x) x = 1.0;
        return x;
    }

  private:
    std::unordered_map<int, std::shared_ptr<mfem::Coefficient const>> by_attribute_;
};

} // namespace

std::shared_ptr<mfem::Coefficient> makeStrandedCoilFillRatio(ExcitationCoilModel const& model)
{
    return std::make_shared<FillRatioByAttribute>(model);
}

} // namespace vornel::Electromagnetics::ExcitationCoil
