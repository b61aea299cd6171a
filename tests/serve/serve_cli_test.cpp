// `morva serve` on the command line: its options, the loopback address by default, and what it
// refuses before it starts.
#include <gtest/gtest.h>

#include "cli.h"
#include "serve.h"
#include "tools/tool_fixture.h"

using namespace morva::tool;

namespace {

bool parse(std::vector<const char*> args, CommandLine& line, int& exitCode) {
    args.insert(args.begin(), "morva");
    testing::internal::CaptureStderr();
    const bool ok = parseCommandLine(int(args.size()), args.data(), line, exitCode);
    testing::internal::GetCapturedStderr();
    return ok;
}

TEST(ServeCommandLine, OptionsAndDefaults) {
    CommandLine line;
    int code = -1;
    ASSERT_TRUE(parse({"serve", "g.json"}, line, code));
    EXPECT_EQ(line.which, CommandLine::Serve);
    EXPECT_EQ(line.serve.graph, "g.json");
    EXPECT_EQ(line.serve.host, "127.0.0.1");
    EXPECT_EQ(line.serve.port, 8080);
    EXPECT_FALSE(line.serve.size.has_value());
    EXPECT_EQ(line.serve.draftDivisor, 4u);

    CommandLine all;
    ASSERT_TRUE(parse({"serve", "--port", "0", "--host", "0.0.0.0", "--size", "512x256", "--draft", "2", "--threads", "3",
                       "g.json"},
                      all, code));
    EXPECT_EQ(all.serve.port, 0);
    EXPECT_EQ(all.serve.host, "0.0.0.0");
    EXPECT_EQ(all.serve.size, std::make_optional(std::make_pair(512u, 256u)));
    EXPECT_EQ(all.serve.draftDivisor, 2u);
    EXPECT_EQ(all.serve.threads, std::optional<uint32_t>(3));

    for (std::vector<const char*> bad : {std::vector<const char*>{"serve"},
                                         {"serve", "g.json", "--port", "70000"},
                                         {"serve", "g.json", "--size", "12"},
                                         {"serve", "g.json", "--threads", "0"},
                                         {"serve", "g.json", "--draft", "0"}}) {
        CommandLine l;
        EXPECT_FALSE(parse(bad, l, code)) << bad.back();
        EXPECT_NE(code, 0) << bad.back();
    }
}

struct ServeStart : morva::tool::test::ScratchDir {};

TEST_F(ServeStart, RefusesWhatIsNotAGraphFileAndAPortInUse) {
    for (const std::string& p : {path("missing.json"), dir.string(), path("package.mpk")}) {
        if (p.find(".mpk") != std::string::npos) writeAll(p, "MPK");
        ServeOptions o;
        o.graph = p;
        o.port = 0;
        ServeServer s(o);
        std::string error;
        EXPECT_FALSE(s.start(error)) << p;
        EXPECT_FALSE(error.empty());
    }
    writeAll(path("g.json"), R"({"nodes": [{"name": "u", "type": "uniform", "size": 16}], "outputs": [{"id": 1, "node": "u"}]})");
    ServeOptions o;
    o.graph = path("g.json");
    o.port = 0;
    o.watchMilliseconds = 0;
    ServeServer first(o);
    std::string error;
    ASSERT_TRUE(first.start(error)) << error;
    o.port = first.port();
    ServeServer second(o);
    EXPECT_FALSE(second.start(error));
    EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;
}

}  // namespace
