// What ended a pass of output that failed: a client that stalled (took no
// output for the server's Timeout while it was still there: 408, "the
// client took no output for the server's Timeout") or one that left.
//
// Rule: the wait's own status says so where it timed out. Otherwise the
// failure is a stall when output has waited the Timeout on a client that
// had not left:
// - over HTTP/1.1, the piece being passed began the Timeout ago and the
//   client's socket is still open;
// - under HTTP/2 the client's connection may be ended by its own Timeout
//   (the server then closes it, and the client closes its end at once, so
//   its socket tells nothing): a stall when the connection has been quiet
//   for the Timeout, counted from the first pass that began after the
//   client's last bytes (or from those bytes when no pass followed them).
//   The connection's last write was of that output, so its Timeout cannot
//   have fired earlier; a client's window update, reset or body bytes start
//   the count anew.
// The rule is judged only where a pass failed, never between passes: a
// client that leaves while the server waits on its input has left.
//
// Times are microseconds of the steady clock. Pure: no server needed.
#pragma once

#include <cstdint>

class transcode_stall_clock_t {
 public:
  explicit transcode_stall_clock_t(int64_t timeout) : timeout_(timeout) {}

  // A piece's passing begins at `now`; under HTTP/2 `client_sent_at` is
  // when the client last sent bytes on its connection (0 over HTTP/1.1).
  void piece_starts(int64_t now, int64_t client_sent_at);

  bool http1_stalled(int64_t now, bool client_socket_open) const;
  bool http2_stalled(int64_t now, int64_t client_sent_at) const;

 private:
  int64_t timeout_;
  int64_t piece_started_ = 0;
  int64_t client_seen_ = 0;
  int64_t quiet_from_ = 0;
};
