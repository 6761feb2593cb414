/*
 * Evaluates the wave field at integration points: E, its curl, the magnetic field and the
 * time-averaged power flow. The engines stack: the magnetic field is made from the curl and the
 * reluctivity, the Poynting vector from E and H, and its normal part from the Poynting vector in
 * the volume beside a face. The field engines point into the model's electric field, so the model
 * has to be initialised before one is built, and that field has to outlive it.
 */
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellOutputs.hpp"

#include "Core/Mesh/AdjacentElement.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"

#include <mfem.hpp>

namespace vornel::Electromagnetics::Common {

using TimeHarmonicMaxwell::TimeHarmonicMaxwellMaterialTrait;
using TimeHarmonicMaxwell::TimeHarmonicMaxwellModel;

// The base reads the property through the getter passed here; the three property engines differ in
// that pointer alone.
CffComplexMagneticReluctivity::CffEngine::CffEngine(TimeHarmonicMaxwellModel const& model)
{
    initialize(model, &TimeHarmonicMaxwellMaterialTrait::getReluctivity, false);
}

CffComplexElectricPermittivity::CffEngine::CffEngine(TimeHarmonicMaxwellModel const& model)
{
    initialize(model, &TimeHarmonicMaxwellMaterialTrait::getPermittivity, false);
}

CffComplexElectricConductivity::CffEngine::CffEngine(TimeHarmonicMaxwellModel const& model)
{
    initialize(model, &TimeHarmonicMaxwellMaterialTrait::getConductivity, false);
}

} // namespace vornel::Electromagnetics::Common

namespace vornel::Electromagnetics::TimeHarmonicMaxwell {

CffElectricFieldReal::CffEngine::CffEngine(TimeHarmonicMaxwellModel const& model)
    : FastVectorGridFunctionCoefficient(&model.getElectricField().getGridFunction().real())
{
}

CffElectricFieldImag::CffEngine::CffEngine(TimeHarmonicMaxwellModel const& model)
    : FastVectorGridFunctionCoefficient(&model.getElectricField().getGridFunction().imag())
{
}

CffCurlElectricFieldReal::CffEngine::CffEngine(TimeHarmonicMaxwellModel const& model)
    : FastCurlGridFunctionCoefficient(&model.getElectricField().getGridFunction().real())
{
}

CffCurlElectricFieldImag::CffEngine::CffEngine(TimeHarmonicMaxwellModel const& model)
    : FastCurlGridFunctionCoefficient(&model.getElectricField().getGridFunction().imag())
{
}

// The frequency is copied, so an engine belongs to the frequency it was built at.
MagneticFieldPartEngine::MagneticFieldPartEngine(TimeHarmonicMaxwellModel const& model, bool imaginary)
    : VectorEngine(3), frequency_(model.getFrequency()), imaginary_(imaginary), reluctivity_(model), curl_real_(model),
      curl_imag_(model)
{
}

void MagneticFieldPartEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                       mfem::IntegrationPoint const& ip) const
{
    double nuData[9];
    mfem::DenseMatrix nu(nuData, 3, 3);
    const_cast<Common::CffComplexMagneticReluctivity::CffEngine&>(reluctivity_).Eval(nu, T, ip);
    double curlData[3];
    mfem::Vector curl(curlData, 3);
    // From curl E = -i omega B follows H = i nu curl E / omega: the imaginary part of H needs the
    // real curl, and the real part needs the imaginary curl with its sign turned.
    if (imaginary_)
        const_cast<CffCurlElectricFieldReal::CffEngine&>(curl_real_).Eval(curl, T, ip);
    else
        const_cast<CffCurlElectricFieldImag::CffEngine&>(curl_imag_).Eval(curl, T, ip);
    V.SetSize(3);
    nu.Mult(curl, V);
    double const omega = TimeHarmonicMaxwellModel::twoPi * frequency_;
    // At 50 Hz omega is about 314.16, so a product of 314.16 gives 1 for the imaginary part of H
    // and -1 for the real part.
    V *= (imaginary_ ? 1.0 : -1.0) / omega;
}

CffPoyntingVector::CffEngine::CffEngine(TimeHarmonicMaxwellModel const& model)
    : VectorEngine(3), e_real_(model), e_imag_(model), h_real_(model), h_imag_(model)
{
}

void CffPoyntingVector::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                            mfem::IntegrationPoint const& ip) const
{
    double data[12];
    mfem::Vector er(data, 3), ei(data + 3, 3), hr(data + 6, 3), hi(data + 9, 3);
    const_cast<CffElectricFieldReal::CffEngine&>(e_real_).Eval(er, T, ip);
    const_cast<CffElectricFieldImag::CffEngine&>(e_imag_).Eval(ei, T, ip);
    const_cast<CffMagneticFieldReal::CffEngine&>(h_real_).Eval(hr, T, ip);
    const_cast<CffMagneticFieldImag::CffEngine&>(h_imag_).Eval(hi, T, ip);
    auto cross = [](mfem::Vector const& a, mfem::Vector const& b, int k) {
        int const i = (k + 1) % 3, j = (k + 2) % 3;
        return a(i) * b(j) - a(j) * b(i);
    };
    V.SetSize(3);
    // Half the real part of E x conj(H), the mean over a period for peak amplitudes; the conjugate
    // is why the imaginary pair is added. With er = (2, 0, 0), hr = (0, 3, 0) and no imaginary
    // parts, the result is (0, 0, 3).
    for (int k = 0; k < 3; ++k) V(k) = 0.5 * (cross(er, hr, k) + cross(ei, hi, k));
}

CffPoyntingVectorNormal::CffEngine::CffEngine(TimeHarmonicMaxwellModel const& model) : poynting_(model) {}

double CffPoyntingVectorNormal::CffEngine::evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
{
    double data[6];
    mfem::Vector n(data, 3), S(data + 3, 3);
    T.SetIntPoint(&ip);
    // The normal belongs to the face, so it is taken from T before the evaluation moves to the
    // volume.
    normal_.evaluate(n, T, ip);
    // The curl of E lives in the volume: read it from the element beside the face.
    bool const found = onAdjacentVolume(T, [](int) { return true; },
                                        [&](mfem::ElementTransformation& volume, mfem::IntegrationPoint const& point) {
                                            poynting_.evaluate(S, volume, point);
                                        });
    // With no volume found, the vector is evaluated on T itself, so S is filled either way.
    if (!found) poynting_.evaluate(S, T, ip);
    return n * S;
}

} // namespace vornel::Electromagnetics::TimeHarmonicMaxwell
