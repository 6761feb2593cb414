import math
import re
import pytest

import vornel
from vornel import Event


def test_strided_events():
    e = Event.TimeStep(3)
    assert [e.should_fire() for _ in range(6)] == [False, False, True, False, False, True]
    assert all(Event.TimeStep(1).should_fire() for _ in range(3))
    assert type(Event.Iteration(2)) is Event and Event.Iteration(2).kind == Event.Kind.Iteration
    for stride in (0, -3):
        with pytest.raises(ValueError, match="^StrideEvent stride must be >= 1$"):
            Event.TimeStep(stride)
    # Beyond 32 bits no overload takes it; a string is no number.
    for stride in (2**31, -2**31 - 1, "2", 2.0):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            Event.TimeStep(stride)


def test_singletons_and_plain_events():
    assert Event.TimeStep is Event.TimeStep
    assert Event.TimeStep.kind == Event.Kind.TimeStep
    assert Event(Event.Kind.RunCompletion).should_fire() is True
    assert Event(1).kind == Event.Kind.RunCompletion
    with pytest.raises(TypeError):
        Event(7)


def test_at_times_event(simulation):
    e = Event.AtTimes([0.5, 0.1, 0.2])
    assert type(e) is Event.AtTimesEvent and e.kind == Event.Kind.TimeStep
    assert e.times == [0.1, 0.2, 0.5]
    runner = vornel.UnsteadyRunner(1.0, 0.3, 1)
    fired = []
    for _ in range(3):
        runner.advance()
        fired.append(e.should_fire())
    # 0.3 passes 0.1 and 0.2 together; 0.6 passes 0.5; nothing is left for 0.9.
    assert fired == [True, True, False]
    assert Event.AtTimes([]).should_fire() is False
    with pytest.raises(TypeError):
        Event.AtTimes("abc")
    # A time before the clock is taken and fires at the next step. NaN, which has no place in
    # the sorted times and would hold back every target after it, is refused, and so is an
    # infinity, which a saved record would write as null and no load would read back.
    early = Event.AtTimes([0.5, -1.0])
    assert early.times == [-1.0, 0.5]
    runner.advance()
    assert early.should_fire() is True
    for times, where, shown in (([0.5, math.nan], 1, "nan"), ([math.nan, 0.1], 0, "nan"), ([math.inf, 0.5], 0, "inf"),
                                ([0.5, -math.inf], 1, "-inf")):
        with pytest.raises(ValueError, match=re.escape(
                f"AtTimesEvent: times[{where}] is {shown}; it must be a finite number.")):
            Event.AtTimes(times)
