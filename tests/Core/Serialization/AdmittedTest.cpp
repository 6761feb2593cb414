// The declared ranges of the numbers a class takes: the words a refusal uses, the checks of
// pairs, vectors, matrices and integers, and record loading, which every registered class
// goes through with its declared keys.
#include "Core/Serialization/Admitted.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "TestUtils.hpp"

#include <array>
#include <cmath>
#include <format>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace vornel;

namespace {

constexpr auto rows = admits(Range::positive("mass", "Mass"), Range::nonNegative("damping"),
                             Range::fraction("emissivity", "Emissivity"), Range::whole("order", "Order", 1, 8),
                             Range::whole("turns", {}, 1), Range::direction("axis", "Axis"),
                             Range::finite("temperature_solidus", "TSolidus"),
                             Range::notBelow("temperature_liquidus", "TLiquidus", "temperature_solidus"),
                             Range::positive("permittivity").atMost(1e10), Range::finite("rotation"),
                             Range::open("poissons_ratio", {}, -1.0, 0.5), Range::finite("times"));

double const notANumber = std::numeric_limits<double>::quiet_NaN();

} // namespace

TEST(Admitted, AValueOutsideItsRangeIsRefusedNamingTheObjectTheArgumentTheValueAndTheRange)
{
    std::array const identity{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    // A matrix is checked entry by entry: any finite one is taken, orthogonal or not.
    std::array const stretched{2.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    std::array const broken{1.0, 0.0, 0.0, 0.0, notANumber, 0.0, 0.0, 0.0, 1.0};
    struct Case
    {
        std::function<void(Admission&)> give;
        std::string message;
    };
    std::vector<Case> const cases{
        {[](Admission& a) { a.number("mass", 0.0); }, "Owner 'o': mass is 0; it must be a finite number above zero."},
        {[](Admission& a) { a.number("mass", notANumber); }, "Owner 'o': mass is nan; it must be a finite number above zero."},
        {[](Admission& a) { a.number("damping", -1e-300); },
         "Owner 'o': damping is -1e-300; it must be a finite number of zero or more."},
        {[](Admission& a) { a.number("emissivity", 2.5); }, "Owner 'o': emissivity is 2.5; it must be a number from 0 to 1."},
        {[](Admission& a) { a.whole("order", 20); }, "Owner 'o': order is 20; it must be a whole number from 1 to 8."},
        {[](Admission& a) { a.whole("order", 1.5L); }, "Owner 'o': order is 1.5; it must be a whole number from 1 to 8."},
        {[](Admission& a) { a.whole("turns", 0); }, "Owner 'o': turns is 0; it must be a whole number of at least 1."},
        {[](Admission& a) { a.vector("axis", std::array<double, 3>{0.0, 0.0, 0.0}); },
         "Owner 'o': axis is (0, 0, 0); it must be three finite numbers of non-zero length."},
        {[](Admission& a) { a.vector("axis", std::array<double, 3>{notANumber, 0.0, 1.0}); },
         "Owner 'o': axis is (nan, 0, 1); it must be three finite numbers of non-zero length."},
        {[](Admission& a) { a.number("temperature_solidus", 1000.0).number("temperature_liquidus", 900.0); },
         "Owner 'o': temperature_liquidus is 900; it must be a finite number not below temperature_solidus (1000)."},
        {[](Admission& a) { a.number("permittivity", 1e300); },
         "Owner 'o': permittivity is 1e+300; it must be a number above zero and at most 1e+10."},
        {[&](Admission& a) { a.matrix("rotation", broken); }, "Owner 'o': rotation[4] is nan; it must be a finite number."},
        {[](Admission& a) { a.number("poissons_ratio", 0.5); },
         "Owner 'o': poissons_ratio is 0.5; it must be a number above -1 and below 0.5."},
        {[](Admission& a) { a.numbers("times", std::vector<double>{0.2, notANumber, -1.0}); },
         "Owner 'o': times[1] is nan; it must be a finite number."},
    };
    for (auto const& [give, message] : cases)
    {
        Admission admission(rows, "Owner 'o'");
        EXPECT_THROW_MSG(give(admission), ValueRefused, message);
    }
    // What lies inside passes, the bounds and an equal pair included.
    Admission admission(rows, "Owner 'o'");
    admission.number("mass", 1e-300)
        .number("emissivity", 1.0)
        .whole("order", 8)
        .vector("axis", std::array{0.0, 0.0, 1e-150})
        .number("temperature_solidus", 900.0)
        .number("temperature_liquidus", 900.0)
        .matrix("rotation", identity)
        .matrix("rotation", stretched);
}

TEST(Admitted, ARecordNamesTheKeyBesideTheArgument)
{
    Properties record(nlohmann::json{{"Order", 0}, {"Mass", 2.0}, {"TSolidus", 10.0}, {"TLiquidus", 5.0}});
    EXPECT_THROW_MSG(admitRecord(rows, "Model", record), ValueRefused,
                     "Model: order (record key \"Order\") is 0; it must be a whole number from 1 to 8.");
    Properties pair(nlohmann::json{{"TSolidus", 10.0}, {"TLiquidus", 5.0}});
    EXPECT_THROW_MSG(admitRecord(rows, "Zone", pair), ValueRefused,
                     "Zone: temperature_liquidus (record key \"TLiquidus\") is 5; it must be a finite number not below "
                     "temperature_solidus (10).");
    // Keys of another type are left to the class's own loading, which names them.
    admitRecord(rows, "Model", Properties(nlohmann::json{{"Order", "two"}, {"Axis", {{"X", 0}}}}));
    // An integer key reads a fraction truncated toward zero and a boolean as 0 or 1: the range
    // holds what the class reads.
    admitRecord(rows, "Model", Properties(nlohmann::json{{"Order", 2.9}}));
    admitRecord(rows, "Model", Properties(nlohmann::json{{"Order", 8.5}}));
    admitRecord(rows, "Model", Properties(nlohmann::json{{"Order", true}}));
    EXPECT_THROW_MSG(admitRecord(rows, "Model", Properties(nlohmann::json{{"Order", 0.9}})), ValueRefused,
                     "Model: order (record key \"Order\") is 0; it must be a whole number from 1 to 8.");
}

// Every registered class that declares a range under a record key refuses a record holding a
// value outside it before anything of the class is built.
TEST(Admitted, EveryRegisteredClassRefusesARecordOutsideItsDeclaredRanges)
{
    auto& registry = Serialization::getInstance();
    int walked = 0;
    for (auto key : registry.registeredKeys())
    {
        for (auto const& range : registry.rangesOf(key))
        {
            if (range.key.empty()) continue;
            nlohmann::json record{{"ClassName", std::string(key)}, {"Name", "n"}};
            nlohmann::json bad;
            switch (range.admitted)
            {
            case Admitted::Positive: bad = 0.0; break;
            case Admitted::NonNegative: bad = -1.0; break;
            case Admitted::Within: bad = range.upper + 1.0; break;
            case Admitted::Open: bad = range.lower; break;
            case Admitted::Whole: bad = range.lower - 1.0; break;
            case Admitted::Direction: bad = nlohmann::json::array({0.0, 0.0, 0.0}); break;
            case Admitted::NotBelow:
            {
                auto const& other = rangeOf(registry.rangesOf(key), range.other);
                if (other.key.empty()) continue;
                record[std::string(other.key)] = 10.0;
                bad = 5.0;
                break;
            }
            default:
                if (std::isinf(range.upper)) continue;
                bad = range.upper * 2.0 + 1.0;
            }
            record[std::string(range.key)] = bad;
            std::string const expected = std::format("record key \"{}\"", range.key);
            try
            {
                registry.create(std::string(key), Properties(record));
                ADD_FAILURE() << key << " took " << range.key << " = " << bad.dump();
            }
            catch (ValueRefused const& refused)
            {
                EXPECT_NE(std::string(refused.what()).find(expected), std::string::npos) << refused.what();
                EXPECT_NE(std::string(refused.what()).find(shortName(key)), std::string::npos) << refused.what();
            }
            ++walked;
        }
    }
    EXPECT_GT(walked, 30);
}

// A tensor is held in a record as a record of its entries, which the registry does not read as
// numbers: every constant tensor method checks a loaded tensor as its constructor checks a
// script's, naming the record key.
TEST(Admitted, EveryConstantTensorMethodRefusesARecordTensorOutsideItsRange)
{
    auto diagonal = [](double value) {
        nlohmann::json tensor;
        for (char row : std::string("XYZ"))
            for (char column : std::string("XYZ")) tensor[std::string{row, column}] = row == column ? value : 0.0;
        return tensor;
    };
    auto& registry = Serialization::getInstance();
    int walked = 0;
    for (auto key : registry.registeredKeys())
    {
        auto const ranges = registry.rangesOf(key);
        if (ranges.empty() || ranges[0].key != "Value") continue;
        nlohmann::json record{{"ClassName", std::string(key)}, {"Value", diagonal(1.0)}};
        try
        {
            registry.create(std::string(key), Properties(record));
        }
        catch (std::exception const&)
        {
            continue; // a scalar constant: its "Value" is a number
        }
        record["Value"] = diagonal(-1.0);
        // A permittivity below zero is a plasma's or a metal's below its plasma frequency:
        // such a tensor needs only finite entries.
        if (ranges[0].admitted == Admitted::Finite)
        {
            EXPECT_NO_THROW(registry.create(std::string(key), Properties(record))) << key;
            ++walked;
            continue;
        }
        try
        {
            registry.create(std::string(key), Properties(record));
            ADD_FAILURE() << key << " took a tensor of eigenvalues -1";
        }
        catch (ValueRefused const& refused)
        {
            std::string const text = refused.what();
            EXPECT_NE(text.find(std::format("an eigenvalue of {} (record key \"Value\") is -1", ranges[0].argument)),
                      std::string::npos)
                << text;
        }
        ++walked;
    }
    // Three of time-harmonic Maxwell, two each of time-harmonic and time-domain magnetics.
    EXPECT_GE(walked, 7);
}
