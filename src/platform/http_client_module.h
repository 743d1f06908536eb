#pragma once
// Between platform::http_client and the module that holds libcurl ("lanternix-http.so"): the
// request as the wrapper has checked it, and the transfer the module makes of it. Only the wrapper,
// the module and the process's TLS set-up (app/http.cpp) include this.
#include <string>
#include <vector>

#include "platform/http_client.h"

namespace platform::http_client {

struct Transport {
    // Sends `request` with exactly `header_lines` ("Name: value"; "Name:" keeps the library from
    // adding a header of that name). A non-empty `trusted_ca` (PEM) is trusted beside the system's
    // authorities.
    std::expected<Response, Error> (*send)(const Request &request, const Options &options,
                                           const std::vector<std::string> &header_lines,
                                           const std::string &trusted_ca);
    // OpenSSL's default provider, algorithms and error strings, loaded once.
    void (*install_tls)();
};

// Loads the module and sets up its TLS library, once per process (the first request does it too).
// False when the module cannot be loaded.
bool install_tls();

} // namespace platform::http_client
