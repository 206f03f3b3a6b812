// Fuzz target: the simple request reader on arbitrary bytes, against the parser path. Whatever
// it takes whole must be what the parser makes of the same bytes, and what it waits on must not
// be whole yet.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "service/http/request/request_head.hpp"
#include "service/http/request/simple_request.hpp"
#include "tests/support/parser_reading.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using corvane::simple_read;
    using corvane::fuzzing::require;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    corvane::simple_request request;
    const simple_read read = corvane::readSimpleRequest(bytes, corvane::requestHeadLimit, request);
    if (read == simple_read::partial) {
        require(corvane::testing::readWithParser(bytes).failure.rfind("head not read", 0) == 0,
                "the parser reads no whole head where the simple reader waits for one");
    }
    if (read != simple_read::whole) return 0;
    require(request.length <= bytes.size(), "the request lies within the bytes");
    require(corvane::testing::differenceFromParser(bytes, request).empty(),
            "the simple reader's request is the parser's");
    // The same request with more bytes after it: the reader takes the same, no more.
    const std::string longer = std::string(bytes) + "GET / HTTP/1.1\r\n";
    corvane::simple_request again;
    require(corvane::readSimpleRequest(longer, corvane::requestHeadLimit, again) ==
                    simple_read::whole &&
                again.length == request.length,
            "bytes that follow a request do not change it");
    return 0;
}
