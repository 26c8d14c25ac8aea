// The extension module vmrkq500, as `import vmrkq500` loads it.

#include "bindings.hpp"

PYBIND11_MODULE(vmrkq500, module) { vmrpy::define_module(module); }
