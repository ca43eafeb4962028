"""help(kadrillo) reads as a manual, and the type stubs say what the module really has: the same
names, the same members, the same arguments with the same defaults."""

import ast
import inspect
import os
import pydoc

import pytest

import kadrillo

STUB = os.path.join(os.path.dirname(kadrillo.__file__), "__init__.pyi")


def stub_tree():
    with open(STUB) as f:
        return ast.parse(f.read())


def public(names):
    return {n for n in names if not n.startswith("_")}


def test_the_package_is_typed_and_its_stub_is_beside_it():
    folder = os.path.dirname(kadrillo.__file__)
    assert os.path.exists(os.path.join(folder, "py.typed"))
    assert os.path.exists(STUB)


def test_help_reads_as_a_manual():
    text = pydoc.render_doc(kadrillo, renderer=pydoc.plaintext)
    for heading in ["Reading frames", "One frame a second", "Frames at annotation times",
                    "Key frames of a folder", "Every frame in order", "16-bit frames",
                    "Threads and processes", "Errors", "Proving it on your own file"]:
        assert heading in text
    for name in kadrillo.__all__:
        assert name in text
    # Calls show their real arguments, not the binding's types.
    assert "open(path, *, depth=8, layout='HWC', order='RGB', threads=0, index_cache=True)" in text
    assert "get_frames(indices, return_info=False)" in text
    assert "kadrillo._kadrillo" not in text


def documented_members(cls):
    for name, value in vars(cls).items():
        if name.startswith("_") and name not in ("__getitem__", "__len__", "__iter__", "__next__"):
            continue
        yield name, value


@pytest.mark.parametrize("name", kadrillo.__all__)
def test_every_name_and_member_has_a_docstring(name):
    value = getattr(kadrillo, name)
    assert (value.__doc__ or "").strip(), name
    assert value.__module__ == "kadrillo", name
    if inspect.isclass(value) and not issubclass(value, BaseException):
        for member, attribute in documented_members(value):
            doc = getattr(attribute, "__doc__", None)
            assert doc and doc.strip(), f"{name}.{member}"


def stub_names(body):
    """Names defined by a class or module body: functions, classes, annotated names."""
    names = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.setdefault(node.name, []).append(node)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = [node]
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                if isinstance(target, ast.Name):
                    names[target.id] = [node]
    return names


def test_the_stub_names_what_the_module_has():
    stub = stub_names(stub_tree().body)
    assert public(stub) == set(kadrillo.__all__)
    assert "__version__" in stub and isinstance(kadrillo.__version__, str)
    for name, nodes in stub.items():
        if not isinstance(nodes[0], ast.ClassDef) or name.startswith("_"):
            continue
        real = getattr(kadrillo, name)
        if issubclass(real, BaseException):
            # The stub names a builtin that kadrillo's own name hides as builtins.X.
            def spelt(base):
                if base.__module__ == "kadrillo" or base is Exception:
                    return base.__name__
                return f"builtins.{base.__name__}"

            assert [ast.unparse(b) for b in nodes[0].bases] == [spelt(b) for b in real.__bases__]
            continue
        members = stub_names(nodes[0].body)
        assert public(members) == public(dir(real)), name
        for dunder in (m for m in members if m.startswith("__")):
            assert hasattr(real, dunder), f"{name}.{dunder}"


def parameters_of(function):
    """(name, kind, default) of each parameter of a stub's function."""
    args = function.args
    out = []
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    for a, d in zip(positional, defaults):
        out.append((a.arg, "positional", None if d is None else ast.literal_eval(d)))
    if args.vararg:
        out.append((args.vararg.arg, "var", None))
    for a, d in zip(args.kwonlyargs, args.kw_defaults):
        out.append((a.arg, "keyword", None if d is None else ast.literal_eval(d)))
    return out


def real_parameters(function):
    kinds = {
        inspect.Parameter.POSITIONAL_ONLY: "positional",
        inspect.Parameter.POSITIONAL_OR_KEYWORD: "positional",
        inspect.Parameter.VAR_POSITIONAL: "var",
        inspect.Parameter.KEYWORD_ONLY: "keyword",
    }
    out = []
    for p in inspect.signature(function).parameters.values():
        default = None if p.default is inspect.Parameter.empty else p.default
        out.append((p.name, kinds[p.kind], default))
    return out


def stub_functions():
    """Each function of the stub and the real one; of overloads, the first (with the defaults)."""
    tree = stub_tree()
    seen = set()
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            yield node.name, getattr(kadrillo, node.name), node
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            real = getattr(kadrillo, node.name)
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and not any(
                    ast.unparse(d) == "property" for d in member.decorator_list
                ) and member.name not in ("__eq__", "__hash__", "__exit__") and (
                    (node.name, member.name) not in seen
                ):
                    seen.add((node.name, member.name))
                    yield f"{node.name}.{member.name}", getattr(real, member.name), member


@pytest.mark.parametrize("name,real,stub", list(stub_functions()), ids=lambda x: x if isinstance(x, str) else "")
def test_the_stub_gives_each_call_its_real_arguments(name, real, stub):
    expected = parameters_of(stub)
    if "." in name:
        # A method's signature, as the class shows it, leaves out `self`, as a builtin's does.
        assert expected[0][0] == "self", name
        expected = expected[1:]
    assert real_parameters(real) == expected, name
