"""The module as an editor and help() see it: docstrings everywhere, and the
stubs naming what the module has."""
import ast
import inspect
import os
import re

import dmxusb

STUBS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "dmxusb.pyi")


def public(obj):
    return [n for n in dir(obj) if not n.startswith("_")]


def described(obj, name):
    """A docstring beyond the signature lines pybind11 writes by itself."""
    doc = obj.__doc__ or ""
    words = [line for line in doc.splitlines()
             if line.strip() and not re.match(r"^\s*(\d+\. )?%s\(" % re.escape(name), line)
             and line.strip() != "Overloaded function."]
    return bool(words)


def test_every_class_and_method_has_a_docstring():
    assert dmxusb.__doc__ and dmxusb.__version__
    missing = []
    for name in public(dmxusb):
        obj = getattr(dmxusb, name)
        if not described(obj, name):
            missing.append(name)
        if inspect.isclass(obj) and not issubclass(obj, BaseException):
            for member in public(obj) + ["__init__", "__enter__", "__exit__", "__getitem__",
                                         "__setitem__"]:
                if member in obj.__dict__ and not described(getattr(obj, member), member):
                    missing.append(name + "." + member)
    assert missing == []
    text = dmxusb.Stream.__doc__ + "".join(
        getattr(dmxusb.Stream, m).__doc__ or "" for m in public(dmxusb.Stream))
    assert "wait_input" in dmxusb.Stream.wait_input.__doc__ and "GIL" in text


def test_the_stubs_name_every_public_member():
    with open(STUBS) as f:
        tree = ast.parse(f.read())
    stubbed = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            stubbed[node.name] = {n.name for n in node.body
                                  if isinstance(n, (ast.FunctionDef, ast.AnnAssign))
                                  and hasattr(n, "name")} | {
                n.target.id for n in node.body if isinstance(n, ast.AnnAssign)}
        elif isinstance(node, ast.FunctionDef):
            stubbed[node.name] = set()
    for name in public(dmxusb):
        assert name in stubbed, name
        obj = getattr(dmxusb, name)
        if inspect.isclass(obj) and not issubclass(obj, BaseException):
            assert set(public(obj)) <= stubbed[name], (name, set(public(obj)) - stubbed[name])
    assert set(stubbed) <= set(public(dmxusb))
