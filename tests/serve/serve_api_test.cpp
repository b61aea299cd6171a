// The preview server over HTTP, without a browser: its state, what a change recomputes, the pictures
// it sends, the answers to malformed requests, the files it lets out, and the graph file reloaded
// when it is saved broken and fixed again.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "compile.h"
#include "host.h"
#include "image_writers.h"
#include "serve.h"
#include "tools/tool_fixture.h"

using namespace morva::tool;
using nlohmann::json;

namespace {

// leaf_a reads `a`, leaf_b reads `b`; mix_ab blends them, albedo adds leaf_b once more. Uniform tint
// is an output of its own, so its pixels are known exactly.
std::string smallGraph(const std::string& extraInput = "", const std::string& program_b = "vec4(b, y, 0.5, 1)") {
    return R"J({
  "inputs": [
    {"name": "a", "id": 1, "type": "float", "default": 0.3, "min": 0, "max": 2, "step": 0.05},
    {"name": "b", "id": 2, "type": "float", "default": 0.2},
    {"name": "tint", "id": 3, "type": "color", "default": [1, 0.5, 0, 1]},
    {"name": "count", "id": 4, "type": "int", "default": 3, "min": 1, "max": 9},
    {"name": "offset", "id": 5, "type": "vec2", "default": [0.25, 0.5]})J" + extraInput + R"J(
  ],
  "nodes": [
    {"name": "leaf_a", "type": "pixel", "format": "grey", "size": 64, "program": "fract(x * float(count) + a + offset.x)"},
    {"name": "leaf_b", "type": "pixel", "format": "colour", "size": 64, "program": ")J" + program_b + R"J("},
    {"name": "flat", "type": "uniform", "size": 64, "color": "tint"},
    {"name": "mix_ab", "type": "blend", "size": 64, "inputs": ["flat", "leaf_b"], "mode": "multiply", "mask": "leaf_a"},
    {"name": "albedo", "type": "blend", "size": 64, "inputs": ["mix_ab", "leaf_b"], "mode": "add", "opacity": 0.5}
  ],
  "outputs": [
    {"id": 1, "node": "albedo", "format": "rgba8"},
    {"id": 2, "node": "leaf_a", "format": "l16"},
    {"id": 3, "node": "flat", "format": "rgba8"}
  ],
  "preview": {"color": "albedo", "height": "leaf_a", "shape": "plane"}
})J";
}

// The limit given to every wait for a render. The callers check the result, so a render that does
// not arrive shows up as a failure.
constexpr int kWait = 20000;

// Runs the server inside the test process, so that a test can speak to it over HTTP through client
// and also reach its session to wait for renders or have the file looked at. Every test starts
// with smallGraph already rendered once.
struct Serve : morva::tool::test::ScratchDir {
    std::unique_ptr<ServeServer> server;
    std::unique_ptr<httplib::Client> client;

    void SetUp() override {
        // The scratch directory has to exist before the graph is written, and the graph before the
        // server starts on it.
        ScratchDir::SetUp();
        writeAll(path("graph.json"), smallGraph());
        start();
    }
    void TearDown() override {
        // Taken down in the reverse order of use: the client before the server it talks to, and
        // the server before the directory that holds its graph. The server may be null if the
        // set-up ended early.
        client.reset();
        if (server) server->stop();
        server.reset();
        ScratchDir::TearDown();
    }
    // Tests that need another graph stop the server, rewrite graph.json and call this again, which
    // replaces both server and client. It returns void because the fatal ASSERT macros demand it;
    // a failure leaves this function only, not the test that called it.
    void start(uint32_t draftDivisor = 4) {
        ServeOptions o;
        o.graph = path("graph.json");
        // Port 0 lets the system pick a free port, so test runs do not collide. The real number is
        // known only after start(), which is why the client is made afterwards.
        o.port = 0;
        o.watchMilliseconds = 0;  // the tests say when the file is looked at
        o.draftDivisor = draftDivisor;
        o.webDir = MORVA_SOURCE_DIR "/web";
        server = std::make_unique<ServeServer>(o);
        std::string error;
        ASSERT_TRUE(server->start(error)) << error;
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        client->set_read_timeout(30, 0);
        // Render 1 is the first one of a new server. Waiting for it gives every test real pictures
        // and versions to compare with.
        ASSERT_TRUE(server->session().waitForRender(1, kWait));
    }
    // Returns null JSON when there is no answer. The check does not stop the test, because a
    // function that returns a value can use only the non-fatal EXPECT macros.
    json state() {
        auto r = client->Get("/api/state");
        EXPECT_TRUE(r && r->status == 200);
        return r ? json::parse(r->body) : json();
    }
    // Posts a change and waits for the full-size render that shows it.
    json change(const json& values, bool draft = false) {
        auto r = client->Post("/api/inputs", json{{"values", values}, {"draft", draft}}.dump(), "application/json");
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
        if (!r || r->status != 200) return json();
        // The answer carries the sequence number of the render that will show this change. Reading
        // the state without waiting for it could still describe the render before.
        const uint64_t seq = json::parse(r->body)["seq"];
        EXPECT_TRUE(server->session().waitForRender(seq, kWait));
        return state();
    }
    // One version per output, in the order of the graph's outputs. Comparing two such lists tells
    // which pictures were replaced in between.
    std::vector<uint64_t> versions(const json& s) {
        std::vector<uint64_t> v;
        for (const json& o : s["outputs"]) v.push_back(o["version"]);
        return v;
    }
    // index is the position in the outputs list, not the output's id: 2 is `flat`, whose id is 3.
    // On failure the result is empty and width and height stay untouched, so check the size of the
    // result before using them.
    std::string picture(int index, int& width, int& height) {
        auto r = client->Get(("/api/output/" + std::to_string(index)).c_str());
        if (!r || r->status != 200) return "";
        width = std::stoi(r->get_header_value("X-Width"));
        height = std::stoi(r->get_header_value("X-Height"));
        return r->body;
    }
};

// The pointer leads into `s`, so `s` must outlive it; a temporary state will do only within one
// full expression. An input the state does not list gives nullptr, which the reload test uses to
// see that `b` is gone.
const json* input(const json& s, const std::string& name) {
    for (const json& i : s["inputs"])
        if (i["name"] == name) return &i;
    return nullptr;
}

TEST_F(Serve, StateDescribesInputsOutputsRangesAndPreview) {
    const json s = state();
    ASSERT_EQ(s["inputs"].size(), 5u);
    const json& a = *input(s, "a");
    EXPECT_EQ(a["type"], "float");
    EXPECT_DOUBLE_EQ(a["min"].get<double>(), 0);
    EXPECT_DOUBLE_EQ(a["max"].get<double>(), 2);
    // Compared at double precision: 0.05 passed through a 32-bit float would come back about 7e-10
    // off and fail here.
    EXPECT_DOUBLE_EQ(a["step"].get<double>(), 0.05);
    // The value does get a tolerance: 0.3 as a 32-bit float is about 1.2e-8 too large, well inside
    // 1e-6.
    EXPECT_NEAR(a["value"].get<double>(), 0.3, 1e-6);
    // An input without a range has no such key at all, rather than a null one.
    EXPECT_FALSE(input(s, "b")->contains("min"));
    EXPECT_EQ((*input(s, "count"))["value"], 3);
    EXPECT_EQ((*input(s, "offset"))["value"].size(), 2u);
    EXPECT_EQ((*input(s, "tint"))["type"], "color");

    ASSERT_EQ(s["outputs"].size(), 3u);
    const char* names[] = {"albedo", "leaf_a", "flat"};
    const char* formats[] = {"rgba8", "l16", "rgba8"};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(s["outputs"][k]["name"], names[k]);
        EXPECT_EQ(s["outputs"][k]["format"], formats[k]);
        EXPECT_EQ(s["outputs"][k]["width"], 64);
        EXPECT_GT(s["outputs"][k]["version"].get<uint64_t>(), 0u);
        EXPECT_GE(s["outputs"][k]["milliseconds"].get<double>(), 0);
    }
    // The whole object is compared, so an extra or missing preview key fails as well.
    EXPECT_EQ(s["preview"], json({{"color", "albedo"}, {"height", "leaf_a"}, {"shape", "plane"}}));
    EXPECT_EQ(s["render"]["recomputed"], 5);  // every node once
    EXPECT_EQ(s["render"]["nodes"], 5);
    EXPECT_TRUE(s["error"].is_null());
}

TEST_F(Serve, AChangeRecomputesOnlyWhatItReachesAndResendsOnlyChangedPictures) {
    // The cases build on each other and must stay in this order: the last one posts the 0.7 that
    // the first one set, and so expects no work. The case with `count` and `offset` changes two
    // inputs that leaf_a reads, yet leaf_a counts once: leaf_a, mix_ab and albedo make 3.
    struct Case {
        json values;
        uint32_t recomputed;
        std::vector<bool> changed;  // albedo, leaf_a, flat
    } cases[] = {
        {{{"b", 0.7}}, 3, {true, false, false}},              // leaf_b, mix_ab, albedo
        {{{"a", 1.1}}, 3, {true, true, false}},               // leaf_a, mix_ab, albedo
        {{{"tint", {0, 1, 0, 1}}}, 3, {true, false, true}},   // flat, mix_ab, albedo
        {{{"count", 5}, {"offset", {0, 0}}}, 3, {true, true, false}},
        {{{"b", 0.7}}, 0, {false, false, false}},             // the value it has: nothing to do
    };
    std::vector<uint64_t> before = versions(state());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values.dump());
        const json s = change(c.values);
        EXPECT_EQ(s["render"]["recomputed"], c.recomputed);
        const std::vector<uint64_t> after = versions(s);
        // Checked in both directions: a picture that changed needs a new version, and one the
        // change did not reach must keep its old one.
        for (size_t k = 0; k < 3; ++k) EXPECT_EQ(after[k] != before[k], c.changed[k]) << "output " << k;
        before = after;
    }
}

TEST_F(Serve, PicturesAreTheOutputsAsRgbaRows) {
    change({{"tint", {1, 0.5, 0, 1}}});
    int w = 0, h = 0;
    const std::string flat = picture(2, w, h);
    ASSERT_EQ(w, 64);
    ASSERT_EQ(h, 64);
    ASSERT_EQ(flat.size(), size_t(64 * 64 * 4));
    // The cast is needed because char may be signed, and a byte of 255 would then read as -1.
    EXPECT_EQ(uint8_t(flat[0]), 255);
    // 0.5 * 255 is 127.5, so either rounding, 127 or 128, is accepted.
    EXPECT_NEAR(uint8_t(flat[1]), 128, 1);
    EXPECT_EQ(uint8_t(flat[2]), 0);
    EXPECT_EQ(uint8_t(flat[3]), 255);
    // A 16-bit grey output: grey in R, G and B, opaque.
    const std::string grey = picture(1, w, h);
    // Also four bytes per pixel, although the output itself is l16. The loop below reads in steps
    // of four and relies on this size.
    ASSERT_EQ(grey.size(), size_t(64 * 64 * 4));
    bool greyEverywhere = true;
    for (size_t i = 0; i < grey.size(); i += 4)
        greyEverywhere = greyEverywhere && grey[i] == grey[i + 1] && grey[i] == grey[i + 2] && uint8_t(grey[i + 3]) == 255;
    EXPECT_TRUE(greyEverywhere);

    // The albedo after a few changes is the albedo of a cold render with the same values.
    change({{"a", 0.9}, {"b", 0.35}});
    const std::string warm = picture(0, w, h);
    std::vector<uint8_t> bytes;
    GraphNames names;
    std::string error;
    CompileOptions options;
    ASSERT_TRUE(compileGraphFile(path("graph.json"), bytes, error, &names, &options)) << error;
    // A separate host that has rendered nothing yet, so no node result can come from an earlier
    // change.
    Host cold;
    ASSERT_TRUE(cold.open(nullptr, error) && cold.load(bytes, nullptr, error)) << error;
    // These must repeat every value the server holds that differs from the defaults, or the
    // pictures cannot match. `count` and `offset` are left out because this test does not change
    // them.
    const float a = 0.9f, b = 0.35f, tint[4] = {1, 0.5f, 0, 1};
    // The first argument is the input's position in the graph: 0 is `a`, 1 is `b`, 2 is `tint`.
    ASSERT_TRUE(cold.setInput(0, 0, &a, error) && cold.setInput(1, 0, &b, error) && cold.setInput(2, 3, tint, error));
    // The outputs are pushed before the render, and the result can be taken only after it.
    ASSERT_TRUE(cold.pushAllOutputs(error) && cold.renderNow(error)) << error;
    MorvaErrorCode code;
    auto out = cold.takeOutput(0, code, error);
    ASSERT_TRUE(out) << error;
    EXPECT_EQ(memcmp(out->result().buffer, warm.data(), warm.size()), 0);
}

TEST_F(Serve, DraftsRenderSmallAndTheFullSizeFollows) {
    // Posted by hand rather than through change(), because the state must be read at the draft,
    // and the sequence number waited for is the draft's own.
    auto r = client->Post("/api/inputs", json{{"values", {{"b", 0.9}}}, {"draft", true}}.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 200);
    const uint64_t seq = json::parse(r->body)["seq"];
    ASSERT_TRUE(server->session().waitForRender(seq, kWait));
    json s = state();
    EXPECT_TRUE(s["render"]["draft"].get<bool>());
    // The fixture's divisor is 4, so 64 becomes 16.
    EXPECT_EQ(s["outputs"][0]["width"], 16);  // reached by b: the draft is shown
    EXPECT_EQ(s["outputs"][1]["width"], 64);  // not reached: the full picture stays
    // Nothing newer comes: the full size replaces the draft on its own.
    for (int k = 0; k < 200 && s["outputs"][0]["width"] != 64; ++k) {
        server->session().waitForChange(s["generation"], 100);
        s = state();
    }
    EXPECT_EQ(s["outputs"][0]["width"], 64);
    EXPECT_FALSE(s["outputs"][0]["draft"].get<bool>());
}

TEST_F(Serve, MalformedRequestsAreAnsweredWithErrors) {
    // Each row is one bad request and the status it must get. 1e12 is beyond the largest 32-bit
    // int, 2147483647, and 1e300 beyond the largest 32-bit float, about 3.4e38. The oversized body
    // also names an input that does not exist, which would earn a 400 if it were read; the
    // expected 413 shows that the size is judged first.
    struct Case {
        const char* what;
        const char* path;
        std::string body;
        int status;
    } cases[] = {
        {"not JSON", "/api/inputs", "{values", 400},
        {"no values", "/api/inputs", "{}", 400},
        {"values not an object", "/api/inputs", R"({"values": [1]})", 400},
        {"unknown input", "/api/inputs", R"({"values": {"nope": 1}})", 400},
        {"string for a float", "/api/inputs", R"({"values": {"a": "x"}})", 400},
        {"vector of the wrong length", "/api/inputs", R"({"values": {"offset": [1, 2, 3]}})", 400},
        {"fraction for an int", "/api/inputs", R"({"values": {"count": 1.5}})", 400},
        {"int beyond 32 bits", "/api/inputs", R"({"values": {"count": 1e12}})", 400},
        {"float beyond its range", "/api/inputs", R"({"values": {"a": 1e300}})", 400},
        {"too large a body", "/api/inputs", "{\"values\": {\"a\": 1, \"pad\": \"" + std::string(300 * 1024, 'x') + "\"}}", 413},
        {"file for a float input", "/api/file/a", "12345", 400},
        {"file for an unknown input", "/api/file/nope", "12345", 400},
    };
    const std::vector<uint64_t> before = versions(state());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = client->Post(c.path, c.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        // Only the 400 answers must carry a JSON error; the body of a 413 is not looked at.
        if (c.status == 400) {
            EXPECT_TRUE(json::parse(r->body).contains("error"));
        }
    }
    // A batch with one bad value changes nothing.
    auto r = client->Post("/api/inputs", R"({"values": {"a": 0.5, "b": "x"}})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // 0.5 was a good value for `a`, but it stays at 0.3: the whole batch is checked before any of
    // it is applied.
    EXPECT_NEAR((*input(state(), "a"))["value"].get<double>(), 0.3, 1e-6);

    // The graph has three outputs, so 7 is past the end, and `x` is no number; both give 404, like
    // an unknown path. A `since` that is no number is tolerated, and the state is sent with 200.
    for (const char* p : {"/api/output/7", "/api/output/x", "/nothing", "/api/state?since=abc"}) {
        auto g = client->Get(p);
        ASSERT_TRUE(g) << p;
        EXPECT_EQ(g->status, std::string(p).find("state") != std::string::npos ? 200 : 404) << p;
    }
    // Covers everything above: no refused request may have led to a new picture.
    EXPECT_EQ(versions(state()), before);
}

// Another page in the user's browser reaches the loopback address too: through a name rebound to it
// (a foreign Host header), or by sending a change from its own origin.
TEST_F(Serve, RequestsFromOtherSitesAreRefused) {
    const std::string here = "127.0.0.1:" + std::to_string(server->port());
    struct Case {
        const char* what;
        bool post;
        // The client sends a Host header given here in place of its own. The rebound name keeps
        // the right port, so the name alone has to be the reason for the refusal.
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"state under a rebound name", false, {{"Host", "attacker.example:" + std::to_string(server->port())}}, 403},
        {"state by localhost", false, {{"Host", "localhost:" + std::to_string(server->port())}}, 200},
        {"a change from another site", true, {{"Host", here}, {"Origin", "http://attacker.example"}}, 403},
        {"a change from this page", true, {{"Host", here}, {"Origin", "http://" + here}}, 200},
        {"a change with no origin (not a browser)", true, {{"Host", here}}, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = c.post ? client->Post("/api/inputs", c.headers, R"({"values": {"a": 0.4}})", "application/json")
                        : client->Get("/api/state", c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
    }
    // The same Host rule holds for the files, even for one that is otherwise readable.
    auto r = client->Get("/files/graph.json", {{"Host", "attacker.example"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
}

TEST_F(Serve, OnlyTheGraphsDirectoryIsReadable) {
    std::filesystem::create_directory(dir / "sub");
    writeAll(path("sub/inside.txt"), "inside");
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char otherTemplate[] = "/tmp/morva_serve_outside_XXXXXX";
    ASSERT_NE(mkdtemp(otherTemplate), nullptr);
    const std::filesystem::path other = otherTemplate;
    writeAll((other / "secret.txt").string(), "secret");
    // Two links that differ only in where they lead. The one that ends inside the directory is
    // served and the other is not, so the resolved target decides.
    std::filesystem::create_symlink(other / "secret.txt", dir / "link_out.txt");
    std::filesystem::create_symlink(dir / "sub" / "inside.txt", dir / "link_in.txt");
    const std::string outsideName = other.filename().string();
    // A refused path and a missing file both answer 404. `%2e%2e` is `..` percent-encoded, and
    // `/files//etc/passwd` leaves an absolute path once the prefix is removed. `sub/../graph.json`
    // would end inside the directory, yet any `..` is refused. `/files/sub` is a directory, not a
    // file.
    struct Case {
        std::string path;
        int status;
    } cases[] = {
        {"/files/graph.json", 200},
        {"/files/sub/inside.txt", 200},
        {"/files/link_in.txt", 200},
        {"/files/link_out.txt", 404},
        {"/files/../" + outsideName + "/secret.txt", 404},
        {"/files/%2e%2e/" + outsideName + "/secret.txt", 404},
        {"/files/sub/../graph.json", 404},
        {"/files//etc/passwd", 404},
        {"/files/sub", 404},
        {"/files/missing.txt", 404},
        {"/etc/passwd", 404},
    };
    for (const Case& c : cases) {
        auto r = client->Get(c.path.c_str());
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path;
        if (r->status == 200) {
            EXPECT_EQ(r->body.find("secret"), std::string::npos);
        }
    }
    // This directory lies outside the fixture's own, so the test has to remove it.
    std::filesystem::remove_all(other);
}

TEST_F(Serve, ResolveInsideRefusesEveryWayOut) {
    // Canonical, so that the expected path below matches even when the scratch directory is
    // reached through a link.
    const std::string root = std::filesystem::canonical(dir).string();
    // The file exists, so `./ok.txt` and `ok.txt/` are refused for their form and not because
    // nothing is there. A refusal is an empty string.
    writeAll(path("ok.txt"), "x");
    for (const char* bad : {"", "/etc/passwd", "..", "../x", "a/../ok.txt", "./ok.txt", "a//b", "ok.txt/", "."})
        EXPECT_EQ(resolveInside(root, bad), "") << bad;
    EXPECT_EQ(resolveInside(root, "ok.txt"), root + "/ok.txt");
}

TEST_F(Serve, TheServerListensOnTheLoopbackAddressUnlessAsked) {
    EXPECT_EQ(ServeOptions{}.host, "127.0.0.1");
    // start() leaves the host alone, so the running server must show the default.
    EXPECT_EQ(server->session().options().host, "127.0.0.1");
}

TEST_F(Serve, ABrokenSaveShowsWhereAndKeepsTheLastRenderAFixRestoresItWithTheValues) {
    // Both differ from their defaults, 0.3 and 3; otherwise the end of the test could not tell
    // kept values from reset ones.
    change({{"a", 1.25}, {"count", 7}});
    const json good = state();
    // Missing for a moment (an editor replacing the file), then back as it was: nothing reloads.
    const std::string text = smallGraph();
    std::filesystem::remove(path("graph.json"));
    // Watching is off in this fixture, so the file is looked at only when the test calls this.
    server->session().checkFile();
    EXPECT_FALSE(state()["error"].is_null());
    writeAll(path("graph.json"), text);
    server->session().checkFile();
    EXPECT_TRUE(state()["error"].is_null());
    // The text is the same as before, so its return clears the error without counting as a new
    // graph.
    EXPECT_EQ(state()["graphVersion"], good["graphVersion"]);
    writeAll(path("graph.json"), smallGraph("", "vec4(b, y, nosuchname, 1)"));
    server->session().checkFile();
    json s = state();
    ASSERT_FALSE(s["error"].is_null());
    EXPECT_EQ(s["error"]["file"], path("graph.json"));
    EXPECT_EQ(s["error"]["line"], 11);
    EXPECT_GT(s["error"]["column"].get<int>(), 1);
    EXPECT_NE(s["error"]["message"].get<std::string>().find("nosuchname"), std::string::npos);
    EXPECT_NE(s["error"]["excerpt"].get<std::string>().find("leaf_b"), std::string::npos);
    EXPECT_EQ(versions(s), versions(good));  // the last good pictures stay
    EXPECT_EQ(s["graphVersion"], good["graphVersion"]);
    int w, h;
    // The pictures can still be fetched while the error stands.
    EXPECT_EQ(picture(0, w, h).size(), size_t(64 * 64 * 4));

    // Fixed, with an input added and `b` gone: the kept names keep their values.
    std::string fixed = smallGraph(R"(,
    {"name": "extra", "id": 6, "type": "float", "default": 0.125})", "vec4(0.2, y, 0.5, 1)");
    // leaf_b's new program no longer reads `b`, so the input can go. The text searched for must
    // match smallGraph's line exactly: if it is not found, replace() throws.
    fixed.replace(fixed.find(R"({"name": "b", "id": 2, "type": "float", "default": 0.2},)"),
                  std::string(R"({"name": "b", "id": 2, "type": "float", "default": 0.2},)").size(), "");
    writeAll(path("graph.json"), fixed);
    server->session().checkFile();
    // The new graph may take over after checkFile() has returned, so this waits for its version to
    // move, for at most 200 rounds.
    for (int k = 0; k < 200 && state()["graphVersion"] == good["graphVersion"]; ++k)
        server->session().waitForChange(state()["generation"], 100);
    s = state();
    // `wanted` is the render the new graph asks for. The state is read again afterwards, because
    // the copy in `s` dates from before that render was done.
    ASSERT_TRUE(server->session().waitForRender(s["wanted"], kWait));
    s = state();
    EXPECT_TRUE(s["error"].is_null());
    // Exactly one more: neither the missing file, nor its unchanged return, nor the broken save
    // counted as a new graph.
    EXPECT_EQ(s["graphVersion"], good["graphVersion"].get<uint64_t>() + 1);
    EXPECT_NEAR((*input(s, "a"))["value"].get<double>(), 1.25, 1e-6);
    EXPECT_EQ((*input(s, "count"))["value"], 7);
    EXPECT_EQ(input(s, "b"), nullptr);
    EXPECT_NEAR((*input(s, "extra"))["value"].get<double>(), 0.125, 1e-6);
    EXPECT_GT(s["outputs"][0]["version"].get<uint64_t>(), 0u);
    // All five nodes, although `a` and `count` kept their values: nothing is reused from the graph
    // before.
    EXPECT_EQ(s["render"]["recomputed"], 5);
}

TEST_F(Serve, ImageInputsTakeUploadedFiles) {
    const std::string graph = R"({
  "inputs": [{"name": "photo", "id": 1, "type": "image"}],
  "nodes": [{"name": "pic", "type": "bitmap", "format": "colour", "size": 16, "image": "photo"}],
  "outputs": [{"id": 1, "node": "pic", "format": "rgba8"}]
})";
    // The fixture has already started on smallGraph, so the server is stopped before the file
    // changes under it.
    server->stop();
    writeAll(path("graph.json"), graph);
    start();
    // A 16 x 16 picture of one colour, as a PNG file.
    std::vector<uint8_t> px(16 * 16 * 4);
    for (size_t i = 0; i < px.size(); i += 4) px[i] = 10, px[i + 1] = 200, px[i + 2] = 30, px[i + 3] = 255;
    ImageView view;
    view.data = px.data();
    view.width = view.height = 16;
    // Bytes per row: 16 pixels of 4 bytes.
    view.pitch = 64;
    std::string error;
    ASSERT_TRUE(writePng(path("in.png"), view, error)) << error;
    const std::vector<uint8_t> file = readAll(path("in.png"));
    // Built from iterators, so zero bytes in the PNG do not cut the body short.
    auto r = client->Post("/api/file/photo", std::string(file.begin(), file.end()), "application/octet-stream");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
    ASSERT_TRUE(server->session().waitForRender(json::parse(r->body)["seq"], kWait));
    int w, h;
    const std::string pic = picture(0, w, h);
    ASSERT_EQ(pic.size(), size_t(16 * 16 * 4));
    // Exact values can be expected: PNG is lossless, one colour fills the picture, and the node
    // has the picture's own 16 x 16 size.
    EXPECT_EQ(uint8_t(pic[0]), 10);
    EXPECT_EQ(uint8_t(pic[1]), 200);
    EXPECT_EQ(uint8_t(pic[2]), 30);
    EXPECT_EQ((*input(state(), "photo"))["value"]["width"], 16);

    // The first body is small enough but cannot be decoded, giving 400; the second is one byte
    // over the limit, giving 413.
    for (const std::string& bad : {std::string("not a picture"), std::string(kMaxUploadBytes + 1, 'x')}) {
        auto b = client->Post("/api/file/photo", bad, "application/octet-stream");
        ASSERT_TRUE(b);
        EXPECT_EQ(b->status, bad.size() > kMaxUploadBytes ? 413 : 400);
    }
}

TEST_F(Serve, TextAndFontInputsTakeAStringAndAnUploadedFont) {
    const std::string graph = R"({
  "inputs": [{"name": "title", "id": 1, "type": "text"}, {"name": "face", "id": 2, "type": "font"}],
  "nodes": [{"name": "sign", "type": "text", "format": "grey", "size": 64, "text": "",
             "text_input": "title", "font": "face", "text_size": 0.5, "align": "centre"}],
  "outputs": [{"id": 1, "node": "sign", "format": "l8"}]
})";
    server->stop();
    writeAll(path("graph.json"), graph);
    start();
    int w, h;
    // Counts the pixels whose first byte is above 128, a measure of how much text was drawn that
    // does not depend on the exact letter shapes.
    auto lit = [](const std::string& rgba) {
        size_t n = 0;
        for (size_t i = 0; i < rgba.size(); i += 4) n += uint8_t(rgba[i]) > 128;
        return n;
    };
    EXPECT_EQ(lit(picture(0, w, h)), 0u);  // no text, no font yet: the background alone
    // This test needs the DejaVu fonts installed at this path and stops here if the file reads as
    // empty.
    const std::vector<uint8_t> font = readAll("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
    ASSERT_FALSE(font.empty());
    auto r = client->Post("/api/file/face", std::string(font.begin(), font.end()), "application/octet-stream");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
    // The upload's own render is not waited for; this later change shows the font and the text
    // together.
    const json s = change({{"title", "HI"}});
    EXPECT_EQ((*input(s, "title"))["value"], "HI");
    const size_t shown = lit(picture(0, w, h));
    EXPECT_GT(shown, 50u);
    change({{"title", "HI HI"}});
    // Four letters must light more pixels than two, so the new text really was drawn in place of
    // the old.
    EXPECT_GT(lit(picture(0, w, h)), shown);
    change({{"title", ""}});  // an empty text draws nothing
    EXPECT_EQ(lit(picture(0, w, h)), 0u);
    // One code point over the limit; each `x` is a single one.
    const std::string tooLong = json{{"values", {{"title", std::string(kMaxTextCodePoints + 1, 'x')}}}}.dump();
    auto bad = client->Post("/api/inputs", tooLong, "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
}

// Changes faster than renders: each stops the one in flight, and what is shown at the end is the
// last change, exactly as a cold render of it.
TEST_F(Serve, ANewerChangeStopsTheRenderInFlightAndTheLastOneWins) {
    // Every leaf reads v0, and leaf i also reads its own v<i>. A change of v0 therefore reaches
    // all 11 nodes, six leaves and five chained blends at 512 x 512, which gives a newer change
    // something to interrupt. v5 reaches only leaf5 and m5.
    std::string inputs, nodes;
    for (int i = 0; i < 6; ++i) {
        inputs += std::string(i ? "," : "") + "{\"name\": \"v" + std::to_string(i) + "\", \"id\": " + std::to_string(i + 1) + ", \"default\": 0.5}";
        nodes += "{\"name\": \"leaf" + std::to_string(i) + "\", \"type\": \"pixel\", \"format\": \"colour\", \"size\": 512, "
                 "\"program\": \"vec4(fbm(x * 9 + v0, y * 9 + v" + std::to_string(i) + ", 8), y, v" + std::to_string(i) + ", 1)\"},";
    }
    nodes += R"({"name": "m1", "type": "blend", "size": 512, "inputs": ["leaf0", "leaf1"], "mode": "add", "opacity": 0.3},
               {"name": "m2", "type": "blend", "size": 512, "inputs": ["m1", "leaf2"], "mode": "add", "opacity": 0.3},
               {"name": "m3", "type": "blend", "size": 512, "inputs": ["m2", "leaf3"], "mode": "add", "opacity": 0.3},
               {"name": "m4", "type": "blend", "size": 512, "inputs": ["m3", "leaf4"], "mode": "add", "opacity": 0.3},
               {"name": "m5", "type": "blend", "size": 512, "inputs": ["m4", "leaf5"], "mode": "add", "opacity": 0.3})";
    server->stop();
    writeAll(path("graph.json"), "{\"inputs\": [" + inputs + "], \"nodes\": [" + nodes +
                                     "], \"outputs\": [{\"id\": 1, \"node\": \"m5\", \"format\": \"rgba8\"}]}");
    start(1);
    uint64_t seq = 0;
    std::string error;
    float last = 0;
    for (int k = 0; k < 12; ++k) {
        // The values run from 0 to 0.05 * 11 = 0.55. `last` stays a float, and JSON's double holds
        // it exactly, so the cold render below gets the very same value.
        last = 0.05f * float(k);
        // Goes straight to the session, without an HTTP round trip between changes. Each call
        // overwrites seq, so after the loop it belongs to the last change.
        ASSERT_TRUE(server->session().setInputs(json{{"v0", last}}, false, seq, error)) << error;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    ASSERT_TRUE(server->session().waitForRender(seq, kWait));
    const json s = state();
    EXPECT_EQ(s["done"], seq);
    int w, h;
    const std::string shown = picture(0, w, h);

    std::vector<uint8_t> bytes;
    GraphNames names;
    CompileOptions options;
    ASSERT_TRUE(compileGraphFile(path("graph.json"), bytes, error, &names, &options)) << error;
    Host cold;
    ASSERT_TRUE(cold.open(nullptr, error) && cold.load(bytes, nullptr, error)) << error;
    // Only v0 was changed; the other five inputs have their default of 0.5 on both sides.
    ASSERT_TRUE(cold.setInput(0, 0, &last, error));
    ASSERT_TRUE(cold.pushAllOutputs(error) && cold.renderNow(error)) << error;
    MorvaErrorCode code;
    auto out = cold.takeOutput(0, code, error);
    ASSERT_TRUE(out) << error;
    // Checked before the comparison, which reads as many bytes as `shown` holds.
    ASSERT_EQ(shown.size(), size_t(512 * 512 * 4));
    EXPECT_EQ(memcmp(out->result().buffer, shown.data(), shown.size()), 0);
    // Recorded in the test report and not checked, since how many renders get stopped depends on
    // the machine's speed.
    RecordProperty("cancelled", std::to_string(s["cancelled"].get<uint64_t>()));
    // The stopped renders kept the cache: a change of the last leaf recomputes it and the last blend.
    EXPECT_EQ(change({{"v5", 0.9}})["render"]["recomputed"], 2);
}

}  // namespace
