"""What the test programs of tests/ share, imported as `helpers.NAME`: none of it is a test.
The programs in tests/ find this package beside them; those in tests/checks/ put tests/ on
the import path first."""
