// The definitions of the module vmrkq500, for the extension module itself and for a
// program that embeds the interpreter with the module built in (the benchmark), so that
// both reach the board through one copy of the libraries.
#pragma once

#include <pybind11/pybind11.h>

namespace vmrpy {

void define_module(pybind11::module_& module);

}  // namespace vmrpy
