"""The type stub names what the package has: every public name, record and field."""

import ast
import pathlib

import kiv

STUB = pathlib.Path(kiv.__file__).with_name("__init__.pyi")


def stub_classes() -> dict:
    tree = ast.parse(STUB.read_text())
    return {node.name: {item.target.id for item in node.body if isinstance(item, ast.AnnAssign)}
            for node in tree.body if isinstance(node, ast.ClassDef)}


def test_the_stub_names_every_public_name_and_every_field():
    tree = ast.parse(STUB.read_text())
    names = {node.name for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    names |= {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}
    assert set(kiv.__all__) <= names
    classes = stub_classes()
    for name in kiv.__all__:
        record = getattr(kiv, name)
        if isinstance(record, type) and issubclass(record, kiv.Record) and record is not kiv.Record:
            assert classes[name] == set(record.fields()), name
