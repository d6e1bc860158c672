// Nothing: a shared library that only brings in the module package's dependencies.
