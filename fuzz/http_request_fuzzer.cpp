// The HTTP request reader, the access check and the tuning query (http_request_target.h).
#include "http_request_target.h"

#include <iostream>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static std::stringbuf sink;
    std::cerr.rdbuf(&sink);
    readAdmitAndTune(data, size);
    sink.str({});
    return 0;
}
