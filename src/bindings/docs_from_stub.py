"""Writes the binding's docstrings, as C++ constants, from its type stub.

The stub is where the module's documentation is written: type checkers and
editors read it there, and the compiled module shows the same text, so it is
written once. Run by CMake at build time:

    python3 docs_from_stub.py _lumovex_bindings.pyi binding_docs.hpp

One constant per docstring of the module, of each class (not the TypedDict
records, which exist for type checkers only), of each method and of each
function: k + the name in CamelCase (kModule, kLumoVex, kInference,
kRbfKernel...).
"""

import ast
import sys


def camel(name):
    return "".join(part[:1].upper() + part[1:] for part in name.split("_"))


def docstrings(tree):
    """(constant name, docstring) of everything documented in the stub, in order."""
    yield "kModule", ast.get_docstring(tree)
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            if any(getattr(base, "id", None) == "TypedDict" for base in node.bases):
                continue
            yield "k" + camel(node.name), ast.get_docstring(node)
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and ast.get_docstring(member):
                    yield "k" + camel(member.name), ast.get_docstring(member)
        elif isinstance(node, ast.FunctionDef):
            yield "k" + camel(node.name), ast.get_docstring(node)


def main(stub, header):
    with open(stub, encoding="utf-8") as source:
        tree = ast.parse(source.read(), stub)
    lines = [
        "// Generated from _lumovex_bindings.pyi by docs_from_stub.py; edit the stub.",
        "#pragma once",
        "",
        "namespace binding_docs {",
    ]
    for name, text in docstrings(tree):
        if ')doc"' in text:
            raise ValueError(f"{name}: the docstring holds the raw string's delimiter")
        lines.append(f'constexpr const char* {name} = R"doc({text})doc";')
    lines.append("}  // namespace binding_docs")
    with open(header, "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(*sys.argv[1:])
