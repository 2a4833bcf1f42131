// Identities of scene objects (Kobj's proto.id).
#pragma once

#include <cstdint>

namespace kestro {

// A new identity, never handed out before in this process nor, but for a
// chance of about one in 2**40 per pair of blocks, in any other: a random
// part drawn from the system's random source (again in a forked child, and
// each time a block runs out) beside a counter. Under 2**63, so that a
// reader taking it as a signed 64-bit number sees it positive; never 0.
// Thread-safe.
std::uint64_t new_identity();

// Lets only `left` identities remain in the current block (drawing one when
// none is current), so that a test reaches the end of a block at once.
void end_identity_block(std::uint64_t left);

}  // namespace kestro
