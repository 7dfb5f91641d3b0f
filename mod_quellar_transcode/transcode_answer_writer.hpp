// The answer's writer: the engine's output callback. It moves every library
// bucket into the output brigade (no byte copied) and passes what has
// gathered down the filters in pieces of at most 16384 bytes: whenever that
// much has gathered, and whenever the engine hands over a finished fragment,
// so that a fragment leaves whole at once.
//
// Rule: nothing passes before the first fragment is finished: the init
// segment waits for it, so that a failure before then answers its status
// and no media. After that, the request's mode says how a piece leaves. The
// mode is chosen once, when the request starts, from its method and its
// transport, and changes only when a POST's body ends (to `body_ended`):
// - `body_ended` (a GET from the start): each piece passes with a flush and
//   waits on its own client, for as long as the client takes some bytes
//   within each Timeout: over HTTP/1.1 the module's own wait on the socket,
//   which any byte the client acknowledges starts anew; under HTTP/2
//   mod_http2's wait for room in the stream's buffer, which each piece the
//   connection takes from it starts anew. Held output goes first, in pieces
//   of the same size.
// - `http2_body_arriving`: a POST under HTTP/2 passes nothing while its own
//   body arrives, not even the answer's head: its output waits in the spool
//   until the body has ended, as with any handler that reads its body before
//   it answers. A client that sends its body first then never waits on the
//   answer, and the stream's body goes on arriving as mod_http2 reads the
//   connection.
// - `http1_body_arriving`: over HTTP/1.1 a POST's output never waits on the
//   client while the body arrives (a client that sends its whole body before
//   it reads would wait on the server to read it, and the server on the
//   client to take the answer): a piece passes when the core holds nothing
//   back for the client or its socket takes bytes (a client that lags is
//   waited for up to 250 ms), with a flush only where the socket has room
//   for it; otherwise it goes to the spool, whose pieces follow, in order,
//   as the client takes what is pending. The module sees the client's own
//   socket there, so an answer streams while its body is still sent. (A
//   flush into room alone, every piece else held, keeps half the socket's
//   buffer unused: the spool fills sooner, and a client that sends first
//   meets its limit with more of its body unread.)
// The spool holds at most its limit (transcode_spool.hpp); the writer alone
// passes what it holds: the body reader and the drain after the job ask it.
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

// How pieces leave once the first fragment is finished (see the rule above).
enum class writer_mode_t { body_ended, http2_body_arriving, http1_body_arriving };

// Where the answer stands: the engine hands over the init segment first,
// then one finished fragment per call.
enum class answer_stage_t { awaiting_init_segment, before_first_fragment, fragments_flowing };

struct transcode_answer_writer_t {
  transcode_answer_writer_t(request_rec* r, bool body_arriving, apr_off_t spool_limit);

  request_rec* r;
  apr_bucket_brigade* bb;        // the piece being gathered
  apr_bucket_brigade* spool_bb;  // spool pieces on their way
  int64_t budget = pass_size;
  answer_stage_t stage = answer_stage_t::awaiting_init_segment;
  bool sent = false;             // a piece has passed: the answer's head is out
  bool http2;                    // the client's transport, which also judges a failing pass
  writer_mode_t mode;
  bool stalled = false;          // a failing pass met a client that stalled
  transcode_stall_clock_t stall_clock;
  transcode_spool_t spool;
};

// The engine's writer callback (`user` is the writer).
int transcode_writer(void* user, buckets_t* buckets);

// This request's own body has not ended.
inline bool body_arriving(transcode_answer_writer_t const* w) { return w->mode != writer_mode_t::body_ended; }

// The request's body has reached its end: output waits on the client again.
inline void body_ended(transcode_answer_writer_t* w) { w->mode = writer_mode_t::body_ended; }

// Output made and not passed: in the spool or gathered.
bool output_held(transcode_answer_writer_t const* w);

// Asked while the body arrives (by the body reader, and by the drain after
// the job): passes what of the spool the client takes without waiting.
apr_status_t pass_what_client_takes(transcode_answer_writer_t* w);

// Over HTTP/1.1 while the body arrives: output made and not yet on its way
// to the client (held, or set aside by the core), which its socket's room
// lets leave.
bool output_waiting(transcode_answer_writer_t const* w);

// Over HTTP/1.1 while the body reader waits for more of the body and the
// client's socket has room: what is held leaves as the client takes it, and
// the bytes the core sets aside go with a flush where the socket holds them,
// so that no part of the answer waits for the body. Sets `*progressed`
// where output left.
apr_status_t pass_while_body_waits(transcode_answer_writer_t* w, bool* progressed);

// Over HTTP/1.1 while the body arrives: nothing is held for the client,
// and the core holds nothing back for it that its socket would not take.
bool client_took_all(transcode_answer_writer_t* w);

// At the job's end: passes what is held, then what has gathered, each piece
// waiting on the client; a failure is logged and judged (stall or gone).
apr_status_t pass_rest(transcode_answer_writer_t* w);

// Drops what is held and gathered: a failure before anything passed
// answers its status alone.
void drop_output(transcode_answer_writer_t* w);

// How a request whose connection was aborted says so.
char const* abort_reason(transcode_answer_writer_t const* w);
