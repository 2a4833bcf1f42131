// What the sources of kestro.explain_dashboard share: the module's globals,
// the scene-object chains the dashboard repeats, and the methods the module
// body binds on ExplainDashboard (each defined in the file named beside it).
#pragma once

#include <initializer_list>

#include "kestro/numbers.h"
#include "kestro/pyutil.h"
#include "kestro/setters.h"

namespace kestro::explain_dashboard {

// The module's names bound at load: np, Image (Pillow's) and kst (the
// context module), read when a call runs.
extern Globals G;

// The node filters, made by the module body and kept for the life of the
// process; each takes one ONNX graph node and returns a value tested for
// truth.
extern PyObject *every_node_filter;
extern PyObject *torch_node_filter;
extern PyObject *keras_node_filter;

// ------------------------------------------------------------ scene.cpp

// self.kcontext, the context everything is made on.
nb::object ctx(nb::handle self);

// obj.update(), obj.position(x, y, z): the chain steps every part ends with.
nb::object update(nb::handle obj);
nb::object position(nb::handle obj, nb::handle x, nb::handle y, nb::handle z);

// A title or row text: text(s).font(f).font_size(size).billboard(True)
// .color(color), as one chain.
nb::object styled_text(nb::handle self, nb::handle text, const char *font, nb::handle size,
                       nb::handle color);

// The chain the four child panels share: border(3).set_border_alpha(0.05).
nb::object border_and_fade(nb::object panel);

// self._set_notification_message(message), through the instance.
void set_message(nb::handle self, const char *message);

// mapping[key], or "Class <key>" when that lookup fails.
nb::object class_name_or_fallback(nb::handle mapping, nb::handle key);

// self.scale_factor / width of the prepared image * factor: the tiles' scale.
nb::object scaled_tile_size(nb::handle self, nb::handle prep_img, double factor);

// The keys as a new list of strings.
nb::object key_list(std::initializer_list<const char *> keys);

// ------------------------------------------------------------ frame.cpp

void init(nb::handle self, nb::handle model, nb::handle kcontext);
void set_model(nb::handle self, nb::handle model);
void set_algorithms(nb::handle self, nb::handle algorithms);
void set_notification_message(nb::handle self, nb::handle message);
void start_border_animation(nb::handle self);
void stop_border_animation(nb::handle self);
void delete_notification_panel(nb::handle self);
void make_notification_panel(nb::handle self);

// ------------------------------------------------------------ tiles.cpp

void set_topk(nb::handle self, nb::handle k);
nb::object softmax(nb::handle self, nb::handle x);
void topk(nb::handle self, nb::handle outputs, nb::handle class_dict, nb::handle label_class);
nb::object normalize(nb::handle self, nb::handle x);
void build_block(nb::handle self, nb::handle propname, nb::handle image, nb::handle text,
                 nb::handle scale);
void layout_xai(nb::handle self);

// ------------------------------------------------------------ steps.cpp

void compute_xai_keras(nb::handle self, nb::handle prep_img, nb::handle algorithms,
                       nb::handle target_class, nb::handle layer_list, nb::handle loss_fn,
                       nb::handle postprocess_fn);
void compute_xai_torch(nb::handle self, nb::handle prep_img, nb::handle algorithms,
                       nb::handle target_class, nb::handle class_name,
                       nb::handle original_image, nb::handle mean, nb::handle std,
                       nb::handle viz_class, nb::handle regularize, nb::handle smooth);

// ------------------------------------------------------------ runs.cpp

nb::object every_node(nb::handle node);
nb::object torch_conv_node(nb::handle node);
nb::object keras_conv_node(nb::handle node);
void populate_xai_layer_list(nb::handle self, nb::handle predicate);
void explain_torch(nb::handle self, nb::handle img_data, nb::handle target_class,
                   nb::handle label_class, nb::handle class_dict, nb::handle algorithms,
                   nb::handle mean, nb::handle std, nb::handle opset_version);
void explain_keras(nb::handle self, nb::handle img_data, nb::handle target_class,
                   nb::handle label_class, nb::handle class_dict, nb::handle algorithms,
                   nb::handle loss_fn, nb::handle postprocess_fn);

}  // namespace kestro::explain_dashboard
