# Helpers for building the package's extension modules.

nanobind_build_library(nanobind-static)

# kestro_module(<dotted.module.path> <sources...>)
# Builds one extension module and installs it at its place in the package.
# The C++ source defines the module with KESTRO_MODULE(<last component>, m).
function(kestro_module dotted)
  string(REPLACE "." ";" parts "${dotted}")
  list(POP_BACK parts modname)
  string(REPLACE ";" "/" dest "${parts}")
  string(REPLACE "." "__" target "${dotted}")
  nanobind_add_module(${target} NB_STATIC ${ARGN})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${modname}")
  target_link_libraries(${target} PRIVATE kestro_common)
  install(TARGETS ${target} LIBRARY DESTINATION "${dest}")
endfunction()
