kestro_module(kestro.render.kobj "${PROJECT_SOURCE_DIR}/csrc/render/kobj.cpp")
