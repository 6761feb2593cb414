/*
 * Checks a simulation's set-up and words the refusals: markers against the mesh, constant and
 * sampled numbers against their admitted range, and the formula texts in a model's record. Most
 * checks append to a Validation, which throw_if_not_ok turns into a single exception, while the
 * functions named require... throw by themselves. The marker checks read the mesh topology only.
 * The interface check and the sampling of formulas reduce over the processes of a parallel run, so
 * every process has to reach them in the same order.
 */
#include "Core/Models/Validation.hpp"

#include "Core/Coefficients/CompiledText.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/CurrentMesh.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshIterators.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Support/ApplicationException.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornel {

// Lists the marker's attributes that select nothing in the mesh. A marker that means everywhere
// names no particular attribute, so it gives an empty list, and a marker of any kind but Volume is
// looked up among the boundary faces.
std::vector<int> detail::unpopulatedAttributes(MeshTopology const& topology, Marker const& marker)
{
    std::vector<int> missing;
    if (marker.isEverywhere()) return missing;
    bool const volume = marker.getWhere() == Where::Volume;
    for (int a : marker.getAssociatedAttributes())
        if ((volume ? topology.volumeElementCount(a) : topology.boundaryFaceCount(a)) == 0) missing.push_back(a);
    return missing;
}

bool detail::isPopulated(MeshTopology const& topology, Marker const& marker)
{
    return topology.isPopulated(marker);
}

std::string detail::joinNumbers(std::vector<int> const& numbers)
{
    std::string text;
    for (int n : numbers) text += (text.empty() ? "" : ", ") + std::to_string(n);
    return text;
}

// Shortens a list of attribute numbers for a message. The list is taken by value because it is
// sorted and stripped of duplicates here: 9, 3, 1, 2, 6, 5, 5 becomes "1 to 3, 5, 6, 9".
std::string detail::joinRanges(std::vector<int> numbers)
{
    constexpr std::size_t shown = 12;
    std::ranges::sort(numbers);
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::vector<std::string> items;
    for (std::size_t i = 0; i < numbers.size();)
    {
        std::size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
        // Only a run of three or more numbers is written as a range; the pair 5, 6 stays two
        // items.
        if (j >= i + 2)
            items.push_back(std::format("{} to {}", numbers[i], numbers[j]));
        else
            for (std::size_t k = i; k <= j; ++k) items.push_back(std::to_string(numbers[k]));
        i = j + 1;
    }
    std::string text;
    for (std::size_t i = 0; i < items.size() && i < shown; ++i) text += (i == 0 ? "" : ", ") + items[i];
    // The limit counts items, not numbers: a range such as "1 to 50" uses up one of the twelve,
    // and the "more" are items too.
    if (items.size() > shown) text += std::format(" and {} more", items.size() - shown);
    return text;
}

// Prefers the attribute names to the numbers. A marker with neither gives an empty text, so
// validateMarkedPart deals with empty markers before it calls this.
std::string detail::describeMarker(Marker const& marker)
{
    if (marker.isEverywhere()) return "everywhere";
    std::string names = join_attribute_names(marker, ", ");
    if (!names.empty()) return names;
    auto const& attributes = marker.getAssociatedAttributes();
    return joinRanges(std::vector<int>(attributes.begin(), attributes.end()));
}

std::string_view detail::attributeKind(Where where)
{
    return where == Where::Volume ? "volume" : "boundary";
}

// Ends a refusal with what the user could have chosen instead, for example "The mesh has volume
// attributes 1 to 4 (sets: core, air)."
std::string detail::describeMeshAttributes(MeshTopology const& topology, Where where)
{
    bool const volume = where == Where::Volume;
    auto const kind = attributeKind(where);
    auto const attributes = volume ? topology.presentVolumeAttributes() : topology.presentBoundaryAttributes();
    if (attributes.empty()) return std::format("The mesh has no {} attributes.", kind);
    std::string text = std::format("The mesh has {} attributes {}", kind, joinRanges(attributes));
    auto const& sets = volume ? topology.volumeSetNames() : topology.boundarySetNames();
    if (!sets.empty())
    {
        text += " (sets: ";
        for (std::size_t i = 0; i < sets.size(); ++i) text += (i == 0 ? "" : ", ") + sets[i];
        text += ")";
    }
    return text + ".";
}

namespace {

// "volume", "boundary" or "volume or boundary", and the marker that writes it.
std::pair<std::string, std::string> neededKind(Where kinds)
{
    bool const volume = detail::sharesLocation(kinds, Where::Volume);
    bool const boundary = detail::sharesLocation(kinds, Where::Boundary);
    if (volume && boundary) return {"volume or boundary", "@ vornel.Vol or @ vornel.Bnd"};
    if (volume) return {"volume", "@ vornel.Vol"};
    return {"boundary", "@ vornel.Bnd"};
}

} // namespace

// Checks one marker in a fixed order: its kind, whether it selects anything, whether all its
// numbers exist, and last the position of its faces. Outside the branch for conditions each step
// returns at its first error, so the user reads only the most basic fault and later steps can rely
// on the earlier ones.
Validation Validators::validateMarkedPart(MarkedPart const& part, MeshTopology const& topology)
{
    Validation result;
    if (part.marker == nullptr) return result;
    auto const& marker = part.marker;
    Where const where = marker->getWhere();
    // An optional part may be left unset, but once its marker names something it is checked like
    // any other.
    if (part.need.optional && (where == Where::None || marker->isEmpty())) return result;
    bool const supported =
        detail::sharesLocation(part.need.kinds, where) && (where == Where::Volume || where == Where::Boundary);
    if (!part.condition.empty())
    {
        // A condition's marker is refused in the fixed words of every condition, each check on
        // its own: a marker of the wrong kind that selects nothing gets both errors.
        if (!supported) result.addError(std::format("The marker is not supported by the condition {}", part.condition));
        if (!topology.isPopulated(*marker))
            result.addError(std::format("Condition '{}' marker ({}) matches no mesh entities.", part.condition,
                                        join_attribute_names(*marker, ", ")));
        // The position of the faces is looked at only for a marker of the right kind that selects
        // something, so no error is reported as a consequence of another.
        if (!result.empty()) return result;
        return interiorFaces(part, topology);
    }
    if (!supported)
    {
        auto const [kind, spelling] = neededKind(part.need.kinds);
        result.addError(std::format("{} is given a {} marker; it lies on {} attributes, so give it a {} marker ({}).",
                                    part.owner, to_string(where), kind, kind, spelling));
        return result;
    }
    // Made once here because each of the three refusals below ends with it.
    std::string const existing = detail::describeMeshAttributes(topology, where);
    if (marker->isEmpty())
    {
        result.addError(std::format("{} has an empty marker, which selects nothing; give it the {} attributes it lies "
                                    "on. {}",
                                    part.owner, detail::attributeKind(where), existing));
        return result;
    }
    // Reached when none of the marker's numbers is in the mesh. A marker with some valid numbers
    // passes here and is caught by the next check, which names the missing ones.
    if (!topology.isPopulated(*marker))
    {
        result.addError(std::format("{} marker ({}) matches no mesh entities. {}", part.owner,
                                    detail::describeMarker(*marker), existing));
        return result;
    }
    // A mistyped number beside valid ones would otherwise select only the valid ones
    // without a word, and the answer would be that of another set-up.
    if (auto const unpopulated = detail::unpopulatedAttributes(topology, *marker); !unpopulated.empty())
    {
        result.addError(std::format("{} names {} attribute(s) {} that the mesh does not have; remove them from its "
                                    "marker or use the mesh's attribute numbers. {}",
                                    part.owner, detail::attributeKind(where), detail::joinRanges(unpopulated), existing));
        return result;
    }
    result.append(interiorFaces(part, topology));
    return result;
}

// A condition that holds only where the field ends (a port, a natural condition) does nothing
// on faces between two cells: there it would be dropped without a word.
Validation Validators::interiorFaces(MarkedPart const& part, MeshTopology const& topology)
{
    // Reads the marker through the pointer without a test, so the caller has to rule out a null
    // marker first, as validateMarkedPart does.
    Validation result;
    Marker const& marker = *part.marker;
    // Only boundary markers of parts that need the outer boundary are examined; the rest get an
    // empty result.
    if (part.need.exterior && marker.getWhere() == Where::Boundary)
    {
        std::vector<int> inside;
        for (int a : marker.getAssociatedAttributes())
            if (topology.interiorBoundaryAttributes().contains(a)) inside.push_back(a);
        if (!inside.empty())
        {
            std::vector<int> outer;
            // An attribute can have faces both inside and outside, and such a one is not offered
            // as an alternative. With outer attributes 1, 2, 3 and inner ones 3, 4, a marker on 3
            // is refused and the message suggests 1, 2.
            for (int a : topology.exteriorBoundaryAttributes())
                if (!topology.interiorBoundaryAttributes().contains(a)) outer.push_back(a);
            result.addError(std::format(
                "{} lies on boundary attribute(s) {} with faces inside the mesh; it needs faces on the mesh's outer "
                "boundary. {}",
                part.owner, detail::joinRanges(inside),
                outer.empty() ? std::string("No boundary attribute of the mesh lies wholly on its outer boundary.")
                              : std::format("The boundary attributes wholly on the outside are {}.",
                                            detail::joinRanges(outer))));
        }
    }
    return result;
}

Validation Validators::validateMarkedParts(MarkedParts const& parts, MeshTopology const& topology)
{
    Validation result;
    for (auto const& part : parts) result.append(validateMarkedPart(part, topology));
    return result;
}

namespace {

// The first record under `json` that is compiled text and does not compile. `owner` is the
// nearest named record around it ("HeatFluxBoundaryCondition 'flux'"), `key` where it lies.
std::string firstFaultIn(nlohmann::json const& json, std::string const& owner, std::string const& key,
                         std::shared_ptr<CoefficientFunctionManager const> const& functions)
{
    // Walks the record depth first and stops at the first fault. Elements of an array keep the
    // owner and add their index to the key, so the third entry of "Table" is reported as
    // "Table[2]".
    if (json.is_array())
    {
        for (std::size_t i = 0; i < json.size(); ++i)
            if (auto fault = firstFaultIn(json[i], owner, std::format("{}[{}]", key, i), functions); !fault.empty())
                return fault;
        return {};
    }
    // Plain numbers, strings and nulls hold no compiled text.
    if (!json.is_object()) return {};
    auto const className = json.find("ClassName");
    auto const expression = json.find("Expression");
    // A record with both a class name and an expression ends the descent, whether its text
    // compiles, fails or has no compiler registered for its class.
    if (className != json.end() && className->is_string() && expression != json.end() && expression->is_string())
    {
        auto const compiler = textCompilerFor(className->get<std::string>());
        if (compiler == nullptr) return {};
        auto const fault = compiler(expression->get<std::string>(), functions);
        if (fault.empty()) return {};
        // Joins whichever of the two parts are known. Owner "HeatFluxBoundaryCondition 'flux'" and
        // key "Value" give "HeatFluxBoundaryCondition 'flux': Value: " followed by the fault.
        std::string where = owner.empty() ? key : key.empty() ? owner : owner + ": " + key;
        return where.empty() ? fault : where + ": " + fault;
    }
    std::string named = owner;
    nlohmann::json const* name = json.contains("Name") ? &json.at("Name") : nullptr;
    // A name is saved as a record of its own ({"Name": "flux"}) or as its text.
    if (name != nullptr && name->is_object() && name->contains("Name")) name = &name->at("Name");
    if (className != json.end() && className->is_string() && name != nullptr && name->is_string())
    {
        auto const full = className->get<std::string>();
        // Keeps the class name after its last dot. Without a dot, rfind gives npos, and npos + 1
        // wraps to 0, so the whole name is kept.
        named = std::format("{} '{}'", full.substr(full.rfind('.') + 1), name->get<std::string>());
    }
    for (auto const& [member, value] : json.items())
    {
        // Inside a newly named record the path starts afresh at the member, because the name
        // already says where it is. Under the same owner the path grows, as in "Table[2].Value".
        auto const inner = named == owner && !key.empty() ? key + "." + member : member;
        if (auto fault = firstFaultIn(value, named, inner, functions); !fault.empty()) return fault;
    }
    return {};
}

} // namespace

// Finds formula texts by saving the model and searching the record, so a class needs no code of
// its own for this check as long as its texts are saved. An empty result means that no fault was
// found, which includes the case of a model that cannot be saved.
std::string Validators::firstTextFault(ModelTrait const& model,
                                       std::shared_ptr<CoefficientFunctionManager const> const& functions)
{
    Properties record;
    try
    {
        model.save(record);
    }
    catch (std::exception const&)
    {
        return {}; // its texts are compiled where its engines are built
    }
    return firstFaultIn(record.getJson(), "", "", functions);
}

// Throws one exception with every error of every part, one to a line. Issues of a lower severity
// are left out and do not stop the run.
void Validators::requireMarkedParts(MarkedParts const& parts)
{
    auto const& topology = getCurrentMesh().getTopology();
    // The parts are the same on every process as a rule; one process's different view must
    // not leave the others in the collective work that follows.
    Parallel::agreeOnFailure("", [&] {
        std::string text;
        Validation const found = validateMarkedParts(parts, topology);
        for (auto const& issue : found.getIssues())
            if (issue.severity == Validation::Severity::Error) text += (text.empty() ? "" : "\n") + issue.message;
        if (!text.empty()) throw std::runtime_error(text);
    });
}

namespace {

// Collective. Why the condition cannot tie its faces on this partition, or nothing.
std::optional<std::string> splitInterface(ConditionTrait const& condition, mfem::ParMesh const& mesh)
{
    // Counts the faces of side 0, the faces of side 1 and the pairs matched locally, then sums the
    // three over all processes. The condition must have a second side, since the pointer to it is
    // dereferenced without a test; interfaceConditions returns only such conditions.
    MPI_Comm const comm = mesh.GetComm();
    int processes = 1;
    MPI_Comm_size(comm, &processes);
    // A single process holds both sides of every pair, so there is nothing to split.
    if (processes < 2) return std::nullopt;
    Marker const& side0 = condition.getMarker();
    Marker const& side1 = *condition.interfaceSide1();
    // Boundary faces of a side belong to the one process of their cell, so the sums count
    // each face once.
    int counts[3] = {0, 0, 0};
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        if (side0.contains(mesh.GetBdrAttribute(b), mesh)) ++counts[0];
        if (side1.contains(mesh.GetBdrAttribute(b), mesh)) ++counts[1];
    }
    counts[2] = static_cast<int>(MeshIteratorMatchingInterface(mesh, side0, side1, condition.interfaceTransform()).size());
    // After the sum every process holds the same counts and so reaches the same verdict and the
    // same words.
    MPI_Allreduce(MPI_IN_PLACE, counts, 3, MPI_INT, MPI_SUM, comm);
    // A side that selects nothing is refused as such; a side larger than the other keeps its
    // unmatched faces apart on one process too.
    int const matchable = std::min(counts[0], counts[1]);
    // With sides of 40 and 50 faces, 40 pairs are possible; 36 local matches are refused and 40
    // pass. If one side has no faces the limit is 0 and the check passes.
    if (counts[2] >= matchable) return std::nullopt;
    std::string const what = std::format(
        "Condition '{}' ties the faces of its two sides to each other, but on {} processes only {} of the {} faces of "
        "its smaller side meet their partner on their own process, and it cannot tie faces across processes; ",
        condition.getName(), processes, counts[2], matchable);
    return what + std::format("declare the interface when loading the mesh, sim.get_domain().load_mesh(path, "
                              "matching=[vornel.MatchingInterfaceCondition(\"{}\", side0_set, side1_set)]), which keeps "
                              "both sides of every matched face on one process.",
                              condition.getName());
}

} // namespace

// Collective through splitInterface: call it on every process of the mesh's communicator, or the
// reduction waits for the absent ones.
void Validators::requireUnsplitInterface(ConditionTrait const& condition, mfem::ParMesh const& mesh)
{
    if (auto why = splitInterface(condition, mesh)) throw ApplicationException(*why);
}

// Collects each interface condition once, in the order of first appearance. A condition with two
// markers can be listed as two parts with the same holder, and without the search it would be
// returned twice. Parts without a holder are passed over.
std::vector<ConditionTrait const*> Validators::interfaceConditions(MarkedParts const& parts)
{
    std::vector<ConditionTrait const*> found;
    for (auto const& part : parts)
        if (part.holder != nullptr && part.holder->interfaceSide1() != nullptr &&
            std::find(found.begin(), found.end(), part.holder) == found.end())
            found.push_back(part.holder);
    return found;
}

// Refuses an interface whose two sides share attributes. Sides 1, 2, 3 and 3, 4 are refused for
// attribute 3.
void Validators::refuseSelfMatch(Validation& result, std::string_view owner, Marker const& marker0,
                                 Marker const& marker1)
{
    // Volume attribute 3 and boundary attribute 3 are different things, so markers of different
    // kinds cannot overlap.
    if (marker0.getWhere() != marker1.getWhere()) return;
    std::vector<int> shared;
    if (marker0.isEverywhere() || marker1.isEverywhere())
    {
        // A side that is everywhere contains whatever the other side names, so all of the other
        // side's attributes count as shared.
        auto const& other = marker0.isEverywhere() ? marker1 : marker0;
        shared.assign(other.getAssociatedAttributes().begin(), other.getAssociatedAttributes().end());
    }
    else
        for (int a : marker0.getAssociatedAttributes())
            if (marker1.contains(a)) shared.push_back(a);
    // Two sides that are both everywhere may leave the list empty and still overlap fully, hence
    // the separate test. The message then says "everywhere" instead of numbers.
    if (shared.empty() && !(marker0.isEverywhere() && marker1.isEverywhere())) return;
    result.addError(std::format("{} puts {} attribute(s) {} on both of its sides (marker0 and marker1); an interface "
                                "ties two different sides, so give each side its own attributes.",
                                owner, detail::attributeKind(marker0.getWhere()),
                                shared.empty() ? std::string("everywhere") : detail::joinRanges(shared)));
}

Validation Validators::validateVolumeMarker(std::string_view owner, Marker const& marker,
                                            ValidationContext const& context)
{
    return validateMarkedPart(markedPart(std::string(owner), marker, MarkerNeed{Where::Volume}),
                              context.getTopology());
}

void Validators::checkNumber(Validation& result, std::string_view owner, std::string_view quantity, double value,
                             Admitted admitted)
{
    checkNumber(result, owner, quantity, value, Range{quantity, {}, admitted});
}

// Adds at most one error for the value. The branches combine the upper limit with the rule of the
// admitted kind and choose the words that complete "it must be ...".
void Validators::checkNumber(Validation& result, std::string_view owner, std::string_view quantity, double value,
                             Range const& range)
{
    // Tested first, so the comparisons below never see a NaN or an infinity.
    if (!std::isfinite(value))
    {
        result.addError(std::format("{} has the {} {}: it must be a finite number.", owner, quantity, value));
        return;
    }
    bool const bounded = std::isfinite(range.upper);
    // The upper limit is inclusive here, and an infinite one admits every finite value. The Open
    // case tightens it: for the open range from 0 to 1, the value 1 passes this line and is
    // refused there.
    bool ok = value <= range.upper;
    std::string words;
    switch (range.admitted)
    {
    case Admitted::Positive:
        ok = ok && value > 0.0;
        words = bounded ? range.words() : "positive";
        break;
    case Admitted::NonNegative:
        ok = ok && value >= 0.0;
        if (!ok && !bounded)
        {
            result.addError(std::format("{} has the {} {}: it must not be negative.", owner, quantity, value));
            return;
        }
        words = range.words();
        break;
    case Admitted::Open:
        ok = ok && value > range.lower && value < range.upper;
        words = range.words();
        break;
    case Admitted::Within:
    case Admitted::Whole:
        // A whole number equals its own truncation: 3.0 passes, while 2.5 truncates to 2 and is
        // refused.
        ok = ok && value >= range.lower && (range.admitted != Admitted::Whole || std::trunc(value) == value);
        words = range.words();
        break;
    // The kinds without a case of their own, Finite among them, are held to the upper limit alone.
    default: words = range.words(); break;
    }
    if (!ok) result.addError(std::format("{} has the {} {}: it must be {}.", owner, quantity, value, words));
}

// Checks a constant input in two passes: all the numbers it holds must be finite, then the numbers
// that carry its sign are held to the range. Each pass returns at its first fault.
void detail::checkNumbers(Validation& result, std::string_view owner, std::string_view quantity,
                          ConstantNumbersTrait const& input, Range const& range)
{
    auto const held = input.heldNumbers();
    auto const signedOnes = input.signedNumbers();
    // One message per input: a NaN tensor would otherwise be reported nine times.
    for (double value : held)
        if (!std::isfinite(value))
        {
            Validators::checkNumber(result, owner, quantity, value, Admitted::Finite);
            return;
        }
    if (range.admitted == Admitted::Direction)
    {
        // A direction is judged as a whole, by the sum of its squared components. (0, 0, -1) gives
        // 1 and passes, though a component is negative; (0, 0, 0) gives 0 and is refused.
        double length = 0.0;
        for (double value : held) length += value * value;
        if (!(length > 0.0) || !std::isfinite(length))
            result.addError(std::format("{} has the {} of zero length: it must be {}.", owner, quantity,
                                        range.words()));
        return;
    }
    for (double value : signedOnes)
    {
        if (input.signsEigenvalues())
        {
            // A tensor's sign is that of its eigenvalues, not of its entries.
            bool const positive = range.admitted == Admitted::Positive ||
                                  (range.admitted == Admitted::Open && range.lower == 0.0);
            bool const nonNegative = range.admitted == Admitted::NonNegative ||
                                     (range.admitted == Admitted::Within && range.lower == 0.0);
            // The symmetric tensor with rows (1, 2) and (2, 1) has only positive entries but the
            // eigenvalues 3 and -1, so it is refused under both rules. An eigenvalue of exactly 0
            // is refused only where positive ones are needed.
            bool const refused = positive ? !(value > 0.0) : nonNegative && value < 0.0;
            if (!refused) continue;
            result.addError(std::format("{} has the {} tensor with the eigenvalue {}: its eigenvalues must {}; give a "
                                        "symmetric tensor whose eigenvalues are all {}.",
                                        owner, quantity, value, positive ? "be positive" : "not be negative",
                                        positive ? "positive" : "zero or more"));
            return;
        }
        // A separate result shows whether this value failed, whatever the caller's result already
        // holds.
        Validation one;
        Validators::checkNumber(one, owner, quantity, value, range);
        if (!one.empty())
        {
            result.append(one);
            return;
        }
    }
}

namespace {

// A value of a formula and the point where it was read.
struct Sampled
{
    double value = 0.0;
    double x[3] = {0.0, 0.0, 0.0};
};

// What the process of the smallest `key` found, on every process; none where no process found
// one. Ties go to the lowest rank. Collective.
std::optional<Sampled> agreeOnSample(std::optional<Sampled> const& found, double key)
{
    // Without a parallel run the local sample is the answer, and the key is not used.
    if (!Parallel::isRunning()) return found;
    double any = found ? 1.0 : 0.0;
    Parallel::GlobalMax(any);
    // All processes return together here, so none goes on to the reductions below alone.
    if (any == 0.0) return std::nullopt;
    // A process without a sample offers infinity, so it cannot win against a finite key.
    int const root = Parallel::GetRankOfMin(found ? key : std::numeric_limits<double>::infinity());
    double shared[4] = {0.0, 0.0, 0.0, 0.0};
    if (Parallel::GetRank() == root && found)
        shared[0] = found->value, shared[1] = found->x[0], shared[2] = found->x[1], shared[3] = found->x[2];
    // The others add zeros: the root's numbers arrive unchanged, a NaN included.
    Parallel::AllReduce(shared, 4, Parallel::Reduction::Sum);
    return Sampled{shared[0], {shared[1], shared[2], shared[3]}};
}

} // namespace

// Tests a formula where it is easy to read it: at the corners and the centre of each cell or face
// the marker selects. It keeps the first value that is not finite and the lowest and highest
// finite ones, since values between two extremes that respect the limits respect them too. The
// samples of all processes are then merged, and at most one error is added, with its position.
// Values between the sampled points are not seen.
void detail::checkSampled(Validation& result, std::string_view owner, std::string_view quantity,
                          mfem::Coefficient& engine, Range const& range, mfem::ParMesh const& mesh,
                          Marker const& marker)
{
    std::optional<Sampled> lowest, highest, notNumber;
    mfem::Array<int> const attributes = marker.getAssociatedAttributes();
    bool const volume = sharesLocation(marker.getWhere(), Where::Volume);
    int const count = volume ? mesh.GetNE() : mesh.GetNBE();
    mfem::IsoparametricTransformation T;
    // Kept as a number so that it can be reduced: one process whose formula throws makes all of
    // them give up the check together.
    double failed = 0.0;
    try
    {
        for (int i = 0; i < count; ++i)
        {
            int const attribute = volume ? mesh.GetAttribute(i) : mesh.GetBdrAttribute(i);
            // Cells and faces outside the marker are skipped, so the formula is not evaluated
            // where it does not apply.
            if (attributes.Find(attribute) < 0) continue;
            mfem::Geometry::Type const geometry = volume ? mesh.GetElementGeometry(i) : mesh.GetBdrElementGeometry(i);
            if (volume)
                mesh.GetElementTransformation(i, &T);
            else
                mesh.GetBdrElementTransformation(i, &T);
            mfem::IntegrationRule const& corners = *mfem::Geometries.GetVertices(geometry);
            auto sample = [&](mfem::IntegrationPoint const& ip) {
                // Has to come before Eval, because a coefficient may read the current point from
                // the transformation.
                T.SetIntPoint(&ip);
                Sampled found;
                found.value = engine.Eval(T, ip);
                // The vector wraps found.x without copying, so Transform writes the position
                // straight into the sample. In a two-dimensional mesh the third coordinate stays
                // 0.
                mfem::Vector point(found.x, 3);
                T.Transform(ip, point);
                if (!std::isfinite(found.value))
                {
                    // A NaN's sign bit means nothing to the reader.
                    if (std::isnan(found.value)) found.value = std::numeric_limits<double>::quiet_NaN();
                    if (!notNumber) notNumber = found;
                }
                else
                {
                    if (!lowest || found.value < lowest->value) lowest = found;
                    if (!highest || found.value > highest->value) highest = found;
                }
            };
            for (int v = 0; v < corners.GetNPoints(); ++v) sample(corners.IntPoint(v));
            sample(mfem::Geometries.GetCenter(geometry));
        }
    }
    catch (std::exception const&)
    {
        failed = 1.0;
    }
    // Every process takes part in the same reductions, and words one refusal alike, whatever
    // cells it holds.
    if (Parallel::isRunning()) Parallel::GlobalMax(failed);
    // A formula that fails where it is read is named by its own checks at evaluation.
    if (failed != 0.0) return;
    double const rank = Parallel::isRunning() ? Parallel::GetRank() : 0.0;
    // With the rank as key, the lowest rank that met a value that is not finite supplies the one
    // reported.
    notNumber = agreeOnSample(notNumber, rank);
    lowest = agreeOnSample(lowest, lowest ? lowest->value : 0.0);
    // The key is negated because the smallest key wins: local maxima of 5 and 8 give the keys -5
    // and -8, and 8 is chosen. The 0.0 for a missing sample is never compared, as agreeOnSample
    // puts infinity in its place.
    highest = agreeOnSample(highest, highest ? -highest->value : 0.0);
    // A value that is not finite is reported before one out of range, and the lowest before the
    // highest.
    for (auto const& found : {notNumber, lowest, highest})
    {
        if (!found) continue;
        Validation one;
        Validators::checkNumber(one, owner, quantity, found->value, range);
        if (one.empty()) continue;
        std::string message = one.getIssues().front().message;
        // Puts the position right after the value, as in "-3 at (0, 0.5, 0): it must be positive."
        // This relies on the wording of checkNumber; if that phrase changes, the position moves to
        // the end of the message.
        auto const at = message.find(": it must");
        message.insert(at == std::string::npos ? message.size() : at,
                       std::format(" at ({:.6g}, {:.6g}, {:.6g})", found->x[0], found->x[1], found->x[2]));
        result.addError(std::move(message));
        return;
    }
}

// Gathers all errors into one exception, so the user can correct them in one go. With no error it
// returns, even when issues of a lower severity are held.
void Validation::throw_if_not_ok(std::string_view context) const
{
    bool failed = std::ranges::any_of(issues_, [](Issue const& i) { return i.severity == Severity::Error; });
    if (!failed) return;
    std::string text(context);
    for (auto const& issue : issues_)
        if (issue.severity == Severity::Error) text += std::format("\n[error] {}", issue.message);
    throw std::runtime_error(text);
}

// Derives the cells from the materials' markers. No value means that nothing can be said about the
// cells, while an empty set means that the model takes materials but its list yields no attribute.
std::optional<ModelTrait::Cells> ModelTrait::cellAttributes() const
{
    // The list of materials is a separate base that a concrete model may also have, so the cast
    // goes sideways through the model's actual class.
    auto const* list = dynamic_cast<MaterialListTrait const*>(this);
    if (list == nullptr) return std::nullopt;
    Cells cells;
    for (auto const* material : list->listMaterials())
    {
        if (material == nullptr) continue;
        // A material on faces is refused for its kind, and where it was meant to lie is unknown.
        if (material->getMarker().getWhere() != Where::Volume) return std::nullopt;
        for (int a : material->getMarker().getAssociatedAttributes()) cells.attributes.insert(a);
    }
    return cells;
}

// A condition that goes on no mesh entity has no marker to match, so it counts as reaching the
// mesh; the others must select something.
bool ConditionTrait::reachesMesh(ValidationContext const& context) const
{
    if (supportedEntities() == Where::None) return true;
    return context.getTopology().isPopulated(getMarker());
}

} // namespace vornel
