import zarnith_db._native as native


def test_module_imports():
    assert native.__name__ == "zarnith_db._native"
