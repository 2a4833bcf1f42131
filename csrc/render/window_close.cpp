// kestro.render.window_close: WindowClose, the command that closes the
// engine's window; constructing it sends it.

#include "kestro/command.h"
#include "kestro/module.h"

KESTRO_MODULE(window_close, m,
              "WindowClose, the command that closes the engine's window.\n\n"
              "WindowClose(nsocket) sends it when made.") {
    kestro::define_flag_command(
        m, {"WindowClose", "window_close", "close", "Closes the engine's window when made.",
            "Asks the engine to close its window, now."});
}
