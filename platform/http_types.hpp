#pragma once
// Requests, responses and handlers of the HTTP/1 server.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/socket_handle.hpp"
#include "platform/text.hpp"

namespace platform::http {

// Header fields in the order they arrived or were added; names compare without case.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    void add(std::string_view name, std::string_view value);
    void add(Field field) { fields_.push_back(std::move(field)); }
    void set(std::string_view name, std::string_view value);  // replaces all fields of that name
    void remove(std::string_view name);
    bool has(std::string_view name) const;
    // The first value, or "" when there is none.
    std::string get(std::string_view name) const;
    const std::string* find(std::string_view name) const;
    std::vector<std::string> values(std::string_view name) const;

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }
    void clear() { fields_.clear(); }

private:
    std::vector<Field> fields_;
};

// Header names are compared without case: the one comparison in platform/text.hpp.
using platform::iequals;

// A byte stream handed over from the server; owns the socket.
class Connection {
public:
    virtual ~Connection() = default;
    // Reads up to size bytes; 0 at end of stream, -1 on error.
    virtual std::ptrdiff_t read(char* data, std::size_t size) = 0;
    // Writes everything; false on error.
    virtual bool write(std::string_view data) = 0;
    // Shuts the socket down both ways, waking a blocked read (safe from another thread).
    virtual void shutdown() = 0;
};

struct Request {
    std::string method;
    std::string target;     // as received
    std::string path;       // percent-decoded
    std::string raw_path;   // escaped form as received, only when it differs from the default
    std::string raw_query;  // after "?", undecoded
    int version_major = 1;
    int version_minor = 1;
    Headers headers;        // without Host
    std::string host;       // the Host value (or the absolute target's host)
    std::string remote_addr;  // "IP:port" of the browser's connection

    // Body length: -1 when not declared (chunked), else the declared byte count.
    long long content_length = 0;
    // Reads up to size bytes of the body; 0 at its end, -1 on error. Sends "100 Continue"
    // first when the client asked for it.
    std::function<std::ptrdiff_t(char*, std::size_t)> read_body;

    // True once the browser's connection has gone away (non-blocking check).
    std::function<bool()> client_gone;
    // Waits up to timeout_ms for the browser's connection to go away; true when it has.
    std::function<bool(int timeout_ms)> wait_client_gone;
};

// A kept-alive connection whose thread sleeps between requests while an event loop watches
// its socket (the server's own, or Deferred::park). Called on the event loop's thread only.
class IdleConnection {
public:
    enum class Outcome { watching, released };
    virtual ~IdleConnection() = default;
    virtual net::socket_handle socket() const = 0;
    // The socket is readable: reads what arrived and serves a request that the quick handler
    // takes, without blocking. released: the connection went back to its thread (anything
    // else to do there), and the loop forgets it.
    virtual Outcome serve_ready() = 0;
    // Gives the connection back to its thread; the loop forgets it.
    virtual void release() = 0;
};

// A response that its handler leaves to another thread (ResponseWriter::defer).
class Deferred {
public:
    virtual ~Deferred() = default;
    // Set by the handler before it returns: called on the server's thread when the
    // browser's connection ends before done().
    std::function<void()> on_gone;
    // Optionally set by the handler: hands the connection to the event loop that completes the
    // response, to watch until its next request (true), or finds it stopped (false: the
    // connection's thread reads on).
    std::function<bool(IdleConnection&)> park;
    // The response has been ended (ResponseWriter::end) and sent, or aborted.
    virtual void done() = 0;
};

// What a handler writes its answer to.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    virtual Headers& header() = 0;
    // Fixes the status and the header; later calls are ignored.
    virtual void write_header(int status) = 0;
    // Body bytes; writes the header with status 200 first when not yet done. False on error.
    virtual bool write(std::string_view data) = 0;
    // Sends what has been written so far; the response then has no declared length.
    virtual bool flush() = 0;
    // Trailer fields sent after a chunked body.
    virtual Headers& trailers() = 0;
    // Closes the connection without completing the response: after the status, what was
    // written so far is sent first; before it, nothing is.
    virtual void abort() = 0;

    struct Takeover {
        std::unique_ptr<Connection> conn;
        std::string buffered;  // bytes the client sent that were read ahead
    };
    // Hands over the connection; nullptr conn when not possible. The server forgets it.
    virtual Takeover take_over() = 0;

    // Output for a writer that another thread's event loop feeds while the handler waits:
    // while on, writes and flushes never block, and what the connection does not take at
    // once waits in the writer (pending()) until drain() moves it; off, the next write or the
    // response's end sends it as usual. A writer without this support always blocks.
    virtual void set_nonblocking(bool) {}
    // Bytes that wait for room in the connection.
    virtual std::size_t pending() const { return 0; }
    // Moves waiting bytes without blocking; false once the connection has failed.
    virtual bool drain() { return true; }
    // The connection's socket, to wait for room on (net::no_socket when there is none).
    virtual net::socket_handle socket() const { return net::no_socket; }

    // Lets the handler return before its response is complete: another thread then writes
    // the rest in non-blocking mode, ends it with end(), waits until pending() is 0 and
    // calls done(). The server reads the browser's next request meanwhile and serves it only
    // after done(). nullptr when not possible (a request body is still to be read, or the
    // connection closes after this response).
    virtual std::shared_ptr<Deferred> defer() { return nullptr; }
    // Ends the response as the handler's return does (status, header, final chunk,
    // trailers), without waiting in non-blocking mode.
    virtual void end() {}
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Serves a request on the event loop that watches an idle connection (the server's own, or
// the one a deferred response names: Deferred::park), when it can do so without blocking:
// the result is then true, with the response written whole at once (a short body) or
// deferred (ResponseWriter::defer). False, and nothing written, when the request needs a
// thread (the Handler then serves it).
using QuickHandler = std::function<bool(ResponseWriter&, Request&)>;

}  // namespace platform::http
