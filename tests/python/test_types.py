import math

import numpy as np
import pytest

from vornel import ComplexFixedVector, ComplexMatrix, FixedMatrix, FixedVector, Matrix, Table2D

from test_console_output import same_on_every_process

pytestmark = same_on_every_process


def test_fixed_vector():
    for v in (FixedVector([1, 2, 3]), FixedVector((1.0, 2.0, 3.0)), FixedVector(1, 2, 3), FixedVector(np.arange(1, 4))):
        assert v.to_tuple() == (1.0, 2.0, 3.0)
    v = FixedVector(1, 2, 3)
    assert (v[2], len(v), list(v)) == (3.0, 3, [1.0, 2.0, 3.0])
    assert (2 * v).to_tuple() == (v * 2).to_tuple() == (2.0, 4.0, 6.0)
    assert v.to_tuple() == (1.0, 2.0, 3.0)
    assert FixedVector(3, 4, 0).mag == FixedVector(3, 4, 0).abs == 5.0
    assert (repr(FixedVector(1, 2.5, 0)), repr(FixedVector(1e-7, 0, 0))) == ("(1, 2.5, 0)", "(1e-07, 0, 0)")
    with pytest.raises(IndexError, match="^Index out of range: FixedVector only has 3 elements.$"):
        v[3]
    with pytest.raises(TypeError, match=r"^__getitem__\(\): incompatible function arguments\."):
        v[-1]
    for bad in (lambda: FixedVector([1, 2]), lambda: FixedVector("abc"), lambda: v * "x"):
        with pytest.raises(TypeError):
            bad()


def test_complex_fixed_vector():
    v = ComplexFixedVector(1, 1j, 0)
    assert (v.x, v.y, v[2]) == (1 + 0j, 1j, 0j)
    assert (v.real.to_tuple(), v.imag.to_tuple()) == ((1.0, 0.0, 0.0), (0.0, 1.0, 0.0))
    assert v.mag == v.abs == pytest.approx(math.sqrt(2)) and v.rms == pytest.approx(1.0)
    assert repr(ComplexFixedVector(1 + 2j, 3j, 0)) == "ComplexFixedVector((1+2j), 3j, 0j)"
    with pytest.raises(IndexError, match="^Index out of range: ComplexFixedVector only has 3 elements.$"):
        v[3]
    # An index no unsigned number holds fits no signature; nor does an index written as text.
    for index in (-1, "1"):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            v[index]


@pytest.mark.parametrize("value, dtype, shape", [
    (FixedVector(1, 2, 3), np.float64, (3,)),
    (ComplexFixedVector(1j, 2, 3), np.complex128, (3,)),
    (FixedMatrix.Isotropic(1.0), np.float64, (3, 3)),
    (Matrix(2, 3), np.float64, (2, 3)),
    (ComplexMatrix(Matrix(2, 3), Matrix(2, 3)), np.complex128, (2, 3)),
    (Table2D([0, 1], [10, 20, 30], [[1, 2, 3], [4, 5, 6]]), np.float64, (2, 3)),
])
def test_numpy_copies_are_independent(value, dtype, shape):
    array = value.to_numpy()
    assert (array.dtype, array.shape) == (dtype, shape) and array.flags.c_contiguous and array.flags.writeable
    array[...] = 42
    assert not np.any(value.to_numpy() == 42)


def test_fixed_matrix():
    t = FixedMatrix.SymmetricTensor(1, 2, 3, 4, 5, 6)
    assert t.to_numpy().tolist() == [[1, 4, 5], [4, 2, 6], [5, 6, 3]]
    assert (t[0, 1], t[2, 1], t.Height(), t.Width()) == (4.0, 6.0, 3, 3)
    assert FixedMatrix.Orthotropic(1, 2, 3).to_numpy().tolist() == [[1, 0, 0], [0, 2, 0], [0, 0, 3]]
    assert repr(FixedMatrix.Isotropic(2.0)) == "FixedMatrix(3x3):\n[2, 0, 0]\n[0, 2, 0]\n[0, 0, 2]"
    assert FixedMatrix(t)[0, 2] == 5.0 and FixedMatrix()[1, 1] == 0.0
    for key in [(3, 0), (0, -1), (-1, 0)]:
        with pytest.raises(IndexError, match="^Index out of range$"):
            t[key]
    with pytest.raises(TypeError):
        t[1]


def test_matrix():
    m = Matrix(2, 3)
    assert (m.Height(), m.Width(), m[1, 2]) == (2, 3, 0.0)
    assert repr(m) == "DenseMatrix(2x3):\n[0, 0, 0]\n[0, 0, 0]"
    assert repr(Matrix()) == "DenseMatrix(0x0):\n" and Matrix().Height() == 0
    assert (2.0 * m) is not m and (m * 2.0).Width() == 3
    with pytest.raises(ValueError, match="^Matrix: height is -1; it must be a whole number from 0 to 2147483647.$"):
        Matrix(-1, 2)


def test_complex_matrix_arithmetic():
    c = ComplexMatrix(Matrix(2, 2), Matrix(2, 2))
    assert repr(c) == "<ComplexMatrix with real and imaginary parts>"
    same = c
    c += c
    c /= 2.0
    assert c is same and c[1, 1] == 0j and c.real().Height() == 2 and c.imag().Width() == 2
    assert (3.0 * c) is not c and (c * 3.0).to_numpy().shape == (2, 2)
    with pytest.raises(ValueError, match="^Division by zero is not allowed.$"):
        c /= 0.0
    with pytest.raises(IndexError, match="^Index out of range$"):
        c[2, 0]
    with pytest.raises(TypeError):
        c + c


def test_complex_matrix_parts_of_different_sizes():
    with pytest.raises(ValueError):
        ComplexMatrix(Matrix(2, 2), Matrix(3, 3))
    c = ComplexMatrix(Matrix(2, 2), Matrix(2, 2))
    with pytest.raises(ValueError):
        c += ComplexMatrix(Matrix(3, 3), Matrix(3, 3))
    assert c.to_numpy().shape == (2, 2)


def test_table2d():
    t = Table2D([0, 1], [10, 20, 30], [[1, 2, 3], [4, 5, 6]])
    assert (len(t), t[1], t.get_values()) == (2, [4.0, 5.0, 6.0], [1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    assert Table2D([3, 2, 1], [1], np.ones((3, 1))).get_x() == [3.0, 2.0, 1.0]
    assert len(Table2D([], [], [])) == 0 and Table2D([1.0], [], [[]])[0] == []
    with pytest.raises(ValueError, match="^values must have one row per x entry.$"):
        Table2D([0, 1], [10, 20, 30], [[1, 2, 3]])
    with pytest.raises(ValueError, match="^every row of values must have one entry per y entry.$"):
        Table2D([0, 1], [10, 20, 30], [[1, 2, 3], [4, 5]])
    with pytest.raises(IndexError, match="^Index out of range: the table has fewer rows than that.$"):
        t[2]
    with pytest.raises(TypeError, match=r"^__getitem__\(\): incompatible function arguments\."):
        t[-1]


@pytest.mark.parametrize("make, read", [
    (lambda x: FixedVector(x, 0, 1), lambda v: v.x),
    (lambda x: FixedVector([0, x, 1]), lambda v: v.y),
    (lambda x: ComplexFixedVector(complex(x, 0), 0, 1), lambda v: v.x.real),
    (lambda x: FixedMatrix.Isotropic(x), lambda m: m[0, 0]),
    (lambda x: FixedMatrix.Orthotropic(1, x, 1), lambda m: m[1, 1]),
    (lambda x: FixedMatrix.SymmetricTensor(1, 1, 1, x, 0, 0), lambda m: m[1, 0]),
    (lambda x: Table2D([x, 1], [2], [[3], [4]]), lambda t: t.get_x()[0]),
    (lambda x: Table2D([0], [2], [[x]]), lambda t: t[0][0]),
])
def test_value_types_hold_any_number(make, read):
    # What holds them checks what it needs; the value types take the numbers as they come.
    for number in (math.nan, math.inf, -math.inf, -1e300):
        held = read(make(number))
        assert held == number or (math.isnan(held) and math.isnan(number))
