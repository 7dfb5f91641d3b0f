// The request body (POST) as the engine reads it, and the rest of it once
// the engine is done while it still arrives.
//
// Rule: the body is fetched in reads of at most 16384 bytes, waiting only
// until some bytes are there; LimitRequestBody holds for every read, and a
// body that reaches it without ending fails the job. A read that waits the
// server's Timeout for the client's next bytes is the client's stall (408),
// as is, under HTTP/2, a connection that the server ended after the client
// had sent nothing for the Timeout. Over HTTP/1.1, while the body arrives, a
// read never waits inside the input filters: it waits on the client's
// socket for its next bytes and, while output waits for the client, for
// room to take it, which then leaves; the Timeout there runs while the
// client neither sends nor takes anything.
// The rest of a body is read and dropped only within a bound, and a body
// that cannot be read to its end within it ends the connection (under
// HTTP/2 the stream): the request's held-answer limit after a job that
// succeeded with output held (so that a client that sends its whole body
// first gets what was held for it), 16 MiB otherwise.
#pragma once

#include "transcode_answer_writer.hpp"

#include <httpd.h>
#include <apr_buckets.h>

#include <cstdint>

struct transcode_body_reader_t {
  transcode_body_reader_t(request_rec* r, transcode_answer_writer_t* writer);

  request_rec* r;
  apr_bucket_brigade* bb;
  transcode_answer_writer_t* writer;
  apr_off_t body_read = 0;            // bytes fetched from the input filters
  apr_off_t body_limit;               // LimitRequestBody, 0 for none
  apr_status_t failed = APR_SUCCESS;  // a failed read held back behind the bytes before it
  bool stalled = false;               // the client sent none of its body for the Timeout
};

// The engine's reader callback (`user` is the reader).
int transcode_reader(void* user, uint8_t* buffer, int max_bytes);

// Reads and drops the rest of the body, at most `bound` bytes of it, while
// output held over HTTP/1.1 leaves as the client takes it (the writer
// passes it, asked between reads). Over HTTP/1.1
// with output passed (`until_client_took_all`), stops once the client has
// taken all output so far: it reads as it sends, and the connection closes
// after its answer. Marks the connection aborted where the body could not
// be read to its end.
void drop_rest_of_body(transcode_body_reader_t* reader, apr_off_t bound, bool until_client_took_all);
