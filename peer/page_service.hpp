#pragma once
// The page server's connections: the test page's handler behind a ConnectionGate, so that
// connections are capped per source and in all, shared fairly, and ended after an idle bound.
// Connections from this host itself (the web server in front, as installed) pass the gate
// uncounted: they are the requests of every user at once.
#include <chrono>
#include <string>

#include "peer/connection_gate.hpp"
#include "platform/http_server.hpp"

namespace testpeer {

inline GateSettings page_gate_settings() {
    return {.table = {.capacity = 128, .per_source = 16, .min_share = 2},
            .rate = {.per_second = 20, .burst = 100, .max_sources = 100000},
            .idle = std::chrono::seconds(10)};
}

// The gate as the HTTP server asks it.
platform::http::ConnectionGate page_gate(ConnectionGate& gate);

// Serves the page from page_dir on the listener for ever, ending idle connections every
// second; returns the error that ended it.
std::string serve_page(const platform::http::Listener& listener, const std::string& page_dir,
                       ConnectionGate& gate);

}  // namespace testpeer
