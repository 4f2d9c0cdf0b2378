// Which file the peer's page server sends for a URL path, and as what type.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "peer/page_files.hpp"

namespace {

TEST(PeerPageFiles, PathsInsideTheFolderAndRefusals) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/", "index.html"},
        {"/index.html", "index.html"},
        {"/app.js", "app.js"},
        {"/img/", "img/index.html"},
        {"/img/logo.svg", "img/logo.svg"},
        {"", std::nullopt},
        {"app.js", std::nullopt},
        {"/../etc/passwd", std::nullopt},
        {"/img/../../x", std::nullopt},
        {"/./app.js", std::nullopt},
        {"/.git/config", std::nullopt},
        {"/img//logo.svg", std::nullopt},
        {"/..\\x", std::nullopt},
        {std::string("/a\0b", 4), std::nullopt},
    };
    for (const auto& [path, file] : cases) EXPECT_EQ(testpeer::page_file(path), file) << path;
}

TEST(PeerPageFiles, ContentTypesByExtension) {
    EXPECT_EQ(testpeer::content_type_for("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(testpeer::content_type_for("a/b/app.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(testpeer::content_type_for("style.css"), "text/css; charset=utf-8");
    EXPECT_EQ(testpeer::content_type_for("shot.png"), "image/png");
    EXPECT_EQ(testpeer::content_type_for("README"), "application/octet-stream");
    EXPECT_EQ(testpeer::content_type_for("dir.js/file"), "application/octet-stream");
}

}  // namespace
