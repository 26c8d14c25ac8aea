# Every target of the project compiles with the same warnings; presets may add -Werror.
add_library(vmr_warnings INTERFACE)
target_compile_options(vmr_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                              -Wsign-conversion)

# Tests mix types freely in their tables; they keep the common warnings only.
add_library(vmr_test_warnings INTERFACE)
target_compile_options(vmr_test_warnings INTERFACE -Wall -Wextra)
