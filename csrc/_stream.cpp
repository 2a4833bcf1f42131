// kestro._stream: Stream, the exchanges of a streaming connection with the
// engine (kestro/stream.h), for kestro.socket.Socket.

#include "kestro/module.h"
#include "kestro/stream.h"

namespace nb = nanobind;

KESTRO_MODULE(_stream, m,
              "Stream, the exchanges of a streaming connection with the engine.\n\n"
              "kestro.socket.Socket streams through it; see that module.") {
    m.attr("Stream") = kestro::stream_type();
    m.attr("QUEUE_LIMIT") = kestro::kQueueLimit;
    m.attr("_sent_watch") = kestro::SentWatch::api_capsule();
}
