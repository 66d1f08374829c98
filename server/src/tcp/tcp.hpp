// The TCP data server: one session per accepted connection, served on the connection loop it was
// accepted onto (event_loops.hpp). A request whose handler cannot block (a lookup and copy in
// memory) runs on the session's own thread; every other one on the blocking pool, whose
// completion comes back to the session's loop. Replies are written by one writer per connection
// in completion order.
//
// This folder, tcp/: the TCP data server over the handlers. It includes common/, proto/, handler/,
// storage/ and the runtime of main_linux/.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "common/src/error.hpp"
#include "proto/src/frame_budget.hpp"
#include "server/src/handler/handler.hpp"
#include "server/src/main_linux/runtime.hpp"

namespace vantu::tcp {

inline constexpr std::size_t kSessionPermits = 64;
inline constexpr std::size_t kReplyQueue = 64;
inline constexpr int kSocketBuffer = 8 * 1024 * 1024;
// Frames up to this length are received into the session's own reused buffer; longer ones into a
// buffer of their own that grows as their bytes arrive, charged to the frame budget.
inline constexpr std::size_t kSessionBuffer = 256 * 1024;
// A long frame that makes no progress (no bytes, no budget) for this long closes its session.
inline constexpr std::chrono::seconds kFrameDeadline{30};

using vantu_proto::tcp::FrameBudget;

// What a session does with the RDMA connection ids still recorded when it ends. Start-up passes
// the connection-removal task; the default hands each id to the context's rails.
using ConnectionReaper = std::function<void(const std::vector<std::uint64_t>&, const handler::HandlerContext&)>;

struct ServeOptions {
  ConnectionReaper reaper;
  // Null: the budget the server side of the process shares.
  std::shared_ptr<FrameBudget> frame_budget;
  std::chrono::nanoseconds frame_deadline = kFrameDeadline;
  // The connection loops sessions are accepted onto, in turn; null (or no loop started): the
  // acceptor's executor, each session on a strand of it.
  runtime::EventLoops* loops = nullptr;
};

// Binds `address` ("ip:port") and accepts until the awaiting operation is cancelled. Returns an
// error only when binding fails.
boost::asio::awaitable<Status> serve(std::string address, std::shared_ptr<handler::HandlerContext> ctx,
                                     runtime::Runtime& rt, ServeOptions options = {});

// Accepts on an already listening acceptor (tests bind 127.0.0.1:0). Ends, with success, when the
// acceptor is closed or the awaiting operation is cancelled.
boost::asio::awaitable<Status> serve_on(boost::asio::ip::tcp::acceptor& acceptor,
                                        std::shared_ptr<handler::HandlerContext> ctx, runtime::Runtime& rt,
                                        ServeOptions options = {});

// One accepted connection, from the first frame to the reaping of its RDMA ids.
boost::asio::awaitable<void> run_session(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer,
                                         std::shared_ptr<handler::HandlerContext> ctx, runtime::Runtime& rt,
                                         ServeOptions options);

// Where the session of `socket` runs: the socket's own executor when that is a connection loop
// (one thread runs it alone), else a new strand of it.
boost::asio::any_io_executor session_executor(boost::asio::ip::tcp::socket& socket);

// Socket options of every accepted data connection: NODELAY (warned when it fails), 8 MiB
// buffers and quick acknowledgements (ignored when they fail).
void tune_socket(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& peer);

// Whether an accept failure means the process ran out of descriptors (or of kernel memory): the
// listen queue then stays readable and the next accept fails the same way at once.
bool out_of_descriptors(const boost::system::error_code& ec);

// What every listener does after a failed accept: for a shortage of descriptors, waits 100 ms on
// the calling coroutine's executor so that connections can close, instead of spinning on the
// same failure; any other failure returns at once. False when the wait was cancelled (the
// listener is closing).
boost::asio::awaitable<bool> back_off_after_accept_error(const boost::system::error_code& ec);

// Moves a socket just accepted on the listener's executor onto `ex` (a connection loop). Accepting
// straight into a socket of the loop would leave that socket inside the pending accept, which the
// runtime drops at shutdown only after its loops are gone. On failure the connection is closed.
boost::system::error_code move_to(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol,
                                  const boost::asio::any_io_executor& ex);

}  // namespace vantu::tcp
