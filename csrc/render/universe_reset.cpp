// kestro.render.universe_reset: UniverseReset, the command that clears the
// engine's whole scene; constructing it sends it.

#include "kestro/command.h"
#include "kestro/module.h"

KESTRO_MODULE(universe_reset, m,
              "UniverseReset, the command that clears the engine's whole scene.\n\n"
              "UniverseReset(nsocket) sends it when made.") {
    kestro::define_flag_command(
        m, {"UniverseReset", "universe_reset", "clear", "Clears the engine's scene when made.",
            "Asks the engine to clear its whole scene, now."});
}
