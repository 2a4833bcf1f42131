# Scene-object core: the base class and the screen panel.
kestro_module(kestro.render.kobj "${PROJECT_SOURCE_DIR}/csrc/render/kobj.cpp")
kestro_module(kestro.render.panel "${PROJECT_SOURCE_DIR}/csrc/render/panel.cpp")
