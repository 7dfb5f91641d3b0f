// The answer's writer: the engine's output callback. It moves every library
// bucket into the output brigade (no byte copied) and passes a piece down
// the filters whenever 16384 bytes have gathered.
//
// Rule: output never waits on the client while a request body still
// arrives (over HTTP/1.1 the request's own, under HTTP/2 any on the
// connection): a client that sends its whole body before it reads would wait
// on the server to read the body, and the server on it to take the answer.
// - Over HTTP/1.1 a piece then passes without a flush when the client's
//   socket takes bytes (a client that lags is waited for up to 250 ms);
//   otherwise it goes to the spool, whose pieces follow, in order, as the
//   client takes what is pending.
// - Under HTTP/2, while request bodies arrive on the connection (the
//   client's frames tell which: transcode_h2_windows.hpp), every stream's
//   pieces go to the spool and pass, as file buckets (which the stream's
//   buffer takes without waiting: it counts only bytes in memory), only as
//   far as the windows the client granted hold room for them (a stream
//   reading its own body no further than the first window: mod_http2 may stop
//   serving the connection between the stream's output and its next read of
//   the body, with the body's window update still owed); the rest follows as
//   the client opens its windows, or once no body arrives on the connection. mod_http2 stops serving a connection whose output waits on
//   the client's windows until the client sends again, and a client that
//   sends its bodies first waits for their window updates: output beyond the
//   windows would make each wait on the other. A stream's job is never held
//   up by that: only its end waits (for the client's windows, or the bodies'
//   end), for as long as the client sends something within each Timeout.
// Otherwise each piece passes with a flush and waits on the client for as
// long as it takes some bytes within each Timeout: over HTTP/1.1 the
// module's own wait on the socket, which any byte the client acknowledges
// starts anew; under HTTP/2 mod_http2's wait for room in the stream's
// buffer, which each piece the client's connection takes from it starts
// anew (so held output goes in pieces, never as one bucket of the whole).
// The spool holds at most its limit (transcode_spool.hpp); the first piece
// always passes (under HTTP/2 at least the answer's head), so that a
// failure before any output still sends its status.
#pragma once

#include "output_bucket.hpp"
#include "transcode_client.hpp"
#include "transcode_spool.hpp"
#include "transcode_stall.hpp"

#include <httpd.h>
#include <apr_buckets.h>

#include <cstdint>

// Output leaves in passes of this many bytes; the request body is fetched
// in reads of the same size.
constexpr apr_off_t pass_size = 16384;

struct transcode_answer_writer_t {
  transcode_answer_writer_t(request_rec* r, bool body_arriving, apr_off_t spool_limit);

  request_rec* r;
  apr_bucket_brigade* bb;        // the piece being gathered
  apr_bucket_brigade* spool_bb;  // spool pieces on their way
  int64_t budget = pass_size;
  bool sent = false;             // a piece has passed: the answer's head is out
  bool body_arriving;            // this request's own body has not ended
  bool http2;
  bool stalled = false;          // a failing pass met a client that stalled
  client_connection_record_t* client_record;  // under HTTP/2 (else null)
  uint32_t h2_stream = 0;                     // the request's stream (0 unknown)
  int64_t h2_passed = 0;                      // DATA this stream has passed
  transcode_stall_clock_t stall_clock;
  transcode_spool_t spool;
};

// The engine's writer callback (`user` is the writer).
int transcode_writer(void* user, buckets_t* buckets);

// The request's body has reached its end: output waits on the client again.
inline void body_ended(transcode_answer_writer_t* w) { w->body_arriving = false; }

// While the body arrives: passes what of the spool may go without waiting
// on the client (over HTTP/1.1 what the client's socket takes, under
// HTTP/2 what the client's windows hold room for).
apr_status_t spool_drain(transcode_answer_writer_t* w);

// Under HTTP/2 at the job's end: waits until what the spool holds may pass
// (see the rule above), passing it; APR_TIMEUP (a stall) where the client
// sent nothing for the server's Timeout meanwhile.
apr_status_t await_held_output_release(transcode_answer_writer_t* w);

// What the spool still holds goes to the front of `bb`, in pieces.
void release_held_output(transcode_answer_writer_t* w, apr_bucket_brigade* bb);

// Whether output may pass without waiting on the client (HTTP/1.1).
bool output_may_pass(conn_rec* c, int wait_ms = 0);

// How a request whose connection was aborted says so.
char const* abort_reason(transcode_answer_writer_t const* w);
