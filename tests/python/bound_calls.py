"""The functions the module binds, as the call-agreement tests walk them."""
import types

import vornel


def bound_functions():
    """(function, class or module, name, kind) of every function of the module; kind is
    "get" or "set" for a property's accessors."""
    found, seen = [], set()

    def walk(holder):
        if id(holder) in seen:
            return
        seen.add(id(holder))
        for name, member in vars(holder).items():
            if isinstance(member, property):
                found.extend((accessor, holder, name, kind)
                             for accessor, kind in ((member.fget, "get"), (member.fset, "set")) if accessor)
            elif isinstance(member, (staticmethod, classmethod)):
                found.append((member.__func__, holder, name, "static"))
            elif type(member).__name__ in ("nb_func", "nb_method"):
                found.append((member, holder, name, "method"))
            elif ((isinstance(member, types.ModuleType) and member.__name__.startswith("vornel"))
                  or (isinstance(member, type) and getattr(member, "__module__", "").startswith("vornel"))):
                walk(member)

    walk(vornel)
    return found
