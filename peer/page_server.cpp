/*
 * Serves one folder's files through a router with a single route. A GET or HEAD path goes through
 * page_file, which judges its text, then inside, which resolves symlinks and checks the real
 * location, then read_file, which loads the whole file into memory. Failing any of the three gives
 * the same 404.
 */
#include "peer/page_server.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "peer/page_files.hpp"
#include "platform/http_router.hpp"

namespace testpeer {
namespace {

namespace fs = std::filesystem;

void plain(platform::http::ResponseWriter& w, int status, const std::string& text) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.write_header(status);
    w.write(text);
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file's path when it is a regular file that lies inside the root after symlinks.
std::optional<fs::path> inside(const fs::path& root, const fs::path& file) {
    std::error_code ec;
    // canonical reports an error for a path that does not exist, so a missing file ends here as
    // well.
    const fs::path real = fs::canonical(file, ec);
    if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
    // Compares whole path components, not characters: with the root /srv/page, /srv/page2/x
    // differs at the second one and is refused. This relies on root being canonical too.
    const auto [end, _] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (end != root.end()) return std::nullopt;
    return real;
}

}  // namespace

platform::http::Handler page_handler(std::string page_dir) {
    std::error_code ec;
    fs::path root = fs::canonical(page_dir, ec);
    // A folder that cannot be resolved is not an error at this point; its path is kept as given.
    if (ec) root = fs::path(page_dir);
    auto router = std::make_shared<platform::http::Router>();
    router->handle("/", [root](platform::http::ResponseWriter& w, platform::http::Request& r) {
        if (r.method != "GET" && r.method != "HEAD") {
            w.header().set("Allow", "GET, HEAD");
            plain(w, 405, "405 method not allowed\n");
            return;
        }
        const std::optional<std::string> relative = page_file(r.path);
        std::error_code dir_ec;
        // "/docs" is sent on to "/docs/", so that relative links in the folder's index page
        // resolve inside the folder.
        if (relative && fs::is_directory(root / *relative, dir_ec)) {
            platform::http::redirect(w, r, r.path + "/", 301);
            return;
        }
        const std::optional<fs::path> file = relative ? inside(root, root / *relative) : std::nullopt;
        const std::optional<std::string> body = file ? read_file(*file) : std::nullopt;
        if (!body) {
            plain(w, 404, "404 page not found\n");
            return;
        }
        w.header().set("Content-Type", std::string(content_type_for(file->filename().string())));
        w.header().set("Cache-Control", "no-cache");
        // Set for HEAD too, which reports the size a GET would send but gets no body.
        w.header().set("Content-Length", std::to_string(body->size()));
        w.write_header(200);
        if (r.method == "GET") w.write(*body);
    });
    // The handler shares ownership of the router, which lives as long as a copy of the handler
    // does.
    return [router](platform::http::ResponseWriter& w, platform::http::Request& r) {
        router->serve(w, r);
    };
}

}  // namespace testpeer
