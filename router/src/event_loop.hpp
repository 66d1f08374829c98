// The router serves connections on event loops that one thread each runs alone: a connection,
// its timers and the upstream calls made for it stay on that thread, so relaying a request
// costs no wake-up of another thread. Only the writing half of a bulk answer runs on another
// loop (http_server.cpp). The loops are the runtime's shared ones (event_loops.hpp).
#pragma once

#include "common/src/event_loops.hpp"

namespace vantu_router::event_loop {

// The loop the calling thread runs alone, or null on any other thread.
inline boost::asio::io_context*& current() { return vantu::runtime::current_loop(); }

}  // namespace vantu_router::event_loop
