// The Apache HTTP Server 2.4 module: claims requests whose last path segment
// is a pipeline description, builds the request's processing context, and
// joins the engine's two entry points to the server's filter chains through
// a reader and a writer callback. No media logic lives here.
//
// The serving side is a few units, one mechanism each, each with its rule
// at its top: this file (the handler and its hooks), the answer's writer
// (transcode_answer_writer, over the spool of transcode_spool), the body
// reader (transcode_body_reader), and the client's state
// (transcode_client, with the stall rule of transcode_stall).

#include "mp4_error.hpp"
#include "mp4_options.hpp"
#include "mp4_process.hpp"
#include "mp4_process_context.hpp"
#include "mp4_stream_spool.hpp"
#include "mp4_uri.hpp"
#include "transcode/transcode_process.hpp"
#include "transcode_answer_writer.hpp"
#include "transcode_body_reader.hpp"
#include "transcode_client.hpp"
#include "transcode_log.hpp"
#include "transcode_module.hpp"

#include <http_core.h>
#include <http_connection.h>
#include <http_protocol.h>
#include <http_request.h>
#include <apr_strings.h>
#include <util_filter.h>

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace {

char const transcode_version[] = "version=1.10.24 (21847)";
char const handler_name[] = "transcode";

// The most answer one request holds on disk; past it the request fails.
// The environment variable below may lower it at child start, so that
// tests reach it.
constexpr apr_off_t spool_limit_max = apr_off_t(1) << 30;
char const spool_limit_variable[] = "QUELLAR_TRANSCODE_SPOOL_LIMIT";
apr_off_t spool_limit = spool_limit_max;

// The most of a streamed input's media data one request holds on disk at
// once (a fragment's, a plain file's after its movie box); past it the
// request is refused. The environment variable below may set it at child
// start.
char const input_spool_limit_variable[] = "QUELLAR_TRANSCODE_INPUT_SPOOL_LIMIT";

// The most of a POST's body read and dropped once its job is done, where
// nothing is held for the client (at most the limit above too).
constexpr apr_off_t body_drop_max = apr_off_t(16) << 20;

// The most of the URI a request's result line shows: the server cuts a
// line at 8192 bytes, and the reason that follows must stay whole.
constexpr std::size_t logged_uri_max = 1024;

// The flag of TqvHandleTranscode. Unset (-1) is kept apart from Off (0), so
// that the innermost section that sets the flag decides.
struct transcode_dir_config {
  int enabled;
};

struct transcode_server_config {
  mp4_global_context_t* global_context;
};

// ------------------------------------------------------------ configuration

void* transcode_create_dir_config(apr_pool_t* pool, char*) {
  auto* config = static_cast<transcode_dir_config*>(apr_pcalloc(pool, sizeof(transcode_dir_config)));
  config->enabled = -1;
  return config;
}

void* transcode_merge_dir_config(apr_pool_t* pool, void* base, void* add) {
  auto const* outer = static_cast<transcode_dir_config const*>(base);
  auto const* inner = static_cast<transcode_dir_config const*>(add);
  auto* merged = static_cast<transcode_dir_config*>(apr_pcalloc(pool, sizeof(transcode_dir_config)));
  merged->enabled = inner->enabled != -1 ? inner->enabled : outer->enabled;
  return merged;
}

void* transcode_create_server_config(apr_pool_t* pool, server_rec*) {
  return apr_pcalloc(pool, sizeof(transcode_server_config));
}

// Configuration completion stores the global context into every server.
void* transcode_merge_server_config(apr_pool_t* pool, void*, void*) {
  return apr_pcalloc(pool, sizeof(transcode_server_config));
}

char const* set_handle_transcode(cmd_parms*, void* dir_config, int on) {
  static_cast<transcode_dir_config*>(dir_config)->enabled = on;
  return nullptr;
}

command_rec const transcode_cmds[] = {
    // The table's function type has no parameters (C++ sees no designated
    // initialisers); void (*)() is the cast every function type allows.
    AP_INIT_FLAG("TqvHandleTranscode", reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(set_handle_transcode)),
                 nullptr, ACCESS_CONF, "Set to 'on' to enable mod_quellar_transcode functionality"),
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr}};

apr_status_t transcode_global_context_cleanup(void* data) {
  global_context_destroy(static_cast<mp4_global_context_t*>(data));
  return APR_SUCCESS;
}

int transcode_post_config(apr_pool_t* pconf, apr_pool_t*, apr_pool_t*, server_rec* s) {
  void* marked = nullptr;
  apr_pool_userdata_get(&marked, "gctx", s->process->pool);
  if (marked == nullptr) {
    // The first pass only checks the configuration; the server runs on
    // the second.
    apr_pool_userdata_set(reinterpret_cast<void*>(1), "gctx", apr_pool_cleanup_null, s->process->pool);
    return OK;
  }
  mp4_global_context_t* global_context = nullptr;
  // Nothing may unwind into the server's C frames: a failure here fails
  // the start-up.
  try {
    global_context = global_context_create();
  } catch (std::exception const& e) {
    ap_log_error(APLOG_MARK, APLOG_CRIT, 0, s, "global_context_create: %s", e.what());
    return HTTP_INTERNAL_SERVER_ERROR;
  }
  apr_pool_cleanup_register(pconf, global_context, transcode_global_context_cleanup, apr_pool_cleanup_null);
  for (server_rec* server = s; server != nullptr; server = server->next) {
    static_cast<transcode_server_config*>(ap_get_module_config(server->module_config, &quellar_transcode_module))
        ->global_context = global_context;
  }
  return OK;
}

// --------------------------------------------------------------- requests

// The description of a path whose last segment starts with "pipeline" and
// whose last dot starts ".mp4" at its end: the segment without ".mp4".
// Null for any other path.
char const* pipeline_segment_end(char const* path, char const** segment) {
  char const* start = nullptr;
  char const* dot = nullptr;
  for (char const* p = path; *p != '\0'; ++p) {
    if (*p == '/') {
      start = p + 1;
      dot = nullptr;
    } else if (*p == '.') {
      dot = p;
    }
  }
  if (start == nullptr) return nullptr;
  char const* keyword = pipeline_keyword();
  if (std::strncmp(start, keyword, std::strlen(keyword)) != 0) return nullptr;
  // The tail from the dot may be shorter than ".mp4": compare as strings,
  // never past the path's terminator.
  if (dot == nullptr || std::strcmp(dot, ".mp4") != 0) return nullptr;
  *segment = start;
  return dot;
}

int transcode_translate_name(request_rec* r) {
  auto const* config = static_cast<transcode_dir_config const*>(
      ap_get_module_config(r->per_dir_config, &quellar_transcode_module));
  if (config == nullptr || config->enabled != 1 || r->uri == nullptr) return DECLINED;
  char const* segment = nullptr;
  if (pipeline_segment_end(r->uri, &segment) == nullptr) return DECLINED;
  r->handler = handler_name;
  // A name that is no path, so that the core does not take the request for
  // a module's bug; transcode_map_to_storage keeps the core from looking it
  // up in the file system.
  r->filename = apr_pstrcat(r->pool, handler_name, ":", r->uri, nullptr);
  return OK;
}

// A claimed request names no file: the core's walk of <Directory> sections
// and .htaccess files would resolve "transcode:<uri>" against the server's
// working folder (stat it, read .htaccess files above it, apply a
// `<Directory />` that denies all), so it is skipped, as for any handler of
// no file. The <Location> sections still apply: the core walks them again
// after this hook. TRACE stays the core's.
int transcode_map_to_storage(request_rec* r) {
  if (r->method_number == M_TRACE || r->filename == nullptr || r->handler == nullptr ||
      std::strcmp(r->handler, handler_name) != 0 ||
      std::strncmp(r->filename, handler_name, std::strlen(handler_name)) != 0 ||
      r->filename[std::strlen(handler_name)] != ':')
    return DECLINED;
  return OK;
}

// The context's question, asked between input samples and while input is
// fetched from elsewhere.
int32_t transcode_client_gone(void* data) { return client_gone(static_cast<request_rec*>(data)) ? 1 : 0; }

// A reader or writer that failed because of the client fails the engine as
// any failing callback does (ORVEX_500): recorded as what the client did
// instead, 408, whatever the method and however far the answer had come: a
// body that stopped arriving for the server's Timeout, output it took none
// of for the Timeout (judged where a pass failed), or its leaving. (An
// internal failure that meets a client already gone is recorded so too:
// nobody is left to answer.) Returns the request's status.
int note_client_failure(request_rec* r, mp4_process_context_t* context, transcode_answer_writer_t const* writer,
                        transcode_body_reader_t const* reader, int status) {
  if (context->result_ != ORVEX_500 && context->result_ != ORVEX_408) return status;
  bool const body_stalled = reader != nullptr && reader->stalled;
  bool const output_stalled = aborted(r->connection) && writer->stalled;
  if (!body_stalled && !output_stalled && (context->result_ != ORVEX_500 || !client_gone(r))) return status;
  std::string const timeout = std::to_string(apr_time_sec(r->server->timeout));
  try {
    if (body_stalled)
      throw orvex::exception(ORVEX_408,
                             "the client sent nothing of its body for the server's Timeout (" + timeout + " s)");
    if (output_stalled)
      throw orvex::exception(ORVEX_408, "the client took no output for the server's Timeout (" + timeout + " s)");
    throw_client_gone();
  } catch (...) {
    return exception_to_context(*context);
  }
  return status;
}

// Ends a body that did not reach its end by the handler's return: the
// server reads no more of it, where over HTTP/1.1 it would read the rest to
// keep the connection (under HTTP/2 the stream ends without it).
void read_no_more_body(request_rec* r, transcode_answer_writer_t const* writer) {
  if (body_arriving(writer)) r->connection->keepalive = AP_CONN_CLOSE;
}

// A failure before anything has passed: its status alone, what was made
// dropped. While the body still arrives the status goes at once, so that a
// client that reads while it sends learns of it; then a bounded rest of the
// body is read and dropped, for a client that sends its whole body first.
void answer_status_alone(request_rec* r, transcode_body_reader_t* reader, int status) {
  transcode_answer_writer_t* writer = reader->writer;
  drop_output(writer);
  // The answer is whole once its status has gone: nothing follows it.
  writer->sent = true;
  r->status = status;
  read_no_more_body(r, writer);
  ap_set_content_length(r, 0);
  apr_bucket_brigade* bb = apr_brigade_create(r->pool, r->connection->bucket_alloc);
  APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(bb->bucket_alloc));
  APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_flush_create(bb->bucket_alloc));
  if (apr_status_t const rv = ap_pass_brigade(r->output_filters, bb); rv != APR_SUCCESS) {
    transcode_log_apr_error(r, client_gone(r) ? LOG_LEVEL_INFO : LOG_LEVEL_ERROR, "ap_pass_brigade", rv);
    return;
  }
  drop_rest_of_body(reader, std::min(body_drop_max, spool_limit), false);
}

// The request's result line; a client that left or stalled is no fault of
// the server's. A long URI shows its start and its length only: the server
// cuts a line at 8192 bytes, and the reason must stay whole.
void log_result(request_rec* r, char const* entry, mp4_process_context_t const* context) {
  // The URLs the description names may carry a password or a signature.
  std::string const redacted = orvex::redact_description_secrets(r->uri);
  std::size_t const length = redacted.size();
  char const* uri = length <= logged_uri_max
                        ? redacted.c_str()
                        : apr_psprintf(r->pool, "%.*s... (%" APR_SIZE_T_FMT " bytes)", int(logged_uri_max),
                                       redacted.c_str(), apr_size_t(length));
  transcode_log_printf(r, context->result_ == ORVEX_408 ? LOG_LEVEL_INFO : LOG_LEVEL_ERROR, "%s(%s) returned: %s %s",
                       entry, uri, error_code_name(context->result_), context->result_text_);
}

// Records the writer's failure after the job as the engine records a failing
// callback (ORVEX_500); the client's part is told after.
int exception_to_context_500(mp4_process_context_t* context) {
  try {
    throw orvex::exception(ORVEX_500, "transcode_writer failure");
  } catch (...) {
    return exception_to_context(*context);
  }
}

int serve(request_rec* r) {
  auto const* server_config = static_cast<transcode_server_config const*>(
      ap_get_module_config(r->server->module_config, &quellar_transcode_module));

  auto* context = static_cast<mp4_process_context_t*>(apr_pcalloc(r->pool, sizeof(mp4_process_context_t)));
  process_context_init(context, server_config != nullptr ? server_config->global_context : nullptr);
  // The context goes as the handler ends, in its thread, before the stack
  // is released (transcode_handler).
  std::unique_ptr<mp4_process_context_t, void (*)(mp4_process_context_t*)> const context_exit(context,
                                                                                              process_context_exit);
  context->log_error_callback_ = transcode_log_callback;
  context->log_error_data_ = r;
  context->progress_callback_ = nullptr;
  // The level that applies to this module for this request: the server's,
  // a module's own ("LogLevel info quellar_transcode:debug") or a section's.
  context->verbose_ = APLOG_R_IS_LEVEL(r, APLOG_DEBUG) ? 3 : 0;
  // Pipeline descriptions come from clients: they must not reach the
  // server process's own standard input or output.
  context->standard_streams_ = 0;
  // Nor any other descriptor of the server (/dev/fd/N, /proc/self/fd/N: other
  // clients' connections), a device or a pipe (whose open would block).
  context->regular_files_only_ = 1;
  // The engine stops once the client has gone, whatever its input.
  context->client_gone_callback_ = transcode_client_gone;
  context->client_gone_data_ = r;

  char const* segment = nullptr;
  char const* end = r->uri != nullptr ? pipeline_segment_end(r->uri, &segment) : nullptr;
  context->pipeline_config_ =
      end != nullptr ? apr_pstrmemdup(r->pool, segment, static_cast<apr_size_t>(end - segment)) : "";
  if (r->args != nullptr) options_parse(context->options_, r->args, std::strlen(r->args));

  bool const post = r->method_number == M_POST;
  transcode_answer_writer_t writer(r, post, spool_limit);
  transcode_body_reader_t reader(r, &writer);
  char const* entry;
  int status;
  if (post) {
    entry = "transcode_process_streaming";
    status = note_client_failure(
        r, context, &writer, &reader,
        transcode_process_streaming(context, transcode_reader, &reader, transcode_writer, &writer));
  } else {
    entry = "transcode_process";
    status = note_client_failure(r, context, &writer, nullptr, transcode_process(context, transcode_writer, &writer));
  }

  if (context->result_ != ORVEX_OK) {
    log_result(r, entry, context);
    if (!writer.sent) {
      answer_status_alone(r, &reader, status);
      return OK;
    }
  }
  // The rest of the body is read and dropped, so that a client that sends
  // its whole body first can take its answer (judged above, as dropping
  // marks the connection aborted where the body cannot be read to its end):
  // as much as the spool holds where output is held for it, else a bounded
  // rest.
  bool const held_for_client = context->result_ == ORVEX_OK && output_held(&writer);
  drop_rest_of_body(&reader, held_for_client ? spool_limit : std::min(body_drop_max, spool_limit),
                    writer.sent && writer.mode == writer_mode_t::http1_body_arriving);
  read_no_more_body(r, &writer);
  // What is held goes, in pieces that each wait on the client (after a
  // failure too: the answer's end then tells it is broken).
  if (!aborted(r->connection) && pass_rest(&writer) != APR_SUCCESS && context->result_ == ORVEX_OK) {
    status = note_client_failure(r, context, &writer, &reader, exception_to_context_500(context));
    log_result(r, entry, context);
  }

  apr_bucket_brigade* out = writer.bb;
  apr_brigade_cleanup(out);
  if (context->result_ != ORVEX_OK) {
    r->status = status;
    ap_log_rerror(APLOG_MARK, context->result_ == ORVEX_408 ? APLOG_INFO : APLOG_ERR, 0, r, "forcing protocol error");
    APR_BRIGADE_INSERT_TAIL(out, ap_bucket_error_create(HTTP_BAD_GATEWAY, nullptr, r->pool, out->bucket_alloc));
  }
  APR_BRIGADE_INSERT_TAIL(out, apr_bucket_eos_create(out->bucket_alloc));
  if (apr_status_t const rv = ap_pass_brigade(r->output_filters, out); rv != APR_SUCCESS) {
    transcode_log_apr_error(r, client_gone(r) ? LOG_LEVEL_INFO : LOG_LEVEL_ERROR, "ap_pass_brigade", rv);
    // A filter error before the headers went would be answered, and logged,
    // as the server's own 500: the request's status (408 for a client that
    // has gone) stays.
    return client_gone(r) ? OK : AP_FILTER_ERROR;
  }
  return OK;
}

// ---------------------------------------------------------------- memory
//
// A request's pictures, codecs and tables are freed when it ends, but glibc
// keeps what a thread frees in that thread's arena, and the server's threads
// take turns: without the settings below, every thread that ever served a
// request keeps about its largest request's memory, and a worker grows with
// each thread that serves one.
//
// The heap is never trimmed from a request (malloc_trim): a trim holds the
// arena's lock while it walks the heap, seconds on a loaded machine, and
// every thread that allocates or frees meanwhile waits, an HTTP/2
// connection's own thread among them, whose other streams then take no
// output until their writes time out. Large blocks go back to the system as
// they are freed instead, and what stays in the heap is reused.

// One arena for all threads, so that what one request frees is there for
// the next, whichever thread serves it. Requests allocate little per
// picture (codecs and buffers are set up once), and small blocks come from
// each thread's own cache, so sharing costs little.
constexpr int worker_malloc_arenas = 1;

// Blocks of this size and more are mappings of their own, unmapped by the
// free that ends them, outside the arena's lock. Set, it also stops glibc
// raising the bound as large blocks are freed (up to 32 MiB), after which
// pictures and buffers of a finished request would stay in the heap; the
// heap's free top beyond the same size goes back as free reaches it.
constexpr int worker_mmap_threshold = 128 * 1024;

// Whether the server's environment sets a malloc parameter, by its variable
// or as a glibc tunable: the administrator's choice, which stays.
bool malloc_setting_given(char const* variable, char const* tunable) {
  if (std::getenv(variable) != nullptr) return true;
  char const* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::strstr(tunables, tunable) != nullptr;
}

// A byte count from 1 to `max` that the environment variable sets; none
// where it is unset, or (with a warning) not such a count.
std::optional<apr_off_t> byte_count_setting(server_rec* s, char const* variable, apr_off_t max) {
  char const* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long const limit = std::strtoll(value, &end, 10);
  if (errno == 0 && end != value && *end == '\0' && limit > 0 && limit <= max) return static_cast<apr_off_t>(limit);
  ap_log_error(APLOG_MARK, APLOG_WARNING, 0, s, "%s=%s is not a byte count from 1 to %" APR_OFF_T_FMT "; ignored",
               variable, value, max);
  return std::nullopt;
}

void transcode_child_init(apr_pool_t*, server_rec* s) {
  if (!malloc_setting_given("MALLOC_ARENA_MAX", "glibc.malloc.arena_max"))
    mallopt(M_ARENA_MAX, worker_malloc_arenas);
  if (!malloc_setting_given("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold"))
    mallopt(M_MMAP_THRESHOLD, worker_mmap_threshold);
  // A lower limit on held answers only, in bytes.
  if (auto const limit = byte_count_setting(s, spool_limit_variable, spool_limit_max)) spool_limit = *limit;
  if (auto const limit = byte_count_setting(s, input_spool_limit_variable, std::numeric_limits<apr_off_t>::max()))
    orvex::set_stream_spool_limit(static_cast<uint64_t>(*limit));
}

// The pages of the calling thread's stack below the current frame (less a
// margin for the calls still to come) go back to the system: the codecs run
// deep on the stack, and each thread would otherwise keep what its deepest
// request touched. The thread's own pages only: it holds back no other.
void release_stack_pages() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  std::size_t size = 0;
  int const got = pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  if (got != 0) return;
  auto const page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  char here = 0;
  std::uintptr_t const margin = 16 * 1024;
  std::uintptr_t const low = (reinterpret_cast<std::uintptr_t>(base) + page - 1) & ~(page - 1);
  std::uintptr_t const sp = reinterpret_cast<std::uintptr_t>(&here);
  if (sp < low + margin) return;
  std::uintptr_t const high = (sp - margin) & ~(page - 1);
  if (high > low) madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

int transcode_handler(request_rec* r) {
  if (r->handler == nullptr || std::strcmp(r->handler, handler_name) != 0) return DECLINED;
  apr_table_setn(r->headers_out, "X-TRANSCODE", transcode_version);
  if (r->header_only) return OK;
  if ((r->method_number & ~M_POST) != 0) return HTTP_METHOD_NOT_ALLOWED;
  // The engine catches its own failures; what is left (memory for the
  // context) must not unwind into the server.
  int status = HTTP_INTERNAL_SERVER_ERROR;
  try {
    status = serve(r);
  } catch (std::exception const& e) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "transcode_handler: %s", e.what());
  } catch (...) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "transcode_handler: unknown exception");
  }
  // In the thread that served the request, once its context has gone.
  release_stack_pages();
  return status;
}

void transcode_register_hooks(apr_pool_t*) {
  ap_hook_post_config(transcode_post_config, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_child_init(transcode_child_init, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_handler(transcode_handler, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_translate_name(transcode_translate_name, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_map_to_storage(transcode_map_to_storage, nullptr, nullptr, APR_HOOK_MIDDLE);
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA quellar_transcode_module = {
    STANDARD20_MODULE_STUFF,
    transcode_create_dir_config,
    transcode_merge_dir_config,
    transcode_create_server_config,
    transcode_merge_server_config,
    transcode_cmds,
    transcode_register_hooks,
    AP_MODULE_FLAG_NONE,
};
}
