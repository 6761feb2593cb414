/*
 * Checks a value that holds one of six types, real or complex, together with a status that says
 * whether its content may be used. One sample of each type runs through the accessors, printing,
 * JSON records and arithmetic, and the JSON form serves as the measure of equality, since it
 * carries type, status, shape and numbers. Failed operations must leave their operands unchanged.
 * The last two tests sum over all MPI processes: the processes first have to agree on status, type
 * and shape, because a sum that only some of them enter would never finish.
 */
#include "Core/Types/FixedMatrix.hpp"
#include "Core/Types/Value.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <limits>
#include <sstream>

namespace vornel {
namespace {

using C = std::complex<double>;

using test::printed;

// Entry (i, j) is offset + 10 * i + j, so below ten columns each entry names its own row and
// column: with offset 1, entry (1, 2) is 13. A transposed or shifted copy therefore shows up as a
// wrong number.
mfem::DenseMatrix filledMatrix(int rows, int cols, double offset)
{
    mfem::DenseMatrix m(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) m(i, j) = offset + 10 * i + j;
    return m;
}

// One value of every type, with distinct numbers.
std::vector<Value> sampleValues()
{
    // The order matters: the type, accessor and printing tests pair their own lists with this one
    // by index, so a new sample needs an entry at the same place in each of them.
    return {Value(2.5),
            Value(FixedVector(1.0, -2.0, 0.5)),
            Value(filledMatrix(2, 3, 1.0)),
            Value::NewComplex(1.5, -2.0),
            Value(ComplexFixedVector(C(1, 2), C(3, -4), C(0, 0.5))),
            Value(ComplexMatrix(filledMatrix(2, 2, 1.0), filledMatrix(2, 2, -3.0)))};
}

TEST(Value, DefaultIsUnassigned)
{
    Value v;
    EXPECT_EQ(v.getType(), ValueType::Undefined);
    EXPECT_EQ(v.getStatus(), ValueStatus::Unassigned);
    EXPECT_FALSE(v.isValid());
    EXPECT_EQ(printed(v), "Value unassigned");
    EXPECT_THROW_MSG(v.getValue(), std::runtime_error, "Value status error.");
    EXPECT_THROW_MSG(v.zero(), std::runtime_error, "Value::zero(): cannot zero a Value with Undefined type.");
    // A status other than valid replaces the content in print, so the 3.0 is not shown.
    EXPECT_EQ(printed(Value(3.0, ValueStatus::Error)), "Value error");
    EXPECT_EQ(printed(Value(3.0, ValueStatus::Unassigned)), "Value unassigned");
}

TEST(Value, AccessorsCheckTypeAndStatus)
{
    auto values = sampleValues();
    std::vector<ValueType> const types{ValueType::Scalar,  ValueType::Vector,        ValueType::Tensor,
                                       ValueType::Complex, ValueType::ComplexVector, ValueType::ComplexTensor};
    std::vector<std::pair<std::function<void(Value const&)>, std::string>> const accessors{
        {[](Value const& v) { v.Scalar(); }, "Value is not a scalar or represents an error."},
        {[](Value const& v) { v.Vector(); }, "Value is not a vector or represents an error."},
        {[](Value const& v) { v.Tensor(); }, "Value is not a tensor or represents an error."},
        {[](Value const& v) { v.Complex(); }, "Value is not a complex scalar or represents an error."},
        {[](Value const& v) { v.ComplexVector(); }, "Value is not a complex vector or represents an error."},
        {[](Value const& v) { v.ComplexTensor(); }, "Value is not a complex matrix or represents an error."},
    };
    // Runs each of the six accessors on each of the six values. Only the pairs with equal index
    // may pass, so a real vector is not readable as a complex one, nor a complex scalar as a real
    // one.
    for (std::size_t k = 0; k < values.size(); ++k)
    {
        EXPECT_EQ(values[k].getType(), types[k]);
        EXPECT_TRUE(values[k].isValid());
        for (std::size_t a = 0; a < accessors.size(); ++a)
        {
            if (a == k)
            {
                EXPECT_NO_THROW(accessors[a].first(values[k]));
            }
            else
                EXPECT_THROW_MSG(accessors[a].first(values[k]), std::runtime_error, accessors[a].second);
        }
    }
    // The type fits here and only the status is wrong, yet the message is the same as for a wrong
    // type.
    Value errorScalar(1.0, ValueStatus::Error);
    EXPECT_THROW_MSG(errorScalar.Scalar(), std::runtime_error, "Value is not a scalar or represents an error.");
    EXPECT_EQ(values[0].Scalar(), 2.5);
    EXPECT_EQ(values[2].Tensor()(1, 2), 13.0);
    EXPECT_EQ(values[3].Complex(), C(1.5, -2.0));
    EXPECT_EQ(values[4].ComplexVector()(1), C(3, -4));
    EXPECT_EQ(std::get<FixedVector>(values[1].getValue())(1), -2.0);
}

TEST(Value, Printing)
{
    auto values = sampleValues();
    // Matrix rows are joined by a line break with none after the last. The complex forms differ: a
    // vector turns a negative imaginary part into a minus sign, while a matrix keeps the plus and
    // prints 1 + -3j.
    std::vector<std::string> const expected{
        "2.5",
        "[1, -2, 0.5]",
        "1 2 3\n11 12 13",
        "(1.5,-2)",
        "[1 + 2 j, 3 - 4 j, 0 + 0.5 j]",
        "1 + -3j 2 + -2j\n11 + 7j 12 + 8j",
    };
    for (std::size_t k = 0; k < values.size(); ++k) EXPECT_EQ(printed(values[k]), expected[k]);
    EXPECT_EQ(printed(Value(FixedMatrix::Isotropic(2.0))), "2 0 0\n0 2 0\n0 0 2");
}

TEST(Value, RecordFormat)
{
    // The numbers for Type and Status are part of the stored format, so renumbering either
    // enumeration would break records already written. Complex tensors are 5 and complex vectors
    // 6, which is not the order used in the samples. A value without a type writes no content key
    // at all.
    EXPECT_EQ(valueToJson(Value(2.5)).dump(), R"({"Status":0,"Type":1,"Value":2.5})");
    EXPECT_EQ(valueToJson(Value(filledMatrix(2, 3, 0.0))).dump(),
              R"({"Cols":3,"Data":[0.0,1.0,2.0,10.0,11.0,12.0],"Rows":2,"Status":0,"Type":3})");
    EXPECT_EQ(valueToJson(Value()).dump(), R"({"Status":1,"Type":0})");
    EXPECT_EQ(valueToJson(Value::NewComplex(1, -2)).dump(), R"({"Imag":-2.0,"Real":1.0,"Status":0,"Type":4})");
    EXPECT_EQ(valueToJson(Value(ComplexFixedVector(C(1, 2), C(3, -4), C(0, 0.5)))).dump(),
              R"({"Imag":[2.0,-4.0,0.5],"Real":[1.0,3.0,0.0],"Status":0,"Type":6})");
    EXPECT_EQ(valueToJson(Value(ComplexMatrix(filledMatrix(1, 2, 0), filledMatrix(1, 2, 5)))).dump(),
              R"({"Cols":2,"Imag":[5.0,6.0],"Real":[0.0,1.0],"Rows":1,"Status":0,"Type":5})");
    EXPECT_EQ(valueToJson(Value(FixedVector(1, 2, 3), ValueStatus::Error)).dump(),
              R"({"Status":2,"Type":2,"Value":[1.0,2.0,3.0]})");

    // Signedness does not show in the dumped text, so it is tested on the JSON nodes. The
    // library's is_number_integer accepts unsigned numbers too, which is why Rows needs both
    // checks to be known as signed.
    auto const typeJson = valueToJson(Value(2.5));
    EXPECT_TRUE(typeJson["Type"].is_number_unsigned());
    EXPECT_TRUE(typeJson["Status"].is_number_unsigned());
    EXPECT_TRUE(valueToJson(Value(filledMatrix(1, 1, 0)))["Rows"].is_number_integer());
    EXPECT_FALSE(valueToJson(Value(filledMatrix(1, 1, 0)))["Rows"].is_number_unsigned());
}

TEST(Value, RecordRoundTrip)
{
    auto values = sampleValues();
    values.push_back(Value());
    values.push_back(Value(FixedVector(1, 2, 3), ValueStatus::Error));
    // A matrix with no rows has an empty Data list, so its four columns survive only through the
    // stored Cols.
    values.push_back(Value(mfem::DenseMatrix(0, 4)));
    for (auto const& v : values)
    {
        auto const json = valueToJson(v);
        Value back = valueFromJson(json);
        EXPECT_EQ(back.getType(), v.getType());
        EXPECT_EQ(back.getStatus(), v.getStatus());
        EXPECT_EQ(valueToJson(back), json) << json.dump();
        EXPECT_EQ(printed(back), printed(v));
    }
    // Row-major data: entry (1, 0) of a 2 by 3 tensor is at position 3.
    auto tensor = valueFromJson({{"Type", 3}, {"Rows", 2}, {"Cols", 3}, {"Data", {0, 1, 2, 7, 4, 5}}});
    EXPECT_EQ(tensor.Tensor()(1, 0), 7.0);
    EXPECT_EQ(tensor.Tensor()(0, 2), 2.0);

    // A record without "Status" is valid.
    auto scalar = valueFromJson({{"Type", 1}, {"Value", 4}});
    EXPECT_EQ(scalar.getStatus(), ValueStatus::Valid);
    EXPECT_EQ(scalar.Scalar(), 4.0);
}

TEST(Value, LoadErrorsKeepTheValue)
{
    struct Case
    {
        nlohmann::json record;
        std::string message;
    };
    // Two of the tensor cases have Cols 0, so Rows * Cols is 0 and equals the length of the empty
    // Data list. Comparing the product alone would accept them; the negative row count and the one
    // beyond the range of int have to be refused on their own.
    std::vector<Case> const cases{
        {{{"Type", 7}}, "Value::load: invalid Type 7."},
        {{{"Type", -1}}, "Value::load: invalid Type -1."},
        {{{"Type", 1}, {"Status", 3}, {"Value", 1.0}}, "Value::load: invalid Status 3."},
        {{{"Type", 1}, {"Status", -2}, {"Value", 1.0}}, "Value::load: invalid Status -2."},
        {{{"Type", 2}, {"Value", {1.0, 2.0}}}, "Vector data size does not match FixedVector size."},
        {{{"Type", 6}, {"Real", {1.0, 2.0, 3.0}}, {"Imag", {1.0, 2.0, 3.0, 4.0}}},
         "Complex vector data size does not match ComplexFixedVector size."},
        {{{"Type", 3}, {"Rows", 2}, {"Cols", 2}, {"Data", {1.0, 2.0, 3.0}}}, "Tensor data size does not match Rows*Cols."},
        {{{"Type", 3}, {"Rows", -1}, {"Cols", 0}, {"Data", nlohmann::json::array()}},
         "Tensor data size does not match Rows*Cols."},
        {{{"Type", 3}, {"Rows", 1LL << 40}, {"Cols", 0}, {"Data", nlohmann::json::array()}},
         "Tensor data size does not match Rows*Cols."},
        {{{"Type", 5}, {"Rows", 1}, {"Cols", 2}, {"Real", {1.0, 2.0}}, {"Imag", {1.0}}},
         "Tensor data size does not match Rows*Cols."},
        {{{"Type", 4}, {"Real", 1.0}}, "Unknown key \"Imag\" encountered during deserialization."},
        {{{"Type", 2}, {"Value", 1.0}}, "The record key \"Value\" holds a JSON number; it must be a list (a JSON array)."},
        {{{"Status", 0}}, "Unknown key \"Type\" encountered during deserialization."},
    };
    for (auto const& c : cases)
    {
        // Starts from a valid vector, whose type differs from that of most of the records, so a
        // load that changed type, status or content before failing would be seen below.
        Value v(FixedVector(1, 2, 3));
        // A record's fault, refused as records are, so that a load names where it lies.
        EXPECT_THROW_MSG(v.load(Properties(c.record)), RecordError, c.message);
        EXPECT_EQ(v.getType(), ValueType::Vector);
        EXPECT_EQ(v.getStatus(), ValueStatus::Valid);
        EXPECT_EQ(v.Vector()(2), 3.0);
    }
}

TEST(Value, Arithmetic)
{
    // Doubling and halving are exact in binary floating point for these numbers, so v + v, v * 2.0
    // and the halved sum can be compared without a tolerance.
    for (auto const& v : sampleValues())
    {
        auto const json = valueToJson(v);
        auto doubled = v * 2.0;
        auto sum = v + v;
        EXPECT_EQ(doubled.getType(), v.getType());
        EXPECT_EQ(valueToJson(sum), valueToJson(doubled));
        sum /= 2.0;
        EXPECT_EQ(valueToJson(sum), json);
        // The operands are untouched.
        EXPECT_EQ(valueToJson(v), json);

        auto zeroed = v;
        zeroed.zero();
        // Multiplying a negative entry by 0.0 gives -0.0, where zero() may give 0.0. The JSON
        // comparison treats the two as equal, which a comparison of dumped text would not.
        auto zeroJson = valueToJson(v * 0.0);
        EXPECT_EQ(valueToJson(zeroed), zeroJson);
    }

    auto tensor = Value(filledMatrix(2, 3, 1.0)) * 2.0;
    EXPECT_EQ(tensor.Tensor().Height(), 2);
    EXPECT_EQ(tensor.Tensor().Width(), 3);
    EXPECT_EQ(tensor.Tensor()(1, 2), 26.0);
    auto complexTensor = Value(ComplexMatrix(filledMatrix(2, 2, 1.0), filledMatrix(2, 2, -3.0))) * 2.0;
    EXPECT_EQ(complexTensor.ComplexTensor().real()(1, 0), 22.0);
    EXPECT_EQ(complexTensor.ComplexTensor().imag()(0, 1), -4.0);

    // Zeroing makes an unassigned value valid and keeps its shape, so it can start a sum. This
    // works only when the type is known: a default value has none, and zero() throws for it.
    Value zeroTensor(filledMatrix(2, 2, 1.0), ValueStatus::Unassigned);
    zeroTensor.zero();
    EXPECT_EQ(zeroTensor.getStatus(), ValueStatus::Valid);
    EXPECT_EQ(zeroTensor.Tensor().Height(), 2);
    EXPECT_EQ(zeroTensor.Tensor().Width(), 2);
    EXPECT_EQ(zeroTensor.Tensor().MaxMaxNorm(), 0.0);

    // NaN does not compare equal to zero, so it passes the division check and spreads into the
    // result instead of throwing.
    auto nanDivided = Value(4.0);
    nanDivided /= std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(nanDivided.Scalar()));
}

TEST(Value, ArithmeticErrorsKeepTheOperands)
{
    Value scalar(1.0);
    Value vector(FixedVector(1, 2, 3));
    Value unassigned;
    EXPECT_THROW_MSG(scalar += vector, std::runtime_error, "Value::operator+=: operand types do not match.");
    // The status is tested before the type.
    EXPECT_THROW_MSG(scalar += unassigned, std::runtime_error, "Value::operator+=: operand status is not OK.");
    EXPECT_THROW_MSG(unassigned += scalar, std::runtime_error, "Value::operator+=: operand status is not OK.");
    EXPECT_THROW_MSG(unassigned * 2.0, std::runtime_error, "Value::operator*: operand status is not OK.");
    EXPECT_THROW_MSG(unassigned /= 2.0, std::runtime_error, "Value::operator/=: operand status is not OK.");
    EXPECT_THROW_MSG(scalar /= 0.0, std::invalid_argument, "Value::operator/=: division by zero.");
    EXPECT_EQ(scalar.Scalar(), 1.0);

    // Matrices of different shapes do not add.
    Value small(filledMatrix(2, 2, 1.0));
    EXPECT_THROW_MSG(small += Value(filledMatrix(3, 3, 0.0)), std::runtime_error,
                     "Value::operator+=: cannot add a 3 by 3 matrix to a 2 by 2 matrix.");
    // The row counts agree here and only the columns differ, so testing the height alone would not
    // be enough.
    EXPECT_THROW(small += Value(filledMatrix(2, 3, 0.0)), std::runtime_error);
    EXPECT_EQ(small.Tensor()(1, 1), 12.0);
    // Both matrices hold two entries, so the refusal must rest on the shape and not on the number
    // of entries.
    Value complexSmall(ComplexMatrix(filledMatrix(1, 2, 0), filledMatrix(1, 2, 0)));
    EXPECT_THROW_MSG(complexSmall += Value(ComplexMatrix(filledMatrix(2, 1, 0), filledMatrix(2, 1, 0))), std::runtime_error,
                     "Value::operator+=: cannot add a 2 by 1 matrix to a 1 by 2 matrix.");
    EXPECT_EQ(complexSmall.ComplexTensor().NumCols(), 2);
}

TEST(Value, CollectSumsOverProcesses)
{
    int const n = test::worldSize();
    // With three processes r is 1, 2 and 3, so s1 is 6 and s2 is 14. Using both lets a test tell
    // entries apart that would otherwise sum to the same number.
    double const r = test::worldRank() + 1.0;
    // Sum of rank+1 over all processes, and of its square.
    double const s1 = n * (n + 1) / 2.0;
    double const s2 = n * (n + 1) * (2 * n + 1) / 6.0;

    Value scalar(r);
    scalar.collect();
    EXPECT_EQ(scalar.Scalar(), s1);

    // The third entry is the same on each process, so its sum is minus the number of processes.
    Value vector(FixedVector(r, r * r, -1.0));
    vector.collect();
    EXPECT_EQ(printed(vector), std::format("[{}, {}, {}]", s1, s2, -n));

    // Each entry is a multiple of r with its own factor, so the sum shows both that all processes
    // took part and that entry (i, j) came back to its own place in a matrix that is not square.
    mfem::DenseMatrix local(2, 3);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) local(i, j) = r * (10 * i + j);
    Value tensor(local);
    tensor.collect();
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(tensor.Tensor()(i, j), s1 * (10 * i + j));

    Value complex = Value::NewComplex(r, -r * r);
    complex.collect();
    EXPECT_EQ(complex.Complex(), C(s1, -s2));

    Value complexVector(ComplexFixedVector(C(r, 1), C(0, r * r), C(-r, -r)));
    complexVector.collect();
    EXPECT_EQ(complexVector.ComplexVector()(0), C(s1, n));
    EXPECT_EQ(complexVector.ComplexVector()(1), C(0, s2));
    EXPECT_EQ(complexVector.ComplexVector()(2), C(-s1, -s1));

    // The real and imaginary parts get different numbers in each row, so a sum that mixed the
    // parts or left one out would be noticed.
    mfem::DenseMatrix re(2, 1), im(2, 1);
    re(0, 0) = r;
    re(1, 0) = 1.0;
    im(0, 0) = r * r;
    im(1, 0) = -2.0;
    Value complexTensor(ComplexMatrix(re, im));
    complexTensor.collect();
    EXPECT_EQ(complexTensor.ComplexTensor().real()(0, 0), s1);
    EXPECT_EQ(complexTensor.ComplexTensor().real()(1, 0), n);
    EXPECT_EQ(complexTensor.ComplexTensor().imag()(0, 0), s2);
    EXPECT_EQ(complexTensor.ComplexTensor().imag()(1, 0), -2.0 * n);
}

TEST(Value, CollectWithAnInvalidProcessGivesErrorEverywhere)
{
    int const n = test::worldSize();
    int const rank = test::worldRank();

    Value unassigned;
    unassigned.collect();
    EXPECT_EQ(unassigned.getStatus(), ValueStatus::Error);
    EXPECT_EQ(printed(unassigned), "Value error");

    // The last process has no value of its own: every process ends with the error status
    // and its own content, never waiting in a sum the others skipped.
    for (bool typed : {false, true})
    {
        // In a run with one process the last is also the first, so the only value is then the
        // missing one. The loop covers a missing value that has no type and one that has the right
        // type but is unassigned.
        bool const missing = rank == n - 1;
        Value v = missing ? (typed ? Value(FixedVector(9, 9, 9), ValueStatus::Unassigned) : Value())
                          : Value(FixedVector(rank, 1, 2));
        auto const before = valueToJson(v);
        v.collect();
        EXPECT_EQ(v.getStatus(), ValueStatus::Error);
        auto after = valueToJson(v);
        // Puts the old status back so that the comparison covers everything else: type and numbers
        // must be those this process had before the call.
        after["Status"] = before["Status"];
        EXPECT_EQ(after, before);
    }

    // Only the first process starts with an error, yet agreeOnStatus returns false on each of
    // them. It passes on the status and not the content, so the other processes keep their 2.0.
    Value errorOnFirst = rank == 0 ? Value(1.0, ValueStatus::Error) : Value(2.0);
    EXPECT_FALSE(errorOnFirst.agreeOnStatus());
    EXPECT_EQ(errorOnFirst.getStatus(), ValueStatus::Error);
    EXPECT_EQ(valueToJson(errorOnFirst)["Value"], rank == 0 ? 1.0 : 2.0);

    // Valid values that differ in type or in matrix shape cannot be summed either: every
    // process learns it before any sum starts.
    if (n > 1)
    {
        // The last process takes the second value of each pair and the others the first. The 2 by
        // 3 and 3 by 2 matrices both have six entries, so comparing the amount of data would miss
        // that mismatch.
        bool const odd = rank == n - 1;
        std::vector<std::pair<Value, Value>> const mismatches{
            {Value(1.0), Value(FixedVector(1, 2, 3))},
            {Value(filledMatrix(2, 2, 0.0)), Value(filledMatrix(2, 3, 0.0))},
            {Value(filledMatrix(2, 3, 0.0)), Value(filledMatrix(3, 2, 0.0))},
            {Value(ComplexMatrix(filledMatrix(1, 2, 0), filledMatrix(1, 2, 0))), Value(ComplexMatrix(filledMatrix(2, 2, 0), filledMatrix(2, 2, 0)))},
            {Value::NewComplex(1, 2), Value(ComplexFixedVector(C(1, 2), C(3, 4), C(5, 6)))},
        };
        for (auto const& [usual, different] : mismatches)
        {
            Value v = odd ? different : usual;
            auto const before = valueToJson(v);
            v.collect();
            EXPECT_EQ(v.getStatus(), ValueStatus::Error) << before.dump();
            auto after = valueToJson(v);
            after["Status"] = before["Status"];
            EXPECT_EQ(after, before);
        }
    }

    // Agreement alone adds nothing up: the value stays 3.0 however many processes run, where
    // collect() would have given 3.0 times their number.
    Value fine(3.0);
    EXPECT_TRUE(fine.agreeOnStatus());
    EXPECT_EQ(fine.getStatus(), ValueStatus::Valid);
    EXPECT_EQ(fine.Scalar(), 3.0);
}

} // namespace
} // namespace vornel
