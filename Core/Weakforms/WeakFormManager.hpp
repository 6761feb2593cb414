#pragma once
// What a real-valued model holds: one form manager per solved field, the first being the
// primary field that single-field models and the generic registrations use, and the
// off-diagonal coupling blocks between fields, each a mixed form that the block solver
// assembles into one block system.
#include "Core/Weakforms/WeakFormManagerBase.hpp"

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

// A field's form manager with optional static condensation, enabled by every finalising
// assembly: the condensation object goes with the emptied matrices, and the new one
// follows changes of the space.
class WeakFormField : public WeakFormManager_detail::WeakFormManagerBase<NumberType::Real>
{
  public:
    using Base = WeakFormManager_detail::WeakFormManagerBase<NumberType::Real>;

    WeakFormField(mfem::ParFiniteElementSpace& space, AssemblyType assembly_type, MatrixType matrix_type,
                  bool with_mass_system, bool static_condensation);
    WeakFormField(WeakFormField const&) = default;
    ~WeakFormField() override;

    bool usesStaticCondensation() const { return static_condensation_; }
    // Whether the next finalising assembly condenses: asked for, and every cell of the mesh
    // carries a form of the main system. A cell without one (outside the model's domain, or
    // one no material covers) hands the condensation a zero interior block to invert.
    bool condenses() const;

  protected:
    void prepareMainForm() override;

  private:
    void enableStaticCondensation();

    bool static_condensation_ = false;
};

class WeakFormManager
{
  public:
    struct FieldDefinition
    {
        mfem::ParFiniteElementSpace* space = nullptr;
        MatrixType matrix_type = MatrixType::Undefined;
        bool static_condensation = false;
        bool with_mass_system = false;
    };

    struct CouplingBlock
    {
        int row = 0;
        int col = 0;
        // Trial space of field `col`, test space of field `row`.
        std::shared_ptr<mfem::ParMixedBilinearForm> form;
        // The form objects whose integrators `form` holds; the block lets `form` go first.
        std::vector<std::shared_ptr<BilinearFormTrait>> forms;
        ~CouplingBlock();
    };

    using Flags = WeakFormField::Flags;

    WeakFormManager(mfem::ParFiniteElementSpace& space, AssemblyType assembly_type, bool static_condensation,
                    MatrixType matrix_type, bool with_mass_system);
    WeakFormManager(std::vector<FieldDefinition> const& definitions, AssemblyType assembly_type);
    WeakFormManager(WeakFormManager const& other);
    WeakFormManager& operator=(WeakFormManager const&) = delete;
    ~WeakFormManager();

    int numberOfFields() const { return static_cast<int>(fields_.size()); }
    // Bounds-checked.
    WeakFormField& field(int index) const { return *fields_.at(static_cast<std::size_t>(index)); }
    std::vector<std::shared_ptr<WeakFormField>> const& getFields() const { return fields_; }
    std::list<CouplingBlock> const& getCouplings() const { return couplings_; }

    // The block of an ordered off-diagonal cell, made on first use. The reference stays
    // valid until resetForms.
    CouplingBlock& getOrCreateCoupling(int row, int col);

    template <typename F, typename Coefficient>
    void addCouplingForm(std::string const& name, int row, int col, Marker const& marker, Coefficient coefficient)
    {
        checkCouplingMarker(marker);
        auto form = std::make_shared<F>(std::format("{}::{}", to_string(marker), name), marker, std::move(coefficient));
        addCouplingIntegrator(getOrCreateCoupling(row, col), form);
    }

    // Forwarded to the primary field.
    template <typename F, typename... Args>
    decltype(auto) addForm(Args&&... args)
    {
        return fields_.at(0)->template addForm<F>(std::forward<Args>(args)...);
    }

    // The fast-assembly switch and records of the primary field.
    bool getCeedAssembly() const { return fields_.at(0)->getCeedAssembly(); }
    void enableCeedAssembly(bool on) { fields_.at(0)->enableCeedAssembly(on); }
    template <typename... Args>
    void addCeedDGDiffusion(Args&&... args)
    {
        fields_.at(0)->addCeedDGDiffusion(std::forward<Args>(args)...);
    }
    template <typename... Args>
    void addCeedBoundaryMass(Args&&... args)
    {
        fields_.at(0)->addCeedBoundaryMass(std::forward<Args>(args)...);
    }
    template <typename... Args>
    void addCeedBoundaryLoad(Args&&... args)
    {
        fields_.at(0)->addCeedBoundaryLoad(std::forward<Args>(args)...);
    }
    template <typename... Args>
    void addCeedDGDirichlet(Args&&... args)
    {
        fields_.at(0)->addCeedDGDirichlet(std::forward<Args>(args)...);
    }

    void assembleBlockSystem();
    void resetForms();

  private:
    static void checkCouplingMarker(Marker const& marker);
    static void addCouplingIntegrator(CouplingBlock& block, std::shared_ptr<BilinearFormTrait> const& form);
    void addField(FieldDefinition const& definition, AssemblyType assembly_type);

    std::vector<std::shared_ptr<WeakFormField>> fields_;
    // A list, so that blocks keep their addresses when more are added.
    std::list<CouplingBlock> couplings_;
};

} // namespace vornel
