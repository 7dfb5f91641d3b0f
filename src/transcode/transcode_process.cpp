#include "transcode/transcode_process.hpp"

char const* pipeline_keyword() { return "pipeline"; }
