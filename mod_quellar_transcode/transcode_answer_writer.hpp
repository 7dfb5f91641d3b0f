// The answer's writer: the engine's output callback. It moves every library
// bucket into the output brigade (no byte copied) and passes what has
// gathered down the filters in pieces of at most 16384 bytes: whenever that
// much has gathered, and whenever the engine hands over a finished fragment,
// so that a fragment leaves whole at once.
//
// Rule: nothing passes before the first fragment is finished: the init
// segment waits for it, so that a failure before then answers its status
// and no media. After that:
// - A request whose body has ended (a GET from the start) passes each piece
//   with a flush and waits on its own client, for as long as the client
//   takes some bytes within each Timeout: over HTTP/1.1 the module's own
//   wait on the socket, which any byte the client acknowledges starts anew;
//   under HTTP/2 mod_http2's wait for room in the stream's buffer, which
//   each piece the connection takes from it starts anew. Held output goes
//   first, in pieces of the same size.
// - Under HTTP/2 a POST passes nothing while its own body arrives, not even
//   the answer's head: its output waits in the spool until the body has
//   ended, as with any handler that reads its body before it answers. A
//   client that sends its body first then never waits on the answer, and
//   the stream's body goes on arriving as mod_http2 reads the connection.
// - Over HTTP/1.1 a POST's output never waits on the client while the body
//   arrives (a client that sends its whole body before it reads would wait
//   on the server to read it, and the server on the client to take the
//   answer): a piece passes when the client's socket takes bytes (a client
//   that lags is waited for up to 250 ms), with a flush only where the
//   socket has room for it; otherwise it goes to the spool, whose pieces
//   follow, in order, as the client takes what is pending. The module sees
//   the client's own socket there, so an answer streams while its body is
//   still sent.
// The spool holds at most its limit (transcode_spool.hpp).
#pragma once

#include "output_bucket.hpp"
#include "transcode_client.hpp"
#include "transcode_spool.hpp"
#include "transcode_stall.hpp"

#include <httpd.h>
#include <apr_buckets.h>

#include <cstdint>

// Output leaves in passes of at most this many bytes; the request body is
// fetched in reads of the same size.
constexpr apr_off_t pass_size = 16384;

struct transcode_answer_writer_t {
  transcode_answer_writer_t(request_rec* r, bool body_arriving, apr_off_t spool_limit);

  request_rec* r;
  apr_bucket_brigade* bb;        // the piece being gathered
  apr_bucket_brigade* spool_bb;  // spool pieces on their way
  int64_t budget = pass_size;
  int calls = 0;                 // bucket lists handed over: the init segment, then each fragment
  bool sent = false;             // a piece has passed: the answer's head is out
  bool body_arriving;            // this request's own body has not ended
  bool http2;
  bool stalled = false;          // a failing pass met a client that stalled
  transcode_stall_clock_t stall_clock;
  transcode_spool_t spool;
};

// The engine's writer callback (`user` is the writer).
int transcode_writer(void* user, buckets_t* buckets);

// The request's body has reached its end: output waits on the client again.
inline void body_ended(transcode_answer_writer_t* w) { w->body_arriving = false; }

// Output made and not passed: in the spool or gathered.
bool output_held(transcode_answer_writer_t const* w);

// Over HTTP/1.1 while the body arrives: passes what of the spool the
// client's socket takes without waiting.
apr_status_t spool_drain(transcode_answer_writer_t* w);

// At the job's end: passes what is held, then what has gathered, each piece
// waiting on the client; a failure is logged and judged (stall or gone).
apr_status_t pass_rest(transcode_answer_writer_t* w);

// Drops what is held and gathered: a failure before anything passed
// answers its status alone.
void drop_output(transcode_answer_writer_t* w);

// Whether output may pass without waiting on the client (HTTP/1.1).
bool output_may_pass(conn_rec* c, int wait_ms = 0);

// How a request whose connection was aborted says so.
char const* abort_reason(transcode_answer_writer_t const* w);
