# kestro.array_utils: NPY encoding, Bytes, grid.  Reads numpy's arrays
# through its C interface, so numpy's headers are needed at build time.
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import numpy; print(numpy.get_include())"
  OUTPUT_VARIABLE KESTRO_NUMPY_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE kestro_numpy_found)
if(NOT kestro_numpy_found EQUAL 0)
  message(FATAL_ERROR "numpy must be installed in the build environment (kestro.array_utils)")
endif()
kestro_module(kestro.array_utils "${PROJECT_SOURCE_DIR}/csrc/array_utils/array_utils.cpp")
target_include_directories(kestro__array_utils PRIVATE "${KESTRO_NUMPY_INCLUDE}")
# The copy loops want speed over size (nanobind builds modules with -Os);
# a transposed 64 MB array copies in about 30 ms instead of 40.
target_compile_options(kestro__array_utils PRIVATE -O3)
