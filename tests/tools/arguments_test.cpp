// The value forms of the command line: --set targets and values, sizes, byte counts, the hard
// resources made from --threads and --budget, and the progress bar.
#include <gtest/gtest.h>

#include <cstring>

#include "arguments.h"
#include "cli.h"
#include "commands.h"
#include "platform/platform.h"
#include "progress.h"

using namespace morva::tool;

namespace {

uint32_t bitsOf(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

}  // namespace

TEST(Arguments, AssignmentTargets) {
    struct Case { const char* text; InputRef::Kind kind; uint32_t number; const char* name; const char* value; };
    const Case cases[] = {
        {"scale=8", InputRef::Name, 0, "scale", "8"},
        {"tint=0.8,0.2,0.1,1", InputRef::Name, 0, "tint", "0.8,0.2,0.1,1"},
        {"#2=1.5", InputRef::Index, 2, "", "1.5"},
        {"17=3", InputRef::Id, 17, "", "3"},
        {"4294967295=1", InputRef::Id, 0xFFFFFFFFu, "", "1"},
        {"font=a=b.ttf", InputRef::Name, 0, "font", "a=b.ttf"},  // only the first '=' splits
    };
    for (const char* bad : {"scale", "=3", "scale=", "#x=1", "#=1", "1a=2", "4294967296=1", "a-b=1"}) {
        Assignment a;
        std::string error;
        EXPECT_FALSE(parseAssignment(bad, a, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Assignment a;
        std::string error;
        ASSERT_TRUE(parseAssignment(c.text, a, error)) << error;
        EXPECT_EQ(a.target.kind, c.kind);
        EXPECT_EQ(a.target.number, c.number);
        EXPECT_EQ(a.target.name, c.name);
        EXPECT_EQ(a.value, c.value);
    }
}

TEST(Arguments, ValuesByInputType) {
    struct Case { uint32_t type; const char* text; bool ok; std::vector<uint32_t> words; };
    const Case cases[] = {
        {0, "1.5", true, {bitsOf(1.5f)}},
        {0, "3", true, {bitsOf(3.0f)}},
        {0, " -2e-1 ", true, {bitsOf(-0.2f)}},
        {3, "0.8,0.2,0.1,1", true, {bitsOf(0.8f), bitsOf(0.2f), bitsOf(0.1f), bitsOf(1.0f)}},
        {1, "1, 2", true, {bitsOf(1.0f), bitsOf(2.0f)}},
        {4, "3", true, {3}},
        {4, "-1", true, {0xFFFFFFFFu}},
        {4, "0xFF", true, {255}},
        {4, "4294967295", true, {0xFFFFFFFFu}},
        {9, "1,-2,3", true, {1, 0xFFFFFFFEu, 3}},
        {4, "1.5", false, {}},
        {4, "4294967296", false, {}},
        {4, "-2147483649", false, {}},
        {3, "1,2,3", false, {}},
        {0, "1,2", false, {}},
        {2, "1,,3", false, {}},
        {0, "abc", false, {}},
        {0, "inf", false, {}},
        {0, "nan", false, {}},
        {0, "1e99", false, {}},
        {5, "a.png", false, {}},
        {7, "1", false, {}},
        {12, "1", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.text);
        std::vector<uint32_t> words = {99};
        std::string error;
        ASSERT_EQ(encodeValue(c.type, c.text, words, error), c.ok) << error;
        // on failure the words are left as they were
        EXPECT_EQ(words, c.ok ? c.words : std::vector<uint32_t>{99});
    }
    const uint32_t w[4] = {bitsOf(0.5f), bitsOf(-1.25f), 0, 0};
    EXPECT_EQ(formatValue(1, w), "0.5,-1.25");
    const uint32_t i[1] = {0xFFFFFFFFu};
    EXPECT_EQ(formatValue(4, i), "-1");
    EXPECT_EQ(inputTypeName(5), "image");
    EXPECT_EQ(inputTypeName(13), "type 13");
}

TEST(Arguments, SizesAndByteCounts) {
    struct SizeCase { const char* text; bool ok; uint32_t w, h; };
    for (const SizeCase& c : {SizeCase{"512x256", true, 512, 256}, SizeCase{"64", true, 64, 64},
                              SizeCase{"16X16384", true, 16, 16384}, SizeCase{"8x8", false, 0, 0}, SizeCase{"300x300", false, 0, 0},
                              SizeCase{"32768x32", false, 0, 0}, SizeCase{"x", false, 0, 0}, SizeCase{"64x", false, 0, 0},
                              SizeCase{"-64x64", false, 0, 0}}) {
        SCOPED_TRACE(c.text);
        uint32_t w = 0, h = 0;
        std::string error;
        ASSERT_EQ(parseSize(c.text, w, h, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
        }
    }
    struct ByteCase { const char* text; bool ok; uint64_t bytes; };
    for (const ByteCase& c : {ByteCase{"1048576", true, 1048576}, ByteCase{"64K", true, 65536},
                              ByteCase{"256m", true, 256ull << 20}, ByteCase{"2G", true, 2ull << 30},
                              ByteCase{"0", true, 0}, ByteCase{"", false, 0}, ByteCase{"M", false, 0},
                              ByteCase{"1.5G", false, 0}, ByteCase{"-1", false, 0}, ByteCase{"99999999999999999G", false, 0}}) {
        SCOPED_TRACE(c.text);
        uint64_t b = 0;
        std::string error;
        ASSERT_EQ(parseBytes(c.text, b, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(b, c.bytes);
        }
    }
}

TEST(Arguments, HardResourcesExcludeWorkersFromTheThreadCount) {
    MorvaHardResources h = hardResources(3, 1u << 20);
    for (uint32_t i = 0; i < sizeof h.workerExcluded; ++i) EXPECT_EQ(h.workerExcluded[i], i >= 3 ? 1 : 0) << i;
    EXPECT_EQ(h.imageMemoryBudget, 1u << 20);
    EXPECT_EQ(h.secondaryBudget, 0u);
    // without options nothing is limited (worker 0 is never excluded, that would pause rendering)
    MorvaHardResources none = hardResources(std::nullopt, std::nullopt);
    const MorvaHardResources zero{};
    EXPECT_EQ(memcmp(&none, &zero, sizeof none), 0);
}

TEST(ProgressDisplay, BarAndPlainLines) {
    EXPECT_EQ(Progress::bar(0, 10, 10), "[          ]   0% 0/10");
    EXPECT_EQ(Progress::bar(5, 10, 10), "[#####     ]  50% 5/10");
    EXPECT_EQ(Progress::bar(12, 10, 4), "[####] 100% 10/10");
    EXPECT_EQ(Progress::bar(0, 0, 4), "[####] 100% 0/0");

    // Plain lines: one per tenth, a new total starts again, the end is shown.
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    Progress p(f, false);
    for (uint32_t d = 0; d < 20; ++d) p.step(d, 20);
    p.step(0, 3);
    p.finish();
    fclose(f);
    const std::string s(text, size);
    free(text);
    size_t lines = 0;
    for (char c : s) lines += c == '\n';
    EXPECT_EQ(lines, 12u) << s;
    EXPECT_NE(s.find("progress 0/3\nprogress 3/3\n"), std::string::npos) << s;
}

namespace {

bool parse(std::vector<const char*> args, CommandLine& line, int& exitCode) {
    args.insert(args.begin(), "morva");
    return parseCommandLine(int(args.size()), args.data(), line, exitCode);
}

}  // namespace

TEST(CommandLineParsing, RenderOptionsInAnyOrder) {
    CommandLine line;
    int code = -1;
    // --set and --image take one value each, so the input file after them is not swallowed
    ASSERT_TRUE(parse({"render", "--set", "tint=0.8,0.2,0.1,1", "--image", "photo=a.jpg", "g.json", "-o", "out",
                       "--set", "#1=3", "--size", "512x256", "--threads", "2", "--budget", "64M", "--format", "dds",
                       "--all-levels", "-q"},
                      line, code));
    EXPECT_EQ(line.which, CommandLine::Render);
    const RenderOptions& r = line.render;
    EXPECT_EQ(r.input, "g.json");
    EXPECT_EQ(r.outputDir, "out");
    EXPECT_EQ(r.sets, (std::vector<std::string>{"tint=0.8,0.2,0.1,1", "#1=3"}));
    EXPECT_EQ(r.images, (std::vector<std::string>{"photo=a.jpg"}));
    ASSERT_TRUE(r.size.has_value());
    EXPECT_EQ(*r.size, std::make_pair(512u, 256u));
    EXPECT_EQ(r.threads, std::optional<uint32_t>(2));
    EXPECT_EQ(r.budget, std::optional<uint64_t>(64u << 20));
    EXPECT_EQ(r.fileKind, FileKind::Dds);
    EXPECT_TRUE(r.allLevels);
    EXPECT_TRUE(r.quiet);

    CommandLine plain;
    ASSERT_TRUE(parse({"render", "p.mpk", "-o", "d"}, plain, code));
    EXPECT_FALSE(plain.render.threads.has_value());
    EXPECT_FALSE(plain.render.budget.has_value());
    EXPECT_EQ(plain.render.fileKind, FileKind::Auto);

    CommandLine build;
    ASSERT_TRUE(parse({"build", "g.json", "-o", "g.mpk"}, build, code));
    EXPECT_EQ(build.which, CommandLine::Build);
    EXPECT_EQ(build.input, "g.json");
    EXPECT_EQ(build.output, "g.mpk");
    EXPECT_EQ(build.cpuLevel, 0);  // SSE2 unless asked
    struct { const char* cpu; int level; } levels[] = {
        {"sse2", 0}, {"sse4.1", 1}, {"native", morva::cpuFeatures() & morva::CpuSse41 ? 1 : 0}};
    for (const auto& l : levels) {
        SCOPED_TRACE(l.cpu);
        CommandLine b;
        ASSERT_TRUE(parse({"build", "g.json", "-o", "g.mpk", "--cpu", l.cpu}, b, code));
        EXPECT_EQ(b.cpuLevel, l.level);
    }
    CommandLine bad;
    EXPECT_FALSE(parse({"build", "g.json", "-o", "g.mpk", "--cpu", "avx512"}, bad, code));
    EXPECT_NE(code, 0);
}

TEST(CommandLineParsing, MalformedCommandLinesEndWithAnExitCode) {
    const std::vector<std::vector<const char*>> bad = {
        {},                                                   // no subcommand
        {"render", "g.json"},                                 // no -o
        {"render", "g.json", "-o", "d", "--threads", "0"},
        {"render", "g.json", "-o", "d", "--threads", "x"},
        {"render", "g.json", "-o", "d", "--budget", "1.5G"},
        {"render", "g.json", "-o", "d", "--size", "100x100"},
        {"render", "g.json", "-o", "d", "--format", "tiff"},
        {"info"},
        {"build", "g.json"},
    };
    for (const auto& args : bad) {
        CommandLine line;
        int code = 0;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(parse(args, line, code)) << args.size();
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_NE(code, 0) << args.size();
    }
}
