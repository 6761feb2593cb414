"""Smallest vornel script: import the module and round-trip a saved name.

Run:   scripts/run examples/hello.py
Output:
    vornel 0.7.1
    {"Name":"Coil A"} -> Coil A
"""
import vornel

print("vornel", vornel.__version__)
text = vornel.core.Name("Coil A").toJson()
print(text, "->", vornel.core.Name.fromJson(text).getName())
