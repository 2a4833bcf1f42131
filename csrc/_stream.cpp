// kestro._stream: Stream, the exchanges of a streaming connection with the
// engine (kestro/stream.h), and send_parts, the Socket's send, recorded or
// streamed (kestro/socket_send.h), for kestro.socket.Socket.

#include "kestro/module.h"
#include "kestro/socket_send.h"
#include "kestro/stream.h"

namespace nb = nanobind;

KESTRO_MODULE(_stream, m,
              "Stream, the exchanges of a streaming connection with the engine, and "
              "send_parts, the Socket's send.\n\n"
              "kestro.socket.Socket streams through it; see that module.") {
    m.attr("Stream") = kestro::stream_type();
    m.attr("QUEUE_LIMIT") = kestro::kQueueLimit;
    m.attr("send_parts") = kestro::socket_send_parts();
    m.attr("_sent_watch") = kestro::SentWatch::api_capsule();
}
