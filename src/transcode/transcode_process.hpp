// The transcode engine: entry points, the driver and the assembly of filter
// chains between a decoder and an encoder.
#pragma once

// "pipeline": the first word of a pipeline URL segment; the grammar's keyword
// is this text followed by "_v1".
char const* pipeline_keyword();
